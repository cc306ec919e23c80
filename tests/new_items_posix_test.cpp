// --new through the real program: the register's lines are known items, the
// register is appended to and never emptied, and a register that cannot be
// read changes no output.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "process_support.h"
#include "test_support.h"

namespace linksift {
namespace {

constexpr std::chrono::milliseconds kWait{20000};
const char* const kOutputs[] = {"links2.txt", "links2.htm", "links.tmp"};

// A capture of one message whose lines are the links `sites`, each
// "www.SITE.org".
std::string capture_of(const std::vector<std::string>& sites) {
  std::string capture = "From: DL1NEW @ DB0NEW\r\nSubj: new\r\n";
  for (const std::string& site : sites) capture += "www." + site + ".org\r\n";
  return capture;
}

// Runs the program in `dir` with keys that never end.
ProgramRun linksift(const TempDir& dir, std::vector<std::string> args) {
  return run_with_endless_keys(dir, std::move(args));
}

// The links of a page, in its order, as the text of each entry shows them.
std::string linked(const std::string& page) {
  std::string items;
  for (std::size_t at = 0; (at = page.find("<A HREF=", at)) != std::string::npos;) {
    at = page.find("\">", at) + 2;
    const std::size_t end = page.find("</A>", at);
    if (end == std::string::npos) break;
    items += page.substr(at, end - at) + " ";
  }
  return items;
}

// The links of a list or a screen log, in their order.
std::string listed(const std::string& list) {
  std::string items;
  for (std::size_t at = 0; (at = list.find("Home: ", at)) != std::string::npos;) {
    const std::size_t end = list.find("\r\n", at);
    items += list.substr(at + 6, end - at - 6) + " ";
    at = end;
  }
  return items;
}

// The register's lines as the capture's rules read them, by either majority;
// the capture holds www.a.org to www.e.org; the list shows what is new.
TEST(NewItems, TheRegistersLinesAreKnown) {
  static const struct {
    const char* name;
    bool exists;
    std::string before;  // the register, when it exists
    std::string after;
    const char* listed;
  } cases[] = {
      {"no register: a first run", false, "",
       "www.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\nwww.e.org\r\n",
       "www.a.org www.b.org www.c.org www.d.org www.e.org "},
      {"an empty register", true, "", "www.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\nwww.e.org\r\n",
       "www.a.org www.b.org www.c.org www.d.org www.e.org "},
      {"no line end after the last line", true, "www.a.org\r\nwww.b.org",
       "www.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\nwww.e.org\r\n",
       "www.c.org www.d.org www.e.org "},
      // Three lone LFs, two CRs: LF ends lines too.
      {"CR, LF and CR LF lines, LF the most", true, "www.a.org\nwww.b.org\n\nwww.c.org\rwww.d.org\r\n",
       "www.a.org\nwww.b.org\n\nwww.c.org\rwww.d.org\r\nwww.e.org\r\n", "www.e.org "},
      // One lone LF, four CRs: the LF stays inside a line.
      {"CR, LF and CR LF lines, CR the most", true, "www.a.org\r\nwww.b.org\nwww.c.org\r\n\r\n\r",
       "www.a.org\r\nwww.b.org\nwww.c.org\r\n\r\n\rwww.b.org\r\nwww.c.org\r\nwww.d.org\r\nwww.e.org\r\n",
       "www.b.org www.c.org www.d.org www.e.org "},
      {"empty lines and a line of other text", true, "\r\n\r\nnot an item\r\nwww.e.org\r\n\r\n",
       "\r\n\r\nnot an item\r\nwww.e.org\r\n\r\nwww.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\n",
       "www.a.org www.b.org www.c.org www.d.org "},
      {"letter case counts", true, "WWW.A.ORG\r\n",
       "WWW.A.ORG\r\nwww.a.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d.org\r\nwww.e.org\r\n",
       "www.a.org www.b.org www.c.org www.d.org www.e.org "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture_of({"a", "b", "c", "d", "e"}));
    if (c.exists) write_file(dir.file("links.tmp"), c.before);
    write_file(dir.file("links2.txt"), "an earlier list\r\n");
    const ProgramRun run = linksift(dir, {"--new"});
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(read_file(dir.file("links.tmp")), c.after) << c.name;
    EXPECT_EQ(listed(read_file(dir.file("links2.txt"))), c.listed) << c.name;
    EXPECT_EQ(listed(run.out), c.listed) << c.name;
  }
}

// The second of two runs over the same capture has nothing new: its list is
// empty, its page only the frame, and the register is not even written.
TEST(NewItems, TwoRunsInARow) {
  TempDir dir;
  write_file(dir.file("links.txt"), capture_of({"a", "b", "a"}) + "mail dl1new@example.org\r\n");
  ProgramRun run = linksift(dir, {"-n"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string first = read_file(dir.file("links.tmp"));
  EXPECT_EQ(first, "www.a.org\r\nwww.b.org\r\ndl1new@example.org\r\n");

  // An hour back, so that a write would show.
  const struct timeval an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(dir.file("links.tmp").c_str(), an_hour_ago), 0);
  struct stat before {};
  ASSERT_EQ(::stat(dir.file("links.tmp").c_str(), &before), 0);
  run = linksift(dir, {"-n"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string(kBanner) + "ok\r\n\r\n");
  EXPECT_EQ(read_file(dir.file("links2.txt")), "");
  EXPECT_EQ(read_file(dir.file("links2.htm")), std::string(kPageHead) + kPageTail);
  EXPECT_EQ(read_file(dir.file("links.tmp")), first);
  struct stat after {};
  ASSERT_EQ(::stat(dir.file("links.tmp").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_size, before.st_size);
}

// A run without --new empties the register and writes it anew, before and
// after runs with it.
TEST(NewItems, RunsWithAndWithoutIt) {
  static const struct {
    std::vector<std::string> args;
    std::vector<std::string> sites;
    const char* register_after;
    const char* listed;
  } runs[] = {
      {{}, {"a", "b"}, "www.a.org\r\nwww.b.org\r\n", "www.a.org www.b.org "},
      {{"--new"}, {"b", "c"}, "www.a.org\r\nwww.b.org\r\nwww.c.org\r\n", "www.c.org "},
      {{}, {"c"}, "www.c.org\r\n", "www.c.org "},
      {{"-n"}, {"a", "c"}, "www.c.org\r\nwww.a.org\r\n", "www.a.org "},
      // The register keeps the capture's bytes whatever the list is written
      // in: an item with a code page 437 letter is known with and without
      // --utf8 and under any character set.
      {{"--utf8"}, {"f\x81r", "b"}, "www.f\x81r.org\r\nwww.b.org\r\n", "www.f\xc3\xbcr.org www.b.org "},
      {{"-n"}, {"f\x81r", "c"}, "www.f\x81r.org\r\nwww.b.org\r\nwww.c.org\r\n", "www.c.org "},
      {{"-n", "-u", "-e", "latin1"}, {"f\x81r", "b", "c", "d\xe9"},
       "www.f\x81r.org\r\nwww.b.org\r\nwww.c.org\r\nwww.d\xe9.org\r\n", "www.d\xc3\xa9.org "},
  };
  TempDir dir;
  int number = 0;
  for (const auto& r : runs) {
    ++number;
    write_file(dir.file("links.txt"), capture_of(r.sites));
    const ProgramRun run = linksift(dir, r.args);
    EXPECT_EQ(run.exit_code, 0) << "run " << number << ": " << run.err;
    EXPECT_EQ(read_file(dir.file("links.tmp")), r.register_after) << "run " << number;
    EXPECT_EQ(listed(read_file(dir.file("links2.txt"))), r.listed) << "run " << number;
  }
}

// A register that cannot be read fails the run before any output changes:
// one line, status 1, every file as it was.
TEST(NewItems, ARegisterThatCannotBeReadChangesNothing) {
  static const struct {
    const char* name;
    std::string register_content;
    mode_t mode;
    const char* err;
  } cases[] = {
      {"a line over 32,767 bytes", "www.a.org\r\n" + std::string(40000, 'x') + "\r\nwww.b.org\r\n",
       0644,
       "linksift: links.tmp: cannot read line 2: the line is longer than 32767 bytes (CR line "
       "ends)\n"},
      {"an over-long line that holds an LF",
       "www.a.org\r\nwww.b.org\r\n" + std::string(20000, 'x') + "\n" + std::string(20000, 'x'),
       0644,
       "linksift: links.tmp: cannot read line 3: the line is longer than 32767 bytes (CR line "
       "ends: an LF alone ends no line)\n"},
      // A copy in text mode ends the file with a Ctrl-Z: items added after it
      // would be reported again by every later run.
      {"a Ctrl-Z at its end", "www.a.org\r\nwww.b.org\r\n\x1a", 0644,
       "linksift: links.tmp: cannot add new items: it holds a Ctrl-Z, after which no line is "
       "read; remove it, or run without --new\n"},
      {"a Ctrl-Z inside it", "www.a.org\r\n\x1awww.b.org\r\n", 0644,
       "linksift: links.tmp: cannot add new items: it holds a Ctrl-Z, after which no line is "
       "read; remove it, or run without --new\n"},
      {"no right to read it", "www.a.org\r\n", 0200,
       "linksift: links.tmp: cannot open for reading: Permission denied\n"},
  };
  const bool drop = capabilities_can_be_dropped();
  for (const auto& c : cases) {
    if (c.mode == 0200 && !drop && ::geteuid() == 0) continue;  // root reads it anyway
    TempDir dir;
    write_file(dir.file("links.txt"), capture_of({"a", "b", "c"}));
    const std::string list = "an earlier list\r\n", page = "an earlier page\r\n";
    write_file(dir.file("links2.txt"), list);
    write_file(dir.file("links2.htm"), page);
    write_file(dir.file("links.tmp"), c.register_content);
    ASSERT_EQ(::chmod(dir.file("links.tmp").c_str(), c.mode), 0);
    ProgramOptions options;
    options.working_dir = dir.path();
    options.input_file = "/dev/zero";
    options.drop_capabilities = drop;
    const ProgramRun run = run_program({linksift_binary(), "--new"}, options);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out, kBanner) << c.name;
    ::chmod(dir.file("links.tmp").c_str(), 0644);
    EXPECT_EQ(read_file(dir.file("links.tmp")), c.register_content) << c.name;
    EXPECT_EQ(read_file(dir.file("links2.txt")), list) << c.name;
    EXPECT_EQ(read_file(dir.file("links2.htm")), page) << c.name;
  }
}

// The refusals stand as without --new: a register that is the capture is
// refused before anything changes.
TEST(NewItems, TheRegisterIsRefusedAsAnOutput) {
  TempDir dir;
  const std::string capture = capture_of({"a"});
  write_file(dir.file("links.tmp"), capture);
  ProgramOptions options;
  options.working_dir = dir.path();
  options.input_file = "/dev/zero";
  const ProgramRun run = run_program({linksift_binary(), "--new", "links.tmp"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "linksift: links.tmp: refused: it is the capture file; name the capture otherwise\n");
  EXPECT_EQ(read_file(dir.file("links.tmp")), capture);
  EXPECT_FALSE(file_exists(dir.file("links2.txt")));
}

// Stopped by a signal while it waits for a key, the run leaves the old
// register whole, followed by complete lines: the items of the list and of
// the page, in their order.
TEST(NewItems, AStopSignalLeavesTheOldRegisterAndCompleteLines) {
  std::vector<std::string> sites;
  for (int i = 0; i < 3000; ++i) sites.push_back("site" + std::to_string(i));
  std::string old_register = "www.site1.org\r\nwww.site3.org";  // no line end at its end
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    write_file(dir.file("links.txt"), capture_of(sites));
    write_file(dir.file("links.tmp"), old_register);
    ProgramOptions options;
    options.working_dir = dir.path();
    RunningProgram program({linksift_binary(), "--new"}, options);
    ASSERT_TRUE(program.feed(std::string(1000, 'y'))) << name;
    ASSERT_TRUE(program.wait_until_blocked_in(poll_calls(), kWait)) << name;
    program.send_signal(signal_number);
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.signal, signal_number) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;

    const std::string after = read_file(dir.file("links.tmp"));
    ASSERT_EQ(after.substr(0, old_register.size()), old_register) << name;
    std::string added = after.substr(old_register.size());
    ASSERT_EQ(added.substr(0, 2), "\r\n") << name;
    added.erase(0, 2);
    ASSERT_EQ(added.substr(added.size() - 2), "\r\n") << name;
    std::string items;
    for (std::size_t at = 0, end; (end = added.find("\r\n", at)) != std::string::npos; at = end + 2) {
      items += added.substr(at, end - at) + " ";
    }
    // The 1000 keys take the two header lines and 998 links, two of them known.
    std::string expected;
    for (int i = 0; i < 998; ++i) {
      if (i != 1 && i != 3) expected += "www.site" + std::to_string(i) + ".org ";
    }
    EXPECT_EQ(items, expected) << name;
    EXPECT_EQ(listed(read_file(dir.file("links2.txt"))), items) << name;
    EXPECT_EQ(linked(read_file(dir.file("links2.htm"))), items) << name;
  }
}

// A register of 1,000,000 items is read whole before the run; a capture
// that repeats some of them reports only the others.
TEST(NewItems, ALargeRegister) {
  constexpr int kKnown = 1000000;
  TempDir dir;
  {
    std::string known;
    known.reserve(kKnown * 24);
    for (int i = 0; i < kKnown; ++i) known += "www.site" + std::to_string(i) + ".org\r\n";
    write_file(dir.file("links.tmp"), known);
  }
  write_file(dir.file("links.txt"), capture_of({"site0", "site999999", "new", "site500000"}));
  const ProgramRun run = linksift(dir, {"--new"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(listed(read_file(dir.file("links2.txt"))), "www.new.org ");
  const std::string after = read_file(dir.file("links.tmp"));
  EXPECT_EQ(after.substr(after.size() - 33), "www.site999999.org\r\nwww.new.org\r\n");
  // The run itself reaches about 50 MB, 40 MB more than without --new;
  // the figure also counts the copy of this process it was started from.
  if (!kSanitized) {
    EXPECT_LT(run.max_resident_kb, 300 * 1024) << "kilobytes";
  }
}

}  // namespace
}  // namespace linksift
