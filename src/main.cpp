// linksift: harvests the web links and mail addresses of a mailbox capture
// into a screen log, links2.txt and links2.htm.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "driver.h"
#include "pipeline.h"
#include "signals.h"
#include "system.h"
#include "system_threads.h"

namespace {

// The last resort, for what gets out of the run or ends it through
// std::terminate: one line and status 1, the terminal given back. Only a lack
// of memory is named so; anything else is a fault of the program.
[[noreturn]] void end_after(const std::exception_ptr& error) {
  const char* message = "internal error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    message = "out of memory";
  } catch (...) {
  }
  linksift::write_error_line(message);
  linksift::end_process_now(linksift::kExitFailure);
}

// std::terminate without an exception comes from a fault of the program, or
// from an exception that could not be raised for want of memory to hold it:
// a small allocation tells which.
[[noreturn]] void end_by_terminate() {
  const std::exception_ptr error = std::current_exception();
  if (!error) {
    void* probe = std::malloc(256);
    if (probe == nullptr) {
      linksift::write_error_line("out of memory");
      linksift::end_process_now(linksift::kExitFailure);
    }
    std::free(probe);
  }
  end_after(error);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linksift;
  std::set_terminate(end_by_terminate);
  try {
    const CommandLine command = parse_command_line(system_command_text(argc, argv));
    if (command.asks == CommandLine::Asks::error) {
      write_error_line(command.error);
      return kExitUsage;
    }
    const std::string_view answer = help_or_version_answer(command);
    if (!answer.empty()) {
      if (const int error = write_standard_output(answer)) {
        write_error_line(std::string("standard output: cannot write: ") + std::strerror(error));
        return kExitFailure;
      }
      return kExitOk;
    }
    prepare_process();

    RunOutcome outcome;
    {
      // What runs apart from the run's thread, decided once here.
      Pipeline pipeline(PipelinePlan::for_processors(processor_count()));
      // The console puts the terminal back when it goes out of scope, before
      // anything is said on standard error.
      std::unique_ptr<Console> console = make_system_console(command.options);
      std::unique_ptr<TextChannels> channels = make_system_channels();
      RunDriver driver(*channels, *console, &pipeline);
      outcome = driver.run(command);
    }
    if (!outcome.message.empty()) write_error_line(outcome.message);
    if (outcome.stop_signal != 0) end_by_signal(outcome.stop_signal);
    return outcome.status;
  } catch (...) {
    // The channels were closed as the run's objects went.
    end_after(std::current_exception());
  }
}
