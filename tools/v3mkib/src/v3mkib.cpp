// The fixture writer of 3.x infobases.
#include "tools/v3mkib/v3mkib.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_chain.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_fixture_infobase.h"

namespace kelto::tools {

using namespace legacy;

// Turns a line-based description into a 3.x file in two passes. V3Mkib_Build first splits and
// checks the lines, sets the creation options and queues the statements that store data; then it
// creates the file and replays the queue through V3FixtureWriter. The writer holds one data file
// and a container attached to it, with one open save level that takes what the Add calls store.
// Create has to come before them and Commit after them.
const V3LayoutPair kV3FixtureLayout[] = {{'N', 8, 32}, {'L', 40, 0}, {'l', 44, 0}, {0, 0, 0}};
const V3LayoutPair kV3FixtureChainLayout[] = {{'L', 8, 0}, {'R', 12, 0}, {0, 0, 0}};

// The fields lie end to end: 32 text bytes from 8 reach 40, and the four-byte number reaches 44.
// The number is stored as its unsigned bit pattern, so -7 is kept as 4294967289 and a reader casts
// it back.
V3Record V3Fixture_Record(std::string_view text, int32_t number, uint32_t value) {
  V3Record r(kV3FixtureLayout);
  r.SetText(8, text);
  r.SetU32(40, static_cast<uint32_t>(number));
  r.SetU32(44, value);
  return r;
}

// The same count and seed give the same bytes, so a test can recompute what a chain should hold.
// Arithmetic wraps at 32 bits, and each byte is taken from bits 16 to 23, as the low bits of such
// a generator repeat quickly. Seed 0 starts x at 1; the first step makes it 1103527590, which
// gives the byte 198.
std::vector<uint8_t> V3Fixture_Pattern(size_t count, uint32_t seed) {
  std::vector<uint8_t> out(count);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

V3FixtureWriter::~V3FixtureWriter() {
  // Dropping the level of a file made in this open removes the file.
  container_.reset();
  // The file goes after the container that was attached to it. After Commit both pointers are null
  // and neither reset does anything.
  file_.reset();
}

void V3FixtureWriter::Create(const std::string& path, const V3CreateOptions& options, bool engine_key) {
  file_ = std::make_unique<V3DataFile>();
  V3OpenOptions open;
  open.create = options;
  open.client = options.client;
  // engine_key overrides a key set in the options, and the chosen key goes into both the open and
  // the create options.
  open.opener_key = engine_key ? 0 : options.opener_key != 0 ? options.opener_key : kV3OpenerKey;
  open.create.opener_key = open.opener_key;
  file_->Open(path, kV3CreateExclusive, open);
  container_ = std::make_unique<V3FileContainer>();
  container_->Attach(*file_, "Kelto fixture writer", false);
  container_->OpenLevel();
}

void V3FixtureWriter::AddInfobaseParts(uint16_t minor) {
  legacy::testing::TestInfobase parts;
  parts.minor = minor;
  legacy::testing::WriteTestInfobaseParts(*container_, parts);
}

void V3FixtureWriter::AddRecord(uint16_t root, std::string_view text, int32_t number, uint32_t value) {
  V3BTree(*container_, root, kV3FixtureLayout).Store(V3Fixture_Record(text, number, value));
}

void V3FixtureWriter::AddSequence(uint16_t root, uint32_t count) {
  V3BTree tree(*container_, root, kV3FixtureLayout);
  for (uint32_t i = 0; i < count; ++i) tree.Store(V3Fixture_Record("", static_cast<int32_t>(i), i));
}

V3Location V3FixtureWriter::AddChain(std::span<const uint8_t> data) {
  V3Stream stream;
  stream.OpenWrite(*container_, kV3FixtureChainType);
  stream.Write(data);
  stream.Flush();
  // The location is taken before Close and then listed in the chain tree under the next ordinal: 0
  // for the first chain, 1 for the second.
  V3Location at = stream.location();
  stream.Close();
  V3Record r(kV3FixtureChainLayout);
  r.SetU32(8, chains_++);
  r.SetLocation(12, at);
  V3BTree(*container_, kV3FixtureChainTree, kV3FixtureChainLayout).Store(r);
  return at;
}

void V3FixtureWriter::AddNames(const std::vector<std::string>& names) {
  std::array<uint16_t, kV3CharTable> identity;
  for (size_t i = 0; i < kV3CharTable; ++i) identity[i] = static_cast<uint16_t>(i);
  V3NameTable table;
  table.Build(*container_, names, identity);
}

void V3FixtureWriter::Commit() {
  // The level has to be closed as kept before the container goes, because dropping an open level
  // of a new file removes the file.
  container_->CloseLevelKeep();
  container_.reset();
  file_->Close();
  file_.reset();
}

namespace {

// Quotes and '#' have a meaning only at the start of a word: a#b is one word, while "a b"c gives
// the two words a b and c. A blank line or a comment line gives no words.
std::vector<std::string> Words(std::string_view line, size_t number) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) {
        throw std::invalid_argument("line " + std::to_string(number) + ": a quote is not closed");
      }
      word = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = line.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = line.size();
      word = line.substr(i, end - i);
      i = end;
    }
    out.push_back(word);
  }
  return out;
}

