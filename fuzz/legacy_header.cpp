// 3.x header pages over any bytes: the input is written as a file and opened
// read only (recognition, block checks with repair from the backup, the
// state, info and information blocks, the user page). Damage must give one
// of the header's messages, never an access outside a block or a hang.
//
// Input: the file, up to 4 pages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_data_file.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path root =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir = (root / "kelto_fuzz_v3header_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  g_path = dir + "/input.nfo";
  static std::string folder = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::legacy;
  if (size > 4 * 4096) return 0;
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    V3DataFile df;
    V3OpenOptions o;
    o.opener_key = kV3OpenerKey;
    df.Open(g_path, kV3ReadOnly, o);
    df.Refresh();
  } catch (const kelto::srv::ServerError& e) {
    switch (e.message_id()) {
      case 4102: case 4127: case 4129: case 4169: case 4170: case 4171: case 4172: case 4173: case 4174:
        break;
      default:
        std::abort();
    }
  }
  return 0;
}
