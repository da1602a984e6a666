#include "server/store/keys.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/store/tumbler.h"

namespace kelto::store {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Put32(uint32_t v) {
  uint8_t b[kVarint32Max];
  return Bytes(b, b + Varint_Put32(v, b));
}

TEST(Varint, EncodesBijectiveBase128) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x00}},
      {16511, {0xFF, 0x7F}},
      {16512, {0x80, 0x80, 0x00}},
      {2113663, {0xFF, 0xFF, 0x7F}},
      {2113664, {0x80, 0x80, 0x80, 0x00}},
      {0xFFFFFFFFu, {0x8E, 0xFE, 0xFE, 0xFE, 0x7F}},
  };
  for (const Case& c : cases) {
    uint8_t b[kVarint64Max];
    size_t n = Varint_Put64(c.value, b);
    EXPECT_EQ(Bytes(b, b + n), c.bytes) << c.value;
    EXPECT_EQ(Varint_Length(b), n);
    uint64_t back = 0;
    EXPECT_EQ(Varint_Get64(&back, b), n);
    EXPECT_EQ(back, c.value);
  }
  uint8_t b[kVarint64Max];
  size_t n = Varint_Put64(UINT64_MAX, b);
  EXPECT_EQ(n, kVarint64Max);
  uint64_t back = 0;
  Varint_Get64(&back, b);
  EXPECT_EQ(back, UINT64_MAX);
}

TEST(Varint, PackedOrderFollowsValues) {
  // Longer is larger; equal lengths compare as bytes: the key comparisons
  // of types 3, 4 and 6 rely on it.
  uint32_t values[] = {0, 1, 126, 127, 128, 300, 16511, 16512, 2113663, 2113664, 270549119, 270549120,
                       0xFFFFFFFEu, 0xFFFFFFFFu};
  for (size_t i = 0; i + 1 < std::size(values); ++i) {
    Bytes a = Put32(values[i]), b = Put32(values[i + 1]);
    bool less = a.size() < b.size() || (a.size() == b.size() && a < b);
    EXPECT_TRUE(less) << values[i];
  }
}

TEST(Varint, BoundedReadsStopAtTheEnd) {
  const uint8_t cut[] = {0x80, 0x80};
  uint64_t v;
  EXPECT_EQ(Varint_Get64(&v, std::span<const uint8_t>(cut)), 0u);
  EXPECT_EQ(Varint_Length(std::span<const uint8_t>(cut)), 0u);
}

TEST(RecordIdPacking, ShortAndLongForms) {
  struct Case {
    RecordId id;
    size_t length;
  } cases[] = {
      {{{5, 0, 127, 0}}, 2},
      {{{5, 0, 128, 0}}, 9},
      {{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu}}, 18},
      {{{1, 2, 3, 4}}, 8 + 5},
  };
  for (const Case& c : cases) {
    uint8_t b[kRecordIdMax];
    size_t n = RecordId_Put(c.id, b);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(RecordId_Length(b), n);
    RecordId back{};
    EXPECT_EQ(RecordId_Get(&back, b), n);
    EXPECT_EQ(std::memcmp(&back, &c.id, sizeof back), 0);
  }
}

// An item record with every key type the tests order by.
struct Rec {
  uint16_t state;
  uint8_t b;
  uint16_t u16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  double d;
  RecordId id;
  char text[16];
  uint8_t bytes[2 + 8];  // u16 length then bytes
  VrtlRef stream;
  uint32_t data;
};

constexpr uint16_t P(size_t off) { return static_cast<uint16_t>(off); }

// One descriptor per key type, each followed by a link row and a data row.
std::vector<FieldRow> OneKey(uint16_t type, size_t place, size_t size) {
  return {{static_cast<uint16_t>(kFieldKey | type), P(place), P(size)},
          {kFieldLink | kFtU32, P(offsetof(Rec, u32)), 4},
          {kFtStreamRef, P(offsetof(Rec, stream)), 8},
          {kFtU32, P(offsetof(Rec, data)), 4},
          {0, 0, 0}};
}