long Number(const std::string& word, size_t line, long low, long high) {
  size_t used = 0;
  long v = 0;
  try {
    // Base 0 also reads hex and octal, so 0x10 is 16 and 010 is 8. The count in used exposes
    // trailing characters: 12x stops at 2 of 3 and is refused.
    v = std::stol(word, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != word.size() || v < low || v > high) {
    throw std::invalid_argument("line " + std::to_string(line) + ": '" + word + "' is not a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return v;
}

std::string Rest(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 1; i < words.size(); ++i) out += (i > 1 ? " " : "") + words[i];
  return out;
}

}  // namespace

void V3Mkib_Build(std::string_view description, const std::string& path) {
  V3CreateOptions options;
  options.title = "Kelto fixture";
  bool infobase = false;
  struct Statement {
    std::vector<std::string> words;
    size_t line;
  };
  std::vector<Statement> body;
  size_t number = 0;
  for (size_t at = 0; at <= description.size();) {
    size_t end = description.find('\n', at);
    if (end == std::string_view::npos) end = description.size();
    std::vector<std::string> w = Words(description.substr(at, end - at), ++number);
    at = end + 1;
    if (w.empty()) continue;
    const std::string& verb = w[0];
    auto need = [&](size_t n) {
      if (w.size() != n) {
        throw std::invalid_argument("line " + std::to_string(number) + ": '" + verb + "' takes " +
                                    std::to_string(n - 1) + " values");
      }
    };
    if (verb == "minor") {
      need(2);
      long m = Number(w[1], number, 10, 16);
      if (m != 10 && m != 14 && m != 15 && m != 16) {
        throw std::invalid_argument("line " + std::to_string(number) + ": minor version 10, 14, 15 or 16");
      }
      options.minor = static_cast<uint16_t>(m);
    } else if (verb == "variant") {
      need(2);
      options.variant = static_cast<uint16_t>(Number(w[1], number, 0, 1));
    } else if (verb == "title") {
      options.title = Rest(w);
    } else if (verb == "client") {
      options.client = Rest(w);
    } else if (verb == "record") {
      need(5);
      // The results are dropped, since this pass only checks, so that a bad value is refused
      // before the output path is touched. Roots stop at 29 because 30 is the chain tree, whose
      // records have another layout.
      Number(w[1], number, 1, 29);
      Number(w[3], number, -2147483648L, 2147483647L);
      Number(w[4], number, 0, 4294967295L);
      body.push_back({w, number});
    } else if (verb == "sequence") {
      need(3);
      Number(w[1], number, 1, 29);
      Number(w[2], number, 0, 10000000);
      body.push_back({w, number});
    } else if (verb == "infobase") {
      need(1);
      infobase = true;
    } else if (verb == "chain" || verb == "names") {
      body.push_back({w, number});
    } else if (verb == "chainbytes") {
      need(3);
      Number(w[1], number, 0, 100000000);
      Number(w[2], number, 0, 4294967295L);
      body.push_back({w, number});
    } else {
      throw std::invalid_argument("line " + std::to_string(number) + ": unknown statement '" + verb + "'");
    }
  }
  ::unlink(path.c_str());
  // If a later step throws, unwinding destroys the uncommitted writer, which removes the half-made
  // file.
  V3FixtureWriter writer;
  writer.Create(path, options, infobase);
  for (const Statement& s : body) {
    const std::vector<std::string>& w = s.words;
    if (w[0] == "record") {
      writer.AddRecord(static_cast<uint16_t>(Number(w[1], s.line, 1, 29)), w[2],
                       static_cast<int32_t>(Number(w[3], s.line, -2147483648L, 2147483647L)),
                       static_cast<uint32_t>(Number(w[4], s.line, 0, 4294967295L)));
    } else if (w[0] == "sequence") {
      writer.AddSequence(static_cast<uint16_t>(Number(w[1], s.line, 1, 29)),
                         static_cast<uint32_t>(Number(w[2], s.line, 0, 10000000)));
    } else if (w[0] == "chain") {
      std::string text = Rest(w);
      writer.AddChain({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    } else if (w[0] == "chainbytes") {
      writer.AddChain(V3Fixture_Pattern(static_cast<size_t>(Number(w[1], s.line, 0, 100000000)),
                                        static_cast<uint32_t>(Number(w[2], s.line, 0, 4294967295L))));
    } else if (w[0] == "names") {
      writer.AddNames(std::vector<std::string>(w.begin() + 1, w.end()));
    }
  }
  // These parts follow the names, wherever the infobase line stands in the description.
  if (infobase) writer.AddInfobaseParts(options.minor);
  writer.Commit();
}

}  // namespace kelto::tools
