// The channels over the real file system: DOS-style names found in any letter
// case, the same-file rule by file identity, and the append rule for Ctrl-Z.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "channels.h"
#include "signals.h"
#include "text.h"

namespace linksift {

namespace {

// A large read buffer keeps the number of system calls small on big
// captures; the writers only produce a few hundred kilobytes in a run.
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kWriteBufferSize = 64 * 1024;

// An old editor ends a text file with Ctrl-Z, and an appended register must
// continue where that text ended, not after the marker.
constexpr char kCtrlZ = '\x1a';
constexpr std::size_t kCtrlZTail = 128;

constexpr char kOpenForReading[] = "cannot open for reading";
constexpr char kCreate[] = "cannot create";
constexpr char kRead[] = "cannot read";
constexpr char kWrite[] = "cannot write";
constexpr char kClose[] = "cannot close";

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

// The path under which `name` is opened: trailing blanks dropped, every
// component matched in any letter case. Empty components, "." and ".." are
// left to the system.
std::string resolve_name(std::string_view name) {
  const std::size_t last = name.find_last_not_of(' ');
  name = last == std::string_view::npos ? std::string_view() : name.substr(0, last + 1);

  std::string path;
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

// The file of one channel, as the reader's source and the writer's sink.
class ChannelFile : public ByteSource, public ByteSink {
 public:
  ChannelFile(int channel, std::string name, FileDescriptor fd)
      : channel_(channel), name_(std::move(name)), fd_(std::move(fd)) {}

  std::size_t read_some(char* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw system_failure(channel_, name_, kRead, errno);
      throw_if_stop_requested();
    }
  }

  void write_all(const char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n == 0) {
        // A write that takes nothing would be tried for ever; a device
        // that does this has no room.
        throw system_failure(channel_, name_, kWrite, ENOSPC);
      } else if (errno == EINTR) {
        throw_if_stop_requested();
      } else {
        throw system_failure(channel_, name_, kWrite, errno);
      }
    }
  }

  int close() { return fd_.close(); }

 private:
  int channel_;
  std::string name_;
  FileDescriptor fd_;
};

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

FileIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// One open channel. It never moves, so the reader and the writer may hold
// references to its file.
struct OpenChannel {
  OpenChannel(int channel, std::string given_name, ChannelMode open_mode,
              FileDescriptor fd, FileIdentity file_identity)
      : name(std::move(given_name)),
        mode(open_mode),
        identity(file_identity),
        file(channel, name, std::move(fd)) {
    if (mode == ChannelMode::input) {
      reader.emplace(file, channel, name, kReadBufferSize);
    } else {
      writer.emplace(file, kWriteBufferSize);
    }
  }
  OpenChannel(const OpenChannel&) = delete;
  OpenChannel& operator=(const OpenChannel&) = delete;

  std::string name;  // as given to open_channel
  ChannelMode mode;
  FileIdentity identity;
  ChannelFile file;
  std::optional<LineReader> reader;
  std::optional<BufferedWriter> writer;
};

class PosixChannels : public TextChannels {
 public:
  PosixChannels() = default;
  // Whatever is still open is written out and closed; failures can no
  // longer be reported here.
  ~PosixChannels() override {
    try {
      close_all();
    } catch (...) {
    }
  }

  void open_channel(int channel, std::string_view name, ChannelMode mode) override;
  void close_channel(int channel) override;
  void close_all() override;
  bool at_end(int channel) override { return readable(channel).reader->at_end(); }
  std::string_view read_line(int channel) override {
    return readable(channel).reader->read_line();
  }
  void write_line(int channel, std::string_view text) override { write(channel, text, true); }
  void write_text(int channel, std::string_view text) override { write(channel, text, false); }

 private:
  static bool in_range(int channel) { return channel >= 1 && channel <= kMaxChannel; }

