// fuzz_v3_seeds <corpus folder>: writes the seeds of the 3.x language,
// picture and resource-stream harnesses: a language page built from the
// test module with a few texts, picture texts with value texts, and streams
// written by the packed coder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_text_stream.h"

namespace fs = std::filesystem;

namespace {

// Makes the missing folders itself, so the corpus folder need not exist, and replaces an older
// seed of the same name. Binary mode keeps line-end bytes as they are.
void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_v3_seeds <corpus folder>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const auto page = kelto::legacy::testing::TestLanguagePage();
  // The length is given because the page may hold zero bytes, which would end a plain C string
  // early.
  const std::string bytes(reinterpret_cast<const char*>(page.data()), page.size());
  const char* texts[] = {"Title", "\xE6on", "March", ""};
  for (size_t i = 0; i < std::size(texts); ++i) {
    // The harness takes the first 4096 bytes as the page and the rest as the text, so the empty
    // text gives a seed of the page alone.
    Write(dir / "v3_language" / ("seed-page-" + std::to_string(i)), bytes + texts[i]);
  }
  const char* pictures[][2] = {{"MMM d, yyyy", "mar 5, 1997"},
                               {"dd/mm/yy", "05/03/97"},
                               {"hh:mm:ss", "12:05 AM"},
                               {"(#,###)", "(1,234)"},
                               {"$#,#.2e%", "-1.5e3%"}};
  for (size_t i = 0; i < std::size(pictures); ++i) {
    Write(dir / "v3_pictures" / ("seed-" + std::to_string(i)),
          std::string(pictures[i][0]) + '\0' + pictures[i][1]);
  }
  const std::string streams[] = {std::string(1000, 'a'), "x\xACy", std::string(4, '\0') + "z",
                                 "In the beginning was the word, and the word was with the word."};
  for (size_t i = 0; i < std::size(streams); ++i) {
    // The harness adds one to this byte to get its piece size, so the four seeds are read in
    // pieces of 1, 38, 75 and 112 bytes.
    std::string packed(1, static_cast<char>(i * 37));
    kelto::legacy::V3PackedEncoder encoder(
        [&](const uint8_t* b, size_t n) { packed.append(reinterpret_cast<const char*>(b), n); });
    encoder.Write(reinterpret_cast<const uint8_t*>(streams[i].data()), streams[i].size());
    // The coder must be finished before the seed is written, so that output it still holds reaches
    // the string.
    encoder.Finish();
    Write(dir / "v3_resource_stream" / ("seed-" + std::to_string(i)), packed);
  }
  return 0;
}
