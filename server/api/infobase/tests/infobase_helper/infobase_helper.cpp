// A second process for the infobase tests:
//
//   infobase_helper dump PATH [NAME...]
//     opens the infobase shared and prints its language, its records in
//     document order ("record POSITION LEVEL TEXT"), its record entries per
//     index, a hash of its preset, and for each NAME the level and the field
//     of that name;
//   infobase_helper write PATH TAG COUNT
//     opens it shared, writes the records TAG.1 to TAG.COUNT ("pTAG rN"),
//     one operation each, and saves once;
//   infobase_helper soak PATH TAG ROUNDS SEED [UNSAVED]
//     opens it shared and for each round, in one operation, appends the
//     record "pTAG aROUND" after the last position it knows of and inserts
//     "pTAG bROUND" between the records at 10 and 20, taking both positions
//     from the infobase object as every other user does at the same time;
//     waits a moment, saves (a save that meets another user's newer pages
//     is refreshed and tried again) and checks that its own saved records
//     read back once each, printing "saved ROUND"; then makes UNSAVED rounds
//     more without saving, prints "unsaved" and waits to be killed;
//   infobase_helper take PATH USER PREVIOUS NEXT (save|hold|keep)
//     opens it shared as USER, takes a position between the one-component
//     positions PREVIOUS and NEXT (0: none), writes the record "USER" there
//     and prints "position P"; then saves and prints "saved", or holds the
//     position unsaved and waits to be killed; "keep" saves, locks the
//     position again as it was held between the save's commit and the
//     release of its lock, prints "saved" and waits to be killed there;
//   infobase_helper setnumber PATH NAME VALUE
//     opens it shared, writes the number setting NAME in one operation and
//     saves;
//   infobase_helper lockfile PATH
//     opens it shared, begins a change of its lock-control file (which holds
//     that file for this process alone), prints "locked" and waits to be
//     killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/helper_main.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/item.h"
#include "server/store/lock_control_file.h"
#include "server/store/lock_items.h"
#include "server/store/named_settings.h"

