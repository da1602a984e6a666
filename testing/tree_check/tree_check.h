// The tree check: the rules of the source tree that no compiler sees, checked
// over a whole tree (the repository in the tests, a small fixture tree in the
// check's own tests).
//
// Includes. A folder (platform/sys, lib/srvutil, server/store, language, ...)
// includes only folders below it in the order platform/sys, the rest of
// platform, lib/text, lib/srvutil, testing, server/store, server/query,
// server/api and server/legacy, server/front, manager, language, lib/uiutil,
// controls, filters, objects, shell, app, tools, then bench and fuzz (which,
// like tests, may include testing/). Folders of one group (platform, server,
// filters) at the same place in the order may include each other. Tests may
// also include testing/; every folder may include the generated names of the
// message ids (lib/srvutil/messages.h). No folder includes another folder's
// src/, nor tests/ (but fuzz, which drives the code through the tests'
// fixtures). Nothing outside platform/ui includes or links Qt. Nothing
// outside language links a target that language builds: the servers load the
// language modules by name.
//
// Error locations. A raise site is a call that passes a literal number as a
// parameter named `location` (ServerError_Throw and every helper declared so).
// Outside tests, a number is used in one function only; it lies in one of
// its folder's ranges in lib/srvutil/server_error.h, and inside its file's
// part when the file's opening comment names one ("Locations 2100-2149.");
// the parts of one folder's files do not overlap.
//
// Skipped: folders named "fixtures" (the check's own bad trees), build
// folders and folders outside the source folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelto::testing {

struct TreeProblem {
  std::string file;  // relative to the root, with '/'
  int line = 0;      // from 1; 0 when it concerns the whole file
  std::string what;
};

std::vector<TreeProblem> CheckTree(const std::filesystem::path& root);

// "file:line: what"
std::string FormatProblem(const TreeProblem& problem);

}  // namespace kelto::testing
