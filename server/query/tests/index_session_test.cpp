#include "server/query/index_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "server/query/set_stream.h"
#include "server/query/stream_encoders.h"
#include "server/query/stream_set.h"
#include "server/query/tests/container_fixture.h"
#include "server/store/btree.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/memory_container.h"
#include "server/store/named_items.h"
#include "server/query/tests/set_fixture.h"
#include "testing/scoped_env.h"

namespace kelto::query {
namespace {

using testing::T;

const ItemId kField{{1, 0, 0, 2}};
const ItemId kText{{1, 0, 0, 1}};

void Word(IndexSession& s, const char* key, uint32_t position, const ItemId& field = kText) {
  s.AddText(false, field, reinterpret_cast<const uint8_t*>(key), uint32_t(strlen(key)), position);
}

// The postings file as lines: "r 40", "p 3 @5", "t 4", "o 5", "end".
std::vector<std::string> Postings(IndexSession& s) {
  s.postings()->Rewind();
  PostingsReader r(*s.postings());
  std::vector<std::string> out;
  for (PostingItem i; r.Next(&i);) {
    if (i.kind == PostingItem::kRecord) {
      std::string t = "r";
      for (int32_t k = 0; k < i.record.count; ++k) t += (k ? "." : " ") + std::to_string(i.record.c[k]);
      out.push_back(t);
    } else if (i.kind == PostingItem::kEnd) {
      out.push_back("end");
    } else {
      const char* kind = i.posting == kPostingPositioned ? "p" : i.posting == kPostingText ? "t" : "o";
      out.push_back(std::string(kind) + " " + std::to_string(i.term) +
                    (i.posting == kPostingPositioned ? " @" + std::to_string(i.position) : ""));
    }
  }
  return out;
}

const IndexTerm* TermOf(const IndexSession& s, const std::string& key) {
  for (const IndexTerm& t : s.terms())
    if (t.code == kTermText && t.bytes == key) return &t;
  return nullptr;
}

class IndexSessionTest : public testing::ContainerTest {};

TEST_F(IndexSessionTest, CollectsTermsAndPostsEveryOccurrence) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  ASSERT_NE(s, nullptr);
  s->BeginRecord(T({40}));
  s->AddLevel(ItemId{{7, 0, 0, 0}});
  s->AddPresent(kText);
  for (uint32_t p : {1u, 2u, 5u, 3u}) Word(*s, "cat", p);
  Word(*s, "dog", 0, kField);  // no position recorded
  s->AddLong(kField, 1995);
  s->BeginRecord(T({41}));
  Word(*s, "cat", 1);
  s->EndGeneration();
  EXPECT_EQ(Postings(*s), (std::vector<std::string>{"r 40", "o 0", "o 1", "p 2 @1", "p 2 @2", "p 2 @5", "p 2 @3",
                                                    "t 3", "o 4", "r 41", "p 2 @1", "end"}));
  const IndexTerm* cat = TermOf(*s, "cat");
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(cat->records, 2u);
  EXPECT_EQ(cat->frequency, 1u);  // in the last record
  EXPECT_TRUE(cat->positions);
  // Record 40 keeps 1, 2 and 5 (one byte each; 3 is dropped, not being above
  // 5), record 41 its 1.
  EXPECT_EQ(cat->offset_bytes, 4u);
  EXPECT_FALSE(TermOf(*s, "dog")->positions);
  EXPECT_EQ(s->terms().size(), 5u);
  // Nothing ran short: no spill file, and the postings never left memory.
  EXPECT_EQ(s->spill(), nullptr);
  EXPECT_FALSE(s->postings()->on_disk());
}

// The sizes the session counts for a term are what its streams will take:
// the Tumbler Set as the encoder writes it, the frequencies as the stream
// estimate counts them, over records of every depth (deeper ones than the
// session was started for too) with runs, steps up and down, and repeats.
TEST_F(IndexSessionTest, CountedSizesAreWhatTheStreamsTake) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 2);
  std::mt19937 random(37);
  TumblerSetEncoder encoder;
  StreamEstimate reference;
  store::Tumbler record = T({1});
  uint32_t previous_frequency = 0;
  for (int i = 0; i < 3000; ++i) {
    // Mostly the next record at the same depth (a run), else a step in or
    // out, or a jump.
    const uint32_t r = random() % 10;
    if (r < 6) {
      ++record.c[record.count - 1];
    } else if (r < 8 && record.count < 6) {
      record.c[record.count++] = random() % 3 ? 1 : random() % 100000;
    } else if (r < 9 && record.count > 1) {
      --record.count;
      record.c[record.count - 1] += 1 + random() % 300;
    } else {
      record.c[record.count - 1] += 2 + random() % 5000000;
    }
    s->BeginRecord(record);
    const uint32_t frequency = random() % 4 ? 1 : 1 + random() % 20;
    for (uint32_t k = 0; k < frequency; ++k) Word(*s, "term", k + 1);
    encoder.Append(record);
    reference.TumblerAppend(record);
    if (previous_frequency) reference.FrequencyPut(previous_frequency);
    previous_frequency = frequency;
  }
  encoder.Finish();
  const IndexTerm* t = TermOf(*s, "term");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->estimate.tumbler_bytes, encoder.bytes().size());
  EXPECT_EQ(t->estimate.tumbler_bytes, reference.tumbler_bytes);
  EXPECT_EQ(t->estimate.frequency_nibbles, reference.frequency_nibbles);
  EXPECT_EQ(t->records, 3000u);
}

