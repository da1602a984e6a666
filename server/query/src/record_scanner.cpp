// The record-text scanner. Locations 3600-3619.
#include "server/query/record_scanner.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/srvutil/server_error.h"
#include "lib/text/text_codes.h"

namespace kelto::query {

namespace {

constexpr size_t kWordBufferParse = 255;  // the word buffer is parsed when it holds this much
// A collected byte's word position, with the top bit set when the byte is in
// a word.
constexpr uint32_t kInWord = 0x80000000u;
constexpr uint32_t kPositionMask = 0x7FFFFFFFu;

// The header and whole size of the long item at p (avail bytes there);
// false while its header is cut off.
bool LongSize(const uint8_t* p, size_t avail, size_t* header, size_t* total) {
  if (avail < 3) return false;
  if (p[2] & 0x80) {
    if (avail < 4) return false;
    *header = 4;
    *total = 4 + ((size_t(p[2] & 0x7F) << 8) | p[3]);
  } else {
    *header = 3;
    *total = 3 + size_t(p[2]);
  }
  return true;
}

// The end of the run of text bytes (32 and above) from p[i], at most n:
// sixteen bytes at a time, since most of a record is text.
size_t TextRunEnd(const uint8_t* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i codes = _mm_set1_epi8(31);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A byte is a code where it equals its minimum with 31.
    const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, codes), v));
    if (hit != 0) return i + size_t(__builtin_ctz(unsigned(hit)));
    i += 16;
  }
#endif
  while (i < n && p[i] >= 32) ++i;
  return i;
}

ItemId FromNfoId(const text::tagNFOID& id) {
  ItemId out{};
  std::memcpy(out.w, id.w, sizeof out.w);
  return out;
}

}  // namespace

// An open field. The field's identifier comes first, so that a sink may read
// the context as the identifier.
struct RecordTextScanner::Context {
  ScanField field;
  uint32_t report_flags = 0;     // kReportPosition when the field records positions
  bool collecting = false;       // its text is reported as values
  uint32_t start_position = 0;   // word position where the field (or its current value) began
  uint32_t start_offset = 0;     // byte offset of the same
  uint32_t length = 0;           // bytes collected
  uint32_t text_offset = 0;      // typed fields: byte offset of text[0]
  uint8_t text[kScanValueBytes];
  uint32_t positions[kScanValueBytes];  // typed fields: the word position of each collected byte

  bool typed() const { return field.type != kFieldText; }
};

RecordTextScanner::RecordTextScanner(ScanSink& sink, ScanInfobase& infobase, uint32_t context)
    : sink_(sink), infobase_(infobase), lm_(infobase.Infobase_GetLanguageModule()), context_value_(context) {
  full_text_ = infobase_.Infobase_DefaultTextField();
  tag_field_ = infobase_.Infobase_TagField();
  marker_field_.id = tag_field_;
  marker_field_.type = kFieldText;
  headings_ = infobase_.Infobase_IndexesHeadings();
  uint32_t type = 0, flags = 0;
  if (infobase_.NamedItem_ReadAttributes(full_text_, &type, &flags)) full_text_flags_ = uint16_t(flags);
  plain_flags_ = (full_text_flags_ & kScanPositions) ? kReportPosition : 0;
  // Go words keep no position when the full-text item marks them.
  go_word_flags_ = (full_text_flags_ & kScanGoWords) ? plain_flags_ & ~kReportPosition : plain_flags_;
  carry_.reserve(132);
}

RecordTextScanner::~RecordTextScanner() = default;

uint32_t RecordTextScanner::ScanRecord(std::span<const uint8_t> text, const ItemId* level, uint32_t* byte_total) {
  Begin(level);
  // One hold of the module for the whole text, where Feed and End would
  // take it once each: the module is held over the same work either way.
  LanguageModuleLock hold(lm_.lock());
  FeedHeld(text);
  return EndHeld(byte_total);
}

