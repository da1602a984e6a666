// Index look-ups, level caches and records of an open 3.x infobase.
// Locations 5720-5739.
#include "server/legacy/v3_index.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_scanner.h"
#include "server/legacy/v3_scratch.h"
#include "server/legacy/v3_stored_text.h"

namespace kelto::legacy {

// Turns field values, words, groups, levels and headings into hit sets by searching the B-trees of
// an infobase's slots. The look-ups find one or more index entries and pass each to
// V3Infobase_TermHits, which lays the additions and removals of later slots over slot 0; several
// results are then united. A null set means that nothing was found. Level sets and ranges are
// cached in the index object, and LevelTable empties that cache when slot 0's change counter has
// moved, so cached pointers must not be kept across such a change. Records themselves are found
// newest slot first.
const V3LayoutPair kV3DocRecordLayout[] = {
    {'T', 26, 0},  {'i', 8, 0},   {'l', 286, 0}, {'r', 290, 0}, {'l', 296, 0}, {'s', 300, 0}, {'m', 302, 0},
    {'v', 320, 0}, {'v', 326, 0}, {'v', 332, 0}, {'z', 338, 0}, {'m', 340, 0}, {'m', 344, 0}, {0, 0, 0}};
// Differs from the layout above only by the two fields at 306 and 310; the shared fields keep
// their offsets, so code that reads those works with either table.
const V3LayoutPair kV3DocRecordLayoutLater[] = {
    {'T', 26, 0},  {'i', 8, 0},   {'l', 286, 0}, {'r', 290, 0}, {'l', 296, 0}, {'s', 300, 0},
    {'m', 302, 0}, {'l', 306, 0}, {'o', 310, 0}, {'v', 320, 0}, {'v', 326, 0}, {'v', 332, 0},
    {'z', 338, 0}, {'m', 340, 0}, {'m', 344, 0}, {0, 0, 0}};

const V3LayoutPair* V3DocRecord_Layout() {
  return (V3Format_LayoutFlags() & kV3LayoutLater) != 0 ? kV3DocRecordLayoutLater : kV3DocRecordLayout;
}

// PositionInto fills key.c and returns how many numbers it wrote. Only the first count numbers
// mean anything, and V3Infobase_FindRecord searches with just those.
V3PositionKey V3Key_FromRecord(const V3Record& record, uint32_t offset) {
  V3PositionKey key;
  key.count = static_cast<uint16_t>(record.PositionInto(offset, key.c.data()));
  return key;
}

namespace {

// Callers first check that at.page is not zero, which stands for a list that does not exist.
std::unique_ptr<V3HitSet> Stored(V3PageContainer& file, V3Location at) {
  auto set = std::make_unique<V3HitSet>();
  set->OpenStored(file, at);
  return set;
}

// a or b, either missing; owned operands are given up.
std::unique_ptr<V3HitSet> Unite(V3PageContainer& work, std::unique_ptr<V3HitSet> a, std::unique_ptr<V3HitSet> b,
                                V3Progress* progress) {
  // Null comes back only when both operands are null. An operand handed back alone keeps its own
  // marking; only a newly combined set is marked for discard here.
  if (!a) return b;
  if (!b) return a;
  auto out = V3HitSet_Combine(work, nullptr, std::move(a), nullptr, std::move(b), progress);
  out->MarkDiscard();
  return out;
}

// The union of many sets, made as they come: a set joins the one before it
// when both hold as many sets as each other (a binary counter), so that
// every key is copied about log2(n) times instead of once for each set after
// it, as a running union would (quadratic in the sets a wildcard or a
// relation matches), and at most about log2(n) sets are held at once.
class Union {
 public:
  Union(V3PageContainer& work, V3Progress* progress) : work_(work), progress_(progress) {}
  // The weight counts the sets merged into one. Four single sets leave the stack as 1, then 2,
  // then 2 and 1, then 4. Null sets are passed over and do not count.
  void Add(std::unique_ptr<V3HitSet> set) {
    if (!set) return;
    size_t weight = 1;
    while (!stack_.empty() && stack_.back().second == weight) {
      set = Unite(work_, std::move(stack_.back().first), std::move(set), progress_);
      stack_.pop_back();
      weight *= 2;
    }
    stack_.emplace_back(std::move(set), weight);
  }
  // Unites from the top, where the lightest sets lie: weights 4, 2, 1 give 1 with 2 first, and
  // that with 4 last. The stack is empty afterwards, and the result is null if no set was added.
  std::unique_ptr<V3HitSet> Take() {
    std::unique_ptr<V3HitSet> out;
    while (!stack_.empty()) {
      out = Unite(work_, std::move(stack_.back().first), std::move(out), progress_);
      stack_.pop_back();
    }
    return out;
  }

