/*
 * Checks the last-error value that the platform layer keeps for each thread, and the two
 * translations around it: errno to a Windows error code, and code to English text. The tests share
 * no fixture, and each sets the value it reads back. The last test ties the two translations
 * together.
 */
#include "platform/sys/last_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace kelto::sys {

namespace {

TEST(LastError, IsPerThreadAndStartsAtZero) {
  sys::SetLastError(sys::kErrorLockViolation);
  // Starts at 99 so that the 0 expected below can only come from the other thread's own read.
  uint32_t seen_in_other = 99;
  std::thread other([&] {
    seen_in_other = sys::GetLastError();
    sys::SetLastError(sys::kErrorAccessDenied);
  });
  // The join makes seen_in_other readable here and ensures the other thread has already stored its
  // own code when this thread's value is checked.
  other.join();
  EXPECT_EQ(seen_in_other, 0u);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
}

TEST(LastError, MapsErrno) {
  struct Case {
    int err;
    uint32_t code;
  };
  const Case cases[] = {
      {0, 0},         {ENOENT, 2},   {ENOTDIR, 3},       {EACCES, 5},    {EPERM, 5},
      {EROFS, 5},     {EBADF, 6},    {ENOMEM, 8},        {EBUSY, 32},    {ETXTBSY, 32},
      {EAGAIN, 33},   {EDEADLK, 33}, {EEXIST, 80},       {EMFILE, 4},    {ENFILE, 4},
      {ENOSPC, 112},  {EDQUOT, 112}, {EINVAL, 87},       {ENAMETOOLONG, 206},
      {ETIMEDOUT, 1460}, {ENOTEMPTY, 145}, {EIO, 1117},  {ERANGE, 122},  {EHOSTDOWN, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::ErrorFromErrno(c.err), c.code) << "errno " << c.err;
    sys::SetLastErrorFromErrno(c.err);
    EXPECT_EQ(sys::GetLastError(), c.code) << "errno " << c.err;
  }
  // The overload without an argument takes the current errno, so nothing that could change errno
  // may come between these two lines.
  errno = ENOENT;
  sys::SetLastErrorFromErrno();
  EXPECT_EQ(sys::GetLastError(), sys::kErrorFileNotFound);
}

TEST(LastError, SystemTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion "
           "of the file."},
      {80, "The file exists."},
      {82, "The directory or file cannot be created."},
      {112, "There is not enough space on the disk."},
      {126, "The specified module could not be found."},
      {183, "Cannot create a file when that file already exists."},
      {258, "The wait operation timed out."},
      {1460, "This operation returned because the timeout period expired."},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(sys::ErrorText(c.code), c.text) << c.code;
    EXPECT_STREQ(sys::FindErrorText(c.code), c.text) << c.code;
  }
  // For a code without a text, such as 7, FindErrorText returns null while ErrorText still gives a
  // non-empty string.
  EXPECT_EQ(sys::FindErrorText(7), nullptr);
  EXPECT_EQ(sys::FindErrorText(0xFFFFFFFFu), nullptr);
  EXPECT_GT(std::strlen(sys::ErrorText(7)), 0u);
}

TEST(LastError, EveryMappedCodeHasText) {
  // Covers unassigned errno numbers too, so a mapping to a code that has no text fails here.
  for (int err = 0; err < 200; ++err)
    EXPECT_NE(sys::FindErrorText(sys::ErrorFromErrno(err)), nullptr) << "errno " << err;
}

}  // namespace

}  // namespace kelto::sys
