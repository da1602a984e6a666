// Writes the seed inputs of the fuzz harnesses from the project's own writers
// (the coder, the record-text encoder, the resource compiler, the language
// modules' renderers and sort keys, the message catalogue):
//
//     fuzz_seeds <corpus folder>
//
// Each seed becomes <corpus folder>/<harness>/seed-<label>; the files are
// committed under fuzz/corpus, so this runs only when the writers change.
#include <elf.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/store_items.h"
#include "language/nl/nl.h"
#include "lib/text/text_codes.h"
#include "lib/text/text_encoder.h"
#include "lib/text/text_records.h"
#include "platform/compress/implode.h"
#include "platform/lexicon/lexicon.h"
#include "platform/resources/compiler/source_parser.h"
#include "platform/resources/resources.h"
#include "platform/sys/module.h"
#include "platform/ui/gdi.h"
#include "server/query/frequency_stream.h"
#include "server/query/record_set.h"
#include "server/store/btree.h"
#include "server/store/header_page.h"
#include "server/store/memory_container.h"
#include "server/store/named_settings.h"
#include "server/store/security.h"
#include "server/store/stream.h"
#include "server/store/text_stream.h"
#include "fuzz/text_preset.h"
#include "server/store/backup_log.h"
#include "server/store/item_kinds.h"
#include "server/store/lock_items.h"

namespace kelto {

// In user_slot_seeds.cpp (its headers cannot share a source with the stream
// headers used here).
void UserSlotSeeds(const std::function<void(const char*, const std::vector<uint8_t>&)>& seed);

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Set once by main before any of the seed writers runs. Seed joins every path to it, so a writer
// called earlier would put its files relative to the working folder.
fs::path g_root;

// Opens the file with the default truncating mode, so a second run, or a second call with the same
// harness and label, replaces the earlier bytes instead of adding to them. Labels must therefore
// be unique within one harness. Binary mode keeps the bytes as they are given.
void Seed(const std::string& harness, const std::string& label, const Bytes& bytes) {
  const fs::path folder = g_root / harness;
  fs::create_directories(folder);
  std::ofstream out(folder / ("seed-" + label), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One copy is 198 bytes, line ends included. ExplodeSeeds and TextStreamSeeds repeat it to reach a
// size, and LanguageSeeds cuts 120 bytes from it, so a shorter text would change those seeds too.
constexpr std::string_view kProse =
    "The record of the infobase is stored as compressed text.\r\n"
    "Each record carries its level, its groups and its fields; a query finds the records "
    "whose words match, and the reader shows them in order.\r\n";

// Crosses five inputs with two compression types and two dictionary sizes, which gives 20 seeds
// labelled 0 to 19. The label is the running count, so an input added in the middle shifts the
// labels of those after it.
void ExplodeSeeds() {
  using namespace compress;
  // Whole copies are added until 3000 bytes are reached: 16 copies of 198 make 3168. That is
  // longer than a 1024-byte dictionary and shorter than a 4096-byte one, so the two sizes see
  // different distances.
  std::string text;
  while (text.size() < 3000) text += kProse;
  const std::string_view inputs[] = {"", "A", "AIAIAIAIAIAIA", std::string_view(text).substr(0, 200), text};
  int n = 0;
  for (const std::string_view input : inputs) {
    for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
      for (DictionarySize size : {DictionarySize::k1024, DictionarySize::k4096}) {
        Bytes out;
        Implode(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()), ImplodeOptions(type, size),
                out);
        // The option byte goes in front only after Implode has filled the buffer. The count modulo
        // 8 lands in bits 2 to 4 and the two low bits stay 0: seed 5 gets 5 << 2 = 20, and seed 9
        // gets 1 << 2 = 4.
        out.insert(out.begin(), uint8_t(n % 8 << 2));  // options: no preset, a piece size
        Seed("explode", std::to_string(n++), out);
      }
    }
  }
}

// Record text: a few records written by the encoder.
class Record {
 public:
  // The encoder is given the address of a member, so a Record has to stay where it was made while
  // it is being filled. Put and Text return a reference to it, which lets a whole chain work on
  // one temporary that lives to the end of the full expression.
  explicit Record(bool page = false) { encoder_.Start(&sink_.sink, nullptr, page); }
  Record& Put(int32_t code, intptr_t ptr = 0, intptr_t len = 0) {
    encoder_.Put(code, ptr, len);
    return *this;
  }
  // Only the address and length travel through the integer arguments, so the characters must stay
  // alive for the duration of the call. Literals and named buffers both meet this.
  Record& Text(std::string_view t) {
    return Put(text::kFifText, reinterpret_cast<intptr_t>(t.data()), static_cast<intptr_t>(t.size()));
  }
  // The encoder is ended before the bytes are taken, so nothing can be added after this call. The
  // result is a copy of the sink's buffer and outlives the Record, which the chains on temporaries
  // rely on.
  Bytes Finish() {
    encoder_.Destroy();
    return sink_.bytes;
  }

 private:
  // Ties the encoder's callback interface to a byte buffer. The callback structure must remain the
  // first member: Write receives a pointer to it and casts that back to the whole Sink, which
  // holds only while both have the same address.
  struct Sink {
    text::RecordTextSink sink{&Sink::Write};
    Bytes bytes;
    // Appends the block to the bytes already gathered, as the encoder may hand over a text in
    // several calls. Static, because it is stored as a plain function pointer and finds its object
    // through the first argument.
    static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
      auto* self = reinterpret_cast<Sink*>(s);
      self->bytes.insert(self->bytes.end(), b, b + n);
      return 1;
    }
  };
  Sink sink_;
  text::TextEncoder encoder_;
};

