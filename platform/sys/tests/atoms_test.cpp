/*
 * Checks the global atom calls: string atoms are counted and matched without regard to case, while
 * integer atoms stand for their own number.
 */
#include "platform/sys/atoms.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sys/last_error.h"

namespace kelto::sys {
namespace {

TEST(Atoms, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  const Atom a = GlobalAddAtom("system");
  ASSERT_GE(a, 0xC000);
  EXPECT_EQ(GlobalAddAtom("SYSTEM"), a);
  EXPECT_EQ(GlobalFindAtom("System"), a);
  const Atom accented = GlobalAddAtom("\xC9t\xE9");
  EXPECT_EQ(GlobalFindAtom("\xE9T\xC9"), accented);  // 1252 letters too
  char name[16];
  EXPECT_EQ(GlobalGetAtomName(a, name, sizeof name), 6u);
  EXPECT_STREQ(name, "system");
  EXPECT_EQ(GlobalGetAtomName(a, name, 4), 3u);  // cut, still ended
  EXPECT_STREQ(name, "sys");
}

TEST(Atoms, TheLastReferenceDeletesTheAtom) {
  const Atom a = GlobalAddAtom("Perusa");
  // This add takes a second reference to the same atom despite the different case, so the first
  // delete below leaves it findable and the second removes it.
  GlobalAddAtom("perusa");
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtom("PERUSA"), a);
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtom("Perusa"), 0);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(GlobalDeleteAtom(a), a);  // no longer there
  EXPECT_EQ(AtomName(a), "");
}

TEST(Atoms, ZeroIsNoAtomAndIntegerAtomsNeedNoTable) {
  EXPECT_EQ(GlobalFindAtom(MakeIntAtom(0)), 0);
  EXPECT_EQ(GlobalAddAtom(MakeIntAtom(0)), 0);
  EXPECT_EQ(GlobalDeleteAtom(0), 0);  // nothing to delete, nothing found
  EXPECT_EQ(AtomName(0), "");
  EXPECT_EQ(GlobalAddAtom(MakeIntAtom(77)), 77);
  EXPECT_EQ(GlobalAddAtom("#77"), 77);
  EXPECT_EQ(AtomName(77), "#77");
  // 49152 is 0xC000, the lowest value a string atom may have here, so the number is refused and
  // not kept as a string, unlike "#7x" below.
  EXPECT_EQ(GlobalAddAtom("#49152"), 0);  // past the integer range
  const Atom not_a_number = GlobalAddAtom("#7x");
  EXPECT_GE(not_a_number, 0xC000);  // a string atom
  EXPECT_EQ(GlobalFindAtom("#7X"), not_a_number);
  EXPECT_EQ(GlobalAddAtom(""), 0);
  EXPECT_EQ(GlobalAddAtom(std::string(256, 'a').c_str()), 0);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // A name of 255 characters is still accepted; the 256 tried above is one too many.
  EXPECT_NE(GlobalAddAtom(std::string(255, 'a').c_str()), 0);
}

}  // namespace
}  // namespace kelto::sys