 private:
  V3PageContainer& work_;
  V3Progress* progress_;
  std::vector<std::pair<std::unique_ptr<V3HitSet>, size_t>> stack_;
};

bool Wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

}  // namespace

// The entry gives only the key and the layout. It is copied for each slot because Find fills the
// record with what that slot holds. Slots must be taken in rising order, since each one's removals
// apply to the result of those beneath it.
std::unique_ptr<V3HitSet> V3Infobase_TermHits(V3InfobaseFiles& files, V3PageContainer& work, uint16_t class_id,
                                              const V3Record& entry, V3Progress* progress) {
  std::unique_ptr<V3HitSet> result;
  bool started = false;
  for (int slot = 0; slot <= files.newest(); ++slot) {
    V3BTree tree(files.container(slot), class_id, entry.layout());
    V3Record found = entry;
    found.mode = V3Slot_Mode(slot);
    if (!tree.Find(found)) continue;
    const V3Location added = found.Location(kV3EntryHits);
    // Slot 0 has nothing beneath it to remove from, so its removal field is not read.
    const V3Location removed = slot > 0 ? found.Location(kV3EntryRemoved) : V3Location{};
    if (added.page == 0 && removed.page == 0) continue;
    V3PageContainer& file = files.container(slot);
    if (!started) {
      started = true;
      // When the first entry met carries only removals, there is no base to take them from and the
      // term has no hits.
      if (added.page == 0) return nullptr;
      result = Stored(file, added);
      continue;
    }
    // Either list may be missing and goes on as a null pointer. With hits 1, 2, 3 so far, an
    // addition of 5 and a removal of 2 give 1, 3, 5.
    auto plus = added.page != 0 ? Stored(file, added) : nullptr;
    auto minus = removed.page != 0 ? Stored(file, removed) : nullptr;
    auto base = result ? std::move(result) : V3HitSet_NewEmpty(work);
    auto next = std::make_unique<V3HitSet>();
    next->AddRemove(work, *base, plus.get(), minus.get(), progress);
    next->MarkDiscard();
    result = std::move(next);
  }
  return result;
}

// Searches from the newest slot down, so a newer copy of a record hides the older one and a
// deletion marker ends the search with false. On false, record and slot keep what they held. The
// caller's record must already have the right layout, as the search records are made from it.
bool V3Infobase_FindRecord(V3InfobaseFiles& files, const V3PositionKey& key, V3Record& record, int* slot) {
  for (int s = files.newest(); s >= 0; --s) {
    V3BTree tree(files.container(s), kV3ClassRecords, record.layout());
    V3Record found(record.layout());
    found.mode = V3Slot_Mode(s);
    found.SetPosition(kV3RecKey, std::span<const uint32_t>(key.c.data(), key.count));
    if (!tree.Find(found)) continue;
    if (V3State_Deleted(found.state)) return false;
    record = found;
    if (slot != nullptr) *slot = s;
    return true;
  }
  return false;
}

V3InfobaseIndex::V3InfobaseIndex(V3InfobaseFiles& files) : files_(files), lang_(files.lang()) {
  V3PageContainer& owner = files.container(0);
  names_.Open(owner);
  V3PageRef page;
  // The break table is copied out so that the page can be released at once; the index keeps no
  // hold on it.
  owner.GetPage(kV3PageRead, owner.Root(kV3RootNames), page);
  std::memcpy(breaks_.data(), page.data + kV3NamesWordBreaks, breaks_.size());
  page.Release();
  // Zero marks an infobase without this class, and TextTerm then answers null without a search.
  if (!V3Infobase_FindItemByName(files, kV3TextClassName, kV3KindTextClass, text_class_)) text_class_ = 0;
  generation_ = owner.ChangeCounter();
}

// Runs before any member is destroyed, so the cached sets go while the container they were built
// in still exists.
V3InfobaseIndex::~V3InfobaseIndex() { Drop(); }

// The done flags are kept apart from the sets because null is also a valid cached answer. Flags
// and sets must be cleared together, or a cleared set would pass for a level without hits.
void V3InfobaseIndex::Drop() {
  for (auto& s : level_sets_) s.reset();
  for (auto& s : ranges_) s.reset();
  level_done_.fill(false);
  ranges_done_.fill(false);
  table_built_ = false;
}

void V3InfobaseIndex::Refresh() {
  const uint32_t counter = files_.container(0).ChangeCounter();
  if (counter != generation_) {
    Drop();
    generation_ = counter;
  }
}

// The item found by its id serves as the search key for its own hits. An unknown id gives null,
// the same answer as a field without hits.
std::unique_ptr<V3HitSet> V3InfobaseIndex::Field(uint32_t class_item, V3Progress* progress) {
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files_, class_item, item)) return nullptr;
  return V3Infobase_TermHits(files_, work_, kV3ClassItems, item, progress);
}

