// The scratch arena and the wildcard comparisons.
#include <gtest/gtest.h>

#include "server/legacy/v3_scratch.h"

namespace kelto::legacy {
namespace {

TEST(V3Scratch, CrossesBlocksAndReusesTheSpare) {
  V3ScratchArena arena;
  void* a = arena.Alloc(3000);
  const void* first = arena.current_block();
  void* b = arena.Alloc(100);
  EXPECT_EQ(arena.current_block(), first);
  EXPECT_EQ(static_cast<char*>(a) - static_cast<char*>(b), 104);  // below, rounded to 8
  // Does not fit what is left: a new block.
  void* c = arena.Alloc(2000);
  const void* second = arena.current_block();
  EXPECT_NE(second, first);
  arena.Free(2000);
  // Back in the first block with its old top; the second is the spare.
  EXPECT_EQ(arena.current_block(), first);
  EXPECT_EQ(arena.spare_block(), second);
  void* b2 = arena.Alloc(8);
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(b2), 8);
  arena.Free(8);
  // Crossing again takes the spare block.
  void* c2 = arena.Alloc(2000);
  EXPECT_EQ(arena.current_block(), second);
  EXPECT_EQ(c2, c);
  EXPECT_EQ(arena.spare_block(), nullptr);
  arena.Free(2000);
  arena.Free(100);
  arena.Free(3000);
  EXPECT_EQ(arena.current_block(), nullptr);
}

TEST(V3Scratch, ScopesNest) {
  V3ScratchScope outer(64);
  {
    V3ScratchScope inner(4000);
    EXPECT_NE(inner.get(), outer.get());
  }
  V3ScratchScope again(16);
  EXPECT_EQ(static_cast<char*>(outer.get()) - static_cast<char*>(again.get()), 16);
}

TEST(V3Wildcard, CaseSensitive) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a*b", "ab", true},       {"a*b", "axxb", true},   {"a?b", "axb", true},
      {"a?b", "ab", false},      {"a?b", "axxb", false},  {"*", "", true},
      {"abc*", "abc", true},     {"a*c*e", "abcde", true}, {"a*c", "abcb", false},
      {"A*B", "ab", false},      {"", "", true},          {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V3Wildcard_Compare(c.pattern, c.text) == 0, c.match) << c.pattern << " " << c.text;
  }
  EXPECT_EQ(V3Wildcard_Compare(nullptr, "a"), kV3WildcardMissing);
  EXPECT_EQ(V3Wildcard_Compare("a", nullptr), kV3WildcardMissing);
  EXPECT_EQ(V3Wildcard_Compare("b", "a"), 1);
}

TEST(V3Wildcard, NoCase) {
  EXPECT_EQ(V3Wildcard_CompareNoCase("*", "anything"), 0);
  EXPECT_EQ(V3Wildcard_CompareNoCase("A*B", "axxb"), 0);
  EXPECT_EQ(V3Wildcard_CompareNoCase("a?b", "AXB"), 0);
  EXPECT_EQ(V3Wildcard_CompareNoCase("abc**", "ABC"), 0);
  // A mismatch of a pattern with wildcards answers 0x8000; without them the
  // unfolded character difference.
  EXPECT_EQ(V3Wildcard_CompareNoCase("a?c", "abd"), kV3WildcardMissing);
  EXPECT_EQ(V3Wildcard_CompareNoCase("abd", "abc"), 1);
}

}  // namespace
}  // namespace kelto::legacy