int Order(const std::vector<FieldRow>& d, const Rec& a, const Rec& b) {
  uint8_t ea[kMaxEntryBytes], eb[kMaxEntryBytes];
  size_t na = Key_Pack(d.data(), &a, ea, kMaskAll);
  size_t nb = Key_Pack(d.data(), &b, eb, kMaskAll);
  int packed = Key_CompareEntries(d.data(), {ea, na}, {eb, nb});
  int item = Key_CompareItem(&a, d.data(), {eb, nb});
  EXPECT_EQ((packed > 0) - (packed < 0), (item > 0) - (item < 0));
  return (packed > 0) - (packed < 0);
}

TEST(KeyOrder, EachKeyTypeOrdersAsSpecified) {
  Rec a{}, b{};
  auto d = OneKey(kFtByte, offsetof(Rec, b), 1);
  a.b = 0xFF;  // -1 as a signed byte
  b.b = 0x01;
  EXPECT_EQ(Order(d, a, b), -1);

  d = OneKey(kFtI32, offsetof(Rec, i32), 4);
  a.i32 = -5;
  b.i32 = 3;
  EXPECT_EQ(Order(d, a, b), -1);

  d = OneKey(kFtU32, offsetof(Rec, u32), 4);
  a.u32 = 0xFFFFFFFFu;
  b.u32 = 3;
  EXPECT_EQ(Order(d, a, b), 1);

  d = OneKey(kFtU64, offsetof(Rec, u64), 8);
  a.u64 = 1ull << 40;
  b.u64 = (1ull << 40) + 1;
  EXPECT_EQ(Order(d, a, b), -1);

  d = OneKey(kFtDouble, offsetof(Rec, d), 8);
  a.d = -2.5;
  b.d = 0.25;
  EXPECT_EQ(Order(d, a, b), -1);

  d = OneKey(kFtRecordId, offsetof(Rec, id), 16);
  a.id = {{0, 0, 127, 0}};  // short form
  b.id = {{0, 0, 128, 0}};  // long form
  EXPECT_EQ(Order(d, a, b), -1);
  a.id = {{0, 1, 5, 0}};  // w1:w0 decides when w3 and w2 agree
  b.id = {{7, 0, 5, 0}};
  EXPECT_EQ(Order(d, a, b), 1);

  d = OneKey(kFtText, offsetof(Rec, text), 16);
  std::strcpy(a.text, "abc");
  std::strcpy(b.text, "abd");
  EXPECT_EQ(Order(d, a, b), -1);

  d = OneKey(kFtBytes, offsetof(Rec, bytes), sizeof Rec::bytes);
  const uint8_t x[] = {2, 0, 'a', 'b'}, y[] = {3, 0, 'a', 'b', 0};
  std::memcpy(a.bytes, x, sizeof x);
  std::memcpy(b.bytes, y, sizeof y);
  EXPECT_EQ(Order(d, a, b), -1);  // common prefix, then the shorter first
  EXPECT_EQ(Order(d, a, a), 0);
}

