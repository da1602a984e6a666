// The description the query tests evaluate over: books, chapters and
// verses of words, with the answer to any parsed query computed straight
// from it.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/legacy/v3_hitlist.h"
#include "server/legacy/v3_query.h"
#include "server/legacy/v3_scratch.h"

namespace kelto::legacy::qfixture {

using Key = std::vector<uint32_t>;
using Keys = std::set<Key>;
constexpr uint32_t kScopeText = 1;

inline V3PositionKey K(const Key& k) {
  V3PositionKey out;
  for (uint32_t v : k) out.c[out.count++] = v;
  return out;
}

// Books (b) at level 1, chapters (b, c) at level 2, verses (b, c, v) of
// words; every record has text.
struct Description {
  std::map<Key, std::vector<std::string>> records;
  // The key's length gives the level, except that verses are level 0: {2} is 1, {2, 5} is 2, {2,
  // 5, 1} is 0.
  uint32_t LevelOf(const Key& k) const { return k.size() < 3 ? static_cast<uint32_t>(k.size()) : 0; }
};

// The same seed gives the same words in every run, since the draws come from one mt19937 in loop
// order; a changed loop or an added draw shifts all the text after it. 2 books of 3 chapters of 4
// verses make 2 + 6 + 24 = 32 records, each verse with 3 to 8 words.
inline Description MakeDescription(uint32_t seed, int books, int chapters, int verses) {
  static const char* kWords[] = {"apple", "pie", "green", "tea", "red", "cat", "dog", "sun"};
  std::mt19937 rng(seed);
  Description d;
  for (uint32_t b = 1; b <= static_cast<uint32_t>(books); ++b) {
    d.records[{b}] = {"book", std::to_string(b)};
    for (uint32_t c = 1; c <= static_cast<uint32_t>(chapters); ++c) {
      d.records[{b, c}] = {"chapter"};
      for (uint32_t v = 1; v <= static_cast<uint32_t>(verses); ++v) {
        auto& words = d.records[{b, c, v}];
        for (int i = 0, n = 3 + static_cast<int>(rng() % 6); i < n; ++i) words.push_back(kWords[rng() % 8]);
      }
    }
  }
  return d;
}

// The answer straight from the description, over the postfix nodes.
class BruteForce {
 public:
  explicit BruteForce(const Description& d) : d_(d) {}

  // Runs the nodes as a stack machine: a word pushes the records holding it, an operator pops its
  // operands and pushes its result, and the top set at the end is the answer. A pop from an empty
  // stack gives an empty set.
  Keys Evaluate(const std::vector<V3QueryNode>& nodes) {
    std::vector<Keys> stack;
    auto pop = [&] {
      if (stack.empty()) return Keys{};
      Keys k = std::move(stack.back());
      stack.pop_back();
      return k;
    };
    for (size_t i = 0; i < nodes.size(); ++i) {
      const V3QueryNode& n = nodes[i];
      switch (n.code) {
        case kV3NodeWord: {
          Keys out;
          for (const auto& [key, words] : d_.records) {
            for (const auto& w : words) {
              if (V3Wildcard_Compare(n.text.c_str(), w.c_str()) == 0) out.insert(key);
            }
          }
          stack.push_back(out);
          break;
        }
        case kV3NodeAnd: case kV3NodeOr: case kV3NodeXor: {
          // The right operand lies on top and is popped first; the order does not affect the
          // result, as all three operators are symmetric.
          Keys b = pop(), a = pop(), out;
          for (const auto& [key, words] : d_.records) {
            const bool ia = a.count(key) != 0, ib = b.count(key) != 0;
            if (n.code == kV3NodeAnd ? (ia && ib) : n.code == kV3NodeOr ? (ia || ib) : (ia != ib)) out.insert(key);
          }
          stack.push_back(out);
          break;
        }
        case kV3NodeNot: {
          Keys x = pop(), out;
          // The complement is taken over all the records, so books and chapters without the word
          // are in the answer too.
          for (const auto& r : d_.records) {
            if (!x.count(r.first)) out.insert(r.first);
          }
          stack.push_back(out);
          break;
        }
        case kV3NodeLevelScope: {
          Keys x = pop(), out;
          for (const Key& k : x) {
            // Drops records above the level: value 2 keeps {1, 2} and {1, 2, 3} but not {1}.
            if (SectionOf(k, n.value) != nullptr) out.insert(k);
          }
          stack.push_back(out);
          break;
        }
        case kV3NodeLevelAnd: case kV3NodeLevelOr: case kV3NodeLevelXor: {
          Keys b = pop(), a = pop(), out;
          // Groups both operands' hits by section, so the operator decides on whole sections and
          // then yields the hits themselves. With AND at level 2, a hit for one word in {1, 2, 3}
          // and for the other in {1, 2, 5} keeps both verses, though neither holds both words.
          std::map<Key, std::pair<Keys, Keys>> by_section;
          for (const Key& k : a) {
            if (const Key* s = SectionOf(k, n.value)) by_section[*s].first.insert(k);
          }
          for (const Key& k : b) {
            if (const Key* s = SectionOf(k, n.value)) by_section[*s].second.insert(k);
          }
          for (auto& [s, ab] : by_section) {
            const bool ha = !ab.first.empty(), hb = !ab.second.empty();
            if (n.code == kV3NodeLevelAnd && !(ha && hb)) continue;
            if (n.code == kV3NodeLevelXor && ha == hb) continue;
            out.insert(ab.first.begin(), ab.first.end());
            out.insert(ab.second.begin(), ab.second.end());
          }
          stack.push_back(out);
          break;
        }
        case kV3NodeWithin: case kV3NodeNear: {
          Keys x = pop(), out;
          const uint32_t n_words = PhraseWords(nodes, i);
          std::vector<std::string> phrase;
          // Walks back from the operator and inserts at the front, which restores the query's word
          // order that the ordered test depends on.
          for (size_t j = i; phrase.size() < n_words && j-- > 0;) {
            if (nodes[j].code == kV3NodeWord) phrase.insert(phrase.begin(), nodes[j].text);
          }
          // The value packs two numbers: the low 16 bits are the distance less one, the high 16
          // the count of nodes the operand takes up. 0x00030004 gives d = 5 and a span of 3 nodes,
          // such as two words and their AND.
          const uint32_t d = (n.value & 0xFFFF) + 1;
          for (const Key& k : x) {
            if (Near(d_.records.at(k), phrase, d, n.code == kV3NodeWithin)) out.insert(k);
          }
          stack.push_back(out);
          break;
        }
        default:
          stack.push_back({});
      }
    }
    return stack.empty() ? Keys{} : stack.back();
  }

