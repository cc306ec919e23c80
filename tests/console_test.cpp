// Tests of the console: the shown form of a line and the locale rule as
// tables, then the real console in child processes, redirected and on a pty.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "posix/posix_layer.h"
#include "channels.h"
#include "console.h"
#include "pty_support.h"
#include "signals.h"
#include "test_support.h"

namespace linksift {
namespace {

// A byte string from a literal, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // The array size N counts embedded NULs and the closing one, so N - 1 keeps the former and drops
  // the latter. Building the string from the pointer alone would stop at the first NUL:
  // bytes("a\0b") has three bytes, not one.
  return std::string(literal, N - 1);
}

TEST(FormatLogLine, ShowsEveryByteAsTheScreenKindWants) {
  // CR and LF are each a line break of their own in all three kinds, so a CR LF pair gives two:
  // "a\r\nb" shows as a, an empty line, b. Each case also ends in one CR LF that the text did not
  // hold, which is why an empty text still gives "\r\n".
  static const struct {
    const char* name;
    ScreenKind kind;
    std::string text;
    std::string shown;
  } cases[] = {
      {"redirected plain", ScreenKind::redirected, "abc", "abc\r\n"},
      {"redirected empty", ScreenKind::redirected, "", "\r\n"},
      {"redirected LF inside", ScreenKind::redirected, "a\nb", "a\r\nb\r\n"},
      {"redirected CR inside", ScreenKind::redirected, "a\rb", "a\r\nb\r\n"},
      {"redirected LF CR inside", ScreenKind::redirected, "a\n\rb",
       "a\r\n\r\nb\r\n"},
      {"redirected LF at the end", ScreenKind::redirected, "ab\n",
       "ab\r\n\r\n"},
      {"redirected other bytes unchanged", ScreenKind::redirected,
       bytes("\x1b[31m\x81\xff\x00\x7f\x1a\t"),
       bytes("\x1b[31m\x81\xff\x00\x7f\x1a\t\r\n")},
      {"utf8 printable ASCII as is", ScreenKind::terminal_utf8,
       " Hello, ~World!", " Hello, ~World!\r\n"},
      {"utf8 ESC as a left arrow", ScreenKind::terminal_utf8, "\x1b[0m",
       "\xe2\x86\x90[0m\r\n"},
      {"utf8 NUL as a blank", ScreenKind::terminal_utf8, bytes("a\0b"),
       "a b\r\n"},
      {"utf8 controls as glyphs", ScreenKind::terminal_utf8, "\x01\x07\t",
       "\xe2\x98\xba\xe2\x80\xa2\xe2\x97\x8b\r\n"},
      {"utf8 0x7F as a house", ScreenKind::terminal_utf8, "\x7f",
       "\xe2\x8c\x82\r\n"},
      {"utf8 high bytes", ScreenKind::terminal_utf8, "\x81\xe1\xff",
       "\xc3\xbc\xc3\x9f\xc2\xa0\r\n"},
      {"utf8 CR and LF as line breaks", ScreenKind::terminal_utf8,
       "a\r\nb\rc", "a\r\n\r\nb\r\nc\r\n"},
      {"ascii printable as is", ScreenKind::terminal_ascii, "x ~!", "x ~!\r\n"},
      {"ascii other bytes as ?", ScreenKind::terminal_ascii,
       bytes("a\x1b\x81\xff\x7f\x00\x01z"), "a??????z\r\n"},
      {"ascii CR and LF as line breaks", ScreenKind::terminal_ascii,
       "a\nb\rc", "a\r\nb\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    // The form is appended: what the output held before stays.
    Text out = "<>";
    // No encoding is passed, so these cases also hold the default in place: on a UTF-8 terminal
    // 0x81 must come out as c3 bc, the same character that code page 437 gives it in the next
    // test.
    format_log_line(c.text, c.kind, out);
    // Both sides go through dump so that a mismatch in control or high bytes can be read in the
    // failure message.
    EXPECT_EQ(dump(out), dump("<>" + c.shown)) << c.name;
  }
}

// A redirected log keeps the capture's bytes in every set unless asked for
// UTF-8; a terminal shows the set's characters, control bytes as before.
TEST(FormatLogLine, ShowsTheCharactersOfEachSet) {
  // The rules that differ by kind: a byte without a character in the set becomes U+FFFD (ef bf bd)
  // in UTF-8 and "?" in ASCII. A cut UTF-8 sequence counts once, however many of its bytes came:
  // e2 82 before a CR gives one U+FFFD, then the line break. A C1 control such as Latin-1 0x85 is
  // kept as c2 85 in a redirected log, but replaced on a terminal.
  static const struct {
    const char* name;
    ScreenKind kind;
    Encoding encoding;
    std::string text;
    std::string shown;
  } cases[] = {
      {"redirected bytes in UTF-8 unchanged", ScreenKind::redirected, Encoding::utf8,
       "f\xc3\xbc\xff", "f\xc3\xbc\xff\r\n"},
      {"redirected UTF-8 from code page 437", ScreenKind::redirected_utf8, Encoding::cp437,
       "f\x81r\r", "f\xc3\xbcr\r\n\r\n"},
      {"redirected UTF-8 keeps the bytes below 0x80", ScreenKind::redirected_utf8,
       Encoding::cp437, bytes("\x1b[0m\x7f\t\x00"), bytes("\x1b[0m\x7f\t\x00\r\n")},
      {"redirected UTF-8 from cp1252", ScreenKind::redirected_utf8, Encoding::cp1252, "\x80\x81",
       "\xe2\x82\xac\xef\xbf\xbd\r\n"},
      {"redirected UTF-8 from Latin-1 keeps a C1 control", ScreenKind::redirected_utf8,
       Encoding::latin1, "\xe4\x85", "\xc3\xa4\xc2\x85\r\n"},
      {"redirected UTF-8 from UTF-8", ScreenKind::redirected_utf8, Encoding::utf8,
       "a\xc3\nb\xff\xc3\xbc", "a\xef\xbf\xbd\r\nb\xef\xbf\xbd\xc3\xbc\r\n"},
      {"utf8 characters of UTF-8", ScreenKind::terminal_utf8, Encoding::utf8,
       "f\xc3\xbcr \xe2\x82\xac \xf0\x9f\x93\xbb", "f\xc3\xbcr \xe2\x82\xac \xf0\x9f\x93\xbb\r\n"},
      {"utf8 C1 control and ESC", ScreenKind::terminal_utf8, Encoding::utf8, "\xc2\x9b\x1b",
       "\xef\xbf\xbd\xe2\x86\x90\r\n"},
      {"utf8 sequence cut by a CR", ScreenKind::terminal_utf8, Encoding::utf8, "\xe2\x82\rx",
       "\xef\xbf\xbd\r\nx\r\n"},
      {"utf8 cp850", ScreenKind::terminal_utf8, Encoding::cp850, "\xd5\x9b",
       "\xc4\xb1\xc3\xb8\r\n"},
      {"utf8 cp1252", ScreenKind::terminal_utf8, Encoding::cp1252, "\x80\x9d",
       "\xe2\x82\xac\xef\xbf\xbd\r\n"},
      {"utf8 Latin-1 C1 control", ScreenKind::terminal_utf8, Encoding::latin1, "\xe4\x85",
       "\xc3\xa4\xef\xbf\xbd\r\n"},
      {"ascii one ? per character", ScreenKind::terminal_ascii, Encoding::utf8,
       "f\xc3\xbcr\xe2\x82", "f?r?\r\n"},
      {"ascii cp1252", ScreenKind::terminal_ascii, Encoding::cp1252, "\x80\x1b", "??\r\n"},
  };
  for (const auto& c : cases) {
    Text out;
    // The ASCII form counts characters, not bytes: "f", c3 bc, "r", e2 82 is six bytes but shows
    // as "f?r?", one mark for the whole character and one for the cut sequence.
    format_log_line(c.text, c.kind, out, c.encoding);
    EXPECT_EQ(dump(out), dump(c.shown)) << c.name;
  }
}

TEST(LocaleIsUtf8, TheFirstVariableSetDecides) {
  // The order is LC_ALL, LC_CTYPE, LANG. An empty value counts as unset, so "", "", "fr_FR.UTF-8"
  // is decided by LANG, while "", "C", "fr_FR.UTF-8" stops at LC_CTYPE and is false. The name
  // after the dot matches in any case, with or without the dash, but UTF-16 does not pass.
  static const struct {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "en_US.UTF-8", true},
      {nullptr, nullptr, "en_US.utf8", true},
      {nullptr, nullptr, "de_DE.Utf-8", true},
      {nullptr, nullptr, "C.UTF8", true},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "POSIX", false},
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, "en_US.UTF-16", false},
      {"C", "en_US.UTF-8", "en_US.UTF-8", false},
      {"en_US.UTF-8", "C", "C", true},
      {nullptr, "C", "en_US.UTF-8", false},
      {"", "", "fr_FR.UTF-8", true},
      {"", "C", "fr_FR.UTF-8", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto shown = [](const char* s) {
      // Null has to be sorted out before a std::string is built from it, which would be undefined.
      // The quotes let a failure message tell an empty variable from an unset one.
      return s == nullptr ? std::string("unset") : '"' + std::string(s) + '"';
    };
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
        << "LC_ALL=" << shown(c.lc_all) << " LC_CTYPE=" << shown(c.lc_ctype)
        << " LANG=" << shown(c.lang);
  }
}