// Many terms, each with its own last record, while records deeper than any
// before arrive late (the session was started for one component) and
// records come out of order: every term's counted size is what its own
// encoder writes.
TEST_F(IndexSessionTest, CountedSizesHoldForEveryTermAsDeeperRecordsArrive) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  std::mt19937 random(41);
  constexpr int kTerms = 40;
  std::vector<TumblerSetEncoder> encoders(kTerms);
  std::vector<std::string> keys;
  for (int k = 0; k < kTerms; ++k) keys.push_back("key" + std::to_string(k));
  store::Tumbler record = T({1});
  for (int i = 0; i < 2000; ++i) {
    const uint32_t r = random() % 20;
    if (r == 0 && record.count < 9) {
      // A deeper record than any so far, past the table's stride.
      record.c[record.count++] = 1 + random() % 200;
    } else if (r == 1 && record.count > 1) {
      --record.count;
    } else if (r == 2) {
      record.c[record.count - 1] -= std::min<uint32_t>(record.c[record.count - 1] - 1, random() % 50);  // back
    } else {
      record.c[record.count - 1] += 1 + (random() % 3 == 0 ? random() % 1000 : 0);
    }
    s->BeginRecord(record);
    std::vector<bool> seen(kTerms, false);
    for (int w = 0; w < 3; ++w) {
      const int k = int(random() % kTerms);
      Word(*s, keys[size_t(k)].c_str(), uint32_t(w + 1));
      if (!seen[size_t(k)]) encoders[size_t(k)].Append(record);
      seen[size_t(k)] = true;
    }
  }
  for (int k = 0; k < kTerms; ++k) {
    encoders[size_t(k)].Finish();
    const IndexTerm* t = TermOf(*s, keys[size_t(k)]);
    ASSERT_NE(t, nullptr) << keys[size_t(k)];
    EXPECT_EQ(t->estimate.tumbler_bytes, encoders[size_t(k)].bytes().size()) << keys[size_t(k)];
  }
}

TEST_F(IndexSessionTest, FrequencyCountingStopsAt65535) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  s->BeginRecord(T({1}));
  for (uint32_t i = 0; i < 70000; ++i) Word(*s, "again", 0);
  EXPECT_EQ(TermOf(*s, "again")->frequency, kSessionFrequencyMax);
}