std::unique_ptr<V3HitSet> V3InfobaseIndex::TextTerm(V3Progress* progress) {
  if (text_class_ == 0) return nullptr;
  return Field(text_class_, progress);
}

// The words stand one after another, each closed by a zero byte, and an empty word ends the list:
// "ab\0c\0\0" gives ab and c. Their hits are united, so a record with either word counts.
std::unique_ptr<V3HitSet> V3InfobaseIndex::Words(uint32_t class_item, const std::string& words,
                                                 V3Progress* progress) {
  // A lone star followed by its zero byte means the whole field, answered by one look-up of the
  // field's own hits; anything after it is not read. A star without the zero byte takes the
  // wildcard walk instead.
  if (words.size() >= 2 && words[0] == '*' && words[1] == '\0') return Field(class_item, progress);
  std::unique_ptr<V3HitSet> out;
  for (size_t at = 0; at < words.size();) {
    const size_t end = words.find('\0', at);
    const std::string w = words.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (w.empty()) break;
    at = end == std::string::npos ? words.size() : end + 1;
    out = Unite(work_, std::move(out), FieldValue(class_item, w, 129, progress), progress);
    // After a cancel the union made so far is returned, so the caller must look at the cancel flag
    // before taking the set as complete.
    if (progress != nullptr && progress->cancel != 0) break;
  }
  return out;
}

// The field's type decides the index: text and type 0 go to TextValue, a number to the double
// index, other types to the 32-bit index.
std::unique_ptr<V3HitSet> V3InfobaseIndex::FieldValue(uint32_t class_item, const std::string& value, uint16_t code,
                                                      V3Progress* progress) {
  V3Record item(kV3ItemLayout);
  if (!V3Infobase_FindItem(files_, class_item, item)) return nullptr;
  const uint16_t type = item.U16(kV3ItemType);
  if (type != kV3ValueText && type != 0) {
    // Typed values: the 32-bit and the double value indexes.
    const bool number = type == kV3ValueNumber;
    const uint8_t* picture = item.Bytes(kV3ItemPicture).data();
    // Both kinds are compared as doubles, which hold every signed 32-bit value exactly. An empty
    // value of a 32-bit type counts as 0.
    const double bound = number ? V3Field_ParseNumber(lang_, picture, value)
                                : static_cast<double>(static_cast<int32_t>(
                                      value.empty() ? 0 : V3Field_ParseWord(lang_, type, picture, value)));
    const V3LayoutPair* layout = number ? kV3NumberValueLayout : kV3LongValueLayout;
    const uint16_t cls = number ? kV3ClassNumberValues : kV3ClassLongValues;
    V3Record start(layout);
    start.SetU32(kV3ValueField, class_item);
    // For these four codes the walk can begin at the value itself. The other relations may accept
    // smaller values, so they begin at the low end of the range.
    const bool from_value = code == 133 || code == 134 || code == 128 || code == 129;
    if (number) {
      start.SetDouble(kV3ValueValue, from_value ? bound : -1.7976931348623e+308);
    } else {
      // 0x80000000 is the least signed 32-bit value; a bound of -5 is stored as 0xFFFFFFFB.
      start.SetU32(kV3ValueValue, from_value ? static_cast<uint32_t>(static_cast<int32_t>(bound)) : 0x80000000u);
    }
    // The walk only gathers the entries. Their hits are read after it has ended, so no set is
    // built while the walk is under way.
    std::vector<V3Record> accepted;
    int16_t count = 0;
    V3Infobase_Walk(
        files_, cls, layout, V3WalkStart{kV3AtKey, &start, false}, count, 1,
        [&](const V3Record& e) {
          if (progress != nullptr && !progress->Tick()) return -1;
          const double v = number ? e.Double(kV3ValueValue) : static_cast<double>(static_cast<int32_t>(e.U32(kV3ValueValue)));
          // Typed values know no wildcards, so both codes mean plain equality here.
          const int relation = code == 128 || code == 129 ? kV3RelEqual : code;
          return V3NumberMatch(class_item, bound, relation, e.U32(kV3ValueField), v);
        },
        [&](const V3Record& e, int32_t) {
          accepted.push_back(e);
          return 0;
        });
    Union all(work_, progress);
    for (const V3Record& e : accepted) all.Add(V3Infobase_TermHits(files_, work_, cls, e, progress));
    return all.Take();
  }
  return TextValue(class_item, value, code, progress);
}

