// Named items, field values, the lookup over file slots and the walk
// protocol.
// Locations 5600-5619.
#include "server/legacy/v3_named_items.h"

#include <cstring>
#include <memory>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_picture.h"

namespace kelto::legacy {

namespace {

[[noreturn]] void Missing(uint32_t where, const char* what) {
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, where, kV3MsgItemMissing, what);
}

[[noreturn]] void BadArguments(uint32_t where) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, where, kV3MsgBadArguments);
}

// `room` counts the terminator and must be at least 1, since room - 1 is unsigned. Longer text is
// cut without an error.
void CopyText(char* out, size_t room, std::string_view text) {
  if (out == nullptr) return;
  const size_t n = std::min(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A text argument of a walk: absent when null, the value -1 or empty.
bool Given(const char* text) {
  return text != nullptr && text != reinterpret_cast<const char*>(-1) && text[0] != '\0';
}

enum class Step { kAccept, kSkip, kEnd };

// A positive answer means the entry sorts before the range, a negative one that it sorts after.
// Going forward, -1 therefore ends the walk and 1 is skipped; going back it is the reverse.
Step Classify(int answer, int direction) {
  if (answer == kV3MatchAccept) return Step::kAccept;
  if (answer == kV3MatchSkip) return Step::kSkip;
  if ((answer < 0 && direction > 0) || (answer > 0 && direction < 0)) return Step::kEnd;
  return Step::kSkip;  // beyond the range on the side the walk comes from
}

// The merged view of a master's and a shadow's tree of one class: the
// current entry is the lower key going forward (the higher going back), the
// shadow's on equal keys, so that it stands for the master's. When the walk
// turns, the other cursor is placed again beside the current key, so that
// no entry is lost however the two were left.
class SlotMerge {
 public:
  // Only references to the cursors are kept, so both must outlive the merge.
  SlotMerge(V3Cursor& master, V3Cursor& shadow, const V3LayoutPair* layout)
      : a_(master), b_(shadow), key_(layout) {}

  // Opens as V3Cursor::Open, but past every entry below the key (answers
  // 0 then).
  int Open(int start, const V3Record* key = nullptr) {
    for (V3Cursor* c : {&a_, &b_}) {
      const int found = c->Open(start, key);
      // A negative answer means the cursor stands below the key. One step brings it to its first
      // entry not below, so both sides start from the same bound.
      if (start == kV3AtKey && found < 0) c->Next();
    }
    forward_ = start != kV3AtLast;
    Choose();
    // The answer of 0 keeps RunWalk from stepping once more after its own test for a negative
    // result.
    return 0;
  }
  bool on_entry() const { return a_.on_entry() || b_.on_entry(); }
  // Only the shadow's entry is asked for a deletion marker. As the shadow wins on equal keys, its
  // marker also hides the master's entry.
  bool Hidden() const { return second_ && b_.Hidden(); }
  bool Current(V3Record& record) const { return second_ ? b_.Current(record) : a_.Current(record); }
  bool Next() { return Move(true); }
  bool Prev() { return Move(false); }
  bool NextVisible() {
    while (Next()) {
      if (!Hidden()) return true;
    }
    return false;
  }
  bool PrevVisible() {
    while (Prev()) {
      if (!Hidden()) return true;
    }
    return false;
  }

 private:
  // Both cursors must stand on an entry. A key that cannot be read is reported as damage to the
  // master's current leaf page.
  int Compare() const {
    try {
      return V3Layout_CompareKeys(key_.layout(), a_.Entry(), b_.Entry());
    } catch (const V3FormError&) {
      V3Page_Damaged(a_.tree().container(), a_.leaf_page());
    }
  }
  void Choose() {
    if (a_.on_entry() && b_.on_entry()) {
      const int c = Compare();
      // Going forward with the master on 5 and the shadow on 3, the comparison is positive and the
      // shadow is current; going back, the master would be.
      second_ = c == 0 || (forward_ ? c > 0 : c < 0);
    } else {
      second_ = b_.on_entry();
    }
  }
  bool Move(bool forward) {
    if (!on_entry()) return false;
    // Both references are bound before anything moves, since Choose changes `second_` at the end.
    V3Cursor& current = second_ ? b_ : a_;
    V3Cursor& other = second_ ? a_ : b_;
    // Take a master with 2 and 7 and a shadow with 4, standing on 4 after going forward: the
    // master waits on 7. Turning back without placing it again would give 7 next; placed beside 4
    // it stands on 2, which is the right answer.
    if (forward != forward_) {
      // Place the other cursor at the current key again: on its first
      // entry not below it going forward, its last not above it going back.
      current.Current(key_);
      const int found = other.Open(kV3AtKey, &key_);
      if (forward && found < 0) other.Next();
      if (!forward && found > 0) other.Prev();
      forward_ = forward;
    }
    // Equality is tested before either cursor moves. Equal entries are one entry of the merged
    // view, so both must advance, or the master's overridden copy would come up next.
    const bool both = other.on_entry() && Compare() == 0;
    forward ? current.Next() : current.Prev();
    if (both) forward ? other.Next() : other.Prev();
    Choose();
    return on_entry();
  }

  V3Cursor& a_;
  V3Cursor& b_;
  // Supplies the layout for comparisons and also holds the current key while the other cursor is
  // placed again.
  V3Record key_;
  bool second_ = false;
  bool forward_ = true;
};

// The two phases of the walk over one cursor kind (one tree, or the merged
// trees of a master and its shadow).
template <class Cursor>
void RunWalk(Cursor& cursor, const V3WalkStart& start, V3Record& record, int16_t& count,
             int direction, const V3WalkJudge& judge, const V3WalkReport& report) {
  // The first phase moves by `count` accepted entries in the direction of its sign; the second
  // reports from there in `direction`. The two may be opposite, so each classifies answers by its
  // own direction.
  const int step = count < 0 ? -1 : 1;
  // A deletion marker where the walk starts is passed over in the direction
  // the start was found in: forward from a key or the first entry, back from
  // the last or from below a key.
  bool found_forward = start.at != kV3AtLast;
  if (start.at == kV3AtKey) {
    // On the first entry not below the key, or past the end.
    if (cursor.Open(kV3AtKey, start.key) < 0) cursor.Next();
    // The cursor is on the first entry not below the key, so one step back gives the last entry
    // below it.
    if (start.before_key && cursor.on_entry()) {
      if (!cursor.Prev()) return;  // nothing lies below the key
      // Past the end, a walk that moves or reports backward can still begin at the last entry. A
      // purely forward one has nothing left and returns below.
      found_forward = false;
    } else if (!cursor.on_entry() && (start.before_key || step < 0 || direction < 0)) {
      cursor.Open(kV3AtLast);  // every entry lies below the key
      found_forward = false;
    }
  } else {
    cursor.Open(start.at);
  }
  if (!cursor.on_entry()) return;
  if (cursor.Hidden() && !(found_forward ? cursor.NextVisible() : cursor.PrevVisible())) return;
  cursor.Current(record);
  // If the start is outside the range, the first accepted entry takes its place as the origin and
  // costs no count. With count 2 and A, B, C in range, the walk arrives at C whether it started on
  // A or on an entry before A.
  bool on_range = Classify(judge(record), step) == Step::kAccept;
  int32_t counted = 0;
  while (count != 0) {
    if (!(step > 0 ? cursor.NextVisible() : cursor.PrevVisible())) {
      // The trees ended: the walk stands on the entry at that end.
      cursor.Open(step > 0 ? kV3AtLast : kV3AtFirst);
      // The entry at the end may be a deletion marker, so the walk turns inward to the nearest
      // visible one. What is left of `count` stays for the caller.
      if (cursor.Hidden() && !(step > 0 ? cursor.PrevVisible() : cursor.NextVisible())) return;
      break;
    }
    cursor.Current(record);
    const Step judged = Classify(judge(record), step);
    // The cursor stays on the entry outside the range. Reporting onward in the same direction ends
    // there at once; reporting the other way skips it and enters the range again.
    if (judged == Step::kEnd) break;
    if (judged == Step::kSkip) continue;
    if (!on_range) {
      on_range = true;
    } else {
      // `count` moves toward 0 from either side, while `counted` keeps the signed distance moved.
      count = static_cast<int16_t>(count - step);
      counted += step;
    }
  }
  if (!cursor.on_entry()) return;
  // Indexes are relative to the origin. With count -3, three entries available before it and a
  // forward report, they run -3, -2, -1, and the origin itself gets 0.
  int32_t index = counted;
  for (;;) {
    // This loop uses the plain steps, which also stop on deletion markers, so they must be passed
    // over here before they are judged.
    if (!cursor.Hidden()) {
      cursor.Current(record);
      const Step judged = Classify(judge(record), direction);
      if (judged == Step::kEnd) return;
      if (judged == Step::kAccept) {
        // The index advances only for accepted entries whose report answered 0; any other answer
        // stops the walk.
        if (report(record, index) != 0) return;
        index += direction;
      }
    }
    if (!(direction > 0 ? cursor.Next() : cursor.Prev())) return;
  }
}

// The start of a walk over a directory ordered by (kind, stored name): a
// start text, else the pattern's literal prefix (forward) or the position
// after the last name with that prefix (backward).
struct NamedStart {
  // Held on the heap so that `start.key` stays valid when the structure is returned or moved.
  std::unique_ptr<V3Record> key;
  V3WalkStart start;
};
NamedStart DirectoryStart(const V3Lang& lang, const V3LayoutPair* layout, uint32_t kind_at,
                          uint32_t name_at, uint16_t kind, const char* start_text,
                          const V3NameMatcher& matcher, bool forward) {
  NamedStart s;
  s.key = std::make_unique<V3Record>(layout);
  s.start.at = kV3AtKey;
  s.start.key = s.key.get();
  if (Given(start_text)) {
    s.key->SetU16(kind_at, kind);
    // The directory stores folded names, so the start text must be folded the same way to land in
    // the right place.
    s.key->SetText(name_at, V3Name_Fold(lang, start_text).key);
  } else if (forward) {
    s.key->SetU16(kind_at, kind);
    s.key->SetText(name_at, matcher.prefix_key());
  } else {
    // Every kind walks back from the last one.
    s.key->SetU16(kind_at, kind == 0 ? 0xFFFF : kind);
    std::string padded = matcher.prefix_key();
    // Filled up with the highest byte, the key sorts behind the names that begin with the prefix:
    // for "ab" it lies after "abz". With `before_key` the walk then starts on the last entry below
    // it.
    padded.resize(255, '\xFF');
    s.key->SetText(name_at, padded);
    s.start.before_key = true;
  }
  return s;
}

void ItemIdByName(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ItemIdBlock&>(head);
  // Stays 0 unless both lookups succeed: the directory gives an id, and the item with that id must
  // exist as well.
  b.id = 0;
  if (b.name == nullptr) BadArguments(5600);
  uint32_t id = 0;
  if (!V3Infobase_FindItemByName(files, b.name, b.kind, id)) Missing(5601, "Field");
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files, id, item)) Missing(5602, "Field");
  b.id = id;
}

