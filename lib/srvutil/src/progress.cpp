#include "lib/srvutil/progress.h"

#include <algorithm>

namespace kelto::srv {

int Progress_Report(ProgressRange* range, uint32_t stage_percent, const char* code) {
  // A range without a scale maps onto itself rather than dividing by zero.
  uint32_t scale = range->scale != 0 ? range->scale : 100;
  uint32_t overall = (stage_percent * range->weight / 100 + range->offset) * 100 / scale;
  range->highest = std::max(range->highest, overall);
  if (range->callback == nullptr) return 1;
  return range->callback(range->client, range->highest, code);
}

}  // namespace kelto::srv