void RecordTextSeeds() {
  using namespace text;
  // Puts the option byte in front of the encoded text, so every record_text seed has the same
  // shape: one byte of options, then the record.
  auto seed = [](const char* label, uint8_t options, const Bytes& bytes) {
    Bytes b{options};
    b.insert(b.end(), bytes.begin(), bytes.end());
    Seed("record_text", label, b);
  };
  seed("plain", 7, Record().Text("Plain text of a record").Put(kFifParaEnd).Text("and more").Finish());

  // Zeroed first, so the fields that are not set below hold 0 rather than stray stack bytes and
  // the seed comes out the same in every run. The format records that follow rely on the same
  // initialisation.
  CharStyleRecord ch{};
  ch.size = sizeof ch;
  ch.mask = kCharFont | 1u | (1u << 9);
  ch.attr[0] = 1;
  std::strcpy(ch.font_name, "Times New Roman");
  ch.point_size = 240;
  ParaFormatRecord para{};
  para.size = sizeof para;
  para.mask = kParaTabs | 1u;
  para.alignment = 1;
  // The count must agree with the entries filled in below it: two tabs, at positions 720 and 1440.
  para.tab_count = 2;
  para.tabs[0] = {720, 0, {0, 0, 0}};
  para.tabs[1] = {1440, 1, {0, 0, 0}};
  seed("formats", 2,
       Record()
           .Put(kFifCharFormat, reinterpret_cast<intptr_t>(&ch))
           .Put(kFifParaFormat, reinterpret_cast<intptr_t>(&para))
           .Text("Formatted")
           .Put(kFifTab, 1)
           .Text("tabbed")
           .Put(kFifLineBreak)
           .Put(kFifHit, 1)
           .Text("hit")
           .Put(kFifHit, 0)
           .Put(kFifParaEnd)
           .Finish());

  // Encoded beforehand into a named buffer because the link records below keep a bare pointer and
  // length to it. It has to live until the chain that uses them has finished. This is the one text
  // here that is started with the page flag set.
  const Bytes nested = Record(true).Text("nested content").Put(kFifParaEnd).Finish();
  const uint8_t jump[] = {'t', 'a', 'r', 'g', 'e', 't'};
  LinkRecord link{};
  link.size = sizeof link;
  // Copies four letters without a terminator. The zeroed record supplies the zero bytes after
  // them.
  std::memcpy(link.name, "Jump", 4);
  link.data = jump;
  link.data_length = sizeof jump;
  link.nested = nested.data();
  link.nested_length = static_cast<uint32_t>(nested.size());
  // The copy shares the data and nested pointers with the first link, and only the name differs.
  // The name is cleared before the new one is written, so no byte of the old one can remain.
  LinkRecord popup = link;
  std::memset(popup.name, 0, sizeof popup.name);
  std::memcpy(popup.name, "Popup", 5);
  const tagNFOID target{{1, 2, 3, 4}};
  // The words of the link stand between a kFifLink that carries both pointers and one that carries
  // none. The popup is a single code with no closing partner, and its content comes from the
  // nested text.
  seed("links", 1,
       Record()
           .Text("before ")
           .Put(kFifLink, reinterpret_cast<intptr_t>(&link), reinterpret_cast<intptr_t>(&target))
           .Text("link")
           .Put(kFifLink)
           .Put(kFifPopup, reinterpret_cast<intptr_t>(&popup))
           .Text("after")
           .Finish());

  TableFormatRecord table{};
  table.size = sizeof table;
  table.mask = kTableColumns;
  table.column_count = 2;
  table.column_widths[0] = 1440;
  table.column_widths[1] = 2880;
  // The first numbers differ in width: 1 and 200 fit a byte, while 3000000 needs more than sixteen
  // bits. The chain below passes the count 3 as a literal, so it must change with this array.
  const tagNFOID groups[] = {{{1, 0, 0, 0}}, {{200, 3, 0, 0}}, {{3000000, 1, 2, 3}}};
  const tagNFOID field{{7, 0, 0, 0}};
  seed("table", 3,
       Record()
           .Put(kFifGroups, reinterpret_cast<intptr_t>(groups), 3)
           .Put(kFifField, 1, reinterpret_cast<intptr_t>(&field))
           .Put(kFifTableBegin)
           .Put(kFifTableFormat, reinterpret_cast<intptr_t>(&table))
           .Text("cell one")
           .Put(kFifCellEnd)
           .Text("cell two")
           .Put(kFifCellEnd)
           .Put(kFifRowEnd)
           .Put(kFifTableEnd)
           .Put(kFifField, 0, reinterpret_cast<intptr_t>(&field))
           .Finish());
}

// Heading texts: two bytes of buffer size, then a record's text with a
// heading among formats, a table and an object.
void HeadingTextSeeds() {
  using namespace text;
  // Writes the buffer size low byte first: 256 becomes 00 01 and 5 becomes 05 00. The record's
  // text follows directly.
  auto seed = [](const char* label, uint16_t size, const Bytes& bytes) {
    Bytes b{uint8_t(size), uint8_t(size >> 8)};
    b.insert(b.end(), bytes.begin(), bytes.end());
    Seed("heading_text", label, b);
  };
  const tagNFOID field{{7, 0, 0, 0}};
  const Bytes heading = Record()
                            .Put(kFifField, 1, reinterpret_cast<intptr_t>(&field))
                            .Put(kFifHeading, 1)
                            .Text("Chapter")
                            .Put(kFifTab, 1)
                            .Text("One")
                            .Put(kFifField, 0, reinterpret_cast<intptr_t>(&field))
                            .Put(kFifTableBegin)
                            .Text("cell")
                            .Put(kFifCellEnd)
                            .Put(kFifTableEnd)
                            .Put(kFifHeading, 0)
                            .Text("the body")
                            .Put(kFifParaEnd)
                            .Finish();
  // The same record is used with two sizes. 256 leaves ample room, while 5 is less than the seven
  // letters of "Chapter" alone, so the heading has to be cut.
  seed("heading", 256, heading);
  seed("heading-small-buffer", 5, heading);
  seed("no-heading", 64, Record().Text("Plain text of a record").Put(kFifParaEnd).Finish());
}

void FormatSeeds() {
  // Texts of the catalogue that carry inserts, with arguments of both kinds.
  sys::ModuleHandle enu = sys::LoadModule("IbxEnu4.dll");
  // Counts the seeds made, not the identifiers tried. The scan takes the first 24 texts that
  // contain a percent sign among identifiers 0 to 9999, so labels follow the order of the
  // catalogue and move when an earlier text gains or loses an insert.
  int n = 0;
  for (uint32_t id = 0; id < 10000 && n < 24; ++id) {
    size_t length = 0;
    const char* text = res::FindString(enu, id, &length);
    if (text == nullptr || std::string_view(text, length).find('%') == std::string_view::npos) continue;
    // Two inserts: a text "file.nfo" and the number 4172.
    Bytes b{2 | (5 << 3), 1, 0, 8};
    // The last of the four bytes above is the length of this text, 8 for "file.nfo". A different
    // text needs a different length there.
    for (char c : std::string_view("file.nfo")) b.push_back(uint8_t(c));
    // Stored as eight bytes, low byte first, whatever the machine's own order: 4172 is 0x104C and
    // gives 4C 10 and six zeros.
    const uint64_t number = 4172;
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(number >> (8 * i)));
    b.insert(b.end(), text, text + length);
    Seed("format_message", std::to_string(n++), b);
  }
  // A signed number, a text and a number under conversions of every kind.
  Bytes b{3 | (4 << 3), 0x02, 0x01};
  // The cast to an unsigned type makes the shift well defined and keeps the two's complement form:
  // -5 gives FB and then seven bytes of FF.
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(int64_t{-5}) >> (8 * i)));
  b.insert(b.end(), {3, 'a', 'b', 'c'});
  // The value 65 in eight bytes, low byte first. The format uses this argument twice, as the
  // character A under c and as 0101 under #o.
  for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 65 : 0);
  // In the FormatMessage syntax %0 ends the message, so the word after it is text that should not
  // reach the output. The format also takes the inserts out of plain order and repeats two of them
  // under other conversions.
  const std::string_view format = "%1!08lx! %2!-5s!|%1!+d! %3!c! %3!#o! %% %n %0 never";
  b.insert(b.end(), format.begin(), format.end());
  Seed("format_message", "conversions", b);
}

