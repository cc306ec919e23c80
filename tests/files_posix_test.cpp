// The channels over the real file system, each test in a fresh temporary
// directory: modes, names in any letter case, the same-file rule, failures.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "posix/posix_layer.h"
#include "channels.h"
#include "test_support.h"

namespace linksift {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

template <class Action>
std::optional<ChannelFailure> failure_of(Action&& action) {
  try {
    action();
  } catch (const ChannelFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

std::string reason_of(int error_number) { return std::strerror(error_number); }

// A fresh directory, made the working directory for the test, removed with
// everything in it afterwards.
class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/linksift-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    old_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(old_cwd_, 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    channels_ = make_posix_channels();
  }

  void TearDown() override {
    channels_.reset();
    if (old_cwd_ >= 0) {
      EXPECT_EQ(::fchdir(old_cwd_), 0);
      ::close(old_cwd_);
    }
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      if (entry.is_symlink(ignored)) continue;
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }

  static void put(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  // The bytes of `name`, or nullopt when it cannot be read.
  static std::optional<std::string> get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every entry below the test directory, directories marked by a slash.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // Not fs::relative, which follows links: a loop of them has no end.
      std::string name = entry.path().lexically_relative(dir_).string();
      if (!entry.is_symlink() && entry.is_directory()) name += '/';
      names.insert(name);
    }
    return names;
  }

  std::string dir_;
  int old_cwd_ = -1;
  std::unique_ptr<TextChannels> channels_;
};

TEST_F(PosixFiles, ModesTakeEffectOnFiles) {
  static const struct {
    const char* label;
    ChannelMode mode;
    bool exists;
    const char* before;
    bool writes;
    const char* after;
  } cases[] = {
      {"output creates", ChannelMode::output, false, "", true, "xy\r\n"},
      {"output empties", ChannelMode::output, true, "old\r\ncontent\r\n", true, "xy\r\n"},
      {"output opened and closed", ChannelMode::output, true, "old\r\n", false, ""},
      {"output created and closed", ChannelMode::output, false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.exists) put("file.txt", c.before);
    channels_->open_channel(2, "file.txt", c.mode);
    if (c.writes) {
      channels_->write_text(2, "x");
      channels_->write_line(2, "y");
    }
    channels_->close_channel(2);
    EXPECT_EQ(get("file.txt"), std::optional<std::string>(c.after));
    ASSERT_EQ(::unlink("file.txt"), 0);
  }
}

// Each file holds its own name, so what is read shows which file was found.
TEST_F(PosixFiles, InputNamesAreFoundInAnyLetterCase) {
  ASSERT_EQ(::mkdir("Data", 0777), 0);
  for (const char* name : {"links.txt", "Mixed.Txt", "Data/Sub.txt", "TWIN.txt", "Twin.txt",
                           "twin.TXT", "my file.txt", "\xe4x.txt"}) {
    put(name, name);
  }
  static const struct {
    const char* asked;
    bool absolute;  // asked below the test directory's full path
    const char* found;  // nullptr: the open fails with `error`
    int error;
  } cases[] = {
      {"LINKS.TXT", false, "links.txt", 0},
      {"links.txt", false, "links.txt", 0},
      {"mIXED.tXT", false, "Mixed.Txt", 0},
      {"DATA/SUB.TXT", false, "Data/Sub.txt", 0},
      {"DATA/SUB.TXT", true, "Data/Sub.txt", 0},
      {"./data/../LINKS.TXT", false, "links.txt", 0},
      {"data//./sub.txt", false, "Data/Sub.txt", 0},
      {"Twin.txt", false, "Twin.txt", 0},  // an exact match wins
      {"twin.TXT", false, "twin.TXT", 0},
      {"TWIN.TXT", false, "TWIN.txt", 0},  // else the first in byte order
      {"twin.txt", false, "TWIN.txt", 0},
      {"MY FILE.TXT", false, "my file.txt", 0},
      {"LINKS.TXT ", false, nullptr, ENOENT},  // a blank is part of a name
      {"MY  FILE.TXT", false, nullptr, ENOENT},
      {"\xe4X.TXT", false, "\xe4x.txt", 0},
      {"\xc4X.TXT", false, nullptr, ENOENT},  // only a to z fold
      {"NOPE.TXT", false, nullptr, ENOENT},
      {"NODIR/LINKS.TXT", false, nullptr, ENOENT},
      {"LINKS.TXT/", false, nullptr, ENOTDIR},
      {"", false, nullptr, ENOENT},
  };
  for (const auto& c : cases) {
    const std::string asked = c.absolute ? dir_ + "/" + c.asked : std::string(c.asked);
    SCOPED_TRACE(dump(asked));
    const auto failure = failure_of([&] {
      channels_->open_channel(1, asked, ChannelMode::input);
      EXPECT_EQ(dump(channels_->read_line(1)), dump(c.found));
      channels_->close_channel(1);
    });
    if (c.found != nullptr) {
      EXPECT_FALSE(failure) << failure->what();
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->channel(), 1);
      EXPECT_EQ(failure->name(), asked);
      EXPECT_EQ(failure->operation(), "cannot open for reading");
      EXPECT_EQ(failure->reason(), reason_of(c.error));
    }
  }
}