void RecordTextScanner::Begin(const ItemId* level) {
  level_ = level ? *level : ItemId{};
  heading_open_ = false;
  position_ = 1;
  offset_ = 0;
  word_since_marker_ = false;
  first_parse_ = true;
  word_fill_ = 0;
  carry_.clear();
  carry_need_ = 0;
  skip_ = 0;
  open_.clear();
  collectors_ = 0;
  failure_ = nullptr;
  go_words_ = (full_text_flags_ & kScanGoWords) ? 1 : 0;
  sink_.BeginRecord(context_value_, level_);
  sink_.ItemPresent(full_text_);
}

void RecordTextScanner::Damaged(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgBadText);
}

// ---- Walking the codes ----

void RecordTextScanner::Feed(std::span<const uint8_t> chunk) {
  LanguageModuleLock hold(lm_.lock());
  FeedHeld(chunk);
}

void RecordTextScanner::FeedHeld(std::span<const uint8_t> chunk) {
  const uint8_t* p = chunk.data();
  const size_t n = chunk.size();
  size_t i = 0;
  if (skip_ > 0) {
    const size_t k = std::min(skip_, n);
    skip_ -= k;
    i = k;
  }
  // An item cut at the last chunk's end is completed first.
  while (carry_need_ > 0) {
    const size_t k = std::min(carry_need_ - carry_.size(), n - i);
    carry_.insert(carry_.end(), p + i, p + i + k);
    i += k;
    if (carry_.size() < carry_need_) return;
    size_t header = 0, total = 0;
    if (!LongSize(carry_.data(), carry_.size(), &header, &total)) {
      carry_need_ = 4;  // a two-byte length
      continue;
    }
    if (carry_.size() >= total) {
      carry_need_ = 0;
      LongItem(carry_.data(), total);
      carry_.clear();
      break;
    }
    const uint8_t code = carry_[0];
    if (code == text::kCodeMark || code == text::kCodeGroups) {
      carry_need_ = total;  // the identifiers are needed whole
      continue;
    }
    skip_ = total - carry_.size();
    carry_need_ = 0;
    LongHeader(code, carry_[1]);
    carry_.clear();
    const size_t s = std::min(skip_, n - i);
    skip_ -= s;
    i += s;
    break;
  }
  while (i < n) {
    const uint8_t c = p[i];
    if (c >= 32) {
      const size_t j = TextRunEnd(p, i + 1, n);
      PutText(p + i, j - i);
      i = j;
      continue;
    }
    if (c < text::kCodeAttribute || c == text::kCodeIgnored15) {
      Code(c);
      ++i;
      continue;
    }
    if (c == text::kCodeAttribute) {
      if (n - i < 2) {
        skip_ = 1;  // its attribute byte opens the next chunk
        return;
      }
      i += 2;
      continue;
    }
    size_t header = 0, total = 0;
    if (!LongSize(p + i, n - i, &header, &total)) {
      carry_.assign(p + i, p + n);
      carry_need_ = n - i < 3 ? 3 : 4;
      return;
    }
    if (total <= n - i) {
      LongItem(p + i, total);
      i += total;
      continue;
    }
    if (c == text::kCodeMark || c == text::kCodeGroups) {
      carry_.assign(p + i, p + n);
      carry_need_ = total;
      return;
    }
    skip_ = total - (n - i);
    LongHeader(c, p[i + 1]);
    return;
  }
}

uint32_t RecordTextScanner::End(uint32_t* byte_total) {
  LanguageModuleLock hold(lm_.lock());
  return EndHeld(byte_total);
}

uint32_t RecordTextScanner::EndHeld(uint32_t* byte_total) {
  // The text ended inside an item.
  if (carry_need_ > 0 || skip_ > 0) Damaged(3600);
  Parse(true);
  CloseAll();
  if (byte_total) *byte_total = offset_;
  return position_;
}