// --- The real console, in children ---------------------------------------
//
// Each child runs under a pty of its own (so that it can never touch the
// terminal of the test run) and reports what it saw on standard error, which
// is that pty; each report is put in brackets. A child whose standard streams
// must not be a terminal redirects them itself.

void say(std::string_view text) {
  // The brackets mark where a report starts and ends, so a test can look for one report exactly,
  // or for two in a row with nothing between them, as in "[before flush 0][after flush 5]".
  const std::string line = "[" + std::string(text) + "]";
  std::size_t done = 0;
  // write may take only part of the line, so the rest is sent again from where it stopped. On a
  // failure the report is just missing, and the parent notices when it does not find the text.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done,
                              line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Afterwards `target` is the only descriptor left for the file here. That matters for pipes: a
// second open copy of the writing end would keep a reader from seeing the end. `fd` must differ
// from `target`, since the close would otherwise shut the one just set up.
void put_on(int fd, int target) {
  ::dup2(fd, target);
  ::close(fd);
}

void put_file_on(const char* path, int flags, int target) {
  put_on(::open(path, flags), target);
}

// Makes standard input a pipe that holds `data`; the writing side is closed
// unless `keep_open`.
void input_from_pipe(const std::string& data, bool keep_open) {
  // The data is written before anyone reads, so it has to fit in the pipe's own buffer or the
  // write would block; the longest input used here is 10000 bytes. With `keep_open` the process
  // holds the writing end itself, so a read finds neither data nor an end and has to wait.
  int p[2];
  if (::pipe(p) != 0) return;
  if (!data.empty() && ::write(p[1], data.data(), data.size()) < 0) return;
  if (!keep_open) ::close(p[1]);
  put_on(p[0], STDIN_FILENO);
}

// Reads until the end or an error, and does not tell the two apart. On a pipe the end comes only
// once all writing ends are closed, so a caller has to close its own first.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

PtyCommand plain_command() {
  PtyCommand command;
  // LC_ALL and LC_CTYPE rank above LANG, so values inherited from the test run would override the
  // UTF-8 locale set here and change what the children show.
  command.unset_env = {"LC_ALL", "LC_CTYPE"};
  command.set_env = {"LANG=C.UTF-8"};
  return command;
}

// Runs `body` under a pty to its end; returns what it showed.
std::string run_child(const std::function<int()>& body) {
  // The checks are EXPECT because an ASSERT needs a function that returns void. A body reports a
  // setup that failed by returning something other than 0, which shows up as an end other than
  // "exit 0".
  PtyProcess child(plain_command(), body);
  EXPECT_TRUE(child.wait_for_exit()) << dump(child.output());
  EXPECT_EQ(child.describe_end(), "exit 0") << dump(child.output());
  return child.output();
}

TEST(PosixConsoleScreen, RedirectedKeepsTheBytesAndWritesThemAtTheEnd) {
  // High bytes, ESC and NUL go through as they are; only line breaks change. The joined line "- "
  // with "From:\r\nx" has a CR and an LF inside, so it becomes "- From:", an empty line and "x".
  // Two empty parts still make one line end.
  const std::string expected = bytes(
      "a\r\nb\r\nc\x81\xff\x1b\0\r\n\r\n  Home: www.\x81\0.org\r\n- From:\r\n\r\nx\r\n\r\n");
  // On a pipe: nothing flushed by hand, so the bytes must come out when the
  // console goes away.
  const std::string piped = run_child([] {
    put_file_on("/dev/null", O_RDONLY, STDIN_FILENO);
    // The child is writer and reader of the same pipe in turn. This works because the few lines
    // fit in the pipe's buffer before the first read.
    int p[2];
    if (::pipe(p) != 0) return 1;
    put_on(p[1], STDOUT_FILENO);
    {
      // The inner block ends the console while standard output is still open. Closing the
      // descriptor first would leave the waiting lines with nowhere to go.
      std::unique_ptr<Console> console = make_posix_console();
      console->log_line(bytes("a\rb\nc\x81\xff\x1b\0"));
      console->log_line("");
      // A lead and a text as the two joined.
      console->log_joined("  Home: ", bytes("www.\x81\0.org"));
      console->log_joined("- ", "From:\r\nx");  // a line break in the text
      console->log_joined("", "");
    }
    ::close(STDOUT_FILENO);
    // read_all returns because standard output, just closed, was the last writing end: put_on had
    // already closed p[1].
    say("screen=" + dump(read_all(p[0])));
    return 0;
  });
  EXPECT_NE(piped.find("[screen=" + dump(expected) + "]"), std::string::npos)
      << dump(piped);

  // In a file: the lines wait in the buffer until flush.
  char path[] = "/tmp/linksift_console_XXXXXX";
  // mkstemp is used for a name of its own; the child opens the file again by its path, and the
  // parent reads it only after run_child has seen the child end.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string filed = run_child([&path] {
    put_file_on("/dev/null", O_RDONLY, STDIN_FILENO);
    put_file_on(path, O_WRONLY | O_TRUNC, STDOUT_FILENO);
    // The size is asked of the open descriptor, so it counts what has reached the file and not
    // what the console still holds.
    auto size = [] {
      struct stat st {};
      ::fstat(STDOUT_FILENO, &st);
      return std::to_string(st.st_size);
    };
    std::unique_ptr<Console> console = make_posix_console();
    console->log_line("one");
    say("before flush " + size());
    console->flush();
    // "one" and its CR LF make the 5 bytes expected here.
    say("after flush " + size());
    // "two" is not flushed by hand. It reaches the file when the console is destroyed on return,
    // and the check of the whole file below depends on that.
    console->log_line("two");
    return 0;
  });
  const int in = ::open(path, O_RDONLY);
  const std::string written = read_all(in);
  ::close(in);
  ::unlink(path);
  EXPECT_NE(filed.find("[before flush 0][after flush 5]"), std::string::npos)
      << dump(filed);
  EXPECT_EQ(dump(written), dump("one\r\ntwo\r\n"));
}

