// Compressed text streams. Locations 2940-2959.
#include "server/store/text_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"

namespace kelto::store {
namespace {

using compress::CompressError;
using compress::CompressionType;
using compress::DictionarySize;

// Each thread compresses with coders of its own, so that no compression
// waits for another thread's: one for texts alone (the trial and mode 1),
// and one that keeps its state after the preset (mode 2), so that the
// preset is not coded again for every text.
struct Coders {
  compress::Imploder alone;
  compress::Imploder after_preset;
};

Coders& ThreadCoders() {
  thread_local Coders coders;
  return coders;
}

// Errors raised inside the coder's callbacks (a page that cannot be read or
// written) are carried past the coder and raised again as they were.
class CallbackError {
 public:
  template <class F>
  auto Guard(F f, decltype(f()) failed) -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      error_ = std::current_exception();
      return failed;
    }
  }
  void RaiseIfAny() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;  // the first error caught, or null
};

[[noreturn]] void NotCompressed(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgTextNotCompressed);
}

[[noreturn]] void NotDecompressed(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgTextNotDecompressed);
}

// Reads a span, then a reader, as one input.
class TextSource {
 public:
  TextSource(std::span<const uint8_t> first, std::span<const uint8_t> second, VrtlReader* rest)
      : first_(first), second_(second), rest_(rest) {}

  std::ptrdiff_t operator()(std::span<uint8_t> out) {
    for (std::span<const uint8_t>* part : {&first_, &second_}) {
      if (!part->empty()) {
        const size_t n = std::min(out.size(), part->size());
        std::memcpy(out.data(), part->data(), n);
        *part = part->subspan(n);
        return static_cast<std::ptrdiff_t>(n);
      }
    }
    return rest_ ? static_cast<std::ptrdiff_t>(rest_->Read(out.data(), out.size())) : 0;
  }

 private:
  std::span<const uint8_t> first_;   // left of the first part
  std::span<const uint8_t> second_;  // left of the second part
  VrtlReader* rest_;                 // the rest, or null
};

// The expansion of a compressed preset, made once per preset in the
// process and kept: a mode-2 stream begins with the preset's compressed
// bytes, and its expansion starts after the last of their codes instead of
// expanding the preset again for every text. Null when the preset does not
// expand (the stream is then expanded whole, and fails as it would).
std::shared_ptr<const compress::ExplodeStart> PresetStart(std::span<const uint8_t> compressed_preset) {
  // A thread asks for the one it used last, mostly.
  thread_local std::shared_ptr<const compress::ExplodeStart> last;
  const auto same = [&](const compress::ExplodeStart& s) {
    return std::equal(compressed_preset.begin(), compressed_preset.end(), s.stream().begin(), s.stream().end());
  };
  if (last && same(*last)) return last;
  static std::mutex lock;
  static std::vector<std::shared_ptr<const compress::ExplodeStart>> made;  // the presets met, newest last
  constexpr size_t kKept = 16;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& s : made) {
    if (same(*s)) return last = s;
  }
  std::shared_ptr<const compress::ExplodeStart> start = compress::ExplodeStart::Make(compressed_preset);
  if (!start) return nullptr;
  if (made.size() == kKept) made.erase(made.begin());
  made.push_back(start);
  return last = start;
}

}  // namespace

// ---- The preset ----

PresetBytes Preset_FromGoWords(std::string_view table) {
  PresetBytes preset{};
  size_t p = kPresetBytes - 1;
  size_t at = 0;
  while (at < table.size()) {
    const size_t end = table.find('\0', at);
    if (end == std::string_view::npos) break;  // an unterminated word is no word
    const size_t length = end - at;
    if (length == 0 || length + 2 >= p) break;
    std::memcpy(preset.data() + p - length, table.data() + at, length);
    preset[p] = ' ';
    p -= length + 1;
    at = end + 1;
  }
  return preset;
}

std::vector<uint8_t> Preset_Compress(std::span<const uint8_t> preset) {
  std::vector<uint8_t> out;
  if (compress::Implode(preset, {CompressionType::kAscii, DictionarySize::k4096}, out) != CompressError::kOk) {
    NotCompressed(2940);
  }
  return out;
}

InfobasePreset::InfobasePreset(Container& container, const GoWordsSource& go_words) {
  const VrtlRef stored = container.GetStreamRef(kPresetStreamNumber);
  if (stored.page != 0) {
    VrtlReader reader;
    reader.Open(container, stored, kCompressionStreamType);
    reader.Read(preset_.data(), preset_.size());
  } else if (go_words) {
    preset_ = Preset_FromGoWords(go_words());
  }
}

