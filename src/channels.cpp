// The parts of the channel layer that hold no system state: the failure and
// the reasons of refused outputs.

#include "channels.h"

#include <cstring>


namespace linksift {

ChannelFailure::ChannelFailure(int channel, std::string name,
                               std::string operation, std::string reason,
                               FailureKind kind)
    : std::runtime_error(name + ": " + operation + ": " + reason),
      channel_(channel),
      name_(std::move(name)),
      operation_(std::move(operation)),
      reason_(std::move(reason)),
      kind_(kind) {}

ChannelFailure system_failure(int channel, std::string_view name,
                              std::string_view operation, int error_number,
                              FailureKind kind) {
  return ChannelFailure(channel, std::string(name), std::string(operation),
                        std::strerror(error_number), kind);
}

std::string same_file_reason(int holder, std::string_view holder_name) {
  if (holder == kCaptureChannel) {
    return "it is the capture file; name the capture otherwise";
  }
  return "it is the same file as " + std::string(holder_name);
}

std::string screen_is_output_reason(std::string_view output) {
  return "it is " + std::string(output) + ", an output of the run; write the screen log elsewhere";
}

}  // namespace linksift
