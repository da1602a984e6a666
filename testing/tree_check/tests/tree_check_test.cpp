/*
 * Runs the source tree check over small fixture trees and compares what it reports with an exact
 * list. One test expects no problem from a tree that keeps the rules; a parameterised test takes
 * the faulty trees, whose expected problems are written out in the instantiation. Both go through
 * Problems, so wording, line numbers and order all count.
 */
#include "testing/tree_check/tree_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::testing {

namespace {

// Turns a fixture folder's name into formatted lines in the order CheckTree returns them, so a
// failed comparison prints readable text.
std::vector<std::string> Problems(const std::string& fixture) {
  std::vector<std::string> lines;
  for (const TreeProblem& p : CheckTree(std::string(TREE_CHECK_FIXTURES) + "/" + fixture))
    lines.push_back(FormatProblem(p));
  return lines;
}

// A tree that keeps every rule: includes downwards, tests including testing/,
// Qt in platform/ui, a language module only depended on, one function's checks
// sharing its number, tests reusing small numbers.
TEST(TreeCheck, TreeThatKeepsTheRulesPasses) {
  EXPECT_EQ(Problems("good"), std::vector<std::string>{});
}

// The fixture is both the folder's name and the test's name suffix, so it must be unique and hold
// only letters, digits and underscores.
struct Case {
  const char* fixture;
  std::vector<std::string> problems;
};

class TreeCheckFaults : public ::testing::TestWithParam<Case> {};

// The whole list is compared: one extra, missing or reordered problem fails the case.
TEST_P(TreeCheckFaults, ReportsEachFaultWhereItIs) {
  EXPECT_EQ(Problems(GetParam().fixture), GetParam().problems);
}

// One line may give several problems: in "locations", 1005 at a.cpp:10 is outside the file's part
// and outside the folder's ranges.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, TreeCheckFaults,
    ::testing::Values(
        Case{"wrong_include",
             {"lib/srvutil/server_pool.h:3: includes server/store/page_cache.h of server/store, "
              "which is not below "
              "lib/srvutil"}},
        Case{"src_include",
             {"server/query/src/plan.cpp:2: includes server/store/src/btree_page.h, inside another "
              "folder's src/",
              "server/query/src/plan.cpp:3: includes lib/srvutil/tests/caught_error.h, inside another "
              "folder's tests/"}},
        Case{"qt",
             {"controls/CMakeLists.txt:2: links Qt6::Widgets outside platform/ui",
              "lib/uiutil/draw.cpp:1: includes Qt outside platform/ui"}},
        Case{"linked_module",
             {"server/store/CMakeLists.txt:1: links IbxEnu4, a target of language: language "
              "modules are loaded by "
              "name"}},
        Case{
            "locations",
            {"server/store/src/a.cpp:7: location 2000 is also used at server/store/src/a.cpp:4",
             "server/store/src/a.cpp:9: location 2010 lies outside the file's part 2000-2009",
             "server/store/src/a.cpp:10: location 1005 lies outside the file's part 2000-2009",
             "server/store/src/a.cpp:10: location 1005 lies outside the ranges of server/store in "
             "lib/srvutil/server_error.h",
             "server/store/src/b.cpp:1: part 2005-2019 overlaps server/store/src/a.cpp's 2000-2009",
             "server/store/src/c.cpp:5: location 2045 lies outside the file's part 2030-2039 and "
             "2050-2059"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.fixture); });

}  // namespace

}  // namespace kelto::testing
