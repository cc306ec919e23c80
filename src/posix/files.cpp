// The channels over the real file system: names found in any letter case, the
// same-file rule by file identity, the way to an output followed one
// component at a time through the links of the user's own and of root's
// only, and a lock on every output while it is written.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "posix/posix_layer.h"
#include "channel_table.h"
#include "channels.h"
#include "signals.h"
#include "text.h"

namespace linksift {

namespace {

// ---------------------------------------------------------------------------
// Names

// True when `a` and `b` differ at most in the letter case of a to z; bytes
// 0x80 and above must be equal, whatever a locale would say about them.
bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_byte(a[i]) != upper_byte(b[i])) return false;
  }
  return true;
}

// Byte order with every byte taken as unsigned.
bool before_in_byte_order(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  const int order = std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

// The spelling under which `component` stands in the directory `directory`
// (a path, "" meaning the working directory): the component itself when it
// exists so, else the first entry in byte order that equals it in any letter
// case, else the component unchanged so that opening it gives the system's
// own reason or creates it in the spelling asked for.
std::string spelling_in(const std::string& directory, std::string_view component) {
  std::string exact = directory;
  exact.append(component);
  struct stat info;
  if (::lstat(exact.c_str(), &info) == 0) return std::string(component);

  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::string(component);
  std::string best;
  bool found = false;
  for (;;) {
    // An error while listing leaves the matches found so far; the system
    // has the last word when the file is opened.
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (!equal_folded(entry_name, component)) continue;
    if (!found || before_in_byte_order(entry_name, best)) {
      best.assign(entry_name);
      found = true;
    }
  }
  ::closedir(dir);
  return found ? best : std::string(component);
}

// The path under which `name` is opened: the name itself when it exists so
// (a directory on the way may then be one that can be entered but not
// listed); else every component matched in any letter case. Empty
// components, "." and ".." are left to the system.
std::string resolve_name(std::string_view name) {
  std::string path(name);
  struct stat info;
  if (path.empty() || ::lstat(path.c_str(), &info) == 0) return path;

  path.clear();
  std::size_t pos = 0;
  if (!name.empty() && name[0] == '/') {
    path = "/";
    pos = 1;
  }
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view component = name.substr(pos, slash - pos);
    if (component.empty() || component == "." || component == "..") {
      path.append(component);
    } else {
      path += spelling_in(path, component);
    }
    if (slash == name.size()) break;
    path += '/';
    pos = slash + 1;
  }
  return path;
}

// ---------------------------------------------------------------------------
// Files

// Owns one file descriptor; the destructor closes it when nobody else did.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }

  // Closes the descriptor; returns 0 or the system's error number. On this
  // system the descriptor is gone even when close reports EINTR, and
  // nothing was lost then, so that is no failure.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result != 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_ = -1;
};

// Opens `path` in `directory` (AT_FDCWD: the working directory), trying
// again when a signal interrupts the wait (a FIFO waits for its other end).
// Returns the descriptor or -1 with errno set.
int open_retrying(int directory, const std::string& path, int flags) {
  for (;;) {
    const int fd = ::openat(directory, path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
    throw_if_stop_requested();
  }
}

// A file, or the place of one that does not exist yet: the directory it
// would be created in, with the name it would get there (a bind mount or
// two ways through links reach the same place).
struct FileIdentity {
  dev_t device;
  ino_t inode;
  std::string entry;  // empty for a file that exists
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && entry == other.entry;
  }
};

FileIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino, {}}; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file of one channel, as the reader's source and the writer's sink. A
// file opened to append is read through a descriptor of its own, which a
// device or FIFO has not: it has nothing to read.
class ChannelFile : public ByteSource, public ByteSink {
 public:
  ChannelFile(int channel, std::string name, FileDescriptor fd, FileIdentity identity,
              bool appending = false, FileDescriptor read_fd = FileDescriptor())
      : channel_(channel),
        name_(std::move(name)),
        fd_(std::move(fd)),
        read_fd_(std::move(read_fd)),
        identity_(identity),
        appending_(appending) {}

  // A read that may wait (a pipe, a terminal, a device) waits in rounds, so
  // that a stop signal is seen within a round even where the wait it
  // interrupted would be taken up again (a stop and a continue before it).
  std::size_t read_some(char* buffer, std::size_t capacity) override {
    if (appending_ && read_fd_.get() < 0) return 0;
    const int from = appending_ ? read_fd_.get() : fd_.get();
    if (!regular()) wait_for_bytes();
    for (;;) {
      const ssize_t n = ::read(from, buffer, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        throw system_failure(channel_, name_, kRead, errno, FailureKind::cannot_read);
      }
      throw_if_stop_requested();
    }
  }

