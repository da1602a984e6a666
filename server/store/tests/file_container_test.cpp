// B-trees and streams over a real infobase file: written through the page
// cache, committed, and read back by a fresh open with their page checks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/store/btree.h"
#include "server/store/stream.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {

namespace {

constexpr uint16_t kTree = 9;
constexpr int kType = 0;

struct Item {
  uint16_t state;
  // A two-byte length, then up to 300 key bytes.
  uint8_t key[2 + 300];
  VrtlRef text;
};
// The key row spans the length prefix as well as the bytes; the row of zeros ends the table.
const FieldRow kDesc[] = {{kFieldKey | kFtBytes, offsetof(Item, key), sizeof Item::key},
                          {kFtStreamRef, offsetof(Item, text), sizeof(VrtlRef)},
                          {0, 0, 0}};

// Writes the length in front of the bytes, so "ab" becomes a 2 followed by 'a' and 'b', with the
// rest zero. The length is not checked here: a key must fit the 300 bytes.
Item MakeItem(const std::string& key, VrtlRef text = {}) {
  Item it{};
  uint16_t n = static_cast<uint16_t>(key.size());
  std::memcpy(it.key, &n, 2);
  std::memcpy(it.key + 2, key.data(), n);
  it.text = {text.page, text.slot};
  return it;
}
std::string KeyOf(const Item& it) {
  uint16_t n;
  std::memcpy(&n, it.key, 2);
  return std::string(reinterpret_cast<const char*>(it.key + 2), n);
}

// About one text in four may run to 19999 bytes, longer than a page; the others stay under 300 and
// may be empty.
std::string Text(std::mt19937& rng) {
  size_t n = rng() % 4 == 0 ? rng() % 20000 : rng() % 300;
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
  return s;
}

// The buffer is larger than the longest text that Text() makes, so a single read takes the whole
// stream, and the count it returns trims the string.
std::string ReadText(Container& c, const Item& it) {
  VrtlReader r;
  r.Open(c, VrtlRef{it.text.page, it.text.slot}, kType);
  std::string s(40000, '\0');
  s.resize(r.Read(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

class FileContainerTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
  }

  // Every entry of the tree, in order, with its stream read back.
  std::map<std::string, std::string> Contents(Container& c) {
    std::map<std::string, std::string> out;
    Item it{};
    BTreeCursor cur(c, kTree);
    for (cur.Start(kDesc, &it, false, CursorStart::kFirst); cur.state() == CursorState::kOnEntry; cur.Next()) {
      // Loads the entry into the item bound at Start, which KeyOf and ReadText then use.
      cur.Current();
      out[KeyOf(it)] = ReadText(c, it);
    }
    return out;
  }
};

TEST_F(FileContainerTest, TreesAndStreamsSurviveCommitAndReopen) {
  const std::string path = Path("book.nfo");
  std::map<std::string, std::string> model;
  std::mt19937 rng(3);
  {
    TestInfobase ib(path, true);
    Container& c = ib.container;
    BTree tree(c, kTree);
    for (int i = 0; i < 3000; ++i) {
      // Keys are 1 to 250 bytes of any value, zero included, which is why the item carries a
      // length.
      std::string key(1 + rng() % 250, '\0');
      for (char& ch : key) ch = static_cast<char>(rng());
      std::string text = Text(rng);
      auto found = model.find(key);
      // A repeated key is dropped before its stream is created, so no stream is left without an
      // entry.
      if (found != model.end()) continue;
      VrtlWriter w;
      w.Create(c, kType);
      w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      Item it = MakeItem(key, w.Close());
      tree.Store(kDesc, &it);
      model[key] = text;
    }
    // Delete a third, with their streams.
    int n = 0;
    for (auto it = model.begin(); it != model.end();) {
      // Entries 0, 3, 6 and so on are deleted; the others are kept.
      if (n++ % 3) {
        ++it;
        continue;
      }
      // The probe holds just the key. Find supplies the stream reference, so it has to run before
      // the stream can be deleted.
      Item probe = MakeItem(it->first);
      ASSERT_TRUE(tree.Find(kDesc, &probe));
      Vrtl_DeleteStream(c, VrtlRef{probe.text.page, probe.text.slot}, kType);
      ASSERT_TRUE(tree.Delete(kDesc, &probe));
      it = model.erase(it);
    }
    EXPECT_EQ(Contents(c), model);
    ib.Save();
  }
  {
    TestInfobase ib(path, false);
    Container& c = ib.container;
    // The model outlived the first infobase object, so this compares the reopened file with what
    // was stored before the save.
    EXPECT_EQ(Contents(c), model);
    // A change that is not committed is gone at the next open.
    BTree tree(c, kTree);
    Item extra = MakeItem("never committed");
    tree.Store(kDesc, &extra);
  }
  TestInfobase ib(path, false);
  EXPECT_EQ(Contents(ib.container), model);
}

}  // namespace

}  // namespace kelto::store
