// The real program under faults: every failure ends with status 1 and one
// line, the capture untouched, and each output a prefix of a clean run's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_support.h"
#include "pty_support.h"
#include "test_support.h"

namespace linksift {
namespace {

const char kUsage[] = " (usage: linksift [CAPTURE-FILE])";
const char kTooLong[] = "the line is longer than 32767 bytes (CR line ends)";
const char* const kOutputs[] = {"links2.txt", "links2.htm", "links.tmp"};

constexpr std::chrono::milliseconds kWait{20000};

// Where the system holds a process that opens a named pipe nobody has
// opened from the other side.
const char kWaitingForTheOtherEnd[] = "wait_for_partner";


std::string example_capture() { return read_file(source_path("examples/links.txt")); }

// Keys that never end, so that only the capture or a fault ends a run.
ProgramOptions endless_keys() {
  ProgramOptions options;
  options.input_file = "/dev/zero";
  return options;
}

ProgramRun linksift(const TempDir& dir, std::vector<std::string> args,
                    ProgramOptions options = endless_keys()) {
  args.insert(args.begin(), linksift_binary());
  options.working_dir = dir.path();
  return run_program(args, options);
}

// What a run writes: the screen log and the three files.
struct Outputs {
  std::string screen;
  std::map<std::string, std::string> files;
};

// The outputs of a run of `capture` without any fault, as links.txt in a
// directory of its own, with keys that never end.
Outputs fault_free_outputs(const std::string& capture) {
  TempDir dir;
  write_file(dir.file("links.txt"), capture);
  const ProgramRun run = linksift(dir, {});
  EXPECT_EQ(run.exit_code, 0) << "the fault-free run: " << run.err;
  EXPECT_EQ(run.err, "");
  Outputs outputs;
  outputs.screen = run.out;
  for (const char* name : kOutputs) outputs.files[name] = read_file(dir.file(name));
  return outputs;
}

// Empty when `part` is a byte prefix of `whole`, else where it departs.
std::string prefix_problem(const std::string& part, const std::string& whole) {
  const std::size_t common = std::min(part.size(), whole.size());
  std::size_t i = 0;
  while (i < common && part[i] == whole[i]) ++i;
  if (i == part.size()) return "";
  const std::size_t from = i < 20 ? 0 : i - 20;
  return "differs at byte " + std::to_string(i) + " of " + std::to_string(part.size()) +
         " (the clean run has " + std::to_string(whole.size()) + "): got \"" +
         dump(part.substr(from, 60)) + "\", the clean run \"" + dump(whole.substr(from, 60)) +
         "\"";
}

// `text` up to and including the first `marker`; all of it without one.
std::string up_to(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? text : text.substr(0, at + marker.size());
}

// Watches the capture from before a run to after it: its bytes, its time of
// change, and every open of it for writing under any name. The kernel
// reports the close of a file opened for writing even when nothing was
// written, and the watch is on the file itself, so hard and symbolic links
// to it are covered as well.
class CaptureWatch {
 public:
  explicit CaptureWatch(std::string path) : path_(std::move(path)), bytes_(read_file(path_)) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) changed_ = info.st_mtim;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 &&
        ::inotify_add_watch(inotify_, path_.c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF |
                                IN_DELETE_SELF) < 0) {
      ::close(inotify_);
      inotify_ = -1;
    }
  }
  CaptureWatch(const CaptureWatch&) = delete;
  CaptureWatch& operator=(const CaptureWatch&) = delete;
  ~CaptureWatch() {
    if (inotify_ >= 0) ::close(inotify_);
  }

  void expect_untouched(const std::string& context) {
    EXPECT_EQ(read_file(path_), bytes_) << context << ": the capture changed";
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0) << context << ": the capture is gone";
    EXPECT_TRUE(info.st_mtim.tv_sec == changed_.tv_sec && info.st_mtim.tv_nsec == changed_.tv_nsec)
        << context << ": the capture's time of change moved";
    if (inotify_ < 0) return;  // the bytes and the time above still hold
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(inotify_, events, sizeof events);
    std::string seen;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_CLOSE_WRITE) seen += " opened for writing;";
      if (event->mask & IN_MODIFY) seen += " written;";
      if (event->mask & IN_ATTRIB) seen += " attributes changed;";
      if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) seen += " moved or removed;";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(seen, "") << context << ": the capture was" << seen;
  }

 private:
  std::string path_;
  std::string bytes_;
  timespec changed_{};
  int inotify_ = -1;
};

// What a clean failure must look like beyond its message.
struct Failure {
  explicit Failure(std::string line) : message(std::move(line)) {}

  std::string message;  // standard error without "linksift: " and the LF
  // Output names that lead to no plain file of their own here (to the
  // capture, to a device); they are not compared.
  std::set<std::string> not_files;
  bool screen_on_pipe = true;  // the screen log is compared with the clean run's
  // The failure came when the files were already written out, so they
  // must be whole, not only prefixes.
  bool files_whole = false;
};

// One definition of a clean ending after a failure: status 1 by exit, not by
// a signal; exactly the one line on standard error; every output that was
// created, the screen log included, a byte prefix of the clean run's.
void expect_clean_failure(const ProgramRun& run, const TempDir& dir, const Outputs& clean,
                          const Failure& failure, const std::string& context) {
  EXPECT_EQ(run.signal, 0) << context << ": ended by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 1) << context;
  EXPECT_EQ(run.err, "linksift: " + failure.message + "\n") << context;
  EXPECT_EQ(run.out.find("\r\nok\r\n"), std::string::npos) << context << ": \"ok\" was shown";
  if (failure.screen_on_pipe) {
    EXPECT_EQ(prefix_problem(run.out, clean.screen), "") << context << ": screen log";
  }
  for (const char* name : kOutputs) {
    if (failure.not_files.count(name) != 0 || !file_exists(dir.file(name))) continue;
    const std::string written = read_file(dir.file(name));
    const std::string& whole = clean.files.at(name);
    EXPECT_EQ(prefix_problem(written, whole), "") << context << ": " << name;
    if (failure.files_whole) {
      EXPECT_EQ(written.size(), whole.size()) << context << ": " << name;
    }
  }
}

// ---------------------------------------------------------------------------
// The capture

TEST(Fault, CaptureThatCannotBeOpened) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    const char* directory;  // made before the run, or null
    const char* message;
  } cases[] = {
      {"the default capture is missing", {}, nullptr,
       "links.txt: cannot open for reading: No such file or directory"},
      {"its directory is missing", {"nowhere/links.txt"}, nullptr,
       "nowhere/links.txt: cannot open for reading: No such file or directory"},
      {"the capture is a directory", {"mail"}, "Mail",
       "mail: cannot open for reading: Is a directory"},
  };
  const Outputs clean = fault_free_outputs(example_capture());
  for (const auto& c : cases) {
    TempDir dir;
    if (c.directory != nullptr) {
      ASSERT_EQ(::mkdir(dir.file(c.directory).c_str(), 0755), 0);
    }
    const ProgramRun run = linksift(dir, c.args);
    expect_clean_failure(run, dir, clean, Failure(std::string(c.message) + kUsage), c.name);
    EXPECT_EQ(run.out, kBanner) << c.name;
    for (const char* name : kOutputs) {
      EXPECT_FALSE(file_exists(dir.file(name))) << c.name << ": " << name;
    }
  }
}

// Whatever name leads to the capture, it is refused as an output before any
// output is created or emptied.
TEST(Fault, CaptureReachedUnderAnOutputName) {
  enum class Link { none, hard, symbolic };
  static const struct {
    const char* name;
    const char* capture;  // the capture's own name on disk
    std::vector<std::string> args;
    Link link;
    const char* link_name;  // the other name, when there is one
    const char* output;     // the output that leads to the capture
  } cases[] = {
      {"capture LINKS2.TXT given as links2.txt", "LINKS2.TXT", {"links2.txt"}, Link::none, "",
       "links2.txt"},
      {"capture Links2.htm given as LINKS2.HTM", "Links2.htm", {"LINKS2.HTM"}, Link::none, "",
       "links2.htm"},
      {"capture LINKS.TMP given as links.tmp", "LINKS.TMP", {"links.tmp"}, Link::none, "",
       "links.tmp"},
      {"hard link links2.txt", "capture.txt", {"capture.txt"}, Link::hard, "links2.txt",
       "links2.txt"},
      {"hard link Links2.HTM", "capture.txt", {"capture.txt"}, Link::hard, "Links2.HTM",
       "links2.htm"},
      {"hard link LINKS.TMP", "capture.txt", {"capture.txt"}, Link::hard, "LINKS.TMP",
       "links.tmp"},
      {"symbolic link LINKS2.TXT", "capture.txt", {"capture.txt"}, Link::symbolic, "LINKS2.TXT",
       "links2.txt"},
      {"symbolic link links2.htm", "capture.txt", {"capture.txt"}, Link::symbolic, "links2.htm",
       "links2.htm"},
      {"symbolic link Links.Tmp", "capture.txt", {"capture.txt"}, Link::symbolic, "Links.Tmp",
       "links.tmp"},
  };
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file(c.capture), capture);
    if (c.link == Link::hard) {
      ASSERT_EQ(::link(dir.file(c.capture).c_str(), dir.file(c.link_name).c_str()), 0) << c.name;
    } else if (c.link == Link::symbolic) {
      ASSERT_EQ(::symlink(c.capture, dir.file(c.link_name).c_str()), 0) << c.name;
    }
    CaptureWatch watch(dir.file(c.capture));
    const ProgramRun run = linksift(dir, c.args);
    Failure failure(std::string(c.output) +
                    ": refused: it is the capture file; name the capture otherwise");
    failure.not_files = {c.output};
    expect_clean_failure(run, dir, clean, failure, c.name);
    watch.expect_untouched(c.name);
    for (const char* name : kOutputs) {
      if (name != std::string_view(c.output)) {
        EXPECT_FALSE(file_exists(dir.file(name))) << c.name << ": " << name << " was created";
      }
    }
  }
}