TEST_F(IndexSessionTest, OutOfBudgetNewTermsSpillToTheNextGeneration) {
  IndexSessionOptions options;
  // Room for three text terms of one-component records.
  options.budget = 3 * (kSessionTermOverhead + 17 + 2 * 4 + 4);
  std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
  s->BeginRecord(T({1}));
  Word(*s, "aaaa", 1);
  Word(*s, "bbbb", 2);
  s->BeginRecord(T({2}));
  Word(*s, "aaaa", 1);
  Word(*s, "cccc", 2);
  Word(*s, "dddd", 3);  // the heap is full: spill mode
  Word(*s, "aaaa", 4);  // in the heap: still counted here
  s->BeginRecord(T({3}));
  Word(*s, "dddd", 1);
  Word(*s, "eeee", 2);
  Word(*s, "bbbb", 3);
  ASSERT_TRUE(s->spilling());
  ASSERT_NE(s->spill(), nullptr);
  EXPECT_EQ(s->terms().size(), 3u);
  EXPECT_EQ(TermOf(*s, "aaaa")->records, 2u);
  EXPECT_EQ(TermOf(*s, "bbbb")->records, 2u);
  EXPECT_EQ(TermOf(*s, "dddd"), nullptr);
  s->EndGeneration();
  s->Reset();
  s->ReplaySpill();
  EXPECT_FALSE(s->has_spill());
  EXPECT_EQ(s->terms_before(), 3u);
  ASSERT_EQ(s->terms().size(), 2u);
  EXPECT_EQ(TermOf(*s, "dddd")->records, 2u);
  EXPECT_EQ(TermOf(*s, "eeee")->records, 1u);
  EXPECT_EQ(TermOf(*s, "aaaa"), nullptr);  // generations never share a term
  s->EndGeneration();
  // The second generation's postings are the spilled ones, with their
  // records and positions, numbered afresh.
  const std::vector<std::string> all = Postings(*s);
  const std::vector<std::string> second(std::find(all.begin(), all.end(), "end") + 1, all.end());
  EXPECT_EQ(second, (std::vector<std::string>{"r 2", "p 0 @3", "r 3", "p 0 @1", "p 1 @2", "end"}));
  EXPECT_EQ(s->generations().size(), 2u);
}

// A word whose key is empty is a term of its own in spill mode too: the
// spill file must not read it back as the key before it.
TEST_F(IndexSessionTest, AnEmptyKeySpilledStaysItsOwnTerm) {
  IndexSessionOptions options;
  options.budget = 3 * (kSessionTermOverhead + 17 + 2 * 4 + 4);
  std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
  s->BeginRecord(T({1}));
  for (const char* w : {"aaaa", "bbbb", "cccc"}) Word(*s, w, 1);
  s->BeginRecord(T({2}));
  Word(*s, "dddd", 1);  // spill mode
  Word(*s, "", 2);
  ASSERT_TRUE(s->spilling());
  s->EndGeneration();
  s->Reset();
  s->ReplaySpill();
  ASSERT_NE(TermOf(*s, ""), nullptr);
  EXPECT_EQ(TermOf(*s, "")->records, 1u);
  EXPECT_EQ(TermOf(*s, "dddd")->frequency, 1u);
}

// A key longer than a stored key can be is cut where the store cuts it, so
// that two keys the store cannot tell apart are one term, in the heap and
// through a spill file alike.
TEST_F(IndexSessionTest, AKeyLongerThanTheStoredKeyIsCutToIt) {
  const std::string a(300, 'a'), b = std::string(255, 'a') + std::string(45, 'b');
  for (const uint64_t budget : {uint64_t(0), uint64_t(kSessionTermOverhead + 300)}) {
    SCOPED_TRACE(budget);
    store::MemoryContainer c;
    IndexSessionOptions options;
    options.budget = budget;
    std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
    s->BeginRecord(T({1}));
    Word(*s, "x", 1);
    Word(*s, a.c_str(), 2);
    s->BeginRecord(T({2}));
    Word(*s, b.c_str(), 1);
    s->Finish(c);
    store::TextTermItem t(&c);
    store::TextTermItem_Set(t, &c, kText);
    store::TextTermItem_SetKey(t, a.data(), a.size());
    ASSERT_EQ(store::Item_Load(t, store::kIndex0), 1);
    EXPECT_EQ(t.rec().count, 2u);
  }
}

