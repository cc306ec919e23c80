// Whole runs over in-memory channels: the open order, the endings, and how
// lines travel through analysis, harvest and report.

#include <gtest/gtest.h>

#include "driver.h"
#include "test_support.h"

namespace linksift {
namespace {

// The channels and the console outlive the driver, which exists only inside run. A test can
// therefore set up keys and failures before the run and look at files and screen after it.
struct DriverFixture : ::testing::Test {
  MemoryChannels channels;
  MemoryConsole console;

  RunOutcome run(const std::string& capture, std::string_view command = "") {
    // The capture is stored under the name the driver will work out from the same text,
    // "links.txt" for an empty command. The text is taken as a bare name here; a test whose
    // command has options must first take the name from parse_command_line.
    channels.files[input_name_from(command)] = capture;
    RunDriver driver(channels, console);
    return driver.run(command);
  }
  // Indexing adds an empty file when the name is missing, so comparing with "" does not prove that
  // the run made the file. Tests that need to know use count or size.
  std::string& list() { return channels.files["links2.txt"]; }
  std::string& page() { return channels.files["links2.htm"]; }
  std::string& seen() { return channels.files["links.tmp"]; }
};

TEST(InputName, FromTheCommandText) {
  // Blanks are cut at both ends but kept inside a name, and a text of blanks only counts as empty.
  // A byte above 0x7F passes unchanged.
  static const struct {
    const char* command;
    const char* name;
  } cases[] = {
      {"", "links.txt"},           {"   ", "links.txt"},
      {"capture.txt", "capture.txt"}, {"  my File.txt ", "my File.txt"},
      {"dir/\x81x.txt", "dir/\x81x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_name_from(c.command), c.name) << c.command;

  // The program's own name is left out and the words are joined with one blank each. The empty
  // last word still gets its blank, hence the trailing one in "two words ".
  const char* argv[] = {"linksift", "two", "words", ""};
  EXPECT_EQ(command_text_from(4, argv), "two words ");
  EXPECT_EQ(command_text_from(1, argv), "");
}

TEST_F(DriverFixture, EmptyCaptureGivesTheFrame) {
  // Content of an earlier run, which must be gone afterwards: the register starts empty for each
  // run.
  channels.files["links.tmp"] = "old\r\n";
  const RunOutcome outcome = run("");
  EXPECT_EQ(outcome.status, kExitOk);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(console.screen, std::string(kBanner) + "ok\r\n\r\n");
  EXPECT_EQ(page(), std::string(kPageHead) + kPageTail);
  EXPECT_EQ(list(), "");
  EXPECT_EQ(seen(), "");
  // The keys are looked at before a line, so a capture without lines causes no look at all.
  EXPECT_EQ(console.polls, 0);
  // The order protects old results. The capture is opened first, then all three outputs are
  // checked, then all three are opened, and only then is the first one emptied. A failure in any
  // of the earlier steps leaves the old contents as they were.
  EXPECT_EQ(channels.log,
            (std::vector<std::string>{
                "open input links.txt", "check output links2.txt", "check output links2.htm",
                "check output links.tmp", "open output links.tmp", "open output links2.txt",
                "open output links2.htm", "empty links.tmp", "empty links2.txt",
                "empty links2.htm", "close links2.txt", "close links2.htm", "close links.tmp",
                "close links.txt"}));
}

TEST_F(DriverFixture, OneMessageThroughAllStages) {
  const RunOutcome outcome = run(
      "12 > DL1ABC 10 Lines 900 Bytes 22.12.26 Links\r\n"
      "From: DL1ABC @ DB0XYZ.BAY.DEU.EU\r\n"
      "Subj: Links www.header.org\r\n"
      "Hello, write to abc@example.org or see http://example.org/\r\n"
      "Again abc@example.org and http://example.org/ and a@b.c\r\n"
      "Packet: DL1ABC@DB0XYZ.BAY.DEU.EU\r\n");
  EXPECT_EQ(outcome.status, kExitOk);
  // On the screen a group starts with "- " and its other lines are indented by two blanks to
  // match. The list has the same lines without this lead, under a rule of 79 dashes.
  EXPECT_EQ(console.screen, std::string(kBanner) +
                                "- From: DL1ABC @ DB0XYZ.BAY.DEU.EU\r\n  Subj: Links www.header.org\r\n"
                                "  E-Mail: abc@example.org\r\n  Home: http://example.org/\r\n"
                                "  E-Mail: a@b.c\r\n  PR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU\r\n"
                                "ok\r\n\r\n");
  EXPECT_EQ(list(), std::string(79, '-') +
                        "\r\nFrom: DL1ABC @ DB0XYZ.BAY.DEU.EU\r\nSubj: Links www.header.org\r\n"
                        "E-Mail: abc@example.org\r\nHome: http://example.org/\r\n"
                        "E-Mail: a@b.c\r\nPR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU\r\n");
  // The register holds the bare items without their labels, one a line, in the order they were
  // found.
  EXPECT_EQ(seen(), "abc@example.org\r\nhttp://example.org/\r\na@b.c\r\nDL1ABC@DB0XYZ.BAY.DEU.EU\r\n");
  // The sizes of the literals include the closing NUL, so 1 is taken off to compare only the text.
  EXPECT_EQ(page().substr(0, sizeof kPageHead - 1), kPageHead);
  EXPECT_EQ(page().substr(page().size() - (sizeof kPageTail - 1)), kPageTail);
}

TEST_F(DriverFixture, GroupHeaderOncePerGroupAndAgainAfterEachRestart) {
  run("From: A\r\nSubj: S\r\nwww.one.org\r\nwww.two.org\r\n"
      "1 > A 1 lines 1 bytes xx\r\nwww.three.org\r\nwww.three.org\r\n"  // list line
      "Subj: S\r\nwww.four.org\r\n"                                    // same subject again
      "From: A\r\nwww.five.org\r\n"                                    // same sender again
      "nothing here\r\nwww.five.org\r\n");                             // no new group
  EXPECT_EQ(list(), std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.one.org\r\nHome: www.two.org\r\n" +
                        std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.three.org\r\n" +
                        std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.four.org\r\n" +
                        std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.five.org\r\n");
}

TEST_F(DriverFixture, HeaderLinesOnlyGiveNothing) {
  // Lines that begin as From, Subj, Path, " de " or "To  :" are not searched for items, though
  // each of these holds one. With no item found, the From and Subj heading is not written either.
  run("From: DL1ABC abc@example.org\r\nSubj: www.example.org\r\nPath: x@y.z\r\n"
      " de www.a.org\r\nTo  : http://b.org/\r\n");
  EXPECT_EQ(list(), "");
  EXPECT_EQ(seen(), "");
}

TEST_F(DriverFixture, EscapeStopsBeforeTheNextLine) {
  console.keys = {"", "x", "\x1b"};
  const RunOutcome outcome = run("www.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\n");
  // Stopping by Escape is not a failure. It shows only in what is left out: the page lacks its
  // tail and the screen its "ok".
  EXPECT_EQ(outcome.status, kExitOk);
  EXPECT_EQ(console.polls, 3);
  EXPECT_EQ(seen(), "www.a.org\r\nwww.b.org\r\n");
  EXPECT_EQ(page().find("</MENU>"), std::string::npos);
  EXPECT_EQ(console.screen.find("ok"), std::string::npos);
  // Channels 1 to 4 are the capture and the three outputs; a stopped run has to close them like a
  // full one.
  EXPECT_FALSE(channels.is_open(1) || channels.is_open(2) || channels.is_open(3) || channels.is_open(4));
}

TEST_F(DriverFixture, EndOfKeysStopsAsEscapeDoes) {
  // One key for the first line, then the end. The first line goes through, the second look stops
  // the run, and so the message counts 1 line.
  console.keys = {"a"};
  console.input_ends = true;
  const RunOutcome outcome = run("www.a.org\r\nwww.b.org\r\n", "my capture.txt ");
  EXPECT_EQ(outcome.status, kExitOk);
  // The status is still OK, so the message is the only sign that the capture was not read to its
  // end. The blank after the file name is cut in the suggested command.
  EXPECT_EQ(outcome.message,
            "stopped after 1 of the capture's lines: standard input ended (each byte of "
            "redirected input is one key; run it as: linksift --batch my capture.txt)");
  EXPECT_EQ(seen(), "www.a.org\r\n");
  EXPECT_EQ(page().find("</MENU>"), std::string::npos);
}

// The suggested command is the one typed with --batch in front, options and
// "--" included, so that it is always one the program takes.
TEST_F(DriverFixture, EndOfKeysSuggestsTheCommandWithBatch) {
  static const struct {
    const char* command;
    const char* suggested;
  } cases[] = {
      {"", "linksift --batch"},
      {"  cap.txt ", "linksift --batch cap.txt"},
      {"-a -e utf-8 cap.txt", "linksift --batch -a -e utf-8 cap.txt"},
      {"-- -odd name.txt", "linksift --batch -- -odd name.txt"},
  };
  for (const auto& c : cases) {
    MemoryChannels channels;
    MemoryConsole console;
    // With no keys set, the first look already finds the end, so the count in the message is 0 for
    // each command.
    console.input_ends = true;
    // The options have to be taken off to find the name: "-- -odd name.txt" reads "-odd name.txt".
    // Storing the capture under the whole command would end in a missing file instead.
    channels.files[input_name_from(parse_command_line(c.command).capture_name)] = "www.a.org\r\n";
    RunDriver driver(channels, console);
    const RunOutcome outcome = driver.run(c.command);
    EXPECT_EQ(outcome.message,
              "stopped after 0 of the capture's lines: standard input ended (each byte of "
              "redirected input is one key; run it as: " + std::string(c.suggested) + ")")
        << c.command;
  }
}

// With --batch no key is looked at: neither Escape nor the end of the keys
// stops the run, typed or redirected, and the lines go through whole.
TEST(BatchRun, TakesNoKeyAndReadsTheWholeCapture) {
  const std::string capture =
      "www.a.org\r\n" + std::string(100000, '\0') + "www.b.org\r\nwww.c.org\r\n";
  for (const bool typed : {false, true}) {
    for (const char* command : {"--batch", "-b", "-b -- links.txt"}) {
      MemoryChannels channels;
      MemoryConsole console;
      console.typed = typed;
      // An Escape waits from the start, and the end of the keys lies behind it. A single look
      // would stop the run, which the count of 2 keys left over rules out as well.
      console.keys = {"\x1b", "\x03"};
      console.input_ends = true;
      channels.files["links.txt"] = capture;
      RunDriver driver(channels, console);
      const RunOutcome outcome = driver.run(command);
      const std::string name = std::string(command) + (typed ? ", typed" : ", redirected");
      EXPECT_EQ(outcome.status, kExitOk) << name;
      EXPECT_EQ(outcome.message, "") << name;
      EXPECT_EQ(console.polls, 0) << name;
      EXPECT_EQ(console.keys.size(), 2u) << name;
      EXPECT_EQ(console.notices, "") << name;
      EXPECT_EQ(channels.files["links.tmp"], "www.a.org\r\nwww.b.org\r\nwww.c.org\r\n") << name;
      EXPECT_NE(channels.files["links2.htm"].find("</MENU>"), std::string::npos) << name;
    }
  }
  // A line that cannot be read fails the run; no key comes before it.
  MemoryChannels channels;
  MemoryConsole console;
  console.input_ends = true;
  channels.files["links.txt"] = "www.a.org\r\nwww.b.org\r\n";
  // The capture gives one line and then fails. What was harvested before that stays in the
  // register, although the run ends as a failure.
  channels.fail_read_after("links.txt", 1);
  RunDriver driver(channels, console);
  const RunOutcome outcome = driver.run("--batch");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(console.polls, 0);
  EXPECT_EQ(channels.files["links.tmp"], "www.a.org\r\n");
}

// A line of many NULs is read over many fills of the reader's buffer. Typed
// keys are looked at in each fill, so Escape stops the run inside the line;
// the first key that stops other programs gets one notice. Redirected keys
// stay one a line.
TEST_F(DriverFixture, TypedKeysAreSeenInsideALongLine) {
  static const struct {
    const char* name;
    bool typed;
    const char* seen;
    const char* notices;
  } cases[] = {
      {"typed", true, "www.a.org\r\n",
       "linksift: press Escape to stop the run (Ctrl-C, Ctrl-\\ and Ctrl-Z do not stop it)\n"},
      {"redirected", false, "www.a.org\r\nwww.b.org\r\n", ""},
  };
  for (const auto& c : cases) {
    MemoryChannels channels;
    MemoryConsole console;
    console.typed = c.typed;
    console.keys = {"", "\x03", "\x1c", "\x1a", "\x1b"};
    channels.files["links.txt"] = "www.a.org\r\n" + std::string(1000, '\0') + "www.b.org\r\n";
    RunDriver driver(channels, console);
    const RunOutcome outcome = driver.run("");
    EXPECT_EQ(outcome.status, kExitOk) << c.name;
    EXPECT_EQ(outcome.message, "") << c.name;
    EXPECT_EQ(channels.files["links.tmp"], c.seen) << c.name;
    EXPECT_EQ(console.notices, c.notices) << c.name;
  }
}

TEST(HelpOrVersion, AnsweredForTheOptionsThatAsk) {
  // Only options are asked: "./--help" is a path, "--" ends the options, and after a first word
  // that is no option the rest belongs to the capture's name, so "cap.txt --help" is a file name
  // with a blank in it.
  static const struct {
    const char* command;
    const char* starts;  // null: the text names a capture
  } cases[] = {
      {"--help", "usage: linksift [CAPTURE-FILE]\n"},
      {"  -h ", "usage: linksift [CAPTURE-FILE]\n"},
      {"--batch --help", "usage: linksift [CAPTURE-FILE]\n"},
      {"/?", "usage: linksift [CAPTURE-FILE]\n"},
      {"--version", "linksift " LINKSIFT_VERSION "\n"},
      {"./--help", nullptr},
      {"-- --help", nullptr},
      {"cap.txt --help", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::string answer(help_or_version_answer(parse_command_line(c.command)));
    // No answer means that the caller should go on with the run; it is given as an empty text.
    if (c.starts == nullptr) {
      EXPECT_EQ(answer, "") << c.command;
    } else {
      // rfind with start position 0 can match only at the beginning, so this tests the prefix
      // without searching the whole text.
      EXPECT_EQ(answer.rfind(c.starts, 0), 0u) << c.command << ": " << answer;
    }
  }
}

// The help names every option with an example of it, in plain ASCII lines
// that fit a console of 80 columns, and speaks of the system it runs on.
TEST(HelpOrVersion, TheHelpShowsEveryOptionWithAnExample) {
  // Copied into a string of its own, since the checks below search it and walk through it byte by
  // byte.
  const std::string help(help_or_version_answer(parse_command_line("--help")));
  static const struct {
    const char* option;
    const char* example;  // null: the option has none
  } cases[] = {
      {"  -b, --batch ", "  linksift --batch capture.txt\n"},
      {"  -a, --all ", "  linksift --all capture.txt\n"},
      {"  -n, --new ", "  linksift --new capture.txt\n"},
      {"  -e, --encoding NAME ", "  linksift --encoding utf-8 capture.txt\n"},
      {"  -u, --utf8 ", "  linksift --utf8 capture.txt > log.txt\n"},
      {"  -h, --help", nullptr},
      {"      --version ", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_NE(help.find(c.option), std::string::npos) << c.option;
    if (c.example != nullptr) {
      EXPECT_NE(help.find(c.example), std::string::npos) << c.example;
    }
  }
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < help.size(); ++i) {
    // Taken as unsigned so that a byte above 0x7F is reported with its real value and not as a
    // negative number.
    const unsigned char b = static_cast<unsigned char>(help[i]);
    if (b == '\n') {
      // i is the place of the line feed, so the difference is the line's length without it. 79 is
      // the limit because a character in column 80 can make a console wrap the line.
      EXPECT_LE(i - line_start, 79u) << help.substr(line_start, i - line_start);
      line_start = i + 1;
    } else {
      EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "byte " << int(b) << " at " << i;
    }
  }
  // The width is checked only at a line feed, so this also makes sure that the last line was
  // measured.
  EXPECT_EQ(help.back(), '\n');
#ifdef _WIN32
  for (const char* unix_only : {"yes |", "/dev/", "stty", "cron", "./-name"}) {
    EXPECT_EQ(help.find(unix_only), std::string::npos) << unix_only;
  }
  for (const char* windows : {"< NUL", ".bat", "/?", ".\\-name"}) {
    EXPECT_NE(help.find(windows), std::string::npos) << windows;
  }
#else
  // The command line takes "/?" on each system, as the test above shows, but here the help does
  // not mention it.
  for (const char* windows_only : {"< NUL", ".bat", "/?"}) {
    EXPECT_EQ(help.find(windows_only), std::string::npos) << windows_only;
  }
#endif
}

TEST_F(DriverFixture, MissingCaptureTouchesNoOutput) {
  // Only an old output exists, no capture. The open of the capture fails before any output is
  // touched.
  channels.files["links2.txt"] = "keep";
  RunDriver driver(channels, console);
  const RunOutcome outcome = driver.run("  Capture.txt ");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.message,
            "Capture.txt: cannot open for reading: No such file or directory "
            "(usage: linksift [CAPTURE-FILE])");
  EXPECT_EQ(console.screen, kBanner);
  // Counting the files shows that neither the page nor the register was created; looking them up
  // by name would add them.
  EXPECT_EQ(channels.files.size(), 1u);
  EXPECT_EQ(list(), "keep");
}

// A small run's outputs wait in their buffers until they are closed, so a
// full disk shows there: each file keeps what reached it, and the outputs
// closed after the one that failed are written whole.
TEST_F(DriverFixture, FailuresCloseEverythingAndKeepWhatWasWritten) {
  // Its length is the disk room in the "disk full on the list" case, so the disk is full exactly
  // after the first item and the file ends on a whole line.
  static constexpr char kFirstRecord[] =
      "-------------------------------------------------------------------------------\r\n"
      "From: A\r\nSubj: S\r\nHome: www.a.org\r\n";
  static constexpr char kWholeList[] =
      "-------------------------------------------------------------------------------\r\n"
      "From: A\r\nSubj: S\r\nHome: www.a.org\r\nHome: www.b.org\r\nHome: www.c.org\r\n";
  static const struct {
    const char* name;
    const char* fail_open;
    const char* fail_empty;
    const char* fail_write;
    std::size_t disk_room;  // the bytes `fail_write` takes
    const char* message;
    const char* list;  // null: the failure is that another run holds the file
    const char* seen;
  } cases[] = {
      {"page cannot be created", "links2.htm", nullptr, nullptr, 0,
       "links2.htm: cannot create: Permission denied", "", ""},
      {"register cannot be created", "links.tmp", nullptr, nullptr, 0,
       "links.tmp: cannot create: Permission denied", "", ""},
      {"register cannot be emptied", nullptr, "links.tmp", nullptr, 0,
       "links.tmp: cannot create: Permission denied", "", ""},
      {"disk full on the list", nullptr, nullptr, "links2.txt", sizeof kFirstRecord - 1,
       "links2.txt: cannot write: No space left on device", kFirstRecord,
       "www.a.org\r\nwww.b.org\r\nwww.c.org\r\n"},
      {"register full", nullptr, nullptr, "links.tmp", sizeof "www.a.org\r\n" - 1,
       "links.tmp: cannot write: No space left on device", kWholeList, "www.a.org\r\n"},
      {"another run holds the register", "links.tmp", nullptr, nullptr, 0,
       "another linksift run is writing links2.txt, links2.htm and links.tmp in this directory",
       nullptr, ""},
  };
  for (const auto& c : cases) {
    MemoryChannels channels;
    MemoryConsole console;
    channels.files["links.txt"] = "From: A\r\nSubj: S\r\nwww.a.org\r\nwww.b.org\r\nwww.c.org\r\n";
    // A busy register gets a message of its own that names all three outputs, since the other run
    // holds them together.
    if (c.list == nullptr) {
      channels.fail_open(c.fail_open, "another process is writing it", FailureKind::busy);
    } else if (c.fail_open) {
      channels.fail_open(c.fail_open);
    }
    if (c.fail_empty) channels.fail_empty(c.fail_empty);
    if (c.fail_write) channels.fail_write_after(c.fail_write, c.disk_room);
    RunDriver driver(channels, console);
    const RunOutcome outcome = driver.run("");
    EXPECT_EQ(outcome.status, kExitFailure) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(console.screen.find("ok\r\n"), std::string::npos) << c.name;
    if (c.list == nullptr) {
      // Asked by count because an index would create the entry. The list must not even exist: the
      // register is opened before it and failed.
      EXPECT_EQ(channels.files.count("links2.txt"), 0u) << c.name;
    } else {
      EXPECT_EQ(channels.files["links2.txt"], c.list) << c.name;
    }
    EXPECT_EQ(channels.files["links.tmp"], c.seen) << c.name;
    for (int channel = 1; channel <= 4; ++channel) EXPECT_FALSE(channels.is_open(channel)) << c.name;
    // The capture is only read, so it has to be the same after each failure.
    EXPECT_EQ(channels.files["links.txt"], "From: A\r\nSubj: S\r\nwww.a.org\r\nwww.b.org\r\nwww.c.org\r\n");
  }
}

// Outputs larger than their buffers are written during the run; a full disk
// there stops the run at once. Each file keeps what reached it: the full one
// what its disk took, the others the start of what a whole run writes.
TEST(DiskFull, DuringTheRunStopsIt) {
  std::string capture = "From: A\r\nSubj: S\r\n";
  // The numbers make all items different, so none is dropped as already seen. The register alone
  // comes to 468,890 bytes, which cannot wait in a buffer until the close.
  for (int i = 0; i < 30000; ++i) capture += "www.a" + std::to_string(i) + ".org\r\n";
  const std::vector<std::string> outputs{"links2.txt", "links2.htm", "links.tmp"};
  // What an undisturbed run writes, kept for comparison. The inner block gives that run channels
  // of its own, so nothing of it reaches the runs that fail.
  std::map<std::string, std::string> whole;
  {
    MemoryChannels channels;
    MemoryConsole console;
    channels.files["links.txt"] = capture;
    ASSERT_EQ(RunDriver(channels, console).run("").status, kExitOk);
    for (const std::string& output : outputs) whole[output] = channels.files[output];
  }
  static constexpr std::size_t kDiskRoom = 1000;
  for (const std::string& full : outputs) {
    MemoryChannels channels;
    MemoryConsole console;
    channels.files["links.txt"] = capture;
    channels.fail_write_after(full, kDiskRoom);
    const RunOutcome outcome = RunDriver(channels, console).run("");
    EXPECT_EQ(outcome.status, kExitFailure) << full;
    EXPECT_EQ(outcome.message, full + ": cannot write: No space left on device");
    EXPECT_EQ(console.screen.find("ok\r\n"), std::string::npos) << full;
    for (const std::string& output : outputs) {
      const std::string& held = channels.files[output];
      if (output == full) {
        // The full file must hold precisely its first 1000 bytes, even if that cuts a line in the
        // middle.
        EXPECT_EQ(held, whole[output].substr(0, kDiskRoom)) << full;
      } else {
        // How far the other outputs got depends on their buffers, so only the content is checked:
        // it must be a start of the whole output. If a file held more than that, substr would
        // return less than the file and the check would fail.
        EXPECT_EQ(held, whole[output].substr(0, held.size())) << full << ", " << output;
      }
    }
    // The capture's items are not all in the register: the run stopped.
    EXPECT_LT(channels.files["links.tmp"].size(), whole["links.tmp"].size()) << full;
    for (int channel = 1; channel <= 4; ++channel) EXPECT_FALSE(channels.is_open(channel)) << full;
  }
}

TEST_F(DriverFixture, ScreenFailureIsAFailure) {
  // The files could all be written here; a screen that takes no more lines is enough to make the
  // run fail.
  console.fail_log_at = 2;
  const RunOutcome outcome = run("www.a.org\r\n");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.message, "standard output: cannot write: Broken pipe");
}

TEST_F(DriverFixture, ReadFailureMidCapture) {
  // The second read fails. Unlike a stop by Escape this is a failure, but the item of the first
  // line is kept in the same way.
  channels.fail_read_after("links.txt", 1);
  const RunOutcome outcome = run("www.a.org\r\nwww.b.org\r\n");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.message, "links.txt: cannot read: Input/output error");
  EXPECT_EQ(seen(), "www.a.org\r\n");
}

}  // namespace
}  // namespace linksift