// Standard output that leads into the capture, by whatever name, would write
// the screen log into it: the run is refused before a byte of the log is
// written and before any output is created.
TEST(Fault, StandardOutputIntoTheCapture) {
  using Open = ProgramOptions::Open;
  static const struct {
    const char* name;
    std::vector<std::string> args;
    const char* screen;  // the name standard output is opened by
    Open open;
  } cases[] = {
      {"appended to the default capture", {}, "links.txt", Open::appended},
      {"read and written from its start", {"links.txt"}, "links.txt", Open::read_write},
      {"capture given as LINKS.TXT, output by a hard link", {"LINKS.TXT"}, "other.txt",
       Open::appended},
      {"output by a symbolic link", {"links.txt"}, "screen.log", Open::read_write},
  };
  const std::string capture = example_capture();
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    const std::string screen = dir.file(c.screen);
    if (std::string_view(c.screen) == "other.txt") {
      ASSERT_EQ(::link(dir.file("links.txt").c_str(), screen.c_str()), 0) << c.name;
    } else if (std::string_view(c.screen) == "screen.log") {
      ASSERT_EQ(::symlink("links.txt", screen.c_str()), 0) << c.name;
    }
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("links.txt").c_str(), &before), 0);
    ProgramOptions options = endless_keys();
    options.output_file = screen;
    options.output_open = c.open;
    const ProgramRun run = linksift(dir, c.args, options);
    EXPECT_EQ(run.signal, 0) << c.name;
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.err,
              "linksift: standard output: refused: it is the capture file; write the screen "
              "log elsewhere\n")
        << c.name;
    EXPECT_EQ(read_file(dir.file("links.txt")), capture) << c.name << ": the capture changed";
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("links.txt").c_str(), &after), 0);
    EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << c.name << ": the capture's time of change moved";
    for (const char* name : kOutputs) {
      EXPECT_FALSE(file_exists(dir.file(name))) << c.name << ": " << name << " was created";
    }
  }
  // Standard output on a file of its own beside the capture takes the whole
  // log, as a pipe does.
  TempDir dir;
  write_file(dir.file("links.txt"), capture);
  ProgramOptions options = endless_keys();
  options.output_file = dir.file("screen.log");
  const ProgramRun run = linksift(dir, {}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("screen.log")), fault_free_outputs(capture).screen);
}

// Every entry of `dir`: a directory as "/", a symbolic link as "-> " and its
// target, a file as its bytes (a long one as its size and a digest of them,
// so that a difference stays readable).
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Not relative(), which follows links: a loop of them has no end.
    const std::string name = entry.path().lexically_relative(dir.path()).string();
    if (entry.is_symlink()) {
      entries[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "/";
    } else {
      const std::string bytes = read_file(entry.path().string());
      entries[name] = bytes.size() <= 200 ? bytes
                                          : std::to_string(bytes.size()) + " bytes, digest " +
                                                std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return entries;
}

// Whether this process may give a file to another user (root may).
bool can_give_away_links() {
  TempDir dir;
  return ::symlink("x", dir.file("link").c_str()) == 0 &&
         ::lchown(dir.file("link").c_str(), 65534, 65534) == 0;
}

// The name of user `owner` as the system gives it, else its number.
std::string user_name(uid_t owner) {
  const passwd* entry = ::getpwuid(owner);
  return entry != nullptr ? entry->pw_name : std::to_string(owner);
}

// `text` with every "OWNER" in it replaced by `owner`.
std::string with_owner(std::string text, const std::string& owner) {
  for (std::size_t at; (at = text.find("OWNER")) != std::string::npos;) {
    text.replace(at, 5, owner);
  }
  return text;
}

// Whether a run can have a bind mount of its own, in a mount namespace of
// its own: "other" mounted on "sub" in `dir`.
bool can_bind_mount(const TempDir& dir) {
  const std::string probe = "cd '" + dir.path() +
                            "' && mkdir -p sub other && unshare --mount sh -c "
                            "'mount --bind sub other' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// Every output is resolved and compared before any is created or emptied: a
// directory, an output that leads to another output (also when neither file
// exists yet: a dangling link leads to the file it names), and a symbolic
// link that another user owns anywhere on the way to an output's file (in a
// directory others may write to, anyone could plant one) are refused, and
// the directory's listing is the same after the run as before.
TEST(Fault, OutputsRefusedBeforeAnyIsCreated) {
  struct Link {
    const char* name;
    const char* target;
    bool foreign;  // owned by another user
  };
  static const struct {
    const char* name;
    const char* file;  // a file of an earlier run made under this name, or null
    std::vector<const char*> directories;  // made under these names
    std::vector<Link> links;
    bool bind;  // "other" is mounted on "sub" for the run
    const char* message;  // OWNER: the owner of the other user's links
  } cases[] = {
      {"links.tmp is a directory", "links2.txt", {"links.tmp"}, {}, false,
       "links.tmp: cannot create: Is a directory"},
      {"only LINKS2.HTM, a directory", nullptr, {"LINKS2.HTM"}, {}, false,
       "links2.htm: cannot create: Is a directory"},
      {"links2.htm leads to links2.txt", "links2.txt", {}, {{"links2.htm", "links2.txt", false}},
       false, "links2.htm: refused: it is the same file as links2.txt"},
      {"links2.htm leads to links2.txt, which is not there yet", nullptr, {},
       {{"links2.htm", "links2.txt", false}}, false,
       "links2.htm: refused: it is the same file as links2.txt"},
      {"links2.txt and links.tmp lead to sub/x, which is not there yet", nullptr, {"sub"},
       {{"links2.txt", "sub/x", false}, {"links.tmp", "sub/x", false}}, false,
       "links.tmp: refused: it is the same file as links2.txt"},
      {"links2.txt and links.tmp lead to one directory under two names", nullptr, {"sub"},
       {{"links2.txt", "sub/x", false}, {"links.tmp", "./sub/../sub/x", false}}, false,
       "links.tmp: refused: it is the same file as links2.txt"},
      {"links2.txt and links.tmp lead to sub/x and other/x, other mounted on sub", nullptr,
       {"sub", "other"}, {{"links2.txt", "sub/x", false}, {"links.tmp", "other/x", false}}, true,
       "links.tmp: refused: it is the same file as links2.txt"},
      {"links2.txt and links2.htm lead to each other", nullptr, {},
       {{"links2.txt", "links2.htm", false}, {"links2.htm", "links2.txt", false}}, false,
       "links2.txt: cannot create: Too many levels of symbolic links"},
      {"links.tmp leads into a directory that is not there", "links2.txt", {},
       {{"links.tmp", "nowhere/links.tmp", false}}, false,
       "links.tmp: cannot create: No such file or directory"},
      {"another user's link to a file", "links2.txt", {}, {{"links2.htm", "victim.txt", true}},
       false, "links2.htm: refused: it is a symbolic link that another user (OWNER) owns"},
      {"another user's dangling link", nullptr, {}, {{"links.tmp", "new.txt", true}}, false,
       "links.tmp: refused: it is a symbolic link that another user (OWNER) owns"},
      {"another user's link planted as LINKS2.TXT", nullptr, {},
       {{"LINKS2.TXT", "victim.txt", true}}, false,
       "links2.txt: refused: it is a symbolic link that another user (OWNER) owns"},
      {"an own link to another user's link to a file", "links2.txt", {},
       {{"links2.htm", "hop.lnk", false}, {"hop.lnk", "victim.txt", true}}, false,
       "links2.htm: refused: it leads through hop.lnk, a symbolic link that another user "
       "(OWNER) owns"},
      {"an own link to another user's dangling link", nullptr, {},
       {{"links.tmp", "hop.lnk", false}, {"hop.lnk", "new.txt", true}}, false,
       "links.tmp: refused: it leads through hop.lnk, a symbolic link that another user "
       "(OWNER) owns"},
      {"an own link through another user's link to a directory", nullptr, {"sub"},
       {{"links2.txt", "web/x", false}, {"web", "sub", true}}, false,
       "links2.txt: refused: it leads through web, a symbolic link that another user (OWNER) "
       "owns"},
  };
  const bool give_away = can_give_away_links();
  const std::string owner = user_name(65534);
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    bool foreign = false;
    for (const Link& link : c.links) foreign = foreign || link.foreign;
    if (foreign && !give_away) {
      std::cout << "skipped (no other user can own a link here): " << c.name << "\n";
      continue;
    }
    TempDir dir;
    if (c.bind && !can_bind_mount(dir)) {
      std::cout << "skipped (a run cannot have a bind mount of its own here): " << c.name
                << "\n";
      continue;
    }
    write_file(dir.file("links.txt"), capture);
    write_file(dir.file("victim.txt"), "precious\r\n");
    if (c.file != nullptr) write_file(dir.file(c.file), "an earlier run\r\n");
    for (const char* directory : c.directories) {
      ASSERT_TRUE(std::filesystem::create_directory(dir.file(directory)) ||
                  std::filesystem::is_directory(dir.file(directory)))
          << c.name;
    }
    for (const Link& link : c.links) {
      ASSERT_EQ(::symlink(link.target, dir.file(link.name).c_str()), 0) << c.name;
      if (link.foreign) {
        ASSERT_EQ(::lchown(dir.file(link.name).c_str(), 65534, 65534), 0) << c.name;
      }
    }
    ProgramOptions options = endless_keys();
    if (c.bind) {
      options.launcher = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                          "mount --bind sub other && exec \"$0\" \"$@\""};
    }
    const auto before = snapshot(dir);
    const ProgramRun run = linksift(dir, {}, options);
    Failure failure(with_owner(c.message, owner));
    failure.not_files = {std::begin(kOutputs), std::end(kOutputs)};  // the snapshot shows them
    expect_clean_failure(run, dir, clean, failure, c.name);
    EXPECT_EQ(run.out, kBanner) << c.name;
    EXPECT_EQ(snapshot(dir), before) << c.name << ": the directory changed";
  }
}

// An ordinary user of this machine for the tests, made when it is missing;
// none when it cannot be made here.
std::optional<std::pair<uid_t, gid_t>> test_user(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) {
    // Another run of the tests may make it at the same time; either will do.
    const std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin " +
                                name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && ::getpwnam(name.c_str()) == nullptr) return {};
  }
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return {};
  return std::make_pair(entry->pw_uid, entry->pw_gid);
}

bool give_to(const std::string& path, const std::pair<uid_t, gid_t>& user) {
  return ::lchown(path.c_str(), user.first, user.second) == 0;
}

