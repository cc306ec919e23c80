// The channels over a Windows file system, on real files in a folder of the
// test's own: names in any letter case, the same-file rule, the lock that
// keeps a second writer out, and the reasons of failures.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "channels.h"
#include "test_support.h"
#include "win32/win32_layer.h"

namespace linksift {
namespace {

// Runs the channels of make_win32_channels on real files and compares the bytes left on disk and
// the failures raised. Each fixture test gets a new folder under the temporary path; it prepares
// files with plain streams, works on them through channels_, and reads them back. second_ plays a
// competing run within the same process. Tear-down lets go of both channel sets before it deletes
// the files and the folder. The last test needs no folder, as it only turns error numbers into
// reasons.
class Win32FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    wchar_t name[MAX_PATH];
    ASSERT_NE(GetTempFileNameW(temp, L"lsf", 0, name), 0u);
    // GetTempFileNameW with 0 as its number also creates the file, which has to go before a folder
    // can take the same name.
    DeleteFileW(name);
    ASSERT_TRUE(CreateDirectoryW(name, nullptr));
    dir_ = name;
    for (wchar_t c : dir_) prefix_ += static_cast<char>(c);  // the folder's name is ASCII
    prefix_ += '\\';
    channels_ = make_win32_channels();
  }

  void TearDown() override {
    // Files still open here could keep Windows from deleting them, so the channels go first.
    // second_ is null in tests that never set it, and resetting it then does nothing.
    channels_.reset();
    second_.reset();
    WIN32_FIND_DATAW found;
    const std::wstring pattern = dir_ + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring entry = dir_ + L"\\" + found.cFileName;
        // DeleteFileW refuses a read-only file, so the attributes are cleared first. The directory
        // test below uses the flags the search had already fetched.
        SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(entry.c_str());
        } else {
          DeleteFileW(entry.c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    // Only an empty folder can be removed, and an open search handle would hold on to it, so this
    // comes after the loop and FindClose.
    RemoveDirectoryW(dir_.c_str());
  }

  std::string path(const std::string& name) const { return prefix_ + name; }
  std::wstring wide(const std::wstring& name) const { return dir_ + L"\\" + name; }

  void write(const std::string& name, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before a channel opens it. Binary mode keeps CR and LF as given.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The failure that `action` raises; fails the test when it raises none.
  template <typename Action>
  ChannelFailure failure_of(Action action) {
    try {
      action();
    } catch (const ChannelFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "no failure";
    // ADD_FAILURE records the failure but does not leave the function, so the caller still needs a
    // value to go on with.
    return ChannelFailure(0, "", "", "");
  }

  std::wstring dir_;
  // The same folder as dir_ in narrow characters, with a backslash at its end: the channels take
  // byte names, the direct Windows calls wide ones.
  std::string prefix_;
  std::unique_ptr<TextChannels> channels_;
  std::unique_ptr<TextChannels> second_;
};

TEST_F(Win32FilesTest, LinesInAndOutWithTheirBytesAsTheyAre) {
  // The 22 bytes take in the NUL before the x and the literal's own closing NUL; neither appears
  // in the expected output.
  write("Capture.TXT", std::string("www.a.org\r\n\x81\xe1\0x\r\nlast", 22));
  // Any letter case.
  channels_->open_channel(1, path("capture.txt"), ChannelMode::input);
  channels_->open_channel(2, path("out.txt"), ChannelMode::output);
  while (!channels_->at_end(1)) channels_->write_line(2, channels_->read_line(1));
  channels_->write_text(2, "\xff");
  channels_->close_all();
  // The last line had no line end in the input and gets CR LF from write_line, while write_text
  // adds nothing after the FF.
  EXPECT_EQ(dump(read("out.txt")), dump("www.a.org\r\n\x81\xe1x\r\nlast\r\n\xff"));
}

TEST_F(Win32FilesTest, NamesAreCodePage437Bytes) {
  channels_->open_channel(2, path("f\x81r.txt"), ChannelMode::output);
  channels_->write_line(2, "x");
  channels_->close_channel(2);
  // Byte 81 is U+00FC in code page 437. Asking Windows for the wide name directly checks the name
  // on disk without going through the channels' own conversion.
  EXPECT_NE(GetFileAttributesW(wide(L"f\u00fcr.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32FilesTest, AnOutputIsEmptiedOnlyWhenItMayBeWritten) {
  write("links2.txt", "old content\r\n");
  channels_->open_channel(2, path("links2.txt"), ChannelMode::output);
  EXPECT_EQ(read("links2.txt"), "");
  channels_->write_line(2, "new");

  // A second run is turned away and leaves the file as the first one has it.
  second_ = make_win32_channels();
  // The other letter case shows that the lock holds for the file and not for the spelling of its
  // name; the message repeats the name as the second run gave it.
  const ChannelFailure busy = failure_of(
      [&] { second_->open_channel(2, path("LINKS2.TXT"), ChannelMode::output); });
  EXPECT_EQ(busy.kind(), FailureKind::busy);
  EXPECT_EQ(std::string(busy.what()),
            path("LINKS2.TXT") + ": cannot lock: another process is writing it");
  channels_->close_all();
  // Had the refused open emptied the file or written to it, the first run's line would not stand
  // here alone.
  EXPECT_EQ(read("links2.txt"), "new\r\n");

  // Once closed, the file may be written again.
  second_->open_channel(2, path("links2.txt"), ChannelMode::output);
  second_->close_all();
  EXPECT_EQ(read("links2.txt"), "");
}

TEST_F(Win32FilesTest, TheSameFileUnderAnotherNameIsRefused) {
  write("links.txt", "capture\r\n");
  channels_->open_channel(1, path("links.txt"), ChannelMode::input);
  const ChannelFailure capture = failure_of(
      [&] { channels_->open_channel(2, path("LINKS.TXT"), ChannelMode::output); });
  EXPECT_EQ(capture.kind(), FailureKind::refused);
  // The reason names the channel that already has the file and the name it was opened under, not
  // the spelling that was refused.
  EXPECT_EQ(capture.reason(), same_file_reason(1, path("links.txt")));
  const ChannelFailure checked =
      failure_of([&] { channels_->check_outputs({path("out.txt"), path("Links.txt")}); });
  EXPECT_EQ(checked.kind(), FailureKind::refused);
  EXPECT_EQ(read("links.txt"), "capture\r\n");

  write("out.txt", "");
  const ChannelFailure twice =
      failure_of([&] { channels_->check_outputs({path("out.txt"), path("OUT.TXT")}); });
  EXPECT_EQ(twice.kind(), FailureKind::refused);
  // Here two outputs of one call clash with each other, so the reason is built with 0 and the
  // first of the two names instead of an open channel's number.
  EXPECT_EQ(twice.reason(), same_file_reason(0, path("out.txt")));
}

TEST_F(Win32FilesTest, FailuresSayWhatTheSystemSaid) {
  ASSERT_TRUE(CreateDirectoryW(wide(L"folder").c_str(), nullptr));
  static const struct {
    const char* name;
    ChannelMode mode;
    FailureKind kind;
    const char* text;  // after the name
  } cases[] = {
      {"missing.txt", ChannelMode::input, FailureKind::cannot_open,
       ": cannot open for reading: No such file or directory"},
      {"nofolder\\x.txt", ChannelMode::input, FailureKind::cannot_open,
       ": cannot open for reading: No such file or directory"},
      {"folder", ChannelMode::input, FailureKind::cannot_open,
       ": cannot open for reading: Is a directory"},
      {"folder", ChannelMode::output, FailureKind::cannot_create,
       ": cannot create: Is a directory"},
      {"nofolder\\x.txt", ChannelMode::output, FailureKind::cannot_create,
       ": cannot create: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Every case must fail, so channel 4 stays free for the next one. Windows has separate errors
    // for a missing file and a missing folder on the way to it; both must read the same.
    const ChannelFailure failure =
        failure_of([&] { channels_->open_channel(4, path(c.name), c.mode); });
    EXPECT_EQ(failure.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(failure.what()), path(c.name) + c.text);
  }
  // A Windows path ends at its first NUL, so this name would otherwise reach the system as a plain
  // "a". The explicit length of 3 keeps the NUL in the string.
  const ChannelFailure nul = failure_of(
      [&] { channels_->open_channel(4, std::string("a\0b", 3), ChannelMode::output); });
  EXPECT_EQ(nul.kind(), FailureKind::cannot_create);
  const ChannelFailure folder = failure_of([&] { channels_->check_outputs({path("FOLDER")}); });
  // The check made ahead of opening gives the same text as the open itself, with the name in the
  // letter case it was given.
  EXPECT_EQ(std::string(folder.what()), path("FOLDER") + ": cannot create: Is a directory");
}

TEST(Win32Errors, ReasonsReadAsOnEveryOtherSystem) {
  static const struct {
    unsigned long error;
    const char* reason;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "No such file or directory"},
      {ERROR_ACCESS_DENIED, "Permission denied"},
      {ERROR_DISK_FULL, "No space left on device"},
      {ERROR_HANDLE_DISK_FULL, "No space left on device"},
      {ERROR_WRITE_PROTECT, "Read-only file system"},
      {12345, "system error 12345"},
  };
  for (const auto& c : cases) {
    // Both disk-full errors share one reason, and a number without a wording of its own is shown
    // as it is, as 12345 is.
    EXPECT_EQ(win32_failure(2, "x", "cannot write", c.error).reason(), c.reason) << c.error;
  }
}

}  // namespace
}  // namespace linksift
