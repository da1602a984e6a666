// A second process for the KtSrv4 tests:
//
//   ktsrv4_helper notext PATH
//     makes an infobase without the built-in text field (as a damaged file
//     would be) and prints "made";
//   ktsrv4_helper users PATH
//     prints "users N" with the number of user slots in use in the file;
//   ktsrv4_helper commit PATH WORD
//     loads KtSrv4 by name, opens the infobase, sets its default partition
//     to {WORD, 0, 0, 0}, commits, prints "committed CC" with the change
//     counter the commit answered, and closes it.
//
//   ktsrv4_helper records PATH
//     opens the infobase itself and prints one line per record in document
//     order: "record W0 VERSION LEVEL TEXT" (the level's name or "-", the
//     stored text with code bytes as \xNN);
//   ktsrv4_helper write PATH TAG COUNT SEED
//     loads KtSrv4 by name, opens the infobase and creates COUNT records
//     with the texts "TAG I", committing after a random number of them
//     (seeded) and at the end; prints "wrote COUNT".
//   ktsrv4_helper term PATH WORD
//     opens the infobase itself and prints "term W0 W0 ..." with the first
//     words of the identifiers of the records that the index holds for the
//     text word (none: "term").
//   ktsrv4_helper group|field|level PATH NAME
//     loads KtSrv4 by name, opens the infobase, adds the group (or the text
//     field, or the level) NAME and
//     prints "added W0" with its identifier's first word; at the end of
//     its input it commits and prints "committed" (killed before, it never
//     commits).
//
// A failure prints "error CLASS TEXT" and exits with 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/messages.h"

#include "platform/sys/module.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/helper_main.h"
#include "server/api/srv_api.h"
#include "server/query/record_set.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"
#include "server/store/language_module.h"
#include "server/store/shared_file.h"
#include "server/store/user_slots.h"

namespace {

using namespace kelto;
using namespace kelto::api;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

int Fail(int32_t error_class, const char* err) {
  std::printf("error %d %s\n", error_class, err);
  std::fflush(stdout);
  return 1;
}

int Commit(const char* path, uint32_t word) {
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr) return Fail(11, "KtSrv4 could not be loaded");
  SrvApi api;
  if (const char* missing = SrvApi_Bind(&api, &Lookup, module)) return Fail(11, missing);
  char err[kSrvErrorBytes] = {};
  int32_t r = api.Srv_Initialize(1033, err);
  if (r != 0) return Fail(r, err);
  SrvSession session = nullptr;
  SrvInfobase ib = nullptr;
  uint32_t access = 0, cc = 0;
  const tagNFOID partition{{word, 0, 0, 0}};
  if ((r = api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err)) != 0 ||
      (r = api.Srv_OpenInfobaseEx(session, path, nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr, &cc,
                                  err)) != 0 ||
      (r = api.Srv_SetInfo(ib, &partition, nullptr, err)) != 0 ||
      (r = api.Srv_Commit(ib, nullptr, nullptr, &cc, err)) != 0)
    return Fail(r, err);
  std::printf("committed %u\n", unsigned(cc));
  std::fflush(stdout);
  api.Srv_DestroySession(session);
  api.Srv_Terminate();
  return 0;
}

int Write(const char* path, const std::string& tag, int count, unsigned seed) {
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr) return Fail(11, "KtSrv4 could not be loaded");
  SrvApi api;
  if (const char* missing = SrvApi_Bind(&api, &Lookup, module)) return Fail(11, missing);
  char err[kSrvErrorBytes] = {};
  int32_t r = api.Srv_Initialize(1033, err);
  if (r != 0) return Fail(r, err);
  SrvSession session = nullptr;
  SrvInfobase ib = nullptr;
  uint32_t access = 0;
  if ((r = api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err)) != 0 ||
      (r = api.Srv_OpenInfobaseEx(session, path, nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr, nullptr,
                                  err)) != 0)
    return Fail(r, err);
  std::srand(seed);
  const auto fail = [&](int32_t error_class) {
    Fail(error_class, err);
    api.Srv_DestroySession(session);
    api.Srv_Terminate();
    return 1;
  };
  for (int i = 0; i < count; ++i) {
    const std::string text = tag + " " + std::to_string(i);
    SrvRecord record = nullptr;
    if ((r = api.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, err)) != 0) return fail(r);
    r = api.Srv_WriteRecord(record, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                            1, nullptr, err);
    api.Srv_CloseRecord(record, nullptr, 0);
    if (r != 0) return fail(r);
    if (std::rand() % 4 == 0 && (r = api.Srv_Commit(ib, nullptr, nullptr, nullptr, err)) != 0) return fail(r);
  }
  if ((r = api.Srv_Commit(ib, nullptr, nullptr, nullptr, err)) != 0) return fail(r);
  std::printf("wrote %d\n", count);
  std::fflush(stdout);
  api.Srv_DestroySession(session);
  api.Srv_Terminate();
  return 0;
}