std::span<const uint8_t> InfobasePreset::GetCompressedPreset() {
  if (compressed_.empty()) compressed_ = Preset_Compress(preset_);
  return compressed_;
}

uint32_t InfobasePreset::GetCompressedPresetSize() {
  return static_cast<uint32_t>(GetCompressedPreset().size());
}

// ---- CompressedTextWriter ----

CompressedTextWriter::~CompressedTextWriter() {
  try {
    EndOverflow();
  } catch (...) {
    // The change stays for the enclosing level's rollback.
  }
}

void CompressedTextWriter::Open(Container& container, int type, int mode, std::span<const uint8_t> preset,
                                std::span<const uint8_t> compressed_preset) {
  if (mode < kTextModeStored || mode > kTextModePreset) NotCompressed(2941);
  EndOverflow();
  stream_.Create(container, type);
  container_ = &container;
  if (mode == kTextModePreset && (preset.size() != kPresetBytes || compressed_preset.size() < 2)) {
    mode = kTextModeImplode;
  }
  mode_ = mode;
  preset_ = mode == kTextModePreset ? preset : std::span<const uint8_t>();
  compressed_preset_ = mode == kTextModePreset ? compressed_preset : std::span<const uint8_t>();
  marker_ = 255;
  attempted_ = false;
  measured_.reset();
  buffered_ = 0;
  buffer_.reset();
  // Only the bytes written are ever read.
  if (mode != kTextModeStored) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kTextBufferBytes);
  open_ = true;
}

void CompressedTextWriter::StartOverflow() {
  Container& scratch = *container_->scratch();
  scratch.Begin();
  scratch_ = &scratch;
  overflow_ = std::make_unique<VrtlWriter>();
  overflow_->Create(scratch, kScratchStreamType);
}

void CompressedTextWriter::EndOverflow() {
  if (overflow_) {
    overflow_->set_discard(true);  // a closed overflow is deleted by its reader's close
    overflow_.reset();             // an open one by the writer's destructor
  }
  if (Container* scratch = std::exchange(scratch_, nullptr)) scratch->Commit();
}

void CompressedTextWriter::Write(const uint8_t* bytes, size_t n) {
  // Before Open and after Close there is no stream to take the bytes (nor a
  // buffer in modes 1 and 2).
  if (!open_) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2951, kMsgInvalidArgument);
  }
  if (n == 0) return;
  measured_.reset();
  if (mode_ == kTextModeStored) {
    stream_.Write(bytes, n);
    return;
  }
  const size_t k = std::min(n, kTextBufferBytes - buffered_);
  std::memcpy(buffer_.get() + buffered_, bytes, k);
  buffered_ += k;
  if (k == n) return;
  if (!overflow_) StartOverflow();
  overflow_->Write(bytes + k, n - k);
}

double CompressedTextWriter::Measure(CompressionType type) {
  if (mode_ == kTextModeStored || buffered_ == 0) return 1.0;
  // When the trial covers the whole text and mode 1 stores its output, the
  // output is kept for the close instead of being made again.
  const bool keep = mode_ == kTextModeImplode && !overflow_;
  measured_.reset();
  // Otherwise only the size is wanted, and the coder counts it.
  auto kept = keep ? std::make_unique<Measured>() : nullptr;
  size_t out = 0;
  const CompressError result =
      kept ? ThreadCoders().alone.Implode(
                 TextSource({buffer_.get(), buffered_}, {}, nullptr),
                 [&](std::span<const uint8_t> bytes) {
                   out += bytes.size();
                   kept->output.insert(kept->output.end(), bytes.begin(), bytes.end());
                   return true;
                 },
                 {type, DictionarySize::k4096})
           : ThreadCoders().alone.Measure(TextSource({buffer_.get(), buffered_}, {}, nullptr),
                                          {type, DictionarySize::k4096}, &out);
  if (result != CompressError::kOk) NotCompressed(2942);
  if (kept) {
    kept->type = type;
    measured_ = std::move(kept);
  }
  return static_cast<double>(out) / static_cast<double>(buffered_);
}