// Equality without a wildcard is a single look-up by key. Everything else walks the field's values
// and unites the hits of those accepted. Null is returned when none fits.
std::unique_ptr<V3HitSet> V3InfobaseIndex::TextValue(uint32_t class_item, const std::string& value, uint16_t code,
                                                     V3Progress* progress) {
  const std::string folded = V3Lang_Folded(lang_, value);
  if ((code == 128 || code == 129) && !Wild(folded)) {
    V3Record entry(kV3TextValueLayout);
    entry.SetU32(kV3TextValueField, class_item);
    entry.SetText(kV3TextValueText, V3Name_Fold(lang_, folded).key);
    return V3Infobase_TermHits(files_, work_, kV3ClassTextValues, entry, progress);
  }
  // A walk: from the field's first value for the relations below and other,
  // else from the value's literal prefix.
  const bool from_first = code == 130 || code == 131 || code == 132;
  // Without a wildcard, cut is npos and substr keeps the whole value; for "ab*c" the prefix is
  // "ab".
  const size_t cut = folded.find_first_of("*?");
  const std::string prefix = from_first ? "" : folded.substr(0, cut);
  V3Record start(kV3TextValueLayout);
  start.SetU32(kV3TextValueField, class_item);
  start.SetText(kV3TextValueText, V3Name_Fold(lang_, prefix).key);
  std::vector<V3Record> accepted;
  int16_t count = 0;
  V3Infobase_Walk(
      files_, kV3ClassTextValues, kV3TextValueLayout, V3WalkStart{kV3AtKey, &start, false}, count, 1,
      [&](const V3Record& e) {
        if (progress != nullptr && !progress->Tick()) return -1;
        // The key begins with the field's id, so the first entry of another field ends the walk.
        if (e.U32(kV3TextValueField) != class_item) return -1;
        const std::string_view stored = e.Text(kV3TextValueText);
        // Where the index holds sort keys they are turned back into text, because the comparisons
        // below need characters.
        const std::string text = lang_.uses_sort_keys() ? V3Lang_KeyToText(lang_, stored) : std::string(stored);
        if (code == 128 || code == 129) {
          // Entries that share the prefix stand together. For "ab*c", "abxc" is accepted, "abd" is
          // skipped and "ac" ends the walk.
          if (text.compare(0, prefix.size(), prefix) != 0) return -1;
          return V3Wildcard_Compare(folded.c_str(), text.c_str()) == 0 ? kV3MatchAccept : kV3MatchSkip;
        }
        // The sign is that of the wanted value against the stored one: positive when the wanted
        // value is greater. V3Match_Relate depends on this order of operands.
        const int c = std::strcmp(folded.c_str(), text.c_str());
        return V3Match_Relate(code, c);
      },
      [&](const V3Record& e, int32_t) {
        accepted.push_back(e);
        return 0;
      });
  Union all(work_, progress);
  for (const V3Record& e : accepted) all.Add(V3Infobase_TermHits(files_, work_, kV3ClassTextValues, e, progress));
  return all.Take();
}

