// Phrase and proximity matching of 3.x queries: the index says which records
// hold each word of a phrase, not where, so the candidates' text is broken
// into words by the work record and one of two matchers, consumers of its
// words, decides whether the words occur close enough: in order (code 97,
// an exact phrase at distance 0) or in any order (code 96).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_query.h"
#include "server/legacy/v3_scanner.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3PhraseMaxWords = 10;

// The phrase's words and their terms (a word expanded by the dictionaries
// has one term per alternative), the last 10 words of a longer phrase.
struct V3PhraseTerms {
  struct Term {
    uint16_t word = 0;  // phrase word index, 0 the first
    std::string text;   // folded
    bool wildcard = false;
  };
  std::vector<Term> terms;           // the terms of one word consecutive
  std::vector<uint16_t> first_term;  // per word: the index of its first term
  uint16_t words = 0;                // W
  bool non_words = false;            // a non-word character is a term
};

// Collects the terms of the phrase that ends before the proximity node at
// `at` in a postfix node list; a null language leaves texts unfolded.
V3PhraseTerms V3Phrase_Collect(const std::vector<V3QueryNode>& nodes, size_t at, const V3Lang* lang);

// The window of a proximity test at distance d = n + 1 over W words. In
// order, W words span at least W - 1 positions: max(d, W - 1). In any order
// the words must lie within fewer than w positions: max(d, W), so that W
// adjacent words always qualify.
uint16_t V3Phrase_Window(bool ordered, uint32_t distance, uint16_t words);

// What a matcher asks about a scope the record opens: its value type and
// flags; an identifier without an item is text without flags.
using V3ScopeDescriber = std::function<uint16_t(uint32_t scope, const uint8_t** picture, uint16_t* flags)>;

class V3ProximityMatcher : public V3WordConsumer {
 public:
  V3ProximityMatcher(const V3PhraseTerms& terms, uint16_t window, uint32_t scope, V3ScopeDescriber describe = {});
  // For the next record.
  virtual void Reset() = 0;
  bool found() const { return found_; }
  uint32_t position() const { return position_; }

  void WordInScope(uint32_t scope, uint32_t occurrence) override;
  uint16_t OpenScope(uint32_t scope, const uint8_t** picture, uint16_t* flags) override;

 protected:
  // One counted word at position P; true when it makes the find.
  virtual bool Step(const char* word, size_t length) = 0;
  bool Matches(const char* word, size_t length, uint16_t phrase_word) const;

  const V3PhraseTerms& terms_;
  uint16_t window_;
  uint32_t scope_;
  // P, in 32 bits: a record of more than 65,535 words must not bring an
  // old occurrence back into the window.
  uint32_t position_ = 0;
  bool found_ = false;

 private:
  V3ScopeDescriber describe_;
  struct Described {
    uint32_t scope;
    uint16_t type;
    const uint8_t* picture;
    uint16_t flags;
  };
  std::vector<Described> described_;  // the first 10 scopes asked about
};

// Code 97: chains of partial matches, each expecting its next word.
class V3OrderedMatcher final : public V3ProximityMatcher {
 public:
  using V3ProximityMatcher::V3ProximityMatcher;
  void Reset() override;

 private:
  bool Step(const char* word, size_t length) override;
  struct Chain {
    uint16_t next = 0;  // the phrase word it expects
    uint32_t start = 0;
  };
  std::vector<Chain> chains_;  // oldest first
};

// Code 96: the phrase words in the order they were last seen.
class V3UnorderedMatcher final : public V3ProximityMatcher {
 public:
  using V3ProximityMatcher::V3ProximityMatcher;
  void Reset() override;

 private:
  bool Step(const char* word, size_t length) override;
  struct Slot {
    uint16_t word = 0;
    uint32_t position = kNone;
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    std::string text;  // that occurrence
  };
  std::vector<Slot> slots_;  // the most recently seen first
};

}  // namespace kelto::legacy
