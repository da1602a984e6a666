// Compressed text streams: record text, and the other long texts the server
// keeps, stored in a variable-length record stream (stream.h) in one of three
// modes. The mode is not stored in the stream; the owner keeps it (for record
// text, the record item's compression mode).
//
// Stored modes (cannot be changed without a compatibility break):
//   0  the text as it is
//   1  the implode output over the text
//   2  one marker byte m, then the implode output over (preset + text)
//      without its first L - m bytes, L being the length of the compressed
//      preset: those left-out bytes are the first L - m bytes of the
//      compressed preset, which the reader feeds back in their place. m is 0
//      when the output began with the whole compressed preset; otherwise the
//      output and the compressed preset first differ at L - m.
//
// Mode 2 primes the coder with the infobase's 2048-byte preset
// (InfobasePreset below), so that even a short record finds copies to make.
// Its gain rests on the output over (preset + text) agreeing with the
// compressed preset up to a point shortly before L, where codes reaching
// across the end of the preset differ. The writer compares every position
// and keeps markers up to 255; when the two differ earlier, the text is
// stored in mode 1 instead and the writer says so (mode()).
//
// CompressedTextWriter keeps the first 4096 bytes of text in memory and the
// rest in a scratch stream, and compresses everything once, at Close.
// CompressedTextReader expands a whole stream at its open, into the same
// layout, and then serves reads and skips. Scratch streams (stream type 11)
// go to the scratch container of the stream's container, inside a change
// (a level) begun on it; the infobase gives its containers its scratch
// child container.
//
// Every thread compresses with coders of its own (kept for the thread's
// life), so compressions take no lock: one codes texts alone, the other
// keeps its state after the preset, which it codes once per preset. A trial
// (Measure) that covers the whole text in mode 1 keeps its output, which
// Close then stores: the text is compressed once. Expansion reads the stored
// segments where they lie, with a decoder each thread keeps (its window made
// once); a mode-2 stream is expanded from where the compressed preset's own
// codes end, from an expansion of the preset made once per preset in the
// process (looked up under a lock of its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/compress/implode.h"
#include "server/store/container.h"
#include "server/store/stream.h"

namespace kelto::store {

/*
** Stored constants: streams already written depend on them.
*/

inline constexpr uint32_t kPresetBytes = 2048;           // the preset's length
inline constexpr size_t kTextBufferBytes = 4096;         // text held in memory; the rest overflows
inline constexpr int kTextMarkerMax = 255;               // largest marker kept in mode 2
inline constexpr uint16_t kPresetStreamNumber = 1;       // numbered stream holding a stored preset
inline constexpr int kCompressionStreamType = 10;        // its stream type ("Compression")
inline constexpr int kScratchStreamType = 11;            // overflow streams

// The modes of a compressed text stream.
inline constexpr int kTextModeStored = 0;
inline constexpr int kTextModeImplode = 1;
inline constexpr int kTextModePreset = 2;

// A trial compression at this ratio or above stores the text uncompressed.
inline constexpr double kStoreUncompressedRatio = 0.8;

/*
** The preset of an infobase.
*/

using PresetBytes = std::array<uint8_t, kPresetBytes>;

// Lays a table of default go words (each zero-terminated, ended by an empty
// word or by the table's end) into 2048 zero bytes from the end: a position
// p starts at 2047; while the next word w fits (length(w) + 2 < p), w is
// copied to end just before p, a space is written at p, and p moves down by
// length(w) + 1. The first word that does not fit ends the laying, and the
// bytes below the last word laid stay zero.
PresetBytes Preset_FromGoWords(std::string_view table);

// The preset's compressed form: implode, ASCII, 4096-byte dictionary, with a
// work area of its own.
std::vector<uint8_t> Preset_Compress(std::span<const uint8_t> preset);

// The default go words of the infobase's language (the language module's
// DEFAULT_GOWORDS table); asked for only when the container has no stored
// preset. The view must stay valid until InfobasePreset's constructor returns.
using GoWordsSource = std::function<std::string_view()>;

// The preset that an open infobase makes once and hands to every mode-2
// writer and reader: 2048 zero bytes, into which the first 2048 bytes of
// the container's numbered stream 1 (type 10) are read when it has one, else
// the default go words are laid. Its compressed form is made on first use.
class InfobasePreset {
 public:
  InfobasePreset(Container& container, const GoWordsSource& go_words);
  InfobasePreset(const InfobasePreset&) = delete;
  InfobasePreset& operator=(const InfobasePreset&) = delete;