std::string PictureText(const V3Lang& lang, const V3Record& item) {
  const uint8_t* picture = item.Bytes(kV3ItemPicture).data();
  switch (item.U16(kV3ItemType)) {
    case kV3ValueLong: return V3Picture_FormatLong(lang, picture);
    case kV3ValueNumber: return V3Picture_FormatDouble(lang, picture);
    case kV3ValueDate: return V3Picture_FormatDate(lang, picture);
    case kV3ValueTime: return V3Picture_FormatTime(lang, picture);
    // A type without a picture gives empty text, not an error.
    default: return {};
  }
}

// A compiled picture of a record's 32 bytes, whatever the stored form held.
struct Picture {
  // Zero-filled first, so a shorter stored picture is padded with zeros and a longer one is cut.
  // Parsers and formatters then get a block of fixed size.
  uint8_t bytes[kV3ItemPictureBytes] = {};
  explicit Picture(const V3Record& item) {
    const auto stored = item.Bytes(kV3ItemPicture);
    std::memcpy(bytes, stored.data(), std::min(stored.size(), sizeof bytes));
  }
};

void ReadItemById(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ReadItemBlock&>(head);
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files, b.id, item)) Missing(5603, "Field");
  b.type = item.U16(kV3ItemType);
  b.second = item.U16(kV3ItemSecond);
  // The picture text is optional: with a null buffer only the two numbers are returned. A given
  // buffer must have room for kV3PictureOutBytes.
  if (b.picture != nullptr) {
    const V3Lang lang = files.lang();
    CopyText(b.picture, kV3PictureOutBytes, b.type == kV3ValueText ? "" : PictureText(lang, item));
  }
}

