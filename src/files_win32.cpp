// The channels over a Windows file system. Names are found in any letter
// case as the file system itself does it (the name as typed first, on a
// folder that tells letter cases apart); the same-file rule compares the
// volume's serial number and the file's index; an output is opened so that
// nobody else may write it while it is open, which keeps a second run out.
// Links are followed as the system follows them: making one takes a right
// that a user of a shared folder does not have.

#include <windows.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels.h"
#include "signals.h"
#include "text.h"
#include "wide_text.h"
#include "win32_layer.h"

namespace linksift {

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kWriteBufferSize = 64 * 1024;

constexpr char kOpenForReading[] = "cannot open for reading";
constexpr char kCreate[] = "cannot create";
constexpr char kRead[] = "cannot read";
constexpr char kWrite[] = "cannot write";
constexpr char kClose[] = "cannot close";
constexpr char kLock[] = "cannot lock";
constexpr char kBusyReason[] = "another process is writing it";

// Others may read and write the capture while a run reads it; the run's own
// rule for the same file is the identity check below.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An output may be read while it is written, but nobody else may open it for
// writing: that is the lock that keeps a second run out.
constexpr DWORD kShareOutput = FILE_SHARE_READ;

// The wide name under which `name` is opened: trailing blanks dropped, each
// byte as its code page 437 character.
std::wstring wide_name(std::string_view name) {
  const std::size_t last = name.find_last_not_of(' ');
  name = last == std::string_view::npos ? std::string_view() : name.substr(0, last + 1);
  std::u16string wide;
  append_glyphs_utf16(name, wide);
  return std::wstring(wide.begin(), wide.end());
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Owns one handle; the destructor closes it when nobody else did.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

  // Closes the handle; returns 0 or the Win32 error.
  DWORD close() {
    if (!valid()) return 0;
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 0 : GetLastError();
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class ChannelFile : public ByteSource, public ByteSink {
 public:
  ChannelFile(int channel, std::string name, FileHandle handle)
      : channel_(channel), name_(std::move(name)), handle_(std::move(handle)) {}

  std::size_t read_some(char* buffer, std::size_t capacity) override {
    const DWORD want = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
    DWORD got = 0;
    if (!ReadFile(handle_.get(), buffer, want, &got, nullptr)) {
      const DWORD error = GetLastError();
      // The writer of a pipe has closed it: the data has ended.
      if (error == ERROR_BROKEN_PIPE) return 0;
      throw win32_failure(channel_, name_, kRead, error, FailureKind::cannot_read);
    }
    return got;
  }

  // A stop never cuts a file's write short: an item reaches every file or
  // none, and the run looks at the stop between lines.
  std::size_t write_some(const char* data, std::size_t size) override {
    const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_.get(), data, piece, &written, nullptr)) {
      throw win32_failure(channel_, name_, kWrite, GetLastError(), FailureKind::cannot_write);
    }
    // A write that takes nothing would be tried for ever; a device that
    // does this has no room.
    if (written == 0) {
      throw win32_failure(channel_, name_, kWrite, ERROR_HANDLE_DISK_FULL,
                          FailureKind::cannot_write);
    }
    return written;
  }

  DWORD close() { return handle_.close(); }

 private:
  int channel_;
  std::string name_;
  FileHandle handle_;
};

struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index_high == other.index_high &&
           index_low == other.index_low;
  }
};

