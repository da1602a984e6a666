// The header page and the checked page reads over any file: the input is
// written as an infobase file, opened for change (so that damaged blocks are
// restored from their copies where that is possible), checked, every header
// block read and its tables decoded, and every page read with its check,
// alone and as a walk reads pages ahead.
// Damage must give a server error (not an infobase, a damaged page, a read
// that found too few bytes), never an access outside a buffer; retries wait
// on a clock that moves only when slept on, so they end at once.
//
// Input: the file's bytes (at most 8 pages are read).
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_file.h"
#include "platform/sys/ticks.h"
#include "server/store/header_page.h"
#include "server/store/header_tables.h"

namespace kelto::store {
namespace {

std::string g_path;  // the file each input is written to

template <class Fn>
void Try(Fn&& fn) {
  try {
    fn();
  } catch (const srv::ServerError&) {
    // A damaged file gives an error; that is all the harness asks.
  }
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder and a registry of the harness's own, in memory where the
  // machine has a memory file system (a repaired block is synced).
  const std::filesystem::path root =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir = (root / "kelto_fuzz_header_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);
  kelto::store::g_path = dir + "/input.nfo";
  static std::string folder = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  namespace srv = kelto::srv;
  if (size > 8 * kPageBytes) return 0;
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kelto::sys::ManualClock clock;
  IbFile f;
  f.clock = &clock;
  f.lock_timeout = 300;
  if (srv::ServerFile_Open(f.file, srv::kServerFileShared | srv::kServerFileWrite, g_path) != 0) std::abort();
  Try([&] { IbFile_CheckHeader(f); });
  std::array<uint8_t, kPageBytes> buffer;
  Try([&] { IbFile_ReadBanner(f, std::span<uint8_t, kBannerBytes>(buffer.data(), kBannerBytes)); });
  Try([&] { IbFile_ReadTitleBlock(f, std::span<uint8_t, kTitleBytes>(buffer.data(), kTitleBytes)); });
  Try([&] { IbFile_ReadVersionBlock(f, std::span<uint8_t, kVersionBytes>(buffer.data(), kVersionBytes)); });
  Try([&] { IbFile_ReadIdBlock(f, std::span<uint8_t, kIdBytes>(buffer.data(), kIdBytes)); });
  Try([&] { IbFile_ReadSecurityBlock(f, std::span<uint8_t, kSecurityBytes>(buffer.data(), kSecurityBytes)); });
  Try([&] { IbFile_ReadIdTable(f, std::span<uint8_t, kIdTableBytes>(buffer.data(), kIdTableBytes)); });
  Try([&] { IbFile_ReadStateBlock(f, std::span<uint8_t, kStateBytes>(buffer.data(), kStateBytes)); });
  Try([&] {
    const std::span<uint8_t, kTableBytes> table(buffer.data(), kTableBytes);
    IbFile_ReadTableBlock(f, table);
    BTreeRootTable roots;
    StreamTable streams;
    TableBlock_GetTables(table, &roots, &streams);
    for (uint16_t n = 0; n < 70; ++n) {
      BTreeRootTable_Find(roots, n);
      StreamTable_Find(streams, n);
    }
    for (size_t g = 0; g < kPageGroups; ++g) TableBlock_GroupCounter(table, g);
    TableBlock_GlobalCounter(table);
  });
  const PageNo pages = static_cast<PageNo>((size + kPageBytes - 1) / kPageBytes);
  for (PageNo page = 1; page < pages; ++page) {
    Try([&] { IbFile_ReadPageChecked(f, page, buffer, false, nullptr); });
    Try([&] { IbFile_ReadPageRaw(f, page, buffer); });
  }
  // As a walk reads ahead: the pages after the header in one transfer, each
  // taken as it stands (a refusal is an answer, never an error).
  std::vector<uint8_t> run(8 * kPageBytes);
  const size_t got = srv::ServerFile_Read(f.file, kPageBytes, run) / kPageBytes;
  for (size_t i = 0; i < got; ++i)
    IbFile_AcceptPage(f, static_cast<PageNo>(1 + i), std::span<uint8_t, kPageBytes>(run.data() + i * kPageBytes, kPageBytes));
  return 0;
}