void RecordTextScanner::Code(uint8_t code) {
  switch (code) {
    case text::kCodeParaEnd:
    case text::kCodeLineBreak:
      PutSpace();
      Flush();
      sink_.EndUnit(position_, offset_);
      return;
    case text::kCodeHeading:
      if (!headings_ || ItemId_IsZero(level_)) {
        PutSpace();
      } else if (heading_open_) {
        // The heading's value ends at its last word, before the separator.
        CloseField(level_);
        PutSpace();
        heading_open_ = false;
      } else {
        PutSpace();
        OpenField(level_, kFieldText, kScanCollect | kScanPassOn);
        heading_open_ = true;
      }
      return;
    case text::kCodeProximity:
      Flush();
      Marker();
      return;
    default:
      if (code <= text::kCodeHardSpace) PutSpace();
      // 10 to 13 and 15 are page-only codes: nothing.
      return;
  }
}

void RecordTextScanner::LongHeader(uint8_t code, uint8_t sub) {
  if (code != text::kCodeNested) return;
  PutSpace();
  Flush();
  sink_.EndUnit(position_, offset_);
  if (sub == text::kSubNestedStart) {
    Marker();
    position_ += kNestedPositionJump;
  }
}

void RecordTextScanner::LongItem(const uint8_t* item, size_t size) {
  const uint8_t code = item[0];
  if (code == text::kCodeMark || code == text::kCodeGroups) {
    const size_t header = (item[2] & 0x80) ? 4 : 3;
    Marks(code, item[1], item + header, size - header);
  } else {
    LongHeader(code, item[1]);
  }
}

void RecordTextScanner::Marks(uint8_t code, uint8_t sub, const uint8_t* data, size_t n) {
  const uint8_t* at = data;
  const uint8_t* end = data + n;
  while (at < end) {
    text::tagNFOID packed{};
    const uint8_t* next = text::IdCodec_Decompress(at, end, packed);
    if (next == nullptr) Damaged(3601);
    at = next;
    const ItemId id = FromNfoId(packed);
    if (sub & 1) {
      CloseField(id);
      continue;
    }
    uint32_t type = 0, flags = 0;
    if (!LookUp(id, &type, &flags)) continue;
    const bool opens = code == text::kCodeMark && (sub == text::kSubFieldOn || sub == text::kSubHighlighterOn);
    // Words before the mark belong to the fields open before it, and come
    // before it.
    if (opens) Parse(true);
    sink_.ItemPresent(id);
    if (opens) OpenField(id, type, flags);
    if (code == text::kCodeMark) return;  // one identifier per mark
  }
}

bool RecordTextScanner::LookUp(const ItemId& id, uint32_t* type, uint32_t* flags) {
  for (const Known& k : known_) {
    if (ItemId_Equal(k.id, id)) {
      *type = k.type;
      *flags = k.flags;
      return k.exists;
    }
  }
  Known k{id, 0, 0, false};
  k.exists = infobase_.NamedItem_ReadAttributes(id, &k.type, &k.flags);
  if (known_.size() >= 64) known_.erase(known_.begin());
  known_.push_back(k);
  *type = k.type;
  *flags = k.flags;
  return k.exists;
}

// ---- Fields ----

void RecordTextScanner::OpenField(const ItemId& id, uint32_t type, uint32_t flags) {
  // Words before the mark belong to the fields open before it.
  Parse(true);
  auto c = std::make_unique<Context>();
  c->field.id = id;
  c->field.type = type;
  c->field.flags = flags;
  c->report_flags = (flags & kScanPositions) ? kReportPosition : 0;
  // A typed field's only words are its values, so it always collects.
  c->collecting = (flags & kScanCollect) || c->typed();
  c->start_position = position_;
  c->start_offset = offset_;
  c->text_offset = offset_;
  if (flags & kScanGoWords) ++go_words_;
  if (c->collecting && c->typed()) ++collectors_;
  open_.push_back(std::move(c));
}

void RecordTextScanner::CloseField(const ItemId& id) {
  for (size_t i = open_.size(); i-- > 0;) {
    if (!ItemId_Equal(open_[i]->field.id, id)) continue;
    Parse(true);
    // It leaves the list before its value goes out, so that a sink that
    // raises leaves no half-closed field behind.
    std::unique_ptr<Context> c = std::move(open_[i]);
    open_.erase(open_.begin() + ptrdiff_t(i));
    if (c->field.flags & kScanGoWords) --go_words_;
    if (c->collecting && c->typed()) --collectors_;
    ReportValue(*c, true);
    return;
  }
}