bool CompressedTextWriter::MeasureReaches(CompressionType type, double ratio) {
  // Mode 1 keeps a whole trial's output for the close: that trial is made
  // whole.
  if (mode_ == kTextModeStored || buffered_ == 0 || (mode_ == kTextModeImplode && !overflow_)) {
    return Measure(type) >= ratio;
  }
  measured_.reset();
  if (std::isnan(ratio)) return false;  // no ratio compares as reaching it
  // The least output size whose ratio, as Measure computes it, is `ratio`
  // or more.
  const double n = static_cast<double>(buffered_);
  double first = std::ceil(ratio * n);
  if (!(first >= 0)) first = 0;  // a negative ratio: every size reaches it
  if (first > n * 2 + 64) return false;  // beyond any output of the buffer
  size_t bound = static_cast<size_t>(first);
  while (bound > 0 && static_cast<double>(bound - 1) / n >= ratio) --bound;
  while (!(static_cast<double>(bound) / n >= ratio)) ++bound;
  bool reaches = false;
  if (ThreadCoders().alone.Reaches(TextSource({buffer_.get(), buffered_}, {}, nullptr),
                                   {type, DictionarySize::k4096}, bound, &reaches) != CompressError::kOk) {
    NotCompressed(2958);
  }
  return reaches;
}

void CompressedTextWriter::Restart() {
  if (attempted_) stream_.Create(*container_, stream_.type());
  attempted_ = true;
}

void CompressedTextWriter::CloseStored() {
  if (!open_ || mode_ == kTextModeStored) return;
  Restart();
  stream_.Write(buffer_.get(), buffered_);
  if (overflow_) {
    overflow_->Close();
    overflow_->Rewind(true);
    stream_.CopyFrom(*overflow_, kVrtlAll);
  }
  attempted_ = false;
  EndOverflow();
  buffer_.reset();
  buffered_ = 0;
  mode_ = kTextModeStored;
}

CompressError CompressedTextWriter::Compress(CompressionType type, bool with_preset,
                                             const compress::WriteCallback& sink) {
  if (overflow_) overflow_->Rewind(true);
  CallbackError caught;
  TextSource source({buffer_.get(), buffered_}, {}, overflow_.get());
  const compress::ReadCallback read = [&](std::span<uint8_t> out) {
    return caught.Guard([&] { return source(out); }, std::ptrdiff_t{-1});
  };
  const compress::WriteCallback write = [&](std::span<const uint8_t> bytes) {
    return caught.Guard([&] { return sink(bytes); }, false);
  };
  const CompressError result =
      with_preset ? ThreadCoders().after_preset.ImplodeAfter(preset_, read, write, {type, DictionarySize::k4096})
                  : ThreadCoders().alone.Implode(read, write, {type, DictionarySize::k4096});
  caught.RaiseIfAny();
  return result;
}

VrtlRef CompressedTextWriter::Close(CompressionType type) {
  if (!open_) return stream_.ref();
  if (mode_ != kTextModeStored) {
    Restart();
    marker_ = 255;
    if (overflow_) overflow_->Close();  // readable from its start
    bool stored = false;
    if (mode_ == kTextModePreset) {
      // Output positions below L that agree with the compressed preset are
      // left out; the first one that differs decides the marker. A
      // difference more than 255 bytes before L cannot be marked: the text
      // goes in mode 1 instead.
      const std::span<const uint8_t> cp = compressed_preset_;
      const size_t length = cp.size();
      size_t compared = 0;  // output bytes matched against cp so far
      bool marked = false;
      bool too_early = false;
      auto mark = [&](size_t at) {
        const size_t m = length - at;
        if (m > static_cast<size_t>(kTextMarkerMax)) return false;
        marker_ = static_cast<uint8_t>(m);
        stream_.PutByte(marker_);
        marked = true;
        return true;
      };
      const compress::WriteCallback sink = [&](std::span<const uint8_t> bytes) {
        if (!marked) {
          const size_t n = std::min(bytes.size(), length - compared);
          const auto diff = std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                                          cp.begin() + static_cast<std::ptrdiff_t>(compared));
          const size_t same = static_cast<size_t>(diff.first - bytes.begin());
          compared += same;
          if (same < n || compared == length) {
            if (!mark(compared)) {
              too_early = true;
              return false;
            }
          }
          bytes = bytes.subspan(same);
        }
        if (!bytes.empty()) stream_.Write(bytes.data(), bytes.size());
        return true;
      };
      const CompressionType preset_type = static_cast<CompressionType>(cp[0]);
      const CompressError result = Compress(preset_type, true, sink);
      if (result == CompressError::kOk && !marked) {
        // The whole output agreed with the start of the compressed preset:
        // the reader feeds exactly that start back.
        too_early = !mark(compared);
      }
      if (result == CompressError::kOk && !too_early) {
        stored = true;
      } else if (!too_early) {
        NotCompressed(2943);
      } else {
        // Nothing was written to the stream before the marker.
        mode_ = kTextModeImplode;
        marker_ = 255;
      }
    }
    if (!stored && measured_ && measured_->type == type) {
      stream_.Write(measured_->output.data(), measured_->output.size());
    } else if (!stored) {
      const CompressError result = Compress(type, false, [&](std::span<const uint8_t> bytes) {
        stream_.Write(bytes.data(), bytes.size());
        return true;
      });
      if (result != CompressError::kOk) NotCompressed(2944);
    }
  }
  // The text stays until the stream is closed, so that a failed close can
  // be tried again.
  const VrtlRef ref = stream_.Close();
  open_ = false;
  attempted_ = false;
  measured_.reset();
  EndOverflow();
  buffer_.reset();
  buffered_ = 0;
  return ref;
}