void IterateClassList(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ClassListBlock&>(head);
  const V3Lang lang = files.lang();
  char pattern[129] = "*";
  if (Given(b.pattern)) CopyText(pattern, sizeof pattern, b.pattern);
  const V3NameMatcher matcher(lang, b.kind, pattern);
  const bool forward = b.direction != 0;
  NamedStart s = DirectoryStart(lang, kV3ItemNameLayout, kV3NameKind, kV3NameText, b.kind, b.start,
                                matcher, forward);
  const uint16_t filter = b.filter;
  V3Infobase_Walk(
      files, kV3ClassItemNames, kV3ItemNameLayout, s.start, b.count, b.direction,
      [&](const V3Record& e) {
        const int answer = matcher.Match(e.U16(kV3NameKind), e.Text(kV3NameText));
        // The attribute is not part of the directory order, so an entry with another one is
        // skipped and the range goes on. A filter of 0 lets all attributes through.
        if (answer == kV3MatchAccept && filter != 0 && e.U16(kV3NameAttribute) != filter)
          return kV3MatchSkip;
        return answer;
      },
      [&](const V3Record& e, int32_t index) {
        if (b.callback == nullptr) return 0;
        const auto bits = e.Bytes(kV3NameCase);
        // The entry holds the folded name and separate case bits; together they give back the name
        // for the callback.
        const std::string name = V3Name_Unfold(
            lang, e.Text(kV3NameText), std::string_view(reinterpret_cast<const char*>(bits.data()), bits.size()));
        // The callback gets the stored kind less 2 as a signed number, so a stored kind of 1
        // arrives as -1.
        return b.callback(name.c_str(), static_cast<int32_t>(e.U16(kV3NameKind)) - 2, e.U32(kV3NameId), index,
                          b.data);
      });
}