// A two-row key (counted bytes, then a number) over lengths and values on
// both sides of each varint length: every pair of entries orders as its
// values, and an entry cut short orders by the rows it still holds whole
// (none past the cut).
TEST(KeyOrder, CountedBytesAndNumbersAcrossVarintLengths) {
  const std::vector<FieldRow> d = {{kFieldKey | kFtBytes, 0, 2 + 300}, {kFieldKey | kFtU32, 0, 4},
                                   {kFtU32, 0, 4}, {0, 0, 0}};
  struct Value {
    std::string bytes;
    uint32_t number;
  };
  std::vector<Value> values;
  for (size_t len : {0, 1, 5, 127, 128, 200})
    for (char last : {'a', 'b'})
      for (uint32_t number : {0u, 127u, 128u, 16511u, 16512u, 0xFFFFFFFFu})
        values.push_back({len ? std::string(len - 1, 'a') + last : std::string(), number});
  auto entry = [](const Value& v) {
    Bytes e = {0};  // state
    Bytes len = Put32(static_cast<uint32_t>(v.bytes.size()));
    e.insert(e.end(), len.begin(), len.end());
    e.insert(e.end(), v.bytes.begin(), v.bytes.end());
    Bytes number = Put32(v.number);
    e.insert(e.end(), number.begin(), number.end());
    e.push_back(9);  // the data row
    return e;
  };
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (const Value& a : values) {
    const Bytes ea = entry(a);
    for (const Value& b : values) {
      const Bytes eb = entry(b);
      const int bytes_order = sign(a.bytes.compare(b.bytes));
      const int want = bytes_order ? bytes_order : (a.number > b.number) - (a.number < b.number);
      ASSERT_EQ(sign(Key_CompareEntries(d.data(), ea, eb)), want)
          << a.bytes.size() << "/" << a.number << " against " << b.bytes.size() << "/" << b.number;
      // Cut inside the number: the bytes still decide, else no order.
      const Bytes len = Put32(static_cast<uint32_t>(b.bytes.size()));
      const size_t number_at = 1 + len.size() + b.bytes.size();
      if (Put32(b.number).size() > 1) {
        const Bytes cut(eb.begin(), eb.begin() + static_cast<std::ptrdiff_t>(number_at + 1));
        ASSERT_EQ(sign(Key_CompareEntries(d.data(), ea, cut)), bytes_order);
      }
      // Cut inside the bytes: no order at all.
      if (!b.bytes.empty()) {
        const Bytes cut(eb.begin(), eb.begin() + static_cast<std::ptrdiff_t>(number_at - 1));
        ASSERT_EQ(Key_CompareEntries(d.data(), ea, cut), 0);
        ASSERT_EQ(Key_CompareEntries(d.data(), cut, ea), 0);
      }
    }
  }
}

// An entry whose state does not end inside it (or that is empty) holds no
// key: against a sound entry it has no order under a key of any type, and
// nothing reads through the empty rest (a damaged page entry must not stop
// a search).
TEST(KeyOrder, AnEntryWithoutItsStateHasNoOrder) {
  const Bytes sound = {0, 'a', 0, 3, 'x', 'y', 'z', 5};
  const Bytes damaged[] = {{}, {0x80}, {0xFF, 0xFF}};
  for (uint16_t t : {kFtByte, kFtU16, kFtU32, kFtI32, kFtU64, kFtDouble, kFtRecordId, kFtText,
                     kFtTumbler, kFtBytes}) {
    const std::vector<FieldRow> d = {{static_cast<uint16_t>(kFieldKey | t), 0, 16}, {0, 0, 0}};
    for (const Bytes& bad : damaged) {
      EXPECT_EQ(Key_CompareEntries(d.data(), sound, bad), 0) << t << "/" << bad.size();
      EXPECT_EQ(Key_CompareEntries(d.data(), bad, sound), 0) << t << "/" << bad.size();
    }
  }
}

