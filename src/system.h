// What the program needs from the system it runs on, beside the channels and
// the console: the process prepared for a run, the command line's text and
// the error line. Each system has its own implementation of this header.
#pragma once

#include <memory>
#include <string_view>

#include "channels.h"
#include "console.h"
#include "options.h"
#include "text.h"

namespace linksift {

// Sets the process up for a run: the stop requests noted, Ctrl-C ignored,
// and the standard streams made safe for the files opened later.
void prepare_process();

// The text of the command line after the program's name, in code page 437.
Text system_command_text(int argc, const char* const* argv);

// The console of this process, as the run's options want it, and the
// channels over this system's files.
std::unique_ptr<Console> make_system_console(const RunOptions& options);
std::unique_ptr<TextChannels> make_system_channels();

// Write `text` to standard output, and "linksift: MESSAGE" and a line end
// to standard error, as far as they can be written. Neither takes memory:
// they also say that there is none. write_standard_output returns 0 when
// all of `text` was written, else the error number (as in <cerrno>) that
// says why it was not; a pipe whose reader has gone is such a failure, not
// the end of the process.
int write_standard_output(std::string_view text);
void write_error_line(std::string_view message);

// Ends the process with `status` at once, the terminal given back.
[[noreturn]] void end_process_now(int status);

}  // namespace linksift