void ItemNameById(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ItemNameBlock&>(head);
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files, b.id, item)) Missing(5604, "Field");
  CopyText(b.name, kV3ItemNameRoom, item.Text(kV3ItemName));
  b.kind = item.U16(kV3ItemKind);
}

// The text walk over the terms of a field (or the heading texts of a level).
void WalkTerms(V3InfobaseFiles& files, V3FieldValuesBlock& b) {
  // Field 0 returns quietly, with no callback and `b.count` unchanged.
  if (b.field == 0) return;
  const V3Lang lang = files.lang();
  char pattern[129] = "*";
  if (Given(b.pattern)) CopyText(pattern, sizeof pattern, b.pattern);
  const V3NameMatcher matcher(lang, 0, pattern);
  const bool forward = b.direction != 0;
  V3Record key(kV3TextValueLayout);
  V3WalkStart start;
  start.at = kV3AtKey;
  start.key = &key;
  key.SetU32(kV3TextValueField, b.field);
  // The start follows the scheme of DirectoryStart, with the field id in place of the kind: start
  // text, else prefix, else the place behind the prefix when going back.
  if (Given(b.start)) {
    key.SetText(kV3TextValueText, V3Name_Fold(lang, b.start).key);
  } else if (forward) {
    key.SetText(kV3TextValueText, matcher.prefix_key());
  } else {
    std::string padded = matcher.prefix_key();
    padded.resize(255, '\xFF');
    key.SetText(kV3TextValueText, padded);
    start.before_key = true;
  }
  const uint32_t field = b.field;
  V3Infobase_Walk(
      files, kV3ClassTextValues, kV3TextValueLayout, start, b.count, b.direction,
      [&](const V3Record& e) {
        const uint32_t f = e.U32(kV3TextValueField);
        // Terms of lower fields sort before the range and those of higher fields after it, so the
        // walk cannot run on into a neighbouring field.
        if (f != field) return f < field ? 1 : -1;
        return matcher.Match(0, e.Text(kV3TextValueText));
      },
      [&](const V3Record& e, int32_t index) {
        if (b.callback == nullptr) return 0;
        // No case bits are passed for terms, unlike the names in IterateClassList.
        const std::string text = V3Name_Unfold(lang, e.Text(kV3TextValueText), {});
        return b.callback(text.c_str(), index, b.data);
      });
}

