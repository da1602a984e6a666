// A small infobase built through the infobase object from fixed inputs:
// records in both compression modes, texts stored plain, texts longer than
// the writer's buffer, a text equal to the preset, records rewritten and
// removed over three saves. What it stores is compared with digests made
// from the program as it stood before the write path was made faster: the
// text streams one by one (mode and stored bytes), and every page of the
// file but the header page, which holds the file's identity and times. A
// page's check is seeded by the file's identity and the save stamps the
// time as text: both are left out, the time in the UK form, whose length
// never changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"
#include "server/store/stream.h"
#include "server/store/text_stream.h"

namespace kelto::api {
namespace {

using store::Tumbler;

constexpr size_t kPageBytes = 4096;

uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string Hex(uint64_t v) {
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
  return s;
}

Tumbler At(uint32_t a, uint32_t b = 0) {
  Tumbler t;
  t.c[t.count++] = a;
  if (b) t.c[t.count++] = b;
  return t;
}

// Fixed pseudo-random bytes: a text that does not compress.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

std::string Prose(size_t n, int variant) {
  static const char* words[] = {"and", "the", "LORD", "said", "unto", "him", "behold", "land",
                                "of", "Egypt", "children", "Israel", "went", "out", "in", "day"};
  std::string s;
  uint32_t k = static_cast<uint32_t>(variant) * 7919u + 1;
  while (s.size() < n) {
    k = k * 1664525u + 1013904223u;
    s += words[(k >> 24) % 16];
    s += (k >> 20) % 11 == 0 ? ". " : " ";
  }
  s.resize(n);
  return s;
}

class StoredBytesTest : public testing::InfobaseFixture {
 protected:
  StoredBytesTest() : InfobaseFixture("kelto_stored_bytes") {}

  void SetUp() override {
    InfobaseFixture::SetUp();
    env_.Set("LANG", "en_GB.UTF-8");
  }

  struct Fixture {
    std::string path;
    std::vector<RecordId> ids;
  };