int AddNamed(char kind, const char* path, const char* name) {
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr) return Fail(11, "KtSrv4 could not be loaded");
  SrvApi api;
  if (const char* missing = SrvApi_Bind(&api, &Lookup, module)) return Fail(11, missing);
  char err[kSrvErrorBytes] = {};
  int32_t r = api.Srv_Initialize(1033, err);
  if (r != 0) return Fail(r, err);
  SrvSession session = nullptr;
  SrvInfobase ib = nullptr;
  tagNFOID id{};
  if ((r = api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err)) == 0 &&
      (r = api.Srv_OpenInfobaseEx(session, path, nullptr, nullptr, nullptr, nullptr, nullptr, &ib, nullptr, nullptr,
                                  err)) == 0 &&
      (r = kind == 'f'   ? api.Srv_AddField(ib, name, 1, 0, nullptr, 0, 0, &id, nullptr, err)
           : kind == 'l' ? api.Srv_AddLevel(ib, name, nullptr, nullptr, nullptr, nullptr, 0, &id, nullptr, err)
                         : api.Srv_AddItem(ib, kSrvTypeGroup, name, 0, &id, nullptr, err)) == 0) {
    std::printf("added %u\n", unsigned(id.w[0]));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    if ((r = api.Srv_Commit(ib, nullptr, nullptr, nullptr, err)) == 0) std::printf("committed\n");
  }
  if (r != 0) Fail(r, err);
  std::fflush(stdout);
  if (session != nullptr) api.Srv_DestroySession(session);
  api.Srv_Terminate();
  return r != 0 ? 1 : 0;
}

void PrintRecords(const char* path) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "reader");
  store::Container& c = ib->change_container();
  std::vector<std::pair<RecordId, RecordId>> ids;
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
    auto& rec = static_cast<store::RecordItem&>(*item).rec();
    ids.emplace_back(rec.id, rec.level);
  }
  store::ItemRange_FreeChain(range);
  for (const auto& [id, level] : ids) {
    std::string text;
    for (uint8_t b : ib->Infobase_ReadRecordText(id)) {
      char hex[8];
      if (b >= 32 && b < 127 && b != '\\') {
        text += static_cast<char>(b);
      } else {
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        text += hex;
      }
    }
    const bool leveled = (level.w[0] | level.w[1] | level.w[2] | level.w[3]) != 0;
    std::printf("record %u %u %s %s\n", unsigned(id.w[0]), unsigned(ib->Infobase_GetRecordVersion(id)),
                leveled ? ib->Level_GetName(level).c_str() : "-", text.c_str());
  }
}

void PrintTerm(const char* path, const char* word) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "reader");
  store::Container& c = ib->change_container();
  store::TextTermItem t(&c);
  store::TextTermItem_Set(t, &c, ib->text_field());
  uint8_t key[256];
  int32_t n = 0;
  store::LanguageModule& lm = ib->Infobase_GetLanguageModule();
  {
    store::LanguageModuleLock hold(lm.lock());
    lm.nl().to_sort_key(word, int32_t(std::strlen(word)), 0, key, int32_t(sizeof key), &n);
  }
  store::TextTermItem_SetKey(t, reinterpret_cast<const char*>(key), size_t(n));
  std::vector<store::Tumbler> positions;
  if (store::Item_Load(t, store::kIndex0) == 1 && t.rec().count != 0 && t.rec().set.page != 0) {
    query::RecordSet set;
    set.Load(t.level() ? *t.level() : c, t.rec().set);
    if (set.Rewind()) do {
        store::Tumbler at;
        set.CopyCurrent(&at);
        positions.push_back(at);
      } while (set.Next());
  }
  // Positions to identifiers, through the records by position.
  std::string line = "term";
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
    auto& rec = static_cast<store::RecordItem&>(*item).rec();
    for (const store::Tumbler& p : positions)
      if (store::Tumbler_Compare(p, rec.position) == 0) line += " " + std::to_string(rec.id.w[0]);
  }
  store::ItemRange_FreeChain(range);
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "notext") == 0) {
    return kelto::api::testing::HelperMain([&] {
      InfobaseCreateOptions options;
      options.title = "Damaged";
      options.with_text_field = false;
      try {
        Zezuvaze::Create(argv[2], options);
      } catch (const srv::ServerError& e) {
        // The create reads its definitions back and finds the field missing.
        if (e.message_id() != kMsgMissingTextField) throw;
      }
      std::printf("made\n");
      return 0;
    });
  }
  if (argc == 3 && std::strcmp(argv[1], "users") == 0) {
    return kelto::api::testing::HelperMain([&] {
      store::SharedInfobaseFile* f = store::IbFile_OpenByName(argv[2], store::kKindInfobase, store::OpenMode::kRead);
      const uint32_t users = store::IbFile_CountSlotUsers(*f, false, 0);
      store::IbFile_Release(*f, store::OpenMode::kRead);
      std::printf("users %u\n", unsigned(users));
      return 0;
    });
  }
  if (argc == 4 && std::strcmp(argv[1], "commit") == 0)
    return Commit(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 3 && std::strcmp(argv[1], "records") == 0) {
    return kelto::api::testing::HelperMain([&] {
      PrintRecords(argv[2]);
      return 0;
    });
  }
  if (argc == 4 && std::strcmp(argv[1], "term") == 0) {
    return kelto::api::testing::HelperMain([&] {
      PrintTerm(argv[2], argv[3]);
      return 0;
    });
  }
  if (argc == 4 &&
      (std::strcmp(argv[1], "group") == 0 || std::strcmp(argv[1], "field") == 0 || std::strcmp(argv[1], "level") == 0))
    return AddNamed(argv[1][0], argv[2], argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "write") == 0)
    return Write(argv[2], argv[3], std::atoi(argv[4]), static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  std::fprintf(stderr, "usage: ktsrv4_helper notext PATH | users PATH | commit PATH WORD\n");
  return 2;
}
