// The scanning stages of an index update: the old text of every rewritten
// record marks the terms and items it had (stage UP), and the current text
// of every waiting record goes into the index session (stage PA), each
// record's length kept as one size-code byte. The update itself (the
// waiting sets, the text-change items, the working level and its merge)
// belongs to the infobase object; these are what it runs for each record.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "server/query/index_session.h"
#include "server/query/record_scanner.h"
#include "server/query/term_emitters.h"
#include "server/store/stream.h"

namespace kelto::query {

// Record text is read in chunks of this size.
inline constexpr size_t kIndexChunkBytes = 2048;
// The stream type of the size-code stream.
inline constexpr int kSizeCodeStream = 11;

class IndexScan {
 public:
  // `session` may be null (no record waits); the others must outlive the
  // object. The size-code stream is begun in `working`.
  IndexScan(ScanInfobase& infobase, store::Container& working, IndexSession* session);
  IndexScan(const IndexScan&) = delete;
  IndexScan& operator=(const IndexScan&) = delete;

  // Stage UP: the record's old text through the item marker; its words
  // leave the word count.
  void OldText(std::span<const uint8_t> text);
  // Stage PA: the record starts in the session, its text is scanned from
  // the record's level, and its word position goes to the size-code
  // stream and the word count.
  void Record(const store::Tumbler& record, const ItemId& level, std::span<const uint8_t> text);

  // The size-code stream, closed: one byte per record given to Record.
  store::VrtlRef CloseSizeCodes();
  // Words of new texts less words of old texts.
  int64_t word_difference() const { return words_; }

 private:
  static uint32_t Scan(RecordTextScanner& scanner, const ItemId* level, std::span<const uint8_t> text);

  store::Container& working_;
  IndexSession* session_;
  ItemMarkSink marker_;
  RecordTextScanner old_scanner_;
  std::unique_ptr<SessionFeedSink> feeder_;
  std::unique_ptr<RecordTextScanner> scanner_;
  store::VrtlWriter sizes_;
  int64_t words_ = 0;
};

}  // namespace kelto::query