 private:
  static uint32_t PhraseWords(const std::vector<V3QueryNode>& nodes, size_t at) {
    uint32_t words = 0;
    const size_t span = nodes[at].value >> 16;
    // Counts only the words among the `span` nodes before the operator; the span must not exceed
    // `at`, as the subtraction is unsigned.
    for (size_t j = at - span; j < at; ++j) words += nodes[j].code == kV3NodeWord;
    return words;
  }
  // In order: positions ascending with the last at most w after the first,
  // w = max(d, W - 1). In any order: all words at distinct positions
  // spanning fewer than max(d, W).
  static bool Near(const std::vector<std::string>& text, const std::vector<std::string>& phrase, uint32_t d,
                   bool ordered) {
    const size_t w_count = phrase.size();
    // The lower bound keeps a short distance from ruling out adjacent words: three words with d =
    // 1 get w = 2 in order (last position less first) and a window of 3 positions in any order.
    const uint32_t w = ordered ? std::max<uint32_t>(d, static_cast<uint32_t>(w_count - 1))
                               : std::max<uint32_t>(d, static_cast<uint32_t>(w_count));
    auto match = [&](size_t pos, size_t word) { return V3Wildcard_Compare(phrase[word].c_str(), text[pos].c_str()) == 0; };
    for (size_t start = 0; start < text.size(); ++start) {
      if (ordered) {
        if (!match(start, 0)) continue;
        size_t k = 1, p = start + 1;
        for (; k < w_count && p < text.size() && p - start <= w; ++p) {
          // Taking the earliest match for each next word is enough, as it leaves the most room for
          // the rest. The position moves on either way, so a repeated word needs two places in the
          // text.
          if (match(p, k)) ++k;
        }
        if (k == w_count) return true;
      } else {
        // A window [start, start + w) holding each word at its own position.
        const size_t end = std::min(text.size(), start + w);
        std::vector<bool> used(end - start);
        // Backtracks because a pattern may fit several positions: over "tea pie", a pattern
        // fitting both takes "tea" first, leaves no place for a following "tea", and is then moved
        // to "pie".
        std::function<bool(size_t)> place = [&](size_t word) {
          if (word == w_count) return true;
          for (size_t p = start; p < end; ++p) {
            if (!used[p - start] && match(p, word)) {
              used[p - start] = true;
              if (place(word + 1)) return true;
              used[p - start] = false;
            }
          }
          return false;
        };
        if (place(0)) return true;
      }
    }
    return false;
  }
  // The level-l record whose section holds k (its prefix of that length).
  const Key* SectionOf(const Key& k, uint32_t level) {
    if (k.size() < level) return nullptr;
    // The result points to one shared buffer that the next call overwrites, so callers copy it or
    // use it at once. Level 0 gives the empty prefix, which puts every record in one section.
    keep_ = Key(k.begin(), k.begin() + level);
    return &keep_;
  }
  // Held by reference: the description must outlive this object.
  const Description& d_;
  Key keep_;
};

// Reads the list from its start to its end, relying on CurrentKey to move on at each call. Keys
// are cut to their count so that they compare equal to those of BruteForce; the set hides order
// and duplicates, so a comparison does not test either.
inline Keys Result(V3HitList& list) {
  Keys out;
  list.result->Rewind();
  V3PositionKey k;
  while (list.result->CurrentKey(k)) out.insert(Key(k.c.begin(), k.c.begin() + k.count));
  return out;
}

}  // namespace kelto::legacy::qfixture