TEST_F(PosixFiles, OutputsUseTheSpellingOnDiskElseTheGivenOne) {
  static const struct {
    std::vector<std::string> existing;  // files holding "old"; a slash marks a directory
    const char* asked;
    const char* written;  // the file that receives the line
  } cases[] = {
      {{}, "links2.txt", "links2.txt"},
      {{}, "Links2.Txt", "Links2.Txt"},
      {{}, "links2.txt  ", "links2.txt  "},
      {{"LINKS2.TXT"}, "links2.txt", "LINKS2.TXT"},
      {{"Links2.txt", "LINKS2.TXT"}, "links2.txt", "LINKS2.TXT"},
      {{"Links2.txt", "links2.txt"}, "links2.txt", "links2.txt"},
      {{"Out/"}, "OUT/links2.txt", "Out/links2.txt"},
      {{"Out/", "Out/LINKS2.TXT"}, "out/links2.txt", "Out/LINKS2.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    std::set<std::string> expected{c.written};
    for (const std::string& name : c.existing) {
      if (name.back() == '/') {
        ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
      } else {
        put(name, "old");
      }
      expected.insert(name);
    }
    channels_->open_channel(2, c.asked, ChannelMode::output);
    channels_->write_line(2, "new");
    channels_->close_channel(2);
    EXPECT_EQ(listing(), expected);
    for (const std::string& name : expected) {
      if (name.back() == '/') continue;
      EXPECT_EQ(get(name), name == c.written ? "new\r\n"s : "old"s) << name;
    }
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

// The capture must come out byte for byte unchanged whatever name an output
// reaches it by.
TEST_F(PosixFiles, AnOpenFileIsNotOpenedAgainForWriting) {
  const std::string capture = "first line\r\nsecond\n\x1a tail";
  put("links.txt", capture);
  ASSERT_EQ(::symlink("links.txt", "alias.txt"), 0);
  ASSERT_EQ(::link("links.txt", "hard.txt"), 0);
  channels_->open_channel(1, "LINKS.TXT", ChannelMode::input);

  const std::string cases[] = {
      "links.txt", "LINKS.TXT", "./links.txt", "./LINKS.TXT", dir_ + "/Links.Txt",
      "alias.txt", "ALIAS.TXT", "hard.txt",    "HARD.TXT",
  };
  for (const std::string& asked : cases) {
    SCOPED_TRACE(asked);
    const auto failure =
        failure_of([&] { channels_->open_channel(2, asked, ChannelMode::output); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->channel(), 2);
    EXPECT_EQ(failure->name(), asked);
    EXPECT_EQ(failure->operation(), "refused");
    EXPECT_EQ(failure->kind(), FailureKind::refused);
    EXPECT_EQ(failure->reason(), "it is the capture file; name the capture otherwise");
    EXPECT_EQ(dump(*get("links.txt")), dump(capture));
    // The channel stayed closed.
    EXPECT_TRUE(failure_of([&] { channels_->write_line(2, "x"); }).has_value());
    // The check before opening says the same and opens nothing.
    const auto checked = failure_of([&] { channels_->check_outputs({"links2.txt", asked}); });
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->what(), std::string(failure->what()));
  }
  EXPECT_EQ(channels_->read_line(1), "first line");

  // Inputs may share a file; outputs may not share one with anything.
  channels_->open_channel(2, "links2.txt", ChannelMode::output);
  channels_->open_channel(3, "HARD.TXT", ChannelMode::input);
  channels_->open_channel(4, "LINKS2.TXT", ChannelMode::input);
  EXPECT_EQ(channels_->read_line(3), "first line");
  channels_->close_channel(4);
  const auto failure =
      failure_of([&] { channels_->open_channel(4, "Links2.txt", ChannelMode::output); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "it is the same file as links2.txt");
  channels_->close_all();
  EXPECT_EQ(dump(*get("links.txt")), dump(capture));
  EXPECT_EQ(fs::read_symlink("alias.txt"), "links.txt");

  // Once closed, the file is free for writing again.
  channels_->open_channel(2, "alias.txt", ChannelMode::output);
  channels_->close_channel(2);
  EXPECT_EQ(get("links.txt"), ""s);
}

// The check before the outputs are opened finds what opening them would
// find out too late, and touches nothing.
TEST_F(PosixFiles, CheckOfOutputsChangesNothing) {
  put("links2.txt", "an earlier list\r\n");
  ASSERT_EQ(::mkdir("Pages", 0777), 0);
  ASSERT_EQ(::symlink("links2.txt", "list.lnk"), 0);
  ASSERT_EQ(::symlink("nowhere.txt", "dangling.lnk"), 0);
  ASSERT_EQ(::symlink("Pages/new.txt", "page.lnk"), 0);
  ASSERT_EQ(::symlink("loop.b", "loop.a"), 0);
  ASSERT_EQ(::symlink("loop.a", "loop.b"), 0);
  static const struct {
    std::vector<std::string> names;
    const char* failing;  // the name the failure is about, or null
    FailureKind kind;
    std::string reason;
  } cases[] = {
      {{"links2.txt", "links2.htm", "links.tmp"}, nullptr, {}, ""},
      {{"dangling.lnk", "new.txt"}, nullptr, {}, ""},
      {{"links2.txt", "pages"}, "pages", FailureKind::cannot_create, reason_of(EISDIR)},
      {{"LINKS2.TXT", "list.lnk"}, "list.lnk", FailureKind::refused,
       "it is the same file as LINKS2.TXT"},
      // A file that does not exist yet is the one its place would hold.
      {{"nowhere.txt", "dangling.lnk"}, "dangling.lnk", FailureKind::refused,
       "it is the same file as nowhere.txt"},
      {{"page.lnk", "pages/new.txt"}, "pages/new.txt", FailureKind::refused,
       "it is the same file as page.lnk"},
      {{"links2.htm", "loop.a"}, "loop.a", FailureKind::cannot_create, reason_of(ELOOP)},
      {{"a\0b"s}, "a\0b", FailureKind::cannot_create, reason_of(EINVAL)},
  };
  const std::set<std::string> before = listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(dump(c.names.back()));
    const std::vector<std::string_view> names(c.names.begin(), c.names.end());
    const auto failure = failure_of([&] { channels_->check_outputs(names); });
    if (c.failing == nullptr) {
      EXPECT_FALSE(failure) << failure->what();
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->name(), std::string(c.failing, c.names.back().size()));
      EXPECT_EQ(failure->kind(), c.kind);
      EXPECT_EQ(failure->reason(), c.reason);
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(get("links2.txt"), "an earlier list\r\n"s);
  }
}

// The user's name of `owner` as the system gives it, else its number.
std::string user_name(uid_t owner) {
  const passwd* entry = ::getpwuid(owner);
  return entry != nullptr ? entry->pw_name : std::to_string(owner);
}

// Every symbolic link on the way from an output's name to its file must be
// the user's own (or root's): one that another user owns is refused by the
// check and by the open, named with its owner, whether it is the name
// itself or a link further on, whether it leads to a file or nowhere, and
// also when only another spelling of the name is there.
TEST_F(PosixFiles, OutputsFollowOnlyTheUsersOwnSymbolicLinks) {
  struct Link {
    const char* name;
    const char* target;  // "@" stands for the test directory's full path
    bool foreign;        // owned by another user
  };
  static const struct {
    std::vector<Link> links;
    const char* asked;
    const char* written;  // the file the page goes to, or null
    const char* refused;  // the link named in the refusal, "" for the name itself
  } cases[] = {
      {{{"links2.htm", "victim.txt", false}}, "links2.htm", "victim.txt", nullptr},
      {{{"links2.htm", "new.txt", false}}, "links2.htm", "new.txt", nullptr},
      {{{"links2.htm", "hop.lnk", false}, {"hop.lnk", "Web/new.txt", false}}, "links2.htm",
       "Web/new.txt", nullptr},
      {{{"links2.htm", "victim.txt", true}}, "links2.htm", nullptr, ""},
      {{{"links2.htm", "new.txt", true}}, "links2.htm", nullptr, ""},
      {{{"LINKS2.HTM", "victim.txt", true}}, "links2.htm", nullptr, ""},
      {{{"Web/page.htm", "../victim.txt", true}}, "web/page.htm", nullptr, ""},
      {{{"links2.htm", "hop.lnk", false}, {"hop.lnk", "victim.txt", true}}, "links2.htm",
       nullptr, "hop.lnk"},
      {{{"links2.htm", "hop.lnk", false}, {"hop.lnk", "new.txt", true}}, "links2.htm", nullptr,
       "hop.lnk"},
      {{{"links2.htm", "Web/../hop.lnk", false}, {"hop.lnk", "victim.txt", true}}, "links2.htm",
       nullptr, "Web/../hop.lnk"},
      {{{"links2.htm", "@/hop.lnk", false}, {"hop.lnk", "victim.txt", true}}, "links2.htm",
       nullptr, "@/hop.lnk"},
      {{{"links2.htm", "pages/victim.txt", false}, {"pages", ".", true}}, "links2.htm", nullptr,
       "pages"},
      {{{"pages", ".", true}}, "pages/links2.htm", nullptr, "pages"},
  };
  const std::string owner = "another user (" + user_name(65534) + ")";
  const auto full = [this](std::string text) {
    if (!text.empty() && text[0] == '@') text.replace(0, 1, dir_);
    return text;
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const Link& link : c.links) {
      trace += std::string(link.name) + " -> " + link.target + (link.foreign ? " (another's) " : " ");
    }
    SCOPED_TRACE(trace + "asked as " + c.asked);
    ASSERT_EQ(::mkdir("Web", 0777), 0);
    put("victim.txt", "precious");
    for (const Link& link : c.links) {
      ASSERT_EQ(::symlink(full(link.target).c_str(), link.name), 0);
      if (link.foreign && ::lchown(link.name, 65534, 65534) != 0) {
        GTEST_SKIP() << "no other user can own a link here: " << std::strerror(errno);
      }
    }
    const std::set<std::string> before = listing();
    const auto checked = failure_of([&] { channels_->check_outputs({c.asked}); });
    const auto opened = failure_of([&] {
      channels_->open_channel(3, c.asked, ChannelMode::output);
      channels_->write_line(3, "page");
      channels_->close_channel(3);
    });
    if (c.refused != nullptr) {
      const std::string reason =
          *c.refused == '\0'
              ? "it is a symbolic link that " + owner + " owns"
              : "it leads through " + full(c.refused) + ", a symbolic link that " + owner + " owns";
      for (const auto& failure : {checked, opened}) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->what(), std::string(c.asked) + ": refused: " + reason);
        EXPECT_EQ(failure->kind(), FailureKind::refused);
      }
      EXPECT_EQ(get("victim.txt"), "precious"s);
      EXPECT_EQ(listing(), before);
    } else {
      EXPECT_FALSE(checked) << checked->what();
      EXPECT_FALSE(opened) << opened->what();
      EXPECT_EQ(get(c.written), "page\r\n"s);
    }
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

// The outputs of one check are emptied together once the last of them is
// open: when one of them cannot be opened, every one keeps its content, also
// once closed. An output that no check named is emptied as it is opened.
TEST_F(PosixFiles, OutputsOfOneCheckAreEmptiedTogether) {
  const std::vector<std::string_view> outputs{"links2.txt", "links2.htm", "links.tmp"};
  const auto put_earlier_run = [] {
    put("links2.txt", "an earlier list\r\n");
    put("links2.htm", "an earlier page\r\n");
    put("links.tmp", "an earlier item\r\n");
  };
  put_earlier_run();
  channels_->check_outputs(outputs);
  channels_->open_channel(4, "links.tmp", ChannelMode::output);
  channels_->open_channel(2, "links2.txt", ChannelMode::output);
  EXPECT_EQ(get("links.tmp"), "an earlier item\r\n"s);
  EXPECT_EQ(get("links2.txt"), "an earlier list\r\n"s);
  channels_->open_channel(3, "links2.htm", ChannelMode::output);
  for (std::string_view name : outputs) EXPECT_EQ(get(std::string(name)), ""s) << name;
  channels_->close_all();

  // The page cannot be opened once the check is done: it has become a
  // directory.
  put_earlier_run();
  channels_->check_outputs(outputs);
  ASSERT_EQ(::unlink("links2.htm"), 0);
  ASSERT_EQ(::mkdir("links2.htm", 0777), 0);
  channels_->open_channel(4, "links.tmp", ChannelMode::output);
  channels_->open_channel(2, "links2.txt", ChannelMode::output);
  const auto failure =
      failure_of([&] { channels_->open_channel(3, "links2.htm", ChannelMode::output); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->what(), "links2.htm: cannot create: "s + reason_of(EISDIR));
  channels_->close_all();
  EXPECT_EQ(get("links.tmp"), "an earlier item\r\n"s);
  EXPECT_EQ(get("links2.txt"), "an earlier list\r\n"s);

  channels_->open_channel(2, "links2.txt", ChannelMode::output);
  EXPECT_EQ(get("links2.txt"), ""s);
  channels_->close_all();
}

// An output that is a file is locked while its channel is open: another
// process (here, another set of channels) is turned away and cuts nothing.
// A device is not locked.
TEST_F(PosixFiles, AnOpenOutputIsLockedAgainstOtherRuns) {
  channels_->open_channel(4, "links.tmp", ChannelMode::output);
  channels_->write_text(4, std::string(1024 * 1024, 'x'));  // more than one block reaches it
  const auto written = fs::file_size("links.tmp");
  ASSERT_GT(written, 0u);

  const std::unique_ptr<TextChannels> other = make_posix_channels();
  const auto failure =
      failure_of([&] { other->open_channel(4, "LINKS.TMP", ChannelMode::output); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), FailureKind::busy);
  EXPECT_EQ(failure->name(), "LINKS.TMP");
  EXPECT_EQ(fs::file_size("links.tmp"), written);
  other->open_channel(2, "/dev/null", ChannelMode::output);
  channels_->open_channel(2, "/dev/null", ChannelMode::output);
  other->close_all();

  channels_->close_all();
  EXPECT_EQ(fs::file_size("links.tmp"), 1024u * 1024);
  other->open_channel(4, "links.tmp", ChannelMode::output);  // free again
  other->close_all();
  EXPECT_EQ(fs::file_size("links.tmp"), 0u);
}

TEST_F(PosixFiles, OpenFailuresNameTheFileAndTheReason) {
  ASSERT_EQ(::mkdir("Data", 0777), 0);
  put("links.txt", "ok\r\n");
  static const struct {
    std::string asked;
    ChannelMode mode;
    const char* operation;
    int error;
  } cases[] = {
      {"links.txt\0x"s, ChannelMode::input, "cannot open for reading", EINVAL},
      {"new.txt\0"s, ChannelMode::output, "cannot create", EINVAL},
      {"NOPE.TXT", ChannelMode::input, "cannot open for reading", ENOENT},
      {"NODIR/LINKS.TXT", ChannelMode::input, "cannot open for reading", ENOENT},
      {"nodir/links2.txt", ChannelMode::output, "cannot create", ENOENT},
      {"LINKS.TXT/x", ChannelMode::output, "cannot create", ENOTDIR},
      {"DATA", ChannelMode::input, "cannot open for reading", EISDIR},
      {"data", ChannelMode::output, "cannot create", EISDIR},
      {"Data/", ChannelMode::output, "cannot create", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump(c.asked));
    const auto failure = failure_of([&] { channels_->open_channel(4, c.asked, c.mode); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->channel(), 4);
    EXPECT_EQ(failure->name(), c.asked);
    EXPECT_EQ(failure->operation(), c.operation);
    EXPECT_EQ(failure->reason(), reason_of(c.error));
    // The failed open left the channel closed.
    channels_->open_channel(4, "links.txt", ChannelMode::input);
    channels_->close_channel(4);
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"Data/", "links.txt"}));
}

TEST_F(PosixFiles, RefusedAccessFailsTheOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any file, so nothing is refused";
  put("locked.txt", "secret\r\n");
  put("readonly.txt", "keep\r\n");
  ASSERT_EQ(::chmod("locked.txt", 0), 0);
  ASSERT_EQ(::chmod("readonly.txt", 0444), 0);
  static const struct {
    const char* asked;
    ChannelMode mode;
    const char* operation;
  } cases[] = {
      {"LOCKED.TXT", ChannelMode::input, "cannot open for reading"},
      {"READONLY.TXT", ChannelMode::output, "cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto failure = failure_of([&] { channels_->open_channel(2, c.asked, c.mode); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->operation(), c.operation);
    EXPECT_EQ(failure->reason(), reason_of(EACCES));
  }
  EXPECT_EQ(get("readonly.txt"), "keep\r\n"s);

  // A capture open for reading is refused as such, before any attempt to
  // open it for writing could be refused for want of permission.
  channels_->open_channel(1, "readonly.txt", ChannelMode::input);
  const auto failure =
      failure_of([&] { channels_->open_channel(2, "READONLY.TXT", ChannelMode::output); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "it is the capture file; name the capture otherwise");
}

// The lines are long enough and many enough that both buffers are refilled
// many times and lines cross their borders.
TEST_F(PosixFiles, BigFileWrittenAndReadBack) {
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 6000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.append(static_cast<std::size_t>(i * 37 % 300), static_cast<char>('A' + i % 26));
    line += "\xb0\n\xe4";  // an LF alone stays in the line
    lines.push_back(line);
    expected += line + "\r\n";
  }
  ASSERT_GT(expected.size(), 3u * 256 * 1024);
  channels_->open_channel(2, "big.txt", ChannelMode::output);
  for (const std::string& line : lines) {
    channels_->write_text(2, std::string_view(line).substr(0, 3));
    channels_->write_line(2, std::string_view(line).substr(3));
  }
  channels_->close_channel(2);
  ASSERT_EQ(get("big.txt"), expected);

  channels_->open_channel(1, "BIG.TXT", ChannelMode::input);
  std::size_t count = 0;
  while (!channels_->at_end(1)) {
    const std::string_view line = channels_->read_line(1);
    ASSERT_LT(count, lines.size());
    ASSERT_EQ(line, lines[count]) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, lines.size());
  channels_->close_channel(1);
}

TEST_F(PosixFiles, ReadFailuresOfTheRealFile) {
  static const struct {
    const char* label;
    std::string content;
    std::size_t good_lines;
    const char* operation;
  } cases[] = {
      {"a line of 40,000 bytes", "short\r\n" + std::string(40000, 'x') + "\r\n", 1,
       "cannot read line 2"},
      {"reading after the end", "only\r\n", 1, "cannot read"},
      {"reading an empty file", "", 0, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put("capture.txt", c.content);
    channels_->open_channel(1, "capture.txt", ChannelMode::input);
    for (std::size_t i = 0; i < c.good_lines; ++i) channels_->read_line(1);
    const auto failure = failure_of([&] { channels_->read_line(1); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->channel(), 1);
    EXPECT_EQ(failure->name(), "capture.txt");
    EXPECT_EQ(failure->operation(), c.operation);
    channels_->close_channel(1);
  }
}

TEST_F(PosixFiles, MisusedChannelsFailWithoutHarm) {
  put("links.txt", "one\r\ntwo\r\n");
  channels_->open_channel(1, "links.txt", ChannelMode::input);
  channels_->open_channel(2, "out.txt", ChannelMode::output);
  static const struct {
    const char* label;
    std::function<void(TextChannels&)> action;
  } cases[] = {
      {"write_line on an input", [](TextChannels& t) { t.write_line(1, "x"); }},
      {"write_text on an input", [](TextChannels& t) { t.write_text(1, "x"); }},
      {"read_line on an output", [](TextChannels& t) { t.read_line(2); }},
      {"at_end on an output", [](TextChannels& t) { t.at_end(2); }},
      {"read_line on a closed channel", [](TextChannels& t) { t.read_line(5); }},
      {"write_line on a closed channel", [](TextChannels& t) { t.write_line(5, "x"); }},
      {"at_end on channel 0", [](TextChannels& t) { t.at_end(0); }},
      {"write_text on channel 256", [](TextChannels& t) { t.write_text(256, "x"); }},
      {"open on channel 0", [](TextChannels& t) { t.open_channel(0, "a", ChannelMode::output); }},
      {"open on channel 256",
       [](TextChannels& t) { t.open_channel(256, "a", ChannelMode::output); }},
      {"open an open input", [](TextChannels& t) { t.open_channel(1, "b", ChannelMode::input); }},
      {"open an open output",
       [](TextChannels& t) { t.open_channel(2, "b", ChannelMode::output); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(failure_of([&] { c.action(*channels_); }));
  }
  for (int channel : {0, 5, 255, 256, -1}) channels_->close_channel(channel);
  EXPECT_EQ(channels_->read_line(1), "one");
  channels_->write_line(2, "still open");
  channels_->close_all();
  EXPECT_EQ(get("out.txt"), "still open\r\n"s);
  EXPECT_EQ(listing(), (std::set<std::string>{"links.txt", "out.txt"}));
}

// Writes that fail: /dev/full, and a FIFO whose reader has gone. The tool
// ignores SIGPIPE, so such a write gives EPIPE; here too, until the channels
// are gone.
class PosixFilesFull : public PosixFiles {
 protected:
  void SetUp() override {
    old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
    PosixFiles::SetUp();
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this machine has no /dev/full";
  }
  void TearDown() override {
    PosixFiles::TearDown();
    std::signal(SIGPIPE, old_sigpipe_);
  }

 private:
  void (*old_sigpipe_)(int) = SIG_DFL;
};

// A failed write takes only its own channel down; the other channel's
// waiting bytes are written when it is closed.
TEST_F(PosixFilesFull, AFailedWriteClosesOnlyItsChannel) {
  ASSERT_EQ(::symlink("/dev/full", "links2.txt"), 0);
  channels_->open_channel(2, "LINKS2.TXT", ChannelMode::output);
  channels_->open_channel(3, "links2.htm", ChannelMode::output);
  channels_->write_line(3, "kept");
  channels_->write_line(2, "waiting");
  const auto failure =
      failure_of([&] { channels_->write_text(2, std::string(1024 * 1024, 'x')); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->channel(), 2);
  EXPECT_EQ(failure->name(), "LINKS2.TXT");
  EXPECT_EQ(failure->operation(), "cannot write");
  EXPECT_EQ(failure->reason(), reason_of(ENOSPC));

  EXPECT_TRUE(failure_of([&] { channels_->write_line(2, "more"); }));
  channels_->close_channel(2);
  channels_->close_all();
  EXPECT_EQ(get("links2.htm"), "kept\r\n"s);
  EXPECT_EQ(fs::read_symlink("links2.txt"), "/dev/full");
}

// Room on a channel that has to write what waits first fails as a write
// does, and closes the channel; bytes built in the room of another channel
// are written once committed.
TEST_F(PosixFilesFull, RoomThatNeedsAFailedWriteClosesItsChannel) {
  ASSERT_EQ(::symlink("/dev/full", "links2.txt"), 0);
  channels_->open_channel(2, "links2.txt", ChannelMode::output);
  channels_->open_channel(3, "links2.htm", ChannelMode::output);
  char* room = channels_->reserve_text(3, 10);
  std::memcpy(room, "built\r\n", 7);
  channels_->write_line(2, "waiting");
  const auto failure = failure_of([&] { channels_->reserve_text(2, 1024 * 1024); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->channel(), 2);
  EXPECT_EQ(failure->operation(), "cannot write");
  EXPECT_EQ(failure->reason(), reason_of(ENOSPC));
  EXPECT_TRUE(failure_of([&] { channels_->commit_text(2, 1); }));
  channels_->commit_text(3, 7);
  channels_->close_all();
  EXPECT_EQ(get("links2.htm"), "built\r\n"s);
}

TEST_F(PosixFilesFull, CloseAllClosesEveryChannelAndRaisesTheFirstFailure) {
  ASSERT_EQ(::symlink("/dev/full", "full-a"), 0);
  ASSERT_EQ(::symlink("/dev/full", "full-b"), 0);
  ASSERT_EQ(::mkfifo("pipe", 0666), 0);
  put("links.txt", "capture\r\n");
  channels_->open_channel(1, "links.txt", ChannelMode::input);
  channels_->open_channel(2, "full-a", ChannelMode::output);
  channels_->open_channel(3, "middle.txt", ChannelMode::output);
  // A FIFO opens for writing at once while it has a reader; it is not
  // emptied. The reader then goes, so that writing fails.
  // /dev/full behind another name is still the same file.
  const auto refused =
      failure_of([&] { channels_->open_channel(4, "FULL-B", ChannelMode::output); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason(), "it is the same file as full-a");
  const int reader = ::open("pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  channels_->open_channel(4, "PIPE", ChannelMode::output);
  ::close(reader);
  for (int channel : {2, 3, 4}) channels_->write_line(channel, "text");

  const auto failure = failure_of([&] { channels_->close_all(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->channel(), 2);
  EXPECT_EQ(failure->name(), "full-a");
  EXPECT_EQ(failure->operation(), "cannot write");
  EXPECT_EQ(get("middle.txt"), "text\r\n"s);
  // Every channel is closed: each can be opened again, and nothing is left
  // for another close_all to do.
  for (int channel : {1, 2, 3, 4}) {
    channels_->open_channel(channel, "links.txt", ChannelMode::input);
  }
  channels_->close_all();
  EXPECT_FALSE(failure_of([&] { channels_->close_all(); }));
}

}  // namespace
}  // namespace linksift