// Two ordinary users share a directory that anyone may write to. User A
// puts a link there to a file of user B's; user B links links2.htm in a
// capture folder to A's link, and runs the program. B's run is refused,
// naming A's link and A, before anything is created or emptied, and B's file
// keeps its bytes; root's run through the same way too. A link that root
// owns is followed.
TEST(Fault, AnotherUsersLinkOnTheWayAsTwoUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIP: making two users and running as them needs root";
  const auto user_a = test_user("linksift-a");
  const auto user_b = test_user("linksift-b");
  if (!user_a || !user_b) {
    GTEST_SKIP() << "SKIP: the users linksift-a and linksift-b cannot be made here (useradd)";
  }
  const std::pair<uid_t, gid_t> root{0, 0};
  static const struct {
    const char* name;
    bool as_b;                // the run is B's, else root's
    bool link_of_a;           // the shared link is A's, else root's
    const char* shared_link;  // the target of the link in the shared directory
    const char* written;      // the file the page goes to, or null when refused
  } cases[] = {
      {"B through A's link to B's file", true, true, "../home-b/precious.txt", nullptr},
      {"B through A's link to a new file of B's", true, true, "../home-b/new.htm", nullptr},
      {"root through A's link to B's file", false, true, "../home-b/precious.txt", nullptr},
      {"root through A's link to a new file", false, true, "../home-b/new.htm", nullptr},
      {"B through root's link", true, false, "../home-b/web.htm", "home-b/web.htm"},
  };
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  // A copy of the program that B may run wherever the build tree lies.
  TempDir bin;
  const std::string program = bin.file("linksift");
  std::filesystem::copy_file(linksift_binary(), program);
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  for (const auto& c : cases) {
    TempDir dir;
    // The test directory is root's: B may pass through it, not write to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0777), 0);  // whatever the umask
    for (const char* folder : {"home-b", "home-b/captures", "captures"}) {
      ASSERT_EQ(::mkdir(dir.file(folder).c_str(), 0755), 0);
    }
    write_file(dir.file("home-b/precious.txt"), "precious\r\n");
    write_file(dir.file("home-b/web.htm"), "an earlier page\r\n");
    for (const char* own : {"home-b", "home-b/captures", "home-b/precious.txt", "home-b/web.htm"}) {
      ASSERT_TRUE(give_to(dir.file(own), *user_b)) << own;
    }
    ASSERT_EQ(::symlink(c.shared_link, dir.file("shared/page.htm").c_str()), 0);
    ASSERT_TRUE(give_to(dir.file("shared/page.htm"), c.link_of_a ? *user_a : root));
    // The run's own capture folder, with its own link to the shared one.
    const std::string folder = c.as_b ? "home-b/captures" : "captures";
    const std::string way = c.as_b ? "../../shared/page.htm" : "../shared/page.htm";
    write_file(dir.file(folder + "/links.txt"), capture);
    ASSERT_EQ(::symlink(way.c_str(), dir.file(folder + "/links2.htm").c_str()), 0);
    for (const char* own : {"", "/links.txt", "/links2.htm"}) {
      ASSERT_TRUE(give_to(dir.file(folder + own), c.as_b ? *user_b : root)) << own;
    }

    const auto before = snapshot(dir);
    ProgramOptions options = endless_keys();
    options.working_dir = dir.file(folder);
    if (c.as_b) options.user = user_b;
    ProgramRun run;
    try {
      run = run_program({program}, options);
    } catch (const std::runtime_error& error) {
      GTEST_SKIP() << "SKIP: the program cannot be started as linksift-b: " << error.what();
    }
    if (c.written == nullptr) {
      EXPECT_EQ(run.signal, 0) << c.name;
      EXPECT_EQ(run.exit_code, 1) << c.name;
      EXPECT_EQ(run.err, "linksift: links2.htm: refused: it leads through " + way +
                             ", a symbolic link that another user (linksift-a) owns\n")
          << c.name;
      EXPECT_EQ(snapshot(dir), before) << c.name << ": the directory changed";
    } else {
      EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
      EXPECT_EQ(read_file(dir.file(c.written)), clean.files.at("links2.htm")) << c.name;
    }
  }
}

// A link of the user's own, say into a web folder, is followed, and one that
// leads nowhere yet creates its file.
TEST(Fault, OwnSymbolicLinksOfOutputsAreFollowed) {
  TempDir dir;
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  write_file(dir.file("links.txt"), capture);
  ASSERT_EQ(::mkdir(dir.file("web").c_str(), 0755), 0);
  write_file(dir.file("web/page.htm"), "an earlier page\r\n");
  ASSERT_EQ(::symlink("web/page.htm", dir.file("links2.htm").c_str()), 0);
  ASSERT_EQ(::symlink("web/new.tmp", dir.file("links.tmp").c_str()), 0);
  const ProgramRun run = linksift(dir, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("web/page.htm")), clean.files.at("links2.htm"));
  EXPECT_EQ(read_file(dir.file("web/new.tmp")), clean.files.at("links.tmp"));
  EXPECT_EQ(read_file(dir.file("links2.txt")), clean.files.at("links2.txt"));
}

// Standard output that leads to one of the outputs would mix the screen log
// into it: the run is refused before any output is created or emptied and
// before a byte of the log is written, ahead of any other fault of the
// outputs, whose message would let the held-back log out into that file.
TEST(Fault, StandardOutputIntoAnOutput) {
  using Open = ProgramOptions::Open;
  struct Link {
    const char* name;
    const char* target;
    bool hard;
  };
  static const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // made before the run
    const char* directory;                                   // made under this name, or null
    std::vector<Link> links;
    const char* screen;  // the name standard output is opened by
    Open open;
    const char* output;  // the output named in the message
  } cases[] = {
      {"appended to links2.txt", {{"links2.txt", "an earlier run\r\n"}}, nullptr, {},
       "links2.txt", Open::appended, "links2.txt"},
      {"read and written into links2.htm", {{"links2.htm", "an earlier page\r\n"}}, nullptr, {},
       "links2.htm", Open::read_write, "links2.htm"},
      // The shell creates the file it appends to before the run starts.
      {"appended to a links.tmp the shell just made", {{"links.tmp", ""}}, nullptr, {},
       "links.tmp", Open::appended, "links.tmp"},
      {"appended to LINKS2.TXT, the list of an earlier run", {{"LINKS2.TXT", "an earlier run\r\n"}},
       nullptr, {}, "LINKS2.TXT", Open::appended, "links2.txt"},
      {"links2.htm by a symbolic link", {{"links2.htm", "an earlier page\r\n"}}, nullptr,
       {{"screen.log", "links2.htm", false}}, "screen.log", Open::read_write, "links2.htm"},
      {"links.tmp by a hard link, with links2.txt a directory", {{"links.tmp", "old item\r\n"}},
       "links2.txt", {{"screen.log", "links.tmp", true}}, "screen.log", Open::appended,
       "links.tmp"},
  };
  const std::string capture = example_capture();
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    for (const auto& [name, bytes] : c.files) write_file(dir.file(name), bytes);
    if (c.directory != nullptr) {
      ASSERT_EQ(::mkdir(dir.file(c.directory).c_str(), 0755), 0) << c.name;
    }
    for (const Link& link : c.links) {
      const int made = link.hard ? ::link(dir.file(link.target).c_str(), dir.file(link.name).c_str())
                                 : ::symlink(link.target, dir.file(link.name).c_str());
      ASSERT_EQ(made, 0) << c.name;
    }
    const auto before = snapshot(dir);
    ProgramOptions options = endless_keys();
    options.output_file = dir.file(c.screen);
    options.output_open = c.open;
    const ProgramRun run = linksift(dir, {}, options);
    EXPECT_EQ(run.signal, 0) << c.name;
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.err, "linksift: standard output: refused: it is " + std::string(c.output) +
                           ", an output of the run; write the screen log elsewhere\n")
        << c.name;
    EXPECT_EQ(snapshot(dir), before) << c.name << ": the directory changed";
  }
}

// A second run in the same directory while the first one writes is turned
// away at once and changes nothing; the first one ends as if alone.
TEST(Fault, SecondRunInTheSameDirectory) {
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  TempDir dir;
  write_file(dir.file("links.txt"), capture);
  write_file(dir.file("other.txt"), "www.other.org\r\n");
  ProgramOptions options;
  options.working_dir = dir.path();
  RunningProgram first({linksift_binary()}, options);
  // Waiting for the key of the first line: every output is open.
  ASSERT_TRUE(first.wait_until_blocked_in(poll_calls(), kWait));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"other.txt"}}) {
    const std::string name = args.empty() ? "the same capture" : "another capture";
    const auto before = snapshot(dir);
    const ProgramRun second = linksift(dir, args);
    EXPECT_EQ(second.exit_code, 1) << name;
    EXPECT_EQ(second.err,
              "linksift: another linksift run is writing links2.txt, links2.htm and links.tmp "
              "in this directory\n")
        << name;
    EXPECT_EQ(second.out, kBanner) << name;
    EXPECT_EQ(snapshot(dir), before) << name << ": the directory changed";
  }
  const std::size_t lines = static_cast<std::size_t>(std::count(capture.begin(), capture.end(), '\r'));
  ASSERT_TRUE(first.feed(std::string(lines + 1, 'y')));
  const ProgramRun run = first.finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, clean.screen);
  for (const char* output : kOutputs) {
    EXPECT_EQ(read_file(dir.file(output)), clean.files.at(output)) << output;
  }
}

// ---------------------------------------------------------------------------
// Outputs and the screen

// Where the screen log goes: the pipe the test reads, or one that fails.
enum class Screen { pipe, full_device, closed, broken_pipe };

// A run with endless keys and its screen log as `screen` says.
ProgramOptions screen_options(Screen screen) {
  ProgramOptions options = endless_keys();
  options.output_file = screen == Screen::full_device ? "/dev/full" : "";
  options.close_stdout = screen == Screen::closed;
  options.stdout_broken_pipe = screen == Screen::broken_pipe;
  return options;
}

