// Settings of the page cache.
#include "server/store/src/page_cache_settings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "lib/srvutil/server_mem.h"
#include "lib/srvutil/server_reg.h"
#include "server/store/page_format.h"
#include "server/store/src/swap_file.h"

namespace kelto::store {

namespace {

// Turns the stored byte counts and the machine's usable memory into the page counts that bound the
// cache. Reading collects the settings, with 0 for an absent one, and hands them to a derivation
// that touches no stored state. A missing cache maximum is then written back and the swap file
// gets its folder.
constexpr std::string_view kServerKey = "Software\\Kelto\\4\\Server";

// A value as a decimal byte count of at most 12 characters; 0 when absent
// or not a number.
uint64_t ReadBytes(std::string_view name) {
  char buffer[16] = {};
  uint32_t size = sizeof(buffer);
  if (!srv::ServerReg_QueryValue(srv::kRegBoth, kServerKey, name, buffer, &size)) return 0;
  // Twelve digits stay below 10^12, so the sum below cannot overflow 64 bits.
  buffer[12] = '\0';
  uint64_t v = 0;
  for (const char* p = buffer; *p; ++p) {
    // Digits before the first other character count: "64MB" gives 64, "MB" gives 0.
    if (*p < '0' || *p > '9') return v;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  return v;
}

std::string SwapPathSetting() {
  char buffer[260] = {};
  uint32_t size = sizeof(buffer);
  std::string path;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kServerKey, "SwapPath", buffer, &size)) {
    path = buffer;
  } else {
    const char* env = std::getenv("TEMP");
    if (!env || !*env) env = std::getenv("TMP");
    path = env ? env : "";
    srv::ServerReg_SetValue(srv::kRegBoth, kServerKey, "SwapPath", path);
  }
  // The folder ends in a separator; a trailing backslash stands for one.
  if (!path.empty() && path.back() == '\\') path.back() = '/';
  // An empty path stays empty; with a separator added it would name the root folder.
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace

uint32_t PageCacheSettings_Pages(uint64_t bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(bytes / kPageBytes, 0xFFFFFFFFu));
}

CacheLimits PageCacheSettings_Derive(uint64_t u, const CacheValues& v) {
  // 64-bit throughout: the byte counts of a large machine do not fit 32
  // bits, and page counts are capped where they are stored.
  const uint64_t u_pages = u / kPageBytes;
  auto pages = [](uint64_t value, uint64_t fallback) {
    // The fallback is already in pages. Only 0 selects it, so a setting smaller than one page
    // gives 0 pages.
    return value ? value / kPageBytes : fallback;
  };
  const uint64_t max_ram = pages(v.max_ram, u / 5120);
  // The floors of 20 and 10 pages both take over below 8,192,000 usable bytes.
  const uint64_t min_read = pages(v.min_read, std::max<uint64_t>(u / 409600, 20));
  const uint64_t min_write = pages(v.min_write, std::max<uint64_t>(u / 819200, 10));
  // The half-of-memory bound comes last and also overrides the floor and a configured value: with
  // 30 usable pages the fallback is 20, the result 15.
  const uint64_t max_write =
      std::min(pages(v.max_write, std::max<uint64_t>(u_pages * 5 / 100, 20)), u_pages / 2);
  const uint64_t max_cache = pages(v.max_cache, max_ram * 9 / 10);
  auto cap = [](uint64_t p) { return static_cast<uint32_t>(std::min<uint64_t>(p, 0xFFFFFFFFu)); };
  CacheLimits l;
  l.memory_limit = cap(max_ram);
  l.read_minimum = cap(min_read);
  l.write_minimum = cap(min_write);
  l.write_maximum = cap(max_write);
  l.max_cache_limit = cap(max_cache);
  // Only this limit is held to nine tenths of memory: with 1000 usable pages and a maximum of 2000
  // it is 900, while max_cache_limit stays 2000.
  l.cache_limit = cap(std::min(max_cache, u_pages * 9 / 10));
  return l;
}

CacheLimits PageCacheSettings_Read() {
  CacheValues v;
  v.max_ram = ReadBytes("MaxRAMUsage");
  v.min_read = ReadBytes("MinReadCacheBytes");
  v.min_write = ReadBytes("MinWriteCacheBytes");
  v.max_write = ReadBytes("MaxWriteCacheBytes");
  v.max_cache = ReadBytes("MaxCacheBytes");
  const CacheLimits limits = PageCacheSettings_Derive(srv::ServerMem_UsableRam(), v);
  // Once stored, the default reads back as a configured value and no longer follows the memory
  // size. The product is formed in 64 bits because the bytes may exceed 32.
  if (!v.max_cache)
    srv::ServerReg_SetValue(srv::kRegBoth, kServerKey, "MaxCacheBytes",
                       std::to_string(uint64_t{limits.max_cache_limit} * kPageBytes));
  SwapFile_SetPath(SwapPathSetting());
  return limits;
}

}  // namespace kelto::store
