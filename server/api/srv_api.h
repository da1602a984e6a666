// The server interface: the Srv_ functions that every server deliverable
// exports alike (the 4.x server KtSrv4, the 3.x server KtSrv3, the local
// server front IbxSrv4 and the fake plug of the tests), with the records and
// constants they exchange. Callers bind the functions by name into an SrvApi
// table (SrvApi_Bind); a server defines them as extern "C" functions.
//
// Conventions of every entry point:
// - A function that can fail returns 0 or an error class (kErr... of
//   lib/srvutil/server_error.h: 1 general, 2 end of data, 3 refused while a
//   query of the process runs, 4 exists, 5 not found, 6 not supported, 7 page
//   out of date, 8 pass phrase, 10 serious, 11 initialisation failed). Its
//   last argument `err` is the caller's 512-byte error buffer, which receives
//   at most 511 characters and a NUL: the message text and its suffix
//   "(location,class)".
// - `cc` (out, may be null) is the change counter of the infobase, filled
//   last, just before `err`.
// - The close and destroy calls and Srv_CloseRecord have no result and no
//   error buffer; they swallow their errors.
// - Nothing but a class and a text crosses this boundary: no exception, and
//   no memory that the caller must free.
// - Handles are opaque and checked by kind: a stale or foreign handle gives
//   class 1 (message 1033), never a crash.
// - Records passed by pointer begin with their size, set by the caller.
//   Records without pointers keep the exact sizes and offsets asserted below;
//   a record with pointers keeps its field order with pointer-sized fields,
//   and its size is sizeof the struct.
//
// The list KELTO_SRV_ENTRIES below is the whole interface, one line per entry
// point; the function types, the table and the binding are made from it.
// Entry points that answer no class are listed apart (KELTO_SRV_PROCS and
// KELTO_SRV_VALUES). Stored in other deliverables' binding: a name or an
// argument list cannot be changed without a compatibility break.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/text/text_records.h"

