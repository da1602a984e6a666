// The word and value scanner of 3.x record text.
#include "server/legacy/v3_scanner.h"

#include <algorithm>
#include <cstring>

#include "server/legacy/v3_picture.h"

namespace kelto::legacy {

namespace {

// Bytes a chunk keeps unscanned so that no code is split across chunks: a
// code's header and scope identifier fit in far less.
constexpr size_t kLookAhead = 128;

}  // namespace

V3WorkRecord::V3WorkRecord(const V3Lang& lang, const uint8_t* word_breaks, V3WordConsumer& consumer,
                           uint32_t root_scope, uint16_t format)
    : lang_(lang), breaks_(word_breaks), consumer_(consumer), root_(root_scope), format_(format) {}

// Must run before a record's first Feed: Finish leaves the scope list empty, and the other methods
// take its front node to be the root.
void V3WorkRecord::Begin() {
  word_length_ = 0;
  filled_ = position_ = 0;
  code_bytes_ = 0;
  scopes_.clear();
  Scope root;
  root.id = root_;
  root.type = kV3TypeText;
  scopes_.push_back(root);
  uint16_t flags = 0;
  picture_ = nullptr;
  consumer_.OpenScope(root_, &picture_, &flags);
  region_open_ = false;
  occurrences_ = 0;
  words_ = 0;
}

// Returns the words emitted during this call. Up to 128 bytes stay unscanned in the window, so a
// first chunk of 100 bytes is only stored and gives 0. Null text scans that tail too, though a
// last word can stay pending until Finish.
size_t V3WorkRecord::Feed(const uint8_t* text, size_t length) {
  const size_t before = words_;
  if (text == nullptr) {
    Scan(true);
    return words_ - before;
  }
  size_t taken = 0;
  for (;;) {
    if (filled_ - position_ <= kLookAhead) {
      if (taken >= length) break;  // the rest waits for the next chunk
      std::memmove(window_, window_ + position_, filled_ - position_);
      filled_ -= position_;
      position_ = 0;
      const size_t n = std::min(kV3WindowBytes - filled_, length - taken);
      std::memcpy(window_ + filled_, text + taken, n);
      filled_ += n;
      taken += n;
      continue;
    }
    Scan(false);
  }
  return words_ - before;
}

size_t V3WorkRecord::Scan(bool final) {
  const size_t before = words_;
  while (position_ < filled_ && (final || filled_ - position_ > kLookAhead)) {
    const size_t available = filled_ - position_;
    // Data of an earlier code is passed over here. It may run past the window, so the remaining
    // count is kept from one call to the next.
    if (code_bytes_ > 0) {
      const size_t n = std::min<size_t>(code_bytes_, available);
      code_bytes_ = static_cast<uint16_t>(code_bytes_ - n);
      position_ += n;
      continue;
    }
    const uint8_t b = window_[position_];
    if (b > 31) {
      Append(static_cast<char>(b));
      ++position_;
    } else if (b >= 4 && b <= 15) {
      // The byte's own value picks the option bit: byte 13 becomes a space only if bit 13 is set,
      // and otherwise vanishes without parting the text around it.
      if ((lang_.options() >> b & 1) != 0) Append(' ');
      ++position_;
    } else if (b == 0) {
      // A zero byte opens a region and the next one ends it. Only a region still open at Finish
      // has its text reported.
      if (!region_open_) {
        Scope region;
        region.flags = kV3ScopeNoWords | kV3ScopeTyped;
        region.type = kV3TypeNone;
        scopes_.push_back(region);
        region_ = Innermost();
        region_open_ = true;
      } else {
        region_open_ = false;  // the node stays in the list
      }
      ++position_;
    } else if (b >= 16) {
      // Code, sub-code, a length of one byte (or two when the first has its
      // top bit set), then the data.
      size_t header = 3;
      // Can happen only in a final scan, as otherwise more than 128 bytes are available here.
      if (available < 3) {
        position_ = filled_;  // a code cut off by the record's end
        break;
      }
      const uint8_t sub = window_[position_ + 1];
      uint16_t length = window_[position_ + 2];
      if ((length & 0x80) != 0) {
        if (available < 4) {
          position_ = filled_;
          break;
        }
        // The first byte gives the high seven bits: 0x81 0x05 is 1 * 256 + 5 = 261.
        length = static_cast<uint16_t>((length & 0x7F) << 8 | window_[position_ + 3]);
        header = 4;
      }
      if (b == 16) {
        // The identifier is little-endian and may be shorter than four bytes: 34 12 reads as
        // 0x1234. Its bytes are only looked at here; they count in the code's length and are
        // passed over with the rest of the data.
        const size_t id_bytes = std::min<size_t>({length, 4, available - header});
        uint32_t id = 0;
        for (size_t i = 0; i < id_bytes; ++i) id |= static_cast<uint32_t>(window_[position_ + header + i]) << (8 * i);
        if (id != 0) {
          if (sub == 0) {
            OpenScope(id);
          } else {
            CloseScope(id);
          }
        }
      }
      position_ += header;
      code_bytes_ = length;
    } else {
      ++position_;  // 1, 2 and 3 are passed
    }
  }
  return words_ - before;
}

// Breaking at the limit frees at least one byte, so the next character has room.
void V3WorkRecord::Append(char c) {
  word_[word_length_++] = c;
  if (word_length_ >= kV3WordBytes - 1) BreakWords(false);
}

void V3WorkRecord::OpenScope(uint32_t id) {
  const uint8_t* picture = nullptr;
  uint16_t flags = 0;
  const uint16_t type = consumer_.OpenScope(id, &picture, &flags);
  picture_ = picture;
  // Up to format 0x30A any nonzero flags mean just an isolating scope.
  if (format_ <= 0x30A && flags != 0) flags = kV3ScopeIsolating;
  if (type != kV3TypeText) flags |= kV3ScopeNoWords | kV3ScopeTyped;
  // Pending text came before the mark, so it is broken out while the enclosing scope is still
  // innermost.
  BreakWords(true);
  Scope scope;
  scope.id = id;
  scope.flags = flags;
  scope.type = type;
  scopes_.push_back(scope);
}

// Closes the innermost scope with this identifier. Scopes may overlap: after opening 5 and 7,
// closing 5 leaves 7 open. An unknown identifier changes nothing.
void V3WorkRecord::CloseScope(uint32_t id) {
  for (Node node = Innermost();; --node) {
    if (node == scopes_.begin()) return;  // the root is never closed by a mark
    if (node->id == id) {
      BreakWords(true);
      if (node->collects()) EmitValue(node);
      // region_ would otherwise point to an erased node, which Finish would read.
      if (region_open_ && region_ == node) region_open_ = false;
      scopes_.erase(node);
      return;
    }
  }
}

// Splits the pending text into words, down to the last byte if all is set; otherwise takes one
// step, just to make room.
size_t V3WorkRecord::BreakWords(bool all) {
  if (word_length_ == 0) return 0;
  const Node inner = Innermost();
  // Value text is taken first because the loop below folds the buffer in place.
  if (inner->collects()) AppendValueText(word_length_, word_, inner);
  if ((inner->flags & kV3ScopeIsolating) != 0 && (inner->flags & kV3ScopeNoWords) != 0) {
    const bool collects = inner->collects();
    word_length_ = 0;
    return collects ? 1 : 0;
  }
  size_t reported = 0;
  do {
    uint8_t previous = 1;
    size_t i = 0;
    while (i < word_length_) {
      const uint8_t* e = breaks_ + 6 * static_cast<uint8_t>(word_[i]);
      const uint8_t next = i + 1 < word_length_ ? breaks_[6 * static_cast<uint8_t>(word_[i + 1])] : 0;
      // A character stays in the word if the previous class suits it, the next one does, or both
      // do together. With letters of class 2 and an apostrophe having 2 only in e[2] and e[3],
      // "it's" holds together but the apostrophe ending "its'" is left out.
      const bool belongs = (previous & e[1]) != 0 || (next & e[4]) != 0 || ((previous & e[2]) != 0 && (next & e[3]) != 0);
      if (!belongs) break;
      word_[i] = static_cast<char>(lang_.fold(static_cast<uint8_t>(word_[i])));
      previous = e[0];
      ++i;
    }
    size_t consumed = i;
    // The first character belongs to no word. It is reported alone if single_ is set, and consumed
    // either way so that the loop advances.
    if (i == 0) {
      if (single_) {
        EmitWord(1, word_, inner);
        ++reported;
      }
      consumed = 1;
    } else {
      EmitWord(i, word_, inner);
      ++reported;
    }
    word_length_ -= consumed;
    std::memmove(word_, word_ + consumed, word_length_);
  } while (all && word_length_ > 0);
  return reported;
}

// Reports a word from the given scope outwards, up to the root or the first isolating or one-word
// scope. The consumer's pointer is to a local copy, valid only until this returns.
void V3WorkRecord::EmitWord(size_t length, const char* text, Node node) {
  char word[kV3WordBytes + kV3ScopeTextBytes];
  length = std::min(length, sizeof word - 1);
  std::memcpy(word, text, length);
  word[length] = '\0';
  consumer_.word_length = static_cast<uint16_t>(length);
  consumer_.word_text = word;
  ++words_;
  for (;; --node) {
    if ((node->flags & kV3ScopeNoWords) == 0) {
      // Only the root numbers occurrences; other scopes get 0.
      const uint32_t occurrence = counting_ && node == scopes_.begin() ? ++occurrences_ : 0;
      consumer_.WordInScope(node->id, occurrence);
    }
    if ((node->flags & (kV3ScopeIsolating | kV3ScopeOneWord)) != 0 || node == scopes_.begin()) break;
  }
  consumer_.EndWord();
}

void V3WorkRecord::AppendValueText(size_t length, const char* text, Node node) {
  for (;; --node) {
    if (node->collects()) {
      // The strict comparison leaves a byte for the terminator.
      if (length < kV3ScopeTextBytes - node->length) {
        std::memcpy(node->text + node->length, text, length);
        node->length += length;
        node->text[node->length] = '\0';
      } else {
        EmitValue(node);
        // With these flags gone, a later EmitValue on this scope does nothing, so the cut value is
        // not sent twice.
        node->flags = static_cast<uint16_t>(node->flags & ~(kV3ScopeOneWord | kV3ScopeTyped));
      }
      if ((node->flags & kV3ScopeIsolating) != 0) break;
    }
    if (node == scopes_.begin()) break;
  }
}

void V3WorkRecord::EmitValue(Node node) {
  size_t start = 0, end = node->length;
  while (start < end && node->text[start] == ' ') ++start;
  while (end > start && node->text[end - 1] == ' ') --end;
  if (start == end) return;
  const char* text = node->text + start;
  const size_t length = end - start;
  // The whole value counts as one word for the enclosing scopes: " New York " goes out as "New
  // York", length 8.
  if ((node->flags & (kV3ScopeIsolating | kV3ScopeOneWord)) == kV3ScopeOneWord && node != scopes_.begin()) {
    EmitWord(length, text, std::prev(node));
  }
  if ((node->flags & kV3ScopeTyped) == 0) return;
  const std::string_view value(text, length);
  switch (node->type) {
    case kV3TypeText: {
      char word[kV3ScopeTextBytes + 1];
      std::memcpy(word, text, length);
      word[length] = '\0';
      consumer_.word_length = static_cast<uint16_t>(length);
      consumer_.word_text = word;
      consumer_.WordInScope(node->id, 0);
      consumer_.EndWord();
      break;
    }
    case kV3TypeInteger:
      consumer_.Value(node->id, static_cast<uint32_t>(V3Value_ParseLong(lang_, picture_, value)));
      break;
    case kV3TypeDate: consumer_.Value(node->id, V3Value_ParseDate(lang_, picture_, value)); break;
    case kV3TypeTime: consumer_.Value(node->id, V3Value_ParseTime(lang_, picture_, value)); break;
    case kV3TypeDecimal: {
      double number = 0;
      V3Value_ParseNumber(lang_, picture_, value, &number);
      consumer_.DecimalValue(node->id, number);
      break;
    }
    default: break;
  }
}

// Returns the word total for the record, where Feed gives only its own call's.
size_t V3WorkRecord::Finish() {
  Scan(true);
  BreakWords(true);
  if (region_open_) {
    size_t end = region_->length;
    while (end > 0 && region_->text[end - 1] == ' ') --end;
    if (end > 0) consumer_.RegionText(end, region_->text);
    region_open_ = false;
  }
  // Inner scopes go first, because a one-word value is passed to the node before it, which must
  // still exist.
  while (scopes_.size() > 1) {
    const Node node = Innermost();
    if (node->collects()) EmitValue(node);
    scopes_.erase(node);
  }
  if (scopes_.begin()->collects()) EmitValue(scopes_.begin());
  scopes_.clear();
  return words_;
}

}  // namespace kelto::legacy