  // A stop signal never cuts a file's write short: an item reaches every
  // file or none, and the run looks at the stop between lines.
  std::size_t write_some(const char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n > 0) return static_cast<std::size_t>(n);
      // A write that takes nothing would be tried for ever; a device that
      // does this has no room.
      if (n == 0) throw system_failure(channel_, name_, kWrite, ENOSPC, FailureKind::cannot_write);
      if (errno != EINTR) {
        throw system_failure(channel_, name_, kWrite, errno, FailureKind::cannot_write);
      }
    }
  }

  void close() {
    read_fd_.close();  // nothing was written through it
    const int error = fd_.close();
    if (error != 0) {
      throw system_failure(channel_, name_, kClose, error, FailureKind::cannot_close);
    }
  }

  // Devices and FIFOs have nothing to empty. A stop signal does not cut the
  // emptying of the outputs short: they are emptied together or not at all.
  void empty() {
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) {
      throw system_failure(channel_, name_, kCreate, errno, FailureKind::cannot_create);
    }
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return;
    while (::ftruncate(fd_.get(), 0) != 0) {
      if (errno != EINTR) {
        throw system_failure(channel_, name_, kCreate, errno, FailureKind::cannot_create);
      }
    }
  }

  const FileIdentity& identity() const { return identity_; }

  // A file that cannot be read here reads as ending with its last line end.
  bool ends_open() const {
    struct stat info;
    if (read_fd_.get() < 0 || ::fstat(read_fd_.get(), &info) != 0 || info.st_size == 0) {
      return false;
    }
    char last = '\n';
    if (::pread(read_fd_.get(), &last, 1, info.st_size - 1) != 1) return false;
    return last != '\r' && last != '\n';
  }

  bool regular() const {
    if (regular_ < 0) {
      struct stat info;
      regular_ = ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode) ? 1 : 0;
    }
    return regular_ == 1;
  }

 private:
  int channel_;
  std::string name_;
  FileDescriptor fd_;
  FileDescriptor read_fd_;
  FileIdentity identity_;
  bool appending_;
  mutable int regular_ = -1;  // unknown until asked

  static constexpr int kWaitRoundMs = 100;

  void wait_for_bytes() const {
    pollfd ready{fd_.get(), POLLIN, 0};
    for (;;) {
      throw_if_stop_requested();
      const int n = ::poll(&ready, 1, kWaitRoundMs);
      if (n > 0 || (n < 0 && errno != EINTR)) return;  // the read tells what is there
    }
  }
};

// ---------------------------------------------------------------------------
// The way to an output

// A directory opened only to go on from it; O_PATH needs no right to list
// it, only to pass through it.
#if defined(O_PATH)
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kDirectoryFlags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The most symbolic links on one way, as the system has it, and the most
// times an entry may change under the walk before it gives up.
constexpr int kMostLinks = 40;

// Where the way from an output's name ends: the directory entry of the file
// it leads to, or of the file it would create.
// The root directory is named, not held open: a user-mode emulator that lays
// the target's own root over "/" lays it over that name alone.
struct OutputPlace {
  FileDescriptor directory;  // none: the working directory, or the root
  bool at_root = false;
  std::string entry;
  bool exists = false;
  struct stat target {};  // the file, when it exists

  int at() const { return directory.get() >= 0 ? directory.get() : AT_FDCWD; }
  // The name of `component` of the directory, as the system calls take it
  // with at().
  std::string name_of(const std::string& component) const {
    return at_root ? "/" + component : component;
  }
};

// The user's name of `owner`, or its number when it has none.
std::string user_name(uid_t owner) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(2 * buffer.size());
      continue;
    }
    if (error == 0 && found != nullptr) return found->pw_name;
    return std::to_string(owner);
  }
}

// Follows the way from the name of an output to its file one component at a
// time, each symbolic link read and followed here, to the directory that
// holds the file (open, so that nothing on the way can change under a later
// open) and the file's entry in it. A dangling link leads to the entry it
// names. Every link on the way must be the user's own or root's: in a
// directory that others may write to, another user's link could make the
// run overwrite any file of the user's, or create one anywhere.
class OutputWay {
 public:
  OutputWay(int channel, const std::string& given) : channel_(channel), given_(given) {}

