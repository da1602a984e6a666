// The index update of an open infobase: the records whose text was written
// since the last update (the infobase container's sets 4 and 5) are scanned
// into an index session, the old texts of rewritten records (text-change
// items) mark the terms they had, the session writes every term as items,
// the cumulative level sets are rebuilt, and the result becomes part of the
// infobase in one commit. The first update works in the infobase
// container's own level; once an index exists (the container has its
// size-code stream, numbered stream 2) an update works in a child level
// over it, whose save merges the new postings with the old. Where the
// infobase container is itself the change container (the exclusive level
// 4), its open level is the user's and may hold unsaved work: every update
// there works in a child level (an inner level of the container's private
// cache could not be undone), the update's result stays merged into the
// user's level, and the user's next save writes both (a rollback drops
// both, and the records wait for the index again).
//
// Progress goes to the callback as stage codes with the overall percent:
// "UI-01" (0), "UP-01-%07lu" ... "UP-100", "PA-00", "PA-01", "PA-01-%07lu"
// ... "PA-100", "AMU-00", "AMU-100", the session's codes, "GFS-00",
// "GFS-100", "MRG-00", the save's codes, "MRG-100", "CF-100", the commit's
// codes, "CM-00", "UI-Complete" (100). A 0 answer to any of them before
// the merge cancels the update (class 1, message 4195) and leaves the
// infobase as it was.
#pragma once

#include <cstdint>

#include "lib/srvutil/progress.h"
#include "server/api/infobase/infobase.h"

namespace kelto::api {

// Where "ReservedMem" (kilobytes kept free for the rest of the system while
// the session works) is read; a missing value is created as "1024".
inline constexpr char kIndexRegistryPath[] = "SOFTWARE\\Kelto\\4\\Server\\Index";
inline constexpr char kIndexReservedMem[] = "ReservedMem";
// The infobase's heading switch (a number setting, stored): 0 leaves
// heading text out of its level's words; missing or any other value, the
// text between a record's heading marks is indexed as one value of the
// record's level item, its words also as plain words.
inline constexpr char kIndexHeadingsSetting[] = "ixh";
inline constexpr uint32_t kMsgRecordOpen = 4197;  // "A record or object is currently open. ..."

struct IndexUpdateOptions {
  // The session's memory for its terms; 0: the machine's usable memory less
  // the reserve. Tests give a tiny one to reach the spill paths.
  uint64_t session_budget = 0;
};

// Brings the infobase's index up to date or raises: class 1, message 4197,
// while records or objects are open; 4195 on a cancel; any other failure
// passes on. On every failure the working level's changes are dropped, the
// session's temporary files deleted and the page cache's limit put back.
void Index_Update(Zezuvaze& infobase, srv::ProgressFn progress = nullptr, intptr_t client = 0,
                  const IndexUpdateOptions& options = {});

}  // namespace kelto::api