TEST(PosixConsoleScreen, AScreenThatCannotBeWrittenIsAFailure) {
  static const struct {
    const char* name;
    void (*make_screen)();
    // The errno value a write to this screen gives; its strerror text ends the expected message.
    int error;
  } cases[] = {
      {"full disk",
       [] { put_file_on("/dev/full", O_WRONLY, STDOUT_FILENO); }, ENOSPC},
      {"closed standard output", [] { ::close(STDOUT_FILENO); }, EBADF},
      {"pipe without a reader",
       [] {
         // With the reading end closed before the first write, writing fails with EPIPE and also
         // raises SIGPIPE, hence the handlers installed in the child.
         int p[2];
         if (::pipe(p) != 0) return;
         ::close(p[0]);
         put_on(p[1], STDOUT_FILENO);
       },
       EPIPE},
  };
  for (const auto& c : cases) {
    const std::string report = run_child([&c] {
      install_signal_handlers();  // SIGPIPE must not end the child
      put_file_on("/dev/null", O_RDONLY, STDIN_FILENO);
      c.make_screen();
      {
        // Going away with a line it cannot write must not raise.
        std::unique_ptr<Console> console = make_posix_console();
        // The line waits in the buffer, so the failure comes up in the destructor. An exception
        // leaving it would end the child before "[destroyed]" is reported.
        console->log_line("lost");
      }
      say("destroyed");
      // A second console on the same broken screen. Here the caller can be told, so the failure
      // has to arrive as a ChannelFailure for channel 0, from log_line or from the flush after it.
      std::unique_ptr<Console> console = make_posix_console();
      try {
        console->log_line("line");
        console->flush();
        say("no failure");
      } catch (const ChannelFailure& failure) {
        say("channel " + std::to_string(failure.channel()) + ": " +
            failure.what());
      }
      return 0;
    });
    // The two reports are searched as one text, so nothing may be reported between them and the
    // first console must have gone quietly.
    const std::string expected =
        std::string("[destroyed][channel 0: standard output: cannot write: ") +
        std::strerror(c.error) + "]";
    EXPECT_NE(report.find(expected), std::string::npos)
        << c.name << ": " << dump(report);
  }
}

