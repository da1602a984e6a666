// Writes the seeds of the index_spill harness from the session's own
// writers of postings and spill records:
//
//     fuzz_index_seeds <corpus folder>
//
// Each seed becomes <corpus folder>/index_spill/seed-<label>; the files are
// committed under fuzz/corpus, so this runs only when the writers change.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/query/index_files.h"

namespace {

using namespace kelto;
using namespace kelto::query;
namespace fs = std::filesystem;

// Value-initialising leaves count at 0, so it doubles as the write index: T({41, 3, 2}) ends with
// count 3. The list must fit the fixed array c, as no bound is tested here.
store::Tumbler T(std::initializer_list<uint32_t> c) {
  store::Tumbler t{};
  for (uint32_t v : c) t.c[t.count++] = v;
  return t;
}

// Rewinds first because the writers leave the position at the end, then reads until GetByte
// answers false; the file is left read to its end.
std::vector<uint8_t> Contents(SpillFile& f) {
  f.Rewind();
  std::vector<uint8_t> out;
  for (uint8_t b; f.GetByte(&b);) out.push_back(b);
  return out;
}

// The option byte goes first because the harness takes it from data[0] and treats the rest as the
// file's bytes. An existing seed of the same label is replaced.
void Seed(const fs::path& root, const std::string& label, uint8_t options, const std::vector<uint8_t>& bytes) {
  const fs::path folder = root / "index_spill";
  fs::create_directories(folder);
  std::ofstream out(folder / ("seed-" + label), std::ios::binary);
  out.put(char(options));
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  const ItemId text{{1, 0, 0, 1}}, field{{1, 0, 0, 2}};
  {
    SpillFile f(kPostingsMask);
    PostingsWriter w(f);
    w.BeginRecord(T({40}));
    // The last position steps back from 5 to 3, so the seed also holds a descending pair.
    for (uint32_t p : {1u, 2u, 5u, 3u}) w.Post(0, kPostingPositioned, p);
    w.Post(70000, kPostingText);
    w.Post(200, kPostingOther);
    w.BeginRecord(T({41}));
    w.BeginRecord(T({41, 3, 2}));
    w.Post(1, kPostingPositioned, 300);
    w.EndGeneration();
    // The new generation starts again at a lower record, 2 after 41.
    w.BeginRecord(T({2}));
    w.Post(0, kPostingPositioned, 1);
    w.EndGeneration();
    const std::vector<uint8_t> bytes = Contents(f);
    Seed(root, "postings", 1, bytes);
    // 1 | (3 << 1) is 7: bit 0 picks the postings reader, and bits 1 to 3 put three input bytes
    // before the buffer's end.
    Seed(root, "postings-at-buffer-end", 1 | (3 << 1), bytes);
  }
  {
    SpillFile f(kSpillMask);
    SpillRecordWriter w(f);
    w.BeginRecord(T({2}));
    const std::string key(200, 'k');
    w.Text(false, reinterpret_cast<const uint8_t*>("word"), 4, text, 3);
    w.Text(false, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()), field, 0);
    w.Present(text);
    w.Long(-7, field);
    w.Double(field, 0, 0x40090000u);
    const uint8_t user[] = {1, 2, 3};
    w.User(user, 3, field);
    w.Level(ItemId{{7, 0, 0, 0}});
    w.BeginRecord(T({3}));
    // Repeats the term of record 2, so the replay meets one term in two records.
    w.Text(false, reinterpret_cast<const uint8_t*>("word"), 4, text, 20000);
    w.BeginRecord(T({3, 9}));
    w.Text(false, reinterpret_cast<const uint8_t*>("other"), 5, text, 1);
    const std::vector<uint8_t> bytes = Contents(f);
    Seed(root, "spill", 0, bytes);
    // 2 << 1 is 4: bit 0 stays clear for the spill replay, with two bytes before the buffer's end.
    Seed(root, "spill-at-buffer-end", 2 << 1, bytes);
  }
  return 0;
}
