// Hit ranges, hit text, the value iteration's start and the heading text.
// Locations 3640-3659.
#include "server/query/hit_text.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/text/text_codes.h"

namespace kelto::query {

uint32_t RecordText_HeadingText(std::span<const uint8_t> text, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  uint32_t n = 0;
  bool copying = false;
  // False once the buffer holds all it can (the last byte is the zero's).
  auto put = [&](uint8_t c) {
    if (n + 1 >= size) return false;
    buffer[n++] = static_cast<char>(c);
    return true;
  };
  for (size_t at = 0; at < text.size();) {
    const uint8_t c = text[at];
    if (c >= 32) {
      if (copying && !put(c)) break;
      ++at;
      continue;
    }
    if (c == text::kCodeHeading) {
      if (copying) break;
      copying = true;
      ++at;
      continue;
    }
    if (c <= text::kCodePageBreak || c == text::kCodeHardSpace) {
      if (copying && !put(' ')) break;
      ++at;
      continue;
    }
    if (c <= text::kCodeExcerpt) {  // 9 to 12
      ++at;
      continue;
    }
    if (c == text::kCodeIgnored13 || c == text::kCodeIgnored15 || c >= text::kCodeNested) break;
    // 14 with its attribute byte, or a long item 16 to 22 with its data.
    const text::TextItemLength item = text::TextCode_ItemLength(text.subspan(at));
    if (item.size > text.size() - at) break;  // cut short
    const bool blank = c == text::kCodeObject || (c == text::kCodeTable && text[at + 1] == text::kSubTableBegin);
    if (copying && blank && !put(' ')) break;
    at += item.size;
  }
  buffer[n] = '\0';
  return n + 1;
}

}  // namespace kelto::query

namespace kelto::query {

namespace {

// The header and whole size of the long item at p (avail bytes there);
// false while its header is cut off.
bool ItemSize(const uint8_t* p, size_t avail, size_t* header, size_t* total) {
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

[[noreturn]] void BadText(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgBadText);
}

// Steps through the words the scanner reports and turns word-position
// bounds into byte ranges.
class HitRangeSink final : public ScanSink {
 public:
  struct Bound {
    int64_t low, high;  // widened first and last word
    int64_t hit;        // the hit's own first word
  };

  HitRangeSink(RangeList& out, std::vector<Bound> bounds, uint32_t widening)
      : out_(out), bounds_(std::move(bounds)), widening_(widening) {
    next_ = Take();
    done_ = next_ < 0;
  }

  void FieldWord(const uint8_t*, uint32_t, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t, const ScanField*) override {
    Words(position, count, offset, byte_length);
  }
  void LongValue(int32_t, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length, uint32_t,
                 const ScanField*) override {
    Words(position, count, offset, byte_length);
  }
  void DoubleValue(uint32_t, uint32_t, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                   uint32_t, const ScanField*) override {
    Words(position, count, offset, byte_length);
  }
  void UserValue(const uint8_t*, uint32_t, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t, const ScanField*) override {
    Words(position, count, offset, byte_length);
  }

  void EndUnit(uint32_t position, uint32_t offset) override {
    if (done_ || waiting_) return;
    const int64_t p = position;
    if (hit_ >= p) {
      // The hit lies in the new paragraph: the context before it goes.
      Restart(p);
      return;
    }
    if (offset > 0 && offset - 1 > start_) out_.Add(start_, offset - 1, 0, 0, false);
    if (p + widening_ > next_) {
      waiting_ = true;
      next_ = Take();
      done_ = next_ < 0;
    } else {
      Restart(p);  // the hit goes on into the new paragraph
    }
  }

  void Finish(uint32_t total) {
    if (!done_ && !waiting_ && total > start_) out_.Add(start_, total, 0, 0, false);
  }

 private:
  int64_t Take() {
    if (pushed_ >= 0) {
      const int64_t v = pushed_;
      pushed_ = -1;
      return v;
    }
    if (k_ >= 2 * bounds_.size()) return -1;
    const Bound& b = bounds_[k_ / 2];
    const bool low = (k_ & 1) == 0;
    ++k_;
    if (low) hit_ = b.hit;
    return low ? b.low : b.high;
  }

  void Restart(int64_t p) {
    pushed_ = next_;  // the range's end
    next_ = p;
    waiting_ = true;
  }

