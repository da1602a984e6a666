// An infobase container over a file of the test, with one level open the
// way the infobase object keeps one between saves: Save commits it (the
// outermost level, which writes the file) and opens the next.
#pragma once

#include <string>

#include "server/store/infobase_container.h"
#include "server/store/shared_file.h"

namespace kelto::store {

class TestInfobase {
 public:
  // Creates the file (open mode 4) or opens it at the access level.
  TestInfobase(const std::string& path, bool create, int level = 1, const char* user = "test") {
    SharedInfobaseFile* f = create ? IbFile_CreateByName(path, kKindInfobase, "test")
                                   : IbFile_OpenByName(path, kKindInfobase, static_cast<OpenMode>(level));
    container.Open(*f, nullptr, user, false, create ? 4 : level, false);
    container.Begin();
  }

  void Save() {
    container.Commit();
    container.Begin();
  }

  SharedInfobaseFile& file() { return *container.file(); }

  InfobaseContainer container;  // what was not saved is rolled back when it goes
};

}  // namespace kelto::store
