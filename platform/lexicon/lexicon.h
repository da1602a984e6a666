// The linguistic engine: spelling verification, ranked suggestions, roots
// and forms over Hunspell; thesaurus meanings over MyThes; and the text files
// of our own around them.
//
// Text here is Windows-1252, as everywhere inside the system. The
// dictionaries are read in their own encoding (Hunspell's SET line, the first
// line of a MyThes data file) and every word crosses that edge converted; a
// word of the dictionary that 1252 cannot spell is left out of answers.
//
// Lexicon files (ours). One format for every file that names dictionaries or
// keeps added associations, 1252 text in lines ended by LF (a CR before the
// LF is dropped):
//   # comment                  ignored, as are empty lines
//   name=value                 a setting (aff, dic; idx, dat): a path,
//                              absolute or relative to the file's folder
//   word<TAB>associated        an association added by a user
// Anything else (a line without "=" or a tab, a control character, a word
// longer than kMaxWordBytes) makes the file damaged: it is refused whole and
// never written over, so nothing in it is lost.
//
// User dictionaries (ours): one added word per line, same line rules.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::lexicon {

// Longest word or associated text the files and the engine take.
inline constexpr size_t kMaxWordBytes = 255;

// A word the files can hold: 1 to kMaxWordBytes bytes, no control character
// (bytes below 0x20 and 0x7F), not beginning or ending with a blank.
bool ValidWord(std::string_view word);
// A pair a lexicon file can hold: two valid words, the first not beginning
// with "#" (its line would read as a comment).
bool ValidPair(std::string_view word, std::string_view associated);

struct LexiconFile {
  std::vector<std::pair<std::string, std::string>> settings;  // name, value, in file order
  std::vector<std::pair<std::string, std::string>> pairs;     // word, associated, in file order

  // The value of the last setting of `name`, or nullopt.
  std::optional<std::string> Setting(std::string_view name) const;
  // Adds the pair; false when it is already there (compared exactly).
  bool Add(std::string_view word, std::string_view associated);
  // Removes the pair; false when it was not there.
  bool Remove(std::string_view word, std::string_view associated);
  // The associated texts of `word`, compared without regard to case, in file order.
  std::vector<std::string> AssociatedWith(std::string_view word) const;
};

// Parses a lexicon file; nullopt for a damaged one, with the reason and the
// line (from 1) in `error` when it is given.
std::optional<LexiconFile> ParseLexiconFile(std::string_view bytes, std::string* error = nullptr);
// The file's bytes: settings first, then pairs; parsing them gives `file` back.
std::string FormatLexiconFile(const LexiconFile& file);

// Parses a user dictionary: its words in file order; nullopt when damaged.
std::optional<std::vector<std::string>> ParseWordList(std::string_view bytes, std::string* error = nullptr);
std::string FormatWordList(const std::vector<std::string>& words);

// A path named by a lexicon file: absolute as written, else under `folder`.
std::string ResolvePath(std::string_view folder, std::string_view path);

// The text encodings of dictionaries that the engine converts from and to.
enum class Encoding { kUtf8, kLatin1, kCp1252 };
// The encoding named by a dictionary ("UTF-8", "ISO8859-1", "ISO-8859-1",
// "windows-1252", "cp1252", case ignored); nullopt for any other.
std::optional<Encoding> EncodingNamed(std::string_view name);
// 1252 text into the encoding; nullopt when a character has no form there.
std::optional<std::string> To(Encoding encoding, std::string_view text1252);
// Text of the encoding into 1252; nullopt when 1252 cannot spell it, it
// holds a control character, or it is malformed.
std::optional<std::string> From(Encoding encoding, std::string_view text);

// Spelling over one Hunspell dictionary (.aff and .dic).
class Speller {
 public:
  // Nullopt-like null with the reason in `error` when the files are missing
  // or their encoding is not one the engine converts.
  static std::unique_ptr<Speller> Open(const std::string& aff, const std::string& dic, std::string* error = nullptr);
  virtual ~Speller() = default;

  virtual bool Check(std::string_view word) = 0;
  // Suggestions for a word, best first.
  virtual std::vector<std::string> Suggest(std::string_view word) = 0;
  // The word's root, when the dictionary knows one.
  virtual std::optional<std::string> Root(std::string_view word) = 0;
  // The forms the dictionary makes of a root with its suffixes, in the
  // dictionary's order.
  virtual std::vector<std::string> Forms(std::string_view root) = 0;
  // Words known for this run only (a user dictionary's). Add answers false,
  // changing nothing, when the dictionary's encoding cannot spell the word.
  virtual bool Add(std::string_view word) = 0;
  virtual void Remove(std::string_view word) = 0;
};

// One meaning of a thesaurus entry: its text and the terms that share it.
struct Meaning {
  std::string text;
  std::vector<std::string> members;
};

// A MyThes thesaurus (.idx and .dat).
class Thesaurus {
 public:
  static std::unique_ptr<Thesaurus> Open(const std::string& idx, const std::string& dat, std::string* error = nullptr);
  virtual ~Thesaurus() = default;
  // The meanings of a word (looked up in small letters). The data's notes on
  // a term ("(similar term)", "(generic term)") are cut off; antonyms are
  // left out, and a meaning that is only an antonym with them.
  virtual std::vector<Meaning> Lookup(std::string_view word) = 0;
};

}  // namespace kelto::lexicon