TEST_F(IndexSessionTest, TheBudgetIsSaneOnLargeAndSmallMachines) {
  EXPECT_EQ(IndexSession::Start({}, 0), nullptr);  // no record waits
  {
    kelto::testing::ScopedEnv env("KELTO_USABLE_RAM", std::to_string(uint64_t(24) << 30));
    std::unique_ptr<IndexSession> s = IndexSession::Start({}, 4);
    EXPECT_EQ(s->budget(), kSessionBudgetMax);
    EXPECT_EQ(s->buckets(), (uint64_t(1) << 22) | 1);
  }
  {
    kelto::testing::ScopedEnv env("KELTO_USABLE_RAM", "100000");
    try {
      IndexSession::Start({}, 1);
      ADD_FAILURE() << "no error";
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgNoMemory);
    }
  }
}

TEST_F(IndexSessionTest, AbortDeletesEveryTemporaryFile) {
  IndexSessionOptions options;
  options.budget = kSessionTermOverhead + 40;
  std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
  for (uint32_t r = 1; r < 5000; ++r) {
    s->BeginRecord(T({r * 3}));
    Word(*s, "kept", 1);
    Word(*s, ("w" + std::to_string(r)).c_str(), 2);
  }
  ASSERT_TRUE(s->postings()->on_disk());
  ASSERT_TRUE(s->spill()->on_disk());
  const std::string postings = s->postings()->name(), spill = s->spill()->name();
  ASSERT_TRUE(std::filesystem::exists(postings) && std::filesystem::exists(spill));
  s->Abort();
  EXPECT_FALSE(std::filesystem::exists(postings));
  EXPECT_FALSE(std::filesystem::exists(spill));
}

// ---- Finishing ----

// A text term's item in the container: its record count and its streams'
// bytes; "none" when it is missing.
std::string TextItem(store::Container& c, const ItemId& field, const std::string& key) {
  store::TextTermItem t(&c);
  store::TextTermItem_Set(t, &c, field);
  store::TextTermItem_SetKey(t, key.data(), key.size());
  if (store::Item_Load(t, store::kIndex0) != 1) return "none";
  auto hex = [&](store::VrtlRef ref, int type) {
    if (ref.page == 0) return std::string("-");
    std::string h;
    for (uint8_t b : testing::Bytes(c, ref, type)) h += std::to_string(b) + ",";
    return h;
  };
  return std::to_string(t.rec().count) + " set " + hex(t.rec().set, kStreamTumblerSet) + " freq " +
         hex(t.rec().frequency, kStreamFrequencySet) + " offs " + hex(t.rec().offsets, kStreamOffsetData);
}

TEST_F(IndexSessionTest, FinishWritesEachTermsStreams) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  s->BeginRecord(T({7}));
  for (uint32_t p : {4u, 9u, 10u}) Word(*s, "cat", p);
  s->AddLong(kField, 1995);
  s->Finish(scratch());
  // Frequency 3; Offset Data 8, 8, 1 (4 doubled, 9 - 4 - 1 doubled, 10 - 9 - 1
  // doubled and the last flag).
  const std::vector<uint64_t> offsets = testing::Numbers(scratch(), [&] {
    store::TextTermItem t(&scratch());
    store::TextTermItem_Set(t, &scratch(), kText);
    store::TextTermItem_SetKey(t, "cat", 3);
    EXPECT_EQ(store::Item_Load(t, store::kIndex0), 1);
    FrequencyStream f;
    f.Open(scratch(), t.rec().frequency);
    uint32_t v = 0;
    EXPECT_TRUE(f.Take(&v));
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(t.rec().count, 1u);
    return t.rec().offsets;
  }(), kStreamOffsetData);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{8, 8, 1}));
  store::LongTermItem year(&scratch());
  store::LongTermItem_Set(year, &scratch(), kField, 1995);
  EXPECT_EQ(store::Item_Load(year, store::kIndex0), 1);
}

