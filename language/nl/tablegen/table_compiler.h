// The language-table compiler: turns the readable table sources of a language
// module (language/tables/<module>/*.txt) into the byte formats that the
// module carries as named raw-data resources and that the table loader reads.
//
// Source syntax, shared by every kind of table:
//   - one entry per line; "#" starts a comment that runs to the end of the line;
//   - "text" is text, written in UTF-8 and stored as Windows-1252; inside it \"
//     \\ and \xNN (one byte) are escapes;
//   - numbers are decimal (optionally negative) or hexadecimal (0x...);
//   - bare words name fixed values of the kind (class words of a grammar, the
//     classes of the index table); "=" and ".." are punctuation.
// The layout of each kind is described with its compile function below and at
// the top of each source file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::nl::tablegen {

using Bytes = std::vector<uint8_t>;

// A fault in a source, with the line it was found on ("line 12: ...").
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// name "<module name>" / language <id> / codepage <id>.
Bytes CompileInfo(std::string_view source);
// <source text or bytes> = { <base> <accent> <case> }...  (empty key: ignorable).
Bytes CompileSortTable(std::string_view source);
// <characters or ranges a..b>... <class: 0, digit, letter or a number> <mask 1> <mask 2> <mask 3> <mask 4>;
// characters not listed get class 0 and masks 0.
Bytes CompileIndexTable(std::string_view source);
// "<text>" "<text>" pairs.
Bytes CompileEquivalents(std::string_view source);
// "<keyword>" <flags>.
Bytes CompileKeywords(std::string_view source);

// Which grammar a parse table is: it decides the names of the class words.
enum class GrammarKind { kDate, kTime, kLong, kDouble };
// "<picture>" = <class word>... [sample <value>]; a quoted text among the class
// words stands for the flags that `keywords` (a keyword-table source) gives
// it; words may be joined with "|". The sample is stored for kLong and kDouble.
Bytes CompileGrammar(GrammarKind kind, std::string_view source, std::string_view keywords);

// "<full name>" "<abbreviation>", 13 lines (the first is the invalid month).
Bytes CompileMonthNames(std::string_view source);
// Words separated by blanks, any number per line, in table order.
Bytes CompileGoWords(std::string_view source);

}  // namespace kelto::nl::tablegen