TEST(PosixConsoleKeys, RedirectedInputGivesEveryByteThenTheEnd) {
  std::string long_input;
  for (int i = 0; i < 10000; ++i) {
    // 7 and 256 share no factor, so each run of 256 bytes holds all byte values once; 10000 bytes
    // are 39 such runs and 16 more. Values that mean something on a terminal are among them: i =
    // 37 gives 259 % 256 = 3, the byte of Ctrl-C, and it must come through as plain data.
    long_input.push_back(static_cast<char>(i * 7 % 256));
  }
  static const struct {
    const char* name;
    void (*make_input)(const std::string& data);
  } inputs[] = {
      {"pipe", [](const std::string& data) { input_from_pipe(data, false); }},
      {"file",
       [](const std::string& data) {
         char path[] = "/tmp/linksift_keys_XXXXXX";
         const int fd = ::mkstemp(path);
         if (fd < 0) return;
         ::unlink(path);
         // Writing leaves the file offset at the end, so it is set back to 0 before the console
         // gets the descriptor; otherwise the first read would find the end. The file has no name
         // any more but lives on as long as it is open.
         if (::write(fd, data.data(), data.size()) < 0) return;
         ::lseek(fd, 0, SEEK_SET);
         put_on(fd, STDIN_FILENO);
       }},
  };
  // A NUL, an ESC, a high byte and CR LF in a short input, then no input at all, where the first
  // poll must already report the end, then the long one.
  const std::string datas[] = {bytes("a\x1b\0\xff\r\n"), "", long_input};
  for (const auto& input : inputs) {
    for (const std::string& data : datas) {
      const std::string report = run_child([&] {
        input.make_input(data);
        put_file_on("/dev/null", O_WRONLY, STDOUT_FILENO);
        std::unique_ptr<Console> console = make_posix_console();
        std::string keys;
        int wrong_sizes = 0;
        // The bound lets through one key more than the data has. A console that goes on giving
        // keys then shows as a wrong text instead of a loop that does not end.
        for (Key key = console->poll_key(); !key.input_ended() && keys.size() <= data.size();
             key = console->poll_key()) {
          // Redirected input has no key sequences: an ESC is one key of one byte, whatever follows
          // it. An empty key would count as wrong here too.
          if (key.text().size() != 1) ++wrong_sizes;
          keys += key.text();
        }
        // The end has to last: a further poll after it must report the end again.
        const bool ends_again = console->poll_key().input_ended();
        say("keys=" + dump(keys) + " wrong sizes " +
            std::to_string(wrong_sizes) +
            (ends_again ? " ends again" : " goes on"));
        return 0;
      });
      EXPECT_NE(report.find("[keys=" + dump(data) +
                            " wrong sizes 0 ends again]"),
                std::string::npos)
          << input.name << " of " << data.size() << " bytes: "
          << dump(report.substr(0, 200));
    }
  }
}