// The search's in-line comparison must order every entry as
// Key_CompareEntries does: entries of the short forms it takes itself and
// all the others it hands on (long states, lengths and numbers of two or
// more bytes, varints of nine and ten bytes, entries cut anywhere, bytes
// with their top bit set where a varint would end), under keys of one and
// of two rows, searched with keys of every such form too.
TEST(KeySearch, OrdersEveryEntryAsTheComparisonOfEntries) {
  std::mt19937 rng(7);
  auto pick = [&](auto const& options) { return options[rng() % std::size(options)]; };
  const Bytes states[] = {{0x00}, {0x02}, {0x81, 0x00}};
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 130};
  const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  const uint64_t numbers[] = {0, 1, 127, 128, 16511, 16512, 2113664, 0xFFFFFFFFull, 1ull << 56, UINT64_MAX};
  auto number = [&](Bytes& e) {
    uint8_t b[kVarint64Max];
    const size_t n = Varint_Put64(pick(numbers), b);
    e.insert(e.end(), b, b + n);
  };
  auto counted = [&](Bytes& e) {
    const size_t len = pick(lengths);
    const Bytes l = Put32(static_cast<uint32_t>(len));
    e.insert(e.end(), l.begin(), l.end());
    for (size_t i = 0; i < len; ++i) e.push_back(rng() % 4 ? 0x41 : pick(alphabet));  // long shared prefixes
  };
  struct Shape {
    const char* name;
    std::vector<FieldRow> desc;
    std::vector<int> fields;  // 0 counted bytes, 1 number, in key order (a data byte follows)
  };
  const Shape shapes[] = {
      {"bytes", {{kFieldKey | kFtBytes, 0, 2 + 300}, {kFtU32, 0, 4}, {0, 0, 0}}, {0}},
      {"bytes, u32", {{kFieldKey | kFtBytes, 0, 2 + 300}, {kFieldKey | kFtU32, 0, 4}, {0, 0, 0}}, {0, 1}},
      {"u64", {{kFieldKey | kFtU64, 0, 8}, {0, 0, 0}}, {1}},
      {"u32, bytes", {{kFieldKey | kFtU32, 0, 4}, {kFieldKey | kFtBytes, 0, 2 + 300}, {0, 0, 0}}, {1, 0}},
      {"text", {{kFieldKey | kFtText, 0, 300}, {0, 0, 0}}, {0}},
  };
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (const Shape& shape : shapes) {
    std::vector<Bytes> entries;
    for (int i = 0; i < 160; ++i) {
      Bytes e = pick(states);
      for (int f : shape.fields) f == 0 ? counted(e) : number(e);
      e.push_back(0x05);
      entries.push_back(e);
    }
    // Cut short and damaged copies of some of them.
    for (int i = 0; i < 40; ++i) {
      Bytes e = entries[rng() % 160];
      e.resize(rng() % (e.size() + 1));
      entries.push_back(e);
      Bytes d = entries[rng() % 160];
      if (!d.empty()) d[rng() % d.size()] |= 0x80;
      entries.push_back(d);
    }
    for (const Bytes& key : entries) {
      const KeySearch search(shape.desc.data(), key);
      for (const Bytes& e : entries)
        ASSERT_EQ(sign(search.Compare(e)), sign(Key_CompareEntries(shape.desc.data(), key, e)))
            << shape.name << ": key of " << key.size() << " bytes against an entry of " << e.size();
    }
  }
}

TEST(KeyPack, StatesAndMasks) {
  auto d = OneKey(kFtU32, offsetof(Rec, u64), 4);  // key, link, stream, data
  Rec r{};
  r.u64 = 300;
  r.u32 = 7;
  r.stream = {0, 99};  // page 0: the slot is not packed
  r.data = 5;
  uint8_t e[kMaxEntryBytes];
  size_t n = Key_Pack(d.data(), &r, e, kMaskAll);
  EXPECT_EQ(Bytes(e, e + n), (Bytes{0x00, 0x81, 0x2C, 0x07, 0x00, 0x05}));
  EXPECT_EQ(Key_Pack(d.data(), &r, e, kMaskKey), 3u);
  EXPECT_EQ(Key_Pack(d.data(), &r, e, kMaskReduced), 4u);

  // A deleted record packed with mask 0 keeps every field; unpacking it
  // fills only the key and link fields.
  r.state = kStateDeleted;
  n = Key_Pack(d.data(), &r, e, kMaskAll);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(Key_EntryState({e, n}), kStateDeleted);
  EXPECT_FALSE(Key_IsVisible({e, n}));
  Rec back{};
  back.data = 42;
  back.stream = {1, 1};
  ASSERT_TRUE(Key_Unpack(&back, d.data(), {e, n}));
  EXPECT_EQ(back.u64 & 0xFFFFFFFF, 300u);
  EXPECT_EQ(back.u32, 7u);
  EXPECT_EQ(back.data, 42u);
  EXPECT_EQ(back.stream.page, 1u);

  // A visible entry unpacks whole; page 0 gives slot 0.
  r.state = kStateSaved;
  n = Key_Pack(d.data(), &r, e, kMaskAll);
  back = Rec{};
  back.stream.slot = 8;
  ASSERT_TRUE(Key_Unpack(&back, d.data(), {e, n}));
  EXPECT_EQ(back.state, kStateSaved);
  EXPECT_EQ(back.data, 5u);
  EXPECT_EQ(back.stream.slot, 0u);
  // A truncated entry is refused, not read past its end; so is a visible one
  // cut after its key and link rows, which would leave the rows it lacks as
  // the record held them before.
  for (size_t cut : {size_t{2}, size_t{4}, size_t{5}}) {
    back = Rec{};
    back.data = 42;
    EXPECT_FALSE(Key_Unpack(&back, d.data(), {e, cut})) << cut;
  }
}

