// The log-driver record of an infobase file. A log driver is a library listed
// under "SOFTWARE\Kelto\4\Server\LogDrivers" that follows an infobase's life;
// when a record is attached to a file, closing the file tells the driver
// through its Log_CloseInfobase with the driver's own infobase handle.
#pragma once

#include <memory>

namespace kelto::store {

// The driver's export, called with the driver's infobase handle.
using LogCloseInfobaseFn = void (*)(void* infobase_handle);

struct LogDriverRecord {
  LogCloseInfobaseFn close_infobase = nullptr;  // the driver's Log_CloseInfobase
  void* infobase_handle = nullptr;              // the driver's handle for the file
};

// When a record is attached, calls the driver's Log_CloseInfobase with its
// infobase handle and frees the record.
void Log_CloseInfobase(std::unique_ptr<LogDriverRecord>& record);

}  // namespace kelto::store
