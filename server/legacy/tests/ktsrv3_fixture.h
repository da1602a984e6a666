// KtSrv3 loaded by name as its clients load it, with a session and a small
// 3.x infobase of books, chapters and verses opened through it: the
// fixture of the tests of binders, pages and queries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"

namespace kelto::legacy {

// Levels in level order: Normal (the verses), Book, Chapter.
inline constexpr uint32_t kBooksNormal = 50, kBooksBook = 1, kBooksChapter = 2;

// The records of the books infobase: key, level and text.
inline std::vector<testing::TestRecord> BooksRecords() {
  return {
      {{1}, kBooksBook, "Book one."},
      {{1, 1}, kBooksChapter, "Chapter one apple."},
      {{1, 1, 1}, kBooksNormal, "Apple pie is sweet."},
      {{1, 1, 2}, kBooksNormal, "Green tea and apple."},
      {{1, 2}, kBooksChapter, "Chapter two."},
      {{1, 2, 1}, kBooksNormal, "Red cat sat."},
      {{2}, kBooksBook, "Book two."},
      {{2, 1}, kBooksChapter, "Chapter three."},
      {{2, 1, 1}, kBooksNormal, "Apple pie again."},
      {{2, 1, 2}, kBooksNormal, "Dog and cat."},
  };
}

class KtSrv3Fixture : public LegacyTest {
 protected:
  void SetUp() override {
    module_ = sys::LoadModule("KtSrv3.dll");
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(api::SrvApi_Bind(&srv_, &Find, module_), nullptr);
    ASSERT_EQ(srv_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(srv_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
    path_ = MakeBooks(Path("books.nfo"), BooksRecords());
    uint32_t access = 0, cc = 0;
    ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                      nullptr, &cc, err_),
              0)
        << err_;
  }
  void TearDown() override {
    if (module_ == nullptr) return;
    if (ib_ != nullptr) srv_.Srv_CloseInfobase(ib_);
    if (session_ != nullptr) srv_.Srv_DestroySession(session_);
    srv_.Srv_Terminate();
    sys::FreeModule(module_);
  }

  // A 3.x infobase with the levels above, the reserved class items and the
  // records with their index.
  static std::string MakeBooks(const std::string& path, const std::vector<testing::TestRecord>& records) {
    testing::TestInfobase ib;
    ib.title = "Books";
    ib.levels = {{"Normal", kBooksNormal}, {"Book", kBooksBook}, {"Chapter", kBooksChapter}};
    const std::string made = testing::MakeTestInfobase(path, ib);
    testing::AddTestRecords(made, records);
    return made;
  }

  // The descriptors of this process open on the infobase's file.
  int OpenDescriptors() const { return DescriptorsOpenOn(path_); }

  // A new session with the infobase opened through it, in place of the
  // fixture's.
  void OpenAgain() {
    ASSERT_EQ(srv_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
    uint32_t access = 0, cc = 0;
    ASSERT_EQ(srv_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                      nullptr, &cc, err_),
              0)
        << err_;
  }

  static void* Find(void* module, const char* name) {
    return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
  }

  sys::ModuleHandle module_ = nullptr;
  api::SrvApi srv_{};
  api::SrvSession session_ = nullptr;
  api::SrvInfobase ib_ = nullptr;
  std::string path_;
  char err_[api::kSrvErrorBytes] = {};
};

}  // namespace kelto::legacy
