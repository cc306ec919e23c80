// The console control events: what the handler does with each, and a run
// whose console window is closed in the middle. A real console window cannot
// be closed under test, so the handler is called as the system would call it.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "driver.h"
#include "signals.h"
#include "win32/console_control.h"
#include "test_support.h"

namespace linksift {
namespace {

TEST(ConsoleControl, CtrlCAndBreakAreIgnoredAClosedWindowStopsTheRun) {
  static const struct {
    unsigned long event;
    bool taken;
    int stop;
  } cases[] = {
      {CTRL_C_EVENT, true, 0},
      {CTRL_BREAK_EVENT, true, 0},
      {CTRL_CLOSE_EVENT, true, kHangUpSignal},
      {CTRL_LOGOFF_EVENT, true, kHangUpSignal},
      {CTRL_SHUTDOWN_EVENT, true, kHangUpSignal},
      {99, false, 0},
  };
  for (const auto& c : cases) {
    forget_stop_request();
    EXPECT_EQ(handle_console_control(c.event), c.taken) << c.event;
    EXPECT_EQ(pending_stop_signal(), c.stop) << c.event;
  }
  forget_stop_request();
}

// A console whose window is closed at the `close_at`th look at the keys.
class ClosingConsole : public MemoryConsole {
 public:
  int close_at = 0;
  Key poll_key() override {
    const Key key = MemoryConsole::poll_key();
    if (polls == close_at) handle_console_control(CTRL_CLOSE_EVENT);
    return key;
  }
};

TEST(ConsoleControl, AClosedWindowEndsTheRunWithItsFilesComplete) {
  forget_stop_request();
  MemoryChannels channels;
  ClosingConsole console;
  console.typed = true;
  console.close_at = 2;
  channels.files["links.txt"] = "www.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\n";
  RunDriver driver(channels, console);
  const RunOutcome outcome = driver.run("");
  forget_stop_request();
  EXPECT_EQ(outcome.stop_signal, kHangUpSignal);
  EXPECT_EQ(outcome.message, "");
  // The stop, noted during the second look, is seen before the second line
  // is taken; what came before is in every file, and every file is closed.
  EXPECT_EQ(channels.files["links.tmp"], "www.a.org\r\n");
  EXPECT_NE(channels.files["links2.txt"].find("www.a.org"), std::string::npos);
  EXPECT_EQ(channels.files["links2.txt"].find("www.b.org"), std::string::npos);
  for (int channel = 1; channel <= 4; ++channel) EXPECT_FALSE(channels.is_open(channel));
}

}  // namespace
}  // namespace linksift
