// The term emitters of the full-text index: what turns the scanner's reports
// (record_scanner.h) into index entries.
//
// The index is stored as items: a text term (kind 8) per field and word
// key, a long (6), double (5) and user term (7) per field and value, and a
// container item (10) per named item or level, each with the Tumbler Set of
// the records concerned. The container item of a named item X, listing the
// records that hold X, has the identifier X + 1; for a level L, L + 1 lists
// the records of that level and L + 2 those of that level and the levels
// before it.
//
//   ItemMarkSink     a sink that stores every term and container item the
//                    record had, without postings (the old text of a
//                    rewritten record, so that the level merge rebuilds
//                    those terms' postings);
//   SessionFeedSink  a sink that hands every report to the index session;
//   TermWriter_*     store one finished term's item with its streams.
//
// Item store errors pass through.
#pragma once

#include <cstdint>

#include "lib/srvutil/progress.h"
#include "platform/sys/ticks.h"
#include "server/query/record_scanner.h"
#include "server/store/container.h"
#include "server/store/page_format.h"

namespace kelto::query {

// ---- Identifier arithmetic ----

// id + n: n is added to word 0; a carry out of word 0 sets word 1 to 0 and
// goes into word 2, and one out of word 2 into word 3 (word 1 of a named
// item's identifier is always 0).
ItemId ItemId_Add(const ItemId& id, uint32_t n);

// ---- Session codes ----
// Kept with each term of the index session and in its files: the values
// cannot change without a compatibility break of those files.
enum IndexTermCode : uint32_t {
  kTermText = 1,
  kTermLong = 2,
  kTermDouble = 3,
  kTermUser = 4,
  kTermPresent = 5,
  kTermLevel = 6,
};

// The longest user value a term keeps.
inline constexpr uint32_t kTermUserBytes = 512;
// The stream type of a container item's Tumbler Set.
inline constexpr uint32_t kContainerSetStream = 2;

// ---- What the session takes ----

// The add operations of the index session, which the feeder calls.
class IndexSessionInput {
 public:
  virtual ~IndexSessionInput() = default;
  virtual void AddLevel(const ItemId& level) = 0;
  virtual void AddPresent(const ItemId& item) = 0;
  // `same_key`: the key is the one passed just before. `position` 0 records
  // none.
  virtual void AddText(bool same_key, const ItemId& field, const uint8_t* key, uint32_t length, uint32_t position) = 0;
  virtual void AddLong(const ItemId& field, int32_t value) = 0;
  virtual void AddDouble(const ItemId& field, uint32_t low, uint32_t high) = 0;
  virtual void AddUser(const ItemId& field, const uint8_t* data, uint32_t length) = 0;
};

// ---- The sinks ----

// Stores, in the working level (state 1, no streams, record count 0), the
// container item X + 1 of every item present, and a term for every word and
// value with its field (the full-text item's for plain words).
class ItemMarkSink final : public ScanSink {
 public:
  // Both must outlive the sink.
  ItemMarkSink(store::Container& working, const ItemId& full_text) : working_(working), full_text_(full_text) {}

  void ItemPresent(const ItemId& id) override;
  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override;
  void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t flags, const ScanField* field) override;
  void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                   uint32_t byte_length, uint32_t flags, const ScanField* field) override;
  void UserValue(const uint8_t* data, uint32_t length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override;

 private:
  const ItemId& FieldOf(const ScanField* field) const { return field ? field->id : full_text_; }

  store::Container& working_;
  ItemId full_text_;
};

// Hands every report to the session: a record's level (when it has one),
// its items, its words (with their positions only when the report asks for
// them to be recorded) and its values.
class SessionFeedSink final : public ScanSink {
 public:
  SessionFeedSink(IndexSessionInput& session, const ItemId& full_text) : session_(session), full_text_(full_text) {}

  void BeginRecord(uint32_t context, const ItemId& level) override;
  void ItemPresent(const ItemId& id) override { session_.AddPresent(id); }
  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override;
  // Most words: the full-text field's, handed on in one call.
  void Word(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t, uint32_t, uint32_t,
            uint32_t flags) override {
    session_.AddText((flags & kReportSameKey) != 0, full_text_, key, key_length,
                     (flags & kReportPosition) ? position : 0);
  }
  void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t flags, const ScanField* field) override;
  void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                   uint32_t byte_length, uint32_t flags, const ScanField* field) override;
  void UserValue(const uint8_t* data, uint32_t length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override;

 private:
  const ItemId& FieldOf(const ScanField* field) const { return field ? field->id : full_text_; }

  IndexSessionInput& session_;
  ItemId full_text_;
};

// ---- Term writers ----
// Each stores one finished term's item in the working level with Item_Put.

// The container item id + 1 (stream type 2, the reference).
void TermWriter_Level(store::Container& working, const ItemId& level, store::VrtlRef set);
void TermWriter_Present(store::Container& working, const ItemId& item, store::VrtlRef set);
void TermWriter_Long(store::Container& working, const ItemId& field, int32_t value, uint32_t records,
                     store::VrtlRef set);
void TermWriter_Double(store::Container& working, const ItemId& field, double value, uint32_t records,
                       store::VrtlRef set);
// At most kTermUserBytes of the data are kept.
void TermWriter_User(store::Container& working, const ItemId& field, const uint8_t* data, uint32_t length,
                     uint32_t records, store::VrtlRef set);
// At most 255 bytes of the key are kept.
void TermWriter_Text(store::Container& working, const ItemId& field, const uint8_t* key, uint32_t length,
                     uint32_t records, store::VrtlRef set, store::VrtlRef frequency, store::VrtlRef offsets);

// ---- Progress of the session ----

// Reports to the client at most every 100 ms (by the clock, wrap-around
// safe); a 0 answer raises class 1, message 4195.
class IndexProgress {
 public:
  explicit IndexProgress(srv::ProgressFn callback = nullptr, intptr_t client = 0,
                         sys::Clock& clock = sys::SystemClock())
      : callback_(callback), client_(client), clock_(clock), last_(clock.Ticks()) {}

  void Report(const char* code, uint32_t percent);

 private:
  srv::ProgressFn callback_;
  intptr_t client_;
  sys::Clock& clock_;
  uint32_t last_;  // ticks of the last call of the client
};

}  // namespace kelto::query
