/*
 * Checks the text, class, location and message number that an error carries, and how its text is
 * cut to fit. Suffix calls ServerError_AppendCode directly, while the other tests raise inside a
 * lambda and let testing::Caught hand the error back. A system code comes from the last error, so
 * it has to be set before the raise.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/srvutil/server_error.h"
#include "platform/sys/last_error.h"
#include "testing/caught.h"

namespace kelto::srv {

namespace {

std::string Suffix(size_t room, int32_t error_class, uint32_t sys_code, uint32_t location) {
  char buffer[600];
  // The suffix is written from the start of the span whatever it held, and the fill makes a
  // missing terminator or an unwanted write show.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  ServerError_AppendCode(std::span<char>(buffer, room), error_class, sys_code, location);
  // Without room nothing is terminated, so the buffer must not be read as a string.
  if (room == 0) return buffer[0] == 'x' ? "<untouched>" : "<written>";
  return buffer;
}

TEST(ServerErrorSuffix, Table) {
  // The brackets hold location and class, then a slash and the system code if it is not 0. A room
  // of 6 leaves 5 characters and the terminator.
  struct Case {
    size_t room;
    int32_t error_class;
    uint32_t sys_code;
    uint32_t location;
    const char* expected;
  } cases[] = {
      {600, 1, 0, 1402, "\n\n(1402,1)"},
      {600, 5, 2, 77, "\nThe system cannot find the file specified. \n\n(77,5/2)"},
      {600, 1, 987654, 3, "\n\n(3,1/987654)"},  // a code the system has no text for
      {6, 1, 0, 1402, "\n\n(14"},                 // cut to the room, terminated
      {1, 1, 0, 1402, ""},
      {0, 1, 0, 1402, "<untouched>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Suffix(c.room, c.error_class, c.sys_code, c.location), c.expected) << c.expected;
}

TEST(ServerErrorRaise, LiteralTextsAndTheBracketRule) {
  ServerError e = testing::Caught([] { ServerError_ThrowText(1, kNoSysError, 30, "Can't open %1!s!", "IBXENU4.DLL"); });
  EXPECT_EQ(e.view(), "Can't open IBXENU4.DLL\n\n(30,1)");
  EXPECT_EQ(e.location(), 30u);
  EXPECT_EQ(e.error_class(), 1);

  // A text that ends in ")" passes unchanged: raising a caught text again
  // keeps its one suffix.
  ServerError again = testing::Caught([&] { ServerError_ThrowText(4, kNoSysError, 31, e.view()); });
  EXPECT_EQ(again.view(), e.view());
  EXPECT_EQ(again.error_class(), 4);

  sys::SetLastError(5);
  ServerError with_sys = testing::Caught([] { ServerError_ThrowText(1, kSysError, 32, "Failed"); });
  EXPECT_EQ(with_sys.view(), "Failed\nAccess is denied. \n\n(32,1/5)");

  ServerError empty = testing::Caught([] { ServerError_ThrowText(2, kNoSysError, 33, ""); });
  EXPECT_EQ(empty.view(), "\n\n(33,2)");
}

TEST(ServerErrorRaise, LongTextsAreCutAndTerminated) {
  std::string long_text(700, 'a');
  ServerError e = testing::Caught([&] { ServerError_ThrowText(1, kNoSysError, 34, "%1!s!", long_text); });
  EXPECT_EQ(e.view(), std::string(512, 'a'));  // no room is left for the suffix

  ServerError copy;
  ServerError_Copy(copy, e);
  // The raised error holds 512 characters, but a copy gives one up for the terminator.
  EXPECT_EQ(copy.view().size(), 511u);
  EXPECT_EQ(copy.location(), 34u);

  char buffer[512];
  EXPECT_EQ(ServerError_CopyText(e, buffer), 1);
  EXPECT_EQ(std::string(buffer).size(), 511u);
  char small[8];
  ServerError_CopyText(e, small);
  EXPECT_EQ(std::string(small), "aaaaaaa");
}

TEST(ServerErrorRaise, WithoutAMessageModuleTheTextIsTheSuffix) {
  ServerError e = testing::Caught([] { ServerError_Throw(1, kNoSysError, 35, 4108, "someone"); });
  EXPECT_EQ(e.view(), "\n\n(35,1)");
  // The number survives even though its text could not be found.
  EXPECT_EQ(e.message_id(), 4108u);
  char buffer[512];
  // Formatting without raising returns the class it was given.
  EXPECT_EQ(ServerError_Format(buffer, 3, kNoSysError, 36, 4108, "someone"), 3);
  EXPECT_STREQ(buffer, "\n\n(36,3)");
}

}  // namespace

}  // namespace kelto::srv