// Each of these takes no byte, and the failure shows only when the files
// are closed; closing goes on after a failure, so every other file is whole.
TEST(Fault, OutputsThatTakeNoBytes) {
  static const struct {
    const char* name;
    const char* full_output;  // a symbolic link to /dev/full under this name, or ""
    Screen screen;
    const char* message;
  } cases[] = {
      {"links2.txt on a full device", "links2.txt", Screen::pipe,
       "links2.txt: cannot write: No space left on device"},
      {"links2.htm on a full device", "links2.htm", Screen::pipe,
       "links2.htm: cannot write: No space left on device"},
      {"links.tmp on a full device", "links.tmp", Screen::pipe,
       "links.tmp: cannot write: No space left on device"},
      {"standard output on a full device", "", Screen::full_device,
       "standard output: cannot write: No space left on device"},
      {"standard output closed", "", Screen::closed,
       "standard output: cannot write: Bad file descriptor"},
      {"standard output a pipe nobody reads", "", Screen::broken_pipe,
       "standard output: cannot write: Broken pipe"},
  };
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this machine has no /dev/full";
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    if (*c.full_output != '\0') {
      ASSERT_EQ(::symlink("/dev/full", dir.file(c.full_output).c_str()), 0) << c.name;
    }
    CaptureWatch watch(dir.file("links.txt"));
    const ProgramRun run = linksift(dir, {}, screen_options(c.screen));
    Failure failure(c.message);
    if (*c.full_output != '\0') failure.not_files = {c.full_output};
    failure.screen_on_pipe = c.screen == Screen::pipe;
    failure.files_whole = true;
    expect_clean_failure(run, dir, clean, failure, c.name);
    for (const char* name : kOutputs) {
      if (failure.not_files.count(name) == 0) {
        EXPECT_TRUE(file_exists(dir.file(name))) << c.name << ": " << name;
      }
    }
    watch.expect_untouched(c.name);
  }
}

// A capture whose outputs outgrow the writers' buffers many times over, so
// that files are written while the run goes on: one message, many links.
std::string big_capture(int links) {
  std::string capture = "From: DL1BIG @ DB0BIG.#BAY.DEU.EU\r\nSubj: many links\r\n";
  for (int i = 0; i < links; ++i) {
    capture += "see www.site" + std::to_string(i) + ".example.org/some/path/to/a/page.html\r\n";
  }
  return capture;
}

// The part of a clean run's `file` that holds its first `items` entries:
// up to the end of the line of the last of them, an entry being a line that
// starts with "Home: ", "E-Mail: " or "PR-Mail: " (in the register, every
// line). With no entry, up to the end of `before_entries`.
std::string through_entries(const std::string& file, std::size_t items, bool every_line,
                            const std::string& before_entries) {
  if (items == 0) return up_to(file, before_entries);
  std::size_t at = 0;
  for (std::size_t seen = 0; at < file.size();) {
    const std::size_t line_end = file.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::string_view line(file.data() + at, line_end - at);
    at = line_end + 2;
    const bool entry = every_line || line.rfind("Home: ", 0) == 0 ||
                       line.rfind("E-Mail: ", 0) == 0 || line.rfind("PR-Mail: ", 0) == 0;
    if (entry && ++seen == items) return file.substr(0, at);
  }
  return file;
}

std::size_t line_count(const std::string& text) {
  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    ++lines;
  }
  return lines;
}

// The list, the page and the register of a run that was cut short hold the
// same items: each exactly the clean run's file up to the register's last
// item, each item with its group header (with no item, the page may end
// inside its head). Returns how many items there are.
// `page`, when given, holds the page's bytes (read from a named pipe).
std::size_t expect_files_agree(const TempDir& dir, const Outputs& clean,
                               const std::string& context,
                               const std::string* page = nullptr) {
  const std::string registered = read_file(dir.file("links.tmp"));
  const std::size_t items = line_count(registered);
  const struct {
    const char* name;
    bool every_line;
    const char* before_entries;
  } files[] = {{"links.tmp", true, ""}, {"links2.txt", false, ""},
               {"links2.htm", false, "<MENU>\r\n"}};
  for (const auto& f : files) {
    const std::string got = page != nullptr && std::string(f.name) == "links2.htm"
                                ? *page
                                : read_file(dir.file(f.name));
    const std::string want =
        through_entries(clean.files.at(f.name), items, f.every_line, f.before_entries);
    // Before the first item the page may still lack part of its head.
    if (items > 0 || *f.before_entries == '\0') {
      EXPECT_EQ(got.size(), want.size()) << context << ": " << f.name << " after " << items
                                         << " items of the register";
    }
    EXPECT_EQ(prefix_problem(got, want), "") << context << ": " << f.name;
  }
  return items;
}

// The screen log fails while the files are being written: it is the only
// output that may end short.
TEST(Fault, ScreenLogFailureInTheMiddleOfARun) {
  static const struct {
    const char* name;
    Screen screen;
    const char* message;
  } cases[] = {
      {"standard output on a full device", Screen::full_device,
       "standard output: cannot write: No space left on device"},
      {"standard output closed", Screen::closed,
       "standard output: cannot write: Bad file descriptor"},
      {"standard output a pipe nobody reads", Screen::broken_pipe,
       "standard output: cannot write: Broken pipe"},
  };
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this machine has no /dev/full";
  const std::string capture = big_capture(3000);
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    const ProgramRun run = linksift(dir, {}, screen_options(c.screen));
    Failure failure(c.message);
    failure.screen_on_pipe = false;
    expect_clean_failure(run, dir, clean, failure, c.name);
    const std::size_t items = expect_files_agree(dir, clean, c.name);
    EXPECT_GT(items, 0u) << c.name << ": the failure came before the first item";
    EXPECT_LT(items, 3000u) << c.name << ": the failure came after the last item";
  }
}

// The smallest limit on the address space (in kilobytes, a multiple of
// `step`) at which a run of `capture` goes through.
unsigned long smallest_address_space(const std::string& capture, unsigned long step) {
  unsigned long low = 0;        // a limit known to fail
  unsigned long high = 1 << 20;  // a limit known to go through
  while (high - low > step) {
    const unsigned long middle = (low + high) / 2 / step * step;
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    ProgramOptions options = endless_keys();
    options.limits = {{RLIMIT_AS, middle * 1024}};
    (linksift(dir, {}, options).exit_code == 0 ? high : low) = middle;
  }
  return high;
}

// Below the limit at which a run goes through, memory runs out ever earlier:
// in the middle of the items, while the outputs are opened, while the
// program starts. Each run ends with status 1 and one line, the files
// agreeing; only the system's loader, before the program runs at all, ends
// in its own way.
TEST(Fault, AddressSpaceLimits) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  if (under_emulator()) {
    GTEST_SKIP() << "under an emulator the limit holds the emulator's own address space, "
                    "not the program's";
  }
  constexpr unsigned long kStep = 8;
  // Enough items that their memory grows past the fixed memory of the run's
  // stages, which is had before the first item: the register's table grows
  // last at 49,152 items.
  const std::string capture = big_capture(60000);
  const Outputs clean = fault_free_outputs(capture);
  const unsigned long enough = smallest_address_space(capture, kStep);
  int failed_in_items = 0;
  for (unsigned long kb = enough; kb + 1600 > enough && kb > kStep; kb -= kStep) {
    const std::string name = "ulimit -v " + std::to_string(kb);
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    ProgramOptions options = endless_keys();
    options.limits = {{RLIMIT_AS, kb * 1024}};
    const ProgramRun run = linksift(dir, {}, options);
    ASSERT_EQ(run.signal, 0) << name << ": " << run.err;
    if (run.exit_code == 127 && run.err.rfind("linksift: ", 0) != 0) continue;  // the loader
    if (run.exit_code == 0) {
      EXPECT_EQ(read_file(dir.file("links.tmp")), clean.files.at("links.tmp")) << name;
      continue;
    }
    ASSERT_EQ(run.exit_code, 1) << name << ": " << run.err;
    ASSERT_EQ(run.err, "linksift: out of memory\n") << name;
    if (file_exists(dir.file("links.tmp")) && file_exists(dir.file("links2.htm"))) {
      if (expect_files_agree(dir, clean, name) > 0) ++failed_in_items;
    }
  }
  EXPECT_GT(failed_in_items, 0) << "no limit below " << enough
                                << " KB ran out of memory in the middle of the items";
}

// After a full run with 40,000 items, a run that has too little memory to
// start: at every limit from 5,000 to 9,000 KB, whether memory runs out
// before the outputs are emptied or after, the three outputs agree, all
// as the full run left them or all emptied and written as far as the run
// came. Only the system's loader, before the program runs at all, ends in
// its own way.
TEST(Fault, AddressSpaceLimitsAtTheStart) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  if (under_emulator()) {
    GTEST_SKIP() << "under an emulator the limit holds the emulator's own address space, "
                    "not the program's";
  }
  const std::string capture = big_capture(40000);
  const Outputs full = fault_free_outputs(capture);
  int kept = 0;
  for (unsigned long kb = 5000; kb <= 9000; kb += 250) {
    const std::string name = "ulimit -v " + std::to_string(kb);
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    for (const char* output : kOutputs) write_file(dir.file(output), full.files.at(output));
    ProgramOptions options = endless_keys();
    options.limits = {{RLIMIT_AS, kb * 1024}};
    const ProgramRun run = linksift(dir, {}, options);
    ASSERT_EQ(run.signal, 0) << name << ": " << run.err;
    if (run.exit_code == 127 && run.err.rfind("linksift: ", 0) != 0) continue;  // the loader
    if (run.exit_code == 0) continue;  // a full run again; compared below
    ASSERT_EQ(run.exit_code, 1) << name << ": " << run.err;
    ASSERT_EQ(run.err, "linksift: out of memory\n") << name;
    bool as_they_were = true;
    for (const char* output : kOutputs) {
      as_they_were = as_they_were && read_file(dir.file(output)) == full.files.at(output);
    }
    if (as_they_were) {
      ++kept;
    } else {
      expect_files_agree(dir, full, name);
    }
  }
  EXPECT_GT(kept, 0) << "no limit ran out of memory before the outputs were emptied";
}

