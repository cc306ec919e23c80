// The program's view of Windows.

#include <windows.h>

#include <string>

#include "signals.h"
#include "system.h"
#include "wide_text.h"
#include "win32/win32_layer.h"

namespace linksift {

void prepare_process() {
  // A drive that is not ready (an empty card reader) fails the call that
  // reached it instead of asking the user in a window.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  install_signal_handlers();
}

// The command line as the system keeps it, not as a C runtime would split
// it: quotes and runs of blanks after the program's name stay as typed.
Text system_command_text(int, const char* const*) {
  const wchar_t* line = GetCommandLineW();
  std::u16string wide;
  for (const wchar_t* p = line; p != nullptr && *p != L'\0'; ++p) {
    wide.push_back(static_cast<char16_t>(*p));
  }
  return cp437_from_utf16(command_tail(wide));
}

std::unique_ptr<Console> make_system_console(const RunOptions& options) {
  return make_win32_console(options);
}

std::unique_ptr<TextChannels> make_system_channels() { return make_win32_channels(); }

int write_standard_output(std::string_view text) {
  return write_standard_stream(STD_OUTPUT_HANDLE, text);
}

void write_error_line(std::string_view message) {
  write_standard_stream(STD_ERROR_HANDLE, "linksift: ");
  write_standard_stream(STD_ERROR_HANDLE, message);
  write_standard_stream(STD_ERROR_HANDLE, "\n");
}

void end_process_now(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace linksift
