// Writes the seeds of the scanner's harnesses (record_scanner, hit_text)
// from the record-text encoder:
//
//     fuzz_scanner_seeds <corpus folder>
//
// Each seed becomes <corpus folder>/<harness>/seed-<label>; the files are
// committed under fuzz/corpus, so this runs only when the writers change.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/query/tests/scan_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using namespace kelto::query::scan_fixture;

// Set once in main before the first Seed call, which builds every path from it.
fs::path g_root;

// The file is opened truncating, so a second run replaces a seed of the same harness and label;
// labels must therefore differ within one harness.
void Seed(const std::string& harness, const std::string& label, const Bytes& bytes) {
  const fs::path folder = g_root / harness;
  // An output stream does not create missing folders, and a folder that already exists is no error
  // here.
  fs::create_directories(folder);
  std::ofstream out(folder / ("seed-" + label), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each label becomes part of a file name, so labels must be unique and valid in a path.
std::vector<std::pair<std::string, Bytes>> Records() {
  std::string years;
  // Thirty years, 1901 to 1930, each followed by a space: 150 bytes of text inside one field.
  for (int y = 1901; y < 1931; ++y) years += std::to_string(y) + " ";
  return {
      {"plain", Fif().Text("The quick brown fox").Para().Text("jumps over the lazy dog.").Bytes()},
      {"heading", Fif().Heading(true).Text("Chapter One").Heading(false).Line().Text("Body text").Bytes()},
      {"fields", Fif().Field(kTitle, true).Text("A Title").Field(kTitle, false).Proximity()
                     .Field(kBoth, true).Text("both ways").Field(kBoth, false).Proximity().Proximity()
                     .Field(kCodeCase, true).Text("Case Kept").Field(kCodeCase, false).Bytes()},
      {"values", Fif().Field(kYear, true).Text(years).Field(kYear, false).Field(kPrice, true).Text("4.25 1,000")
                     .Field(kPrice, false).Field(kDate, true).Text("Jan 5, 1996").Field(kDate, false)
                     .Field(kTime, true).Text("1:05 pm").Field(kTime, false).Bytes()},
      {"marks", Fif().Groups({kGroup, kMissing, kTitle, Id(0x12345678, 0x7FFFFFFF)})
                    .Highlighter(kHighlight, true).Text("red").Highlighter(kHighlight, false)
                    .Bookmark(kGroup).Text(std::string(200, 'w')).Bytes()},
      {"nested", Fif().Text("see").Popup(Fif().Text("inside").Para().Text("more").Bytes()).Text(" after")
                     .Popup(Fif().Text("second").Bytes()).Bytes()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_root = argv[1];
  // Six records with four variants for each of two harnesses give 48 files.
  for (const auto& [label, text] : Records()) {
    for (uint8_t piece : {0, 1, 7, 64}) {
      // The braces make a vector of two elements, not a count and a fill value: piece 64 gives the
      // bytes 64 and 3, then the text.
      Bytes seed = {piece, 3};
      seed.insert(seed.end(), text.begin(), text.end());
      // The number in the label keeps the variants apart, as in record_scanner/seed-plain-64.
      Seed("record_scanner", label + "-" + std::to_string(piece), seed);
    }
    for (uint8_t options : {0, 1, 6, 7}) {
      // The second byte follows the first: 0, 1, 6, 7 give 2, 3, 8, 9. The sum is an int, so
      // without the cast the braces would reject it as narrowing.
      Bytes seed = {options, uint8_t(options + 2)};
      seed.insert(seed.end(), text.begin(), text.end());
      Seed("hit_text", label + "-" + std::to_string(options), seed);
    }
  }
  return 0;
}