  void Store(Zezuvaze& ib, Fixture& f, const Tumbler& at, const RecordId& level, const std::string& text) {
    const RecordId id = ib.NewObjectId(kIdTypeRecord);
    ib.Infobase_StoreRecord(id, at, level, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    f.ids.push_back(id);
  }

  Fixture Build() {
    Fixture f;
    f.path = dir_.Path("fixture.nfo");
    InfobaseCreateOptions options;
    options.title = "Fixture";
    options.levels = {"Book", "Chapter"};
    options.fields = {{"Verse", kFieldClassField, store::kValueLong, 0}};
    Zezuvaze::Create(f.path, options);
    {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(f.path, 1, "writer");
      const RecordId book = ib->Level_FindByName("Book");
      const RecordId chapter = ib->Level_FindByName("Chapter");
      ib->Infobase_RunOperation([&] {
        store::Container_WriteNumber(ib->change_container(), store::kSettingCompression, 2);
        Store(*ib, f, At(1), book, "Genesis");
        Store(*ib, f, At(1, 1), chapter, "Chapter 1");
        for (int i = 0; i < 40; ++i) Store(*ib, f, At(1, 2 + i), RecordId{}, Prose(60 + i * 7, i));
        Store(*ib, f, At(2), RecordId{}, Noise(300, 1));     // stored plain
        Store(*ib, f, At(3), RecordId{}, Prose(4096, 99));   // fills the buffer exactly
        Store(*ib, f, At(4), RecordId{}, Prose(9000, 98));   // overflows it
        Store(*ib, f, At(5), RecordId{}, Noise(5000, 2));    // plain, with overflow
        Store(*ib, f, At(6), RecordId{}, "");
        const auto preset = ib->Infobase_GetPreset();
        Store(*ib, f, At(7), RecordId{}, std::string(preset.begin(), preset.end()));
      });
      ib->Infobase_Save();
      // Appended one by one, each in an operation of its own.
      for (int i = 0; i < 30; ++i) {
        ib->Infobase_RunOperation([&] {
          const Tumbler at = ib->Infobase_NewRecordPosition(At(7), Tumbler{});
          Store(*ib, f, at, RecordId{}, Prose(100 + i, 200 + i));
        });
      }
      ib->Infobase_Save();
    }
    {
      std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(f.path, 1, "editor");
      ib->Infobase_RunOperation([&] {
        store::Container_WriteNumber(ib->change_container(), store::kSettingCompression, 1);
        for (int i = 0; i < 10; ++i) Store(*ib, f, At(8, i + 1), RecordId{}, Prose(150 + i * 13, 300 + i));
        Store(*ib, f, At(9), RecordId{}, Prose(6000, 400));
        ib->Infobase_DestroyRecord(f.ids[5]);
        ib->Infobase_DestroyRecord(f.ids[44]);
        // Written again in place.
        ib->Infobase_StoreRecord(f.ids[10], At(1, 10), RecordId{}, {reinterpret_cast<const uint8_t*>("again"), 5});
      });
      ib->Infobase_Save();
    }
    return f;
  }

  // Mode and stored bytes of every record text stream, record by record.
  std::string StreamDigest(const Fixture& f) {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(f.path, 0, "reader");
    uint64_t h = Fnv(nullptr, 0);
    int records = 0;
    for (const RecordId& id : f.ids) {
      store::RecordItem item(&ib->change_container());
      item.Clear();
      item.rec().id = id;
      if (store::Item_LoadFull(item, store::kIndex0) != 1) continue;
      ++records;
      const uint8_t mode = static_cast<uint8_t>(item.rec().compression);
      h = Fnv(&mode, 1, h);
      store::VrtlReader reader;
      reader.Open(item.level() ? *item.level() : ib->change_container(), item.rec().text, 0);
      uint8_t buffer[4096];
      for (size_t n; (n = reader.Read(buffer, sizeof buffer)) > 0;) h = Fnv(buffer, n, h);
      reader.Close();
    }
    EXPECT_EQ(records, static_cast<int>(f.ids.size()) - 2);
    return Hex(h);
  }

  // Every page after the header page, without its check and the time.
  std::string PageDigest(const Fixture& f) {
    std::ifstream in(f.path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % kPageBytes, 0u);
    if (bytes.size() <= kPageBytes) return "";
    for (size_t page = kPageBytes; page < bytes.size(); page += kPageBytes) bytes[page + 2] = bytes[page + 3] = 0;
    // "dd/dd/dddd dd:dd:dd"
    static const char form[] = "99/99/9999 99:99:99";
    constexpr size_t n = sizeof form - 1;
    int times = 0;
    for (size_t i = 0; i + n <= bytes.size(); ++i) {
      size_t k = 0;
      while (k < n && (form[k] == '9' ? bytes[i + k] >= '0' && bytes[i + k] <= '9' : bytes[i + k] == form[k])) ++k;
      if (k < n) continue;
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), n, uint8_t{0});
      ++times;
    }
    EXPECT_GT(times, 0);
    return Hex(Fnv(bytes.data() + kPageBytes, bytes.size() - kPageBytes)) + "/" +
           std::to_string(bytes.size() / kPageBytes);
  }
};

TEST_F(StoredBytesTest, FixtureInfobaseStoresTheSameBytesAsBefore) {
  const Fixture f = Build();
  const std::string streams = StreamDigest(f);
  const std::string pages = PageDigest(f);
  if (const char* keep = std::getenv("KELTO_PRINT_DIGESTS")) {
    std::printf("streams %s pages %s\n", streams.c_str(), pages.c_str());
    std::filesystem::copy_file(f.path, keep, std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(streams, "09004f3c7dbb064c");
  // The third save also stores the old texts of the record rewritten and
  // the two destroyed, as text-change items for the next index update (two
  // pages more than before they were kept); no record text changed. A new
  // infobase also keeps the three ranking settings it was made with (named
  // settings in a page it had already: the page count is the same).
  EXPECT_EQ(pages, "9bdfa930319c8116/20");
}

}  // namespace
}  // namespace kelto::api