  void Words(uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length) {
    // The paragraph marker takes no bytes and stands for no word.
    if (byte_length == 0) return;
    const uint32_t n = count ? count : 1;
    for (uint32_t i = 0; i < n && !done_; ++i) Step(int64_t(position) + i, offset, byte_length);
  }

  void Step(int64_t p, uint32_t offset, uint32_t length) {
    while (!done_ && p >= next_) {
      if (waiting_) {
        start_ = offset;
        waiting_ = false;
      } else {
        const uint32_t end = p == next_ ? offset + length : offset;
        if (end > start_) out_.Add(start_, end, 0, 0, false);
        waiting_ = true;
      }
      next_ = Take();
      done_ = next_ < 0;
    }
  }

  RangeList& out_;
  std::vector<Bound> bounds_;
  int64_t widening_;
  size_t k_ = 0;          // next bound to take: 2i the low of range i, 2i + 1 its high
  int64_t next_ = -1;     // the next bound, -1 for none
  int64_t pushed_ = -1;   // a range's end pushed back while it restarts
  int64_t hit_ = 0;       // the current range's own first word
  bool waiting_ = true;   // outside a range
  bool done_ = false;     // every bound used
  uint32_t start_ = 0;    // byte offset where the current range began
};

// The widened word bounds of the hits.
std::vector<HitRangeSink::Bound> BoundsOf(const RangeList& words, uint32_t widening) {
  const int64_t w = widening;
  std::vector<HitRangeSink::Bound> bounds;
  const std::vector<TextRange>& in = words.ranges();
  for (size_t i = 0; i < in.size();) {
    const int64_t hit = in[i].start;
    int64_t last = std::max<int64_t>(hit, int64_t(in[i].end) - 1);
    // A following range that starts within the widening of this one's end
    // joins it.
    for (++i; i < in.size() && int64_t(in[i].start) <= last + w; ++i)
      last = std::max<int64_t>(last, int64_t(in[i].end) - 1);
    bounds.push_back({std::max<int64_t>(0, hit - w), last + w, hit});
  }
  return bounds;
}

}  // namespace

void HitRanges_Build(RangeList& out, ScanInfobase& infobase, std::span<const uint8_t> text, const RangeList& words,
                     uint32_t widening) {
  std::vector<HitRangeSink::Bound> bounds = BoundsOf(words, widening);
  if (bounds.empty()) return;
  HitRangeSink sink(out, std::move(bounds), widening);
  RecordTextScanner scanner(sink, infobase);
  uint32_t total = 0;
  scanner.ScanRecord(text, nullptr, &total);
  sink.Finish(total);
}

void HitRanges_Build(RangeList& out, const ScannedWords& scanned, const RangeList& words, uint32_t widening) {
  std::vector<HitRangeSink::Bound> bounds = BoundsOf(words, widening);
  if (bounds.empty()) return;
  HitRangeSink sink(out, std::move(bounds), widening);
  for (const ScannedWords::Event& e : scanned.events()) {
    if (e.unit) {
      sink.EndUnit(e.position, e.offset);
    } else {
      sink.FieldWord(nullptr, 0, e.position, e.count, e.offset, e.byte_length, 0, nullptr);
    }
  }
  sink.Finish(scanned.total());
}

namespace {

class HitTextWriter {
 public:
  HitTextWriter(const HitTextOptions& options, const RangeList* hits, const RangeList* excerpts,
                text::TextEncoder& encoder)
      : encoder_(encoder), whole_(options.whole), fields_(options.whole ? std::span<const ItemId>() : options.fields),
        marks_(hits != nullptr || excerpts != nullptr) {
    a_.Init(hits);
    b_.Init(excerpts);
    on_ = whole_;
  }

  void Run(std::span<const uint8_t> text);

 private:
  // One range list's walk: its bounds in turn, start then end.
  struct Walk {
    const std::vector<TextRange>* ranges = nullptr;
    size_t k = 0;         // next bound: 2i the start of range i, 2i + 1 its end
    bool inside = false;
    void Init(const RangeList* list) { ranges = list ? &list->ranges() : nullptr; }
    bool has() const { return ranges && k < 2 * ranges->size(); }
    uint32_t bound() const { return (k & 1) ? (*ranges)[k / 2].end : (*ranges)[k / 2].start; }
    void Step() {
      inside = !inside;
      ++k;
    }
  };