// ---- RecordTextWriter ----

void RecordTextWriter::Open(Container& container, int type, int mode, std::span<const uint8_t> preset,
                            std::span<const uint8_t> compressed_preset) {
  writer_.Open(container, type, mode, preset, compressed_preset);
  written_ = 0;
  chosen_ = false;
}

void RecordTextWriter::Write(const uint8_t* bytes, size_t n) {
  writer_.Write(bytes, n);
  written_ += n;
  if (!chosen_ && written_ >= kTextBufferBytes) Choose();
}

void RecordTextWriter::Choose() {
  chosen_ = true;
  if (writer_.MeasureReaches(CompressionType::kBinary, kStoreUncompressedRatio)) writer_.CloseStored();
}

VrtlRef RecordTextWriter::Close() {
  if (!chosen_) Choose();
  return writer_.Close(CompressionType::kBinary);
}

// ---- CompressedTextReader ----

namespace {

// Each thread expands with a decoder of its own, whose window is kept from
// stream to stream. An expansion begun while the thread's decoder is busy
// (none does so now) takes a decoder of its own.
struct ThreadExploder {
  compress::Exploder exploder;
  bool busy = false;
};

// The stored stream as the decoder reads it, piece by piece where it lies:
// the bytes fed in place of the left-out compressed preset first (when given),
// then the segments from where the reader stands.
class StreamPieces final : public compress::ExplodeSource {
 public:
  StreamPieces(std::span<const uint8_t> fed, VrtlReader& stream, CallbackError& caught)
      : fed_(fed), stream_(stream), caught_(caught) {}

  bool Next(std::span<const uint8_t>* piece) override {
    if (!fed_.empty()) {
      *piece = std::exchange(fed_, {});
      return true;
    }
    return caught_.Guard(
        [&] {
          *piece = stream_.NextPiece();
          return true;
        },
        false);
  }

 private:
  std::span<const uint8_t> fed_;  // not yet handed over
  VrtlReader& stream_;
  CallbackError& caught_;
};

}  // namespace

CompressedTextReader::~CompressedTextReader() { Reset(); }

void CompressedTextReader::Reset() noexcept {
  if (overflow_) {
    overflow_->set_discard(true);  // its reader's close deletes the chain
    overflow_.reset();
  }
  buffered_ = read_at_ = 0;
  marker_ = 255;
}

void CompressedTextReader::Open(Container& container, VrtlRef ref, int type, int mode,
                                std::span<const uint8_t> compressed_preset) {
  Start(container, ref, type, mode, compressed_preset, false);
}

void CompressedTextReader::OpenNext(Container& container, VrtlRef ref, int type, int mode,
                                    std::span<const uint8_t> compressed_preset) {
  Start(container, ref, type, mode, compressed_preset, true);
}

void CompressedTextReader::Close() {
  Reset();
  stream_.Close();
  mode_ = kTextModeStored;
}

void CompressedTextReader::Start(Container& container, VrtlRef ref, int type, int mode,
                                 std::span<const uint8_t> compressed_preset, bool next) {
  Reset();
  if (mode < kTextModeStored || mode > kTextModePreset) NotDecompressed(2945);
  if (mode == kTextModePreset && compressed_preset.empty()) NotDecompressed(2946);
  mode_ = mode;
  container_ = &container;
  if (next) {
    stream_.OpenNext(container, ref, type);
  } else {
    stream_.Open(container, ref, type);
  }
  if (mode == kTextModeStored) return;
  try {
    Expand(compressed_preset);
  } catch (...) {
    Reset();
    stream_.Close();
    mode_ = kTextModeStored;
    throw;
  }
  // A reader going from stream to stream keeps the page for the next.
  if (!next) stream_.Close();
}