TEST(KeyPack, RefusesWhatDoesNotFitAndDamagedFields) {
  auto d = OneKey(kFtText, offsetof(Rec, text), 16);
  Rec r{};
  std::memset(r.text, 'x', sizeof r.text);  // no terminator: cut at size - 1
  uint8_t e[kMaxEntryBytes];
  size_t n = Key_Pack(d.data(), &r, e, kMaskKey);
  EXPECT_EQ(n, 1u + 15 + 1);
  uint8_t small[8];
  try {
    Key_Pack(d.data(), &r, small, kMaskKey);
    FAIL();
  } catch (const srv::ServerError& err) {
    EXPECT_EQ(err.error_class(), srv::kErrGeneral);
  }
  // A text longer than the record's field is damage, not an overrun.
  std::vector<FieldRow> narrow = {{kFieldKey | kFtText, P(offsetof(Rec, text)), 4}, {0, 0, 0}};
  Rec back{};
  EXPECT_FALSE(Key_Unpack(&back, narrow.data(), {e, n}));
  // Bytes whose stored length exceeds the field.
  auto db = OneKey(kFtBytes, offsetof(Rec, bytes), sizeof Rec::bytes);
  const uint8_t long_bytes[] = {0, 20, 'a'};
  EXPECT_FALSE(Key_Unpack(&back, db.data(), {long_bytes, sizeof long_bytes}));
}

// A varint runs while its top bit is set, so a damaged one can name more
// than its field holds (or than 64 bits); cut to the field, the record would
// hold another key than the entry, so it is refused. So is a packed form
// that its value would not pack to.
TEST(KeyPack, NumbersBeyondTheirFieldAreRefused) {
  struct Case {
    uint16_t type;
    size_t place, size;
    Bytes number;  // packed
    bool fits;
  };
  const Bytes u16_max = Put32(65535), u16_over = Put32(65536), u32_max = Put32(0xFFFFFFFFu);
  Bytes u32_over(5, 0xFF);  // the longest 5-byte varint, far above 32 bits
  u32_over.back() = 0x7F;
  Bytes u64_wrap(11, 0x80);  // 11 bytes: more than 64 bits
  u64_wrap.back() = 0x00;
  const Case cases[] = {
      {kFtU16, offsetof(Rec, u16), 2, u16_max, true},  {kFtU16, offsetof(Rec, u16), 2, u16_over, false},
      {kFtU32, offsetof(Rec, u32), 4, u32_max, true},  {kFtU32, offsetof(Rec, u32), 4, u32_over, false},
      {kFtI32, offsetof(Rec, i32), 4, u32_over, false}, {kFtU64, offsetof(Rec, u64), 8, u32_over, true},
      {kFtU64, offsetof(Rec, u64), 8, u64_wrap, false},
  };
  // A record identifier whose varint passes 64 bits, or in the long form
  // where the short one belongs; a tumbler component beyond 32 bits.
  Bytes id_wrap = {0x05};
  id_wrap.insert(id_wrap.end(), u64_wrap.begin(), u64_wrap.end());
  const Bytes id_long_short = {0x80, 0, 0, 0, 0, 0, 0, 0x05, 0x01};
  const Bytes id_long = {0x80, 0, 0, 0, 0, 0, 0, 0x85, 0x01};
  Bytes tumbler_over = {0x01};
  tumbler_over.insert(tumbler_over.end(), u32_over.begin(), u32_over.end());
  struct Wide {  // a record with a tumbler after the fields of Rec
    Rec rec;
    Tumbler tumbler;
  };
  const Case more[] = {{kFtRecordId, offsetof(Rec, id), sizeof(RecordId), id_wrap, false},
                       {kFtRecordId, offsetof(Rec, id), sizeof(RecordId), id_long_short, false},
                       {kFtRecordId, offsetof(Rec, id), sizeof(RecordId), id_long, true},
                       {kFtTumbler, offsetof(Wide, tumbler), sizeof(Tumbler), tumbler_over, false},
                       {kFtTumbler, offsetof(Wide, tumbler), sizeof(Tumbler), {0x01, 0x05}, true}};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  for (const Case& c : all) {
    const std::vector<FieldRow> d = {{static_cast<uint16_t>(kFieldKey | c.type), P(c.place), P(c.size)},
                                     {0, 0, 0}};
    Bytes entry = {0x00};
    entry.insert(entry.end(), c.number.begin(), c.number.end());
    Wide r{};
    EXPECT_EQ(Key_Unpack(&r, d.data(), entry), c.fits) << c.type << " of " << c.number.size() << " bytes";
  }
}