// False when the system cannot tell; such a file is held by no channel.
bool identity_of(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

struct OpenChannel {
  OpenChannel(int channel, std::string given_name, ChannelMode open_mode, FileHandle handle,
              std::optional<FileIdentity> file_identity)
      : name(std::move(given_name)),
        mode(open_mode),
        identity(file_identity),
        file(channel, name, std::move(handle)) {
    if (mode == ChannelMode::input) {
      reader.emplace(file, channel, name, kReadBufferSize);
    } else {
      writer.emplace(file, kWriteBufferSize);
    }
  }
  OpenChannel(const OpenChannel&) = delete;
  OpenChannel& operator=(const OpenChannel&) = delete;

  std::string name;
  ChannelMode mode;
  std::optional<FileIdentity> identity;
  ChannelFile file;
  std::optional<LineReader> reader;
  std::optional<BufferedWriter> writer;
};

// What the name of an output stands for before it is opened.
struct OutputName {
  bool exists = false;     // a file or folder of that name exists
  bool directory = false;
  std::optional<FileIdentity> identity;  // of the existing file
};

class Win32Channels : public TextChannels {
 public:
  Win32Channels() = default;
  ~Win32Channels() override {
    try {
      close_all();
    } catch (...) {
    }
  }

  void open_channel(int channel, std::string_view name, ChannelMode mode) override;
  void check_outputs(const std::vector<std::string_view>& names) override;
  void close_channel(int channel) override;
  void close_all() override;
  bool at_end(int channel) override { return readable(channel).reader->at_end(); }
  std::string_view read_line(int channel) override {
    return readable(channel).reader->read_line();
  }
  std::string_view read_line(int channel, LineMarks& marks) override {
    return readable(channel).reader->read_line(marks);
  }
  void mark_bytes(int channel, ByteMarker marker) override {
    readable(channel).reader->set_marker(marker);
  }
  void watch_fills(int channel, std::function<void()> watch) override {
    readable(channel).reader->set_read_hook(std::move(watch));
  }
  void write_line(int channel, std::string_view text) override { write(channel, text, true); }
  void write_text(int channel, std::string_view text) override { write(channel, text, false); }

 private:
  static bool in_range(int channel) { return channel >= 1 && channel <= kMaxChannel; }

  int channel_holding(const FileIdentity& identity) const;
  void refuse_if_held(int channel, const std::string& given,
                      const std::optional<FileIdentity>& identity) const;
  FileHandle open_for_reading(int channel, const std::string& given, const std::wstring& path,
                              std::optional<FileIdentity>& identity);
  FileHandle open_for_writing(int channel, const std::string& given, const std::wstring& path,
                              std::optional<FileIdentity>& identity);

  OpenChannel& readable(int channel);
  OpenChannel& writable(int channel);
  [[noreturn]] void fail_mode(int channel, const char* operation, const char* reason) const;
  void write(int channel, std::string_view text, bool end_line);

  std::array<std::unique_ptr<OpenChannel>, kMaxChannel + 1> channels_;
};

OutputName look_at_output(const std::wstring& path) {
  OutputName output;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return output;
  output.exists = true;
  output.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (output.directory) return output;
  FileHandle existing(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  FileIdentity found;
  if (existing.valid() && identity_of(existing.get(), found)) output.identity = found;
  return output;
}

// A NUL would end the name early for the system and so reach another file.
void fail_if_cut_short(int channel, const std::string& given, const char* operation,
                       FailureKind kind) {
  if (given.find('\0') != std::string::npos) {
    throw ChannelFailure(channel, given, operation, std::strerror(EINVAL), kind);
  }
}

int Win32Channels::channel_holding(const FileIdentity& identity) const {
  for (int other = 1; other <= kMaxChannel; ++other) {
    if (channels_[other] && channels_[other]->identity == identity) return other;
  }
  return 0;
}

void Win32Channels::refuse_if_held(int channel, const std::string& given,
                                   const std::optional<FileIdentity>& identity) const {
  if (!identity) return;
  const int holder = channel_holding(*identity);
  if (holder != 0) {
    throw ChannelFailure(channel, given, std::string(kRefused),
                         same_file_reason(holder, channels_[holder]->name),
                         FailureKind::refused);
  }
}

void Win32Channels::open_channel(int channel, std::string_view name_view, ChannelMode mode) {
  const std::string given(name_view);
  const bool input = mode == ChannelMode::input;
  const char* operation = input ? kOpenForReading : kCreate;
  const FailureKind kind = input ? FailureKind::cannot_open : FailureKind::cannot_create;
  if (!in_range(channel)) {
    throw ChannelFailure(channel, given, operation,
                         "channel " + std::to_string(channel) + " is not in 1 to 255");
  }
  if (channels_[channel]) {
    throw ChannelFailure(channel, given, operation,
                         "channel " + std::to_string(channel) + " is already open");
  }
  fail_if_cut_short(channel, given, operation, kind);
  const std::wstring path = wide_name(given);
  std::optional<FileIdentity> identity;
  FileHandle handle = input ? open_for_reading(channel, given, path, identity)
                            : open_for_writing(channel, given, path, identity);
  channels_[channel] =
      std::make_unique<OpenChannel>(channel, given, mode, std::move(handle), identity);
}

void Win32Channels::check_outputs(const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string, FileIdentity>> seen;
  for (std::string_view name_view : names) {
    const std::string given(name_view);
    fail_if_cut_short(0, given, kCreate, FailureKind::cannot_create);
    const OutputName output = look_at_output(wide_name(given));
    if (!output.exists) continue;
    if (output.directory) {
      throw ChannelFailure(0, given, kCreate, std::strerror(EISDIR), FailureKind::cannot_create);
    }
    refuse_if_held(0, given, output.identity);
    if (!output.identity) continue;
    for (const auto& [earlier, earlier_identity] : seen) {
      if (earlier_identity == *output.identity) {
        throw ChannelFailure(0, given, std::string(kRefused), same_file_reason(0, earlier),
                             FailureKind::refused);
      }
    }
    seen.emplace_back(given, *output.identity);
  }
}

FileHandle Win32Channels::open_for_reading(int channel, const std::string& given,
                                           const std::wstring& path,
                                           std::optional<FileIdentity>& identity) {
  if (is_directory(path)) {
    throw ChannelFailure(channel, given, kOpenForReading, std::strerror(EISDIR),
                         FailureKind::cannot_open);
  }
  FileHandle handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!handle.valid()) {
    throw win32_failure(channel, given, kOpenForReading, GetLastError(),
                        FailureKind::cannot_open);
  }
  FileIdentity found;
  if (identity_of(handle.get(), found)) identity = found;
  return handle;
}

// Nothing is created or emptied before the file is known to be neither a
// file open on another channel (the capture comes out of a run unchanged even
// when an output name leads to it) nor one that another run writes.
FileHandle Win32Channels::open_for_writing(int channel, const std::string& given,
                                           const std::wstring& path,
                                           std::optional<FileIdentity>& identity) {
  const OutputName output = look_at_output(path);
  if (output.directory) {
    throw ChannelFailure(channel, given, kCreate, std::strerror(EISDIR),
                         FailureKind::cannot_create);
  }
  refuse_if_held(channel, given, output.identity);

  // Opened without emptying; the share mode is the lock.
  FileHandle handle(CreateFileW(path.c_str(), GENERIC_WRITE, kShareOutput, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
      throw ChannelFailure(channel, given, kLock, kBusyReason, FailureKind::busy);
    }
    throw win32_failure(channel, given, kCreate, error, FailureKind::cannot_create);
  }
  // The file may have appeared or changed since it was looked at.
  FileIdentity found;
  if (identity_of(handle.get(), found)) {
    refuse_if_held(channel, given, found);
    identity = found;
  }

  // Devices and pipes have nothing to empty.
  if (GetFileType(handle.get()) == FILE_TYPE_DISK) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle.get(), &size)) {
      throw win32_failure(channel, given, kCreate, GetLastError(), FailureKind::cannot_create);
    }
    if (size.QuadPart > 0 && !SetEndOfFile(handle.get())) {
      throw win32_failure(channel, given, kCreate, GetLastError(), FailureKind::cannot_create);
    }
  }
  return handle;
}