void IterateFieldValues(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3FieldValuesBlock&>(head);
  V3Record item(kV3ItemLayout);
  // An unknown field is reported here as a bad argument, while the other methods that look up an
  // item by id report it as not found.
  if (!V3Infobase_FindItem(files, b.field, item)) BadArguments(5605);
  const uint16_t type = item.U16(kV3ItemType);
  // Types other than these four have no value index of their own here and are walked as terms.
  if (type != kV3ValueLong && type != kV3ValueNumber && type != kV3ValueDate && type != kV3ValueTime) {
    WalkTerms(files, b);
    return;
  }
  const V3Lang lang = files.lang();
  const Picture picture(item);
  const bool forward = b.direction != 0;
  const bool number = type == kV3ValueNumber;
  const V3LayoutPair* layout = number ? kV3NumberValueLayout : kV3LongValueLayout;
  V3Record key(layout);
  key.SetU32(kV3ValueField, b.field);
  if (!Given(b.start)) {
    if (number) {
      // Read as IEEE doubles, the two patterns lie near the negative and the positive end of the
      // finite range. They are copied by bytes because the record takes a double.
      const uint64_t bits = forward ? 0xFFEFFFFFFFFFFFB0ull : 0x7FEFFFFFFFFFFFB0ull;
      double bound;
      std::memcpy(&bound, &bits, sizeof bound);
      key.SetDouble(kV3ValueValue, bound);
    } else {
      // These are the lowest and highest signed 32-bit values, -2147483648 and 2147483647, so the
      // index must order its words as signed.
      key.SetU32(kV3ValueValue, forward ? 0x80000000u : 0x7FFFFFFFu);
    }
  } else if (number) {
    key.SetDouble(kV3ValueValue, V3Field_ParseNumber(lang, picture.bytes, b.start));
  } else {
    key.SetU32(kV3ValueValue, V3Field_ParseWord(lang, type, picture.bytes, b.start));
  }
  V3WalkStart start;
  // No `before_key` is needed going back. If the walk opens on the first entry of the next field,
  // the judge answers -1, which is a skip in that direction, and the next step enters this field.
  start.at = kV3AtKey;
  start.key = &key;
  V3DateFormat date;
  V3TimeFormat time;
  V3LongFormat integer;
  V3NumberFormat decimal;
  // The picture is prepared once for the whole walk. Only the format for this type is initialised,
  // so the cases must agree with those in the report below.
  switch (type) {
    case kV3ValueDate: V3DateFormat_Init(date, lang, picture.bytes); break;
    case kV3ValueTime: V3TimeFormat_Init(time, lang, picture.bytes); break;
    case kV3ValueNumber: V3NumberFormat_Init(decimal, lang, picture.bytes); break;
    default: V3LongFormat_Init(integer, lang, picture.bytes); break;
  }
  const uint32_t field = b.field;
  std::string last;
  // Tells "nothing reported yet" from a first value whose text is empty.
  bool reported = false;
  V3Infobase_Walk(
      files, number ? kV3ClassNumberValues : kV3ClassLongValues, layout, start, b.count, b.direction,
      [&](const V3Record& e) {
        const uint32_t f = e.U32(kV3ValueField);
        if (f != field) return f < field ? 1 : -1;
        return kV3MatchAccept;
      },
      [&](const V3Record& e, int32_t index) {
        std::string text;
        switch (type) {
          case kV3ValueDate: text = V3DateFormat_Format(date, e.U32(kV3ValueValue)); break;
          case kV3ValueTime: text = V3TimeFormat_Format(time, e.U32(kV3ValueValue)); break;
          case kV3ValueNumber: text = V3NumberFormat_Double(decimal, e.Double(kV3ValueValue)); break;
          default: text = V3LongFormat_Format(integer, static_cast<int32_t>(e.U32(kV3ValueValue))); break;
        }
        // Values that read the same through the picture are one value.
        if (reported && text == last) return 0;
        reported = true;
        last = text;
        return b.callback == nullptr ? 0 : b.callback(text.c_str(), index, b.data);
      });
}

void ItemValueType(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3ItemValueBlock&>(head);
  if (b.out == nullptr) BadArguments(5606);
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files, b.id, item)) Missing(5607, "Field");
  const V3Lang lang = files.lang();
  const Picture picture(item);
  const uint16_t type = item.U16(kV3ItemType);
  // A null pointer must not reach the string_view constructor, which would measure its length; it
  // is parsed as empty text.
  const std::string_view text = b.text == nullptr ? std::string_view() : std::string_view(b.text);
  // The type tells the caller which member was filled: `number` for numbers, `word` for longs,
  // dates and times, and neither for the rest.
  b.out->type = type;
  if (type == kV3ValueNumber) {
    b.out->number = V3Field_ParseNumber(lang, picture.bytes, text);
  } else if (type == kV3ValueLong || type == kV3ValueDate || type == kV3ValueTime) {
    b.out->word = V3Field_ParseWord(lang, type, picture.bytes, text);
  }
}

