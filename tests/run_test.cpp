// The tool as a program: the bundled example byte for byte, the endings
// through redirected standard input, names, and a real pseudo-terminal.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "process_support.h"
#include "pty_support.h"
#include "test_support.h"

namespace linksift {
namespace {

ProgramRun linksift(const TempDir& dir, std::vector<std::string> args, ProgramOptions options = {}) {
  args.insert(args.begin(), linksift_binary());
  options.working_dir = dir.path();
  return run_program(args, options);
}

// A clean run of the bundled example: its screen log and its three outputs,
// byte for byte.
void expect_example_outputs(const TempDir& dir, const ProgramRun& run) {
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, read_file(source_path("tests/data/example/screen.log")));
  for (const char* output : {"links2.txt", "links2.htm", "links.tmp"}) {
    EXPECT_EQ(read_file(dir.file(output)),
              read_file(source_path(std::string("tests/data/example/") + output)))
        << output;
  }
}

TEST(Run, ExampleGivesItsOutputsByteForByte) {
  TempDir dir;
  write_file(dir.file("links.txt"), read_file(source_path("examples/links.txt")));
  ProgramOptions options;
  options.input_file = "/dev/zero";
  const ProgramRun run = linksift(dir, {}, options);
  expect_example_outputs(dir, run);
  EXPECT_EQ(read_file(dir.file("links.txt")), read_file(source_path("examples/links.txt")));
}

// A capture saved with LF line ends reads as the same capture with CR LF,
// also with a stray CR.
TEST(Run, CaptureWithUnixLineEnds) {
  std::string example = read_file(source_path("examples/links.txt"));
  for (std::size_t at; (at = example.find("\r\n")) != std::string::npos;) example.erase(at, 1);
  TempDir dir;
  write_file(dir.file("links.txt"), example);
  ProgramOptions options;
  options.input_file = "/dev/zero";
  ProgramRun run = linksift(dir, {}, options);
  expect_example_outputs(dir, run);

  // A prompt redrawn in the capture leaves a CR alone: it ends its line, and
  // the LFs, more than the CRs, still end theirs.
  std::string redrawn = example;
  redrawn.insert(redrawn.find('\n') + 1, "\r");
  write_file(dir.file("links.txt"), redrawn);
  run = linksift(dir, {}, options);
  expect_example_outputs(dir, run);

  // Larger than the line limit: 9 items among 40 KB of text.
  std::string capture, items;
  for (int i = 0; i < 400; ++i) {
    const std::string item = "www.site" + std::to_string(i) + ".org";
    capture += std::string(80, 'x') + (i % 45 == 0 ? " " + item : "") + "\n";
    if (i % 45 == 0) items += item + "\r\n";
  }
  write_file(dir.file("links.txt"), capture);
  run = linksift(dir, {}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.file("links.tmp")), items);
}

TEST(Run, KeysFromRedirectedStandardInput) {
  static const struct {
    const char* name;
    std::string keys;
    const char* register_content;
    bool complete;
    int lines_when_keys_ended;  // -1: the keys did not run out
  } cases[] = {
      {"Escape after two lines", std::string("\0y\x1b", 3), "www.a.org\r\nwww.b.org\r\n", false,
       -1},
      {"input ends after one line", "y", "www.a.org\r\n", false, 1},
      {"no input at all", "", "", false, 0},
      {"every other byte is a key", "\x03\x1a\xff", "www.a.org\r\nwww.b.org\r\nwww.c.org\r\n", true,
       -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), "www.a.org\r\nwww.b.org\r\nwww.c.org\r\n");
    ProgramOptions options;
    options.input = c.keys;
    const ProgramRun run = linksift(dir, {}, options);
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(run.err, c.lines_when_keys_ended < 0
                           ? ""
                           : "linksift: stopped after " + std::to_string(c.lines_when_keys_ended) +
                                 " of the capture's lines: standard input ended (each byte of "
                                 "redirected input is one key; run it as: linksift --batch)\n")
        << c.name;
    EXPECT_EQ(read_file(dir.file("links.tmp")), c.register_content) << c.name;
    const std::string page = read_file(dir.file("links2.htm"));
    EXPECT_EQ(page.find("</MENU>\r\n</HTML>\r\n") != std::string::npos, c.complete) << c.name;
    EXPECT_EQ(run.out.find("ok\r\n") != std::string::npos, c.complete) << c.name;
  }
}