// The channel is out of the table before anything can fail, so that it is
// closed whatever happens.
void Win32Channels::close_channel(int channel) {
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
  const DWORD close_error = open->file.close();
  if (write_failure) std::rethrow_exception(write_failure);
  if (close_error != 0) {
    throw win32_failure(channel, open->name, kClose, close_error, FailureKind::cannot_close);
  }
}

void Win32Channels::close_all() {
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

void Win32Channels::fail_mode(int channel, const char* operation, const char* reason) const {
  const std::string name = in_range(channel) && channels_[channel]
                               ? channels_[channel]->name
                               : "channel " + std::to_string(channel);
  throw ChannelFailure(channel, name, operation, reason);
}

OpenChannel& Win32Channels::readable(int channel) {
  if (!in_range(channel) || !channels_[channel] || !channels_[channel]->reader) {
    fail_mode(channel, kRead, "the channel is not open for reading");
  }
  return *channels_[channel];
}

OpenChannel& Win32Channels::writable(int channel) {
  if (!in_range(channel) || !channels_[channel] || !channels_[channel]->writer) {
    fail_mode(channel, kWrite, "the channel is not open for writing");
  }
  return *channels_[channel];
}

// A failed write closes its channel: the bytes that waited cannot be written,
// and the failure is reported once.
void Win32Channels::write(int channel, std::string_view text, bool end_line) {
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

int error_number_of(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE:
      return EIO;
    default:
      return 0;
  }
}

ChannelFailure win32_failure(int channel, std::string_view name, std::string_view operation,
                             unsigned long error, FailureKind kind) {
  const int number = error_number_of(error);
  std::string reason =
      number != 0 ? std::string(std::strerror(number)) : "system error " + std::to_string(error);
  return ChannelFailure(channel, std::string(name), std::string(operation), std::move(reason),
                        kind);
}

std::unique_ptr<TextChannels> make_win32_channels() { return std::make_unique<Win32Channels>(); }

}  // namespace linksift
