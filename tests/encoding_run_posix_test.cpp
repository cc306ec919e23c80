// The capture's character set and --utf8 through the real program: the page,
// the list, the register and a redirected log for each set with and without
// --utf8, and what a terminal shows.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "process_support.h"
#include "pty_support.h"
#include "test_support.h"

namespace linksift {
namespace {

// "ü" and "ß" in one set, as a capture holds them and as UTF-8 has them.
struct Umlauts {
  std::string u;
  std::string s;
};
const Umlauts kUtf8Umlauts{"\xc3\xbc", "\xc3\x9f"};

// A message whose subject and link hold umlauts.
std::string subject_of(const Umlauts& in) { return "Subj: f" + in.u + "r Gr" + in.u + in.s + "e"; }
std::string link_of(const Umlauts& in) { return "www.m" + in.u + "nchen.example/stra" + in.s + "e"; }
std::string capture_of(const Umlauts& in) {
  return "From: DL1ABC\r\n" + subject_of(in) + "\r\n\r\nsee " + link_of(in) + " now\r\n";
}

ProgramRun linksift(const TempDir& dir, std::vector<std::string> args) {
  return run_with_endless_keys(dir, std::move(args));
}

// Each set, read as itself, shows the same characters on the page; the list
// and a redirected log keep the capture's bytes unless --utf8 asks for
// UTF-8; the register always keeps them.
TEST(EncodingRun, EachSetWithAndWithoutUtf8) {
  static const struct {
    const char* name;
    std::vector<std::string> options;
    Umlauts capture;
    // What the page shows for "ü" and "ß", and their UTF-8 form.
    const char* page_u;
    const char* page_s;
    Umlauts utf8;
  } sets[] = {
      {"code page 437 by default", {}, {"\x81", "\xe1"}, "&#252;", "&#223;", kUtf8Umlauts},
      {"code page 437 by name", {"--encoding=CP437"}, {"\x81", "\xe1"}, "&#252;", "&#223;",
       kUtf8Umlauts},
      {"cp850", {"-e", "cp850"}, {"\x81", "\xe1"}, "&#252;", "&#223;", kUtf8Umlauts},
      {"cp1252", {"--encoding", "cp1252"}, {"\xfc", "\xdf"}, "&#252;", "&#223;", kUtf8Umlauts},
      {"latin1", {"--encoding=iso-8859-1"}, {"\xfc", "\xdf"}, "&#252;", "&#223;", kUtf8Umlauts},
      {"utf-8", {"--encoding=utf-8"}, kUtf8Umlauts, "&#252;", "&#223;", kUtf8Umlauts},
      // The set matters: Latin-1 read as code page 437 is other characters.
      {"Latin-1 bytes read as code page 437", {}, {"\xfc", "\xdf"}, "&#8319;", "&#9600;",
       {"\xe2\x81\xbf", "\xe2\x96\x80"}},
      // Bytes that are no UTF-8 are each one U+FFFD.
      {"ill-formed UTF-8", {"-e", "utf8"}, {"\xc3", "\xe2\x82"}, "&#65533;", "&#65533;",
       {"\xef\xbf\xbd", "\xef\xbf\xbd"}},
  };
  for (const auto& set : sets) {
    for (const bool utf8 : {false, true}) {
      const std::string name = std::string(set.name) + (utf8 ? ", --utf8" : "");
      std::vector<std::string> args = set.options;
      if (utf8) args.push_back("-u");
      TempDir dir;
      write_file(dir.file("links.txt"), capture_of(set.capture));
      const ProgramRun run = linksift(dir, args);
      ASSERT_EQ(run.exit_code, 0) << name << ": " << run.err;
      EXPECT_EQ(run.err, "") << name;

      const Umlauts& listed = utf8 ? set.utf8 : set.capture;
      const std::string group = "From: DL1ABC\r\n" + subject_of(listed) + "\r\n";
      EXPECT_EQ(dump(read_file(dir.file("links2.txt"))),
                dump(std::string(79, '-') + "\r\n" + group + "Home: " + link_of(listed) + "\r\n"))
          << name;
      EXPECT_EQ(dump(run.out), dump(std::string(kBanner) + "- From: DL1ABC\r\n  " + subject_of(listed) +
                                    "\r\n  Home: " + link_of(listed) + "\r\nok\r\n\r\n"))
          << name;
      EXPECT_EQ(dump(read_file(dir.file("links.tmp"))), dump(link_of(set.capture) + "\r\n")) << name;

      const Umlauts shown{set.page_u, set.page_s};
      EXPECT_EQ(read_file(dir.file("links2.htm")),
                std::string(kPageHead) + "<LI>From: DL1ABC<BR>\r\n" + subject_of(shown) +
                    "<BR>\r\nHome: <A HREF=\"http://" + link_of(shown) + "\">" + link_of(shown) +
                    "</A><BR>\r\n" + kPageTail)
          << name;
    }
  }
}

// A terminal that takes UTF-8 shows the characters of the capture's set,
// --utf8 or not; control bytes stay glyphs and bytes that are no character
// are U+FFFD. A terminal that does not take UTF-8 shows one "?" for each
// character that is not ASCII. Each line shown ends at a CR, which the
// terminal's own output processing doubles.
TEST(EncodingRun, TerminalShowsTheCharacters) {
  static const struct {
    const char* name;
    std::vector<std::string> options;
    const char* lang;
    const char* subject;
    const char* shown;
  } cases[] = {
      {"UTF-8", {"-e", "utf-8"}, "C.UTF-8", "Subj: f\xc3\xbcr \xe2\x82\xac \x1b[2J \xc3",
       "  Subj: f\xc3\xbcr \xe2\x82\xac \xe2\x86\x90[2J \xef\xbf\xbd\r"},
      {"UTF-8 with --utf8", {"-u", "-e", "utf-8"}, "C.UTF-8", "Subj: f\xc3\xbcr",
       "  Subj: f\xc3\xbcr\r"},
      {"cp1252", {"-e", "cp1252"}, "C.UTF-8", "Subj: \x80 \xfc \x81",
       "  Subj: \xe2\x82\xac \xc3\xbc \xef\xbf\xbd\r"},
      {"Latin-1 C1 control", {"-e", "latin1"}, "C.UTF-8", "Subj: \x9b" "1m \xe4",
       "  Subj: \xef\xbf\xbd" "1m \xc3\xa4\r"},
      {"code page 437", {}, "C.UTF-8", "Subj: f\x81r", "  Subj: f\xc3\xbcr\r"},
      {"UTF-8 on an ASCII terminal", {"-e", "utf-8"}, "C", "Subj: f\xc3\xbcr \xf0\x9f\x93\xbb \xc3",
       "  Subj: f?r ? ?\r"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"),
               std::string("From: DL1ABC\r\n") + c.subject + "\r\n\r\nwww.a.example\r\n");
    PtyCommand command;
    command.argv = {linksift_binary()};
    command.argv.insert(command.argv.end(), c.options.begin(), c.options.end());
    command.working_dir = dir.path();
    command.set_env = {std::string("LANG=") + c.lang};
    command.unset_env = {"LC_ALL", "LC_CTYPE"};
    PtyProcess process(command);
    ASSERT_TRUE(process.wait_for_exit()) << c.name << ": " << dump(process.output());
    EXPECT_EQ(process.describe_end(), "exit 0") << c.name;
    EXPECT_NE(process.output().find(c.shown), std::string::npos)
        << c.name << ": " << dump(process.output());
    // The files keep the capture's bytes.
    EXPECT_NE(read_file(dir.file("links2.txt")).find(std::string(c.subject) + "\r\n"),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace linksift