void RecordTextScanner::CloseAll() {
  while (!open_.empty()) {
    std::unique_ptr<Context> c = std::move(open_.back());
    open_.pop_back();
    if (c->field.flags & kScanGoWords) --go_words_;
    if (c->collecting && c->typed()) --collectors_;
    ReportValue(*c, true);
  }
}

void RecordTextScanner::ReportValue(Context& c, bool closing) {
  if (!c.collecting) return;
  if (c.typed()) {
    ReportTyped(c, true, closing);
  } else {
    ReportText(c);
  }
}

void RecordTextScanner::ReportText(Context& c) {
  uint32_t n = c.length;
  if (n > 0 && c.text[n - 1] == ' ') --n;
  if (n > 0) {
    uint8_t key[kScanKeyBytes];
    int32_t key_length = 0;
    MakeKey(reinterpret_cast<const char*>(c.text), n, (c.field.flags & kScanCaseMatters) != 0, key, &key_length);
    sink_.FieldWord(key, uint32_t(key_length), c.start_position, position_ - c.start_position, c.start_offset,
                    offset_ - c.start_offset, c.report_flags, &c.field);
  }
  c.length = 0;
  c.start_position = position_;
  c.start_offset = offset_;
}

void RecordTextScanner::ReportTyped(Context& c, bool complete, bool closing) {
  // Without the complete flag a value at the end of the text waits for the
  // text that follows.
  const uint32_t options =
      ((c.field.flags & kScanYear2000) ? kNlYear2000 : 0) | kNlStartHere | (complete ? kNlComplete : 0);
  while (c.length > 0) {
    ParsedValue v;
    int32_t consumed = 0, value_length = 0;
    const int32_t answer = LanguageModule_ParseValue(lm_, c.field.type, reinterpret_cast<const char*>(c.text),
                                                     int32_t(c.length), options, &v, &consumed, &value_length);
    if (answer != 0)
      srv::ServerError_ThrowText(answer, srv::kNoSysError, 3602,
                                 "The language module failed while reading a field's values.");
    if (value_length <= 0 || consumed <= 0 || uint32_t(consumed) > c.length) break;
    const uint32_t start = uint32_t(consumed - value_length);
    // The value spans the words its bytes are in; bytes between words (a
    // sign, a point, a separator) carry the next word's position and count
    // only when no byte of the value is in a word.
    uint32_t position = c.positions[start] & kPositionMask, last_word = 0;
    bool in_word = false;
    for (uint32_t b = start; b < uint32_t(consumed); ++b) {
      if (!(c.positions[b] & kInWord)) continue;
      if (!in_word) position = c.positions[b] & kPositionMask;
      last_word = c.positions[b] & kPositionMask;
      in_word = true;
    }
    const uint32_t count = in_word ? last_word - position + 1 : 1;
    const uint32_t offset = c.text_offset + start;
    // The bytes go before the value is reported, so that a sink that raises
    // cannot make it be reported twice.
    std::memmove(c.text, c.text + consumed, c.length - uint32_t(consumed));
    std::memmove(c.positions, c.positions + consumed, (c.length - uint32_t(consumed)) * sizeof c.positions[0]);
    c.length -= uint32_t(consumed);
    c.text_offset += uint32_t(consumed);
    switch (c.field.type) {
      case kFieldLong:
      case kFieldDate:
      case kFieldTime:
        sink_.LongValue(v.integer, position, count, offset, uint32_t(value_length), c.report_flags, &c.field);
        break;
      case kFieldDouble: {
        uint64_t bits = 0;
        if (v.real != 0) std::memcpy(&bits, &v.real, sizeof bits);
        sink_.DoubleValue(uint32_t(bits), uint32_t(bits >> 32), position, count, offset, uint32_t(value_length),
                          c.report_flags, &c.field);
        break;
      }
      default:
        // The module's user parser reports its values itself; ours has none.
        break;
    }
  }
  if (closing) {
    c.text_offset += c.length;
    c.length = 0;
  }
}

