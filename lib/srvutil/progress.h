// Progress reporting: a long operation reports the percent of its current
// stage, which a ProgressRange maps into the overall range of the whole
// operation before the client's callback sees it. The callback never sees a
// smaller figure than it saw before; it answers 0 to cancel.
#pragma once

#include <cstdint>

namespace kelto::srv {

// Client value, overall percent, code text ("PC-01-00000", "Commit-TP1", ...).
using ProgressFn = int (*)(intptr_t client, uint32_t percent, const char* code);

struct ProgressRange {
  ProgressFn callback = nullptr;  // the client's callback, or none
  intptr_t client = 0;            // passed back to the callback
  uint32_t highest = 0;           // highest overall percent reported so far
  uint32_t scale = 100;           // divisor of the overall range
  uint32_t offset = 0;            // start of this stage within the overall range
  uint32_t weight = 100;          // size of this stage within the overall range
};

// overall = (stage x weight / 100 + offset) x 100 / scale; the callback gets
// the highest overall value so far. The callback's answer, 1 without one.
int Progress_Report(ProgressRange* range, uint32_t stage_percent, const char* code);

}  // namespace kelto::srv