// Lines with nothing to find go through in runs; each still takes its key,
// so that a key stops the run before the same line as it would one line at
// a time.
TEST(Run, EachLineTakesItsKeyInLongRunsOfPlainLines) {
  std::string capture;
  for (int i = 0; i < 6000; ++i) {
    capture += i == 1000 || i == 2998 || i == 2999 ? "see www.line" + std::to_string(i) + ".org\r\n"
                                                   : "plain text of line " + std::to_string(i) + "\r\n";
  }
  const std::string reported = "www.line1000.org\r\nwww.line2998.org\r\n";
  static const struct {
    const char* name;
    std::string keys;
    const char* err;
  } cases[] = {
      {"keys end after 2999 lines", std::string(2999, 'y'),
       "linksift: stopped after 2999 of the capture's lines: standard input ended (each byte of "
       "redirected input is one key; run it as: linksift --batch)\n"},
      {"Escape as the 3000th key", std::string(2999, '\0') + "\x1b" + std::string(5000, 'y'), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    ProgramOptions options;
    options.input = c.keys;
    const ProgramRun run = linksift(dir, {}, options);
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(read_file(dir.file("links.tmp")), reported) << c.name;
  }
}

// A closed standard input has no keys, like an empty one; the capture, opened
// next, must not be taken for it and read as keys.
TEST(Run, ClosedStandardInputEndsTheRunLikeItsEnd) {
  TempDir dir;
  std::string capture;  // longer than a read of the capture
  for (int i = 0; i < 20000; ++i) capture += "www.site" + std::to_string(i) + ".org\r\n";
  write_file(dir.file("links.txt"), capture);
  ProgramOptions options;
  options.close_stdin = true;
  const ProgramRun run = linksift(dir, {}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "linksift: stopped after 0 of the capture's lines: standard input ended (each byte of "
            "redirected input is one key; run it as: linksift --batch)\n");
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(read_file(dir.file("links2.htm")), kPageHead);
  EXPECT_EQ(read_file(dir.file("links.tmp")), "");
}

// With --batch standard input is never read: neither its bytes nor its end
// play a part, and the whole capture is read.
TEST(Run, BatchReadsTheWholeCaptureWhateverStandardInputHolds) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    const char* input_file;
    bool closed;
  } cases[] = {
      {"--batch < /dev/null", {"--batch"}, "", "/dev/null", false},
      {"-b with Escape and its end on a pipe", {"-b"}, "\x1b", "", false},
      {"--batch -- with a name, no keys", {"--batch", "--", "links.txt"}, "", "", false},
      {"-b with standard input closed", {"-b"}, "", "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), read_file(source_path("examples/links.txt")));
    ProgramOptions options;
    options.input = c.keys;
    options.input_file = c.input_file;
    options.close_stdin = c.closed;
    SCOPED_TRACE(c.name);
    expect_example_outputs(dir, linksift(dir, c.args, options));
  }
}

// Standard input a pipe that nobody writes and nobody closes, with an Escape
// waiting in it: a run that looked at it would wait or stop.
TEST(Run, BatchLeavesAPipeOnStandardInputAlone) {
  TempDir dir;
  write_file(dir.file("links.txt"), read_file(source_path("examples/links.txt")));
  ProgramOptions options;
  options.working_dir = dir.path();
  RunningProgram program({linksift_binary(), "--batch"}, options);
  ASSERT_TRUE(program.feed("\x1b"));
  expect_example_outputs(dir, program.finish(PtyProcess::kDefaultTimeout));
}