  void Byte(uint8_t b) {
    out_[fill_++] = b;
    if (fill_ == sizeof out_) FlushText();
  }
  void Bytes(const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, sizeof out_ - fill_);
      std::memcpy(out_ + fill_, bytes, k);
      fill_ += k;
      bytes += k;
      n -= k;
      if (fill_ == sizeof out_) FlushText();
    }
  }
  void FlushText() {
    if (fill_ == 0) return;
    encoder_.PutBytes(std::span<const uint8_t>(out_, fill_));
    fill_ = 0;
  }
  void Event(int32_t code, intptr_t ptr = 0, intptr_t len = 0) {
    FlushText();
    encoder_.Put(code, ptr, len);
  }
  // Bounds reached at the current offset.
  void Bounds() {
    while (a_.has() && offset_ >= a_.bound()) {
      a_.Step();
      if (on_) Byte(text::kCodeHit);
    }
    while (b_.has() && offset_ >= b_.bound()) {
      const bool leaving = b_.inside;
      // A hit does not run on past its excerpt.
      if (leaving && a_.inside && on_) Byte(text::kCodeHit);
      Byte(text::kCodeExcerpt);
      b_.Step();
      Recompute(leaving && a_.inside);
    }
  }
  // The output is on inside an excerpt, a selected field, or the heading
  // when fields are selected (always when the whole text is copied).
  void Recompute(bool hit_closed = false) {
    if (whole_) return;
    const bool on = b_.inside || depth_ > 0 || (heading_open_ && !fields_.empty());
    if (on == on_) return;
    on_ = on;
    if (on) {
      if (a_.inside) Event(text::kFifHit, 1);
      page_pending_ = true;
    } else {
      if (a_.inside && !hit_closed) Event(text::kFifHit, 0);
      Event(text::kFifPageMark);
      page_pending_ = false;
      marked_ = true;
    }
  }
  bool Selected(const ItemId& id) const {
    for (const ItemId& f : fields_)
      if (ItemId_Equal(f, id)) return true;
    return false;
  }
  // Bytes until the next bound of either list.
  size_t Room() const {
    uint64_t room = UINT64_MAX;
    if (a_.has()) room = std::min<uint64_t>(room, a_.bound() > offset_ ? a_.bound() - offset_ : 0);
    if (b_.has()) room = std::min<uint64_t>(room, b_.bound() > offset_ ? b_.bound() - offset_ : 0);
    return size_t(std::min<uint64_t>(room, SIZE_MAX));
  }
  bool Item(const uint8_t* p, size_t n);

  text::TextEncoder& encoder_;
  bool whole_;                      // copy mode 1
  std::span<const ItemId> fields_;  // the selected fields
  bool marks_;                      // a range list is in use
  Walk a_, b_;                      // hits, excerpts
  bool on_ = false;                 // output on
  bool page_pending_ = false;       // output went on: a page mark is owed
  bool marked_ = false;             // a page mark was written
  bool heading_open_ = false;
  bool heading_done_ = false;
  uint32_t depth_ = 0;              // selected fields open
  uint32_t offset_ = 0;             // plain-text offset
  uint8_t out_[512];                // bytes on their way to the encoder
  size_t fill_ = 0;
};