// A text keeps its NUL inside its field: one that exactly fills the field
// is refused, and the byte after the field is never written.
TEST(KeyPack, TextThatFillsItsFieldIsRefused) {
  struct Narrow {
    uint16_t state;
    char text[4];
    uint8_t after;
  };
  const FieldRow narrow[] = {{kFieldKey | kFtText, P(offsetof(Narrow, text)), 4}, {0, 0, 0}};
  const struct {
    Bytes entry;  // state 0, then the packed text
    bool fits;
  } cases[] = {
      {{0x00, 'a', 'b', 'c', 0}, true},
      {{0x00, 'a', 'b', 'c', 'd', 0}, false},
  };
  for (const auto& c : cases) {
    Narrow back;
    std::memset(&back, 0x5A, sizeof back);
    EXPECT_EQ(Key_Unpack(&back, narrow, {c.entry.data(), c.entry.size()}), c.fits) << c.entry.size();
    EXPECT_EQ(back.after, 0x5A) << c.entry.size();
    if (c.fits) {
      EXPECT_STREQ(back.text, "abc");
    }
  }
}

TEST(KeyCopy, MaskedCopyOfAVisibleRecordIsReduced) {
  auto d = OneKey(kFtU32, offsetof(Rec, u64), 4);
  Rec src{};
  src.u64 = 11;
  src.u32 = 12;
  src.stream = {13, 14};
  src.data = 15;
  Rec dst;
  std::memset(static_cast<void*>(&dst), 0x5A, sizeof dst);  // a pattern the copy must overwrite
  Key_CopyFields(&dst, d.data(), &src, kMaskKey);
  EXPECT_EQ(dst.state, kStateDeleted);
  EXPECT_EQ(dst.u64 & 0xFFFFFFFF, 11u);
  EXPECT_EQ(dst.u32, 0u);
  EXPECT_EQ(dst.data, 0u);
  EXPECT_TRUE(Key_SameKey(&dst, d.data(), &src));

  // A deleted source copies key and link rows whatever the mask.
  src.state = kStateHiding;
  Key_CopyFields(&dst, d.data(), &src, kMaskAll);
  EXPECT_EQ(dst.state, kStateHiding);
  EXPECT_EQ(dst.u32, 12u);
  EXPECT_EQ(dst.data, 0u);

  src.state = 0;
  Key_CopyFields(&dst, d.data(), &src, kMaskAll);
  EXPECT_EQ(dst.state, 0);
  EXPECT_EQ(dst.data, 15u);
  EXPECT_EQ(dst.stream.page, 13u);
}