// Raw text the word parser consumed goes to every field that collects typed
// values, each byte with the position of the word it belongs to (or of the
// next word).
void RecordTextScanner::Collect(const uint8_t* bytes, size_t n, uint32_t words) {
  if (collectors_ == 0 || n == 0) return;
  size_t w = 0;  // first word of this call not yet passed
  for (size_t j = 0; j < n; ++j) {
    while (w < call_words_.size() && call_words_[w].second <= j) ++w;
    uint32_t position = position_ + (w < call_words_.size() ? uint32_t(w) : words);
    if (w < call_words_.size() && call_words_[w].first <= j) position |= kInWord;
    for (auto& cp : open_) {
      Context& c = *cp;
      if (!c.collecting || !c.typed()) continue;
      if (c.length == kScanValueBytes) {
        ReportTyped(c, false, false);
        if (c.length == kScanValueBytes) {  // nothing in it parses: it can never be a value
          c.text_offset += c.length;
          c.length = 0;
        }
      }
      if (c.length == 0) c.text_offset = offset_ + uint32_t(j);
      c.text[c.length] = bytes[j];
      c.positions[c.length] = position;
      ++c.length;
    }
  }
}

// ---- Words ----

void RecordTextScanner::PutText(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const size_t k = std::min(kWordBufferParse - word_fill_, n);
    std::memcpy(words_ + word_fill_, bytes, k);
    word_fill_ += k;
    bytes += k;
    n -= k;
    if (word_fill_ >= kWordBufferParse) Parse(false);
  }
}

void RecordTextScanner::PutSpace() {
  // The buffer is parsed whenever it fills, so a byte fits - unless a sink
  // raised from that parse and the record goes on: the buffer is still full
  // then, and is parsed before the byte goes in.
  if (word_fill_ >= kWordBufferParse) [[unlikely]] Parse(false);
  words_[word_fill_++] = ' ';
  if (word_fill_ >= kWordBufferParse) Parse(false);
}

void RecordTextScanner::Flush() {
  Parse(true);
  for (auto& c : open_) ReportValue(*c, false);
}

void RecordTextScanner::Marker() {
  if (ItemId_IsZero(tag_field_) || !word_since_marker_) return;
  word_since_marker_ = false;
  static const uint8_t kMarker[2] = {'p', 'p'};
  sink_.FieldWord(kMarker, 2, position_, 1, offset_, 0, kReportPosition, &marker_field_);
}

void RecordTextScanner::Parse(bool final) {
  if (word_fill_ == 0) return;
  uint32_t flags = (final ? kNlComplete : 0) | (first_parse_ ? kNlStartHere : 0) |
                   (go_words_ > 0 ? kNlMarkGoWords : 0);
  keys_ = &lm_.short_word_keys();
  key_sets_ = keys_->sets();
  if (!keys_->plain_learned() && keys_->made() >= store::ShortWordKeys::kMadeBeforePlain) [[unlikely]]
    keys_->LearnPlainKeys();
  plain_keys_ = keys_->plain().ranges > 0 ? &keys_->plain() : nullptr;
  plain_fast_ = plain_keys_ != nullptr && open_.empty();
  int32_t end = 0, count = 0;
  for (;;) {
    end = 0;
    count = 0;
    call_words_.clear();
    const int32_t answer = lm_.nl().parse_text(&RecordTextScanner::OnWordProc, reinterpret_cast<intptr_t>(this),
                                               reinterpret_cast<const char*>(words_), int32_t(word_fill_), flags,
                                               &end, &count);
    first_parse_ = false;
    if (failure_) {
      std::exception_ptr e = failure_;
      failure_ = nullptr;
      std::rethrow_exception(e);
    }
    if (answer != 0)
      srv::ServerError_ThrowText(answer, srv::kNoSysError, 3603,
                                 "The language module failed while breaking record text into words.");
    end = std::clamp(end, 0, int32_t(word_fill_));
    count = std::max(count, 0);
    if (end > 0 || (flags & kNlComplete)) break;
    // A word as long as the buffer: it is taken as it stands.
    flags |= kNlComplete;
    flags &= ~kNlStartHere;
  }
  if ((flags & kNlComplete) && end == 0) end = int32_t(word_fill_);  // nothing the parser would take
  if (collectors_ > 0) Collect(words_, size_t(end), uint32_t(count));
  position_ += uint32_t(count);
  offset_ += uint32_t(end);
  word_fill_ -= size_t(end);
  if (word_fill_ > 0) std::memmove(words_, words_ + end, word_fill_);
}