namespace {

using namespace kelto;
using namespace kelto::api;

uint64_t Hash(std::span<const uint8_t> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Appends a formatted line.
template <class... Args>
void Line(std::string& out, const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, args...);
  line.resize(static_cast<size_t>(n));
  out += line;
}

// Made in an operation that may run again after another user's commit: the
// text is printed once it ran through.
std::string Dump(Zezuvaze& ib, const std::vector<std::string>& names) {
  std::string out;
  Line(out, "language %s\n", ib.language_identifier().c_str());
  Line(out, "tag field %s\n", ib.tag_field().w[0] ? "yes" : "no");
  Line(out, "levels %d\n", ib.Infobase_GetLevelCount());
  Line(out, "max tumbler %u\n", ib.max_tumbler());
  for (const api::testing::RecordRead& r : api::testing::ReadRecords(ib))
    Line(out, "record %s %s %s\n", r.position.c_str(), r.level.c_str(), r.text.c_str());
  Line(out, "entries %u %u\n", store::Item_CountOfKind(store::kKindRecord, 0, ib.infobase_container()),
              store::Item_CountOfKind(store::kKindRecord, 1, ib.infobase_container()));
  Line(out, "preset %016llx\n", static_cast<unsigned long long>(Hash(ib.Infobase_GetPreset())));
  for (const std::string& name : names) {
    RecordId id{};
    if (ib.NamedItem_FindByName(name, kFieldClassField, &id)) {
      uint32_t type = 0, flags = 0;
      ib.NamedItem_ReadAttributes(id, &type, &flags);
      std::string stored;
      ib.NamedItem_GetName(id, &stored, nullptr);
      Line(out, "field %s %u %u\n", stored.c_str(), type, flags);
    } else {
      try {
        Line(out, "level %s %d\n", name.c_str(), ib.Infobase_FindLevel(ib.Level_FindByName(name)));
      } catch (const srv::ServerError& e) {
        if (Infobase_IsConflict(e)) throw;
        Line(out, "none %s %u\n", name.c_str(), e.message_id());
      }
    }
  }
  return out;
}

store::Tumbler OneComponent(uint32_t c) { return c ? api::testing::MakeTumbler({c}) : store::Tumbler{}; }

int Write(Zezuvaze& ib, uint32_t tag, uint32_t count) {
  const std::string prefix = "p" + std::to_string(tag) + " r";
  for (uint32_t r = 1; r <= count; ++r)
    ib.Infobase_RunOperation([&] {
      api::testing::WriteRecord(ib, api::testing::MakeTumbler({tag, r}), RecordId{}, prefix + std::to_string(r));
    });
  api::testing::SaveRetryingConflicts(ib);
  return 0;
}

// One round of the soak: an append and an insert between 10 and 20.
void SoakRound(Zezuvaze& ib, const std::string& prefix, uint32_t r) {
  ib.Infobase_RunOperation([&] {
    const store::Tumbler last = OneComponent(ib.max_tumbler());
    api::testing::WriteRecord(ib, ib.Infobase_NewRecordPosition(last, store::Tumbler{}), RecordId{},
                         prefix + "a" + std::to_string(r));
    api::testing::WriteRecord(ib, ib.Infobase_NewRecordPosition(OneComponent(10), OneComponent(20)), RecordId{},
                         prefix + "b" + std::to_string(r));
  });
}

int Soak(Zezuvaze& ib, uint32_t tag, uint32_t rounds, uint32_t seed, uint32_t unsaved) {
  std::mt19937 random(seed);
  const std::string prefix = "p" + std::to_string(tag) + " ";
  for (uint32_t r = 1; r <= rounds; ++r) {
    SoakRound(ib, prefix, r);
    usleep(random() % 3000);
    api::testing::SaveRetryingConflicts(ib);
    std::set<std::string> mine;
    uint32_t seen = 0;
    ib.Infobase_RunOperation([&] {
      mine.clear();
      seen = 0;
      for (const api::testing::RecordRead& rec : api::testing::ReadRecords(ib)) {
        if (rec.text.rfind(prefix, 0) != 0) continue;
        ++seen;
        mine.insert(rec.text);
      }
    });
    if (seen != 2 * r || mine.size() != 2 * r) {
      std::printf("own records %u (%zu different) after round %u\n", seen, mine.size(), r);
      return 3;
    }
    std::printf("saved %u\n", r);
    std::fflush(stdout);
  }
  if (unsaved) {
    for (uint32_t r = rounds + 1; r <= rounds + unsaved; ++r) SoakRound(ib, prefix, r);
    std::printf("unsaved\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  return 0;
}

int Take(Zezuvaze& ib, const std::string& user, uint32_t previous, uint32_t next, const std::string& end) {
  store::Tumbler at;
  ib.Infobase_RunOperation([&] {
    at = ib.Infobase_NewRecordPosition(OneComponent(previous), OneComponent(next));
    api::testing::WriteRecord(ib, at, RecordId{}, user);
  });
  std::printf("position %s\n", api::testing::TumblerText(at).c_str());
  std::fflush(stdout);
  if (end == "hold") {
    for (;;) pause();
  }
  api::testing::SaveRetryingConflicts(ib);
  if (end == "keep") {
    store::LockRequest request;
    request.position = at;
    std::unique_ptr<store::LockItem> lock =
        store::LockItem_Create(6, ib.infobase_container().GetUserSlot(), request);
    store::ItemLock_Check(ib.file(), *lock, nullptr);
  }
  std::printf("saved\n");
  std::fflush(stdout);
  if (end == "keep") {
    for (;;) pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  return api::testing::HelperMain([&] {
    int code = 0;
    if (command == "dump") {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, "reader");
      std::vector<std::string> names(argv + 3, argv + argc);
      std::string out;
      ib->Infobase_RunOperation([&] { out = Dump(*ib, names); });
      std::fputs(out.c_str(), stdout);
    } else if (command == "write" && argc == 5) {
      const uint32_t tag = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, "p" + std::to_string(tag));
      code = Write(*ib, tag, static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    } else if (command == "take" && argc == 7) {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, argv[3]);
      code = Take(*ib, argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                  static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)), argv[6]);
    } else if (command == "setnumber" && argc == 5) {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, "setter");
      const uint32_t value = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
      ib->Infobase_RunOperation([&] { store::Container_WriteNumber(ib->change_container(), argv[3], value); });
      api::testing::SaveRetryingConflicts(*ib);
    } else if (command == "lockfile" && argc == 3) {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, "locker");
      store::LockControlChange change;
      change.Begin(ib->file());
      std::printf("locked\n");
      std::fflush(stdout);
      for (;;) pause();
    } else if (command == "soak" && argc >= 6) {
      const uint32_t tag = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, "p" + std::to_string(tag));
      code = Soak(*ib, tag, static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                  static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)),
                  argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 0);
    } else {
      code = 2;
    }
    return code;
  });
}