// The streams are placed in term order (identifier bytes, then the key's
// bytes, unsigned): the Tumbler Sets of text terms whose keys share eight
// bytes or more, end within them, or differ only in a high byte, under
// identifiers that differ in their first or last byte, lie in that order.
TEST_F(IndexSessionTest, StreamsArePlacedInTermOrder) {
  const std::vector<ItemId> ids = {kText, kField, ItemId{{2, 0, 0, 1}}, ItemId{{0x100, 0, 0, 1}}};
  const std::vector<std::string> keys = {"a", "ab", "abcdefg", "abcdefgh", "abcdefgha", "abcdefgi",
                                         "abcdefgh\xff", "\xe9t\xe9", "zz", "abcdefghabcdefgh1",
                                         "abcdefghabcdefgh0", "abcdefga\x01", "b"};
  std::vector<std::pair<size_t, std::string>> terms;
  for (size_t f = 0; f < ids.size(); ++f)
    for (const std::string& k : keys) terms.push_back({f, k});
  std::mt19937 rng(3);
  std::shuffle(terms.begin(), terms.end(), rng);
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  s->BeginRecord(T({7}));
  for (const auto& [f, k] : terms) Word(*s, k.c_str(), 1, ids[f]);
  s->Finish(scratch());
  std::sort(terms.begin(), terms.end(), [&](const auto& a, const auto& b) {
    if (const int c = std::memcmp(ids[a.first].w, ids[b.first].w, 16); c != 0) return c < 0;
    return a.second < b.second;
  });
  std::pair<uint32_t, uint32_t> last{0, 0};
  for (const auto& [f, k] : terms) {
    store::TextTermItem t(&scratch());
    store::TextTermItem_Set(t, &scratch(), ids[f]);
    store::TextTermItem_SetKey(t, k.c_str(), uint32_t(k.size()));
    ASSERT_EQ(store::Item_Load(t, store::kIndex0), 1) << k;
    const std::pair<uint32_t, uint32_t> at{t.rec().set.page, t.rec().set.slot};
    EXPECT_LT(last, at) << f << " " << k;
    last = at;
  }
}

// A real-number field's "-0" parses to a negative zero: one term with the
// 0 of the other records, as the term items' keys compare values. Two terms
// would be stored one over the other under the same key, and the records of
// the one stored first would leave the index.
TEST_F(IndexSessionTest, NegativeZeroIsTheTermOfZero) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  const uint32_t highs[] = {0, 0x80000000u, 0, 0x80000000u};
  for (uint32_t r = 0; r < 4; ++r) {
    s->BeginRecord(T({r + 1}));
    s->AddDouble(kField, 0, highs[r]);
  }
  s->Finish(scratch());
  store::DoubleTermItem zero(&scratch());
  store::DoubleTermItem_Set(zero, &scratch(), kField, 0.0);
  ASSERT_EQ(store::Item_Load(zero, store::kIndex0), 1);
  EXPECT_EQ(zero.rec().count, 4u);
  RecordSet set;
  set.Load(scratch(), zero.rec().set);
  EXPECT_EQ(testing::ReadAll(set), (std::vector<testing::Key>{{1}, {2}, {3}, {4}}));
}

// What is written agrees with what was counted: a frequency stops at 65535,
// and a position not above the one before it in its record is dropped
// rather than wrapping its gap.
TEST_F(IndexSessionTest, FinishCapsFrequenciesAndDropsPositionsNotAscending) {
  std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1);
  s->BeginRecord(T({3}));
  for (uint32_t p : {5u, 3u, 5u, 9u}) Word(*s, "cat", p);
  for (uint32_t i = 0; i < 70000; ++i) Word(*s, "again", 0);
  s->BeginRecord(T({4}));
  Word(*s, "again", 0);
  s->Finish(scratch());
  auto load = [&](const char* key) {
    store::TextTermItem t(&scratch());
    store::TextTermItem_Set(t, &scratch(), kText);
    store::TextTermItem_SetKey(t, key, strlen(key));
    EXPECT_EQ(store::Item_Load(t, store::kIndex0), 1) << key;
    return std::pair(t.rec().frequency, t.rec().offsets);
  };
  auto frequencies = [&](store::VrtlRef ref) {
    FrequencyStream f;
    f.Open(scratch(), ref);
    std::vector<uint32_t> out;
    for (uint32_t v = 0; f.Take(&v);) out.push_back(v);
    return out;
  };
  EXPECT_EQ(frequencies(load("again").first), (std::vector<uint32_t>{65535, 1}));
  const auto cat = load("cat");
  EXPECT_EQ(frequencies(cat.first), (std::vector<uint32_t>{4}));
  // 5 doubled; then 9 - 5 - 1 doubled with the last flag.
  EXPECT_EQ(testing::Numbers(scratch(), cat.second, kStreamOffsetData), (std::vector<uint64_t>{10, 7}));
}

