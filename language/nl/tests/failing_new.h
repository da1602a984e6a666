// Running out of memory on demand in the language services' tests (the
// replacement operator new lives in query_filter_test.cpp): armed with n,
// the allocation that many allocations on from there, on the arming thread,
// throws std::bad_alloc; -1 arms nothing.
#pragma once

namespace kelto::nltest {

extern thread_local long allocationsBeforeFailure;
extern thread_local bool allocationFailed;  // the armed allocation has thrown

}  // namespace kelto::nltest
