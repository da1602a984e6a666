// The page cache's limits and where they come from (internal to the cache).
#pragma once

#include <cstdint>
#include <string>

#include "server/store/page_cache.h"  // CacheLimits

namespace kelto::store {

// Reads the values under "Software\Kelto\4\Server" (the user's root first),
// puts in the defaults derived from the usable memory, and writes back the
// defaults of "SwapPath" and "MaxCacheBytes". Also sets the swap path.
CacheLimits PageCacheSettings_Read();
// Pages of a byte count, capped to what a 32-bit page count holds.
uint32_t PageCacheSettings_Pages(uint64_t bytes);
// The limits for a given usable memory and the values found (0 when absent).
struct CacheValues {
  uint64_t max_ram = 0;        // bytes, 0 when absent
  uint64_t min_read = 0;
  uint64_t min_write = 0;
  uint64_t max_write = 0;
  uint64_t max_cache = 0;
};
CacheLimits PageCacheSettings_Derive(uint64_t usable_bytes, const CacheValues& values);

}  // namespace kelto::store