TEST(KeySeparator, ComparesEqualToTheRightEntry) {
  auto d = OneKey(kFtText, offsetof(Rec, text), 16);
  Rec l{}, r{};
  std::strcpy(l.text, "alpha");
  std::strcpy(r.text, "beta");
  r.data = 9;
  uint8_t el[kMaxEntryBytes], er[kMaxEntryBytes], sep[kMaxEntryBytes];
  size_t nl = Key_Pack(d.data(), &l, el, kMaskAll), nr = Key_Pack(d.data(), &r, er, kMaskAll);
  size_t ns = Key_MakeSeparator(d.data(), {el, nl}, {er, nr}, sep);
  EXPECT_EQ(ns, 1u + 5);
  EXPECT_EQ(Key_EntryState({sep, ns}), kStateDeleted);
  EXPECT_EQ(Key_CompareEntries(d.data(), {sep, ns}, {er, nr}), 0);
  EXPECT_GT(Key_CompareEntries(d.data(), {sep, ns}, {el, nl}), 0);
}

TEST(KeyFields, WordArraysAndVariantsRoundTrip) {
  struct R {
    uint16_t state;
    uint32_t key;
    WordArrayField words;
    uint8_t variant[8 + 16];
    uint8_t caps[4];
  };
  const FieldRow d[] = {{kFieldKey | kFtU32, P(offsetof(R, key)), 4},
                        {kFtWordArray, P(offsetof(R, words)), sizeof(WordArrayField)},
                        {kFtVariant, P(offsetof(R, variant)), sizeof R::variant},
                        {kFtCaseBits, P(offsetof(R, caps)), 4},
                        {0, 0, 0}};
  uint32_t w[3] = {1, 2, 0xDEADBEEF};
  R r{};
  r.key = 1;
  r.words = {w, 3};
  uint16_t tag = kFtText;
  std::memcpy(r.variant, &tag, 2);
  std::strcpy(reinterpret_cast<char*>(r.variant + kVariantValueOffset), "hello");
  const uint8_t caps[] = {0x81, 0x02};
  std::memcpy(r.caps, caps, 2);
  uint8_t e[kMaxEntryBytes];
  size_t n = Key_Pack(d, &r, e, kMaskAll);

  R back{};
  ASSERT_TRUE(Key_Unpack(&back, d, {e, n}));
  ASSERT_EQ(back.words.count, 3u);
  EXPECT_EQ(back.words.words[2], 0xDEADBEEFu);
  EXPECT_STREQ(reinterpret_cast<char*>(back.variant + kVariantValueOffset), "hello");
  EXPECT_EQ(back.caps[1], 0x02);
  // Copying gives the copy its own array.
  R copy{};
  Key_CopyFields(&copy, d, &back, kMaskAll);
  EXPECT_NE(copy.words.words, back.words.words);
  EXPECT_EQ(copy.words.words[1], 2u);
  Key_FreeFields(&copy, d);
  Key_FreeFields(&back, d);
  EXPECT_EQ(back.words.words, nullptr);
}

