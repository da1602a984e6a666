// The log-driver record.
#include "server/store/log_driver.h"

namespace kelto::store {

// Takes the record from its owner first, so the caller's pointer is already null while the
// callback runs.
void Log_CloseInfobase(std::unique_ptr<LogDriverRecord>& record) {
  if (!record) return;
  std::unique_ptr<LogDriverRecord> taken = std::move(record);
  if (taken->close_infobase) taken->close_infobase(taken->infobase_handle);
}

}  // namespace kelto::store
