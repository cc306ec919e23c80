// The parts of the Windows system layer that its files share.
#pragma once

#include <memory>
#include <string_view>

#include "channels.h"
#include "console.h"
#include "options.h"

namespace linksift {

// The system error number that says what Win32 error `error` says, so that a
// reason reads as on every other system ("No such file or directory"); 0
// for an error with no such number.
int error_number_of(unsigned long error);

// A failure whose reason is Win32 error `error`.
ChannelFailure win32_failure(int channel, std::string_view name, std::string_view operation,
                             unsigned long error, FailureKind kind = FailureKind::other);

// The console of this process: standard output and standard input, or
// standard output alone when the options ask for a run without keys.
std::unique_ptr<Console> make_win32_console(const RunOptions& options = RunOptions());
// Writes `text` to the standard stream `which` (STD_OUTPUT_HANDLE or
// STD_ERROR_HANDLE), as far as it can be written, without taking memory: in
// the screen log's glyphs on a console, else as bytes; an LF as CR LF.
// Returns 0 when all of it was written, else the error number (as in
// <cerrno>) that says why it was not.
int write_standard_stream(unsigned long which, std::string_view text);
// `line` and a line end on standard error.
void write_standard_error_line(std::string_view line);
std::unique_ptr<TextChannels> make_win32_channels();

}  // namespace linksift