namespace kelto::api {

// ---- Types of the format records and identifiers (the record-text codec's) ----

using text::CharStyleRecord;
using text::ParaFormatRecord;
using text::tagNFOID;

// ---- Handles ----

struct SrvSessionObject;
struct SrvInfobaseObject;
struct SrvBinderObject;
struct SrvPageObject;
struct SrvRecordObject;
struct SrvObjectObject;
using SrvSession = SrvSessionObject*;
using SrvInfobase = SrvInfobaseObject*;
using SrvBinder = SrvBinderObject*;
using SrvPage = SrvPageObject*;
using SrvRecord = SrvRecordObject*;
using SrvObject = SrvObjectObject*;

// ---- Constants ----

inline constexpr int32_t kSrvVersion = 1024;   // Srv_GetServerVersion, format code of 4.x files
inline constexpr size_t kSrvErrorBytes = 512;  // the error buffer, NUL included
inline constexpr size_t kSrvServerNameBytes = 128;   // out buffer of Srv_GetFullServerName
inline constexpr size_t kSrvPathBytes = 260;         // file and module path buffers
inline constexpr size_t kSrvNameBytes = 128;         // names of items, objects, modules
inline constexpr size_t kSrvPassPhraseBytes = 1024;  // pass-phrase areas of the option records

// Bits of the per-process flags word of a server shell. Bit 4 is the refusal
// that other deliverables see as class 3, message 1032.
inline constexpr uint32_t kSrvProcAsyncAllowed = 0x01;  // asynchronous queries may start threads
inline constexpr uint32_t kSrvProcTerminating = 0x04;   // the last Srv_Terminate is running
inline constexpr uint32_t kSrvProcQueryRunning = 0x10;  // an asynchronous query object exists

// Page-callback kinds (= the page events of the manager).
inline constexpr int32_t kSrvPageInserted = 0;  // value first, flag count
inline constexpr int32_t kSrvPageRemoved = 1;   // value first, flag count
inline constexpr int32_t kSrvPageReset = 2;     // the record set was rebuilt
inline constexpr int32_t kSrvPageChanged = 3;   // (first, count), or (0, -1) for hits only

// Item types of Srv_Iterate, Srv_GetItemID, Srv_AddItem and the style kinds
// of Srv_ReadStyle (1-3).
inline constexpr int32_t kSrvTypeHighlighter = 1;
inline constexpr int32_t kSrvTypeCharStyle = 2;
inline constexpr int32_t kSrvTypeLinkStyle = 3;
inline constexpr int32_t kSrvTypeParaStyle = 4;
inline constexpr int32_t kSrvTypeLevel = 5;
inline constexpr int32_t kSrvTypeField = 6;
inline constexpr int32_t kSrvTypeGroup = 7;
inline constexpr int32_t kSrvTypeBookmark = 8;
inline constexpr int32_t kSrvTypeDestination = 9;
inline constexpr int32_t kSrvTypeFieldTerm = 0x1001;
inline constexpr int32_t kSrvTypeTerm = 0x1002;
inline constexpr int32_t kSrvTypeObject = 0x1003;
inline constexpr int32_t kSrvTypeHighlighterTerm = 0x1004;
inline constexpr int32_t kSrvTypeProperty = 0x1005;
inline constexpr int32_t kSrvTypeChildren = 0x1006;
inline constexpr int32_t kSrvTypeHeading = 0x1007;

// Flags of the Srv_Iterate callback.
inline constexpr int32_t kSrvWalkAtStart = 1;  // the item at the start position
inline constexpr int32_t kSrvWalkFirst = 2;    // first of the list
inline constexpr int32_t kSrvWalkLast = 4;     // last of the list

// ---- Records ----

// Format of a level or paragraph style's basis (24 bytes, no pointers).
struct LevelFormatRecord {
  uint32_t size;   // 24
  uint32_t value;  // based-on kind: 0 none, 1 level, 2 paragraph style
  tagNFOID id;     // what the style or level is based on
};
static_assert(sizeof(LevelFormatRecord) == 24);

// Open options (1040 bytes, no pointers).
struct SrvOpenOptions {
  uint32_t size;                          // 1040
  uint32_t shadow;                        // 0 from callers; reported 1 for a shadow
  uint32_t read_only;                     // open at access level 0, file mode 0
  uint32_t no_raise;                      // never raise access or hold change locks
  char pass_phrase[kSrvPassPhraseBytes];  // at most 1023 characters and a NUL
};
static_assert(sizeof(SrvOpenOptions) == 1040);
static_assert(offsetof(SrvOpenOptions, pass_phrase) == 16);

// Create options. Holds the master's handle, so its size is sizeof the
// struct (1684 bytes on a 32-bit machine).
struct SrvCreateOptions {
  uint32_t size;  // sizeof(SrvCreateOptions)
  uint32_t
      flags;  // 1 shadow, 2 fast phrase index, 4 stop words, 8 index headings, 0x10 from a master
  uint32_t compression;          // 0 none, 1 good, 2 better
  void* master;                  // the open master of a shadow (the server's handle)
  char language[kSrvNameBytes];  // language module name, empty for the default ("plid")
  char reserved[512];            // zero
  uint32_t security;             // 0 none, 1 pass phrase, 2 encryption
  char pass_phrase[kSrvPassPhraseBytes];
};

// Optimisation options (1044 bytes, no pointers).
struct SrvOptimizeOptions {
  uint32_t reserved;                      // 0
  uint32_t flags;                         // 1 change the compression, 4 change the security
  uint32_t compression;                   // 0 none, 1 good, 2 best
  uint32_t table;                         // 0 keep, 1 new good table, 2 new best table
  uint32_t security;                      // 0 none, 1 pass phrase, 2 encryption
  char pass_phrase[kSrvPassPhraseBytes];  // empty: unchanged
};
static_assert(sizeof(SrvOptimizeOptions) == 1044);

// Information record of Srv_GetInfo (1352 bytes, no pointers).
struct SrvInfoRecord {
  uint32_t size;               // 1352
  uint32_t reserved;           // 0
  uint32_t format;             // 1024 for 4.x files
  uint8_t identity[16];        // identity block bytes 0-15 (Nfo_GetID)
  tagNFOID default_partition;  // level id of "idp", zero for none
  char file_name[512];
  char master_file_name[512];  // a shadow's master, else empty
  char revision_date[128];     // from "ird"
  uint32_t modified;           // changes not yet committed
  uint32_t reconcile_needed;
  uint32_t writeable;
  uint32_t owner;         // no phrase required, or the right one given
  uint32_t access_level;  // 0-4
  char module_name[128];  // "plid": the language module's base name
  uint32_t lcid;          // the module's language
  uint32_t code_page;     // 1252
};
static_assert(sizeof(SrvInfoRecord) == 1352);
static_assert(offsetof(SrvInfoRecord, identity) == 12);
static_assert(offsetof(SrvInfoRecord, default_partition) == 28);
static_assert(offsetof(SrvInfoRecord, file_name) == 44);
static_assert(offsetof(SrvInfoRecord, master_file_name) == 556);
static_assert(offsetof(SrvInfoRecord, revision_date) == 1068);
static_assert(offsetof(SrvInfoRecord, modified) == 1196);
static_assert(offsetof(SrvInfoRecord, module_name) == 1216);
static_assert(offsetof(SrvInfoRecord, lcid) == 1344);

// Count record of Srv_GetCount (36 bytes).
struct SrvCountRecord {
  uint32_t size;            // 36
  uint32_t records;         // entries of the page
  uint32_t hit_records;     // records with hits
  uint32_t total;           // partitions of the page, or records when unpartitioned
  uint32_t hit_partitions;  // partitions holding hits, or hit_records
  uint32_t tagged;
  uint32_t checked;  // records in checked branches
  uint32_t reconciled;
  uint32_t unused;
};
static_assert(sizeof(SrvCountRecord) == 36);

// Location record of Srv_GetLocation (28 bytes).
struct SrvLocationRecord {
  uint32_t size;          // 28
  uint32_t hit;           // ordinal (from 1) of the hit nearest the record
  uint32_t hit_relation;  // 0 after the record, 1 in it, 2 before it
  uint32_t record;        // the record's number
  uint32_t unused;
  uint32_t partition;  // ordinal of the nearest partition holding hits
  uint32_t partition_relation;
};
static_assert(sizeof(SrvLocationRecord) == 28);

// Access word of Srv_OpenInfobase(Ex): kSrvAccessTag | rights.
inline constexpr uint32_t kSrvAccessTag = 0x01000000;
inline constexpr uint32_t kSrvRightsMask = 0x00FFFFFF;

// ---- Callbacks ----
// Data words that may carry a pointer are pointer-sized.

// Open callback (master resolution): 0 when a path for the candidate was
// written into out_path (260 bytes).
using SrvOpenProc = int32_t (*)(void* user, const tagNFOID* master_id, const char* master_name,
                                int32_t candidate, char* out_path, int32_t request);
// Progress of long operations: answers 1 to go on, 0 to cancel.
using SrvProgressProc = int32_t (*)(void* data, int32_t percent, const char* text);
using SrvReconcileProgressProc = int32_t (*)(void* data, int32_t percent, intptr_t value);
using SrvConfirmProc = int32_t (*)(void* data, int32_t value, const char* text);
// Page callback of a binder; the answer is not used.
using SrvPageProc = int32_t (*)(void* data, SrvPage page, int32_t kind, int32_t value,
                                int32_t flag);
// Query notifications: 3 level id changed (data2 the 16-byte id), 1 step,
// 2 step point, 0 pass complete (data2 the count).
using SrvQueryProc = int32_t (*)(void* data, int32_t code, intptr_t data2);
using SrvQueryMapProc = int32_t (*)(void* data, int32_t kind, int32_t operands, const char* text,
                                    int32_t count);
// Item walks: 0 stops.
using SrvWalkProc = int32_t (*)(void* data, int32_t flags, const char* name);
using SrvPropertyProc = int32_t (*)(void* data, const tagNFOID* owner, int32_t kind,
                                    const char* name, const void* value, int32_t length);
using SrvParentProc = int32_t (*)(void* data, const tagNFOID* parent, const void* level_record,
                                  const char* text, int32_t length);
// Page records: the encoded bytes of record `index` in pieces, count 0 at the
// end of each record; 0 stops (class 1, message 1029).
using SrvRecordTextProc = int32_t (*)(void* data, int32_t index, const uint8_t* bytes,
                                      int32_t count);
using SrvInfobaseProc = int32_t (*)(void* data, SrvInfobase infobase);
using SrvNameProc = int32_t (*)(void* data, const char* name);
using SrvReportProc = void (*)(void* data, const char* text);

}  // namespace kelto::api