  std::span<const uint8_t> GetPreset() const { return preset_; }
  std::span<const uint8_t> GetCompressedPreset();
  uint32_t GetCompressedPresetSize();

 private:
  PresetBytes preset_{};               // the 2048 bytes
  std::vector<uint8_t> compressed_;    // the compressed form, empty until asked for
};

/*
** Writing.
*/

// Calling order: Open, Write any number of times, optionally Measure and then
// CloseStored, Close. Destroyed before Close, it deletes what it wrote.
class CompressedTextWriter {
 public:
  CompressedTextWriter() = default;
  ~CompressedTextWriter();
  CompressedTextWriter(const CompressedTextWriter&) = delete;
  CompressedTextWriter& operator=(const CompressedTextWriter&) = delete;

  // Starts a new stream of `type` in `container`. Mode 2 needs the preset
  // (2048 bytes) and its compressed form; without them it is mode 1.
  void Open(Container& container, int type, int mode, std::span<const uint8_t> preset = {},
            std::span<const uint8_t> compressed_preset = {});
  // Outside Open and Close it raises class 1, message 1033.
  void Write(const uint8_t* bytes, size_t n);
  // compressed size / size of the buffered text (at most its first 4096
  // bytes), compressed alone with `type`; 1.0 in mode 0 or with no text.
  double Measure(compress::CompressionType type);
  // Whether Measure(type) would be `ratio` or more: the same answer, with the
  // trial stopped as soon as it is certain.
  bool MeasureReaches(compress::CompressionType type, double ratio);
  // Stores the text written so far uncompressed; the writer is then in mode
  // 0 and a later Close only ends the stream. Like Close, it may be tried
  // again after it failed (a page out of date): the stream starts afresh.
  void CloseStored();
  // Compresses with `type` (mode 2 with the preset's own type, since the
  // stored difference only exists between outputs of one type) and ends the
  // stream. The reference is also ref() afterwards. A Close that failed
  // may be tried again.
  VrtlRef Close(compress::CompressionType type);

  // The mode the stream is stored in: the mode asked for, 0 after
  // CloseStored, 1 when mode 2 could not keep the difference.
  int mode() const { return mode_; }
  // The marker written in mode 2 (255 until chosen; a valid marker too).
  uint8_t marker() const { return marker_; }
  VrtlRef ref() const { return stream_.ref(); }
  // The stream; after Close it reads what was stored.
  VrtlWriter& stream() { return stream_; }

 private:
  void StartOverflow();
  // A close that failed part way left some of its output in the stream: the
  // next attempt starts the stream again.
  void Restart();
  // Deletes the overflow stream and ends the change begun for it.
  void EndOverflow();
  // Runs the coder over the text (after the preset when given) into `sink`.
  compress::CompressError Compress(compress::CompressionType type, bool with_preset,
                                   const compress::WriteCallback& sink);

  // The output of a trial over the whole text, for Close to store.
  struct Measured {
    compress::CompressionType type;
    std::vector<uint8_t> output;
  };

