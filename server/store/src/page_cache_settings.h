// The page cache's limits and where they come from (internal to the cache).
#pragma once

#include <cstdint>
#include <string>

namespace kelto::store {

// All limits in pages.
struct CacheLimits {
  uint32_t memory_limit = 0;     // MaxRAMUsage
  uint32_t cache_limit = 0;      // current cache limit
  uint32_t max_cache_limit = 0;  // MaxCacheBytes
  uint32_t read_minimum = 0;     // MinReadCacheBytes
  uint32_t write_minimum = 0;    // MinWriteCacheBytes
  uint32_t write_maximum = 0;    // MaxWriteCacheBytes
};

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