// The same records indexed with a budget too small for them (spill files,
// several generations, postings passes run again) and with plenty give the
// same items, byte for byte.
TEST_F(IndexSessionTest, ATinyBudgetGivesTheSameItemsAsAnUnlimitedOne) {
  std::mt19937 random(11);
  struct Add {
    uint32_t record;
    std::string key;
    uint32_t position;
    bool field;
  };
  std::vector<Add> adds;
  for (uint32_t r = 1; r <= 400; ++r) {
    uint32_t p = 0;
    for (int k = 0; k < 12; ++k) {
      p += 1 + random() % 3;
      adds.push_back({r % 7 ? r : r * 1000, "w" + std::to_string(random() % 240), p, random() % 5 == 0});
    }
  }
  auto index = [&](store::Container& c, uint64_t budget, uint32_t* generations, uint32_t* passes) {
    IndexSessionOptions options;
    options.budget = budget;
    std::unique_ptr<IndexSession> s = IndexSession::Start(options, 2);
    uint32_t record = 0;
    for (const Add& a : adds) {
      if (a.record != record) {
        record = a.record;
        s->BeginRecord(a.record % 1000 ? T({a.record}) : T({a.record / 1000, 5}));
        s->AddPresent(kField);
      }
      Word(*s, a.key.c_str(), a.field ? 0 : a.position, a.field ? kField : kText);
    }
    s->Finish(c);
    *generations = uint32_t(s->generations().size());
    *passes = s->passes();
  };
  store::MemoryContainer tiny, plenty;
  uint32_t tiny_generations = 0, tiny_passes = 0, generations = 0, passes = 0;
  index(tiny, 24 * (kSessionTermOverhead + 30), &tiny_generations, &tiny_passes);
  index(plenty, 0, &generations, &passes);
  EXPECT_GT(tiny_generations, 2u);
  EXPECT_GT(tiny_passes, 1u);
  EXPECT_EQ(generations, 1u);
  EXPECT_EQ(passes, 1u);
  for (uint32_t w = 0; w < 240; ++w) {
    const std::string key = "w" + std::to_string(w);
    for (const ItemId& field : {kText, kField}) {
      const std::string expected = TextItem(plenty, field, key);
      ASSERT_EQ(TextItem(tiny, field, key), expected) << key;
      if (ItemId_Equal(field, kText)) {
        ASSERT_NE(expected, "none");
      }
    }
  }
}