  VrtlWriter stream_;                          // the stream being written
  Container* container_ = nullptr;             // the stream's container, not owned
  size_t buffered_ = 0;                        // bytes held in buffer_
  std::unique_ptr<uint8_t[]> buffer_;          // the first 4096 bytes of text
  std::unique_ptr<VrtlWriter> overflow_;       // text beyond 4096 bytes, type 11, or null
  Container* scratch_ = nullptr;               // overflow's container while a change is begun on it
  int mode_ = kTextModeStored;                 // 0, 1 or 2
  std::span<const uint8_t> preset_;            // 2048 bytes (mode 2), not owned
  std::span<const uint8_t> compressed_preset_; // L bytes (mode 2), not owned
  uint8_t marker_ = 255;                       // 255 until chosen
  bool open_ = false;                          // between Open and Close
  bool attempted_ = false;                     // a close began writing the text to the stream
  std::unique_ptr<Measured> measured_;         // kept trial output, null when none
};

// The record writers' use of the writer, which decides the mode: the
// infobase's compression setting gives mode 1 or 2, the text is
// trial-compressed once its first 4096 bytes are written (or at its end when
// it is shorter) and stored uncompressed when the ratio is 0.8 or more. The
// trial and the close use compression type 0.
class RecordTextWriter {
 public:
  void Open(Container& container, int type, int mode, std::span<const uint8_t> preset = {},
            std::span<const uint8_t> compressed_preset = {});
  void Write(const uint8_t* bytes, size_t n);
  VrtlRef Close();

  // The record's compression mode once closed.
  int mode() const { return writer_.mode(); }
  CompressedTextWriter& writer() { return writer_; }

 private:
  void Choose();

  CompressedTextWriter writer_;  // the stream
  size_t written_ = 0;           // text bytes written
  bool chosen_ = false;          // the trial was made
};

/*
** Reading.
*/

// Expands at its open; read until destroyed. Its buffers are kept from
// stream to stream, so that a reader opened again and again (one stream
// after another) expands each without allocating.
class CompressedTextReader {
 public:
  CompressedTextReader() = default;
  ~CompressedTextReader();
  CompressedTextReader(const CompressedTextReader&) = delete;
  CompressedTextReader& operator=(const CompressedTextReader&) = delete;

  // Opens a stream written in `mode` (mode 2 with the compressed preset it
  // was written with). A stream that does not expand raises class 1,
  // message 4162, and nothing is kept.
  void Open(Container& container, VrtlRef ref, int type, int mode,
            std::span<const uint8_t> compressed_preset = {});
  // Open for a reader that reads stream after stream of one container: the
  // page where the stream ended stays held after the expansion, and a next
  // stream that begins in it is read there without holding it again
  // (VrtlReader::OpenNext, which says when the page is not used). Close
  // gives the page back; so do the next Open and the destructor.
  void OpenNext(Container& container, VrtlRef ref, int type, int mode,
                std::span<const uint8_t> compressed_preset = {});
  // Bytes delivered (fewer at the end).
  size_t Read(uint8_t* buffer, size_t n);
  // Bytes skipped (fewer at the end).
  size_t Skip(size_t n);
  // Gives back what the reader holds (its page, its overflow stream); it
  // reads nothing more until it is opened again.
  void Close();

  int mode() const { return mode_; }
  uint8_t marker() const { return marker_; }

 private:
  void Start(Container& container, VrtlRef ref, int type, int mode, std::span<const uint8_t> compressed_preset,
             bool next);
  void Expand(std::span<const uint8_t> compressed_preset);
  // Takes expanded bytes: the first `*drop` are the preset's, the next go to
  // the buffer, the rest to the overflow stream (begun in a change on the
  // scratch container, noted in `*scratch`).
  void Keep(std::span<const uint8_t> bytes, size_t* drop, Container** scratch);
  size_t Take(uint8_t* buffer, size_t n);  // reads, or skips with no buffer
  void Reset() noexcept;

  VrtlReader stream_;                        // the stored stream
  Container* container_ = nullptr;           // the stream's container, not owned
  int mode_ = kTextModeStored;               // 0, 1 or 2
  std::unique_ptr<uint8_t[]> buffer_;        // first 4096 expanded bytes (modes 1, 2), kept once made
  size_t buffered_ = 0;                      // bytes in buffer_
  size_t read_at_ = 0;                       // next byte of buffer_ to serve
  std::unique_ptr<VrtlWriter> overflow_;     // expanded text beyond 4096 bytes, or null
  uint8_t marker_ = 255;                     // 255 until read
};

}  // namespace kelto::store