// A limit on the size of files makes a write fail with EFBIG; the system
// also sends SIGXFSZ, whose default action would end the program without a
// word and lose what waits in its buffers.
TEST(Fault, FileSizeLimit) {
  static const struct {
    const char* name;
    bool big;  // the big capture, else the example
    unsigned long limit;
    bool sigxfsz_ignored;  // by whoever started the program
    const char* message;
  } cases[] = {
      {"files cut when closed, SIGXFSZ ignored by the caller", false, 1000, true,
       "links2.txt: cannot write: File too large"},
      {"files cut when closed, SIGXFSZ at its default action", false, 1000, false,
       "links2.txt: cannot write: File too large"},
      {"the page cut while the run goes on, SIGXFSZ ignored by the caller", true, 100000, true,
       "links2.htm: cannot write: File too large"},
      {"the page cut while the run goes on, SIGXFSZ at its default action", true, 100000, false,
       "links2.htm: cannot write: File too large"},
  };
  const std::string example = example_capture();
  const std::string big = big_capture(3000);
  const Outputs clean_example = fault_free_outputs(example);
  const Outputs clean_big = fault_free_outputs(big);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), c.big ? big : example);
    CaptureWatch watch(dir.file("links.txt"));
    ProgramOptions options = endless_keys();
    options.limits = {{RLIMIT_FSIZE, c.limit}};
    if (c.sigxfsz_ignored) options.ignored_signals = {SIGXFSZ};
    const ProgramRun run = linksift(dir, {}, options);
    expect_clean_failure(run, dir, c.big ? clean_big : clean_example, Failure(c.message),
                         c.name);
    for (const char* name : kOutputs) {
      EXPECT_LE(read_file(dir.file(name)).size(), c.limit) << c.name << ": " << name;
    }
    watch.expect_untouched(c.name);
  }
}

// What an earlier run left in the outputs.
const std::map<std::string, std::string> kEarlierOutputs = {
    {"links2.txt", "an earlier list\r\n"},
    {"links2.htm", "an earlier page\r\n"},
    {"links.tmp", "an earlier item\r\n"},
};

void put_earlier_outputs(const TempDir& dir) {
  for (const auto& [name, bytes] : kEarlierOutputs) write_file(dir.file(name), bytes);
}

// A run that failed before its outputs were emptied left them all as they were.
void expect_earlier_outputs(const TempDir& dir, const std::string& context) {
  for (const auto& [name, bytes] : kEarlierOutputs) {
    EXPECT_EQ(read_file(dir.file(name)), bytes) << context << ": " << name;
  }
}

// Each file needs one more descriptor (0, 1 and 2 are taken): the run fails
// at the first open that gets none, and goes through once all fit. With
// three the program cannot even load its libraries, so the capture's own
// open is not reached. No output is emptied before every one is open, so a
// run that fails leaves what an earlier run wrote.
TEST(Fault, TooFewFileDescriptors) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers probe memory through a pipe of their own, so with too few "
                    "descriptors they fail before the program does";
  }
  static const struct {
    unsigned long limit;
    const char* message;  // null: the run goes through
  } cases[] = {
      {4, "links.tmp: cannot create: Too many open files"},
      {5, "links2.txt: cannot create: Too many open files"},
      {6, "links2.htm: cannot create: Too many open files"},
      {7, nullptr},
  };
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    const std::string name = "RLIMIT_NOFILE " + std::to_string(c.limit);
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    put_earlier_outputs(dir);
    CaptureWatch watch(dir.file("links.txt"));
    ProgramOptions options = endless_keys();
    options.limits = {{RLIMIT_NOFILE, c.limit}};
    const ProgramRun run = linksift(dir, {}, options);
    if (c.message != nullptr) {
      Failure failure(c.message);
      failure.not_files = {std::begin(kOutputs), std::end(kOutputs)};
      expect_clean_failure(run, dir, clean, failure, name);
      expect_earlier_outputs(dir, name);
    } else {
      EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
      EXPECT_EQ(run.err, "") << name;
      for (const char* output : kOutputs) {
        EXPECT_EQ(read_file(dir.file(output)), clean.files.at(output)) << name << ": " << output;
      }
    }
    watch.expect_untouched(name);
  }
}

// Permissions bind only without capabilities: the program runs without any,
// and the capture is read-only, so it could not be opened for writing even
// by mistake. An output that cannot be opened leaves the others as they were.
TEST(Fault, RefusedPermissions) {
  if (!capabilities_can_be_dropped()) {
    GTEST_SKIP() << "this machine lets no child give up its capabilities, so permissions "
                    "cannot be made to bind for root";
  }
  static const struct {
    const char* name;
    mode_t directory_mode;
    const char* read_only_output;  // made with mode 0444, or ""
    mode_t capture_mode;
    const char* message;
  } cases[] = {
      {"the directory takes no new file", 0555, "", 0444,
       "links.tmp: cannot create: Permission denied"},
      {"links2.htm is read-only", 0755, "links2.htm", 0444,
       "links2.htm: cannot create: Permission denied"},
      {"links.tmp is read-only", 0755, "links.tmp", 0444,
       "links.tmp: cannot create: Permission denied"},
      {"the capture cannot be read", 0755, "", 0000,
       "links.txt: cannot open for reading: Permission denied (usage: linksift [CAPTURE-FILE])"},
  };
  const std::string capture = example_capture();
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    ASSERT_EQ(::chmod(dir.file("links.txt").c_str(), c.capture_mode), 0);
    // Outputs of an earlier run, where the directory lets the run reach
    // them: none of them may be emptied when one cannot be opened.
    const bool earlier = (c.directory_mode & 0200) != 0;
    if (earlier) put_earlier_outputs(dir);
    if (*c.read_only_output != '\0') {
      ASSERT_EQ(::chmod(dir.file(c.read_only_output).c_str(), 0444), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.directory_mode), 0);
    CaptureWatch watch(dir.file("links.txt"));
    ProgramOptions options = endless_keys();
    options.drop_capabilities = true;
    const ProgramRun run = linksift(dir, {}, options);
    Failure failure(c.message);
    if (earlier) failure.not_files = {std::begin(kOutputs), std::end(kOutputs)};
    expect_clean_failure(run, dir, clean, failure, c.name);
    if (earlier) expect_earlier_outputs(dir, c.name);
    watch.expect_untouched(c.name);
    ::chmod(dir.path().c_str(), 0755);
  }
}

// ---------------------------------------------------------------------------
// Lines too long

// Items before the overlong line are all reported; the run then fails on
// that line. The clean run to compare with has the lines before it only.
TEST(Fault, OverlongLine) {
  // Fewer lone LFs than the CRs of the lines before: the LFs stay in the line.
  const std::string kept_lfs = "www.lf-kept.org\nwww.lf-kept.net\n" + std::string(40000, 'x');
  const struct {
    const char* name;
    std::string line;
    std::string reason;
  } cases[] = {
      {"a line of 40,000 bytes", std::string(40000, 'x'), kTooLong},
      {"a line that holds LFs", kept_lfs,
       "the line is longer than 32767 bytes (CR line ends: an LF alone ends no line)"},
  };
  const std::string before =
      "From: DL1LNG @ DB0LNG\r\nSubj: long\r\nwww.before.org\r\nmail dl1lng@example.org\r\n";
  const Outputs clean = fault_free_outputs(before);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), before + c.line + "\r\nwww.after.org\r\n");
    CaptureWatch watch(dir.file("links.txt"));
    const ProgramRun run = linksift(dir, {});
    expect_clean_failure(run, dir, clean,
                         Failure("links.txt: cannot read line 5: " + c.reason), c.name);
    EXPECT_EQ(read_file(dir.file("links.tmp")), clean.files.at("links.tmp")) << c.name;
    watch.expect_untouched(c.name);
  }
}