  OutputPlace follow(const std::string& path) {
    OutputPlace place;
    if (!path.empty() && path[0] == '/') go_to_root(place);
    add_components(path, true);
    while (!rest_.empty()) {
      std::string component = std::move(rest_.front());
      rest_.pop_front();
      const bool last = rest_.empty();
      // "." and ".." are directories, which no output may be.
      if (component == "." || component == "..") {
        if (last) fail(EISDIR);
        if (component == ".." && !place.at_root) {
          place.directory = open_directory(place.at(), component);
        }
        walked_ += component + "/";
        continue;
      }
      struct stat info;
      if (::fstatat(place.at(), place.name_of(component).c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
          0) {
        if (errno == ENOENT && last) {
          place.entry = std::move(component);
          return place;
        }
        fail(errno);
      }
      if (S_ISLNK(info.st_mode)) {
        follow_link(place, component, info, last);
      } else if (last) {
        place.entry = std::move(component);
        place.exists = true;
        place.target = info;
        return place;
      } else if (!S_ISDIR(info.st_mode)) {
        fail(ENOTDIR);
      } else {
        enter(place, component, info);
      }
    }
    fail(ENOENT);  // an empty name
  }

 private:
  [[noreturn]] void fail(int error) const {
    throw system_failure(channel_, given_, kCreate, error, FailureKind::cannot_create);
  }

  // The components of `path` go first, in their order; a path that ends in a
  // slash names a directory.
  void add_components(const std::string& path, bool at_end) {
    std::vector<std::string> components;
    for (std::size_t pos = 0; pos <= path.size();) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      if (slash > pos) components.push_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    if (!path.empty() && path.back() == '/') components.emplace_back(".");
    rest_.insert(at_end ? rest_.end() : rest_.begin(), components.begin(), components.end());
  }

  void go_to_root(OutputPlace& place) {
    place.directory = FileDescriptor();
    place.at_root = true;
    walked_ = "/";
  }

  FileDescriptor open_directory(int directory, const std::string& name) const {
    FileDescriptor opened(::openat(directory, name.c_str(), kDirectoryFlags));
    if (opened.get() < 0) fail(errno);
    return opened;
  }

  // Looks at the entry again when it changed between two looks.
  void look_again(const std::string& component) {
    if (++changes_ > kMostLinks) fail(ELOOP);
    rest_.push_front(component);
  }

  void enter(OutputPlace& place, const std::string& component, const struct stat& info) {
    FileDescriptor next(::openat(place.at(), place.name_of(component).c_str(), kDirectoryFlags));
    struct stat opened;
    if (next.get() < 0) {
      // A link or another file put in the directory's place since the look.
      if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) fail(errno);
      look_again(component);
      return;
    }
    if (::fstat(next.get(), &opened) != 0) fail(errno);
    if (!same_file(opened, info)) {
      look_again(component);
      return;
    }
    place.directory = std::move(next);
    place.at_root = false;
    walked_ += component + "/";
  }

  void follow_link(OutputPlace& place, const std::string& component, const struct stat& info,
                   bool last) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
      // The output's own name is the link, or the way to it passes one.
      const std::string owner = "another user (" + user_name(info.st_uid) + ")";
      const bool the_name = links_ == 0 && last;
      throw ChannelFailure(channel_, given_, std::string(kRefused),
                           the_name ? "it is a symbolic link that " + owner + " owns"
                                    : "it leads through " + walked_ + component +
                                          ", a symbolic link that " + owner + " owns",
                           FailureKind::refused);
    }
    if (++links_ > kMostLinks) fail(ELOOP);
    std::string target;
    if (!read_link(place.at(), place.name_of(component), info, target)) {
      look_again(component);
      return;
    }
    if (target.empty()) fail(ENOENT);
    if (target[0] == '/') go_to_root(place);
    add_components(target, false);
  }

  // The target of the link `name` in `directory`, whose look gave `info`;
  // false when the entry changed since, as a link's target never changes
  // while it is the same file.
  bool read_link(int directory, const std::string& name, const struct stat& info,
                 std::string& target) const {
    std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 256;
    for (;;) {
      target.resize(size);
      const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), size);
      if (n < 0) {
        if (errno == EINVAL || errno == ENOENT) return false;
        fail(errno);
      }
      if (static_cast<std::size_t>(n) < size) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      size *= 2;
    }
    struct stat again;
    return ::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(again.st_mode) && same_file(again, info) && again.st_uid == info.st_uid;
  }

  int channel_;
  const std::string& given_;
  std::deque<std::string> rest_;  // the components still to follow
  std::string walked_;            // the way so far, for the messages
  int links_ = 0;
  int changes_ = 0;
};

class PosixChannels : public ChannelTable<ChannelFile, FileIdentity> {
  void open_file(int channel, const std::string& given, ChannelMode mode) override;
  std::optional<FileIdentity> look_before_output(const std::string& given) const override;
  std::optional<FileIdentity> screen_file_identity() const override;
  FileDescriptor open_for_reading(int channel, const std::string& given,
                                  const std::string& path, FileIdentity& identity);
  // With `read_fd`, the file is opened to append, and a regular one for
  // reading too.
  FileDescriptor open_for_writing(int channel, const std::string& given,
                                  const std::string& path, FileIdentity& identity,
                                  FileDescriptor* read_fd = nullptr);
  static void lock_exclusively(int channel, const std::string& given, int fd);
};