// A module file that holds nothing but the version section.
Bytes ElfWithSection(const std::string& data) {
  // The length is given because the names contain zero bytes, at which a plain conversion would
  // stop. Byte 0 is the empty name, ".kelto_version" starts at 1 and ".shstrtab" at 16, 26 bytes
  // in all. These offsets are the sh_name values below, so a changed name moves both 16 and 26.
  const std::string names = std::string("\0.kelto_version\0.shstrtab\0", 26);
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  // Three entries: the empty entry that ELF requires at index 0, the version section, and the
  // section names. The index of the names, 2, goes into e_shstrndx and must follow any change in
  // the order.
  eh.e_shnum = 3;
  eh.e_shstrndx = 2;
  // The parts follow each other without padding: file header, version data, names, section
  // headers. With 100 bytes of data the header takes 64, so the data is at 64, the names at 164
  // and the section headers at 190. The inserts at the end must keep this order.
  const uint64_t data_at = sizeof eh;
  const uint64_t names_at = data_at + data.size();
  eh.e_shoff = names_at + names.size();
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_PROGBITS;
  sh[1].sh_offset = data_at;
  sh[1].sh_size = data.size();
  sh[2].sh_name = 16;
  sh[2].sh_type = SHT_STRTAB;
  sh[2].sh_offset = names_at;
  sh[2].sh_size = names.size();
  Bytes out(reinterpret_cast<const uint8_t*>(&eh), reinterpret_cast<const uint8_t*>(&eh + 1));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), names.begin(), names.end());
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(sh), reinterpret_cast<const uint8_t*>(sh + 3));
  return out;
}

// Compiles one small version resource and writes it twice: as bare section data, and wrapped in an
// ELF file by ElfWithSection. Both seeds thus hold the same version bytes. The process number in
// the name keeps two runs at once from sharing the source file.
void VersionSeeds() {
  const fs::path source = fs::temp_directory_path() / ("fuzz_seeds_" + std::to_string(::getpid()) + ".rc");
  {
    // The inner block closes the stream, and so writes out its buffer, before ParseSource opens
    // the same path.
    std::ofstream out(source);
    out << "VERSION\n  FILEVERSION 4, 0, 12, 1\n  PRODUCTVERSION 4, 0, 0, 0\n  BLOCK \"040904E4\"\n"
           "    VALUE \"FileDescription\", \"Kelto server\"\n    VALUE \"FileVersion\", \"4.0.12.1\"\n"
           "  END\n  BLOCK \"080904E4\"\n    VALUE \"ProductName\", \"Kelto\"\n  END\nEND\n";
  }
  rc::Output compiled;
  rc::ParseSource(source.string(), &compiled);
  fs::remove(source);
  Seed("version_info", "data", Bytes(compiled.version.begin(), compiled.version.end()));
  Seed("version_info", "module", ElfWithSection(compiled.version));
}

// Loads each language module, starts it with NL_Init and lets its own renderers produce the texts
// that the seeds hold. The same functions are looked up by name in both modules, so both get the
// same labels behind a different prefix.
void LanguageSeeds() {
  struct Module {
    const char* file;
    uint8_t bit;
  };
  for (const Module m : {Module{"IbxEnu4.dll", 0}, Module{"IbxEng4.dll", 1}}) {
    sys::ModuleHandle h = sys::LoadModule(m.file);
    char error[512];
    sys::BindExport<decltype(&NL_Init)>(h, "NL_Init")(error, sizeof error, 0);
    const auto render_date = sys::BindExport<decltype(&NL_RenderDate)>(h, "NL_RenderDate");
    const auto render_time = sys::BindExport<decltype(&NL_RenderTime)>(h, "NL_RenderTime");
    const auto render_long = sys::BindExport<decltype(&NL_RenderLong)>(h, "NL_RenderLong");
    const auto render_double = sys::BindExport<decltype(&NL_RenderDouble)>(h, "NL_RenderDouble");
    const auto sort_key = sys::BindExport<decltype(&NL_ConvertStringToSortKey)>(h, "NL_ConvertStringToSortKey");
    // Takes the three letters after "Ibx": "IbxEnu4.dll" gives the prefix "Enu-". It keeps the two
    // modules' seeds apart, since both go to one folder.
    const std::string prefix = std::string(m.file).substr(3, 3) + "-";
    // Service numbers of the harness: 0 date, 1 time, 2 long, 3 double,
    // 4 text, 5 word, 6 and 7 sort keys, 8 match pattern, 9 rendering.
    auto seed = [&](const std::string& label, unsigned service, uint8_t flags, std::string_view text) {
      // The module is bit 0 and the service number sits above it: service 3 for the second module
      // is 3 << 1 | 1 = 7. The flag byte comes next, then the text without a terminator.
      Bytes b{uint8_t(m.bit | service << 1), flags};
      b.insert(b.end(), text.begin(), text.end());
      Seed("language_values", prefix + label, b);
    };
    const uint8_t whole = NL_COMPLETE | NL_START_HERE;
    for (int row = 0; row < 6; ++row) {
      char out[128];
      const std::string r = std::to_string(row);
      // The renderers return a pointer just past what they wrote, so the difference from the start
      // of the buffer is the length. The view is used at once, before the next renderer overwrites
      // the buffer.
      seed("date" + r, 0, whole, std::string_view(out, size_t(render_date(12, 31, 1999, row, out, sizeof out) - out)));
      seed("time" + r, 1, whole, std::string_view(out, size_t(render_time(23, 59, 58, row, out, sizeof out) - out)));
      seed("long" + r, 2, whole, std::string_view(out, size_t(render_long(-1234567, row, out, sizeof out) - out)));
      seed("double" + r, 3, whole,
           std::string_view(out, size_t(render_double(-1234.5678, row, out, sizeof out) - out)));
    }
    const std::string_view prose = kProse.substr(0, 120);
    seed("text", 4, NL_COMPLETE | NL_MARK_GOWORDS, prose);
    seed("word", 5, NL_COMPLETE | NL_BACKWARDS, prose);
    // The literal is split before the last letter because a hexadecimal escape takes every hex
    // digit that follows it, and "e" is one. The text is 12 bytes long, the length passed to the
    // sort-key call below.
    seed("key", 6, 200, "Cr\xE8me Br\xFBl\xE9" "e");
    uint8_t key[150];
    int32_t key_length = 0;
    sort_key("Cr\xE8me Br\xFBl\xE9" "e", 12, 1, key, sizeof key, &key_length);
    seed("fromkey", 7, 201, std::string_view(reinterpret_cast<const char*>(key), size_t(key_length)));
    seed("pattern", 8, 0, "infob\x02se*");
    // Four 32-bit numbers, low byte first: 1, 12, 31 and 1999, the last from CF 07. The explicit
    // length of 16 is needed because the bytes contain zeros.
    seed("render", 9, 200, std::string_view("\x01\x00\x00\x00\x0c\x00\x00\x00\x1f\x00\x00\x00\xcf\x07\x00\x00", 16));
  }
}