TEST(PosixConsoleKeys, AMissingStandardInputEndsTheKeys) {
  const std::string report = run_child([] {
    ::close(STDIN_FILENO);
    // With descriptor 0 closed, open returns 0 as the lowest free number; put_on copies it to
    // standard output and closes 0 again. So standard input is still missing when the console is
    // made.
    put_file_on("/dev/null", O_WRONLY, STDOUT_FILENO);
    std::unique_ptr<Console> console = make_posix_console();
    say(console->poll_key().input_ended() ? "no keys" : "a key");
    return 0;
  });
  EXPECT_NE(report.find("[no keys]"), std::string::npos) << dump(report);
}

TEST(PosixConsoleKeys, AStopSignalEndsTheWaitForRedirectedInput) {
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    // run_child does not fit here, because the parent has to act while the child is still waiting.
    PtyProcess child(plain_command(), [] {
      install_signal_handlers();
      input_from_pipe("", true);  // a writer that never writes
      put_file_on("/dev/null", O_WRONLY, STDOUT_FILENO);
      std::unique_ptr<Console> console = make_posix_console();
      // Reported before the wait starts, so the signal may arrive just before poll_key or inside
      // it. Both must end in StopRequested; "returned" would mean the signal was taken for a key
      // or for the end.
      say("waiting");
      try {
        console->poll_key();
        say("returned");
      } catch (const StopRequested& stop) {
        say("stop " + std::to_string(stop.signal_number));
      }
      return 0;
    });
    ASSERT_TRUE(child.wait_for_output("waiting")) << dump(child.output());
    child.send_signal(signal_number);
    ASSERT_TRUE(child.wait_for_exit()) << dump(child.output());
    EXPECT_EQ(child.describe_end(), "exit 0");
    EXPECT_NE(child.output().find("[stop " + std::to_string(signal_number) + "]"),
              std::string::npos)
        << dump(child.output());
  }
}