// The term items go along the leaf the one before went to (a store run):
// the container's pages are byte for byte those of storing every item from
// the root, over several fields and kinds, enough terms for leaf splits.
TEST_F(IndexSessionTest, TermItemsStoredAlongTheLeafLeaveThePagesOfDescents) {
  std::mt19937 random(23);
  auto index = [&](store::MemoryContainer& c) {
    random.seed(23);
    std::unique_ptr<IndexSession> s = IndexSession::Start({}, 2);
    for (uint32_t r = 1; r <= 300; ++r) {
      s->BeginRecord(r % 5 ? T({r}) : T({r, 2}));
      for (int k = 0; k < 20; ++k) {
        const std::string key = "term" + std::to_string(random() % 3000);
        Word(*s, key.c_str(), uint32_t(k + 1), random() % 4 ? kText : kField);
      }
      s->AddLong(kField, int32_t(random() % 400) - 200);
      s->AddPresent(ItemId{{r % 7 + 10, 0, 0, 3}});
    }
    s->Finish(c);
  };
  store::MemoryContainer along, descended;
  const uint64_t before = store::BTreeStoreRun_DirectStores();
  index(along);
  EXPECT_GT(store::BTreeStoreRun_DirectStores() - before, 1000u);
  store::BTreeStoreRun_SetEnabled(false);
  index(descended);
  store::BTreeStoreRun_SetEnabled(true);
  ASSERT_EQ(along.PageLimit(), descended.PageLimit());
  for (uint32_t pg = 1; pg < along.PageLimit(); ++pg) {
    const uint8_t* x = along.PeekPage(pg);
    const uint8_t* y = descended.PeekPage(pg);
    ASSERT_EQ(x == nullptr, y == nullptr) << pg;
    if (x) {
      EXPECT_EQ(std::memcmp(x, y, store::kPageBytes), 0) << "page " << pg;
    }
  }
  EXPECT_NE(TextItem(along, kText, "term7"), "none");
}

// The session keeps no pointer to the caller's key: every word comes from
// a buffer freed as soon as the call returns (AddressSanitizer sees any later
// read), repeats flagged as the scanner flags them, in two fields, with keys
// repeated on both sides of a spill and refused there, and the items are the
// ones an unlimited heap gives from keys that stay put.
TEST_F(IndexSessionTest, KeysFromBuffersFreedAfterTheCallGiveTheSameItems) {
  std::mt19937 random(5);
  struct Add {
    uint32_t record;
    std::string key;
    uint32_t position;
    bool field, same;
  };
  std::vector<Add> adds;
  std::string last;
  for (uint32_t r = 1; r <= 150; ++r) {
    uint32_t p = 0;
    for (int k = 0; k < 10; ++k) {
      // Runs of one key (the scanner's same-key reports) and a vocabulary
      // larger than the tiny heap.
      std::string key = random() % 3 == 0 && !last.empty() ? last : "k" + std::to_string(random() % 90);
      p += 1 + random() % 2;
      adds.push_back({r, key, p, random() % 4 == 0, key == last});
      last = key;
    }
  }
  auto index = [&](store::Container& c, uint64_t budget, bool freed) {
    IndexSessionOptions options;
    options.budget = budget;
    std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
    uint32_t record = 0;
    for (const Add& a : adds) {
      if (a.record != record) s->BeginRecord(T({record = a.record}));
      const ItemId& field = a.field ? kField : kText;
      if (!freed) {
        s->AddText(a.same, field, reinterpret_cast<const uint8_t*>(a.key.data()), uint32_t(a.key.size()), a.position);
        continue;
      }
      auto bytes = std::make_unique<uint8_t[]>(a.key.size() + 1);
      std::memcpy(bytes.get(), a.key.data(), a.key.size());
      s->AddText(a.same, field, bytes.get(), uint32_t(a.key.size()), a.position);
      std::memset(bytes.get(), 'X', a.key.size());
    }
    s->Finish(c);
    return s->generations().size();
  };
  store::MemoryContainer tiny, plenty;
  EXPECT_GT(index(tiny, 20 * (kSessionTermOverhead + 30), true), 2u);
  EXPECT_EQ(index(plenty, 0, false), 1u);
  for (uint32_t w = 0; w < 90; ++w) {
    const std::string key = "k" + std::to_string(w);
    for (const ItemId& field : {kText, kField}) ASSERT_EQ(TextItem(tiny, field, key), TextItem(plenty, field, key)) << key;
  }
  for (const char* overwritten : {"XX", "XXX"}) EXPECT_EQ(TextItem(tiny, kText, overwritten), "none");
}

