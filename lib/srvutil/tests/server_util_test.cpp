/*
 * GoogleTest cases for the small server utilities: a hash table, pool strings, a linked list,
 * progress mapping, server names and the clock. Each test builds its own objects and shares no
 * state with the others, so they can run in any order. The table and list tests link nodes
 * embedded in structs on the stack, and their callbacks cast a node pointer back to the enclosing
 * struct. The hash table and the strings are passed to their Free calls before the test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/srvutil/hash_table.h"
#include "lib/srvutil/node_list.h"
#include "lib/srvutil/pool_string.h"
#include "lib/srvutil/progress.h"
#include "lib/srvutil/server_clock.h"
#include "lib/srvutil/server_name.h"
#include "lib/srvutil/server_pool.h"

namespace kelto::srv {

namespace {

// The entry has to stay the first member: CompareNames casts a HashEntry pointer straight to
// Named.
struct Named {
  HashEntry entry;
  const char* name;
};

// Returns 0 for equal names and 1 for different ones. Going through std::string compares the
// characters, not the pointers.
int CompareNames(const HashEntry* probe, const HashEntry* entry) {
  return std::string(reinterpret_cast<const Named*>(probe)->name) !=
         reinterpret_cast<const Named*>(entry)->name;
}

TEST(HashTableTest, FindMovesToTheFrontOfTheBucket) {
  HashTable table;
  auto** buckets = static_cast<HashEntry**>(ServerPool_Alloc(4 * sizeof(HashEntry*), nullptr, 0));
  // The size is given in bytes, not buckets; the table works out its count of 4 from it.
  HashTable_Init(&table, buckets, 4 * sizeof(HashEntry*), &CompareNames);
  EXPECT_EQ(table.count, 4u);
  Named a{{nullptr, nullptr, 1}, "a"}, b{{nullptr, nullptr, 5}, "b"}, c{{nullptr, nullptr, 9}, "c"},
      d{{nullptr, nullptr, 2}, "d"};
  for (Named* n : {&a, &b, &c, &d}) HashTable_Insert(&table, &n->entry);
  EXPECT_EQ(table.buckets[1], &c.entry);  // 1, 5 and 9 share a bucket, newest first

  Named probe{{nullptr, nullptr, 1}, "a"};
  // The chain in bucket 1 runs c, b, a before this look-up and a, c, b after it, which leaves b
  // last.
  EXPECT_EQ(HashTable_Find(&table, &probe.entry), &a.entry);
  EXPECT_EQ(table.buckets[1], &a.entry);
  EXPECT_EQ(a.entry.next, &c.entry);
  EXPECT_EQ(b.entry.next, nullptr);

  // Key 5 leads to the same bucket, so a match needs the key to agree as well as the name.
  Named wrong_key{{nullptr, nullptr, 5}, "a"};  // same name, other key
  EXPECT_EQ(HashTable_Find(&table, &wrong_key.entry), nullptr);
  HashTable_Remove(&table, &a.entry);
  EXPECT_EQ(HashTable_Find(&table, &probe.entry), nullptr);
  EXPECT_EQ(table.buckets[1], &c.entry);
  HashTable_Free(&table);
}

TEST(PoolStringTest, ReplaceSetAndAssign) {
  PoolString s;
  PoolString_Set(&s, "hello world");
  // The arguments are position, count removed, source, offset in the source and count inserted:
  // "world" makes way for the first five characters of the source.
  PoolString_Replace(&s, 6, 5, "there, friend", 0, 5);
  EXPECT_STREQ(PoolString_Text(&s), "hello there");
  PoolString_Replace(&s, 5, 100, "!?", 1, 100);  // counts cut to what there is
  EXPECT_STREQ(PoolString_Text(&s), "hello?");
  EXPECT_EQ(s.length, 6u);
  PoolString_Replace(&s, 0, 5, "x", 0, 0);  // nothing to insert: nothing happens
  EXPECT_STREQ(PoolString_Text(&s), "hello?");
  // The source is the buffer being changed, so the inserted characters must survive the shift that
  // makes room for them.
  PoolString_Replace(&s, 0, 0, s.text, 0, 5);  // from its own text
  EXPECT_STREQ(PoolString_Text(&s), "hellohello?");
  std::string big(5000, 'q');
  // 11 characters plus 5000 give 5011, far beyond the earlier length.
  PoolString_Replace(&s, 5, 0, big.c_str(), 0, big.size());
  EXPECT_EQ(s.length, 5011u);
  PoolString_Set(&s, s.text);  // its own text: no change
  EXPECT_EQ(s.length, 5011u);

  PoolString t;
  PoolString_Assign(&t, &s);
  EXPECT_EQ(std::string(PoolString_Text(&t)), std::string(PoolString_Text(&s)));
  PoolString_Set(&t, "");
  EXPECT_STREQ(PoolString_Text(&t), "");
  EXPECT_EQ(t.length, 0u);
  PoolString_Free(&s);
  PoolString_Free(&t);
}

// Only a zero count asked for leaves the string alone; a count that the
// source cuts to zero still removes.
TEST(PoolStringTest, ReplaceRemovesWhenTheSourceHasNothingLeft) {
  struct Case {
    size_t offset, inserted;
    const char* expected;
  };
  // Each case removes "bc" from "abcdef". Offset 2 is the end of "xy" and 9 lies past it, so
  // nothing is inserted; offset 1 leaves just "y".
  for (const Case& c : {Case{2, 5, "adef"}, Case{9, 1, "adef"}, Case{1, 5, "aydef"},
                        Case{2, 0, "abcdef"}}) {
    PoolString s;
    PoolString_Set(&s, "abcdef");
    PoolString_Replace(&s, 1, 2, "xy", c.offset, c.inserted);
    EXPECT_STREQ(PoolString_Text(&s), c.expected) << "offset " << c.offset << " count " << c.inserted;
    EXPECT_EQ(s.length, std::strlen(c.expected));
    PoolString_Free(&s);
  }
}

// The node comes first because the search callback casts a ListNode pointer to Item.
struct Item {
  ListNode node;
  int value;
};

TEST(NodeListTest, AppendRemoveFind) {
  NodeList list;
  NodeList_Init(&list);
  // An empty list is a ring: the head points to itself.
  EXPECT_EQ(list.head.next, &list.head);
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Item& i : items) NodeList_Append(&list, &i.node);
  // The search takes 0 as a match, like a comparison function.
  auto is = [](const ListNode* n, void* want) {
    return reinterpret_cast<const Item*>(n)->value == *static_cast<int*>(want) ? 0 : 1;
  };
  int two = 2, four = 4;
  EXPECT_EQ(List_FindIf(&list.head, is, &two), &items[1].node);
  EXPECT_EQ(List_FindIf(&list.head, is, &four), nullptr);
  NodeList_Remove(&list, &items[1].node);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(List_FindIf(&list.head, is, &two), nullptr);
  EXPECT_EQ(items[0].node.next, &items[2].node);
}

TEST(ProgressTest, StagesMapIntoTheOverallRangeAndNeverGoBack) {
  std::vector<uint32_t> seen;
  ProgressRange range;
  range.callback = [](intptr_t client, uint32_t percent, const char*) {
    reinterpret_cast<std::vector<uint32_t>*>(client)->push_back(percent);
    return percent < 90 ? 1 : 0;
  };
  range.client = reinterpret_cast<intptr_t>(&seen);
  range.offset = 50;
  range.weight = 50;
  range.scale = 100;
  // The stage maps to offset + percent * weight / scale, here 50 + 50 * 50 / 100 = 75.
  EXPECT_EQ(Progress_Report(&range, 50, "MR-01-0"), 1);
  // 40 would map to 70, below the 75 already reported, so the callback gets 75 again.
  EXPECT_EQ(Progress_Report(&range, 40, "MR-01-0"), 1);
  EXPECT_EQ(Progress_Report(&range, 100, "MR-01-100"), 0);  // the callback's answer
  EXPECT_EQ(seen, (std::vector<uint32_t>{75, 75, 100}));
  // With no callback set the answer is 1, even when the scale is 0.
  ProgressRange none;
  EXPECT_EQ(Progress_Report(&none, 10, "PF-01"), 1);
  none.scale = 0;
  EXPECT_EQ(Progress_Report(&none, 10, "PF-01"), 1);
}

TEST(ServerNameTest, ParseAndBuild) {
  char buffer[64];
  // The result counts the terminator: five characters and the null. An empty first field is
  // written as a dot.
  EXPECT_EQ(ServerName_Build("", "", "", "", buffer), 6u);
  EXPECT_STREQ(buffer, "<.//>");
  char exact[6];
  EXPECT_EQ(ServerName_Build("", "", "", "", exact), 6u);
  EXPECT_STREQ(exact, "<.//>");
  // Filled beforehand so that the emptied buffer shows. One byte short, the call still returns the
  // size needed.
  char small[5] = "xxxx";
  EXPECT_EQ(ServerName_Build("", "", "", "", small), 6u);
  EXPECT_STREQ(small, "");
  // 9 characters in brackets, 8 of path and the terminator make 18.
  EXPECT_EQ(ServerName_Build("srv", "a", "b", "C:\\x.nfo", buffer), 18u);
  EXPECT_STREQ(buffer, "<srv/a/b>C:\\x.nfo");

  // Parsing keeps the dot as it stands rather than turning it back into an empty field. Without a
  // closing bracket the whole text is the rest.
  struct Case {
    const char* text;
    const char* f1;
    const char* f2;
    const char* f3;
    const char* rest;
  } cases[] = {
      {"<.//>C:\\x.nfo", ".", "", "", "C:\\x.nfo"},
      {"<srv>path", "srv", "", "", "path"},
      {"<a/b/c/d>path", "a", "b", "c", "path"},  // a fourth field is skipped
      {"C:\\x.nfo", "", "", "", "C:\\x.nfo"},
      {"<no end", "", "", "", "<no end"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    ServerNameParts p = ServerName_Parse(c.text);
    EXPECT_EQ(p.field[0], c.f1) << c.text;
    EXPECT_EQ(p.field[1], c.f2) << c.text;
    EXPECT_EQ(p.field[2], c.f3) << c.text;
    EXPECT_EQ(p.rest, c.rest) << c.text;
  }
}

TEST(ClockTest, DateAndTimeAreInRange) {
  ClockDate d;
  ClockTime t;
  Clock_GetDate(&d);
  Clock_GetTime(&t);
  EXPECT_GE(d.year, 2020);
  EXPECT_TRUE(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31);
  // Second 60 is allowed for a leap second.
  EXPECT_TRUE(t.hour < 24 && t.minute < 60 && t.second < 61);
}

}  // namespace

}  // namespace kelto::srv
