// A backup log over any bytes: opening it checks its header against the
// infobase and slot it should belong to, and reading it back hands out whole
// entries only, each inside the log and at most a page long, or stops with a
// clear error. Cut anywhere, the log reads back a prefix of what it read
// whole: the entries that end before the cut.
//
// Input: two option bytes, then the log file.
//   byte 0 bits 0-1  owner: the header's own identity and slot (so that the
//                    header check passes), another slot, another identity,
//                    or both others
//   byte 0 bits 2-7 and byte 1: the cut, as a position from the end of the
//                    whole entries read (0 to 16383 bytes back)
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/store/backup_log.h"

namespace {

using namespace kelto;
using namespace kelto::store;

constexpr size_t kMaxInput = 64 * 1024;

std::string g_name;  // the log's mask in the harness's own folder

struct LogEntry {
  uint16_t kind;
  uint32_t value;
  std::vector<uint8_t> data;
  bool operator==(const LogEntry&) const = default;
};

class Collect final : public BackupEntrySink {
 public:
  void Entry(uint16_t kind, uint32_t value, std::span<const uint8_t> data) override {
    if (data.size() > kBackupMaxData) std::abort();
    entries.push_back({kind, value, std::vector<uint8_t>(data.begin(), data.end())});
  }
  std::vector<LogEntry> entries;
};

bool Expected(const srv::ServerError& e) {
  switch (e.message_id()) {
    case kMsgBackupForeign:  // another infobase's or slot's log
    case kMsgBadBackup:  // an entry longer than a page
      return true;
    default:
      return false;
  }
}

// Reads the whole log: the entries, or false on a clear error.
bool ReadAll(BackupLog& log, std::vector<LogEntry>& out) {
  Collect sink;
  try {
    BackupLog_Read(log, kBackupHeaderBytes, sink, 0, 0xFFFF);
  } catch (const srv::ServerError& e) {
    if (!Expected(e)) std::abort();
    return false;
  }
  out = std::move(sink.entries);
  return true;
}

uint64_t EndOfEntries(const std::vector<LogEntry>& entries) {
  uint64_t end = kBackupHeaderBytes;
  for (const LogEntry& e : entries) end += kBackupEntryHeadBytes + e.data.size();
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  std::string folder = (std::filesystem::temp_directory_path() / "kelto_fuzz_log_XXXXXX").string();
  if (!mkdtemp(folder.data())) std::abort();
  g_name = folder + "/base.???";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const uint8_t owner = data[0] & 3;
  const uint64_t cut_back = (static_cast<uint64_t>(data[0] >> 2) << 8) | data[1];
  const std::vector<uint8_t> file(data + 2, data + size);
  std::string path = g_name;
  path.replace(path.size() - 3, 3, "000");
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  std::array<uint8_t, 16> identity{};
  uint16_t slot = 2;
  if (file.size() >= kBackupHeaderBytes) {
    std::memcpy(identity.data(), file.data() + 80, 16);
    slot = static_cast<uint16_t>(file[96] | (file[97] << 8));
  }
  if (owner & 1) slot ^= 1;
  if (owner & 2) identity[15] ^= 0x80;

  BackupLog log;
  uint32_t number = 0;
  try {
    BackupLog_Open(log, g_name, &number, slot, identity);
  } catch (const srv::ServerError& e) {
    if (!Expected(e)) std::abort();
    return 0;
  }
  if (log.Tell() < kBackupHeaderBytes) std::abort();  // an empty file got its header
  std::vector<LogEntry> whole;
  if (!ReadAll(log, whole)) return 0;
  const uint64_t end = EndOfEntries(whole);
  if (end > log.Tell()) std::abort();

  // Cut the log and read it again.
  const uint64_t cut = end > kBackupHeaderBytes + cut_back ? end - cut_back : kBackupHeaderBytes;
  BackupLog_Truncate(log, cut);
  std::vector<LogEntry> part;
  if (!ReadAll(log, part)) std::abort();  // the entries before the cut read once already
  size_t expected = 0;
  for (uint64_t at = kBackupHeaderBytes; expected < whole.size(); ++expected) {
    at += kBackupEntryHeadBytes + whole[expected].data.size();
    if (at > cut) break;
  }
  if (part.size() != expected || !std::equal(part.begin(), part.end(), whole.begin())) std::abort();
  BackupLog_Close(log, true);
  return 0;
}