  // The channel already holding the file `identity`, or 0.
  int channel_holding(const FileIdentity& identity) const;
  FileDescriptor open_for_reading(int channel, const std::string& given,
                                  const std::string& path, FileIdentity& identity);
  FileDescriptor open_for_writing(int channel, const std::string& given,
                                  const std::string& path, ChannelMode mode,
                                  FileIdentity& identity);

  OpenChannel& readable(int channel);
  OpenChannel& writable(int channel);
  [[noreturn]] void fail_mode(int channel, const char* operation, const char* reason) const;
  void write(int channel, std::string_view text, bool end_line);

  std::array<std::unique_ptr<OpenChannel>, kMaxChannel + 1> channels_;
};

int PosixChannels::channel_holding(const FileIdentity& identity) const {
  for (int other = 1; other <= kMaxChannel; ++other) {
    if (channels_[other] && channels_[other]->identity == identity) return other;
  }
  return 0;
}

void PosixChannels::open_channel(int channel, std::string_view name_view, ChannelMode mode) {
  const std::string given(name_view);
  const char* operation = mode == ChannelMode::input ? kOpenForReading : kCreate;
  if (!in_range(channel)) {
    throw ChannelFailure(channel, given, operation,
                         "channel " + std::to_string(channel) + " is not in 1 to 255");
  }
  if (channels_[channel]) {
    throw ChannelFailure(channel, given, operation,
                         "channel " + std::to_string(channel) + " is already open");
  }
  // A NUL would end the name early for the system and so reach another file.
  if (given.find('\0') != std::string::npos) {
    throw system_failure(channel, given, operation, EINVAL);
  }
  const std::string path = resolve_name(given);
  FileIdentity identity{};
  FileDescriptor fd = mode == ChannelMode::input
                          ? open_for_reading(channel, given, path, identity)
                          : open_for_writing(channel, given, path, mode, identity);
  channels_[channel] =
      std::make_unique<OpenChannel>(channel, given, mode, std::move(fd), identity);
}

FileDescriptor PosixChannels::open_for_reading(int channel, const std::string& given,
                                               const std::string& path,
                                               FileIdentity& identity) {
  FileDescriptor fd(open_retrying(path, O_RDONLY));
  if (fd.get() < 0) throw system_failure(channel, given, kOpenForReading, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    throw system_failure(channel, given, kOpenForReading, errno);
  }
  // Opening a directory for reading succeeds here; reading it would not.
  if (S_ISDIR(info.st_mode)) throw system_failure(channel, given, kOpenForReading, EISDIR);
  identity = identity_of(info);
  return fd;
}

