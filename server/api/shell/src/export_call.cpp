// Locations 4000-4009.
#include "server/api/shell/export_call.h"

namespace kelto::api {

// Formatting the text may itself raise, and an exception leaving a noexcept function would end the
// process; the catch still gives the caller its class, whatever the buffer then holds.
int32_t ExportCall_OutOfMemory(std::span<char> buffer) noexcept {
  try {
    return srv::ServerError_Format(buffer, srv::kErrGeneral, srv::kNoSysError, 4000, kMsgNoMemory);
  } catch (...) {
    return srv::kErrGeneral;
  }
}

int32_t ExportCall_Unexpected(std::span<char> buffer) noexcept {
  try {
    return srv::ServerError_Format(buffer, srv::kErrGeneral, srv::kNoSysError, 4001, kMsgCheckBug,
                                   "", 0u);
  } catch (...) {
    return srv::kErrGeneral;
  }
}

}  // namespace kelto::api