// On a terminal a run with --batch leaves the terminal's settings alone and
// takes no key: typed keys, Escape and Ctrl-C among them, change nothing.
// A named pipe as the capture holds the run while the keys are typed.
TEST(Run, BatchOnATerminalTakesNoKeys) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("links.txt").c_str(), 0600), 0);
  PtyCommand command;
  command.argv = {linksift_binary(), "--batch"};
  command.working_dir = dir.path();
  command.set_env = {"LANG=C.UTF-8"};
  command.unset_env = {"LC_ALL", "LC_CTYPE"};
  command.separate_stderr = true;
  PtyProcess process(command);

  const int fifo = ::open(dir.file("links.txt").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  auto feed = [&](const std::string& line) {
    return ::write(fifo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  std::string expected;
  ASSERT_TRUE(feed("Subj: x\r\nwww.first.org\r\n"));
  expected += "www.first.org\r\n";
  ASSERT_TRUE(process.wait_for_output("Home: www.first.org")) << dump(process.output());
  EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
      << describe_terminal_settings(process.terminal_settings());
  // The terminal echoes each key after the last line shown. Ctrl-C also
  // makes it drop the output not yet read, so the next line is fed only once
  // the echo is seen.
  static const struct {
    const char* keys;
    const char* echo;
  } typed[] = {{"\x1b", "^["}, {"x", "x"}, {"\x03", "^C"}, {"\x1b\x1b", "^[^["}};
  std::string last = "www.first.org";
  for (const auto& t : typed) {
    process.send(t.keys);
    ASSERT_TRUE(process.wait_for_output("Home: " + last + "\r\r\n" + t.echo)) << dump(process.output());
    last = "www.after" + std::to_string(expected.size()) + ".org";
    ASSERT_TRUE(feed(last + "\r\n"));
    expected += last + "\r\n";
    ASSERT_TRUE(process.wait_for_output("Home: " + last)) << dump(process.output());
  }
  ::close(fifo);
  ASSERT_TRUE(process.wait_for_exit()) << dump(process.output());
  EXPECT_EQ(process.describe_end(), "exit 0");
  EXPECT_EQ(process.error_output(), "");
  EXPECT_NE(process.output().find("\nok\r"), std::string::npos) << dump(process.output());
  EXPECT_EQ(read_file(dir.file("links.tmp")), expected);
  EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()));
}

// The names and contents of the files in `dir`.
std::map<std::string, std::string> files_in(const TempDir& dir) {
  std::map<std::string, std::string> files;
  DIR* listing = ::opendir(dir.path().c_str());
  if (listing == nullptr) return files;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") files[name] = read_file(dir.file(name));
  }
  ::closedir(listing);
  return files;
}

// A command line the program cannot take: nothing on standard output, one
// line on standard error, status 2, and every file as it was, with the
// outputs of an earlier run present and without them.
TEST(Run, CommandLineErrorsTouchNoFile) {
  static const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--bach"},
       "--bach: unknown option; a capture whose name begins with \"-\" is written after -- "
       "or as ./--bach"},
      {{"-b", "-x", "links.txt"},
       "-x: unknown option; a capture whose name begins with \"-\" is written after -- or as "
       "./-x"},
      {{"-ba"}, "-ba: unknown option (options are not joined: write -b -a)"},
      {{"-"}, "-: not an option; a capture named so is written ./-"},
      {{"-e"}, "-e: a character set must follow: cp437, cp850, cp1252, latin1, utf-8"},
      {{"--encoding", "ebcdic", "links.txt"},
       "--encoding: unknown character set \"ebcdic\": one of cp437, cp850, cp1252, latin1, "
       "utf-8"},
      {{"--encoding="}, "--encoding=: a character set must follow: cp437, cp850, cp1252, latin1, "
                        "utf-8"},
  };
  for (const bool earlier_run : {true, false}) {
    for (const auto& c : cases) {
      TempDir dir;
      write_file(dir.file("links.txt"), "www.a.org\r\n");
      if (earlier_run) {
        for (const char* output : {"links2.txt", "links2.htm", "links.tmp"}) {
          write_file(dir.file(output), std::string("from an earlier run: ") + output + "\r\n");
        }
      }
      const std::map<std::string, std::string> before = files_in(dir);
      ProgramOptions options;
      options.input_file = "/dev/zero";
      const ProgramRun run = linksift(dir, c.args, options);
      const std::string name = c.args[0] + (earlier_run ? ", outputs present" : "");
      EXPECT_EQ(run.exit_code, 2) << name;
      EXPECT_EQ(run.out, "") << name;
      EXPECT_EQ(run.err, "linksift: " + std::string(c.err) + " (see linksift --help)\n") << name;
      EXPECT_EQ(files_in(dir), before) << name;
    }
  }
}