void HitTextWriter::Run(std::span<const uint8_t> text) {
  const uint8_t* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  bool ended = false;
  while (i < n && !ended) {
    const uint8_t c = p[i];
    // A bound takes effect before whatever stands at its offset, item or
    // byte.
    Bounds();
    if (c >= 32) {
      size_t run = 1;
      const size_t room = std::max<size_t>(Room(), 1);
      while (i + run < n && p[i + run] >= 32 && run < room) ++run;
      if (on_) Bytes(p + i, run);
      offset_ += uint32_t(run);
      i += run;
      continue;
    }
    if (c <= text::kCodeHardSpace) {
      if (c == text::kCodeHeading) {
        if (heading_done_) {
          if (whole_) Byte(c);  // readers ignore it; the copy stays faithful
        } else {
          const bool copy = whole_ || !fields_.empty();
          if (!heading_open_) {
            heading_open_ = true;
            Recompute();
            if (copy && on_) Byte(c);
          } else {
            if (copy && on_) Byte(c);
            heading_open_ = false;
            heading_done_ = true;
            Recompute();
          }
        }
      } else if (whole_) {
        Byte(c);
      } else if (on_) {
        Byte(' ');
      }
      ++offset_;
      ++i;
      continue;
    }
    switch (c) {
      case text::kCodeProximity:
        if (on_) Byte(c);
        ++i;
        continue;
      case text::kCodePageMark:
      case text::kCodeHit:
      case text::kCodeExcerpt:
        Byte(c);
        ++i;
        continue;
      case text::kCodeIgnored13:
      case text::kCodeIgnored15:
        // One-byte codes that readers ignore: the whole text keeps them, so
        // that nested records keep their byte counts.
        if (whole_) Byte(c);
        ++i;
        continue;
      case text::kCodeAttribute:
        if (n - i < 2) BadText(3640);
        if (whole_) {
          Byte(p[i]);
          Byte(p[i + 1]);
        }
        i += 2;
        continue;
      default:
        break;
    }
    size_t header = 0, total = 0;
    if (!ItemSize(p + i, n - i, &header, &total) || total > n - i) BadText(3641);
    // Page-only items end the excerpts; the whole text keeps them, since
    // ending there could cut a nested record in two.
    if (c >= text::kCodeTransparent && !whole_) break;
    if (c == text::kCodeNested) {
      if (!whole_) {
        if (b_.inside) {
          Byte(text::kCodeExcerpt);
          b_.inside = false;
          Recompute(false);
        }
        ended = true;
        break;
      }
      if (page_pending_) {
        Byte(text::kCodePageMark);
        page_pending_ = false;
      }
      ++offset_;
      // Copied as it stands, but a start's byte count to its end, which the
      // marks put in would make wrong, is given as unknown (readers then
      // measure).
      const size_t count_at = header + 2;
      for (size_t j = 0; j < total; ++j) {
        const bool count = marks_ && p[i + 1] == text::kSubNestedStart && (j == count_at || j == count_at + 1) &&
                           total >= header + 4;
        Byte(count ? 0xFF : p[i + j]);
      }
      i += total;
      continue;
    }
    if (whole_) {
      for (size_t j = 0; j < total; ++j) Byte(p[i + j]);
    } else if (c == text::kCodeObject || (c == text::kCodeTable && p[i + 1] == text::kSubTableBegin)) {
      if (on_) Byte(' ');
    } else if (c == text::kCodeMark && (p[i + 1] == text::kSubFieldOn || p[i + 1] == text::kSubFieldOff)) {
      text::tagNFOID id{};
      if (text::IdCodec_Decompress(p + i + header, p + i + total, id) == nullptr) BadText(3644);
      ItemId item{};
      std::memcpy(item.w, id.w, sizeof item.w);
      if (Selected(item)) {
        const bool field_on = p[i + 1] == text::kSubFieldOn;
        if (field_on) {
          ++depth_;
        } else if (depth_ > 0) {
          --depth_;
        }
        Event(text::kFifField, field_on ? 1 : 0, reinterpret_cast<intptr_t>(&id));
        Recompute();
      }
    }
    i += total;
  }
  if (!ended) Bounds();
  FlushText();
  // The part still open ends with its page mark; a text that showed
  // nothing still ends its column with one.
  if (!whole_ && (page_pending_ || !marked_)) {
    Byte(text::kCodePageMark);
    FlushText();
  }
  encoder_.Flush();
}

}  // namespace

void HitText_Extract(std::span<const uint8_t> text, const HitTextOptions& options, const RangeList* hits,
                     const RangeList* excerpts, text::TextEncoder& encoder) {
  HitTextWriter writer(options, hits, excerpts, encoder);
  writer.Run(text);
}

ValueIterationStart ValueIteration_Prepare(LanguageModule& lm, void* container, uint32_t value, const ItemId& id,
                                           uint32_t data, void* pointer, std::string_view text,
                                           std::string_view start) {
  ValueIterationStart s;
  s.container = container;
  s.value = value;
  s.id = id;
  s.data = data;
  s.pointer = pointer;
  s.text.assign(text.substr(0, kValueIterationText));
  uint8_t key[kScanKeyBytes];
  int32_t length = 0;
  {
    LanguageModuleLock hold(lm.lock());
    lm.nl().to_sort_key(start.data(), int32_t(std::min<size_t>(start.size(), INT32_MAX)), 1, key,
                        int32_t(kValueIterationKey), &length);
  }
  s.start_key.assign(reinterpret_cast<const char*>(key), size_t(std::clamp<int32_t>(length, 0, kValueIterationKey)));
  return s;
}

}  // namespace kelto::query