// The largest resident size this process has had, in kilobytes.
long own_peak_resident_kb() {
  std::istringstream status(read_file("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// 50 MB without a line end: the run fails on its first line and never holds
// the capture. The size the program reached also counts the copy of this
// process it was started from, so the bound is taken above this process's
// own peak, and it is half the capture's size.
TEST(Fault, HugeCaptureWithoutLineEnd) {
  constexpr std::size_t kSize = 50u << 20;
  TempDir dir;
  {
    std::ofstream out(dir.file("links.txt"), std::ios::binary);
    const std::string block(1u << 20, 'x');
    for (std::size_t written = 0; written < kSize; written += block.size()) out << block;
    ASSERT_TRUE(out.good());
  }
  const Outputs clean = fault_free_outputs("");
  CaptureWatch watch(dir.file("links.txt"));
  const long own_kb = own_peak_resident_kb();
  const ProgramRun run = linksift(dir, {});
  expect_clean_failure(run, dir, clean,
                       Failure(std::string("links.txt: cannot read line 1: ") + kTooLong),
                       "50 MB of x");
  EXPECT_LT(run.max_resident_kb, own_kb + static_cast<long>(kSize / 1024 / 2))
      << "kilobytes; this process had " << own_kb;
  watch.expect_untouched("50 MB of x");
}

// Proof that the run stops reading at the limit: a capture that never ends
// is fed through a named pipe, and the program takes only a little of it
// before it fails and closes the pipe.
TEST(Fault, EndlessCaptureWithoutLineEnd) {
  constexpr std::size_t kMostFed = 64u << 20;
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("links.txt").c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::size_t fed = 0;
  std::thread feeder([&] {
    // The open succeeds once the program has opened its end.
    int fd = -1;
    while (fd < 0 && !done) {
      fd = ::open(dir.file("links.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) ::usleep(1000);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    const std::string block(64 * 1024, 'x');
    while (fed < kMostFed) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      fed += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const ProgramRun run = linksift(dir, {});
  done = true;
  feeder.join();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::string("linksift: links.txt: cannot read line 1: ") + kTooLong + "\n");
  EXPECT_LT(fed, std::size_t{1} << 20) << "bytes the program took before it failed";
}

// ---------------------------------------------------------------------------
// Stop signals in the middle of a run

const char kStopCapture[] =
    "From: DL1STP @ DB0STP\r\nSubj: stop\r\nwww.site1.org\r\nwww.site2.org\r\nwww.site3.org\r\n"
    "www.site4.org\r\n";

// What a run stopped after www.site2.org holds: exactly what the clean run
// wrote up to that item, nothing after it.
void expect_stopped_after_site2(const TempDir& dir, const Outputs& clean,
                                const std::string& context) {
  EXPECT_EQ(read_file(dir.file("links.tmp")), "www.site1.org\r\nwww.site2.org\r\n") << context;
  EXPECT_EQ(read_file(dir.file("links2.txt")),
            up_to(clean.files.at("links2.txt"), "Home: www.site2.org\r\n"))
      << context;
  EXPECT_EQ(read_file(dir.file("links2.htm")),
            up_to(clean.files.at("links2.htm"), "www.site2.org</A><BR>\r\n"))
      << context;
}

// Keys come through a pipe: each key lets one line be read. After four keys
// the run has reported two links and waits for the fifth key.
TEST(StopSignal, WhileWaitingForAKey) {
  const Outputs clean = fault_free_outputs(kStopCapture);
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    write_file(dir.file("links.txt"), kStopCapture);
    CaptureWatch watch(dir.file("links.txt"));
    ProgramOptions options;
    options.working_dir = dir.path();
    RunningProgram program({linksift_binary()}, options);
    ASSERT_TRUE(program.feed("yyyy")) << name;
    ASSERT_TRUE(program.wait_until_blocked_in(poll_calls(), kWait)) << name;
    program.send_signal(signal_number);
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.signal, signal_number) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.out, up_to(clean.screen, "  Home: www.site2.org\r\n")) << name;
    expect_stopped_after_site2(dir, clean, name);
    watch.expect_untouched(name);
  }
}

// A stop signal that whoever started the program ignores stays ignored, the
// way nohup and a shell's trap ignore it: the run goes on to its end.
TEST(StopSignal, IgnoredByTheCallerStaysIgnored) {
  static const struct {
    const char* name;
    std::vector<std::string> launcher;
    int signal_number;
  } cases[] = {
      {"nohup", {"/usr/bin/nohup"}, SIGHUP},
      {"trap '' HUP", {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""}, SIGHUP},
      {"trap '' TERM", {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""}, SIGTERM},
  };
  const Outputs clean = fault_free_outputs(kStopCapture);
  const std::string keys(std::count(std::begin(kStopCapture), std::end(kStopCapture), '\r'), 'y');
  for (const auto& c : cases) {
    if (::access(c.launcher[0].c_str(), X_OK) != 0) {
      std::cout << "skipped (" << c.launcher[0] << " is missing): " << c.name << "\n";
      continue;
    }
    TempDir dir;
    write_file(dir.file("links.txt"), kStopCapture);
    ProgramOptions options;
    options.working_dir = dir.path();
    options.launcher = c.launcher;
    RunningProgram program({linksift_binary()}, options);
    ASSERT_TRUE(program.feed("yy")) << c.name;
    ASSERT_TRUE(program.wait_until_blocked_in(poll_calls(), kWait)) << c.name;
    program.send_signal(c.signal_number);
    ASSERT_TRUE(program.feed(keys)) << c.name << ": the run ended at the signal";
    program.close_input();
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.signal, 0) << c.name;
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, clean.screen) << c.name;
    for (const char* output : kOutputs) {
      EXPECT_EQ(read_file(dir.file(output)), clean.files.at(output)) << c.name << ": " << output;
    }
  }
}

// Before any output exists: the capture is a named pipe nobody writes yet.
TEST(StopSignal, WhileWaitingForTheCaptureToOpen) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("links.txt").c_str(), 0600), 0);
    ProgramOptions options;
    options.working_dir = dir.path();
    RunningProgram program({linksift_binary()}, options);
    ASSERT_TRUE(wait_until_waiting_at(program.pid(), kWaitingForTheOtherEnd, kWait)) << name;
    program.send_signal(signal_number);
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.signal, signal_number) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.out, kBanner) << name;
    for (const char* output : kOutputs) EXPECT_FALSE(file_exists(dir.file(output))) << name;
  }
}

PtyCommand terminal_command(const TempDir& dir, const char* lang) {
  PtyCommand command;
  command.argv = {linksift_binary()};
  command.working_dir = dir.path();
  command.set_env = {std::string("LANG=") + lang};
  command.unset_env = {"LC_ALL", "LC_CTYPE"};
  command.separate_stderr = true;
  return command;
}

// A named pipe as the capture, written by the test. The run may close its
// end at any moment (Escape, a signal), so a write then fails with EPIPE
// instead of ending the test by SIGPIPE.
class CapturePipe {
 public:
  explicit CapturePipe(const std::string& path) : path_(path) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
  }
  ~CapturePipe() { close(); }
  // Opens the writing end once the program has opened its end; false when
  // it has not within `timeout`.
  bool open(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(1000);
    }
    ::fcntl(fd_, F_SETFL, 0);
    return true;
  }
  bool feed(const std::string& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// On a terminal the run does not wait for keys; the named pipe holds it
// between lines. The signal comes while it waits for the capture's next
// bytes; the terminal must be given back.
TEST(StopSignal, WhileWaitingForTheCaptureOnATerminal) {
  const Outputs clean = fault_free_outputs(kStopCapture);
  const std::string capture_text = kStopCapture;
  const std::string shown = capture_text.substr(0, capture_text.find("www.site3"));
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    CapturePipe capture(dir.file("links.txt"));
    PtyProcess process(terminal_command(dir, "C.UTF-8"));
    ASSERT_TRUE(capture.open()) << name;
    ASSERT_TRUE(capture.feed(shown)) << name;
    ASSERT_TRUE(process.wait_for_output("Home: www.site2.org"))
        << name << ": " << dump(process.output());
    ASSERT_TRUE(wait_until_sleeping_in(process.pid(), poll_calls(), kWait)) << name;
    process.send_signal(signal_number);
    ASSERT_TRUE(process.wait_for_exit()) << name;
    EXPECT_EQ(process.describe_end(), "signal " + std::to_string(signal_number)) << name;
    EXPECT_EQ(process.error_output(), "") << name;
    EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
        << name << ": " << describe_terminal_settings(process.terminal_settings());
    expect_stopped_after_site2(dir, clean, name);
  }
}

// A stop and a continue while the run waits for the capture's next bytes,
// then at once the stop signal: the wait the continue took up again must
// still see it.
TEST(StopSignal, RightAfterAStopAndAContinue) {
  for (int round = 0; round < 3; ++round) {
    const std::string name = "round " + std::to_string(round);
    TempDir dir;
    CapturePipe capture(dir.file("links.txt"));
    ProgramOptions options;
    options.working_dir = dir.path();
    RunningProgram program({linksift_binary()}, options);
    ASSERT_TRUE(program.feed(std::string(100, 'k'))) << name;  // keys for every line
    ASSERT_TRUE(capture.open()) << name;
    ASSERT_TRUE(capture.feed("see www.site1.org now\r\n")) << name;
    std::vector<long> waits = poll_calls();
    waits.push_back(SYS_read);
    ASSERT_TRUE(wait_until_sleeping_in(program.pid(), waits, kWait)) << name;
    program.send_signal(SIGTSTP);
    ::usleep(100 * 1000);
    program.send_signal(SIGCONT);
    program.send_signal(SIGTERM);
    const ProgramRun run = program.finish(std::chrono::milliseconds(5000));
    EXPECT_EQ(run.signal, SIGTERM) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(read_file(dir.file("links.tmp")), "www.site1.org\r\n") << name;
  }
}

// With --batch no key is read, yet SIGTERM and SIGHUP end a run that waits
// for the capture as they end one that waits for a key: by the signal, with
// the files complete up to then.
TEST(StopSignal, InABatchRunThatWaitsForTheCapture) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    CapturePipe capture(dir.file("links.txt"));
    ProgramOptions options;
    options.working_dir = dir.path();
    // Standard input a pipe that is never written nor closed.
    RunningProgram program({linksift_binary(), "--batch"}, options);
    ASSERT_TRUE(capture.open()) << name;
    ASSERT_TRUE(capture.feed("From: DL1BAT @ DB0BAT\r\nSubj: batch\r\nsee www.site1.org now\r\n"))
        << name;
    std::vector<long> waits = poll_calls();
    waits.push_back(SYS_read);
    ASSERT_TRUE(wait_until_sleeping_in(program.pid(), waits, kWait)) << name;
    program.send_signal(signal_number);
    const ProgramRun run = program.finish(std::chrono::milliseconds(5000));
    EXPECT_EQ(run.signal, signal_number) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(read_file(dir.file("links.tmp")), "www.site1.org\r\n") << name;
    EXPECT_NE(read_file(dir.file("links2.txt")).find("Home: www.site1.org\r\n"), std::string::npos)
        << name;
  }
}

// A slow terminal holds the screen log: the signal comes while the program
// waits to write a long line to it. The program must still end by the
// signal, not wait on the capture afterwards as if nothing had come.
TEST(StopSignal, WhileTheTerminalHoldsTheScreen) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    CapturePipe capture(dir.file("links.txt"));
    PtyProcess process(terminal_command(dir, "C.UTF-8"));
    ASSERT_TRUE(capture.open()) << name;
    // Each byte 0xB0 shows as three bytes of UTF-8: the line outgrows what
    // the terminal takes before it is read.
    const std::string link = "www.slow.org/" + std::string(30000, '\xb0');
    ASSERT_TRUE(capture.feed("From: DL1SLO @ DB0SLO\r\nSubj: slow\r\n" + link + "\r\n")) << name;
    ASSERT_TRUE(wait_until_sleeping_in(process.pid(), {SYS_write}, kWait)) << name;
    process.send_signal(signal_number);
    const bool ended = process.wait_for_exit(kWait);
    EXPECT_TRUE(ended) << name << ": still running 20 s after the signal, sleeping in "
                       << read_file("/proc/" + std::to_string(process.pid()) + "/syscall");
    capture.close();
    ASSERT_TRUE(process.wait_for_exit()) << name;
    EXPECT_EQ(process.describe_end(), "signal " + std::to_string(signal_number)) << name;
    EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
        << name << ": " << describe_terminal_settings(process.terminal_settings());
    EXPECT_EQ(read_file(dir.file("links.tmp")), link + "\r\n") << name;
  }
}