// Asked for its usage or version, the program answers on standard output
// and touches no file; a capture of such a name is given with a path.
TEST(Run, HelpAndVersion) {
  static const struct {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{"--help"}, "usage: linksift [CAPTURE-FILE]\n"},
      {{"-h"}, "usage: linksift [CAPTURE-FILE]\n"},
      {{" --version "}, "linksift " LINKSIFT_VERSION "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), "www.a.org\r\n");
    const ProgramRun run = linksift(dir, c.args);
    EXPECT_EQ(run.exit_code, 0) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.first_line) << c.args[0];
    for (const char* output : {"links2.txt", "links2.htm", "links.tmp"}) {
      EXPECT_FALSE(file_exists(dir.file(output))) << c.args[0] << ": " << output;
    }
  }
  TempDir dir;
  write_file(dir.file("--help"), "www.a.org\r\n");
  ProgramOptions options;
  options.input_file = "/dev/zero";
  const ProgramRun run = linksift(dir, {"./--help"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("links.tmp")), "www.a.org\r\n");
}

// An answer that cannot be written is a failure like any other: status 1
// and one line on standard error, and still no file touched. A pipe whose
// reader has gone is no exception: SIGPIPE does not end the program.
TEST(Run, HelpAndVersionThatCannotBeWritten) {
  static const struct {
    const char* name;
    const char* output_file;
    bool closed;
    bool broken_pipe;
    const char* message;
  } cases[] = {
      {"standard output on a full device", "/dev/full", false, false,
       "linksift: standard output: cannot write: No space left on device\n"},
      {"standard output closed", "", true, false,
       "linksift: standard output: cannot write: Bad file descriptor\n"},
      {"standard output a pipe nobody reads", "", false, true,
       "linksift: standard output: cannot write: Broken pipe\n"},
  };
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this machine has no /dev/full";
  for (const auto& c : cases) {
    for (const char* asked : {"--help", "-h", "--version"}) {
      const std::string name = std::string(c.name) + ", " + asked;
      TempDir dir;
      ProgramOptions options;
      options.output_file = c.output_file;
      options.close_stdout = c.closed;
      options.stdout_broken_pipe = c.broken_pipe;
      const ProgramRun run = linksift(dir, {asked}, options);
      EXPECT_EQ(run.signal, 0) << name;
      EXPECT_EQ(run.exit_code, 1) << name;
      EXPECT_EQ(run.err, c.message) << name;
      for (const char* output : {"links2.txt", "links2.htm", "links.tmp"}) {
        EXPECT_FALSE(file_exists(dir.file(output))) << name << ": " << output;
      }
    }
  }
}

TEST(Run, NamesInAnyLetterCaseAndOfSeveralWords) {
  static const struct {
    std::vector<std::string> args;
    const char* file;
  } cases[] = {
      {{}, "Links.TXT"},
      {{"capture.txt"}, "Capture.txt"},
      {{"  My", "Capture.TXT  "}, "my capture.txt"},
      {{"sub/inner.txt"}, "Sub/Inner.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ::mkdir(dir.file("Sub").c_str(), 0755);
    write_file(dir.file(c.file), "www.a.org\r\n");
    ProgramOptions options;
    options.input_file = "/dev/zero";
    const ProgramRun run = linksift(dir, c.args, options);
    EXPECT_EQ(run.exit_code, 0) << c.file << ": " << run.err;
    EXPECT_EQ(read_file(dir.file("links.tmp")), "www.a.org\r\n") << c.file;
  }
}

// The name as typed is read when a file of that name exists, though other
// spellings exist too; a directory on the way that can be entered but not
// listed is then no obstacle. Each file holds a link made of its own name.
TEST(Run, TheTypedNameWins) {
  static const struct {
    std::vector<std::string> args;
    const char* read;  // the file read, or null when none is found
  } cases[] = {
      {{"capture.txt"}, "capture.txt"},
      {{"Capture.txt"}, "Capture.txt"},
      {{"  capture.txt  "}, "capture.txt"},
      {{"CAPTURE.TXT"}, "Capture.txt"},  // else the first in byte order
      {{"home/Inner.txt"}, "home/Inner.txt"},
      {{"home/inner.txt"}, nullptr},  // the directory cannot be listed
  };
  const bool drop = capabilities_can_be_dropped();
  for (const auto& c : cases) {
    const std::string& typed = c.args[0];
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0700), 0);
    for (const char* name : {"capture.txt", "Capture.txt", "home/Inner.txt"}) {
      write_file(dir.file(name), std::string("www.") + name + "\r\n");
    }
    // To its owner what a home folder of mode 0711 is to others.
    ASSERT_EQ(::chmod(dir.file("home").c_str(), 0111), 0);
    ProgramOptions options;
    options.input_file = "/dev/zero";
    // Without capabilities, so that the directory's mode binds for root too.
    options.drop_capabilities = drop;
    const ProgramRun run = linksift(dir, c.args, options);
    if (c.read != nullptr) {
      EXPECT_EQ(run.exit_code, 0) << typed << ": " << run.err;
      EXPECT_EQ(read_file(dir.file("links.tmp")), std::string("www.") + c.read + "\r\n") << typed;
    } else if (drop) {
      EXPECT_EQ(run.exit_code, 1) << typed;
      EXPECT_EQ(run.err, "linksift: " + typed +
                             ": cannot open for reading: No such file or directory "
                             "(usage: linksift [CAPTURE-FILE])\n");
    }
  }
}