// Polls the terminal, logging each key, until Escape or a stop signal.
int log_keys_until_escape(Console& console) {
  // Returns 0 for Escape, 3 when the keys end, and 4 for a stop signal or when the time is up. The
  // deadline keeps a child from polling on for good if its parent never sends anything.
  const auto deadline =
      std::chrono::steady_clock::now() + PtyProcess::kDefaultTimeout;
  while (std::chrono::steady_clock::now() < deadline &&
         pending_stop_signal() == 0) {
    Key key = Key::none();
    try {
      key = console.poll_key();
    } catch (const StopRequested&) {
      // A stop signal that cuts a wait for a key short ends the wait as the
      // loop's look does; which of the two sees it is a matter of timing.
      break;
    }
    if (key.input_ended()) return 3;
    // An empty text means that no key is waiting on the terminal. The pause of 1,000,000 ns, one
    // millisecond, keeps the loop from using the processor without rest.
    if (key.text().empty()) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    // Logged before the test for Escape, so the Escape that ends the loop appears on the screen as
    // well.
    console.log_line("key " + dump(key.text()));
    if (key.text() == "\x1b") return 0;
  }
  return 4;
}

TEST(PosixConsoleTerminal, TakesKeysOneByOneAndPutsTheTerminalBack) {
  PtyProcess child(plain_command(), [] {
    install_signal_handlers();
    std::unique_ptr<Console> console = make_posix_console();
    // Comes after the console is made, so a parent that has seen "ready" can count on the terminal
    // being switched already.
    console->log_line("ready");
    return log_keys_until_escape(*console);
  });
  ASSERT_TRUE(child.wait_for_output("ready")) << dump(child.output());

  const termios before = child.initial_settings();
  const termios during = child.terminal_settings();
  // Without ICANON keys arrive before Enter, without ECHO the terminal does not show them itself,
  // and without ISIG Ctrl-C arrives as byte 3 instead of a signal.
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u)
      << describe_terminal_settings(during);
  // With VMIN and VTIME both 0 a read returns at once with what is there, possibly nothing, so
  // polling does not hold up a run.
  EXPECT_EQ(during.c_cc[VMIN], 0);
  EXPECT_EQ(during.c_cc[VTIME], 0);
  EXPECT_EQ(during.c_oflag, before.c_oflag);
  EXPECT_EQ(during.c_iflag, before.c_iflag);

  // Cursor and function keys, Alt with a letter, an ordinary key and Ctrl-C
  // in one burst, as a terminal sends them; then Escape alone.
  child.send("\x1b[A\x1bOP\x1b[15~\x1bqx\x03");
  // Escape goes out only after the last key of the burst was logged. Followed closely by other
  // bytes, an ESC reads as the start of a sequence, as ESC q does above.
  ASSERT_TRUE(child.wait_for_output("key \\x03")) << dump(child.output());
  child.send("\x1b");
  ASSERT_TRUE(child.wait_for_exit()) << dump(child.output());
  EXPECT_EQ(child.describe_end(), "exit 0") << dump(child.output());

  // A whole sequence is one key: a NUL and the sequence's last character. ESC [ A gives "\0A", ESC
  // [ 15 ~ gives "\0~", and Alt with q gives "\0q". Ordinary keys and Ctrl-C stay one byte.
  const std::string keys[] = {"key \\0A", "key \\0P",   "key \\0~",  "key \\0q",
                              "key x",    "key \\x03", "key \\x1B"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    // Each search starts behind the last match, which checks the order. The CR added to the key
    // makes the match reach the end of the line, so a key with extra bytes does not pass.
    const std::size_t found = child.output().find(key + "\r", at);
    ASSERT_NE(found, std::string::npos)
        << key << " in order, in " << dump(child.output());
    at = found + key.size();
  }
  // Nothing was echoed: every ESC the terminal got back would show here.
  EXPECT_EQ(child.output().find('\x1b'), std::string::npos)
      << dump(child.output());
  // Compared after the child has ended: its console went away on return and must have put back the
  // settings found at the start.
  EXPECT_TRUE(same_terminal_settings(child.terminal_settings(), before))
      << describe_terminal_settings(child.terminal_settings()) << " vs "
      << describe_terminal_settings(before);
}

