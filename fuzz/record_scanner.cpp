// The record-text scanner over any bytes, with the scanner tests' infobase
// (fields of every type, a highlighter, a group, the tag field) and the US
// English language module. Whatever the bytes, the scanner reports or raises
// the codec's error (message 1026, class 1), never reads outside its chunks;
// cut into chunks, or given whole to ScanRecord, it reports exactly what it
// reports over the whole text through Feed, error included; every word and
// value lies inside the plain text it counted, at a position below the one it
// answers. Plain words' keys are made from the module's learned ranges.
//
// Input: byte 0 the chunk size (0: the whole text), byte 1 bit 0 a level
// identifier given, bit 1 heading indexing on; then the record text, each
// chunk in a buffer of its exact size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/query/record_scanner.h"
#include "server/query/tests/scan_fixture.h"

namespace kelto::query {
namespace {

void Require(bool promise, int line = __builtin_LINE()) {
  if (!promise) {
    fprintf(stderr, "broken at line %d\n", line);
    std::abort();
  }
}

// Logs as the tests' sink does and keeps the largest end of a report.
struct CheckSink : scan_fixture::LogSink {
  uint64_t last_end = 0;
  uint32_t last_position = 0;
  uint32_t last_value = 0;
  // Words lie below the next word's position; a value with no word in it
  // (a lone sign or point) and the paragraph marker may stand at it.
  void Note(uint32_t position, uint32_t count, uint32_t offset, uint32_t length, bool value = false) {
    last_end = std::max<uint64_t>(last_end, uint64_t(offset) + length);
    uint32_t& last = value ? last_value : last_position;
    last = std::max(last, position + (count ? count - 1 : 0));
  }
  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override {
    Require(key_length <= kScanKeyBytes);
    // The paragraph marker stands at the next word's position.
    const bool marker = field && field->flags == 0 && key_length == 2 && key[0] == 'p' && key[1] == 'p';
    Note(position, count, offset, byte_length, marker);
    LogSink::FieldWord(key, key_length, position, count, offset, byte_length, flags, field);
  }
  void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t flags, const ScanField* field) override {
    Note(position, count, offset, byte_length, true);
    LogSink::LongValue(value, position, count, offset, byte_length, flags, field);
  }
  void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                   uint32_t byte_length, uint32_t flags, const ScanField* field) override {
    Note(position, count, offset, byte_length, true);
    LogSink::DoubleValue(low, high, position, count, offset, byte_length, flags, field);
  }
};

struct Outcome {
  std::string log;
  uint32_t words = 0, bytes = 0;
  uint32_t message = 0;  // of the error raised, 0 for none
};

// With `whole` the one chunk goes through ScanRecord, which holds the module
// for the record where Feed and End hold it for themselves.
Outcome Run(ScanInfobase& ib, const std::vector<std::vector<uint8_t>>& chunks, const ItemId* level,
            uint64_t text_size, bool whole = false) {
  CheckSink sink;
  RecordTextScanner scanner(sink, ib);
  Outcome out;
  try {
    if (whole) {
      out.words = scanner.ScanRecord(chunks.front(), level, &out.bytes);
    } else {
      scanner.Begin(level);
      for (const auto& c : chunks) scanner.Feed(c);
      out.words = scanner.End(&out.bytes);
    }
    // Separators count one byte each and nothing else is added.
    Require(out.bytes <= text_size);
    Require(sink.last_end <= out.bytes);
    Require(sink.last_position < out.words && sink.last_value <= out.words);
  } catch (const srv::ServerError& e) {
    Require(e.error_class() == srv::kErrGeneral && e.message_id() == kMsgBadText);
    out.message = e.message_id();
  }
  out.log = sink.Joined();
  return out;
}

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::query;
  if (size < 2 || size > (1u << 14)) return 0;
  static scan_fixture::ScanFixtureInfobase ib;
  // Plain words' keys made by the scanner from the module's learned ranges
  // from the first input on (a scan learns them only after thousands of
  // kept keys), so that their 16-byte reads meet every input.
  static const bool learned = [] {
    LanguageModuleLock hold(ib.Infobase_GetLanguageModule().lock());
    ib.Infobase_GetLanguageModule().short_word_keys().LearnPlainKeys();
    return true;
  }();
  (void)learned;
  const size_t piece = data[0];
  const ItemId* level = (data[1] & 1) ? &scan_fixture::kLevel : nullptr;
  ib.headings = (data[1] & 2) != 0;
  const std::vector<uint8_t> text(data + 2, data + size);

  const Outcome whole = Run(ib, {text}, level, text.size());
  const Outcome record = Run(ib, {text}, level, text.size(), true);
  Require(record.log == whole.log && record.message == whole.message);
  Require(record.message != 0 || (record.words == whole.words && record.bytes == whole.bytes));
  if (piece == 0) return 0;
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 0; at < text.size(); at += piece)
    chunks.emplace_back(text.begin() + ptrdiff_t(at), text.begin() + ptrdiff_t(std::min(at + piece, text.size())));
  const Outcome cut = Run(ib, chunks, level, text.size());
  Require(cut.log == whole.log && cut.message == whole.message);
  Require(cut.message != 0 || (cut.words == whole.words && cut.bytes == whole.bytes));
  return 0;
}