// A variant's tag comes from the file: it holds only plain values that fit
// its field, whatever the entry says and whatever the record held before.
TEST(KeyFields, AVariantHoldsOnlyPlainValuesThatFitItsField) {
  struct R {
    uint16_t state;
    uint32_t key;
    uint8_t variant[8 + 16];  // 16 bytes for the value
    uint8_t after[32];        // must never be written
  };
  const FieldRow d[] = {{kFieldKey | kFtU32, P(offsetof(R, key)), 4},
                        {kFtVariant, P(offsetof(R, variant)), sizeof R::variant},
                        {0, 0, 0}};
  auto entry = [](uint32_t tag, const Bytes& value) {
    Bytes e = {0x00, 0x01};  // state 0, key 1
    const Bytes t = Put32(tag);
    e.insert(e.end(), t.begin(), t.end());
    e.insert(e.end(), value.begin(), value.end());
    return e;
  };
  uint8_t target[16] = {};  // where a pointer left in the record points
  const uintptr_t address = reinterpret_cast<uintptr_t>(target);

  // Counted bytes whose in-memory form, read as a BytesRefField, has a large
  // capacity and a pointer to `target`; then a type 51 value, which would be
  // copied through that pointer.
  Bytes planted = {14, 0xFF, 0xFF, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) planted.push_back(static_cast<uint8_t>(address >> (8 * i)));
  struct Case {
    const char* what;
    uint32_t tag;
    Bytes value;  // packed value after the tag
  };
  const Case refused[] = {
      {"a pointer left by the entry before (type 51)", kFtBytesRef, {6, 'H', 'A', 'C', 'K', 'E', 'D'}},
      {"a word array, owned through a pointer (type 50)", kFtWordArray, {4, 1, 2, 3, 4}},
      {"a tumbler wider than the room", kFtTumbler, {1, 5}},
      {"a variant in a variant", kFtVariant, {4, 7}},
      {"a stream reference typed by another row", kFtStreamRefTyped, {3, 1}},
      {"a code without a meaning", 7, {3, 1}},
  };
  for (const Case& c : refused) {
    R r{};
    std::memset(r.after, 0xA5, sizeof r.after);
    const Bytes first = entry(kFtBytes, planted);
    ASSERT_TRUE(Key_Unpack(&r, d, first)) << c.what;
    EXPECT_FALSE(Key_Unpack(&r, d, entry(c.tag, c.value))) << c.what;
    for (uint8_t b : target) EXPECT_EQ(b, 0) << c.what;
    for (uint8_t b : r.after) EXPECT_EQ(b, 0xA5) << c.what;
    Key_FreeFields(&r, d);  // nothing of the record is owned: a held array would leak
  }

  // Packing trusts the record no more than unpacking trusts the entry: a tag
  // the variant may not hold is refused, not followed.
  for (uint16_t tag : {kFtBytesRef, kFtWordArray, kFtTumbler}) {
    R r{};
    r.key = 1;
    std::memcpy(r.variant, &tag, 2);
    std::memcpy(r.variant + kVariantValueOffset, planted.data() + 1, 14);
    uint8_t e[kMaxEntryBytes];
    EXPECT_THROW(Key_Pack(d, &r, e, kMaskAll), srv::ServerError) << tag;
  }

  // What a variant is meant to hold still goes in and out.
  const Case kept[] = {{"a number", kFtU32, {0x7F}},
                       {"a double", kFtDouble, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
                       {"a stream reference", kFtStreamRef + 7, {0x05, 0x02}},
                       {"counted bytes", kFtBytes, {3, 'a', 'b', 'c'}},
                       {"a text", kFtText, {'h', 'i', 0}}};
  for (const Case& c : kept) {
    R r{};
    const Bytes e = entry(c.tag, c.value);
    ASSERT_TRUE(Key_Unpack(&r, d, e)) << c.what;
    uint8_t again[kMaxEntryBytes];
    const size_t n = Key_Pack(d, &r, again, kMaskAll);
    EXPECT_EQ(Bytes(again, again + n), e) << c.what;
  }
}

TEST(KeyFields, TumblersPackAndOrder) {
  struct R {
    uint16_t state;
    int32_t count;
    uint32_t c[63];
  };
  const FieldRow d[] = {{kFieldKey | kFtTumbler, P(offsetof(R, count)), 256}, {0, 0, 0}};
  auto make = [](std::initializer_list<uint32_t> cs) {
    R r{};
    for (uint32_t c : cs) r.c[r.count++] = c;
    return r;
  };
  R a = make({1, 200});
  uint8_t e[kMaxEntryBytes];
  size_t n = Key_Pack(d, &a, e, kMaskKey);
  EXPECT_EQ(Bytes(e, e + n), (Bytes{0x00, 0x02, 0x01, 0x80, 0x48}));
  R back{};
  ASSERT_TRUE(Key_Unpack(&back, d, {e, n}));
  EXPECT_TRUE(Key_SameKey(&a, d, &back));

  R order[] = {make({}), make({1}), make({1, 0}), make({1, 200}), make({2}), make({200, 1})};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    uint8_t x[kMaxEntryBytes];
    size_t nx = Key_Pack(d, &order[i + 1], x, kMaskKey);
    EXPECT_LT(Key_CompareItem(&order[i], d, {x, nx}), 0) << i;
  }
}

}  // namespace

}  // namespace kelto::store
