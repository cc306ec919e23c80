// The channels over the real file system: names found in any letter case, the
// same-file rule by file identity, symbolic links followed only when they are
// the user's own, and a lock on every output while it is written.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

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
  FileDescriptor& operator=(FileDescriptor&&) = delete;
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

// Opens `path`, trying again when a signal interrupts the wait (a FIFO waits
// for its other end). Returns the descriptor or -1 with errno set.
int open_retrying(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
    throw_if_stop_requested();
  }
}

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

FileIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// The file of one channel, as the reader's source and the writer's sink.
class ChannelFile : public ByteSource, public ByteSink {
 public:
  ChannelFile(int channel, std::string name, FileDescriptor fd, FileIdentity identity)
      : channel_(channel), name_(std::move(name)), fd_(std::move(fd)), identity_(identity) {}

  std::size_t read_some(char* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, capacity);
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
    const int error = fd_.close();
    if (error != 0) {
      throw system_failure(channel_, name_, kClose, error, FailureKind::cannot_close);
    }
  }

  const FileIdentity& identity() const { return identity_; }

 private:
  int channel_;
  std::string name_;
  FileDescriptor fd_;
  FileIdentity identity_;
};

// What the name of an output stands for before it is opened.
struct OutputName {
  std::string path;     // as resolved
  bool own_link;        // a symbolic link of the user's own: followed
  bool exists;          // the file it leads to exists
  struct stat target;   // that file, when it exists
};

class PosixChannels : public ChannelTable<ChannelFile, FileIdentity> {
  void open_file(int channel, const std::string& given, ChannelMode mode) override;
  std::optional<FileIdentity> look_before_output(const std::string& given) const override;
  std::optional<FileIdentity> screen_file_identity() const override;
  FileDescriptor open_for_reading(int channel, const std::string& given,
                                  const std::string& path, FileIdentity& identity);
  FileDescriptor open_for_writing(int channel, const std::string& given,
                                  const std::string& path, FileIdentity& identity);
  // The steps of opening an output, in their order.
  OutputName look_at_output(int channel, const std::string& given,
                            const std::string& path) const;
  static FileDescriptor open_unemptied(int channel, const std::string& given,
                                       const OutputName& output);
  static void lock_exclusively(int channel, const std::string& given, int fd);
  static void empty_file(int channel, const std::string& given, int fd);
};

void PosixChannels::open_file(int channel, const std::string& given, ChannelMode mode) {
  const std::string path = resolve_name(given);
  FileIdentity identity{};
  FileDescriptor fd = mode == ChannelMode::input
                          ? open_for_reading(channel, given, path, identity)
                          : open_for_writing(channel, given, path, identity);
  install(channel, given, mode, std::move(fd), identity);
}

std::optional<FileIdentity> PosixChannels::look_before_output(const std::string& given) const {
  const OutputName output = look_at_output(0, given, resolve_name(given));
  if (!output.exists) return std::nullopt;
  if (S_ISDIR(output.target.st_mode)) {
    throw system_failure(0, given, kCreate, EISDIR, FailureKind::cannot_create);
  }
  return identity_of(output.target);
}

std::optional<FileIdentity> PosixChannels::screen_file_identity() const {
  struct stat info;
  if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

FileDescriptor PosixChannels::open_for_reading(int channel, const std::string& given,
                                               const std::string& path,
                                               FileIdentity& identity) {
  FileDescriptor fd(open_retrying(path, O_RDONLY));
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

// Nothing is created, emptied or cut before the file is known to be neither
// a file open on another channel (the capture comes out of a run unchanged
// even when an output name leads to it) nor one that another run writes.
FileDescriptor PosixChannels::open_for_writing(int channel, const std::string& given,
                                               const std::string& path,
                                               FileIdentity& identity) {
  const OutputName output = look_at_output(channel, given, path);
  if (output.exists) refuse_if_held(channel, given, identity_of(output.target));
  FileDescriptor fd = open_unemptied(channel, given, output);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    throw system_failure(channel, given, kCreate, errno, FailureKind::cannot_create);
  }
  // The file may have appeared or changed since it was looked at.
  identity = identity_of(info);
  refuse_if_held(channel, given, identity);
  // Devices and FIFOs have nothing to lock or empty.
  if (S_ISREG(info.st_mode)) {
    lock_exclusively(channel, given, fd.get());
    if (info.st_size > 0) empty_file(channel, given, fd.get());
  }
  return fd;
}

// A symbolic link that someone else owns is refused: in a directory that
// others may write to, it could make the user overwrite any file of the
// user's own, or create one anywhere.
OutputName PosixChannels::look_at_output(int channel, const std::string& given,
                                         const std::string& path) const {
  OutputName output{path, false, false, {}};
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (link.st_uid != ::geteuid()) {
      throw ChannelFailure(channel, given, std::string(kRefused),
                           std::string(kForeignLinkReason), FailureKind::refused);
    }
    output.own_link = true;
  }
  output.exists = ::stat(path.c_str(), &output.target) == 0;
  return output;
}

// Opens without emptying. Where no link of the user's own was seen, none is
// followed: a link put there since is refused.
FileDescriptor PosixChannels::open_unemptied(int channel, const std::string& given,
                                             const OutputName& output) {
  const int fd = open_retrying(output.path,
                               O_WRONLY | O_CREAT | (output.own_link ? 0 : O_NOFOLLOW));
  if (fd >= 0) return FileDescriptor(fd);
  if (errno == ELOOP && !output.own_link) {
    throw ChannelFailure(channel, given, std::string(kRefused),
                         std::string(kForeignLinkReason), FailureKind::refused);
  }
  throw system_failure(channel, given, kCreate, errno, FailureKind::cannot_create);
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

void PosixChannels::empty_file(int channel, const std::string& given, int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) {
      throw system_failure(channel, given, kCreate, errno, FailureKind::cannot_create);
    }
    throw_if_stop_requested();
  }
}

}  // namespace

std::unique_ptr<TextChannels> make_posix_channels() {
  return std::make_unique<PosixChannels>();
}

}  // namespace linksift
