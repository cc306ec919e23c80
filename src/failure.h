// ChannelFailure: the one failure of the input/output layer, and what kind of
// failure it is, for whoever words it for the user.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace linksift {

// What went wrong, for whoever words it for the user.
enum class FailureKind {
  other,          // a misused channel, the screen log, the keyboard
  cannot_open,    // an input that cannot be opened
  cannot_create,  // an output that cannot be created or emptied
  // An output the run must not write: the capture or another output under a
  // second name, or a symbolic link that another user owns.
  refused,
  busy,  // an output that another run holds locked
  cannot_read,
  cannot_write,
  cannot_close,
};

// The one failure of the input/output layer: what failed (the file name as
// given), the operation, the system's reason, and its kind. `what()` is
// "NAME: OPERATION: REASON".
class ChannelFailure : public std::runtime_error {
 public:
  ChannelFailure(int channel, std::string name, std::string operation,
                 std::string reason, FailureKind kind = FailureKind::other);

  // The channel the failure arose on; 0 for the screen log, the keyboard
  // and the check of outputs before they are opened.
  int channel() const { return channel_; }
  const std::string& name() const { return name_; }
  const std::string& operation() const { return operation_; }
  const std::string& reason() const { return reason_; }
  FailureKind kind() const { return kind_; }

 private:
  int channel_;
  std::string name_;
  std::string operation_;
  std::string reason_;
  FailureKind kind_;
};

// Builds a failure from the current meaning of a system error number.
ChannelFailure system_failure(int channel, std::string_view name,
                              std::string_view operation, int error_number,
                              FailureKind kind = FailureKind::other);

}  // namespace linksift
