// Phrase and proximity matching: the phrase's terms and the two matchers.
#include "server/legacy/v3_proximity.h"

#include <algorithm>
#include <cstring>

#include "server/legacy/v3_scratch.h"

namespace kelto::legacy {

namespace {

// Codes above 127 count as operands; V3Phrase_Collect passes over any other code but the plain
// and.
bool IsTermNode(uint16_t code) { return code > 127; }

// The alternatives of a word node: its text, or the words of an expanded
// list (each ended by a zero byte).
std::vector<std::string> Alternatives(const V3QueryNode& n) {
  std::vector<std::string> out;
  if (n.text.find('\0') == std::string::npos) {
    out.push_back(n.text);
    return out;
  }
  // Empty entries are dropped, and a last entry without its zero byte still counts.
  size_t at = 0;
  while (at < n.text.size()) {
    const size_t end = n.text.find('\0', at);
    const size_t stop = end == std::string::npos ? n.text.size() : end;
    if (stop > at) out.push_back(n.text.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

}  // namespace

// Gathers the terms of the phrase operator at index `at` of the postfix list. The high half of
// that node's value says how many nodes before it belong to the phrase; when `at` is the list's
// end, the whole list is the phrase.
V3PhraseTerms V3Phrase_Collect(const std::vector<V3QueryNode>& nodes, size_t at, const V3Lang* lang) {
  V3PhraseTerms out;
  if (at == 0 || at > nodes.size()) return out;
  const uint32_t span = at < nodes.size() ? nodes[at].value >> 16 : static_cast<uint32_t>(at);
  const size_t lowest = span >= at ? 0 : at - span;
  // How many words: the ands before the node give one more word each, the
  // operands they need being the terms.
  int needed = 1;
  uint32_t words = 1;
  size_t first = at;
  // For the nodes a b & c & this goes back five nodes: each and raises `needed`, each term lowers
  // it, and it reaches 0 at a with words = 3. Past kV3PhraseMaxWords an and no longer raises it,
  // so a longer phrase keeps its last words.
  while (first > lowest && needed > 0) {
    const V3QueryNode& n = nodes[--first];
    if (n.code == kV3NodeAnd) {
      if (words < kV3PhraseMaxWords) ++needed;
      ++words;
    } else if (IsTermNode(n.code)) {
      --needed;
    }
  }
  out.words = static_cast<uint16_t>(std::min<uint32_t>(words, kV3PhraseMaxWords));
  // The terms, from the last word back.
  std::vector<std::vector<V3PhraseTerms::Term>> per_word(out.words);
  int word = out.words - 1;
  for (size_t i = at; i > first && word >= 0;) {
    const V3QueryNode& n = nodes[--i];
    if (!IsTermNode(n.code)) continue;
    auto& list = per_word[static_cast<size_t>(word)];
    auto add = [&](std::string text, bool fold) {
      V3PhraseTerms::Term t;
      t.word = static_cast<uint16_t>(word);
      if (fold && lang != nullptr) {
        for (char& c : text) c = static_cast<char>(lang->fold(static_cast<uint8_t>(c)));
      }
      t.wildcard = text.find_first_of("*?") != std::string::npos;
      t.text = std::move(text);
      list.push_back(std::move(t));
    };
    if (n.code == kV3NodeWord) {
      for (auto& alt : Alternatives(n)) add(std::move(alt), true);
      // A list of zero bytes alone gives no alternatives; an empty term still holds the word's
      // place.
      if (list.empty()) add(std::string(), true);
    } else if (n.code == kV3NodeNonWord) {
      out.non_words = true;
      add(n.text.substr(0, 1), false);
    } else {
      add(n.text, false);
    }
    --word;
  }
  out.first_term.resize(out.words);
  // Word w's terms run from first_term[w] up to first_term[w + 1], or to the end for the last
  // word, which is how Matches finds them.
  for (uint16_t w = 0; w < out.words; ++w) {
    out.first_term[w] = static_cast<uint16_t>(out.terms.size());
    for (auto& t : per_word[w]) out.terms.push_back(std::move(t));
  }
  return out;
}

// Raises the distance to the least that can hold the phrase: three words need 2 in order, where
// the gap from first to last may equal the window, and 3 in any order, where it must stay below.
uint16_t V3Phrase_Window(bool ordered, uint32_t distance, uint16_t words) {
  const uint32_t least = ordered ? (words > 0 ? words - 1u : 0u) : words;
  return static_cast<uint16_t>(std::min<uint32_t>(std::max(distance, least), 0xFFFF));
}

// ---- Matchers ----

V3ProximityMatcher::V3ProximityMatcher(const V3PhraseTerms& terms, uint16_t window, uint32_t scope,
                                       V3ScopeDescriber describe)
    : terms_(terms), window_(window), scope_(scope), describe_(std::move(describe)) {}

bool V3ProximityMatcher::Matches(const char* word, size_t length, uint16_t phrase_word) const {
  if (phrase_word >= terms_.words) return false;
  const size_t first = terms_.first_term[phrase_word];
  const size_t end = phrase_word + 1u < terms_.words ? terms_.first_term[phrase_word + 1u] : terms_.terms.size();
  char text[kV3WordBytes + 1];
  const size_t n = std::min(length, kV3WordBytes);
  std::memcpy(text, word, n);
  text[n] = '\0';
  for (size_t i = first; i < end; ++i) {
    const auto& t = terms_.terms[i];
    if (t.wildcard) {
      if (V3Wildcard_Compare(t.text.c_str(), text) == 0) return true;
    } else if (t.text.size() == n && (n == 0 || (t.text[0] == text[0] && std::memcmp(t.text.data(), text, n) == 0))) {
      return true;
    }
  }
  return false;
}

void V3ProximityMatcher::WordInScope(uint32_t scope, uint32_t /*occurrence*/) {
  // Words skipped here leave position_ alone, so they add nothing to a distance.
  if (scope != scope_ || word_length == 0 || word_text == nullptr || static_cast<uint8_t>(word_text[0]) <= 32) {
    return;
  }
  if (!found_ && Step(word_text, word_length)) {
    found_ = true;
    return;
  }
  ++position_;
}

uint16_t V3ProximityMatcher::OpenScope(uint32_t scope, const uint8_t** picture, uint16_t* flags) {
  for (const auto& d : described_) {
    if (d.scope == scope) {
      *picture = d.picture;
      *flags = d.flags;
      return d.type;
    }
  }
  *picture = nullptr;
  *flags = 0;
  uint16_t type = kV3TypeText;
  if (describe_) type = describe_(scope, picture, flags);
  // Only the first ten scopes are remembered; describe_ runs again at each opening of a later one.
  if (described_.size() < 10) described_.push_back({scope, type, *picture, *flags});
  return type;
}

void V3OrderedMatcher::Reset() {
  chains_.assign(1, Chain{});
  position_ = 0;
  found_ = false;
}

// Each chain is one attempt at the phrase, oldest first, with the word it awaits and the position
// of its first word. The walk goes from newest to oldest, so a chain added for this word isn't
// tried on it. For a b with window 1, the text a a b drops the first a's chain at position 1 and
// finds the phrase from the second.
bool V3OrderedMatcher::Step(const char* word, size_t length) {
  const uint16_t last = static_cast<uint16_t>(terms_.words - 1);
  const uint32_t p = position_;
  for (int i = static_cast<int>(chains_.size()) - 1; i >= 0; --i) {
    const uint16_t before = chains_[static_cast<size_t>(i)].next;
    if (Matches(word, length, before)) {
      if (before == last) return true;
      if (before == 0) {
        // A fresh chain expects the first word again; the oldest goes when
        // the fresh one would make more than W + 1.
        if (chains_.size() + 1 > terms_.words + 1u && i > 0) {
          chains_.erase(chains_.begin());
          --i;
        }
        chains_[static_cast<size_t>(i)].start = p;
        chains_.push_back(Chain{});
      }
      ++chains_[static_cast<size_t>(i)].next;
    }
    // A chain under way that has grown as old as the window is given up,
    // even when this word moved it on.
    if (before != 0 && p - chains_[static_cast<size_t>(i)].start >= window_) {
      if (chains_.size() == 1) {
        chains_[0] = Chain{};
      } else {
        chains_.erase(chains_.begin() + i);
      }
    }
  }
  // Neighbours that expect the same word: the older goes.
  size_t i = 0;
  // The younger began later and has more of the window left, so dropping the older loses no match.
  while (i + 1 < chains_.size() && chains_[i].next != 0) {
    if (chains_[i + 1].next == chains_[i].next) {
      chains_.erase(chains_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return false;
}

void V3UnorderedMatcher::Reset() {
  slots_.assign(terms_.words, Slot{});
  for (uint16_t i = 0; i < terms_.words; ++i) slots_[i].word = i;
  position_ = 0;
  found_ = false;
}

// Slots stand most recently seen first. When the word fits the last slot, the one before it is the
// oldest of the others, so its position alone tells whether all lie within the window: a at 0 and
// b at 1 match with window 2, as 1 - 0 < 2.
bool V3UnorderedMatcher::Step(const char* word, size_t length) {
  const size_t w = slots_.size();
  size_t taken = w;
  // Searching from the back lets a word repeated in the phrase fill its longest unseen slot first,
  // one per occurrence.
  for (size_t s = w; s-- > 0;) {
    if (Matches(word, length, slots_[s].word)) {
      taken = s;
      break;
    }
  }
  if (taken == w) return false;
  if (taken == w - 1) {
    if (w == 1) return true;
    const uint32_t before = slots_[w - 2].position;
    if (before != Slot::kNone && position_ - before < window_) return true;
  }
  Slot seen = std::move(slots_[taken]);
  seen.position = position_;
  seen.text.assign(word, std::min(length, kV3WordBytes));
  slots_.erase(slots_.begin() + static_cast<long>(taken));
  slots_.insert(slots_.begin(), std::move(seen));
  return false;
}

}  // namespace kelto::legacy
