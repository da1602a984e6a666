// The rounds of changes that the crash tests commit: round r stores twenty
// entries of B-tree 9, each with a stream of its own, deletes the entries of
// round r - 2 with their streams (so that commits free pages too), and sets
// stream number 5 to {r, 0} as the round's mark. After round r the tree
// holds exactly the entries of rounds r - 1 and r. Shared by the test and
// its helper program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "server/store/btree.h"
#include "server/store/stream.h"

namespace kelto::store::rounds {

constexpr uint16_t kTree = 9;
constexpr uint16_t kMarkStream = 5;
constexpr int kType = 0;
constexpr uint32_t kEntries = 20;

struct Item {
  uint16_t state;
  uint8_t key[2 + 32];
  VrtlRef text;
};
inline const FieldRow kDesc[] = {{kFieldKey | kFtBytes, offsetof(Item, key), sizeof Item::key},
                                 {kFtStreamRef, offsetof(Item, text), sizeof(VrtlRef)},
                                 {0, 0, 0}};

inline std::string Key(uint32_t round, uint32_t j) {
  return "r" + std::to_string(round) + "-" + std::to_string(j);
}

// From a few bytes to more than a page, so that streams take runs of pages.
inline std::string Text(uint32_t round, uint32_t j) {
  uint32_t x = round * 2654435761u + j * 40503u + 1;
  std::string s((x % 7 == 0) ? 9000 + x % 3000 : 20 + x % 700, '\0');
  for (char& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

inline Item MakeItem(const std::string& key, VrtlRef text = {}) {
  Item it{};
  const uint16_t n = static_cast<uint16_t>(key.size());
  std::memcpy(it.key, &n, 2);
  std::memcpy(it.key + 2, key.data(), n);
  it.text = text;
  return it;
}

inline void Apply(Container& c, uint32_t round) {
  BTree tree(c, kTree);
  for (uint32_t j = 0; j < kEntries; ++j) {
    const std::string text = Text(round, j);
    VrtlWriter w;
    w.Create(c, kType);
    w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Item it = MakeItem(Key(round, j), w.Close());
    tree.Store(kDesc, &it);
  }
  if (round >= 2) {
    for (uint32_t j = 0; j < kEntries; ++j) {
      Item probe = MakeItem(Key(round - 2, j));
      if (!tree.Find(kDesc, &probe)) continue;
      Vrtl_DeleteStream(c, probe.text, kType);
      tree.Delete(kDesc, &probe);
    }
  }
  c.SetStreamRef(kMarkStream, VrtlRef{round, 0});
}

// What the tree holds after round `round`.
inline std::map<std::string, std::string> Model(uint32_t round) {
  std::map<std::string, std::string> out;
  for (uint32_t r = round >= 1 ? round - 1 : 0; r <= round; ++r)
    for (uint32_t j = 0; j < kEntries; ++j) out[Key(r, j)] = Text(r, j);
  return out;
}

// What the tree holds, every stream read back.
inline std::map<std::string, std::string> Read(Container& c) {
  std::map<std::string, std::string> out;
  Item it{};
  BTreeCursor cur(c, kTree);
  for (cur.Start(kDesc, &it, false, CursorStart::kFirst); cur.state() == CursorState::kOnEntry; cur.Next()) {
    cur.Current();
    VrtlReader r;
    r.Open(c, it.text, kType);
    std::string s(16000, '\0');
    s.resize(r.Read(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    uint16_t n;
    std::memcpy(&n, it.key, 2);
    out[std::string(reinterpret_cast<const char*>(it.key + 2), n)] = s;
  }
  return out;
}

}  // namespace kelto::store::rounds
