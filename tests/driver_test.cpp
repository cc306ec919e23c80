// Whole runs over in-memory channels: the open order, the endings, and how
// lines travel through analysis, harvest and report.

#include <gtest/gtest.h>

#include <random>

#include "driver.h"
#include "test_support.h"

namespace linksift {
namespace {

struct DriverFixture : ::testing::Test {
  MemoryChannels channels;
  MemoryConsole console;

  // Stores the capture under the name that the driver will work out from the same command, so the
  // two agree for any command text. The test framework builds a new fixture for each test, so
  // files and keys do not carry over.
  RunOutcome run(const std::string& capture, std::string_view command = "") {
    channels.files[input_name_from(command)] = capture;
    RunDriver driver(channels, console);
    return driver.run(command);
  }
  // Indexing the map adds an empty entry when the file is missing, so "" from these helpers can
  // mean an empty file or none at all. Tests that need the difference ask with count.
  std::string& list() { return channels.files["links2.txt"]; }
  std::string& page() { return channels.files["links2.htm"]; }
  std::string& seen() { return channels.files["links.tmp"]; }
};

TEST(InputName, FromTheCommandText) {
  // Leading blanks are dropped and a text of blanks alone gives the default name, but a trailing
  // blank belongs to the name: "  my File.txt " gives "my File.txt ".
  static const struct {
    const char* command;
    const char* name;
  } cases[] = {
      {"", "links.txt"},           {"   ", "links.txt"},
      {"capture.txt", "capture.txt"}, {"  my File.txt ", "my File.txt "},
      {"dir/\x81x.txt", "dir/\x81x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_name_from(c.command), c.name) << c.command;

  const char* argv[] = {"linksift", "two", "words", ""};
  // The program's own name is skipped and the words are joined with one blank each, so the empty
  // last argument leaves a blank at the end.
  EXPECT_EQ(command_text_from(4, argv), "two words ");
  EXPECT_EQ(command_text_from(1, argv), "");
}

TEST_F(DriverFixture, EmptyCaptureGivesTheFrame) {
  channels.files["links.tmp"] = "old\r\n";
  const RunOutcome outcome = run("");
  EXPECT_EQ(outcome.status, kExitOk);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(console.screen, std::string(kBanner) + "ok\r\n\r\n");
  EXPECT_EQ(page(), std::string(kPageHead) + kPageTail);
  EXPECT_EQ(list(), "");
  EXPECT_EQ(seen(), "");
  // Keys are looked at before a line is taken, and this capture has no line.
  EXPECT_EQ(console.polls, 0);
  // The input comes first and the outputs are checked before one is opened, so a run without a
  // capture leaves old results alone. The register, links.tmp, is opened before the other outputs
  // and closed after them, so it is held for as long as they are open.
  EXPECT_EQ(channels.log,
            (std::vector<std::string>{"open input links.txt", "check outputs",
                                      "open output links.tmp", "open output links2.txt",
                                      "open output links2.htm", "close links.txt",
                                      "close links2.txt", "close links2.htm", "close links.tmp"}));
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
  EXPECT_EQ(console.screen, std::string(kBanner) +
                                "- From: DL1ABC @ DB0XYZ.BAY.DEU.EU\r\n  Subj: Links www.header.org\r\n"
                                "  E-Mail: abc@example.org\r\n  Home: http://example.org/\r\n"
                                "  E-Mail: a@b.c\r\n  PR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU\r\n"
                                "ok\r\n\r\n");
  EXPECT_EQ(list(), std::string(79, '-') +
                        "\r\nFrom: DL1ABC @ DB0XYZ.BAY.DEU.EU\r\nSubj: Links www.header.org\r\n"
                        "E-Mail: abc@example.org\r\nHome: http://example.org/\r\n"
                        "E-Mail: a@b.c\r\nPR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU\r\n");
  // The register holds the bare items in the order found, without the kind in front; the list and
  // the screen show the same items with it.
  EXPECT_EQ(seen(), "abc@example.org\r\nhttp://example.org/\r\na@b.c\r\nDL1ABC@DB0XYZ.BAY.DEU.EU\r\n");
  EXPECT_EQ(page().substr(0, sizeof kPageHead - 1), kPageHead);
  EXPECT_EQ(page().substr(page().size() - (sizeof kPageTail - 1)), kPageTail);
}

TEST_F(DriverFixture, GroupHeaderOncePerGroupAndAgainAfterEachRestart) {
  run("From: A\r\nSubj: S\r\nwww.one.org\r\nwww.two.org\r\n"
      "1 > A 1 lines 1 bytes xx\r\nwww.three.org\r\nwww.three.org\r\n"  // list line
      "Subj: S\r\nwww.four.org\r\n"                                    // same subject again
      "From: A\r\nwww.five.org\r\n"                                    // same sender again
      "nothing here\r\nwww.five.org\r\n");                             // no new group
  // Four groups, each naming both A and S: sender and subject are kept across a restart, so the
  // group after the list line still has them though neither was given again.
  EXPECT_EQ(list(), std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.one.org\r\nHome: www.two.org\r\n" +
                        std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.three.org\r\n" +
                        std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.four.org\r\n" +
                        std::string(79, '-') + "\r\nFrom: A\r\nSubj: S\r\nHome: www.five.org\r\n");
}

TEST_F(DriverFixture, HeaderLinesOnlyGiveNothing) {
  // Each of these lines counts as a header, the indented " de " and the "To  :" with blanks before
  // its colon included, so the addresses in them are not harvested.
  run("From: DL1ABC abc@example.org\r\nSubj: www.example.org\r\nPath: x@y.z\r\n"
      " de www.a.org\r\nTo  : http://b.org/\r\n");
  EXPECT_EQ(list(), "");
  EXPECT_EQ(seen(), "");
}

TEST_F(DriverFixture, EscapeStopsBeforeTheNextLine) {
  console.keys = {"", "x", "\x1b"};
  const RunOutcome outcome = run("www.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\n");
  EXPECT_EQ(outcome.status, kExitOk);
  EXPECT_EQ(console.polls, 3);
  EXPECT_EQ(seen(), "www.a.org\r\nwww.b.org\r\n");
  // A stopped run leaves the page without its closing part and the screen without the final "ok",
  // yet its status is the normal one and all four files are closed.
  EXPECT_EQ(page().find("</MENU>"), std::string::npos);
  EXPECT_EQ(console.screen.find("ok"), std::string::npos);
  EXPECT_FALSE(channels.is_open(1) || channels.is_open(2) || channels.is_open(3) || channels.is_open(4));
}

TEST_F(DriverFixture, EndOfKeysStopsAsEscapeDoes) {
  // The one key pays for the first line; the look before the second finds the input ended, so the
  // message counts 1 line.
  console.keys = {"a"};
  console.input_ends = true;
  // The blank at the end is part of the file's name here, but the command shown in the message
  // leaves it out.
  const RunOutcome outcome = run("www.a.org\r\nwww.b.org\r\n", "my capture.txt ");
  EXPECT_EQ(outcome.status, kExitOk);
  EXPECT_EQ(outcome.message,
            "stopped after 1 of the capture's lines: standard input ended (each byte of "
            "redirected input is one key; run it as: yes | linksift my capture.txt)");
  EXPECT_EQ(seen(), "www.a.org\r\n");
  EXPECT_EQ(page().find("</MENU>"), std::string::npos);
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
    // These hide the fixture's members of the same name, so neither case sees the other's files,
    // keys or notices.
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

// A capture of many messages: headers in any letter case, list lines,
// addresses and links from a pool (so that most are seen again), lines with
// nothing to find, and now and then bytes that shape lines: NULs, lone CRs
// and LFs, tabs and high bytes.
std::string generated_capture(unsigned seed, std::size_t size) {
  // The seed fixes the whole sequence, so the runs being compared get the same capture and a
  // failing seed can be tried again.
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return std::to_string(random() % n); };
  std::string capture;
  // Checked between lines, so the last line is complete and the capture may be slightly longer
  // than size.
  while (capture.size() < size) {
    // Cases 0 to 10 have one chance in 14 each; 11, 12 and 13 fall to the default, so about three
    // lines in 14 are plain text.
    switch (random() % 14) {
      case 0:
        capture += (random() % 2 ? "From: DL" : "FROM: dl") + pick(50) + "ABC @ DB0XYZ";
        if (random() % 3 == 0) capture += " <&\"\x81\x1b>";
        break;
      case 1:
        capture += (random() % 2 ? "Subj: topic " : "sUBJ: Topic ") + pick(80);
        if (random() % 3 == 0) capture += random() % 2 ? " a\nb" : " \xe1&\x7f";
        break;
      case 2:
        capture += random() % 2 ? "BID : 12" + pick(9) : "Path: DB0ABC!DB0XYZ";
        break;
      case 3:
        capture += "12" + pick(99) + " DL1ABC > DB0XYZ 12 Lines 30" + pick(9) + " bytes xx";
        break;
      case 4:
        capture += "see www.site" + pick(3000) + ".example.org/page";
        if (random() % 3 == 0) capture += random() % 2 ? "?a=1&b=\"\x81\"" : "\n/next";
        capture += " now";
        break;
      case 5:
        capture += "mail user" + pick(2000) + "@host.example.org (or not)";
        // A line with an address and a link, either of them reported before.
        if (random() % 4 == 0) capture += " www.site" + pick(3000) + ".example.org/page";
        break;
      case 6:
        capture += "pr: dl" + pick(40) + "abc@db0abc.#bay.deu.eu";
        break;
      case 7:
        capture += "http://a" + pick(60) + ".example/x and HTTPS://b.example/" + pick(9);
        break;
      case 8:
        capture += "an @ alone, www. alone, a : / and a >";
        break;
      case 9:
        capture += " de DL1ABC to DB0XYZ";
        break;
      case 10: {
        const char odd[] = {'\0', '\n', '\r', '\t', '\x81', '\xdb', '@', ' '};
        // The array is not a string and has no closing NUL, so its size is exactly the number of
        // choices, 8.
        for (int i = 0; i < 6; ++i) capture += odd[random() % sizeof odd];
        break;
      }
      default:
        capture += "plain text of the message, line " + pick(1000);
        break;
    }
    // About one line in ten ends in a lone CR instead of CR LF.
    capture += random() % 10 == 0 ? "\r" : "\r\n";
  }
  return capture;
}

// Read ahead, with the lines sifted on other threads or cut on the run's
// own, a run writes the same bytes as on one thread, and stops where it
// would: by the keys running out, by Escape, or at the capture's end.
TEST(DriverReadAhead, TheSameRunAsOnOneThread) {
  struct Way {
    const char* name;
    std::size_t buffer;
    std::size_t piece;
    bool read_ahead;
    bool read_at;  // at offsets, several reads at once
    unsigned processors;
    bool records_behind;
    // Left out of most rows, which then get false from this default.
    bool screen_behind = false;  // and the screen's lines with them
  };
  // The reference for the other ways. Its buffer of 16 bytes is shorter than many lines: a plain
  // text line of 33 bytes needs at least three fills, so joining lines across fills is covered
  // too.
  static const Way kOneThread{"one thread", 16, 7, false, false, 1, false};
  // The rows differ in how the input is cut and who does the work, not in what is expected. A
  // buffer of 1 << 16 is 65536 bytes, so the 150000 byte capture takes three fills, while the
  // small ones put buffer ends at many different places in the lines.
  static const Way kWays[] = {
      {"one thread, buffers of 64 KiB", 1 << 16, 1 << 20, false, false, 1, false},
      {"read ahead, sifted", 1 << 16, 1 << 20, true, false, 4, false},
      {"read ahead in small buffers, sifted", 1000, 333, true, false, 3, false},
      {"read ahead, cut here", 4096, 4096, true, false, 2, false},
      {"read ahead at offsets, sifted", 1 << 16, 1 << 20, true, true, 8, false},
      {"read ahead at offsets in short reads, sifted", 4096, 1000, true, true, 8, false},
      {"records composed on a thread", 16, 7, false, false, 1, true},
      {"read ahead at offsets, sifted, records composed on a thread", 1 << 16, 1 << 20, true, true,
       8, true},
      {"records and screen lines composed on a thread", 1 << 16, 1 << 20, true, true, 8, true,
       true},
  };
  struct Result {
    RunOutcome outcome;
    std::map<std::string, std::string> files;
    std::string screen;
  };
  const auto run_with = [](const Way& way, const std::string& capture, int keys, bool escape) {
    MemoryChannels channels;
    channels.input_buffer = way.buffer;
    channels.input_piece = way.piece;
    channels.read_ahead = way.read_ahead;
    channels.read_at = way.read_at;
    channels.processors = way.processors;
    channels.outputs_write_behind = way.records_behind;
    channels.files["links.txt"] = capture;
    MemoryConsole console;
    console.log_behind = way.screen_behind;
    // A negative number gives no keys, so the run goes on to the capture's end. Otherwise there
    // are that many harmless keys, then Escape if asked for, and then the end of input, which
    // stops the run unless Escape did so before.
    if (keys >= 0) {
      console.keys.assign(static_cast<std::size_t>(keys), "y");
      if (escape) console.keys.push_back("\x1b");
      console.input_ends = true;
    }
    RunDriver driver(channels, console);
    Result result;
    result.outcome = driver.run("");
    result.files = channels.files;
    result.screen = console.screen;
    return result;
  };
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const std::string capture = generated_capture(seed, 150000);
    for (const auto& [keys, escape] : {std::pair{-1, false}, {2500, false}, {4321, true}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", keys " + std::to_string(keys));
      const Result expected = run_with(kOneThread, capture, keys, escape);
      // Makes sure the reference run found a fair number of items; files that are equal because
      // they are empty would prove nothing.
      ASSERT_GT(expected.files.at("links.tmp").size(), 1000u);
      for (const Way& way : kWays) {
        const Result got = run_with(way, capture, keys, escape);
        EXPECT_EQ(got.outcome.status, expected.outcome.status) << way.name;
        EXPECT_EQ(got.outcome.message, expected.outcome.message) << way.name;
        EXPECT_EQ(got.screen, expected.screen) << way.name;
        EXPECT_EQ(got.files, expected.files) << way.name;
      }
    }
  }
}

// A stop while the screen waits, or a failure of the screen, at any line of
// the log: the files hold what they hold when the records are composed on
// the run's own thread, so the register, the list and the page agree item
// for item.
TEST(DriverRecordsBehind, AStopOrAScreenFailureLeavesTheFilesInStep) {
  const std::string capture = generated_capture(5, 150000);
  // The two numbers name the log line at which the screen stops or fails, and 0 means that it does
  // neither. Channels and console are new in each call, so runs share only the capture.
  const auto run_with = [&](bool records_behind, int stop_at, int fail_at,
                            bool screen_behind = false) {
    MemoryChannels channels;
    channels.input_buffer = 1 << 16;
    channels.input_piece = 1 << 20;
    channels.outputs_write_behind = records_behind;
    channels.files["links.txt"] = capture;
    MemoryConsole console;
    console.stop_log_at = stop_at;
    console.fail_log_at = fail_at;
    console.log_behind = screen_behind;
    RunDriver driver(channels, console);
    const RunOutcome outcome = driver.run("");
    return std::pair{outcome, channels.files};
  };
  // The entries of a file: its lines, or those that begin an entry after
  // `after` (a line end).
  const auto entries = [](const std::string& file, const std::string& after) {
    // The register has one item on each line, so its CR LF pairs are its entries; the step of 2
    // goes past the pair just found.
    if (after.empty()) {
      std::size_t lines = 0;
      for (std::size_t at = file.find("\r\n"); at != std::string::npos;
           at = file.find("\r\n", at + 2)) {
        ++lines;
      }
      return lines;
    }
    std::size_t count = 0;
    for (const char* kind : {"Home: ", "E-Mail: ", "PR-Mail: "}) {
      // Putting the line end in front counts a kind only where it begins a line, not where the
      // word stands inside a subject or other text.
      const std::string start = after + kind;
      for (std::size_t at = file.find(start); at != std::string::npos;
           at = file.find(start, at + 1)) {
        ++count;
      }
    }
    return count;
  };
  const auto whole = run_with(false, 0, 0).second;
  // The later checks rest on this: in a whole run the list and the page have as many entries as
  // the register has lines, so the counts can be compared across files.
  ASSERT_EQ(entries(whole.at("links2.txt"), "\n"), entries(whole.at("links.tmp"), ""));
  ASSERT_EQ(entries(whole.at("links2.htm"), "\n"), entries(whole.at("links.tmp"), ""));
  for (const int at : {9, 50, 777, 2000, 4500}) {
    for (const bool stop : {true, false}) {
      SCOPED_TRACE((stop ? "stop at log line " : "failure at log line ") + std::to_string(at));
      // Just one of the two numbers is not 0, so each round has either a stop or a failure. The
      // first run works on its own thread and sets what the second has to match.
      const auto [here_outcome, here] = run_with(false, stop ? at : 0, stop ? 0 : at);
      const auto [there_outcome, there] = run_with(true, stop ? at : 0, stop ? 0 : at);
      ASSERT_EQ(here.count("links2.htm"), 1u);
      EXPECT_EQ(there_outcome.status, here_outcome.status);
      EXPECT_EQ(there_outcome.message, here_outcome.message);
      EXPECT_EQ(there_outcome.stop_signal, here_outcome.stop_signal);
      // Compared with a plain test so that a failure prints two sizes and not whole files.
      EXPECT_TRUE(there == here) << there.at("links2.htm").size() << " "
                                 << here.at("links2.htm").size();
      // With the screen's lines composed on the thread too, the screen may
      // fall behind the files, which still agree item for item: each is
      // the start of the whole run's file, through as many items.
      const auto [behind_outcome, behind] = run_with(true, stop ? at : 0, stop ? 0 : at, true);
      EXPECT_EQ(behind_outcome.status, here_outcome.status);
      EXPECT_EQ(behind_outcome.message, here_outcome.message);
      EXPECT_EQ(behind_outcome.stop_signal, here_outcome.stop_signal);
      const std::size_t items = entries(behind.at("links.tmp"), "");
      EXPECT_GE(items, entries(here.at("links.tmp"), ""));
      for (const char* name : {"links.tmp", "links2.txt", "links2.htm"}) {
        const std::string& file = behind.at(name);
        // Compares with the same length of the whole run's file, so file must be its exact
        // beginning. A file longer than the whole one fails too, since substr ends where the text
        // does.
        EXPECT_EQ(file, whole.at(name).substr(0, file.size())) << name;
        if (std::string(name) != "links.tmp") {
          EXPECT_EQ(entries(file, "\n"), items) << name;
        }
      }
    }
  }
}

TEST(HelpOrVersion, OnlyTheWholeCommandTextAsks) {
  static const struct {
    const char* command;
    const char* starts;  // null: the text names a capture
  } cases[] = {
      {"--help", "usage: linksift [CAPTURE-FILE]\n"},
      {"  -h ", "usage: linksift [CAPTURE-FILE]\n"},
      {"--version", "linksift 1.11\n"},
      {"./--help", nullptr},
      {"--help me", nullptr},
      {"--HELP", nullptr},
      {"-v", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Copied into a string so that it can be searched and compared below.
    const std::string answer(help_or_version_answer(c.command));
    if (c.starts == nullptr) {
      EXPECT_EQ(answer, "") << c.command;
    } else {
      // With a start position of 0, rfind can match only at the very beginning, so this tests for
      // a prefix.
      EXPECT_EQ(answer.rfind(c.starts, 0), 0u) << c.command << ": " << answer;
    }
  }
  EXPECT_EQ(help_or_version_answer("--version"), "linksift 1.11\n");
}

TEST_F(DriverFixture, MissingCaptureTouchesNoOutput) {
  channels.files["links2.txt"] = "keep";
  RunDriver driver(channels, console);
  const RunOutcome outcome = driver.run("  Capture.txt ");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.message,
            "Capture.txt: cannot open for reading: No such file or directory "
            "(usage: linksift [CAPTURE-FILE])");
  // The banner appears before the capture is opened, so it is there although the run failed, and
  // no "ok" follows it.
  EXPECT_EQ(console.screen, kBanner);
  // Only the old list is there: neither the capture nor another output was created by trying.
  EXPECT_EQ(channels.files.size(), 1u);
  EXPECT_EQ(list(), "keep");
}

TEST_F(DriverFixture, FailuresCloseEverythingAndKeepWhatWasWritten) {
  static const struct {
    const char* name;
    const char* fail_open;
    const char* fail_write;
    int write_number;
    const char* message;
    const char* list;  // null: the failure is that another run holds the file
  } cases[] = {
      {"page cannot be created", "links2.htm", nullptr, 0,
       "links2.htm: cannot create: Permission denied", ""},
      {"register cannot be emptied", "links.tmp", nullptr, 0,
       "links.tmp: cannot create: Permission denied", ""},
      {"disk full on the list", nullptr, "links2.txt", 2,
       "links2.txt: cannot write: No space left on device",
       "-------------------------------------------------------------------------------\r\n"
       "From: A\r\nSubj: S\r\nHome: www.a.org\r\n"},
      {"register full", nullptr, "links.tmp", 2,
       "links.tmp: cannot write: No space left on device",
       "-------------------------------------------------------------------------------\r\n"
       "From: A\r\nSubj: S\r\nHome: www.a.org\r\n"},
      {"another run holds the register", "links.tmp", nullptr, 0,
       "another linksift run is writing links2.txt, links2.htm and links.tmp in this directory",
       nullptr},
  };
  for (const auto& c : cases) {
    MemoryChannels channels;
    MemoryConsole console;
    channels.files["links.txt"] = "From: A\r\nSubj: S\r\nwww.a.org\r\nwww.b.org\r\nwww.c.org\r\n";
    if (c.list == nullptr) {
      // The kind decides the message here, not the text passed with it: a busy register is
      // reported as another run that is writing all three files.
      channels.fail_open(c.fail_open, "another process is writing it", FailureKind::busy);
    } else if (c.fail_open) {
      channels.fail_open(c.fail_open);
    }
    if (c.fail_write) channels.fail_write(c.fail_write, c.write_number);
    RunDriver driver(channels, console);
    const RunOutcome outcome = driver.run("");
    EXPECT_EQ(outcome.status, kExitFailure) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    if (c.list == nullptr) {
      // Asked with count, as indexing would create the entry. The register is opened first, so a
      // run that cannot have it stops before it makes the list.
      EXPECT_EQ(channels.files.count("links2.txt"), 0u) << c.name;
    } else {
      EXPECT_EQ(channels.files["links2.txt"], c.list) << c.name;
    }
    // The failure may come while some files are open and others are not; none may be left open in
    // either case.
    for (int channel = 1; channel <= 4; ++channel) EXPECT_FALSE(channels.is_open(channel)) << c.name;
    EXPECT_EQ(channels.files["links.txt"], "From: A\r\nSubj: S\r\nwww.a.org\r\nwww.b.org\r\nwww.c.org\r\n");
  }
}

TEST_F(DriverFixture, ScreenFailureIsAFailure) {
  // A screen that fails ends the run with the failure status, though the capture and the output
  // files are all in order. The message names standard output and no file.
  console.fail_log_at = 2;
  const RunOutcome outcome = run("www.a.org\r\n");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.message, "standard output: cannot write: Broken pipe");
}

TEST_F(DriverFixture, ReadFailureMidCapture) {
  channels.fail_read_after("links.txt", 1);
  const RunOutcome outcome = run("www.a.org\r\nwww.b.org\r\n");
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(seen(), "www.a.org\r\n");
}

}  // namespace
}  // namespace linksift