// Query texts and include lists as clients write them: every operator form,
// the escapes, error and comment items, and a few that fail. Byte 0 is the
// harness's reader (0 query grammar, 1 include list, 2 scanner, 3 generic
// list).
void QuerySeeds() {
  const char* queries[] = {
      "cats",
      "[selected][partition,Chapter][or: cats dogs]",
      "[rank,10:[domain:[field,Title:x]][sum:a [scalar,2,w:b][merge:[or:c][orderedprox,3:d e]]]]",
      "[field,Date:[and:[>=:1/1/95][<:1/1/96]]]",
      "[field,0.0.0.99:x][highlighter,H\\*:y]",
      "[xor,label: a b][not: [or: c]]",
      "[approxphrase: big cat][windowprox,5: a b][paraorderedprox,1: c d][parawindowprox,2: e f]",
      "[and: a [comment,3:a]b] [error,6:failed]]",
      "[comment,2::ab][recordprox,2: a [field,T:b]][levelprox,Section: c]",
      "[parents,Chapter:[addparents,1.2.3.4:[children,L:x]]]",
      "[headings,Chapter,One,Two][tocheadings,0.0.0.1][tocnode,0.0.0.5,A,B]",
      "[group,Notes][destination,0.0.0.2,d][bookmark,b,label]",
      "[field,Title:a\\]b\\,c\\:d wild?card*]",
      "[and: x",
      "[rank,10:[sum:[and: a b]]]",
      "[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:"
      "[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:[and:x]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  const char* lists[] = {
      "[include: [universe][tag][fulltext][highlight]]",
      "[sort:[relevance]][include:[hitrecords][hitparts][toc][field,Title][kwic]]",
      "[partition,Chapter][hitcount][branchinfo][heading][fullheading][nosuch]",
  };
  // One count runs through both loops below. The 16 queries give two seeds each, 0 to 31, with
  // even labels for reader 0 and odd ones for reader 2; the lists follow as 32 to 37. A new query
  // shifts the labels of everything after it.
  int n = 0;
  auto seed = [&](uint8_t reader, std::string_view text) {
    Bytes b{reader};
    b.insert(b.end(), text.begin(), text.end());
    Seed("query_text", std::to_string(n++), b);
  };
  for (const char* q : queries) {
    seed(0, q);
    seed(2, q);
  }
  for (const char* l : lists) {
    seed(1, l);
    seed(3, l);
  }
}

// The pages of a container, 1 to its last, after the option bytes.
Bytes Pages(store::MemoryContainer& c, Bytes options) {
  // PageLimit is one past the last page, and numbering starts at 1, so there is no page 0 in the
  // result. Page p starts (p - 1) * kPageBytes after the option bytes.
  for (uint32_t page = 1; page < c.PageLimit(); ++page) {
    const uint8_t* p = c.PeekPage(page);
    if (p == nullptr) {
      // A page the container does not hold is written as zeros rather than left out, since
      // dropping it would move every later page to a wrong number.
      options.insert(options.end(), store::kPageBytes, 0);
      continue;
    }
    options.insert(options.end(), p, p + store::kPageBytes);
  }
  return options;
}

// Builds three trees in memory through the real insert path and dumps their pages. The item counts
// are chosen per shape, so a change in page or item size may call for other counts to keep the
// shapes that the labels name.
void BTreeSeeds() {
  using namespace store;
  struct Tree {
    const char* label;
    int items;
    int deleted;  // every deleted-th item is stored in state 2 (0: none)
  };
  for (const Tree t : {Tree{"one-leaf", 6, 0}, Tree{"two-levels", 90, 0}, Tree{"hidden", 40, 2}}) {
    MemoryContainer c;
    BTree tree(c, testing::kFuzzTree);
    for (int i = 0; i < t.items; ++i) {
      // The first test keeps a zero out of the modulo. With 40 items and a step of 2, items 0, 2,
      // 4 and so on are stored as deleted, 20 of them.
      testing::FuzzItem it = testing::MakeFuzzItem(i, t.deleted && i % t.deleted == 0 ? kStateDeleted : 0);
      tree.Store(testing::kFuzzItemFields, &it);
    }
    if (c.PageLimit() > 9) std::abort();  // the harness reads 8 pages
    const uint32_t root = c.GetRoot(testing::kFuzzTree);
    // The root page goes into the option byte counted from 0, above two low bits that hold 2: root
    // 3 gives 2 << 2 | 2 = 10. The page limit checked above keeps the root at 8 or less, so the
    // value is 30 at most and fits.
    Seed("store_btree", t.label, Pages(c, {uint8_t(((root - 1) << 2) | 2)}));
  }
}

void KeySeeds() {
  using namespace store;
  // Derives every varying field from one number, so that records n and n + 1 are close neighbours
  // that differ in many fields. The record starts zeroed, which keeps unused tails of its buffers
  // the same in each run.
  auto record = [](uint32_t n) {
    testing::KeyRecord r{};
    r.byte = static_cast<uint8_t>(n);
    r.u16 = static_cast<uint16_t>(n * 300);
    r.u32 = n * 70000;
    r.i32 = -static_cast<int32_t>(n);
    r.u64 = uint64_t{n} << 40;
    r.real = n / 3.0;
    r.id = {{n, 1, n % 2 ? 5u : 500u, n % 3 ? 0u : 9u}};
    std::snprintf(r.text, sizeof r.text, "text %u", n);
    // Gives one to four components: n = 2 makes three, 2000, 2001 and 2002, and n = 8 makes one,
    // 8000.
    r.tumbler.count = static_cast<int32_t>(1 + n % 4);
    for (int32_t i = 0; i < r.tumbler.count; ++i) r.tumbler.c[i] = n * 1000 + static_cast<uint32_t>(i);
    // A two-byte length in the machine's order, then that many letters: n = 7 stores 07 00 and
    // seven times b.
    const uint16_t len = static_cast<uint16_t>(n % 30);
    std::memcpy(r.bytes, &len, 2);
    std::memset(r.bytes + 2, 'b', len);
    r.link = n;
    r.stream = {n, 2};
    r.stream_type = 7;
    r.typed_stream = {0, 0};
    r.ref = {3, sizeof r.ref_buffer, r.ref_buffer};
    std::memcpy(r.ref_buffer, "ref", 3);
    const uint16_t tag = n % 2 ? kFtText : kFtU32;
    std::memcpy(r.variant, &tag, 2);
    std::memcpy(r.variant + kVariantValueOffset, "hi", 3);
    r.caps[0] = 0x81;
    r.caps[1] = 0x02;
    r.other = {n + 1, 4};
    return r;
  };
  // Packs a pair of neighbouring records under each of three descriptors, nine seeds in all. For n
  // = 7 the second entry is packed with the key mask alone, so a full entry meets one that carries
  // only its key.
  for (int d = 0; d < 3; ++d) {
    for (uint32_t n : {1u, 2u, 7u}) {
      testing::KeyRecord a = record(n), b = record(n + 1);
      uint8_t ea[kMaxEntryBytes], eb[kMaxEntryBytes];
      const size_t na = Key_Pack(testing::kKeyDescriptors[d], &a, ea, kMaskAll);
      const size_t nb = Key_Pack(testing::kKeyDescriptors[d], &b, eb, n == 7 ? kMaskKey : kMaskAll);
      // The second byte is the length of the first entry. Without it the point where the second
      // entry starts could not be found, as the two are simply joined.
      Bytes seed{uint8_t(d), uint8_t(na)};
      seed.insert(seed.end(), ea, ea + na);
      seed.insert(seed.end(), eb, eb + nb);
      Seed("store_keys", std::to_string(d) + "-" + std::to_string(n), seed);
    }
  }
}