int32_t RecordTextScanner::OnWordProc(intptr_t client, const char* word, int32_t length, int32_t offset,
                                      int32_t byte_length, int32_t index, int32_t count, uint32_t flags) {
  auto* self = reinterpret_cast<RecordTextScanner*>(client);
  // No exception crosses the module: it is kept and raised again once the
  // parser has returned.
  try {
    // Most words are plain words of a few letters whose keys are made
    // without the module (the module's plain keys) or are kept: they go out
    // from here, with no more than a few vector instructions or a look into
    // the kept keys. (The module's words point into the text it was given,
    // the word buffer, which has 16 spare bytes after its 256.)
    const auto* at = reinterpret_cast<const uint8_t*>(word);
    if (self->plain_fast_ && uint32_t(length) - 1 < store::ShortWordKeys::kWordBytes && (offset | index) >= 0 &&
        at >= self->words_ && at < self->words_ + 256 &&
        store::ShortWordKeys::MakePlain(*self->plain_keys_, word, size_t(length), self->plain_key_)) {
      self->word_since_marker_ = true;
      self->sink_.Word(self->plain_key_, uint32_t(length), self->position_ + uint32_t(index), uint32_t(std::max(count, 0)),
                       self->offset_ + uint32_t(offset), uint32_t(std::max(byte_length, 0)),
                       (flags & kNlGoWord) ? self->go_word_flags_ : self->plain_flags_);
      return 0;
    }
    if (self->open_.empty() && uint32_t(length) - 1 < store::ShortWordKeys::kWordBytes && (offset | index) >= 0 &&
        at >= self->words_ && at < self->words_ + 256) {
      const uint8_t* key = nullptr;
      uint32_t key_length = 0;
      if (self->plain_keys_ && store::ShortWordKeys::MakePlain(*self->plain_keys_, word, size_t(length), self->plain_key_)) {
        key = self->plain_key_;
        key_length = uint32_t(length);
      } else {
        const store::ShortWordKeys::Word w = store::ShortWordKeys::Pack(word, size_t(length), true);
        if (const store::ShortWordKeys::Slot* kept =
                store::ShortWordKeys::Find(store::ShortWordKeys::SetOf(self->key_sets_, w), w)) {
          key = kept->key;
          key_length = kept->key_length;
        }
      }
      if (key != nullptr) {
        self->word_since_marker_ = true;
        self->sink_.Word(key, key_length, self->position_ + uint32_t(index), uint32_t(std::max(count, 0)),
                         self->offset_ + uint32_t(offset), uint32_t(std::max(byte_length, 0)),
                         (flags & kNlGoWord) ? self->go_word_flags_ : self->plain_flags_);
        return 0;
      }
    }
    self->OnWord(word, length, offset, byte_length, index, count, flags);
  } catch (...) {
    self->failure_ = std::current_exception();
    return 1;
  }
  return 0;
}

void RecordTextScanner::MakeKey(const char* text, size_t n, bool case_matters, uint8_t* key, int32_t* length) {
  *length = 0;
  lm_.nl().to_sort_key(text, int32_t(n), case_matters ? 1 : 0, key, int32_t(kScanKeyBytes), length);
  *length = std::clamp(*length, 0, int32_t(kScanKeyBytes));
}

