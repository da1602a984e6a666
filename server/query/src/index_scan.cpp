// The scanning stages of an index update.
#include "server/query/index_scan.h"

#include <algorithm>

#include "server/query/frequency_stream.h"

namespace kelto::query {

// Scans record text for an index update and keeps words_ as the net change in words: old text
// subtracts, new text adds. New text also feeds its terms to the session and leaves one size code
// per record. Without a session only old text is scanned.
IndexScan::IndexScan(ScanInfobase& infobase, store::Container& working, IndexSession* session)
    : working_(working),
      session_(session),
      marker_(working, infobase.Infobase_DefaultTextField()),
      old_scanner_(marker_, infobase) {
  if (session_) {
    feeder_ = std::make_unique<SessionFeedSink>(*session_, infobase.Infobase_DefaultTextField());
    scanner_ = std::make_unique<RecordTextScanner>(*feeder_, infobase);
  }
  sizes_.Create(working_, kSizeCodeStream);
}

uint32_t IndexScan::Scan(RecordTextScanner& scanner, const ItemId* level, std::span<const uint8_t> text) {
  scanner.Begin(level);
  // Text is fed in pieces of at most kIndexChunkBytes; the scanner joins them between Begin and
  // End.
  for (size_t at = 0; at < text.size(); at += kIndexChunkBytes)
    scanner.Feed(text.subspan(at, std::min(kIndexChunkBytes, text.size() - at)));
  return scanner.End();
}

void IndexScan::OldText(std::span<const uint8_t> text) { words_ -= Scan(old_scanner_, nullptr, text); }

void IndexScan::Record(const store::Tumbler& record, const ItemId& level, std::span<const uint8_t> text) {
  if (!scanner_) return;
  // The session must know the record before the scan, as terms are posted to its current record.
  session_->BeginRecord(record);
  const uint32_t words = Scan(*scanner_, &level, text);
  sizes_.PutByte(SizeCode_Encode(words));
  words_ += words;
}

store::VrtlRef IndexScan::CloseSizeCodes() { return sizes_.Close(); }

}  // namespace kelto::query
