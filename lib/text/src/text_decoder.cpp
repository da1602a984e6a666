// The record-text decoder. Locations 1550-1589.
#include "lib/text/text_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/text/src/text_internal.h"
#include "platform/sys/le_bytes.h"

namespace kelto::text {

using namespace text_internal;

namespace {

// The largest group-list item a one-byte length can hold; each packed
// identifier takes at least one byte.
constexpr size_t kGroupIdsMax = kShortLengthMax;

// Elements travel as integers, so a pointer goes out as its address. Several of the records passed
// this way are locals of the method that hands them out, so the receiver must copy what it needs
// before it returns.
intptr_t Arg(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The header of the long item at `c` (not moved); false when it is cut off.
struct LongHead {
  size_t header;  // 3 or 4 bytes
  size_t length;  // bytes of data
  uint8_t sub;    // sub-code
};
bool PeekLongHead(const TextCursor& c, LongHead* h) {
  // The reads below move a copy, so the caller's cursor still stands on the code byte even when
  // the header is split between two buffers or cut off.
  TextCursor peek = c;
  uint8_t head[4];
  if (!peek.TryRead(head, 3)) return false;
  h->sub = head[1];
  h->header = 3;
  h->length = head[2];
  // The top bit of the third byte announces a fourth. The bytes 81 2C (hex) give (1 << 8) | 2C =
  // 300 with a 4-byte header, while a plain 2C gives 44 with a 3-byte one.
  if (head[2] & 0x80) {
    if (!peek.TryRead(head + 3, 1)) return false;
    h->header = 4;
    h->length = (size_t(head[2] & 0x7F) << 8) | head[3];
  }
  return true;
}

}  // namespace

// ---- TextCursor ----

void TextCursor::Init(TextChain chain) {
  chain_ = chain;
  index_ = 0;
  Load();
}

// Past the last buffer, or with an empty chain, both pointers become null. They are then equal,
// which the other methods read as "nothing left here", so no separate end flag is needed.
void TextCursor::Load() {
  if (index_ < chain_.size()) {
    pos_ = chain_[index_].data();
    end_ = pos_ + chain_[index_].size();
  } else {
    pos_ = end_ = nullptr;
  }
}

// Moves on until a buffer has unread bytes, passing over empty ones. At the end of the chain it
// returns false and leaves index_ on the last buffer, so asking again is harmless and gives the
// same answer.
bool TextCursor::NextBuffer() {
  while (pos_ == end_) {
    if (index_ + 1 >= chain_.size()) return false;
    ++index_;
    Load();
  }
  return true;
}

// Takes one byte even when it lies in a later buffer. Running out of text here means that an item
// was cut short, so it raises instead of returning a value that could pass for data.
uint8_t TextCursor::NextAcross() {
  if (!NextBuffer()) RaiseBadText(1550);
  return *pos_++;
}

// Copies piece by piece across buffers; a null `dest` skips the bytes instead. On failure the
// cursor has already used up what was left, so a caller that may have to back out must work on a
// copy of its cursor.
bool TextCursor::TryRead(uint8_t* dest, size_t n) {
  while (n > 0) {
    if (!Refill()) return false;
    const size_t k = std::min(n, contiguous());
    if (dest != nullptr) {
      memcpy(dest, pos_, k);
      dest += k;
    }
    pos_ += k;
    n -= k;
  }
  return true;
}

// Leaves the cursor at the end of the last buffer, where NextBuffer finds nothing more. GetRecord
// uses this to make later lookups fail at once.
void TextCursor::SkipToEnd() {
  index_ = chain_.empty() ? 0 : chain_.size() - 1;
  Load();
  pos_ = end_;
}

void TextCursor::Read(uint8_t* dest, size_t n) {
  if (!TryRead(dest, n)) RaiseBadText(1551);
}

// ---- Measuring and nested records ----

TextMeasure TextDecoder::MeasureRecord(const TextCursor& cursor, bool nested) {
  TextMeasure m;
  TextCursor c = cursor;
  // Counts the inner records that are open. An end item met at level 0 belongs to the record being
  // measured; one met deeper closes an inner record and the walk goes on.
  int level = 0;
  for (;;) {
    if (!c.Refill()) return {};
    // Text and single-byte codes, straight from the buffer.
    const uint8_t* p = c.here();
    const size_t avail = c.contiguous();
    size_t n = 0;
    // Codes below 16 other than the attribute code are one byte long, so they are counted together
    // with text. The loop stops at an attribute code, which has one more byte, or at a code from
    // 16 to 31, which has a header.
    while (n < avail && (p[n] >= 32 || (p[n] < 16 && p[n] != kCodeAttribute))) {
      if (p[n] == kCodeHit) m.hits = true;
      ++n;
    }
    c.Advance(n);
    m.count += n;
    // The buffer ended without a longer item, so p[n] would lie outside it. Going round again
    // loads the next buffer or finds the end of the text.
    if (n == avail) continue;

    const uint8_t code = p[n];
    // The size of an attribute item: its code and one value byte. For the long codes it is
    // replaced below.
    size_t size = 2;
    LongHead h{};
    if (code != kCodeAttribute) {
      if (!PeekLongHead(c, &h)) return {};
      // A transparent group's content is measured as the items it is.
      size = code == kCodeTransparent ? h.header : h.header + h.length;
    }
    if (code == kCodeNested) {
      if (!nested) return m;
      if (h.sub == kSubNestedStart) {
        ++level;
      } else if (h.sub == kSubNestedEnd) {
        if (level == 0) {
          if (!c.TryRead(nullptr, size)) return {};
          m.count += size;
          m.last_item = size;
          return m;
        }
        --level;
      }
    }
    if (!c.TryRead(nullptr, size)) return {};
    m.count += size;
  }
}

// Finds the nested record that a link names. lookup_ runs ahead of the main flow and moves
// forward, so records are found when links ask for them in stored order. The content excludes the
// start and end items. It points into the chain or into copy_, and in the second case it lasts
// until the next call clears copy_.
bool TextDecoder::GetRecord(uint32_t number, std::span<const uint8_t>* content, bool* hits) {
  copy_.clear();
  *content = {};
  *hits = false;
  // Zero is the number of a link without nested content.
  if (number == 0) return false;
  // The first lookup has to pass the main items. After a successful lookup the cursor already
  // stands behind that record's end item, where the next start item may follow directly.
  if (lookup_.Peek() != kCodeNested) {
    // Without a nested record ahead the cursor goes to the end, so that
    // further lookups do not measure the record again.
    const TextMeasure main = MeasureRecord(lookup_, false);
    if (main.count == 0 || !lookup_.TryRead(nullptr, main.count)) {
      lookup_.SkipToEnd();
      return false;
    }
  }
  if (lookup_.Peek() != kCodeNested) return false;

  // The start item: its number in the first two data bytes; surplus data
  // (none from an encoder) is passed over.
  TextCursor c = lookup_;
  LongHead h;
  uint8_t data[4];
  // The data must hold at least the number and the byte count, two bytes each. The reads move the
  // copy `c`, so a malformed start item leaves lookup_ where it was.
  if (!PeekLongHead(c, &h) || h.sub != kSubNestedStart || h.length < 4 ||
      !c.TryRead(nullptr, h.header) || !c.TryRead(data, 4) || !c.TryRead(nullptr, h.length - 4))
    return false;
  // Another number leaves lookup_ in front of this start item, so a later link that does name it
  // can still find it.
  if (sys::Get16(data) != number) return false;

  // The stored byte count is not used here. Measuring gives the size of the end item as well,
  // which has to be taken off the content, and shows whether the content holds a hit.
  const TextMeasure m = MeasureRecord(c, true);
  if (m.count == 0) {  // no end item: nothing further can be found
    lookup_.SkipToEnd();
    return false;
  }
  const size_t length = m.count - m.last_item;
  // Steps over a used-up buffer first. Otherwise a record that begins exactly at a buffer border
  // would show no contiguous bytes and be copied without need.
  c.Refill();
  if (c.contiguous() >= length) {
    *content = {c.here(), length};
    c.Advance(length);
  } else {
    copy_.resize(length);
    if (!c.TryRead(copy_.data(), length)) return false;
    *content = copy_;
  }
  // Passes the end item before the position is kept, so that the next lookup starts behind this
  // record.
  c.TryRead(nullptr, m.last_item);
  lookup_ = c;
  *hits = m.hits;
  return true;
}

// ---- Main loop ----

TextDecoder::TextDecoder(FIFPROC proc, void* client, TextChain chain) : proc_(proc), client_(client) {
  // Both cursors start at the same place and move independently: main_ drives the elements,
  // lookup_ fetches nested content ahead of it. The whole text is decoded before the constructor
  // returns, so `chain` and `client` must stay valid that long.
  main_.Init(chain);
  lookup_.Init(chain);
  char_.size = sizeof(CharStyleRecord);
  para_.size = sizeof(ParaFormatRecord);
  Run();
}

// A zero return from the callback sets stop_, and from then on further elements are dropped here.
// This lets a method hand out several elements in a row without testing stop_ between them.
void TextDecoder::Hand(int32_t code, intptr_t ptr, intptr_t len) {
  if (!stop_ && proc_(client_, code, ptr, len) == 0) stop_ = true;
}

// The length is reset before the call, so the gathered run counts as delivered whatever the
// callback answers.
void TextDecoder::FlushText() {
  const size_t n = text_len_;
  text_len_ = 0;
  Hand(kFifText, Arg(text_), intptr_t(n));
}

// Paragraph items are gathered in para_ and delivered as one record, just before the code that
// ends the paragraph, row, cell or table. The reset keeps the settings from leaking into the next
// paragraph. char_ is different: it keeps its state from item to item.
void TextDecoder::FlushPara() {
  if (para_.mask == 0) return;
  Hand(kFifParaFormat, Arg(&para_), 0);
  para_ = ParaFormatRecord{};
  para_.size = sizeof(ParaFormatRecord);
}

void TextDecoder::Run() {
  while (!stop_ && main_.Refill()) {
    const uint8_t* p = main_.here();
    const size_t avail = main_.contiguous();
    if (*p >= 32) {
      // A text run: handed out in place when it ends inside this buffer,
      // else gathered until a code byte, 512 bytes or the end of the text.
      const size_t limit = std::min(avail, kTextRun - text_len_);
      size_t n = 0;
      while (n < limit && p[n] >= 32) ++n;
      main_.Advance(n);
      // With nothing gathered, a run can be handed out without copying if it is a full 512 bytes
      // or a code byte follows in this buffer. For example, 300 bytes at the end of one buffer are
      // gathered, 212 from the next complete 512 and are flushed, and 88 more before a code go out
      // in place.
      if (text_len_ == 0 && (n == kTextRun || n < avail)) {
        Hand(kFifText, Arg(p), intptr_t(n));
        continue;
      }
      memcpy(text_ + text_len_, p, n);
      text_len_ += n;
      // Flushing at once keeps text_len_ below kTextRun at the top of the loop, so the limit there
      // is at least 1 and each pass makes progress.
      if (text_len_ == kTextRun) FlushText();
      continue;
    }
    // Text gathered across a buffer border precedes this code, so it must go out first to keep the
    // elements in order.
    if (text_len_ > 0) {
      FlushText();
      if (stop_) return;
    }
    main_.Advance(1);
    switch (const uint8_t code = *p) {
      case kCodeTableEnd:
      case kCodeRowEnd:
      case kCodeCellEnd:
      case kCodeParaEnd:
        FlushPara();
        Hand(code == kCodeTableEnd  ? kFifTableEnd
             : code == kCodeRowEnd  ? kFifRowEnd
             : code == kCodeCellEnd ? kFifCellEnd
                                    : kFifParaEnd,
             0, 0);
        break;
      // One element per tab, with the count 1: writing it back gives the tab
      // again (an encoder writes nothing for a count of 0).
      case kCodeTab: Hand(kFifTab, 1, 0); break;
      case kCodeLineBreak: Hand(kFifLineBreak, 0, 0); break;
      case kCodePageBreak: Hand(kFifPageBreak, 0, 0); break;
      case kCodeHardSpace: Hand(kFifHardSpace, 0, 0); break;
      case kCodeProximity: Hand(kFifProximity, 0, 0); break;
      case kCodePageMark: Hand(kFifPageMark, 0, 0); break;
      case kCodeHeading:
        // One heading is reported per text: the first code opens it, the second closes it and sets
        // heading_done_, and a third or later code is ignored.
        if (!heading_done_) {
          heading_open_ = !heading_open_;
          if (!heading_open_) heading_done_ = true;
          Hand(kFifHeading, heading_open_, 0);
        }
        break;
      case kCodeHit:
        // The same code switches a hit on and off, so its meaning depends on the codes before it.
        // LinkItem reads hit_ to restore this state after a link.
        hit_ = !hit_;
        Hand(kFifHit, hit_, 0);
        break;
      case kCodeExcerpt:
        excerpt_ = !excerpt_;
        Hand(kFifExcerpt, excerpt_, 0);
        break;
      case kCodeAttribute:
        Attribute(main_.Next());
        break;
      case kCodeIgnored13:
      case kCodeIgnored15:
        break;
      default:
        LongItem(code);
        break;
    }
  }
  if (stop_) return;
  // Text or paragraph settings may be left without a closing code. They are delivered in the usual
  // order, text first.
  if (text_len_ > 0) FlushText();
  if (!stop_) FlushPara();
}

// The data of the long item whose length field was just read: in place when
// it lies in one buffer, else copied.
std::span<const uint8_t> TextDecoder::TakeData(size_t length) {
  if (length == 0) return {};
  // Moves to the next buffer if this one is used up, so that data lying whole in that buffer is
  // returned in place. A copy in work_ lasts until the next call that has to copy.
  main_.Refill();
  if (main_.contiguous() >= length) {
    const uint8_t* p = main_.here();
    main_.Advance(length);
    return {p, length};
  }
  work_.resize(length);
  main_.Read(work_.data(), length);
  return work_;
}

// Reads the sub-code and the length, then passes the data to the method for the code. The whole
// data is taken before that call, so an item with an unhandled sub-code is still passed over
// completely and the next item starts at the right byte.
void TextDecoder::LongItem(uint8_t code) {
  const uint8_t sub = main_.Next();
  size_t length = main_.Next();
  if (length & 0x80) length = ((length & 0x7F) << 8) | main_.Next();
  // A transparent group: its content follows as ordinary items.
  if (code == kCodeTransparent) return;
  // Codes above the transparent one have no handler. The null destination skips their data, and
  // the flow goes on with the next item.
  if (code > kCodeTransparent) {
    main_.Read(nullptr, length);
    return;
  }
  const std::span<const uint8_t> data = TakeData(length);
  switch (code) {
    case kCodeMark: Mark(sub, data); break;
    case kCodeChar: CharItem(sub, data); break;
    case kCodePara: ParaItem(sub, data); break;
    case kCodeLink: LinkItem(sub, data); break;
    case kCodeObject: ObjectItem(sub, data); break;
    case kCodeTable: TableItem(sub, data); break;
    case kCodeGroups: GroupItem(data); break;
    case kCodeNested: SkipNested(sub, data); break;
  }
}

// A nested record met by the main flow: skipped whole.
void TextDecoder::SkipNested(uint8_t sub, std::span<const uint8_t> data) {
  // Paragraph settings gathered so far belong to the text before the nested record, so they go out
  // first.
  FlushPara();
  // An end item without its start is ignored; its own data has already been taken.
  if (stop_ || sub != kSubNestedStart) return;
  DataReader r(data);
  (void)r.U16();  // its number
  // The stored count covers the bytes after the start item up to and including the end item, so
  // skipping that many lands on the next item. If the count is not given, MeasureRecord finds the
  // same distance by walking the items.
  const size_t count = r.U16();
  if (count != kNestedCountUnknown) {
    main_.Read(nullptr, count);
    return;
  }
  const TextMeasure m = MeasureRecord(main_, true);
  if (m.count == 0) RaiseBadText(1553);
  main_.Read(nullptr, m.count);
}

// ---- Items ----

void TextDecoder::Attribute(uint8_t attr) {
  // Three values serve each of eight attributes: set, explicitly off, and no longer specified. For
  // k = 2, value 7 sets the attribute, 8 stores 0 with the mask bit on, and 9 clears the mask bit.
  // The full record is handed out after each change, not just the difference.
  if (attr >= 1 && attr <= 24) {
    const int k = (attr - 1) / 3;
    const uint32_t bit = 1u << k;
    switch ((attr - 1) % 3) {
      case 0: char_.mask |= bit; char_.attr[k] = 1; break;
      case 1: char_.mask |= bit; char_.attr[k] = 0; break;
      default: char_.mask &= ~bit; break;
    }
    Hand(kFifCharFormat, Arg(&char_), 0);
  } else if (attr == kAttrUnderlineDouble) {
    char_.mask |= kCharUnderline;
    char_.attr[2] = 2;
    Hand(kFifCharFormat, Arg(&char_), 0);
  } else if (attr == kAttrTagged) {
    Hand(kFifTagged, 0, 0);
  } else if (attr == kAttrReconciled) {
    Hand(kFifReconciled, 0, 0);
  } else if (attr == kAttrReconcileNeeded) {
    Hand(kFifReconcileNeeded, 0, 0);
  }
}

void TextDecoder::Mark(uint8_t sub, std::span<const uint8_t> data) {
  if (sub > kSubDestination || sub == 5) return;
  tagNFOID id;
  DataReader(data).Id(id);
  switch (sub) {
    case kSubFieldOn:
    case kSubFieldOff: Hand(kFifField, sub == kSubFieldOn, Arg(&id)); break;
    case kSubHighlighterOn:
    case kSubHighlighterOff: Hand(kFifHighlighter, sub == kSubHighlighterOn, Arg(&id)); break;
    case kSubBookmark: Hand(kFifBookmark, Arg(&id), Arg(&id)); break;
    default: Hand(kFifDestination, Arg(&id), Arg(&id)); break;
  }
}

// Comments and style changes go out at once. The other sub-codes change one field of char_, which
// is then handed out whole. Empty data means that the property is no longer specified: its mask
// bit is cleared and the old value stays in the record without meaning.
void TextDecoder::CharItem(uint8_t sub, std::span<const uint8_t> data) {
  if (sub == kSubComment) {
    Hand(kFifComment, Arg(data.data()), intptr_t(data.size()));
    return;
  }
  if (sub == kSubCharStyle) {
    if (data.empty()) {
      Hand(kFifCharStyle, 0, 0);
      return;
    }
    tagNFOID id;
    DataReader(data).Id(id);
    Hand(kFifCharStyle, Arg(&id), 0);
    return;
  }
  if (sub > kSubOffset) return;
  static constexpr uint32_t kBits[6] = {0, kCharFont, kCharSize, kCharColour, kCharBackground,
                                        kCharOffset};
  if (data.empty()) {
    char_.mask &= ~kBits[sub];
  } else {
    DataReader r(data);
    switch (sub) {
      case kSubFont: {
        // The last two bytes are family and character set, and everything before them is the name.
        // Seven bytes hold a 5-character name with the family at index 5 and the character set at
        // index 6.
        if (data.size() < 2) RaiseBadText(1554);
        // A name longer than the record holds is cut to its 31 characters.
        const size_t n = std::min(data.size() - 2, kFontNameMax);
        memset(char_.font_name, 0, sizeof char_.font_name);
        memcpy(char_.font_name, data.data(), n);
        char_.font_family = data[data.size() - 2];
        char_.font_charset = data[data.size() - 1];
        break;
      }
      case kSubSize: char_.point_size = r.S16(); break;
      case kSubColour: char_.colour = r.U32(); break;
      case kSubBackground: char_.background = r.U32(); break;
      default: char_.vertical_offset = r.S16(); break;
    }
    char_.mask |= kBits[sub];
  }
  Hand(kFifCharFormat, Arg(&char_), 0);
}

// Apart from the style, which is handed out at once, an item only fills in para_ and sets its mask
// bit. FlushPara delivers the result. A repeated item replaces the earlier value.
void TextDecoder::ParaItem(uint8_t sub, std::span<const uint8_t> data) {
  if (sub == kSubParaStyle) {
    tagNFOID id;
    DataReader(data).Id(id);
    Hand(kFifParaStyle, Arg(&id), 0);
    return;
  }
  if (sub > kSubParaLast) return;
  DataReader r(data);
  ParaFormatRecord& p = para_;
  // Sub-codes 1-6 and 8-10 carry one value each for mask bits 0-8.
  static constexpr int kBitOfSub[11] = {-1, 0, 1, 2, 3, 4, 5, 9, 6, 7, 8};
  uint32_t bit;
  if (sub <= 10 && sub != kSubParaTabs) {
    const int b = kBitOfSub[sub];
    // Bit 0 is one signed byte and bit 2 an unsigned 16-bit value; the others are signed 16-bit
    // values. Reading another width would not match what PutParaFormat writes.
    ParaFormat_Value(p, b) = b == 0 ? r.S8() : b == 2 ? int32_t(r.U16()) : r.S16();
    bit = 1u << b;
  } else if (sub == kSubParaTabs) {
    // Stops beyond the record's 40 are cut.
    const size_t count = std::min(data.size() / 3, kTabStopsMax);
    for (size_t i = 0; i < count; ++i) {
      p.tabs[i].position = r.S16();
      p.tabs[i].kind = r.U8();
    }
    p.tab_count = int32_t(count);
    bit = kParaTabs;
  } else if (sub <= 14) {
    r.Border(p.borders[sub - 11]);
    bit = kParaLeftBorder << (sub - 11);
  } else if (sub == 15) {
    r.Shading(p.shading);
    bit = kParaShading;
  } else if (sub == 16) {
    p.keep_together = r.U8();
    bit = kParaKeepTogether;
  } else {
    p.keep_with_next = r.U8();
    bit = kParaKeepWithNext;
  }
  p.mask |= bit;
}

// Turns a link or popup item into one record holding the name, the data and the nested content
// found by number. A popup has no target and no end item.
void TextDecoder::LinkItem(uint8_t sub, std::span<const uint8_t> data) {
  if (sub == kSubLinkEnd) {
    Hand(kFifLink, 0, 0);
    return;
  }
  if (sub != kSubLink && sub != kSubPopup) return;
  const bool popup = sub == kSubPopup;
  DataReader r(data);
  tagNFOID target{};
  std::span<const uint8_t> name;
  if (!popup) {
    r.Id(target);
    const uint8_t type = r.U8();
    // With the top bit set, the next byte is an index into the table of known names; otherwise the
    // byte itself is the length of the name that follows.
    if (type & 0x80) {
      const uint8_t index = r.U8();
      if (index >= kLinkTypeCount) RaiseBadText(1555);
      const std::string_view entry = kLinkTypeNames[index];
      name = {reinterpret_cast<const uint8_t*>(entry.data()), entry.size()};
    } else {
      name = r.Bytes(type);
    }
  } else {
    const uint8_t type = r.U8();
    if (type == kPopupPlainName) {
      name = {reinterpret_cast<const uint8_t*>(kPopupName.data()), kPopupName.size()};
    } else {
      // A length with the top bit set would name more than 127 characters.
      if (type & 0x80) RaiseBadText(1556);
      name = r.Bytes(type);
    }
  }
  const uint16_t number = r.U16();
  const uint16_t data_length = r.U16();
  const std::span<const uint8_t> link_data = r.Bytes(data_length);

  std::span<const uint8_t> nested;
  bool hits = false;
  // If the record is not found, `nested` stays empty and `hits` false, and the link is handed out
  // without content.
  if (number != 0) GetRecord(number, &nested, &hits);

  // The record and its data in one block, valid for the element call.
  link_.assign(sizeof(LinkRecord) + link_data.size(), 0);
  LinkRecord* rec = std::construct_at(reinterpret_cast<LinkRecord*>(link_.data()));
  rec->size = sizeof(LinkRecord);
  memcpy(rec->name, name.data(), name.size());
  rec->data_length = uint32_t(link_data.size());
  rec->data = link_.data() + sizeof(LinkRecord);
  if (!link_data.empty()) memcpy(link_.data() + sizeof(LinkRecord), link_data.data(), link_data.size());
  rec->nested_length = uint32_t(nested.size());
  rec->nested = nested.empty() ? nullptr : nested.data();

  // A hit inside the nested content shows as a hit around the link.
  if (hits && !hit_) Hand(kFifHit, 1, 0);
  if (popup)
    Hand(kFifPopup, Arg(rec), 0);
  else
    Hand(kFifLink, Arg(rec), target.IsZero() ? 0 : Arg(&target));
  if (hits) {
    Hand(kFifHit, 0, 0);
    if (hit_) Hand(kFifHit, 1, 0);
  }
}

void TextDecoder::ObjectItem(uint8_t sub, std::span<const uint8_t> data) {
  DataReader r(data);
  switch (sub) {
    case kSubObject: {
      tagNFOID id;
      r.Id(id);
      ObjectPlacementRecord p{};
      p.size = sizeof(ObjectPlacementRecord);
      // The presence byte says which fields follow, in the fixed order first, second, four
      // borders, shading. A field whose bit is clear takes no bytes and stays zero in the record.
      const uint8_t presence = r.U8();
      if (presence & kPlaceFirst) p.first = r.U16();
      if (presence & kPlaceSecond) p.second = r.U16();
      for (int i = 0; i < 4; ++i)
        if (presence & (kPlaceBorder0 << i)) r.Border(p.borders[i]);
      if (presence & kPlaceShading) r.Shading(p.shading);
      Hand(kFifObject, Arg(&id), Arg(&p));
      break;
    }
    case kSubGenerated: Hand(kFifGenerated, r.U8(), 0); break;
    case kSubObjectData: Hand(kFifObjectData, Arg(data.data()), intptr_t(data.size())); break;
    case kSubFullHeading: Hand(kFifFullHeading, Arg(data.data()), intptr_t(data.size())); break;
    case kSubRecordId:
    case kSubLevelId:
    case kSubOneGroup: {
      tagNFOID id;
      r.Id(id);
      if (sub == kSubOneGroup)
        Hand(kFifGroups, Arg(&id), 1);
      else
        Hand(sub == kSubRecordId ? kFifRecordId : kFifLevelId, Arg(&id), 0);
      break;
    }
    case kSubRecordValue: Hand(kFifRecordValue, intptr_t(r.U32()), 0); break;
    case kSubHitCount: Hand(kFifHitCount, intptr_t(r.U32()), 0); break;
    case kSubRelevance: Hand(kFifRelevance, intptr_t(r.U32()), 0); break;
    case kSubBranchInfo: Hand(kFifBranchInfo, r.U16(), 0); break;
    case kSubTocTag: Hand(kFifTocTag, r.U16(), 0); break;
    default: break;  // inline objects (2) and unknown sub-codes: nothing
  }
}

void TextDecoder::TableItem(uint8_t sub, std::span<const uint8_t> data) {
  DataReader r(data);
  switch (sub) {
    case kSubTableBegin: Hand(kFifTableBegin, 0, 0); break;
    case kSubTableFormat: {
      TableFormatRecord t{};
      t.size = sizeof(TableFormatRecord);
      // The mask comes first and decides which fields follow. They must be read in the order
      // PutTableFormat writes them, since nothing in the data marks where a field begins.
      t.mask = r.U32();
      if (t.mask & kTableColumns) {
        // Widths beyond the record's 32 are read past and cut.
        const size_t count = r.U8();
        for (size_t i = 0; i < count; ++i) {
          const int32_t w = r.S16();
          if (i < kTableColumnsMax) t.column_widths[i] = w;
        }
        t.column_count = int32_t(std::min(count, kTableColumnsMax));
      }
      if (t.mask & kTableAlignment) t.alignment = r.S8();
      for (int i = 0; i < 6; ++i)
        if (t.mask & (kTableGap << i)) t.values[i] = r.S16();
      for (int i = 0; i < 6; ++i)
        if (t.mask & kBoxBorderBits[i]) r.Border(t.borders[i]);
      if (t.mask & kTableShading) r.Shading(t.shading);
      Hand(kFifTableFormat, Arg(&t), 0);
      break;
    }
    case kSubRowFormat: {
      // The two values are stored in 16 bits, but the element has room for 8 bits of each. Values
      // 2 and 1 with flag1 set and flag0 clear give 0x02010002.
      const uint32_t first = r.U16() & 0xFF;
      const uint32_t second = r.U16() & 0xFF;
      const uint32_t flag1 = r.U8() != 0;
      const uint32_t flag0 = r.U8() != 0;
      Hand(kFifRowFormat, intptr_t((first << 24) | (second << 16) | (flag1 << 1) | flag0), 0);
      break;
    }
    case kSubCellFormat: {
      CellFormatRecord c{};
      c.size = sizeof(CellFormatRecord);
      c.mask = r.U32();
      if (c.mask & kCellHeight) c.height = r.S16();
      if (c.mask & kCellValue3) c.value3 = r.S8();
      for (int i = 0; i < 4; ++i)
        if (c.mask & kBoxBorderBits[i]) r.Border(c.borders[i]);
      if (c.mask & kCellShading) r.Shading(c.shading);
      if (c.mask & kCellFlag17) c.flag17 = r.U8();
      if (c.mask & kCellFlag18) c.flag18 = r.U8();
      Hand(kFifCellFormat, Arg(&c), 0);
      break;
    }
    default: break;
  }
}

void TextDecoder::GroupItem(std::span<const uint8_t> data) {
  // A one-byte length bounds what an item can hold; a longer item is damaged.
  if (data.size() > kGroupIdsMax) RaiseBadText(1557);
  tagNFOID ids[kGroupIdsMax];
  size_t count = 0;
  DataReader r(data);
  while (r.remaining() > 0) r.Id(ids[count++]);
  Hand(kFifGroups, Arg(ids), intptr_t(count));
}

}  // namespace kelto::text
