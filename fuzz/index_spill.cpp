// The index session's temporary files as they are read back: the postings
// file through its reader, and the spill file through the session's replay
// into a next generation and the whole finish that stores its terms.
// Whatever the bytes, reading ends with items or the damaged-text error
// (class 1), never reads past what was written, never loops for ever, and
// the session's files are gone once it ends.
//
// Input: byte 0 holds options; bit 0 reads the rest as a postings file (else
// as the records of a spill file); bits 1 to 3, when not 0, put that many
// bytes of the input before the end of the file's first buffer, so that the
// file goes to disk and numbers meet the buffer's end; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/query/index_files.h"
#include "server/query/index_session.h"
#include "server/store/memory_container.h"

namespace kelto::query {
namespace {

constexpr size_t kMaxInput = 1 << 14;
std::string g_dir;

void Require(bool promise) {
  if (!promise) std::abort();
}

// Bytes of valid items that come before the input so that `before` bytes of
// it go into the first buffer.
size_t PaddingFor(size_t written, unsigned before) {
  const size_t at = SpillFile::kBufferBytes - before;
  return at > written ? at - written : 0;
}

void ReadPostings(const uint8_t* data, size_t size, unsigned before) {
  SpillFile f(kPostingsMask);
  if (before != 0) {
    // One record of one component, then the next ones as the byte 0.
    f.PutByte(1);
    f.PutByte(5);
    for (size_t i = PaddingFor(2, before); i > 0; --i) f.PutByte(0);
  }
  f.PutBytes({data, size});
  f.Rewind();
  PostingsReader reader(f);
  try {
    for (PostingItem item; reader.Next(&item);) {
      if (item.kind == PostingItem::kRecord)
        Require(item.record.count >= 1 && item.record.count <= store::kTumblerMaxComponents);
      Require(f.position() <= f.size());
    }
  } catch (const srv::ServerError& e) {
    Require(e.error_class() == srv::kErrGeneral);
  }
}

void ReplaySpill(const uint8_t* data, size_t size, unsigned before) {
  IndexSessionOptions options;
  options.budget = kSessionTermOverhead + 17 + 2 + 4;  // one term of one byte
  std::unique_ptr<IndexSession> s = IndexSession::Start(options, 1);
  Require(s != nullptr);
  store::Tumbler record{};
  record.count = 1;
  record.c[0] = 1;
  s->BeginRecord(record);
  const ItemId text{{1, 0, 0, 1}};
  s->AddText(false, text, reinterpret_cast<const uint8_t*>("a"), 1, 1);
  s->AddText(false, text, reinterpret_cast<const uint8_t*>("b"), 1, 2);  // spill mode from here
  Require(s->spilling() && s->spill() != nullptr);
  SpillFile& spill = *s->spill();
  // Codes 'G' and above are skipped by the replay.
  for (size_t i = before != 0 ? PaddingFor(size_t(spill.size()), before) : 0; i > 0; --i) spill.PutByte('G');
  spill.PutBytes({data, size});
  store::MemoryContainer working;
  try {
    s->Finish(working);
  } catch (const srv::ServerError& e) {
    Require(e.error_class() == srv::kErrGeneral);
  }
}

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path root =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir = (root / "kelto_fuzz_index_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  kelto::query::g_dir = dir;
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);
  unsetenv("TMP");
  setenv("KELTO_USABLE_RAM", std::to_string(uint64_t{256} << 20).c_str(), 1);
  // The server state (its page cache) for the process, as a server's
  // library attach makes it.
  kelto::srv::ServerState_InitGlobal();
  kelto::srv::ServerState_AttachProcess();
  kelto::srv::ServerState_AttachThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::query;
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t options = data[0];
  const unsigned before = (options >> 1) & 7;
  if (options & 1) {
    ReadPostings(data + 1, size - 1, before);
  } else {
    ReplaySpill(data + 1, size - 1, before);
  }
  // The files went with their owners.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(g_dir, ignored))
    Require(entry.path().filename() == "registry");
  return 0;
}