// Infobase files as the header layer writes them: a new header and page 1,
// and one with a title, a completed signature and pages written through
// their check.
void HeaderSeeds() {
  using namespace store;
  const fs::path dir = fs::temp_directory_path() / ("fuzz_seeds_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Has to come before the first file is opened. The variable stays set for the rest of the
  // process, so the seed writers that main calls later run with it too, although the folder itself
  // is removed at the end.
  setenv("KELTO_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  struct File {
    const char* label;
    const char* title;
    bool complete;
    int pages;  // written after page 1
  };
  for (const File& file : {File{"new", "", false, 0}, File{"complete", "A title", true, 3}}) {
    const std::string path = (dir / "seed.nfo").string();
    {
      IbFile f;
      // A fixed identity; the unique identifier is random, so these seeds
      // differ each time they are written.
      const uint32_t identity[2] = {0x1234ABCD, 0x00C0FFEE};
      IbFile_Open(f, path, OpenMode::kCreate, kKindInfobase, file.title, identity, 0, nullptr);
      // The added pages are numbers 2, 3 and 4, as page 1 comes with the new file. Each gets its
      // kind in byte 0 and a pattern from byte 8 on that differs by page: byte 100 of the first is
      // 100 * 3 = 300, stored as 44.
      for (int i = 0; i < file.pages; ++i) {
        std::array<uint8_t, kPageBytes> page{};
        page[0] = static_cast<uint8_t>(kPageKindLeaf);
        for (size_t b = 8; b < page.size(); ++b) page[b] = static_cast<uint8_t>(b * (i + 3));
        IbFile_WritePage(f, static_cast<PageNo>(2 + i), page);
      }
      // Marked complete only after the last page is written. The block then ends the file object
      // before the path is read back as a seed.
      if (file.complete) IbFile_MarkComplete(f);
    }
    std::ifstream in(path, std::ios::binary);
    Seed("store_header", file.label, Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  fs::remove_all(dir);
}

// Parts made by the pass-phrase operations at the lowest cost, each with its
// pass phrase in front (a length byte and the text), so that the seeds reach
// the unwrap; and one whose cost an open refuses.
void SecuritySeeds() {
  using namespace store;
  // A log2n of 0 is not a cost but a mark for the part whose stored cost is changed after it has
  // been made.
  struct Part {
    const char* label;
    uint16_t flags;
    uint8_t log2n;
  };
  for (const Part& p : {Part{"phrase", kSecurityNeedsPassPhrase, kMinLog2N},
                        Part{"enciphered", kSecurityNeedsPassPhrase | kSecurityEnciphered, kMinLog2N},
                        Part{"costly", kSecurityNeedsPassPhrase | kSecurityEnciphered, 0}}) {
    // Only the version, low byte first, and the flags are set by hand. The flags go into a single
    // byte, so a flag above 0xFF would be lost here. The unlock call works on this same array.
    std::array<uint8_t, kPassPartBytes> part{};
    part[0] = static_cast<uint8_t>(kSecurityVersion);
    part[1] = static_cast<uint8_t>(kSecurityVersion >> 8);
    part[2] = static_cast<uint8_t>(p.flags);
    std::array<uint8_t, kPassPhraseBytes> key{};
    std::array<uint8_t, kContentKeyBytes> content_key{};
    const std::string phrase = "open sesame";
    // The marked part is also made at the lowest cost. Making it at the cost it will later claim
    // would need the very memory and time that an open refuses.
    if (PassPhrase_UnlockWithCheck(part, phrase, nullptr, key, content_key, p.log2n ? p.log2n : kMinLog2N) != 0)
      std::abort();
    if (!p.log2n) part[kPartLog2N] = kMaxLog2N;  // 128 r N beyond the limit
    // The length must fit one byte. "open sesame" gives 11, and the part starts right after the
    // text, at byte 12.
    Bytes b{static_cast<uint8_t>(phrase.size())};
    b.insert(b.end(), phrase.begin(), phrase.end());
    b.insert(b.end(), part.begin(), part.end());
    Seed("store_security", p.label, b);
  }
  // A phrase of length 0 followed by a part of zeros, so no flag is set and the version is 0.
  Seed("store_security", "unprotected", Bytes(1 + kPassPartBytes, 0));
}

// Writes streams of chosen sizes into one container for each seed, in the order listed, so later
// streams meet the space left by earlier ones. The sizes range from an empty stream to 9000 bytes.
void StreamSeeds() {
  using namespace store;
  struct Streams {
    const char* label;
    std::vector<size_t> sizes;  // streams written in order
  };
  for (const Streams& s : {Streams{"small", {0, 10, 300}}, Streams{"chain", {9000}},
                           Streams{"mixed", {100, 5000, 20, 4074}}}) {
    MemoryContainer c;
    for (size_t n : s.sizes) {
      // Varints of every length, cut to n bytes.
      Bytes bytes;
      // The shift runs from 0 to 28, so the values range from full 32-bit numbers down to at most
      // four bits, and the encoded lengths vary with them. The loop may pass n by part of a
      // number, and the resize below then cuts the last one short.
      for (uint32_t i = 0; bytes.size() < n; ++i) {
        uint8_t v[kVarint32Max];
        bytes.insert(bytes.end(), v, v + Varint_Put32(i * 2654435761u >> (i % 29), v));
      }
      bytes.resize(n);
      VrtlWriter w;
      w.Create(c, 3);
      w.Write(bytes.data(), bytes.size());
      w.Close();
    }
    if (c.PageLimit() > 9) std::abort();
    const uint32_t directory = c.GetRoot(kDirectoryRoot);
    // Byte 0 is the page of the stream directory. The 3 in the high half of byte 1 is the number
    // given to Create above, so the two must change together: 3 << 4 | 1 is 0x31.
    Seed("store_streams", s.label, Pages(c, {uint8_t(directory), uint8_t(3 << 4 | 1)}));
  }
}

// Text streams in every mode, as the writer stores them, and texts for the
// writer (option bit 6). Byte 0 holds the options.
void TextStreamSeeds() {
  using namespace store;
  // The preset is compressed once and handed to every writer below, together with its plain form.
  // The two must come from the same preset.
  const Bytes compressed = Preset_Compress(testing::FuzzPreset());
  Bytes long_text;
  while (long_text.size() < 6000) long_text.insert(long_text.end(), kProse.begin(), kProse.end());
  const Bytes preset(testing::FuzzPreset().begin(), testing::FuzzPreset().end());
  struct Text {
    const char* label;
    Bytes text;
  };
  for (const Text& t : {Text{"empty", {}}, Text{"prose", Bytes(kProse.begin(), kProse.end())},
                        Text{"overflow", long_text}, Text{"preset", preset}}) {
    // Four texts in three modes make twelve seeds. Each gets a new container, so no stream depends
    // on what an earlier one left behind.
    for (int mode : {0, 1, 2}) {
      MemoryContainer c;
      CompressedTextWriter w;
      w.Open(c, 0, mode, testing::FuzzPreset(), compressed);
      w.Write(t.text.data(), t.text.size());
      const VrtlRef ref = w.Close(compress::CompressionType::kAscii);
      VrtlReader r;
      r.Open(c, ref, 0);
      // Uses the mode the writer reports after Close, not the one asked for, so the byte describes
      // the stream that was really stored. A request for mode 2 also sets 0x20 and 3 << 2: with
      // mode 2 reported the byte is 0x2E, while mode 1 gives 0x09.
      Bytes seed{static_cast<uint8_t>(w.mode() | (mode == 2 ? 0x20 | 3 << 2 : 2 << 2))};
      uint8_t b;
      while (r.GetByte(&b)) seed.push_back(b);
      Seed("text_stream", std::string(t.label) + "-mode" + std::to_string(mode), seed);
    }
  }
  // Option 0x42 is bit 6, which marks plain text for the writer, with mode 2 in the low bits. No
  // stored stream follows, just the long text itself.
  Bytes text{static_cast<uint8_t>(0x40 | 2)};
  text.insert(text.end(), long_text.begin(), long_text.end());
  Seed("text_stream", "write-mode2", text);
}

// Record-set streams written by the set writers: the Tumbler Set cases of
// every writer rule, runs and a larger mixed set; frequency runs and escapes;
// offset groups with the zero rule. Byte 0 holds each harness's options.
Bytes StreamBytes(store::Container& c, store::VrtlRef ref, int type) {
  // Reads a finished stream back byte by byte, without its place in the container. The writer must
  // have been closed first, as the reference comes from that step.
  query::SetStream s;
  s.Open(c, ref, type);
  Bytes out;
  uint8_t b;
  while (s.GetByte(&b)) out.push_back(b);
  return out;
}

void SetSeeds() {
  using Key = std::vector<uint32_t>;
  // Members are listed in ascending order, a parent before its children, and the new sets below
  // keep that order. The last set ends five below the largest 32-bit number, which makes a very
  // large step from 10.2.
  const std::vector<std::vector<Key>> sets = {
      {{7}, {8}, {9}},
      {{5}, {5, 2}, {5, 2, 9}, {6}},
      {{3}, {3, 1, 2, 3}, {4, 1}, {4, 1, 7, 7}, {9}},
      {{1}, {2}, {3}, {4}, {10}, {10, 0}, {10, 1}, {10, 2}, {4294967290u}},
  };
  std::vector<std::vector<Key>> all = sets;
  std::vector<Key> big;
  Key k{1};
  // Each step yields a key greater than the one before: it adds a component, drops one and raises
  // its parent by 2, or raises the last one. From 1 the keys run 2, 3, 4, then 4.3, 4.4, then 6,
  // and 229 at i = 6, where the step is 1 + 6 * 37.
  for (uint32_t i = 0; i < 400; ++i) {
    if (i % 7 == 3) {
      k.push_back(i % 5);
    } else if (i % 11 == 5 && k.size() > 1) {
      k.pop_back();
      k.back() += 2;
    } else {
      k.back() += 1 + (i % 3 == 0 ? i * 37 : 0);
    }
    big.push_back(k);
  }
  all.push_back(big);
  int n = 0;
  for (const auto& members : all) {
    store::MemoryContainer mc;
    query::RecordSet set;
    set.BeginWrite(mc);
    for (const Key& m : members) {
      store::Tumbler t;
      t.count = static_cast<int32_t>(m.size());
      for (size_t i = 0; i < m.size(); ++i) t.c[i] = m[i];
      set.Append(t);
    }
    set.EndWrite();
    Bytes b{3};
    const Bytes stream = StreamBytes(mc, set.ref(), query::kStreamTumblerSet);
    b.insert(b.end(), stream.begin(), stream.end());
    Seed("tumbler_set", std::to_string(n++), b);
  }

  store::MemoryContainer mc;
  query::FrequencyStream f;
  f.BeginWrite(mc);
  // Mixes runs of different lengths, four 3s, two 2s and five 70s, with single values, and
  // includes 65535, the largest 16-bit number. The value 1 occurs twice, far apart, so equal
  // values also appear outside a run.
  for (uint32_t v : {3u, 3u, 3u, 3u, 1u, 2u, 2u, 9u, 65535u, 70u, 70u, 70u, 70u, 70u, 1u})
    f.Put(v);
  Bytes fb{0};
  // This local name hides the namespace alias fs for the rest of the function, so no path code can
  // be added below it without renaming one of them.
  const Bytes fs = StreamBytes(mc, f.Close(), query::kStreamFrequencySet);
  fb.insert(fb.end(), fs.begin(), fs.end());
  Seed("side_streams", "frequencies", fb);
  query::OffsetStream o;
  o.BeginWrite(mc);
  const std::vector<std::vector<uint32_t>> groups = {{0, 3, 7}, {5}, {0}, {2, 4, 900, 100000}, {0, 1, 2}};
  // The second argument is true for the last offset of a group and is the only thing that marks
  // its end. An empty group would write nothing at all and vanish from the stream.
  for (const auto& g : groups)
    for (size_t i = 0; i < g.size(); ++i) o.Put(g[i], i + 1 == g.size());
  Bytes ob{1};
  const Bytes os = StreamBytes(mc, o.Close(), query::kStreamOffsetData);
  ob.insert(ob.end(), os.begin(), os.end());
  Seed("side_streams", "offsets", ob);
}

// Backup logs as the log writes them: images of a page and of a header
// block, a lock record and an empty entry, whole and with a cut.
void BackupLogSeeds() {
  const fs::path folder = fs::temp_directory_path() / ("kelto_seeds_log_" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::array<uint8_t, 16> identity{};
  // Gives 00, 11, 22 and so on to FF, so every byte differs and a swap or shift would show.
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<uint8_t>(0x11 * i);
  Bytes file;
  {
    store::BackupLog log;
    uint32_t number = store::kNoBackupLog;
    // The path is a pattern with question marks, so the file's real name is known only from the
    // log afterwards. That is why the read below asks log.name() instead of using this path.
    store::BackupLog_Open(log, (folder / "base.???").string(), &number, 3, identity);
    Bytes page(4096);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 13);
    // Four entries of falling size: 4096, 64, 21 and 0 bytes. The last covers an entry without
    // data.
    store::BackupLog_Append(log, store::kJournalPage, 7, page);
    store::BackupLog_Append(log, store::kJournalStateBlock, 0, std::span<const uint8_t>(page).first(64));
    store::BackupLog_Append(log, 17, 0, std::span<const uint8_t>(page).first(21));
    store::BackupLog_Append(log, 0, 0, {});
    // The file is read back while the log is still open, so the entries must be flushed first or
    // the read could miss the latest ones. The close comes after the bytes have been taken.
    store::BackupLog_Flush(log);
    std::ifstream in(log.name(), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
    store::BackupLog_Close(log, true);
  }
  fs::remove_all(folder);
  // All four seeds hold the same complete log and differ only in the two option bytes. The cuts
  // that the labels name are not made here.
  const struct {
    const char* label;
    uint8_t options[2];
  } seeds[] = {{"whole", {0, 0}}, {"cut", {0, 30}}, {"cut-page", {0x40, 0x10}}, {"other-slot", {1, 0}}};
  for (const auto& s : seeds) {
    Bytes b(s.options, s.options + 2);
    b.insert(b.end(), file.begin(), file.end());
    Seed("backup_log", s.label, b);
  }
}

// Entries of items as their kinds pack them: a record by identifier and by
// position, a setting, a text term, and lock records of three kinds.
void ItemEntrySeeds() {
  using namespace store;
  // Sets the state before packing, so that every entry is packed as a saved one. The kind and the
  // index go in front, since the packed form is chosen by both.
  auto seed = [](const std::string& label, Item& item, int index) {
    item.set_state(kStateSaved);
    uint8_t e[kMaxEntryBytes];
    const size_t n = Item_PackEntry(item, index, e);
    Bytes b{static_cast<uint8_t>(item.kind_number()), static_cast<uint8_t>(index)};
    b.insert(b.end(), e, e + n);
    Seed("item_entries", label, b);
  };
  RecordItem record;
  record.rec().id = RecordId{{5, 0, 0, 0}};
  record.rec().position.count = 2;
  record.rec().position.c[0] = 3;
  record.rec().position.c[1] = 9;
  record.rec().text = VrtlRef{17, 2};
  record.rec().change_number = 4;
  // The same record is packed under both of its indexes, 0 for the identifier and 1 for the
  // position, so the two seeds describe one record.
  seed("record-by-id", record, 0);
  seed("record-by-position", record, 1);
  RegistryItem setting;
  setting.SetName("ird");
  setting.SetText("12/26/2026 10:00 PM");
  seed("setting", setting, 0);
  TextTermItem term;
  term.rec().field = RecordId{{1, 0, 0, 0}};
  std::strcpy(term.rec().word, "cats");
  term.rec().set = VrtlRef{40, 1};
  term.rec().count = 12;
  seed("text-term", term, 0);
  LockRequest request;
  request.id = RecordId{{7, 0, 0, 0}};
  request.name = "Chapter";
  request.resource_class = 2;
  request.second_name = "Normal";
  request.position = record.rec().position;
  // One request serves all three classes. It fills in more than a single class may need, so each
  // class can take its own fields from it.
  for (uint16_t lock_class : {0, 5, 6}) {
    std::unique_ptr<LockItem> lock = LockItem_Create(lock_class, 3, request);
    seed("lock-class-" + std::to_string(lock_class), *lock, 0);
  }
}

// Kind-14 entries as the settings writers store them: a number, bytes
// inline at both ends of the inline form, a stream value, the shadow's
// master and the page-write count.
void SettingSeeds() {
  using namespace store;
  MemoryContainer mc;
  // Looks the setting up again by name in the container and packs what it finds, so each seed is
  // the entry as stored and not as it was handed in. The write must therefore come before the
  // call, and a name that is not found stops the run.
  auto seed = [&](const std::string& label, std::string_view name) {
    RegistryItem item(&mc);
    item.SetName(name);
    if (!Item_FindHere(item, kIndex0)) std::abort();
    uint8_t e[kMaxEntryBytes];
    const size_t n = Item_PackEntry(item, 0, e);
    Seed("named_settings", label, Bytes(e, e + n));
  };
  Container_WriteNumber(mc, kSettingMaxTumbler, 4096);
  seed("number", kSettingMaxTumbler);
  Container_WriteText(mc, kSettingSaveDate, "12/26/2026 10:00:00 PM");
  seed("text", kSettingSaveDate);
  // 511 and 512 bytes stand on either side of the limit between a value kept inline in its entry
  // and one kept in a stream. They must move if that limit does.
  Container_WriteItem(mc, "inline-511", Bytes(511, 0x5A));
  seed("inline-511", "inline-511");
  Container_WriteItem(mc, "stream-512", Bytes(512, 0xA5));
  seed("stream-512", "stream-512");
  ShadowMaster master;
  master.change_count = 77;
  master.path = "/infobases/master.nfo";
  master.title = "Master";
  ShadowMaster_Write(mc, master);
  seed("psd", kSettingShadowMaster);
  // A count of 2 to the 40th does not fit 32 bits, so the entry has to carry the wide form.
  Setting_WritePageWrites(mc, uint64_t{1} << 40);
  seed("pwc", kSettingPageWrites);
}

// Query texts for the parser over its fixture infobase: every operator,
// fields of each type, named items, levels and headings, and texts that fail
// with each of the parser's own codes.
void QueryParserSeeds() {
  const char* queries[] = {
      "cats",
      "[selected][partition,Chapter][or: cats dogs]",
      "[rank,5:[domain:[field,Title:x]][sum:a [scalar,3: b c][merge:[or:d][orderedprox,2:e f]]]]",
      "[field,Year:[and:[>:1990][<:2000][<=:1995]]]",
      "[field,Date:[and:[>=:1/1/95][<:1/1/96]]][field,Date:1995]",
      "[or: [field,Price:2.5] [field,Time:1:05 pm] [field,Code:Abc Def] [field,Title:ca*t?]]",
      "[levelprox,Section: a [not: b]][parents,Chapter:[and:c]]",
      "[or:[headings,Book,One,Two][tocheadings,Chapter][tocnode,One,Two][tocnode,0.0.2.5]]",
      "[and:[group,Notes][bookmark,0.0.0.23,label][destination,Dest][field,Ti*][highlighter,Hi:x]]",
      "[approxphrase: a b][windowprox,3: c d]",
      "[field,0.0.0.99:x]",
      "[field,Odd:x][field,Blob:y]",
      "[field,Year:[orderedprox,2:a b]]",
      "[rank,1:[sum:[field,Year:x]]]",
      "[headings,Book,A,B,C]",
      "[tocnode,One,T*]",
      "[error,6:failed]",
      "[and: cats [stem: running]][thesaurus: big]",
      "[and: x",
  };
  // The label is the query's place in the list. A new query belongs at the end, or the files of
  // those after it change their content.
  int n = 0;
  for (const char* q : queries) {
    const std::string_view text(q);
    Seed("query_parser", std::to_string(n++), Bytes(text.begin(), text.end()));
  }
}

// DIBs as GetDIBits writes them, of a small picture drawn through a DC: every
// depth, bottom-up and top-down, and one as a BMP file.
void DibSeeds() {
  using namespace ui;
  HDC dc = CreateCompatibleDC(nullptr);
  // Thirteen pixels is an odd width on purpose for the row arithmetic below: at depths of 1, 4, 8,
  // 16 and 24 bits a row does not end on a four-byte boundary and needs padding.
  HBITMAP b = CreateBitmap(13, 5, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, b);
  const COLORREF colors[] = {RGB(255, 0, 0), RGB(0, 128, 0), RGB(0, 0, 255), RGB(255, 255, 255)};
  for (int i = 0; i < 4; ++i) {
    HBRUSH brush = CreateSolidBrush(colors[i]);
    // Each bar is four pixels wide but starts three after the last, so it covers one column of its
    // neighbour. The fourth ends at 13, the full width. The heights fall from 5 to 2 and leave
    // part of the lower rows unpainted.
    RECT r{i * 3, 0, i * 3 + 4, 5 - i};
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  }
  // GetDIBits requires that the bitmap is not selected into a device context, so the old one is
  // put back before the rows are read.
  SelectObject(dc, old);
  for (int bpp : {1, 4, 8, 16, 24, 32}) {
    for (bool top_down : {false, true}) {
      // Room for the largest colour table, 256 entries, whatever the depth. Only the part in use
      // is copied into the seed.
      Bytes info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
      auto* bi = reinterpret_cast<BITMAPINFO*>(info.data());
      // A negative height asks for rows from the top down, a positive one for rows from the bottom
      // up.
      bi->bmiHeader = BITMAPINFOHEADER{40, 13, top_down ? -5 : 5, 1, static_cast<WORD>(bpp),
                                       BI_RGB, 0, 0, 0, 0, 0};
      // Rounds the row up to whole 32-bit words: 13 pixels take 4 bytes at 1 bit, 16 at 8 bits and
      // 40 at 24 bits. GetDIBits writes five such rows, so a smaller buffer would be overrun.
      const size_t row = ((13 * bpp + 31) / 32) * 4;
      Bytes rows(row * 5);
      GetDIBits(dc, b, 0, 5, rows.data(), bi, DIB_RGB_COLORS);
      // The colour table exists only up to 8 bits and has four bytes an entry: 8 bytes at 1 bit,
      // 64 at 4 bits and 1024 at 8 bits.
      const size_t table = bpp <= 8 ? (size_t{1} << bpp) * 4 : 0;
      Bytes seed{0};
      seed.insert(seed.end(), info.begin(), info.begin() + 40 + static_cast<long>(table));
      seed.insert(seed.end(), rows.begin(), rows.end());
      Seed("dib", std::to_string(bpp) + (top_down ? "-top-down" : ""), seed);
      if (bpp == 8 && !top_down) {
        // Byte 0 is 1 here and 0 in the plain seeds. Then come the letters BM and eight zero bytes
        // for the file size and the reserved fields of the BMP file header.
        Bytes file{1, 'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
        // The distance from the start of the BMP file to its rows: 14 for the file header, 40 for
        // the info header and 1024 for the table make 1078, written as 36 04 00 00. The option
        // byte is not part of the file and not counted.
        const uint32_t off = static_cast<uint32_t>(14 + 40 + table);
        for (int k = 0; k < 4; ++k) file.push_back(static_cast<uint8_t>(off >> (8 * k)));
        // Skips the option byte of the plain seed, as this one already has its own.
        file.insert(file.end(), seed.begin() + 1, seed.end());
        Seed("dib", "bmp-file", file);
      }
    }
  }
  // Eight-bit run lengths: a run, a line end, literals, a jump, the end.
  Bytes rle{0, 40, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0, 14, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  // The two colours that the header announces, four bytes each in the order blue, green, red,
  // zero: black and red.
  rle.insert(rle.end(), {0, 0, 0, 0, 0, 0, 255, 0});
  // Six pixels of colour 1, then 0 0 for the line end. 0 4 announces four literal pixels, 0 1 0 1,
  // an even number that needs no padding byte. 0 2 1 1 moves one right and one row on, and 0 1
  // ends the picture.
  rle.insert(rle.end(), {6, 1, 0, 0, 0, 4, 0, 1, 0, 1, 0, 2, 1, 1, 0, 1});
  Seed("dib", "rle8", rle);
  DeleteObject(b);
  DeleteDC(dc);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Lexicon files and user dictionaries as the dictionary services write them,
// and the main lexicon files the build installs.
void LexiconSeeds() {
  // The first byte is 0 for a lexicon file and 1 for a user dictionary, and it must agree with the
  // formatter used for the text, or the seed reaches the wrong parser.
  auto seed = [](const std::string& label, uint8_t which, const std::string& text) {
    Bytes b{which};
    b.insert(b.end(), text.begin(), text.end());
    Seed("lexicon_files", label, b);
  };
  lexicon::LexiconFile thesaurus;
  thesaurus.settings = {{"idx", "/usr/share/mythes/th_en_US_v2.idx"}, {"dat", "/usr/share/mythes/th_en_US_v2.dat"}};
  thesaurus.Add("walk", "saunter");
  thesaurus.Add("fast", "brisk");
  // The comment line and its CR LF ending are put in front by hand, so this seed also covers input
  // beyond what the formatter returns.
  seed("thesaurus", 0, "# comment\r\n" + lexicon::FormatLexiconFile(thesaurus));
  lexicon::LexiconFile main;
  main.settings = {{"aff", "en_US.aff"}, {"dic", "en_US.dic"}};
  seed("main", 0, lexicon::FormatLexiconFile(main));
  seed("user", 1, lexicon::FormatWordList({"zorblax", "na\xEF" "ve", "Kelto"}));
}

// Queries with and without the items the filter expands.
void FilterSeeds() {
  const char* queries[] = {
      "[stem: running fast]",
      "[thesaurus:[field,Date:[>:1/2/96]] house]",
      "[sum:a] [stem:run* walk\\?ed]",
      "[or: cats [field,Title:dogs]]",
      "[rank,10:[domain:[field,Title:x]][sum:a b]]",
      "[comment,3:[x]][error,2:]]]",
  };
  int n = 0;
  // The length is taken with strlen, so the terminating zero does not become part of the seed.
  for (const char* q : queries) Seed("query_filter", std::to_string(n++), Bytes(q, q + std::strlen(q)));
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  // Comes before all the calls below, which write under this folder. The folder need not exist, as
  // Seed creates what is missing.
  kelto::g_root = argv[1];
  kelto::ExplodeSeeds();
  kelto::RecordTextSeeds();
  kelto::HeadingTextSeeds();
  kelto::FormatSeeds();
  kelto::VersionSeeds();
  kelto::LanguageSeeds();
  kelto::BTreeSeeds();
  kelto::StreamSeeds();
  kelto::TextStreamSeeds();
  kelto::KeySeeds();
  kelto::HeaderSeeds();
  kelto::SecuritySeeds();
  kelto::QuerySeeds();
  kelto::SetSeeds();
  kelto::BackupLogSeeds();
  kelto::ItemEntrySeeds();
  kelto::SettingSeeds();
  kelto::QueryParserSeeds();
  kelto::LexiconSeeds();
  kelto::FilterSeeds();
  kelto::DibSeeds();
  // UserSlotSeeds is in another source and cannot reach Seed, which has internal linkage here. It
  // gets this function instead, which also fixes the harness name for all of its seeds.
  kelto::UserSlotSeeds([](const char* label, const std::vector<uint8_t>& bytes) {
    kelto::Seed("user_slots", label, bytes);
  });
  return 0;
}