void PosixChannels::open_file(int channel, const std::string& given, ChannelMode mode) {
  const std::string path = resolve_name(given);
  FileIdentity identity{};
  if (mode == ChannelMode::append) {
    FileDescriptor read_fd;
    FileDescriptor fd = open_for_writing(channel, given, path, identity, &read_fd);
    install(channel, given, mode, std::move(fd), identity, true, std::move(read_fd));
    return;
  }
  FileDescriptor fd = mode == ChannelMode::input
                          ? open_for_reading(channel, given, path, identity)
                          : open_for_writing(channel, given, path, identity);
  install(channel, given, mode, std::move(fd), identity);
}

std::optional<FileIdentity> PosixChannels::look_before_output(const std::string& given) const {
  const OutputPlace place = OutputWay(0, given).follow(resolve_name(given));
  if (!place.exists) {
    struct stat directory;
    if (::fstatat(place.at(), place.at_root ? "/" : ".", &directory, 0) != 0) {
      throw system_failure(0, given, kCreate, errno, FailureKind::cannot_create);
    }
    return FileIdentity{directory.st_dev, directory.st_ino, place.entry};
  }
  if (S_ISDIR(place.target.st_mode)) {
    throw system_failure(0, given, kCreate, EISDIR, FailureKind::cannot_create);
  }
  return identity_of(place.target);
}

std::optional<FileIdentity> PosixChannels::screen_file_identity() const {
  struct stat info;
  if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

FileDescriptor PosixChannels::open_for_reading(int channel, const std::string& given,
                                               const std::string& path,
                                               FileIdentity& identity) {
  FileDescriptor fd(open_retrying(AT_FDCWD, path, O_RDONLY));
  if (fd.get() < 0) {
    throw system_failure(channel, given, kOpenForReading, errno, FailureKind::cannot_open);
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    throw system_failure(channel, given, kOpenForReading, errno, FailureKind::cannot_open);
  }
  // Opening a directory for reading succeeds here; reading it would not.
  if (S_ISDIR(info.st_mode)) {
    throw system_failure(channel, given, kOpenForReading, EISDIR, FailureKind::cannot_open);
  }
  identity = identity_of(info);
  return fd;
}

// Nothing is created or cut before the file is known to be neither a file
// open on another channel (the capture comes out of a run unchanged even
// when an output name leads to it) nor one that another run writes; the
// file is opened in the directory its way ends in, without following a
// link, so that a link put in its place since the look is looked at anew.
// The file is not emptied here (see ChannelTable).
FileDescriptor PosixChannels::open_for_writing(int channel, const std::string& given,
                                               const std::string& path,
                                               FileIdentity& identity,
                                               FileDescriptor* read_fd) {
  const int append = read_fd != nullptr ? O_APPEND : 0;
  for (int looks = 1;; ++looks) {
    const OutputPlace place = OutputWay(channel, given).follow(path);
    if (place.exists) refuse_if_held(channel, given, identity_of(place.target));
    FileDescriptor fd(open_retrying(place.at(), place.name_of(place.entry),
                                    O_WRONLY | O_CREAT | O_NOFOLLOW | append));
    if (fd.get() < 0) {
      if (errno == ELOOP && looks < kMostLinks) continue;
      throw system_failure(channel, given, kCreate, errno, FailureKind::cannot_create);
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
      throw system_failure(channel, given, kCreate, errno, FailureKind::cannot_create);
    }
    // The file may have appeared or changed since it was looked at.
    identity = identity_of(info);
    refuse_if_held(channel, given, identity);
    // Devices and FIFOs have nothing to lock, nor to read when appended to.
    if (!S_ISREG(info.st_mode)) return fd;
    lock_exclusively(channel, given, fd.get());
    if (read_fd != nullptr) {
      // The same entry, read from its start: the file locked above.
      *read_fd = FileDescriptor(open_retrying(place.at(), place.name_of(place.entry),
                                              O_RDONLY | O_NOFOLLOW));
      struct stat read_info;
      if (read_fd->get() < 0 || ::fstat(read_fd->get(), &read_info) != 0) {
        throw system_failure(channel, given, kOpenForReading, errno, FailureKind::cannot_open);
      }
      if (!same_file(read_info, info)) {
        throw ChannelFailure(channel, given, kOpenForReading,
                             "it was replaced while it was opened", FailureKind::cannot_open);
      }
    }
    return fd;
  }
}

// The lock lasts as long as the descriptor; another run that asks for it
// is turned away at once.
void PosixChannels::lock_exclusively(int channel, const std::string& given, int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw ChannelFailure(channel, given, kLock, kBusyReason, FailureKind::busy);
    }
    if (errno != EINTR) {
      throw system_failure(channel, given, kLock, errno, FailureKind::cannot_create);
    }
    throw_if_stop_requested();
  }
}

}  // namespace

std::unique_ptr<TextChannels> make_posix_channels() {
  return std::make_unique<PosixChannels>();
}

}  // namespace linksift