// A new named pipe at `path` and its reading end, opened without waiting
// for a writer and left unread: what the program writes into it stays there
// until the pipe is full. -1 when either fails.
int unread_pipe(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return -1;
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The screen log on a named pipe that nobody reads fills it, and the run
// waits to write more; the stop signal then ends it with the files agreeing.
TEST(StopSignal, WhileStandardOutputIsFull) {
  const std::string capture = big_capture(3000);
  const Outputs clean = fault_free_outputs(capture);
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    const int unread = unread_pipe(dir.file("screen"));
    ASSERT_GE(unread, 0);
    ProgramOptions options;
    options.working_dir = dir.path();
    options.output_file = dir.file("screen");
    RunningProgram program({linksift_binary()}, options);
    ASSERT_TRUE(program.feed(std::string(4000, 'y'))) << name;
    ASSERT_TRUE(wait_until_sleeping_in(program.pid(), {SYS_write}, kWait)) << name;
    program.send_signal(signal_number);
    const ProgramRun run = program.finish();
    ::close(unread);
    EXPECT_EQ(run.signal, signal_number) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;
    const std::size_t items = expect_files_agree(dir, clean, name);
    EXPECT_GT(items, 0u) << name;
    EXPECT_LT(items, 3000u) << name;
  }
}

// The page is a named pipe that the test reads only at the end. Keys come
// one per line; the run has put more of the page into the pipe than it
// holds and waits for a key. The first stop signal begins the closing, which
// waits to write the rest of the page; further signals then change nothing,
// whether they would stop the run or end the process at once (SIGQUIT,
// SIGUSR1): once the pipe is read, every byte reaches it and the run ends by
// the first signal. They come 20 ms apart once the closing waits, or 1 ms
// apart from the first one on.
TEST(StopSignal, TheFirstSignalDecidesHowTheRunEnds) {
  static const struct {
    const char* name;
    std::vector<int> signals;  // the first one, then the further ones
    bool while_closing;        // the further ones once the closing waits, else at once
  } cases[] = {
      {"further stop signals while the files are closed", {SIGTERM, SIGTERM, SIGHUP, SIGTERM},
       true},
      {"SIGQUIT and SIGUSR1 while the files are closed", {SIGHUP, SIGQUIT, SIGUSR1}, true},
      // Signals that wait together reach a process lowest number first, so
      // only a first signal of the lowest number comes first however late
      // the program gets the processor.
      {"HUP, TERM, INT and QUIT 1 ms apart", {SIGHUP, SIGTERM, SIGINT, SIGQUIT}, false},
  };
  const std::string capture = big_capture(3000);
  const Outputs clean = fault_free_outputs(capture);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    const int page = unread_pipe(dir.file("links2.htm"));
    ASSERT_GE(page, 0);
    ProgramOptions options;
    options.working_dir = dir.path();
    RunningProgram program({linksift_binary()}, options);
    // About 130 bytes of the page an item: 1,000 items outgrow the pipe and
    // leave the rest in the program's buffer.
    ASSERT_TRUE(program.feed(std::string(1002, 'y'))) << c.name;
    ASSERT_TRUE(program.wait_until_blocked_in(poll_calls(), kWait)) << c.name;
    program.send_signal(c.signals[0]);
    if (c.while_closing) {
      ASSERT_TRUE(wait_until_sleeping_in(program.pid(), {SYS_write}, kWait)) << c.name;
    }
    for (std::size_t i = 1; i < c.signals.size(); ++i) {
      ::usleep(c.while_closing ? 20000 : 1000);
      program.send_signal(c.signals[i]);
    }
    EXPECT_TRUE(wait_until_sleeping_in(program.pid(), {SYS_write}, kWait))
        << c.name << ": the closing was cut short";
    ::fcntl(page, F_SETFL, 0);
    std::string page_bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(page, buffer, sizeof buffer)) != 0;) {
      if (n > 0) page_bytes.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    ::close(page);
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.signal, c.signals[0]) << c.name << ": exit " << run.exit_code << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(expect_files_agree(dir, clean, c.name, &page_bytes), 1000u) << c.name;
  }
}

// Closing the terminal's window while the screen log flows: whichever the
// program sees first, the hangup signal or the failed write, the run ends
// as by the hangup signal, with the files agreeing.
TEST(StopSignal, TerminalClosedWhileTheScreenFlows) {
  const std::string capture = big_capture(20000);
  const Outputs clean = fault_free_outputs(capture);
  for (int round = 1; round <= 5; ++round) {
    const std::string name = "round " + std::to_string(round);
    TempDir dir;
    write_file(dir.file("links.txt"), capture);
    PtyProcess process(terminal_command(dir, "C.UTF-8"));
    ASSERT_TRUE(process.wait_for_output("Home: www.site" + std::to_string(100 * round) + "."))
        << name;
    process.hang_up();
    ASSERT_TRUE(process.wait_for_exit()) << name;
    EXPECT_EQ(process.describe_end(), "signal " + std::to_string(SIGHUP)) << name;
    EXPECT_EQ(process.error_output(), "") << name;
    EXPECT_LT(expect_files_agree(dir, clean, name), 20000u) << name;
  }
}

// Endless NULs are one line that never ends (NULs are dropped and do not
// count toward the line limit): the run still looks at the stop signals
// inside it, and on a terminal at Escape too. A run that has read 1 MiB is
// inside the line: before it, a run reads about 100 KB at most (its start,
// the first 32 KiB of the capture, the key), under an emulator too.
TEST(StopSignal, InsideAnEndlessLineOfNuls) {
  constexpr unsigned long long kInsideTheLine = 1u << 20;
  for (int signal_number : {SIGTERM, SIGHUP}) {
    const std::string name = ::strsignal(signal_number);
    TempDir dir;
    ProgramOptions options;
    options.working_dir = dir.path();
    RunningProgram program({linksift_binary(), "/dev/zero"}, options);
    ASSERT_TRUE(program.feed("y")) << name;  // the key for the first line
    ASSERT_TRUE(wait_until_read(program.pid(), kInsideTheLine, kWait)) << name;
    program.send_signal(signal_number);
    const ProgramRun run = program.finish();
    EXPECT_EQ(run.signal, signal_number) << name << ": exit " << run.exit_code;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(read_file(dir.file("links2.htm")), kPageHead) << name;
    EXPECT_EQ(read_file(dir.file("links.tmp")), "") << name;
  }
  TempDir dir;
  PtyCommand command = terminal_command(dir, "C.UTF-8");
  command.argv.push_back("/dev/zero");
  PtyProcess process(command);
  ASSERT_TRUE(process.wait_for_output("searching...")) << dump(process.output());
  ASSERT_TRUE(wait_until_read(process.pid(), kInsideTheLine, kWait));
  process.send("\x1b");
  ASSERT_TRUE(process.wait_for_exit()) << "Escape did not stop the run inside the line";
  EXPECT_EQ(process.describe_end(), "exit 0");
  EXPECT_EQ(process.error_output(), "");
  EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
      << describe_terminal_settings(process.terminal_settings());
  EXPECT_EQ(read_file(dir.file("links2.htm")), kPageHead);
}

// ---------------------------------------------------------------------------
// Other signals on a terminal

const char kTerminalCapture[] = "From: DL1SIG @ DB0SIG\r\nSubj: signals\r\nwww.a.org\r\n";

// True once process `pid` is stopped (by a signal), within `timeout`.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T') {
      return true;
    }
    ::usleep(1000);
  }
  return false;
}

// The terminal's settings become different from `settings` (or, when
// `differ` is false, equal to them) within kWait.
bool wait_for_settings(const PtyProcess& process, const termios& settings, bool differ) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (same_terminal_settings(process.terminal_settings(), settings) != differ) return true;
    ::usleep(1000);
  }
  return false;
}

// After an Escape: lines for the capture, one at a time, until the run
// ends, for at most kWait. On a terminal the run looks at its keys between
// lines, and the named pipe holds it there.
void feed_until_the_end(CapturePipe& capture, PtyProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (int i = 0; process.running() && std::chrono::steady_clock::now() < deadline; ++i) {
    capture.feed("www.more" + std::to_string(i) + ".org\r\n");
    process.wait_for_exit(std::chrono::milliseconds(50));
  }
}