void CompressedTextReader::Keep(std::span<const uint8_t> bytes, size_t* drop, Container** scratch) {
  const size_t skip = std::min(*drop, bytes.size());
  *drop -= skip;
  bytes = bytes.subspan(skip);
  const size_t k = std::min(bytes.size(), kTextBufferBytes - buffered_);
  if (k) std::memcpy(buffer_.get() + buffered_, bytes.data(), k);
  buffered_ += k;
  bytes = bytes.subspan(k);
  if (bytes.empty()) return;
  if (!overflow_) {
    Container& s = *container_->scratch();
    s.Begin();
    *scratch = &s;
    overflow_ = std::make_unique<VrtlWriter>();
    overflow_->Create(s, kScratchStreamType);
  }
  overflow_->Write(bytes.data(), bytes.size());
}

void CompressedTextReader::Expand(std::span<const uint8_t> compressed_preset) {
  std::span<const uint8_t> fed;
  size_t drop = 0;  // expanded bytes that are the preset
  std::shared_ptr<const compress::ExplodeStart> start;
  if (mode_ == kTextModePreset) {
    uint8_t m;
    if (!stream_.GetByte(&m)) NotDecompressed(2947);
    if (m > compressed_preset.size()) NotDecompressed(2948);
    marker_ = m;
    fed = compressed_preset.first(compressed_preset.size() - m);
    drop = kPresetBytes;
    start = PresetStart(compressed_preset);
  }
  // Only the bytes the expansion writes are ever read.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kTextBufferBytes);
  Container* scratch = nullptr;  // the overflow's container, with a change begun on it
  CallbackError caught;
  struct Sink final : compress::ExplodeSink {
    CompressedTextReader& reader;
    CallbackError& caught;
    size_t& drop;
    Container*& scratch;
    Sink(CompressedTextReader& r, CallbackError& c, size_t& d, Container*& s)
        : reader(r), caught(c), drop(d), scratch(s) {}
    bool Write(std::span<const uint8_t> bytes) override {
      return caught.Guard(
          [&] {
            reader.Keep(bytes, &drop, &scratch);
            return true;
          },
          false);
    }
  } sink(*this, caught, drop, scratch);
  StreamPieces pieces(start ? std::span<const uint8_t>() : fed, stream_, caught);
  thread_local ThreadExploder kept;
  std::unique_ptr<compress::Exploder> own;  // when the thread's is busy
  compress::Exploder* exploder = &kept.exploder;
  if (kept.busy) {
    own = std::make_unique<compress::Exploder>();
    exploder = own.get();
  } else {
    kept.busy = true;
  }
  try {
    const CompressError result = start ? exploder->ExplodeFrom(*start, fed.size(), pieces, sink)
                                       : exploder->Explode(pieces, sink);
    if (!own) kept.busy = false;
    caught.RaiseIfAny();
    if (result != CompressError::kOk) NotDecompressed(2949);
    if (drop > 0) NotDecompressed(2950);  // shorter than the preset it must begin with
    if (overflow_) overflow_->Close();    // readable from its start
  } catch (...) {
    if (!own) kept.busy = false;
    if (scratch) {
      Reset();  // the overflow goes before the change ends
      try {
        scratch->Commit();
      } catch (const srv::ServerError&) {
        // Left for the scratch container's rollback.
      }
    }
    throw;
  }
  if (scratch) scratch->Commit();
}

size_t CompressedTextReader::Take(uint8_t* buffer, size_t n) {
  const size_t k = std::min(n, buffered_ - read_at_);
  if (buffer && k) std::memcpy(buffer, buffer_.get() + read_at_, k);
  read_at_ += k;
  if (k == n || !overflow_) return k;
  return k + (buffer ? overflow_->Read(buffer + k, n - k) : overflow_->Skip(n - k));
}

size_t CompressedTextReader::Read(uint8_t* buffer, size_t n) {
  return mode_ == kTextModeStored ? stream_.Read(buffer, n) : Take(buffer, n);
}

size_t CompressedTextReader::Skip(size_t n) {
  return mode_ == kTextModeStored ? stream_.Skip(n) : Take(nullptr, n);
}

}  // namespace kelto::store