// ---- The entry points ----
// X(result, name, (arguments)). Every entry of KELTO_SRV_ENTRIES returns an
// error class and takes `char* err` last.

#define KELTO_SRV_ENTRIES(X)                                                                       \
  /* A. Library and sessions */                                                                    \
  X(int32_t, Srv_Initialize, (uint32_t language, char* err))                                       \
  X(int32_t, Srv_CreateSession,                                                                    \
    (void* unused1, void* unused2, void* unused3, kelto::api::SrvSession* session, char* err))     \
  X(int32_t, Srv_EnumInfobasesOnVolume,                                                            \
    (kelto::api::SrvSession session, const char* path, kelto::api::SrvInfobaseProc proc,           \
     void* data, char* err))                                                                       \
  X(int32_t, Srv_EnumLanguageModules,                                                              \
    (kelto::api::SrvSession session, kelto::api::SrvNameProc proc, void* data, char* err))         \
  X(int32_t, Srv_GetLanguageModuleInfo,                                                            \
    (kelto::api::SrvSession session, const char* name, char* file, uint32_t* lcid, char* err))     \
  /* B. Open, create, close, save */                                                               \
  X(int32_t, Srv_GetFileVersion, (void* unused, const char* file, char* err))                      \
  X(int32_t, Srv_OpenInfobaseEx,                                                                   \
    (kelto::api::SrvSession session, const char* file, kelto::api::SrvOpenOptions* options,        \
     void* client, kelto::api::SrvOpenProc open_proc, void* open_data, uint32_t* access,           \
     kelto::api::SrvInfobase* infobase, void* reserved8, uint32_t* cc, char* err))                 \
  X(int32_t, Srv_OpenInfobase,                                                                     \
    (kelto::api::SrvSession session, const char* file, kelto::api::SrvOpenOptions* options,        \
     void* client, kelto::api::SrvOpenProc open_proc, void* open_data, uint32_t* access,           \
     kelto::api::SrvInfobase* infobase, uint32_t* cc, char* err))                                  \
  X(int32_t, Srv_CreateInfobase,                                                                   \
    (kelto::api::SrvSession session, const char* file,                                             \
     const kelto::api::SrvCreateOptions* options, kelto::api::SrvOpenProc open_proc,               \
     void* open_data, uint32_t* access, kelto::api::SrvInfobase* infobase, uint32_t* cc,           \
     char* err))                                                                                   \
  X(int32_t, Srv_DestroyInfobase, (kelto::api::SrvSession session, const char* file, char* err))   \
  X(int32_t, Srv_RefreshInfobase, (kelto::api::SrvInfobase infobase, uint32_t * cc, char* err))    \
  X(int32_t, Srv_Commit,                                                                           \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvProgressProc progress, void* data,           \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_Rollback, (kelto::api::SrvInfobase infobase, uint32_t * cc, char* err))           \
  X(int32_t, Srv_GetInfo,                                                                          \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvInfoRecord * info, uint32_t * cc,            \
     char* err))                                                                                   \
  X(int32_t, Srv_SetInfo,                                                                          \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* partition, void* unused,        \
     char* err))                                                                                   \
  X(int32_t, Srv_GetOptions,                                                                       \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvCreateOptions * create,                      \
     kelto::api::SrvOpenOptions * open, uint32_t * cc, char* err))                                 \
  /* C. Records */                                                                                 \
  X(int32_t, Srv_CreateRecord,                                                                     \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvPage page,                                   \
     const kelto::api::tagNFOID* after, kelto::api::SrvRecord* record, int32_t* index,             \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_OpenRecord,                                                                       \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvPage page, const kelto::api::tagNFOID* id,   \
     kelto::api::SrvRecord* record, uint32_t* cc, char* err))                                      \
  X(int32_t, Srv_WriteRecord,                                                                      \
    (kelto::api::SrvRecord record, const uint8_t* bytes, int32_t count, int32_t final_piece,       \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_DestroyRecord,                                                                    \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvPage page, const kelto::api::tagNFOID* id,   \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_GetRecordVersion,                                                                 \
    (kelto::api::SrvPage page, const kelto::api::tagNFOID* id, uint32_t* version, uint32_t* cc,    \
     char* err))                                                                                   \
  /* D. Definitions and named items */                                                             \
  X(int32_t, Srv_ReadStyleName,                                                                    \
    (kelto::api::SrvInfobase infobase, int32_t kind, const char* name, kelto::api::tagNFOID* id,   \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_ReadStyle,                                                                        \
    (kelto::api::SrvInfobase infobase, int32_t kind, const kelto::api::tagNFOID* id, char* name,   \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_AddStyle,                                                                         \
    (kelto::api::SrvInfobase infobase, int32_t kind, const char* name,                             \
     const kelto::api::CharStyleRecord* style, int32_t value, kelto::api::tagNFOID* id,            \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_WriteStyle,                                                                       \
    (kelto::api::SrvInfobase infobase, int32_t kind, const kelto::api::tagNFOID* id,               \
     const kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                           \
  X(int32_t, Srv_ReadParaStyleName,                                                                \
    (kelto::api::SrvInfobase infobase, const char* name, kelto::api::tagNFOID* id,                 \
     kelto::api::LevelFormatRecord* level, kelto::api::ParaFormatRecord* para,                     \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_ReadParaStyle,                                                                    \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, char* name,                 \
     kelto::api::LevelFormatRecord* level, kelto::api::ParaFormatRecord* para,                     \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_AddParaStyle,                                                                     \
    (kelto::api::SrvInfobase infobase, const char* name,                                           \
     const kelto::api::LevelFormatRecord* level, const kelto::api::ParaFormatRecord* para,         \
     const kelto::api::CharStyleRecord* style, int32_t value, kelto::api::tagNFOID* id,            \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_WriteParaStyle,                                                                   \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id,                             \
     const kelto::api::LevelFormatRecord* level, const kelto::api::ParaFormatRecord* para,         \
     const kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                           \
  X(int32_t, Srv_ReadLevelName,                                                                    \
    (kelto::api::SrvInfobase infobase, const char* name, kelto::api::tagNFOID* id, int32_t* depth, \
     kelto::api::LevelFormatRecord* level, kelto::api::ParaFormatRecord* para,                     \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_ReadLevelDepth,                                                                   \
    (kelto::api::SrvInfobase infobase, int32_t depth, char* name, kelto::api::tagNFOID* id,        \
     kelto::api::LevelFormatRecord* level, kelto::api::ParaFormatRecord* para,                     \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_ReadLevel,                                                                        \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, char* name, int32_t* depth, \
     kelto::api::LevelFormatRecord* level, kelto::api::ParaFormatRecord* para,                     \
     kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                                 \
  X(int32_t, Srv_AddLevel,                                                                         \
    (kelto::api::SrvInfobase infobase, const char* name, const kelto::api::tagNFOID* reference,    \
     const kelto::api::LevelFormatRecord* level, const kelto::api::ParaFormatRecord* para,         \
     const kelto::api::CharStyleRecord* style, int32_t value, kelto::api::tagNFOID* id,            \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_WriteLevel,                                                                       \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id,                             \
     const kelto::api::LevelFormatRecord* level, const kelto::api::ParaFormatRecord* para,         \
     const kelto::api::CharStyleRecord* style, uint32_t* cc, char* err))                           \
  X(int32_t, Srv_ReadFieldName,                                                                    \
    (kelto::api::SrvInfobase infobase, const char* name, kelto::api::tagNFOID* id, int32_t* type,  \
     int32_t* options, kelto::api::CharStyleRecord* style, int32_t* picture, uint32_t* cc,         \
     char* err))                                                                                   \
  X(int32_t, Srv_ReadField,                                                                        \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, char* name, int32_t* type,  \
     int32_t* options, kelto::api::CharStyleRecord* style, int32_t* picture, uint32_t* cc,         \
     char* err))                                                                                   \
  X(int32_t, Srv_AddField,                                                                         \
    (kelto::api::SrvInfobase infobase, const char* name, int32_t type, int32_t options,            \
     const kelto::api::CharStyleRecord* style, int32_t picture, int32_t value,                     \
     kelto::api::tagNFOID* id, uint32_t* cc, char* err))                                           \
  X(int32_t, Srv_WriteField,                                                                       \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id,                             \
     const kelto::api::CharStyleRecord* style, int32_t picture, uint32_t* cc, char* err))          \
  X(int32_t, Srv_GetFieldPictures,                                                                 \
    (kelto::api::SrvInfobase infobase, int32_t type, char* text, int32_t size, int32_t* count,     \
     void* unused, char* err))                                                                     \
  X(int32_t, Srv_GetItemID,                                                                        \
    (kelto::api::SrvInfobase infobase, int32_t type, const char* name, kelto::api::tagNFOID* id,   \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_GetItemName,                                                                      \
    (kelto::api::SrvInfobase infobase, int32_t type, const kelto::api::tagNFOID* id, char* name,   \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_AddItem,                                                                          \
    (kelto::api::SrvInfobase infobase, int32_t type, const char* name, int32_t value,              \
     kelto::api::tagNFOID* id, uint32_t* cc, char* err))                                           \
  X(int32_t, Srv_RemoveItem,                                                                       \
    (kelto::api::SrvInfobase infobase, int32_t type, const kelto::api::tagNFOID* id, uint32_t* cc, \
     char* err))                                                                                   \
  X(int32_t, Srv_RenameItem,                                                                       \
    (kelto::api::SrvInfobase infobase, int32_t type, const kelto::api::tagNFOID* id,               \
     const char* new_name, uint32_t* cc, char* err))                                               \
  X(int32_t, Srv_Iterate,                                                                          \
    (kelto::api::SrvInfobase infobase, int32_t type, const char* name, const char* pattern,        \
     const char* start, int32_t count, int32_t direction, kelto::api::SrvWalkProc proc,            \
     void* data, uint32_t* cc, char* err))                                                         \
  X(int32_t, Srv_Find,                                                                             \
    (kelto::api::SrvPage page, int32_t type, const kelto::api::tagNFOID* id, int32_t* index,       \
     int32_t* not_in_page, uint32_t* cc, char* err))                                               \
  /* E. Objects and properties */                                                                  \
  X(int32_t, Srv_GetObjectID,                                                                      \
    (kelto::api::SrvInfobase infobase, const char* object_class, const char* name,                 \
     kelto::api::tagNFOID* id, uint32_t* cc, char* err))                                           \
  X(int32_t, Srv_GetObjectName,                                                                    \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, char* object_class,         \
     char* name, uint32_t* cc, char* err))                                                         \
  X(int32_t, Srv_CreateObject,                                                                     \
    (kelto::api::SrvInfobase infobase, const char* object_class, const char* name,                 \
     const kelto::api::tagNFOID* requested, kelto::api::tagNFOID* id,                              \
     kelto::api::SrvObject* object, uint32_t* cc, char* err))                                      \
  X(int32_t, Srv_OpenObject,                                                                       \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, int32_t flags,              \
     uint32_t* size, kelto::api::SrvObject* object, uint32_t* cc, char* err))                      \
  X(int32_t, Srv_ReadObject,                                                                       \
    (kelto::api::SrvObject object, void* buffer, int32_t length, uint32_t offset, int32_t* read,   \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_WriteObject,                                                                      \
    (kelto::api::SrvObject object, const void* bytes, int32_t length, uint32_t offset,             \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_DestroyObject,                                                                    \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, uint32_t* cc, char* err))   \
  X(int32_t, Srv_RenameObject,                                                                     \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, const char* new_name,       \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_ReadProperty,                                                                     \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* owner, int32_t kind,            \
     const char* name, kelto::api::SrvPropertyProc proc, void* data, uint32_t* cc, char* err))     \
  X(int32_t, Srv_WriteProperty,                                                                    \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* owner, int32_t kind,            \
     const char* name, const void* value, int32_t size, uint32_t* cc, char* err))                  \
  X(int32_t, Srv_RemoveProperty,                                                                   \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* owner, int32_t kind,            \
     const char* name, uint32_t* cc, char* err))                                                   \
  /* F. Binders and pages */                                                                       \
  X(int32_t, Srv_CreateBinder,                                                                     \
    (kelto::api::SrvInfobase infobase, const char* query, int32_t count,                           \
     const char* const* descriptions, kelto::api::SrvPageProc page_proc, void* page_data,          \
     kelto::api::SrvPage* pages, kelto::api::SrvBinder* binder, uint32_t* cc, char* err))          \
  X(int32_t, Srv_AddPage,                                                                          \
    (kelto::api::SrvBinder binder, const char* description, kelto::api::SrvPage* page,             \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_RemovePage, (kelto::api::SrvPage page, void* unused, char* err))                  \
  X(int32_t, Srv_ChangePage,                                                                       \
    (kelto::api::SrvPage page, const char* description, uint32_t* cc, char* err))                  \
  X(int32_t, Srv_GetPageDescription,                                                               \
    (kelto::api::SrvPage page, char* buffer, int32_t size, uint32_t* cc, char* err))               \
  X(int32_t, Srv_GetCount,                                                                         \
    (kelto::api::SrvPage page, kelto::api::SrvCountRecord * count, uint32_t * cc, char* err))      \
  X(int32_t, Srv_GetLocation,                                                                      \
    (kelto::api::SrvPage page, int32_t index, kelto::api::SrvLocationRecord * location,            \
     uint32_t * cc, char* err))                                                                    \
  X(int32_t, Srv_FindLocation,                                                                     \
    (kelto::api::SrvPage page, int32_t kind, int32_t number, int32_t * index, int32_t * relation,  \
     uint32_t * cc, char* err))                                                                    \
  X(int32_t, Srv_GetRecordID,                                                                      \
    (kelto::api::SrvPage page, int32_t index, kelto::api::tagNFOID * id, uint32_t * cc,            \
     char* err))                                                                                   \
  X(int32_t, Srv_FindRecordByID,                                                                   \
    (kelto::api::SrvPage page, const kelto::api::tagNFOID* id, int32_t* index, int32_t* relation,  \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_MapRecord,                                                                        \
    (kelto::api::SrvPage page, int32_t index, kelto::api::SrvPage other, int32_t * other_index,    \
     int32_t * relation, uint32_t * cc, char* err))                                                \
  X(int32_t, Srv_TagRecord,                                                                        \
    (kelto::api::SrvPage page, int32_t flag, int32_t first, int32_t count, uint32_t * cc,          \
     char* err))                                                                                   \
  X(int32_t, Srv_TagChildren,                                                                      \
    (kelto::api::SrvPage page, int32_t index, int32_t flag, uint32_t * cc, char* err))             \
  X(int32_t, Srv_AddChildren,                                                                      \
    (kelto::api::SrvPage page, int32_t index, int32_t all_levels, uint32_t * cc, char* err))       \
  X(int32_t, Srv_RemoveChildren,                                                                   \
    (kelto::api::SrvPage page, int32_t index, uint32_t * cc, char* err))                           \
  X(int32_t, Srv_GetPagePartition,                                                                 \
    (kelto::api::SrvPage page, kelto::api::tagNFOID * level, uint32_t * cc, char* err))            \
  X(int32_t, Srv_GetPagePartitionRange,                                                            \
    (kelto::api::SrvPage page, const kelto::api::tagNFOID* id, int32_t* first, int32_t* count,     \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_EnumParents,                                                                      \
    (kelto::api::SrvPage page, const kelto::api::tagNFOID* id, kelto::api::SrvParentProc proc,     \
     void* data, uint32_t* cc, char* err))                                                         \
  X(int32_t, Srv_ReadPageRecords,                                                                  \
    (kelto::api::SrvPage page, int32_t first, int32_t count, void* unused,                         \
     kelto::api::SrvRecordTextProc proc, void* data, uint32_t* cc, char* err))                     \
  X(int32_t, Srv_LockPageRecords,                                                                  \
    (kelto::api::SrvPage page, int32_t first, int32_t count, uint32_t * cc, char* err))            \
  /* G. Queries */                                                                                 \
  X(int32_t, Srv_ChangeQuery,                                                                      \
    (kelto::api::SrvBinder binder, const char* text, kelto::api::SrvQueryProc proc, void* data,    \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_EnumQueryMap,                                                                     \
    (kelto::api::SrvBinder binder, kelto::api::SrvQueryMapProc proc, void* data, uint32_t* cc,     \
     char* err))                                                                                   \
  X(int32_t, Srv_BeginAsyncQuery,                                                                  \
    (kelto::api::SrvBinder binder, const char* text, kelto::api::SrvQueryProc proc, void* data,    \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_UpdateAsyncQuery,                                                                 \
    (kelto::api::SrvBinder binder, const char* text, uint32_t* cc, char* err))                     \
  X(int32_t, Srv_EndAsyncQuery,                                                                    \
    (kelto::api::SrvBinder binder, int32_t cancel, uint32_t * cc, char* err))                      \
  /* H-L. Index, pass phrases, shadows, maintenance, control files, logs */                        \
  X(int32_t, Srv_UpdateIndex,                                                                      \
    (kelto::api::SrvInfobase infobase, kelto::api::SrvProgressProc progress, void* data,           \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_ChangePassPhrase,                                                                 \
    (kelto::api::SrvInfobase infobase, const char* old_phrase, const char* new_phrase,             \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_ValidateInfobasePassPhrase,                                                       \
    (kelto::api::SrvSession session, const char* file, const char* phrase, uint32_t* flags,        \
     char* err))                                                                                   \
  X(int32_t, Srv_ProcessInfobasePassPhrase,                                                        \
    (kelto::api::SrvSession session, const char* file, void* data, char* err))                     \
  X(int32_t, Srv_ReconcileShadow,                                                                  \
    (kelto::api::SrvInfobase infobase, int32_t mode, int32_t options,                              \
     kelto::api::SrvReconcileProgressProc progress, void* data, uint32_t* cc, char* err))          \
  X(int32_t, Srv_ReconcileRecord,                                                                  \
    (kelto::api::SrvInfobase infobase, const kelto::api::tagNFOID* id, int32_t options,            \
     uint32_t* cc, char* err))                                                                     \
  X(int32_t, Srv_Confirm,                                                                          \
    (kelto::api::SrvInfobase infobase, int32_t mode, kelto::api::SrvConfirmProc proc, void* data,  \
     void* unused, char* err))                                                                     \
  X(int32_t, Srv_Optimize,                                                                         \
    (kelto::api::SrvInfobase infobase, const char* output,                                         \
     const kelto::api::SrvOptimizeOptions* options, kelto::api::SrvProgressProc progress,          \
     void* data, uint32_t* cc, char* err))                                                         \
  X(int32_t, Srv_SetControlFilePaths,                                                              \
    (kelto::api::SrvInfobase infobase, const char* lock_base, const char* backup_base, char* err)) \
  X(int32_t, Srv_GetControlFilePaths,                                                              \
    (kelto::api::SrvInfobase infobase, char* lock_path, char* backup_path, char* err))             \
  X(int32_t, Srv_LogRecord,                                                                        \
    (kelto::api::SrvInfobase infobase, int32_t kind, const kelto::api::tagNFOID* id, uint32_t* cc, \
     char* err))                                                                                   \
  X(int32_t, Srv_LogPageRecords,                                                                   \
    (kelto::api::SrvPage page, int32_t kind, int32_t first, int32_t count, uint32_t * cc,          \
     char* err))

// Entry points without a result: they swallow their errors.
#define KELTO_SRV_PROCS(X)                                                    \
  X(void, Srv_Terminate, ())                                                  \
  X(void, Srv_SetReportFunc, (kelto::api::SrvReportProc proc, void* data))    \
  X(void, Srv_DestroySession, (kelto::api::SrvSession session))               \
  X(void, Srv_SetContentSession, (kelto::api::SrvSession session))            \
  X(void, Srv_Dump, (void* anything))                                         \
  X(void, Srv_DumpNfo, (kelto::api::SrvInfobase infobase))                    \
  X(void, Srv_DumpSession, (kelto::api::SrvSession session))                  \
  X(void, Srv_CloseInfobase, (kelto::api::SrvInfobase infobase))              \
  X(void, Srv_CloseRecord,                                                    \
    (kelto::api::SrvRecord record, kelto::api::tagNFOID * id, int32_t flags)) \
  X(void, Srv_CloseObject, (kelto::api::SrvObject object))                    \
  X(void, Srv_DestroyBinder, (kelto::api::SrvBinder binder))

// Entry points that answer a value of their own.
#define KELTO_SRV_VALUES(X)                                         \
  X(int32_t, Srv_GetServerVersion, ())                              \
  X(int32_t, Srv_GetFullServerName, (const char* name, char* out))  \
  X(void*, Srv_GetClientParam, (kelto::api::SrvInfobase infobase))  \
  X(int32_t, Srv_ValidateSession, (kelto::api::SrvSession session)) \
  X(int32_t, Srv_Validate, (void* anything))

#define KELTO_SRV_ALL(X) KELTO_SRV_ENTRIES(X) KELTO_SRV_PROCS(X) KELTO_SRV_VALUES(X)

// Declarations of the exports, so that a server's definitions are checked
// against the contract.
#define KELTO_SRV_DECLARE(result, name, arguments) result name arguments;
extern "C" {
KELTO_SRV_ALL(KELTO_SRV_DECLARE)
}
#undef KELTO_SRV_DECLARE

namespace kelto::api {

// The function types: Srv_Initialize_Fn and so on.
#define KELTO_SRV_TYPE(result, name, arguments) using name##_Fn = result(*) arguments;
KELTO_SRV_ALL(KELTO_SRV_TYPE)
#undef KELTO_SRV_TYPE

// The bound interface of one server: one pointer per entry point, named as
// the entry point (api.Srv_Initialize(...)).
struct SrvApi {
#define KELTO_SRV_MEMBER(result, name, arguments) name##_Fn name = nullptr;
  KELTO_SRV_ALL(KELTO_SRV_MEMBER)
#undef KELTO_SRV_MEMBER
};

// Looks up one export by name (a module's symbol lookup); null when missing.
using SrvLookup = void* (*)(void* context, const char* name);

// Fills `api` through `lookup`. Answers null when every entry point was
// found, else the name of the first one missing (the table is then partly
// filled and must not be used).
inline const char* SrvApi_Bind(SrvApi* api, SrvLookup lookup, void* context) {
#define KELTO_SRV_BIND(result, name, arguments)                    \
  api->name = reinterpret_cast<name##_Fn>(lookup(context, #name)); \
  if (api->name == nullptr) return #name;
  KELTO_SRV_ALL(KELTO_SRV_BIND)
#undef KELTO_SRV_BIND
  return nullptr;
}

// The table of the entry points linked into the calling program (a server
// tested in its own process, or a fake built in).
inline SrvApi SrvApi_Static() {
  SrvApi api;
#define KELTO_SRV_STATIC(result, name, arguments) api.name = &::name;
  KELTO_SRV_ALL(KELTO_SRV_STATIC)
#undef KELTO_SRV_STATIC
  return api;
}

}  // namespace kelto::api