// Logs are kept only when "jdp" exists. A finished session's log holds its
// lines as they stand, a spill among them; an aborted one ends
// "Session Aborted".
TEST_F(IndexSessionTest, TheSessionLogIsWrittenWhenTheRegistryAsksForIt) {
  auto logs = [&] {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(Path("")))
      if (e.path().filename().string().rfind("ndxl", 0) == 0 && e.path().extension() == ".txt") {
        std::ifstream in(e.path());
        texts.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
        std::filesystem::remove(e.path());
      }
    return texts;
  };
  auto run = [&](bool finish) {
    IndexSessionOptions options;
    options.budget = 3 * (kSessionTermOverhead + 30);
    std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
    for (uint32_t r = 1; r <= 3; ++r) {
      s->BeginRecord(T({r}));
      for (const char* w : {"alpha", "beta", "gamma", "delta"}) Word(*s, w, r);
    }
    if (finish) {
      store::MemoryContainer c;
      s->Finish(c);
    } else {
      s->Abort();
    }
  };
  run(true);
  EXPECT_TRUE(logs().empty());
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegBoth, kIndexKey, kSessionLogValue, "1"), 1);
  run(true);
  std::vector<std::string> texts = logs();
  ASSERT_EQ(texts.size(), 1u);
  const std::string& log = texts[0];
  EXPECT_EQ(log.rfind("Session Started\nCreating SpillFile: term ", 0), 0u) << log;
  for (const char* part : {"Stop Indexing()\nBegin Processing Index",
                           "Reached End of Index Pass\nDone Processing IndexStart Writing Terms",
                           "Start Writing TermsProcessing SpillFile\nDone Processing SpillFile\nBegin Processing Index"})
    EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
  EXPECT_EQ(log.substr(log.size() - 6), "DONE!!");
  EXPECT_EQ(log.find("Session Aborted"), std::string::npos);
  run(false);
  texts = logs();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Session Started\nCreating SpillFile: term 2 : Mem ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[0].substr(texts[0].find("\n", 16)), "\nSession Aborted\n");
}

// A clock on which every look finds 101 ms gone, so that every report gets
// through to the client.
struct HurryingClock : sys::Clock {
  uint32_t now = 0;
  uint32_t Ticks() override { return now += 101; }
  void Sleep(uint32_t ms) override { now += ms; }
};

TEST_F(IndexSessionTest, FinishReportsItsStagesAndACancelLeavesNoFile) {
  struct Client {
    std::vector<std::string> codes;
    std::string cancel_at;  // a code prefix that cancels
    static int Call(intptr_t c, uint32_t, const char* code) {
      auto* self = reinterpret_cast<Client*>(c);
      self->codes.push_back(code);
      return self->cancel_at.empty() || std::string(code).rfind(self->cancel_at, 0) != 0;
    }
  };
  auto run = [&](Client& client, store::Container& c) {
    HurryingClock clock;
    IndexProgress progress(&Client::Call, reinterpret_cast<intptr_t>(&client), clock);
    std::unique_ptr<IndexSession> s = IndexSession::Start({}, 1, &progress);
    for (uint32_t r = 1; r <= 6000; ++r) {
      s->BeginRecord(T({r}));
      for (uint32_t k = 1; k <= 3; ++k) Word(*s, ("w" + std::to_string((r * k) % 1500)).c_str(), k);
    }
    const std::string postings = s->postings()->name(), spill = s->spill() ? s->spill()->name() : "";
    EXPECT_TRUE(s->postings()->on_disk());
    try {
      s->Finish(c);
    } catch (...) {
      EXPECT_FALSE(std::filesystem::exists(postings));
      EXPECT_TRUE(spill.empty() || !std::filesystem::exists(spill));
      throw;
    }
    EXPECT_FALSE(std::filesystem::exists(postings));
  };
  Client client;
  store::MemoryContainer done;
  run(client, done);
  auto seen = [&](const char* prefix) {
    return std::any_of(client.codes.begin(), client.codes.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  for (const char* prefix : {"TM-00-", "IN-01-", "KP-00-", "MW-01-"}) EXPECT_TRUE(seen(prefix)) << prefix;

  Client cancelling;
  cancelling.cancel_at = "IN-";
  store::MemoryContainer cancelled;
  try {
    run(cancelling, cancelled);
    ADD_FAILURE() << "no cancel";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), kMsgProcessCanceled);
  }
}

}  // namespace
}  // namespace kelto::query