// The file is neither emptied nor cut before it is known not to be open on
// another channel: the capture must come out of a run unchanged even when an
// output name leads to it.
FileDescriptor PosixChannels::open_for_writing(int channel, const std::string& given,
                                               const std::string& path, ChannelMode mode,
                                               FileIdentity& identity) {
  auto fail_if_held = [&](const struct stat& info) {
    const int other = channel_holding(identity_of(info));
    if (other != 0) {
      throw ChannelFailure(channel, given, kCreate,
                           "the file is already open on channel " + std::to_string(other));
    }
  };
  struct stat info;
  // A file already open is refused before it is opened for writing at all;
  // the check after opening covers a file that appears in between.
  if (::stat(path.c_str(), &info) == 0) fail_if_held(info);

  // Append reads the tail of the file for a Ctrl-Z; a file that may be
  // written but not read is appended to after its last byte.
  int fd_number = -1;
  bool readable = false;
  if (mode == ChannelMode::append) {
    fd_number = open_retrying(path, O_RDWR | O_CREAT | O_APPEND);
    readable = fd_number >= 0;
    if (fd_number < 0 && errno == EACCES) {
      fd_number = open_retrying(path, O_WRONLY | O_CREAT | O_APPEND);
    }
  } else {
    fd_number = open_retrying(path, O_WRONLY | O_CREAT);
  }
  if (fd_number < 0) throw system_failure(channel, given, kCreate, errno);
  FileDescriptor fd(fd_number);

  if (::fstat(fd.get(), &info) != 0) throw system_failure(channel, given, kCreate, errno);
  fail_if_held(info);
  identity = identity_of(info);

  // Devices and FIFOs have nothing to empty or cut.
  if (S_ISREG(info.st_mode)) {
    off_t cut = -1;
    if (mode == ChannelMode::output) {
      if (info.st_size > 0) cut = 0;
    } else if (readable && info.st_size > 0) {
      const std::size_t size = static_cast<std::size_t>(info.st_size);
      const std::size_t tail_size = size < kCtrlZTail ? size : kCtrlZTail;
      const off_t tail_start = info.st_size - static_cast<off_t>(tail_size);
      char tail[kCtrlZTail];
      std::size_t got = 0;
      while (got < tail_size) {
        const ssize_t n = ::pread(fd.get(), tail + got, tail_size - got,
                                  tail_start + static_cast<off_t>(got));
        if (n > 0) {
          got += static_cast<std::size_t>(n);
        } else if (n == 0) {
          break;  // the file became shorter meanwhile
        } else if (errno == EINTR) {
          throw_if_stop_requested();
        } else {
          throw system_failure(channel, given, kCreate, errno);
        }
      }
      const void* mark = std::memchr(tail, kCtrlZ, got);
      if (mark != nullptr) {
        cut = tail_start + static_cast<off_t>(static_cast<const char*>(mark) - tail);
      }
    }
    if (cut >= 0) {
      while (::ftruncate(fd.get(), cut) != 0) {
        if (errno != EINTR) throw system_failure(channel, given, kCreate, errno);
        throw_if_stop_requested();
      }
    }
  }
  return fd;
}

// The channel is out of the table before anything can fail, so that it is
// closed whatever happens.
void PosixChannels::close_channel(int channel) {
  if (!in_range(channel) || !channels_[channel]) return;
  const std::unique_ptr<OpenChannel> open = std::move(channels_[channel]);
  std::exception_ptr write_failure;
  if (open->writer) {
    try {
      open->writer->flush();
    } catch (...) {
      write_failure = std::current_exception();
      open->writer->discard();
    }
  }
  const int close_error = open->file.close();
  if (write_failure) std::rethrow_exception(write_failure);
  if (close_error != 0) throw system_failure(channel, open->name, kClose, close_error);
}

void PosixChannels::close_all() {
  std::exception_ptr first;
  for (int channel = 1; channel <= kMaxChannel; ++channel) {
    try {
      close_channel(channel);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void PosixChannels::fail_mode(int channel, const char* operation, const char* reason) const {
  const std::string name = in_range(channel) && channels_[channel]
                               ? channels_[channel]->name
                               : "channel " + std::to_string(channel);
  throw ChannelFailure(channel, name, operation, reason);
}

OpenChannel& PosixChannels::readable(int channel) {
  if (!in_range(channel) || !channels_[channel] || !channels_[channel]->reader) {
    fail_mode(channel, kRead, "the channel is not open for reading");
  }
  return *channels_[channel];
}

OpenChannel& PosixChannels::writable(int channel) {
  if (!in_range(channel) || !channels_[channel] || !channels_[channel]->writer) {
    fail_mode(channel, kWrite, "the channel is not open for writing");
  }
  return *channels_[channel];
}

// A failed write closes its channel: the bytes that waited cannot be written,
// and the failure is reported once. The failure object holds its own copy of
// the name, so it outlives the channel.
void PosixChannels::write(int channel, std::string_view text, bool end_line) {
  OpenChannel& open = writable(channel);
  try {
    if (end_line) {
      open.writer->write_line(text);
    } else {
      open.writer->write(text);
    }
  } catch (const ChannelFailure&) {
    open.writer->discard();
    std::unique_ptr<OpenChannel> failed = std::move(channels_[channel]);
    failed->file.close();
    throw;
  }
}

}  // namespace

std::unique_ptr<TextChannels> make_posix_channels() {
  return std::make_unique<PosixChannels>();
}

}  // namespace linksift
