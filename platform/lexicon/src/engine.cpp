// Hunspell and MyThes behind the engine's interface. Both libraries open
// their dictionary files by path themselves; a dictionary they cannot read is
// refused here before they are asked.
#include <hunspell.hxx>
#include <mythes.hxx>

#include <fstream>
#include <set>
#include <string>

#include "platform/lexicon/lexicon.h"
#include "platform/sys/text1252.h"

namespace kelto::lexicon {

namespace {

bool Readable(const std::string& path) { return std::ifstream(path, std::ios::binary).good(); }

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

class HunspellSpeller final : public Speller {
 public:
  HunspellSpeller(const std::string& aff, const std::string& dic, Encoding encoding)
      : engine_(aff.c_str(), dic.c_str()), encoding_(encoding) {}

  bool Check(std::string_view word) override {
    auto w = To(encoding_, word);
    return w && engine_.spell(*w);
  }

  std::vector<std::string> Suggest(std::string_view word) override {
    auto w = To(encoding_, word);
    return w ? Back(engine_.suggest(*w)) : std::vector<std::string>{};
  }

  std::optional<std::string> Root(std::string_view word) override {
    auto w = To(encoding_, word);
    if (!w) return std::nullopt;
    std::vector<std::string> stems = Back(engine_.stem(*w));
    if (stems.empty()) return std::nullopt;
    return stems.front();
  }

  std::vector<std::string> Forms(std::string_view root) override {
    auto w = To(encoding_, root);
    return w ? Back(engine_.suffix_suggest(*w)) : std::vector<std::string>{};
  }

  // Hunspell's remove marks every entry of the word forbidden, the main
  // dictionary's too (and its forms with it), so only words this speller
  // added itself are ever removed; a word already known is left alone.
  bool Add(std::string_view word) override {
    auto w = To(encoding_, word);
    if (!w) return false;
    if (engine_.spell(*w)) return true;
    // Noted first, so that an addition that fails part way (out of memory)
    // is taken back and leaves the word unknown.
    const auto noted = added_.insert(*w).first;
    try {
      engine_.add(*w);
    } catch (...) {
      engine_.remove(*w);
      added_.erase(noted);
      throw;
    }
    return true;
  }

  void Remove(std::string_view word) override {
    auto w = To(encoding_, word);
    if (!w || added_.erase(*w) == 0) return;
    engine_.remove(*w);
  }

 private:
  std::vector<std::string> Back(const std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const std::string& w : words)
      if (auto t = From(encoding_, w)) out.push_back(std::move(*t));
    return out;
  }

  Hunspell engine_;
  Encoding encoding_;  // of the dictionary
  std::set<std::string> added_;  // in the dictionary's encoding
};

// "accelerated (similar term)" -> "accelerated"; "(adj) fast" -> "fast".
std::string_view WithoutNotes(std::string_view term, bool* antonym) {
  if (!term.empty() && term.front() == '(') {
    size_t close = term.find(')');
    term = close == std::string_view::npos ? std::string_view() : term.substr(close + 1);
  }
  while (!term.empty() && term.front() == ' ') term.remove_prefix(1);
  if (size_t open = term.find(" ("); open != std::string_view::npos) {
    if (antonym != nullptr) *antonym = term.substr(open).starts_with(" (antonym)");
    term = term.substr(0, open);
  }
  while (!term.empty() && term.back() == ' ') term.remove_suffix(1);
  return term;
}

class MyThesThesaurus final : public Thesaurus {
 public:
  MyThesThesaurus(const std::string& idx, const std::string& dat, Encoding encoding)
      : engine_(idx.c_str(), dat.c_str()), encoding_(encoding) {}

  std::vector<Meaning> Lookup(std::string_view word) override {
    std::string lower;
    for (char c : word) lower += static_cast<char>(sys::Lower1252(static_cast<unsigned char>(c)));
    auto w = To(encoding_, lower);
    std::vector<Meaning> out;
    if (!w || w->empty() || w->size() >= MAX_WD_LEN) return out;
    mentry* entries = nullptr;
    int count = engine_.Lookup(w->c_str(), static_cast<int>(w->size()), &entries);
    // The library's entries are given back however the copy below ends (an
    // allocation that fails part way through it included).
    struct Entries {
      MyThes& engine;
      mentry*& entries;
      int count;
      ~Entries() {
        if (count > 0) engine.CleanUpAfterLookup(&entries, count);
      }
    } held{engine_, entries, count};
    for (int i = 0; i < count; ++i) {
      const mentry& e = entries[i];
      bool antonym = false;
      auto text = e.defn ? From(encoding_, WithoutNotes(e.defn, &antonym)) : std::nullopt;
      if (!text || text->empty() || antonym) continue;
      Meaning m{*text, {}};
      // The first synonym repeats the meaning's own term.
      for (int j = 0; j < e.count; ++j) {
        bool anti = false;
        auto member = e.psyns[j] ? From(encoding_, WithoutNotes(e.psyns[j], &anti)) : std::nullopt;
        if (!member || member->empty() || anti || (j == 0 && *member == m.text)) continue;
        m.members.push_back(std::move(*member));
      }
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  MyThes engine_;
  Encoding encoding_;
};

// Hunspell's encoding: the SET line of the .aff file (ISO8859-1 without one).
std::optional<std::string> AffixEncoding(const std::string& aff) {
  std::ifstream in(aff, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SET", 0) == 0 && line.size() > 3 && (line[3] == ' ' || line[3] == '\t')) {
      size_t start = line.find_first_not_of(" \t", 3);
      size_t end = line.find_last_not_of(" \t\r");
      return start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    }
  }
  return std::string("ISO8859-1");
}

}  // namespace

std::unique_ptr<Speller> Speller::Open(const std::string& aff, const std::string& dic, std::string* error) {
  if (!Readable(dic)) {
    SetError(error, "the dictionary " + dic + " cannot be read");
    return nullptr;
  }
  std::optional<std::string> name = AffixEncoding(aff);
  if (!name) {
    SetError(error, "the affix file " + aff + " cannot be read");
    return nullptr;
  }
  std::optional<Encoding> encoding = EncodingNamed(*name);
  if (!encoding) {
    SetError(error, "the dictionary's encoding " + *name + " is not one the engine reads");
    return nullptr;
  }
  return std::make_unique<HunspellSpeller>(aff, dic, *encoding);
}

std::unique_ptr<Thesaurus> Thesaurus::Open(const std::string& idx, const std::string& dat, std::string* error) {
  std::ifstream data(dat, std::ios::binary);
  std::string first;
  if (!Readable(idx) || !data || !std::getline(data, first)) {
    SetError(error, "the thesaurus " + idx + " cannot be read");
    return nullptr;
  }
  std::optional<Encoding> encoding = EncodingNamed(first);
  if (!encoding) {
    SetError(error, "the thesaurus's encoding " + first + " is not one the engine reads");
    return nullptr;
  }
  return std::make_unique<MyThesThesaurus>(idx, dat, *encoding);
}

}  // namespace kelto::lexicon
