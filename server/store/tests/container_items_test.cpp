// Items over a chain of containers: which container answers for which
// entry states, and what the stores and deletions of one container do.
#include "server/store/container_items.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/store/memory_container.h"
#include "server/store/stream.h"

namespace kelto::store {
namespace {

constexpr uint16_t kTree = 12;
constexpr int kStreamType = 2;

struct Item {
  uint16_t state;
  uint32_t key;
  VrtlRef text;
};
const FieldRow kDesc[] = {{kFieldKey | kFtU32, offsetof(Item, key), sizeof(uint32_t)},
                          {kFtStreamRef + kStreamType, offsetof(Item, text), sizeof(VrtlRef)},
                          {0, 0, 0}};
const ItemIndex kIndex{kTree, kDesc};

Item Probe(uint32_t key) {
  Item it{};
  it.key = key;
  return it;
}

// Stores the item in `c` with the state (no entry for 7).
void Put(Container& c, uint32_t key, uint16_t state) {
  if (state == kStateAbsent) return;
  Item it = Probe(key);
  it.state = state;
  Container_StoreItem(c, kIndex, &it);
}

class ContainerItemsTest : public ::testing::Test {
 protected:
  ContainerItemsTest() {
    middle.set_parent(&bottom);
    top.set_parent(&middle);
  }
  MemoryContainer bottom, middle, top;
};

TEST_F(ContainerItemsTest, TheFirstTellingEntryDownTheChainDecides) {
  struct Case {
    uint16_t top, middle, bottom;
    int answer;  // 0 top, 1 middle, 2 bottom, -1 none
  };
  const Case cases[] = {
      {7, 7, 1, 2},   // stored only at the bottom, found through the chain
      {2, 7, 1, -1},  // deleted above: absent here and below
      {3, 1, 1, 2},   // hiding the middle's entry, the bottom's is found
      {7, 3, 1, -1},  // hiding the last container's entry: none
      {3, 7, 7, -1},  // hiding with nothing below
      {1, 2, 1, 0},   // the top's own entry
      {0, 7, 7, 0},
      {7, 7, 7, -1},
  };
  Container* const levels[] = {&top, &middle, &bottom};
  uint32_t key = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(key);
    Put(top, key, c.top);
    Put(middle, key, c.middle);
    Put(bottom, key, c.bottom);
    Container* want = c.answer < 0 ? nullptr : levels[c.answer];
    Item located = Probe(key);
    EXPECT_EQ(Container_LocateItem(top, kIndex, &located), want);
    Item loaded = Probe(key);
    EXPECT_EQ(Container_LoadItem(top, kIndex, &loaded), want);
    if (want) {
      EXPECT_EQ(loaded.state, want == &top ? c.top : want == &middle ? c.middle : c.bottom);
    }
    // The first entry whatever its state.
    const uint16_t states[] = {c.top, c.middle, c.bottom};
    Container* first = nullptr;
    for (int i = 2; i >= 0; --i)
      if (states[i] != kStateAbsent) first = levels[i];
    EXPECT_EQ(Container_ItemLevel(top, kIndex, &located), first);
    Item found = Probe(key);
    EXPECT_EQ(Container_FindItem(top, kIndex, &found, true), first);
    EXPECT_EQ(Container_FindItem(top, kIndex, &found, false), c.top == kStateAbsent ? nullptr : &top);
    ++key;
  }
}

TEST_F(ContainerItemsTest, StoresAnswerWhetherAVisibleEntryWasReplacedAndDeletionsTakeTheStreams) {
  auto with_text = [&](uint32_t key) {
    VrtlWriter w;
    w.Create(top, kStreamType);
    const std::string text(9000, 'q');
    w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Item it = Probe(key);
    it.state = kStateSaved;
    it.text = w.Close();
    return it;
  };
  const size_t empty = top.PagesInUse();
  Item a = with_text(1);
  EXPECT_FALSE(Container_StoreItem(top, kIndex, &a));  // a new key
  const size_t with_one = top.PagesInUse();
  Item again = a;
  bool split = true;
  EXPECT_TRUE(Container_StoreItemEx(top, kIndex, &again, &split));
  EXPECT_FALSE(split);
  Item marker = Probe(1);
  Container_MarkItemDeleted(top, kIndex, &marker, false);
  Item probe = Probe(1);
  EXPECT_EQ(Container_FindItem(top, kIndex, &probe, false), &top);
  EXPECT_EQ(probe.state & 7, kStateHiding);
  EXPECT_LT(top.PagesInUse(), with_one);  // the stream went
  Item over = Probe(1);
  over.state = kStateSaved;
  EXPECT_FALSE(Container_StoreItem(top, kIndex, &over));  // over a marker
  Item b = with_text(2);
  Container_StoreItem(top, kIndex, &b);
  Item gone = Probe(2);
  Container_DeleteItem(top, kIndex, &gone);
  Container_DeleteItem(top, kIndex, &over);
  EXPECT_EQ(Container_ItemLevel(top, kIndex, &gone), nullptr);
  EXPECT_EQ(Container_ItemLevel(top, kIndex, &over), nullptr);
  EXPECT_LE(top.PagesInUse(), empty + 1);  // at most the tree's empty root
}

}  // namespace
}  // namespace kelto::store