// A plain name is found directly. A pattern walks the item names from its literal prefix, gathers
// the ids and unites their hits; no matching group gives null.
std::unique_ptr<V3HitSet> V3InfobaseIndex::Group(const std::string& name, V3Progress* progress) {
  if (!Wild(name)) {
    uint32_t id = 0;
    if (!V3Infobase_FindItemByName(files_, name, kV3KindGroup, id)) return nullptr;
    return Field(id, progress);
  }
  const V3NameMatcher matcher(lang_, kV3KindGroup, name);
  V3Record start(kV3ItemNameLayout);
  start.SetU16(kV3NameKind, kV3KindGroup);
  start.SetText(kV3NameText, matcher.prefix_key());
  std::vector<uint32_t> ids;
  int16_t count = 0;
  V3Infobase_Walk(
      files_, kV3ClassItemNames, kV3ItemNameLayout, V3WalkStart{kV3AtKey, &start, false}, count, 1,
      [&](const V3Record& e) { return matcher.Match(e.U16(kV3NameKind), e.Text(kV3NameText)); },
      [&](const V3Record& e, int32_t) {
        ids.push_back(e.U32(kV3NameId));
        return 0;
      });
  Union all(work_, progress);
  for (uint32_t id : ids) all.Add(Field(id, progress));
  return all.Take();
}

// Levels are searched by id with a walk over the whole class, as no start key is given. Answering
// 1 from the report ends the walk at the first match, and record stays as it was when none is
// found.
bool V3InfobaseIndex::FindLevel(uint32_t level, V3Record& record) {
  bool found = false;
  int16_t count = 0;
  V3Infobase_Walk(
      files_, kV3ClassLevels, kV3LevelLayout, V3WalkStart{}, count, 1,
      [&](const V3Record& e) { return e.U32(kV3LevelId) == level ? kV3MatchAccept : kV3MatchSkip; },
      [&](const V3Record& e, int32_t) {
        record = e;
        found = true;
        return 1;
      });
  return found;
}

// An unknown level throws, while a known level without hits returns null.
std::unique_ptr<V3HitSet> V3InfobaseIndex::Level(uint32_t level, V3Progress* progress) {
  V3Record record(kV3LevelLayout);
  if (!FindLevel(level, record)) {
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 5720, kV3MsgItemMissing, "Level");
  }
  return V3Infobase_TermHits(files_, work_, kV3ClassLevels, record, progress);
}

// Refresh comes first so that the caches are emptied before they are used. The table keeps the
// order of the walk, which LevelRanges takes as the rank of the levels; places not filled stay 0.
const std::array<uint32_t, kV3LevelSlots>& V3InfobaseIndex::LevelTable() {
  Refresh();
  if (table_built_) return table_;
  table_.fill(0);
  int16_t count = 0;
  size_t n = 0;
  V3Infobase_Walk(
      files_, kV3ClassLevels, kV3LevelLayout, V3WalkStart{}, count, 1, [](const V3Record&) { return kV3MatchAccept; },
      [&](const V3Record& e, int32_t) {
        if (n >= kV3LevelSlots) return 1;
        table_[n++] = e.U32(kV3LevelId);
        return 0;
      });
  table_built_ = true;
  return table_;
}

// The set belongs to the cache and must not be freed by the caller. Null stands both for a level
// not in the table and for one without hits.
V3HitSet* V3InfobaseIndex::LevelHits(uint32_t level) {
  const auto& table = LevelTable();
  for (size_t i = 0; i < kV3LevelSlots; ++i) {
    // Zero is accepted only at index 0, because zeros further on are unfilled places.
    if (table[i] != level || (i > 0 && level == 0)) continue;
    if (!level_done_[i]) {
      // No progress object is passed, so a cancel cannot leave a partial set in the cache. If
      // Level throws, the flag stays unset and the next call tries again.
      level_sets_[i] = Level(level, nullptr);
      level_done_[i] = true;
    }
    return level_sets_[i].get();
  }
  return nullptr;
}

