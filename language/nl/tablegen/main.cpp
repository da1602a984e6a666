// nl_tablegen <kind> <source> <output> [<keyword source>]
// Compiles one readable language table into its stored bytes (see
// table_compiler.h); run by the build for every table of every module.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "language/nl/tablegen/table_compiler.h"

namespace kelto::nl {

namespace {

// Command-line driver that turns one source into one stored table. main loads the source, and the
// keyword source when given, whole into memory, picks the compiler by kind and opens the output
// only after compiling succeeds, so an error in a source leaves an earlier output as it was. It
// returns 2 for wrong arguments or an unknown kind, 1 for a failed read, compile or write, and 0
// on success.
bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

}  // namespace kelto::nl

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::nl;
  using namespace kelto::nl::tablegen;
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: nl_tablegen <kind> <source> <output> [<keyword source>]\n";
    return 2;
  }
  std::string kind = argv[1];
  std::string source, keywords;
  if (!ReadFile(argv[2], source) || (argc == 5 && !ReadFile(argv[4], keywords))) {
    std::cerr << "nl_tablegen: cannot read " << (argc == 5 ? argv[4] : argv[2]) << "\n";
    return 1;
  }
  try {
    Bytes bytes;
    // Only the four grammar kinds use the keyword source; without one, keywords is empty and a
    // quoted keyword in a row is refused.
    if (kind == "info") bytes = CompileInfo(source);
    else if (kind == "sort") bytes = CompileSortTable(source);
    else if (kind == "index") bytes = CompileIndexTable(source);
    else if (kind == "equivalents") bytes = CompileEquivalents(source);
    else if (kind == "keywords") bytes = CompileKeywords(source);
    else if (kind == "date") bytes = CompileGrammar(GrammarKind::kDate, source, keywords);
    else if (kind == "time") bytes = CompileGrammar(GrammarKind::kTime, source, keywords);
    else if (kind == "long") bytes = CompileGrammar(GrammarKind::kLong, source, keywords);
    else if (kind == "double") bytes = CompileGrammar(GrammarKind::kDouble, source, keywords);
    else if (kind == "months") bytes = CompileMonthNames(source);
    else if (kind == "gowords") bytes = CompileGoWords(source);
    else {
      std::cerr << "nl_tablegen: unknown kind " << kind << "\n";
      return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // flush pushes out buffered bytes, so a late failure such as a full disk shows here; a failed
    // open ends here too. The file is removed so that no cut-off table stays behind.
    if (!out.flush()) {
      std::cerr << "nl_tablegen: cannot write " << argv[3] << "\n";
      std::remove(argv[3]);
      return 1;
    }
  } catch (const SourceError& e) {
    std::cerr << argv[2] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
