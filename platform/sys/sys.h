// The platform base: the services that the system's code expects of its
// operating system, built on Linux. Each concern has its own header in this
// folder; this header only gathers them.
#pragma once

#include "platform/sys/last_error.h"
#include "platform/sys/format_message.h"
#include "platform/sys/text1252.h"
#include "platform/sys/locale.h"
#include "platform/sys/ticks.h"
#include "platform/sys/threads.h"
#include "platform/sys/sync.h"
#include "platform/sys/module.h"
#include "platform/sys/process.h"
#include "platform/sys/file.h"
#include "platform/sys/le_bytes.h"