// A shell with one job on the terminal: the child of the pty runs linksift
// in a process group of its own, made the terminal's foreground group when
// `foreground`, as a shell does for `linksift` and `linksift &`. Its end is
// the job's: its status, or 128 and the signal.
std::unique_ptr<PtyProcess> start_job(const PtyCommand& command, bool foreground) {
  const std::vector<std::string> job_command = emulated({linksift_binary()});
  return std::make_unique<PtyProcess>(command, [job_command, foreground]() -> int {
    std::vector<char*> argv;
    for (const std::string& arg : job_command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::signal(SIGTTOU, SIG_IGN);  // as a shell does, to hand the terminal on
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(job, job);
    if (foreground) ::tcsetpgrp(STDIN_FILENO, job);
    int status = 0;
    while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
}

// The job of a shell from start_job, or -1 when it has none yet.
pid_t job_of(const PtyProcess& shell) {
  const std::string id = std::to_string(shell.pid());
  std::istringstream children(read_file("/proc/" + id + "/task/" + id + "/children"));
  long job = -1;
  children >> job;
  return static_cast<pid_t>(job);
}

// A run on a terminal, whose capture is a named pipe that the test feeds:
// the program itself or, with a `Job`, a shell that runs it as its job.
struct TerminalRun {
  enum class Job { none, foreground, background };
  explicit TerminalRun(Job job = Job::none)
      : capture(dir.file("links.txt")),
        process(job == Job::none
                    ? std::make_unique<PtyProcess>(terminal_command(dir, "C.UTF-8"))
                    : start_job(terminal_command(dir, "C.UTF-8"), job == Job::foreground)) {}

  // Feeds kTerminalCapture and waits for its link on the screen and, when
  // `key_mode`, for the terminal in the run's key mode.
  ::testing::AssertionResult begin(bool key_mode = true) {
    if (!capture.open()) {
      return ::testing::AssertionFailure()
             << "the run did not open its capture: " << dump(process->output());
    }
    if (!capture.feed(kTerminalCapture)) {
      return ::testing::AssertionFailure() << "the capture could not be fed";
    }
    if (!process->wait_for_output("Home: www.a.org")) {
      return ::testing::AssertionFailure() << dump(process->output());
    }
    if (key_mode && !wait_for_settings(*process, process->initial_settings(), true)) {
      return ::testing::AssertionFailure() << "the terminal did not go into key mode";
    }
    return ::testing::AssertionSuccess();
  }

  TempDir dir;
  CapturePipe capture;
  std::unique_ptr<PtyProcess> process;
};

// Each signal that ends a process by default ends the run by that signal,
// the terminal put back first.
TEST(TerminalSignal, AnEndingSignalPutsTheTerminalBack) {
  std::vector<int> signals = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGRTMIN + 1,
                              SIGABRT, SIGXCPU};
  // A sanitizer build leaves the faults to the sanitizer, for its report.
  if (!kSanitized) signals.insert(signals.end(), {SIGSEGV, SIGBUS});
  for (int signal_number : signals) {
    const std::string name = ::strsignal(signal_number);
    TerminalRun run;
    PtyProcess& process = *run.process;
    ASSERT_TRUE(run.begin()) << name;
    process.send_signal(signal_number);
    ASSERT_TRUE(process.wait_for_exit()) << name;
    EXPECT_EQ(process.describe_end(), "signal " + std::to_string(signal_number)) << name;
    EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
        << name << ": " << describe_terminal_settings(process.terminal_settings());
  }
}

// Ctrl-C, Ctrl-\ and Ctrl-Z are keys like any other during a run; the first
// of them gets one line on standard error that says how to stop it.
TEST(TerminalSignal, KeysThatStopOtherProgramsSayHowToStop) {
  TerminalRun run;
  CapturePipe& capture = run.capture;
  PtyProcess& process = *run.process;
  ASSERT_TRUE(run.begin());
  const char* keys[] = {"\x03", "\x1c", "\x1a", "\x03"};
  for (int i = 0; i < 4; ++i) {
    process.send(keys[i]);
    ::usleep(20000);
    const std::string link = "www.after" + std::to_string(i) + ".org";
    ASSERT_TRUE(capture.feed(link + "\r\n"));
    ASSERT_TRUE(process.wait_for_output("Home: " + link)) << dump(process.output());
  }
  capture.close();
  ASSERT_TRUE(process.wait_for_exit());
  EXPECT_EQ(process.describe_end(), "exit 0");
  EXPECT_EQ(process.error_output(),
            "linksift: press Escape to stop the run (Ctrl-C, Ctrl-\\ and Ctrl-Z do not stop it)\n");
}

// Stopped by a signal, the run gives the terminal back as it found it; when
// it goes on in the foreground it takes its key mode again, so that Escape
// still stops it. (A stop signal stops only a process whose group has a
// parent outside it in the session, as a shell's job has.)
TEST(TerminalSignal, StoppedAndContinued) {
  for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    const std::string name = ::strsignal(signal_number);
    TerminalRun run(TerminalRun::Job::foreground);
    const TempDir& dir = run.dir;
    CapturePipe& capture = run.capture;
    PtyProcess* const shell = run.process.get();
    ASSERT_TRUE(run.begin()) << name;
    const termios key_mode = shell->terminal_settings();
    const pid_t job = job_of(*shell);
    ASSERT_GT(job, 0) << name;
    ::kill(job, signal_number);
    ASSERT_TRUE(wait_until_stopped(job, kWait)) << name;
    EXPECT_TRUE(same_terminal_settings(shell->terminal_settings(), shell->initial_settings()))
        << name << ": stopped with " << describe_terminal_settings(shell->terminal_settings());
    ::kill(job, SIGCONT);
    ASSERT_TRUE(wait_for_settings(*shell, key_mode, false))
        << name << ": key mode not taken again: "
        << describe_terminal_settings(shell->terminal_settings());
    shell->send("\x1b");
    feed_until_the_end(capture, *shell);
    capture.close();
    ASSERT_TRUE(shell->wait_for_exit()) << name;
    EXPECT_EQ(shell->describe_end(), "exit 0") << name;
    EXPECT_EQ(read_file(dir.file("links2.htm")).find("</MENU>"), std::string::npos)
        << name << ": Escape did not stop the run";
    EXPECT_TRUE(same_terminal_settings(shell->terminal_settings(), shell->initial_settings()))
        << name << ": " << describe_terminal_settings(shell->terminal_settings());
  }
}

// A run that no shell could continue (its process group has no parent in
// the session, as with setsid) is not stopped by the system; it goes on in
// key mode, and Escape still stops it.
TEST(TerminalSignal, AStopSignalThatCannotStopLeavesKeyMode) {
  TerminalRun run;
  const TempDir& dir = run.dir;
  CapturePipe& capture = run.capture;
  PtyProcess& process = *run.process;
  ASSERT_TRUE(run.begin());
  const termios key_mode = process.terminal_settings();
  process.send_signal(SIGTSTP);
  ASSERT_TRUE(capture.feed("www.b.org\r\n"));
  ASSERT_TRUE(process.wait_for_output("Home: www.b.org")) << dump(process.output());
  EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), key_mode))
      << describe_terminal_settings(process.terminal_settings());
  process.send("\x1b");
  feed_until_the_end(capture, process);
  capture.close();
  ASSERT_TRUE(process.wait_for_exit());
  EXPECT_EQ(process.describe_end(), "exit 0");
  EXPECT_EQ(read_file(dir.file("links2.htm")).find("</MENU>"), std::string::npos);
}

// Started in the background, the run leaves the terminal's settings alone,
// takes no key (Escape typed meanwhile stops nothing) and is not stopped by
// the terminal: it runs to the end.
TEST(TerminalSignal, StartedInTheBackground) {
  TerminalRun run(TerminalRun::Job::background);
  const TempDir& dir = run.dir;
  CapturePipe& capture = run.capture;
  PtyProcess* const shell = run.process.get();
  ASSERT_TRUE(run.begin(false));
  shell->send("\x1b");
  ASSERT_TRUE(capture.feed("www.b.org\r\n"));
  ASSERT_TRUE(shell->wait_for_output("Home: www.b.org")) << dump(shell->output());
  EXPECT_TRUE(same_terminal_settings(shell->terminal_settings(), shell->initial_settings()))
      << describe_terminal_settings(shell->terminal_settings());
  capture.close();
  ASSERT_TRUE(shell->wait_for_exit()) << dump(shell->output());
  EXPECT_EQ(shell->describe_end(), "exit 0");
  EXPECT_EQ(shell->error_output(), "");
  EXPECT_EQ(read_file(dir.file("links.tmp")), "www.a.org\r\nwww.b.org\r\n");
  EXPECT_NE(read_file(dir.file("links2.htm")).find("</MENU>"), std::string::npos);
  EXPECT_TRUE(same_terminal_settings(shell->terminal_settings(), shell->initial_settings()))
      << describe_terminal_settings(shell->terminal_settings());
}

// ---------------------------------------------------------------------------
// A hostile capture on a terminal

// The first control character in `shown` that a terminal would act on, or
// empty: C0 controls but CR and LF, DEL, and (decoded as UTF-8 when `utf8`)
// the C1 controls U+0080 to U+009F; in ASCII mode any byte above 0x7E.
std::string control_in(const std::string& shown, bool utf8) {
  for (std::size_t i = 0; i < shown.size();) {
    const unsigned char b = static_cast<unsigned char>(shown[i]);
    if ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F) return "byte " + std::to_string(b);
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (!utf8) return "byte " + std::to_string(b);
    // Lead byte: the length of the sequence and its first bits.
    const int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > shown.size()) return "broken UTF-8 at " + std::to_string(i);
    unsigned code = b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3F);
    }
    if (code >= 0x80 && code <= 0x9F) return "C1 control " + std::to_string(code);
    i += static_cast<std::size_t>(length);
  }
  return "";
}

// The capture's escape sequences would make a terminal retitle itself,
// reset, or answer (ESC [ c and ESC [ 6 n) with bytes typed back as keys.
// They reach the screen as glyphs only. The answers a terminal would give
// are typed all the same: they are keys, never the Escape that stops a run.
TEST(HostileCapture, EscapeSequencesOnATerminalStayGlyphs) {
  static const struct {
    const char* lang;
    const char* shown_link;  // how the screen shows the link with ESC [ c
  } cases[] = {
      {"C.UTF-8", "Home: www.esc.org/\xe2\x86\x90[c"},
      {"C", "Home: www.esc.org/?[c"},
  };
  const std::string hostile =
      "From: DL1ESC @ DB0ESC \x1b[c\x1b[6n\x1b]0;owned\x07\r\n"
      "Subj: \x1b" "c\x9b" "31m\x1b[2J\x1bP+q\x1b\\ reset\r\n"
      "see www.esc.org/\x1b[c now\r\n";
  for (const auto& c : cases) {
    TempDir dir;
    CapturePipe capture(dir.file("links.txt"));
    PtyProcess process(terminal_command(dir, c.lang));
    ASSERT_TRUE(capture.open()) << c.lang;
    ASSERT_TRUE(capture.feed(hostile)) << c.lang;
    ASSERT_TRUE(process.wait_for_output(c.shown_link)) << c.lang << ": " << dump(process.output());
    // What a terminal answers to ESC [ c and ESC [ 6 n, typed at once.
    process.send("\x1b[?1;2c\x1b[25;80R");
    for (const char* more : {"www.after1.org", "www.after2.org", "www.after3.org"}) {
      ASSERT_TRUE(capture.feed(std::string(more) + "\r\n")) << c.lang;
      ASSERT_TRUE(process.wait_for_output(std::string("Home: ") + more))
          << c.lang << ": the run stopped early: " << dump(process.output());
    }
    capture.close();
    ASSERT_TRUE(process.wait_for_exit()) << c.lang;
    EXPECT_EQ(process.describe_end(), "exit 0") << c.lang;
    EXPECT_EQ(process.error_output(), "") << c.lang;
    EXPECT_NE(process.output().find("ok\r"), std::string::npos) << c.lang;
    EXPECT_EQ(control_in(process.output(), std::string(c.lang) == "C.UTF-8"), "")
        << c.lang << ": " << dump(process.output());
    EXPECT_TRUE(same_terminal_settings(process.terminal_settings(), process.initial_settings()))
        << c.lang << ": " << describe_terminal_settings(process.terminal_settings());
    EXPECT_EQ(read_file(dir.file("links.tmp")),
              "www.esc.org/\x1b[c\r\nwww.after1.org\r\nwww.after2.org\r\nwww.after3.org\r\n")
        << c.lang;
  }
}

}  // namespace
}  // namespace linksift