// Builds the ranges of the wanted level and, on the way, of those before it, since each needs the
// union of the hits from index 1 up to its own. For index 2, level 1 is paired with its own hits,
// then level 2 with the hits of both.
V3HitSet* V3InfobaseIndex::LevelRanges(uint32_t level) {
  const auto& table = LevelTable();
  size_t i = 0;
  while (i < kV3LevelSlots && !(table[i] == level && (i == 0 || level != 0))) ++i;
  if (i >= kV3LevelSlots) return nullptr;
  if (ranges_done_[i]) return ranges_[i].get();
  // Each section of level j ends at the first record after it at level j or
  // a higher one (indexes 1 to j).
  std::unique_ptr<V3HitSet> above;
  for (size_t j = 1; j <= i && table[j] != 0; ++j) {
    V3HitSet* hits = LevelHits(table[j]);
    if (hits != nullptr) {
      auto with = std::make_unique<V3HitSet>();
      if (above) {
        with->Operate(work_, kV3OpOr, *above, *hits, nullptr);
      } else {
        // The first set is copied because above is owned and replaced in each round, while hits
        // stays in the cache.
        with->CopyOf(work_, *hits, nullptr);
      }
      with->MarkDiscard();
      above = std::move(with);
    }
    // A level already done skips only the pairing; its hits must still join the union for the
    // deeper levels.
    if (!ranges_done_[j]) {
      ranges_done_[j] = true;
      if (hits != nullptr) {
        ranges_[j] = std::make_unique<V3HitSet>();
        ranges_[j]->PairRanges(work_, *hits, *above, nullptr);
        ranges_[j]->MarkDiscard();
      } else {
        // An empty set, not null, so that callers can tell a level without sections from one that
        // has no ranges at all.
        ranges_[j] = V3HitSet_NewEmpty(work_);
      }
    }
  }
  // Needed for index 0, which the loop does not reach: its answer is null and is remembered as
  // such.
  ranges_done_[i] = true;
  return ranges_[i].get();
}

// Finds the headings with this text, gives each its end from the level's ranges, and keeps the
// text records that fall inside those sections. A missing step gives null.
std::unique_ptr<V3HitSet> V3InfobaseIndex::Heading(uint32_t level, const std::string& text, V3Progress* progress) {
  // The heading texts stand among the text values under the level's id.
  auto headings = TextValue(level, text, 129, nullptr);
  if (!headings) return nullptr;
  V3HitSet* ranges = LevelRanges(level);
  if (ranges == nullptr) return nullptr;
  auto sections = std::make_unique<V3HitSet>();
  sections->PairRanges(work_, *headings, *ranges, progress);
  sections->MarkDiscard();
  auto text_records = TextTerm(progress);
  if (!text_records) return nullptr;
  auto out = std::make_unique<V3HitSet>();
  // An empty result is turned into null, so callers have a single answer for nothing found.
  if (out->HitsInRanges(work_, *text_records, *sections, progress) == 0) return nullptr;
  out->MarkDiscard();
  return out;
}

// Empty text comes back both for a record that is not found and for one that holds no text.
std::vector<uint8_t> V3InfobaseIndex::RecordText(const V3PositionKey& key) {
  V3Record record(V3DocRecord_Layout());
  int slot = 0;
  if (!V3Infobase_FindRecord(files_, key, record, &slot)) return {};
  const V3Location text = record.Location(kV3RecText);
  if (text.page == 0) return {};
  // The location counts only in the container of the slot where the record was found, so the slot
  // has to go along with it.
  return V3StoredText_ReadAll(files_.container(slot), text, names_, lang_);
}

// Begin and Finish run even when there is no text, so the work record goes through the same steps
// for an empty record. The settings are made before Begin.
void V3InfobaseIndex::ScanRecord(const V3PositionKey& key, V3WordConsumer& consumer, bool single) {
  const std::vector<uint8_t> text = RecordText(key);
  V3WorkRecord work(lang_, breaks_.data(), consumer, text_class_, V3Format_Code());
  work.set_counting(true);
  work.set_single_characters(single);
  work.Begin();
  if (!text.empty()) work.Feed(text.data(), text.size());
  work.Finish();
}

}  // namespace kelto::legacy
