// Writes the seeds of the controls' harnesses (document_records) from the
// record-text encoder:
//
//     fuzz_controls_seeds <corpus folder>
//
// Each seed becomes <corpus folder>/document_records/seed-<label>, its first
// byte the harness's option byte; the files are committed under fuzz/corpus,
// so this runs only when the writers change.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/text/text_codes.h"
#include "lib/text/text_encoder.h"

namespace {

using namespace kelto::text;
namespace fs = std::filesystem;

// Gathers the encoder's output in memory. The encoder is handed only the address of the `sink`
// member, and Write casts that pointer back to the whole Sink, so `sink` has to stay the first
// member.
struct Sink {
  RecordTextSink sink{&Sink::Write};
  std::vector<uint8_t> bytes;
  static int Write(RecordTextSink* s, const uint8_t* b, int32_t n) {
    reinterpret_cast<Sink*>(s)->bytes.insert(reinterpret_cast<Sink*>(s)->bytes.end(), b, b + n);
    return 1;
  }
};

// Each seed gets its own encoder and Sink, so nothing carries over from one seed to the next. The
// bytes are read only after Destroy, so that anything written while closing is in the file too.
void Seed(const fs::path& root, const std::string& label, uint8_t options,
          const std::function<void(TextEncoder&)>& write) {
  Sink sink;
  TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, false);
  write(encoder);
  encoder.Destroy();
  // An existing folder is left as it is, and opening the file below replaces an older seed of the
  // same label.
  fs::create_directories(root / "document_records");
  std::ofstream out(root / "document_records" / ("seed-" + label), std::ios::binary);
  // The harness takes the low three bits as an index into its piece sizes: 7 hands over the whole
  // text at once, 2 gives pieces of 3 bytes, 4 pieces of 16.
  out.put(static_cast<char>(options));
  out.write(reinterpret_cast<const char*>(sink.bytes.data()), static_cast<std::streamsize>(sink.bytes.size()));
}

// The length leaves out the terminating zero.
void Text(TextEncoder& e, const char* s) { e.Put(kFifText, reinterpret_cast<intptr_t>(s), intptr_t(std::strlen(s))); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  const tagNFOID id{{5, 6, 7, 8}};
  Seed(root, "paragraphs", 7, [](TextEncoder& e) {
    Text(e, "First paragraph");
    e.Put(kFifTab, 1, 0);
    Text(e, "after a tab");
    e.Put(kFifLineBreak, 0, 0);
    e.Put(kFifParaEnd, 0, 0);
    Text(e, "Second.");
  });
  Seed(root, "formats", 2, [&](TextEncoder& e) {
    // Zeroed first, so that the fields the mask does not name hold no stray bytes.
    CharStyleRecord c{};
    c.size = sizeof c;
    c.mask = kCharBold | kCharFont | kCharSize;
    c.attr[0] = 1;
    std::strcpy(c.font_name, "Arial");
    c.point_size = 240;
    ParaFormatRecord p{};
    p.size = sizeof p;
    p.mask = kParaLeftIndent | kParaTabs;
    p.left_indent = 720;
    p.tab_count = 1;
    p.tabs[0].position = 1440;
    e.Put(kFifParaFormat, reinterpret_cast<intptr_t>(&p), 0);
    e.Put(kFifCharFormat, reinterpret_cast<intptr_t>(&c), 0);
    e.Put(kFifDestination, reinterpret_cast<intptr_t>(&id), 0);
    Text(e, "Bold text");
    e.Put(kFifField, 1, reinterpret_cast<intptr_t>(&id));
    Text(e, "in a field");
    e.Put(kFifField, 0, reinterpret_cast<intptr_t>(&id));
    LinkRecord link{};
    link.size = sizeof link;
    std::strcpy(link.name, "Jump");
    // No zero ends these two bytes; data_length alone bounds them.
    const uint8_t data[] = {'t', 'o'};
    link.data = data;
    link.data_length = 2;
    e.Put(kFifLink, reinterpret_cast<intptr_t>(&link), 0);
    Text(e, "a link");
    e.Put(kFifLink, 0, 0);
    ObjectPlacementRecord place{};
    place.size = sizeof place;
    e.Put(kFifObject, reinterpret_cast<intptr_t>(&id), reinterpret_cast<intptr_t>(&place));
    e.Put(kFifGenerated, 2, 0);
  });
  Seed(root, "table", 4, [](TextEncoder& e) {
    Text(e, "Before");
    e.Put(kFifTableBegin, 0, 0);
    TableFormatRecord t{};
    t.size = sizeof t;
    t.mask = kTableColumns | kTableLeftBorder;
    t.column_count = 2;
    t.column_widths[0] = t.column_widths[1] = 1440;
    t.borders[0].width = 15;
    e.Put(kFifTableFormat, reinterpret_cast<intptr_t>(&t), 0);
    e.Put(kFifRowFormat, (1u << 16) | 1u, 0);  // a header row reaching one row down
    Text(e, "a");
    e.Put(kFifCellEnd, 0, 0);
    Text(e, "b");
    // The second cell has no kFifCellEnd; the row's end closes it.
    e.Put(kFifRowEnd, 0, 0);
    // The top byte counts the columns beyond the first, so 1 asks for two.
    e.Put(kFifRowFormat, 1u << 24, 0);  // two columns wide
    Text(e, "c");
    // A paragraph end, not a cell end: "d" is a second paragraph in the cell of "c".
    e.Put(kFifParaEnd, 0, 0);
    Text(e, "d");
    e.Put(kFifTableEnd, 0, 0);
    Text(e, "After");
  });
  return 0;
}
