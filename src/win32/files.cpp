// The channels over a Windows file system. Names are found in any letter
// case as the file system itself does it (the name as typed first, on a
// folder that tells letter cases apart); the same-file rule compares the
// volume's serial number and the file's index; an output is opened so that
// nobody else may write it while it is open, which keeps a second run out.
// Links are followed as the system follows them: making one takes a right
// that a user of a shared folder does not have.

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_table.h"
#include "channels.h"
#include "signals.h"
#include "text.h"
#include "wide_text.h"
#include "win32/win32_layer.h"

namespace linksift {

namespace {

// Others may read and write the capture while a run reads it; the run's own
// rule for the same file is the identity check below.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An output may be read while it is written, but nobody else may open it for
// writing: that is the lock that keeps a second run out.
constexpr DWORD kShareOutput = FILE_SHARE_READ;

// The wide name under which `name` is opened: each byte as its code page 437
// character.
std::wstring wide_name(std::string_view name) {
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

struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  // False for a file whose volume the system does not tell: its index alone
  // then stands for it.
  bool volume_known = true;
  bool operator==(const FileIdentity& other) const {
    return (volume == other.volume || !volume_known || !other.volume_known) &&
           index_high == other.index_high && index_low == other.index_low;
  }
};

// False when the system cannot tell; such a file is held by no channel.
bool identity_of(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// A file opened to append is read through a handle of its own, which a
// device or pipe has not: it has nothing to read.
class ChannelFile : public ByteSource, public ByteSink {
 public:
  ChannelFile(int channel, std::string name, FileHandle handle,
              std::optional<FileIdentity> identity, bool appending = false,
              FileHandle read_handle = FileHandle())
      : channel_(channel),
        name_(std::move(name)),
        handle_(std::move(handle)),
        read_handle_(std::move(read_handle)),
        identity_(identity),
        appending_(appending) {}

  std::size_t read_some(char* buffer, std::size_t capacity) override {
    if (appending_ && !read_handle_.valid()) return 0;
    const HANDLE from = appending_ ? read_handle_.get() : handle_.get();
    const DWORD want = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
    DWORD got = 0;
    if (!ReadFile(from, buffer, want, &got, nullptr)) {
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

  void close() {
    read_handle_.close();  // nothing was written through it
    const DWORD error = handle_.close();
    if (error != 0) {
      throw win32_failure(channel_, name_, kClose, error, FailureKind::cannot_close);
    }
  }

  // Empties an output opened and not yet written; devices and pipes have
  // nothing to empty.
  void empty() {
    if (GetFileType(handle_.get()) != FILE_TYPE_DISK) return;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size)) {
      throw win32_failure(channel_, name_, kCreate, GetLastError(), FailureKind::cannot_create);
    }
    if (size.QuadPart > 0 && !SetEndOfFile(handle_.get())) {
      throw win32_failure(channel_, name_, kCreate, GetLastError(), FailureKind::cannot_create);
    }
  }

  // Empty when the system cannot tell; such a file is held by no channel.
  const std::optional<FileIdentity>& identity() const { return identity_; }

  // A file that cannot be read here reads as ending with its last line end.
  // The read handle is put back at the file's start.
  bool ends_open() const {
    LARGE_INTEGER size{};
    if (!read_handle_.valid() || !GetFileSizeEx(read_handle_.get(), &size) || size.QuadPart == 0) {
      return false;
    }
    LARGE_INTEGER last_at{};
    last_at.QuadPart = size.QuadPart - 1;
    char last = '\n';
    DWORD got = 0;
    const bool read = SetFilePointerEx(read_handle_.get(), last_at, nullptr, FILE_BEGIN) &&
                      ReadFile(read_handle_.get(), &last, 1, &got, nullptr) && got == 1;
    SetFilePointerEx(read_handle_.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    return read && last != '\r' && last != '\n';
  }

  bool regular() const { return GetFileType(handle_.get()) == FILE_TYPE_DISK; }

 private:
  int channel_;
  std::string name_;
  FileHandle handle_;
  FileHandle read_handle_;
  std::optional<FileIdentity> identity_;
  bool appending_;
};

// What the name of an output stands for before it is opened.
struct OutputName {
  bool exists = false;     // a file or folder of that name exists
  bool directory = false;
  std::optional<FileIdentity> identity;  // of the existing file
};

class Win32Channels : public ChannelTable<ChannelFile, FileIdentity> {
  void open_file(int channel, const std::string& given, ChannelMode mode) override;
  std::optional<FileIdentity> look_before_output(const std::string& given) const override;
  std::optional<FileIdentity> screen_file_identity() const override;
  // Refuses `given` when the file `identity` is known and open on a channel.
  void refuse_if_known_held(int channel, const std::string& given,
                            const std::optional<FileIdentity>& identity) const {
    if (identity) refuse_if_held(channel, given, *identity);
  }
  FileHandle open_for_reading(int channel, const std::string& given, const std::wstring& path,
                              std::optional<FileIdentity>& identity);
  // With `read_handle`, the file is opened to append, and a disk file for
  // reading too.
  FileHandle open_for_writing(int channel, const std::string& given, const std::wstring& path,
                              std::optional<FileIdentity>& identity,
                              FileHandle* read_handle = nullptr);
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

void Win32Channels::open_file(int channel, const std::string& given, ChannelMode mode) {
  const std::wstring path = wide_name(given);
  std::optional<FileIdentity> identity;
  if (mode == ChannelMode::append) {
    FileHandle read_handle;
    FileHandle handle = open_for_writing(channel, given, path, identity, &read_handle);
    install(channel, given, mode, std::move(handle), identity, true, std::move(read_handle));
    return;
  }
  FileHandle handle = mode == ChannelMode::input
                          ? open_for_reading(channel, given, path, identity)
                          : open_for_writing(channel, given, path, identity);
  install(channel, given, mode, std::move(handle), identity);
}

std::optional<FileIdentity> Win32Channels::screen_file_identity() const {
  const HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
  if (screen == nullptr || screen == INVALID_HANDLE_VALUE) return std::nullopt;
  if (GetFileType(screen) != FILE_TYPE_DISK) return std::nullopt;
  FileIdentity found;
  if (identity_of(screen, found)) return found;
  // A standard handle that a POSIX parent passed on through a compatibility
  // layer may answer only for its file id, with no volume.
  FILE_ID_INFO id{};
  if (!GetFileInformationByHandleEx(screen, FileIdInfo, &id, sizeof id)) return std::nullopt;
  std::uint64_t index = 0;
  std::memcpy(&index, id.FileId.Identifier, sizeof index);
  found.volume = static_cast<DWORD>(id.VolumeSerialNumber);
  found.index_high = static_cast<DWORD>(index >> 32);
  found.index_low = static_cast<DWORD>(index);
  found.volume_known = id.VolumeSerialNumber != 0;
  return found;
}

std::optional<FileIdentity> Win32Channels::look_before_output(const std::string& given) const {
  const OutputName output = look_at_output(wide_name(given));
  if (output.directory) {
    throw ChannelFailure(0, given, kCreate, std::strerror(EISDIR), FailureKind::cannot_create);
  }
  return output.identity;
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

// Nothing is created before the file is known to be neither a
// file open on another channel (the capture comes out of a run unchanged even
// when an output name leads to it) nor one that another run writes.
FileHandle Win32Channels::open_for_writing(int channel, const std::string& given,
                                           const std::wstring& path,
                                           std::optional<FileIdentity>& identity,
                                           FileHandle* read_handle) {
  const OutputName output = look_at_output(path);
  if (output.directory) {
    throw ChannelFailure(channel, given, kCreate, std::strerror(EISDIR),
                         FailureKind::cannot_create);
  }
  refuse_if_known_held(channel, given, output.identity);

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
  if (read_handle == nullptr) return handle;  // ChannelTable empties it
  // Appended to: written after its last byte, and a disk file read from its
  // start through a handle of its own, which lets this one write.
  if (!SetFilePointerEx(handle.get(), LARGE_INTEGER{}, nullptr, FILE_END)) {
    throw win32_failure(channel, given, kCreate, GetLastError(), FailureKind::cannot_create);
  }
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return handle;
  *read_handle = FileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!read_handle->valid()) {
    throw win32_failure(channel, given, kOpenForReading, GetLastError(), FailureKind::cannot_open);
  }
  FileIdentity read_identity;
  if (identity && identity_of(read_handle->get(), read_identity) && !(read_identity == *identity)) {
    throw ChannelFailure(channel, given, kOpenForReading, "it was replaced while it was opened",
                         FailureKind::cannot_open);
  }
  return handle;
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