void FindItemFolded(V3InfobaseFiles& files, V3MethodBlock& head) {
  auto& b = reinterpret_cast<V3FindFoldedBlock&>(head);
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files, b.field, item)) Missing(5608, "Field");
  // Only text fields are looked up among the terms, so other types are refused before the text is
  // folded.
  if (item.U16(kV3ItemType) != kV3ValueText) Missing(5609, "Term Type");
  const V3Lang lang = files.lang();
  V3Record term(kV3TextValueLayout);
  term.SetU32(kV3TextValueField, b.field);
  term.SetText(kV3TextValueText, V3Name_Fold(lang, b.text == nullptr ? "" : b.text).key);
  // Nothing is written to the block: a return without an error is the positive answer.
  if (!V3Infobase_FindInFiles(files, kV3ClassTextValues, term)) Missing(5610, "Index");
}

}  // namespace

bool V3Infobase_FindInFiles(V3InfobaseFiles& files, uint16_t class_id, V3Record& record) {
  // The newest slot is asked first, so its version of a record wins over an older one.
  for (int slot = files.newest(); slot >= 0; --slot) {
    V3BTree tree(files.container(slot), class_id, record.layout());
    // The search works on a copy, because `record` must stay intact as the key for the next slot.
    // It also keeps its content when the answer is false.
    V3Record found = record;
    found.mode = V3Slot_Mode(slot);
    if (!tree.Find(found)) continue;
    // A deletion marker ends the search at once. Going on to an older slot would bring the deleted
    // record back.
    if (found.mode != kV3ModeFile && V3State_Deleted(found.state)) return false;
    record = std::move(found);
    return true;
  }
  return false;
}

void V3Infobase_Walk(V3InfobaseFiles& files, uint16_t class_id, const V3LayoutPair* layout,
                     const V3WalkStart& start, int16_t& count, uint32_t direction,
                     const V3WalkJudge& judge, const V3WalkReport& report) {
  // Callers give 0 for backward and any other value for forward; RunWalk needs a signed step, as
  // it also adds it to the index.
  const int dir = direction != 0 ? 1 : -1;
  V3Record record(layout);
  V3BTree master(files.container(0), class_id, layout);
  V3Cursor first(master, V3Slot_Mode(0));
  // With the master as the only slot, the walk runs straight on its cursor and container 1 is not
  // touched.
  if (files.newest() == 0) {
    RunWalk(first, start, record, count, dir, judge, report);
    return;
  }
  V3BTree shadow(files.container(1), class_id, layout);
  V3Cursor second(shadow, V3Slot_Mode(1));
  SlotMerge merged(first, second, layout);
  RunWalk(merged, start, record, count, dir, judge, report);
}

bool V3Infobase_FindItem(V3InfobaseFiles& files, uint32_t id, V3Record& item) {
  // Cleared so that nothing from an earlier use of the record remains beside the id when it serves
  // as the key.
  item.Clear();
  item.SetU32(kV3ItemId, id);
  return V3Infobase_FindInFiles(files, kV3ClassItems, item);
}

bool V3Infobase_FindItemByName(V3InfobaseFiles& files, std::string_view name, uint16_t kind, uint32_t& id) {
  V3Record entry(kV3ItemNameLayout);
  // The kind is part of the key, so the same name under another kind is not found. `id` is written
  // only on success.
  entry.SetU16(kV3NameKind, kind);
  entry.SetText(kV3NameText, V3Name_Fold(files.lang(), name).key);
  if (!V3Infobase_FindInFiles(files, kV3ClassItemNames, entry)) return false;
  id = entry.U32(kV3NameId);
  return true;
}

uint32_t V3Field_ParseWord(const V3Lang& lang, uint16_t type, const uint8_t* picture, std::string_view text) {
  switch (type) {
    case kV3ValueDate: return V3Value_ParseDate(lang, picture, text);
    case kV3ValueTime: return V3Value_ParseTime(lang, picture, text);
    // Every type other than date and time is parsed as a long, so callers must sort out text and
    // number fields beforehand.
    default: return static_cast<uint32_t>(V3Value_ParseLong(lang, picture, text));
  }
}

double V3Field_ParseNumber(const V3Lang& lang, const uint8_t* picture, std::string_view text) {
  // Starts at 0 so that the result is defined even if the parser writes nothing.
  double value = 0;
  V3Value_ParseNumber(lang, picture, text, &value);
  return value;
}