TEST(PosixConsoleTerminal, ShowsEachLineAtOnceWithoutControlBytes) {
  static const struct {
    const char* name;
    std::vector<std::string> env;
    // The same line in two forms: ESC and byte 0x81 become an arrow and c3 bc in a UTF-8 locale,
    // and "?" each otherwise. The CR at the end shows that the whole line came, not just its
    // start.
    std::string shown;
  } cases[] = {
      {"UTF-8", {"LANG=en_US.UTF-8"}, "line \xe2\x86\x90[31m\xc3\xbc\r"},
      {"C", {"LANG=C"}, "line ?[31m?\r"},
      {"LC_ALL over LANG", {"LC_ALL=C", "LANG=C.UTF-8"}, "line ?[31m?\r"},
      {"nothing set", {}, "line ?[31m?\r"},
  };
  for (const auto& c : cases) {
    PtyCommand command;
    // All three variables are removed so that only the case's own settings decide, also where it
    // has none.
    command.unset_env = {"LC_ALL", "LC_CTYPE", "LANG"};
    command.set_env = c.env;
    PtyProcess child(command, [] {
      std::unique_ptr<Console> console = make_posix_console();
      console->log_line("line \x1b[31m\x81");
      return log_keys_until_escape(*console);
    });
    // The line must come while the child still runs and waits for a key.
    EXPECT_TRUE(child.wait_for_output(c.shown))
        << c.name << ": " << dump(child.output());
    EXPECT_TRUE(child.running()) << c.name;
    child.send("\x1b");
    ASSERT_TRUE(child.wait_for_exit()) << c.name;
    // The Escape key is logged too, but dump spells it out as "\x1B" in plain characters, so a raw
    // ESC or 0x81 in the output could only come from a line shown unchanged.
    EXPECT_EQ(child.output().find_first_of("\x1b\x81"), std::string::npos)
        << c.name << ": " << dump(child.output());
  }
}

TEST(PosixConsoleTerminal, EveryEndingPutsTheTerminalBack) {
  static const struct {
    const char* name;
    int signal_number;
    bool by_exit;  // the process exits without ending the console
    std::string end;
  } cases[] = {
      {"end by SIGTERM", SIGTERM, false, "signal " + std::to_string(SIGTERM)},
      {"end by SIGHUP", SIGHUP, false, "signal " + std::to_string(SIGHUP)},
      {"exit", SIGTERM, true, "exit 3"},
  };
  for (const auto& c : cases) {
    // The return type is written out because the body has no return statement; a lambda deduced as
    // void would not fit a function that returns int.
    PtyProcess child(plain_command(), [&c]() -> int {
      install_signal_handlers();
      std::unique_ptr<Console> console = make_posix_console();
      console->log_line("ready");
      // The return value is dropped: in all three cases a signal ends the loop, and the lines
      // below choose how the process ends.
      log_keys_until_escape(*console);
      // std::exit does not destroy local objects, so the console's destructor does not run. The
      // terminal has to be put back in another way, which is what the "exit" case checks.
      if (c.by_exit) std::exit(3);
      end_by_signal(pending_stop_signal());
    });
    ASSERT_TRUE(child.wait_for_output("ready")) << c.name;
    // Shows that the settings had really been changed; without this the comparison at the end
    // would also pass for a console that never touched them.
    EXPECT_EQ(child.terminal_settings().c_lflag & ICANON, 0u) << c.name;
    child.send_signal(c.signal_number);
    ASSERT_TRUE(child.wait_for_exit()) << c.name;
    // After the clean-up the process must still die of the signal it was sent, so that whoever
    // started it sees "signal" and the number, not an ordinary exit.
    EXPECT_EQ(child.describe_end(), c.end) << c.name;
    EXPECT_TRUE(same_terminal_settings(child.terminal_settings(),
                                       child.initial_settings()))
        << c.name << ": "
        << describe_terminal_settings(child.terminal_settings());
  }
}

}  // namespace
}  // namespace linksift