// A word whose key is not kept, or that is not a plain word: its key is
// made (and kept when the word is short), then it goes to the fields.
void RecordTextScanner::OnWord(const char* word, int32_t length, int32_t offset, int32_t byte_length, int32_t index,
                               int32_t count, uint32_t flags) {
  if (length < 0 || offset < 0 || index < 0) return;
  const Reported w{word, length, offset, byte_length, index, count, flags};
  const size_t n = std::min(size_t(w.length), kScanWordBytes);
  uint8_t key_buffer[kScanKeyBytes];
  int32_t key_length = 0;
  if (n > 0 && n <= store::ShortWordKeys::kWordBytes) {
    const auto* at = reinterpret_cast<const uint8_t*>(w.word);
    const store::ShortWordKeys::Word packed =
        store::ShortWordKeys::Pack(w.word, n, at >= words_ && at < words_ + 256);
    store::ShortWordKeys::Set& set = keys_->SetOf(packed);
    if (const store::ShortWordKeys::Slot* kept = store::ShortWordKeys::Find(set, packed)) {
      Report(w, kept->key, kept->key_length);
      return;
    }
    MakeKey(w.word, n, false, key_buffer, &key_length);
    const uint8_t* kept = keys_->Keep(set, packed, key_buffer, size_t(key_length));
    Report(w, kept != nullptr ? kept : key_buffer, key_length);
    return;
  }
  MakeKey(w.word, n, false, key_buffer, &key_length);
  Report(w, key_buffer, key_length);
}

void RecordTextScanner::Report(const Reported& w, const uint8_t* key, int32_t key_length) {
  word_since_marker_ = true;
  const char* word = w.word;
  const int32_t length = w.length;
  const uint32_t position = position_ + uint32_t(w.index);
  const uint32_t where = offset_ + uint32_t(w.offset);
  const uint32_t span = uint32_t(std::max(w.count, 0));
  const uint32_t bytes = uint32_t(std::max(w.byte_length, 0));
  const size_t n = std::min(size_t(length), kScanWordBytes);
  uint8_t case_key[kScanKeyBytes];
  int32_t case_length = -1;  // made on first use

  const uint8_t* last = nullptr;  // the key passed last for this word
  int32_t last_length = 0;
  auto same = [&](const uint8_t* k, int32_t len) {
    if (last == nullptr) return false;
    return last_length == len && std::memcmp(last, k, size_t(len)) == 0;
  };

  bool stopped = false;
  for (size_t i = open_.size(); i-- > 0;) {
    Context& c = *open_[i];
    if (!c.typed() && (c.field.flags & kScanEveryWord)) {
      const uint8_t* k = key;
      int32_t len = key_length;
      if (c.field.flags & kScanCaseMatters) {
        if (case_length < 0) MakeKey(word, n, true, case_key, &case_length);
        k = case_key;
        len = case_length;
      }
      const uint32_t flags = c.report_flags | (same(k, len) ? kReportSameKey : 0);
      sink_.FieldWord(k, uint32_t(len), position, span, where, bytes, flags, &c.field);
      last = k;
      last_length = len;
    }
    if (!(c.field.flags & kScanPassOn)) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    uint32_t flags = (w.flags & kNlGoWord) ? go_word_flags_ : plain_flags_;
    if (same(key, key_length)) flags |= kReportSameKey;
    sink_.Word(key, uint32_t(key_length), position, span, where, bytes, flags);
  }

  for (size_t i = open_.size(); i-- > 0;) {
    Context& c = *open_[i];
    if (!c.typed() && c.collecting && c.length < kScanValueBytes) {
      const uint32_t k = std::min<uint32_t>(uint32_t(length), kScanValueBytes - c.length);
      std::memcpy(c.text + c.length, word, k);
      c.length += k;
      if (c.length < kScanValueBytes) c.text[c.length++] = ' ';
    }
    if (!(c.field.flags & kScanPassOn)) break;
  }
  if (collectors_ > 0) call_words_.emplace_back(uint32_t(w.offset), uint32_t(w.offset) + bytes);
}

}  // namespace kelto::query