TEST(Run, FailuresSayWhatAndKeepTheCapture) {
  static const struct {
    std::vector<std::string> args;
    const char* err;
    bool outputs_exist;  // links2.htm, which no case names
  } cases[] = {
      {{"capture.txt"},
       "linksift: capture.txt: cannot open for reading: No such file or directory "
       "(usage: linksift [CAPTURE-FILE])\n",
       false},
      {{"links2.txt"},
       "linksift: links2.txt: refused: it is the capture file; name the capture otherwise\n",
       false},
      {{"./LINKS.TMP"},
       "linksift: links.tmp: refused: it is the capture file; name the capture otherwise\n",
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string capture = "www.a.org\r\n";
    for (const char* name : {"links2.txt", "links.tmp"}) write_file(dir.file(name), capture);
    const ProgramRun run = linksift(dir, c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.out, kBanner) << c.args[0];
    EXPECT_EQ(read_file(dir.file(c.args[0] == "links2.txt" ? "links2.txt" : "links.tmp")), capture);
    EXPECT_EQ(file_exists(dir.file("links2.htm")), c.outputs_exist) << c.args[0];
  }
}

// Under a terminal the run stops at Escape and gives the terminal back as it
// found it. A named pipe as the capture holds the run between lines, so the
// key is surely read while lines remain.
TEST(Run, EscapeOnATerminal) {
  // The run closes the named pipe when it stops: a line fed after that
  // fails with EPIPE instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("links.txt").c_str(), 0600), 0);
  PtyCommand command;
  command.argv = {linksift_binary()};
  command.working_dir = dir.path();
  command.set_env = {"LANG=C.UTF-8"};
  command.unset_env = {"LC_ALL", "LC_CTYPE"};
  PtyProcess process(command);

  const int fifo = ::open(dir.file("links.txt").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  auto feed = [&](const std::string& line) {
    return ::write(fifo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  ASSERT_TRUE(feed("From: \x1b[31mred\x81\r\nSubj: x\r\nwww.first.org\r\n"));
  ASSERT_TRUE(process.wait_for_output("Home: www.first.org")) << dump(process.output());
  EXPECT_FALSE(same_terminal_settings(process.terminal_settings(), process.initial_settings()));
  // The capture's escape byte reached the screen as a glyph, never raw.
  EXPECT_NE(process.output().find("- From: \u2190[31mred\u00fc"), std::string::npos) << dump(process.output());

  process.send("\x1b");
  // The named pipe holds the run between lines, where it looks at its keys.
  const auto deadline = std::chrono::steady_clock::now() + PtyProcess::kDefaultTimeout;
  for (int i = 0; process.running() && std::chrono::steady_clock::now() < deadline; ++i) {
    feed("www.more" + std::to_string(i) + ".org\r\n");
    process.wait_for_exit(std::chrono::milliseconds(50));
  }
  ::close(fifo);
  ASSERT_TRUE(process.wait_for_exit()) << dump(process.output());
  EXPECT_EQ(process.describe_end(), "exit 0");
  EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
      << describe_terminal_settings(process.terminal_settings());
  EXPECT_EQ(read_file(dir.file("links2.htm")).find("</MENU>"), std::string::npos);
  EXPECT_EQ(process.output().find("ok"), std::string::npos);
}

}  // namespace
}  // namespace linksift
