// The size handles' hit codes and drawing, the prefix comparison and the
// sorted string list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/uiutil/helpers.h"

namespace kelto::uiutil {
namespace {

using namespace kelto::ui;

TEST(SizeHandles, HitCodesOverTheRectangle) {
  // The right and bottom edges lie outside. The middle handle starts at (100 + 200 - 6) / 2 = 147
  // and covers 147 to 152, and the last column covers 194 to 199.
  const RECT r{100, 100, 200, 160};  // handles of 6: columns 100, 147, 194; rows 100, 127, 154
  // Codes add up by side: 1 top, 2 bottom, 4 left, 8 right, so the bottom right corner is 2 + 8 =
  // 10. The border between handles gives 16, the inside 32 and a point outside 0.
  struct Case {
    int x, y, code;
  } cases[] = {
      {100, 100, 5},  {102, 104, 5},  {150, 101, 1},  {199, 100, 9},  {120, 100, 16}, {170, 105, 16},
      {100, 130, 4},  {150, 130, 32}, {197, 128, 8},  {120, 130, 32}, {100, 159, 6},  {149, 155, 2},
      {196, 157, 10}, {130, 158, 16}, {100, 115, 16}, {199, 145, 16}, {150, 115, 32}, {99, 130, 0},
      {200, 130, 0},  {150, 99, 0},   {150, 160, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SizeHandles_HitTest(&r, 6, c.x, c.y), c.code) << c.x << "," << c.y;
}

TEST(SizeHandles, DrawnTwiceTheyAreGone) {
  // Set before the first device context is asked for, so that Qt can run without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 64, 48);
  HGDIOBJ old = SelectObject(dc, bitmap);
  PatBlt(dc, 0, 0, 64, 48, WHITENESS);
  const RECT r{4, 4, 60, 44};
  auto pixels = [&] {
    std::vector<COLORREF> out;
    // Row by row, so pixel (x, y) is at index y * 64 + x.
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) out.push_back(GetPixel(dc, x, y));
    return out;
  };
  const std::vector<COLORREF> before = pixels();
  SizeHandles_Draw(&r, dc, 6, true);
  const std::vector<COLORREF> drawn = pixels();
  EXPECT_NE(drawn, before);
  EXPECT_NE(GetPixel(dc, 4, 4), before[4 * 64 + 4]);      // a corner handle
  EXPECT_EQ(GetPixel(dc, 32, 24), before[24 * 64 + 32]);  // the centre stays
  // The same rectangle, size and flag must be passed again, as the second drawing undoes the first
  // pixel by pixel.
  SizeHandles_Draw(&r, dc, 6, true);
  EXPECT_EQ(pixels(), before);
  // A bitmap must be out of its device context before it is deleted.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
}

TEST(CompareNoCase, ComparesThePrefixLowerCased) {
  EXPECT_EQ(CompareNoCase("ABCdef", "abcXYZ", 3), 0);
  EXPECT_LT(CompareNoCase("abc", "abd", 3), 0);
  EXPECT_GT(CompareNoCase("b", "A", 1), 0);
  EXPECT_EQ(CompareNoCase("\xC4rger", "\xE4RGER", 5), 0);  // 1252 letters too
  // The shorter text ends within the three characters, and its terminator sorts below "c".
  EXPECT_LT(CompareNoCase("ab", "abc", 3), 0);
}

TEST(StringList, SortsWithoutCaseAndStepsLikeAnIterator) {
  std::vector<std::string> texts{"delta", "Alpha", "charlie", "alpha", "Bravo"};
  std::vector<const char*> strings;
  for (const std::string& t : texts) strings.push_back(t.c_str());
  StringListIterator* it = nullptr;
  ASSERT_EQ(StringListIterator_Create(strings.data(), 5, &it), 0);
  // Create sorts the caller's own pointer array in place, so the order is read from there.
  std::vector<std::string> sorted(strings.begin(), strings.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Alpha", "alpha", "Bravo", "charlie", "delta"}));  // equal ones keep their order
  char buffer[kIteratorTextBytes];
  // A prefix is enough to find an entry; this makes index 2 the current one.
  EXPECT_EQ(StringListIterator_Find(it, "b", buffer), 0);
  EXPECT_STREQ(buffer, "Bravo");
  EXPECT_EQ(StringListIterator_Next(it, 0, buffer), 0);
  EXPECT_STREQ(buffer, "charlie");
  // The number counts entries to skip, not an index: from 3, one step plus one skipped lands on 1.
  EXPECT_EQ(StringListIterator_Prev(it, 1, buffer), 0);
  EXPECT_STREQ(buffer, "alpha");
  EXPECT_EQ(StringListIterator_Prev(it, 1, buffer), 2);  // not less than the current index
  EXPECT_STREQ(buffer, "alpha");
  EXPECT_EQ(StringListIterator_Last(it, 0, buffer), 0);
  EXPECT_STREQ(buffer, "delta");
  EXPECT_EQ(StringListIterator_Next(it, 0, buffer), 2);  // at the last: the current stays
  EXPECT_EQ(StringListIterator_Prev(it, 0, buffer), 0);
  EXPECT_STREQ(buffer, "charlie");
  EXPECT_EQ(StringListIterator_First(it, 1, buffer), 0);
  EXPECT_STREQ(buffer, "alpha");
  EXPECT_EQ(StringListIterator_Find(it, "zulu", buffer), 2);
  EXPECT_EQ(StringListIterator_First(it, 9, buffer), 2);
  StringListIterator_Destroy(it);
  StringListIterator_Destroy(nullptr);
}

}  // namespace
}  // namespace kelto::uiutil