void V3Infobase_WalkFieldValues(V3InfobaseFiles& files, uint32_t field, uint16_t type, int relation,
                                const V3FieldBound& bound, const std::function<int(const V3Record&)>& visit) {
  // Below, up to and other than the bound walk from the field's first
  // entry; the rest from the bound.
  const bool from_first = relation == kV3RelBelow || relation == kV3RelUpTo || relation == kV3RelOther;
  V3WalkStart start;
  start.at = kV3AtKey;
  // No entries are counted off first; the visitor gets the matches from the start on and stops the
  // walk with a non-zero answer.
  int16_t count = 0;
  const auto report = [&](const V3Record& e, int32_t) { return visit(e); };
  if (type == kV3ValueText) {
    const V3TextValueMatcher matcher(files.lang(), field, bound.text, relation);
    V3Record key(kV3TextValueLayout);
    key.SetU32(kV3TextValueField, field);
    // Left without text, the key sorts ahead of the field's terms. Otherwise an ordered relation
    // starts at the bound itself and the others at the literal prefix of the pattern.
    if (!from_first) {
      key.SetText(kV3TextValueText,
                  V3Relation_Ordered(relation) ? matcher.bound_key() : matcher.names().prefix_key());
    }
    start.key = &key;
    V3Infobase_Walk(
        files, kV3ClassTextValues, kV3TextValueLayout, start, count, 1,
        [&](const V3Record& e) { return matcher.Match(e.U32(kV3TextValueField), e.Text(kV3TextValueText)); },
        report);
    return;
  }
  const bool number = type == kV3ValueNumber;
  const V3LayoutPair* layout = number ? kV3NumberValueLayout : kV3LongValueLayout;
  V3Record key(layout);
  key.SetU32(kV3ValueField, field);
  if (number) {
    const uint64_t lowest = 0xFFEFFFFFFFFFFFB0ull;
    double first;
    std::memcpy(&first, &lowest, sizeof first);
    key.SetDouble(kV3ValueValue, from_first ? first : bound.number);
  } else {
    // The cast keeps the bits of a negative bound: -5 is stored as 0xFFFFFFFB, and the judge below
    // turns stored words back into signed values.
    key.SetU32(kV3ValueValue, from_first ? 0x80000000u : static_cast<uint32_t>(bound.word));
  }
  start.key = &key;
  V3Infobase_Walk(
      files, number ? kV3ClassNumberValues : kV3ClassLongValues, layout, start, count, 1,
      [&](const V3Record& e) {
        // The start key only saves steps. The match functions decide by field and relation, and
        // their answers also end the walk.
        return number ? V3NumberMatch(field, bound.number, relation, e.U32(kV3ValueField), e.Double(kV3ValueValue))
                      : V3IntegerMatch(field, bound.word, relation, e.U32(kV3ValueField),
                                       static_cast<int32_t>(e.U32(kV3ValueValue)));
      },
      report);
}

void V3NamedItems_Register() {
  auto bind = [](uint16_t id, size_t bytes, void (*method)(V3InfobaseFiles&, V3MethodBlock&)) {
    V3Engine_RegisterMethod(id, bytes,
                            [method](V3Infobase& ib, V3MethodBlock& b) { method(V3Infobase_Files(ib), b); });
  };
  bind(kV3ItemIdByName, sizeof(V3ItemIdBlock), ItemIdByName);
  bind(kV3ReadItemById, sizeof(V3ReadItemBlock), ReadItemById);
  bind(kV3IterateClassList, sizeof(V3ClassListBlock), IterateClassList);
  bind(kV3ItemNameById, sizeof(V3ItemNameBlock), ItemNameById);
  bind(kV3IterateFieldValues, sizeof(V3FieldValuesBlock), IterateFieldValues);
  // Takes the same block as IterateFieldValues but goes straight to the terms with no item lookup,
  // so the id need not belong to an item; it may be that of a level.
  bind(kV3IterateFieldTerms, sizeof(V3FieldValuesBlock), [](V3InfobaseFiles& files, V3MethodBlock& b) {
    WalkTerms(files, reinterpret_cast<V3FieldValuesBlock&>(b));
  });
  bind(kV3ItemValueType, sizeof(V3ItemValueBlock), ItemValueType);
  bind(kV3FindItemFolded, sizeof(V3FindFoldedBlock), FindItemFolded);
}

}  // namespace kelto::legacy
