// What the query exports (queries.cpp) and the binder exports (binders.cpp)
// share: engine hit lists made by queries, a query result applied to a
// binder, the parse of a query text over the infobase's names, and the
// query objects of interactive and asynchronous queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/legacy/ktsrv3/ktsrv3_pages.h"
#include "server/legacy/v3_evaluate.h"
#include "server/legacy/v3_query.h"

namespace kelto::legacy {

// A new engine hit list made by evaluating the nodes (0xa03) with the
// partition's level id; an empty one without nodes.
V3ListRef V3List_Run(InfobaseHandle& handle, uint32_t partition, std::vector<V3QueryNode>* nodes,
                     const V3EvalCallback* callback, uint32_t error_at);

// Parses a query text over the infobase's names; an all-zero partition
// becomes the handle's default partition.
std::vector<V3QueryNode> V3Query_ParseText(InfobaseHandle& handle, const std::string& text, uint32_t& partition);

// Applies a query's result to the binder: its highlight terms, its hits
// and the partition's sections, and every page that shows them rebuilt
// and told. A failure leaves the binder as it was.
void V3Binder_Apply(V3Binder& binder, uint32_t partition, const std::string& text, V3ListRef result,
                    std::vector<V3QueryNode> tree, bool changed);

// The synchronous query: parsed, evaluated and applied.
void V3Binder_SetQuery(V3Binder& binder, const std::string& text);

// Destroys the binder's query object (stopping its worker with cancel).
void V3AsyncQuery_Destroy(V3Binder& binder) noexcept;
// Stops every running worker with cancel (the last Srv_Terminate, the
// process's end).
void V3AsyncQuery_StopAll() noexcept;
// Whether an interactive query (one evaluated in its caller's thread, which
// no other thread can stop) runs on a binder of the session: what would
// free its binder must wait for its end. When one does, the session's end
// is noted and made by that query's call once the query is over.
bool V3AsyncQuery_DeferEnd(ServerSession* session) noexcept;

// The binder of a live binder handle; raises 1/1033 otherwise.
V3Binder& BinderOf(api::SrvBinder binder);

}  // namespace kelto::legacy
