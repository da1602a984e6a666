// The infobase manager IbxMgr4: the one client library through which every
// deliverable above the servers reaches infobases (the Nfo_ functions). It
// names infobases by locator ("<server/part/part>path"), loads the server
// plugs registered under "SOFTWARE\Kelto\4\Server\ClientPlugs", keeps one
// server session per plug and manager session, and wraps every server handle
// in one of its own. It also carries its own build of the record-text codec
// for the element-stream functions.
//
// Conventions:
// - A function that can fail returns 0 or an error code: a server's class
//   passed through unchanged, or the manager's own (1 with message 1033 for
//   a stale or foreign handle, 5 with message 500 for a server part that no
//   plug serves). The text of the failure becomes the process's last error
//   (Nfo_GetErrorA), suffix included.
// - Handles are opaque and checked by kind; a handle that is not live gives
//   1/1033 and never a crash. Destroying a session destroys what it owns;
//   closing an infobase frees everything held for it.
// - Records passed by pointer begin with their size, set by the caller.
#pragma once

#include <cstdint>

#include "lib/text/text_codes.h"
#include "server/api/srv_api.h"

namespace kelto::mgr {

struct NfoSessionObject;
struct NfoInfobaseObject;
struct NfoBinderObject;
struct NfoPageObject;
using NfoSession = NfoSessionObject*;
using NfoInfobase = NfoInfobaseObject*;
using NfoBinder = NfoBinderObject*;
using NfoPage = NfoPageObject*;

using NfoOpenOptions = api::SrvOpenOptions;      // 1040 bytes
using NfoCreateOptions = api::SrvCreateOptions;  // sizeof: holds a handle
using NfoCountRecord = api::SrvCountRecord;  // 36 bytes
using NfoLocationRecord = api::SrvLocationRecord;  // 28 bytes
using NfoInfoRecord = api::SrvInfoRecord;          // 1352 bytes
using NfoOptimizeOptions = api::SrvOptimizeOptions;  // 1044 bytes
using text::FIFPROC;
using text::tagNFOID;

// The reader of Nfo_ReadFif: the first member of the caller's own
// structure; `read` copies up to `size` bytes into the buffer and answers
// how many (fewer than asked: the text ends).
struct NfoFifReader {
  int32_t (*read)(NfoFifReader* reader, uint8_t* buffer, int32_t size);
};
// The sink of Nfo_BeginWriteFif: the first member of the caller's own
// structure; `write` answers non-zero to accept the bytes.
struct NfoFifSink {
  int (*write)(NfoFifSink* sink, const uint8_t* bytes, int32_t count);
};
// A record-text writer, from Nfo_BeginWriteFif until Nfo_EndWriteFif.
struct NfoFifWriter;

// Progress of long operations: (data, percent 0-100, text), or (data, -1,
// a server message); answers 1 to go on, 0 to cancel.
using NfoProgressProc = api::SrvProgressProc;
using NfoReconcileProgressProc = api::SrvReconcileProgressProc;
using NfoConfirmProc = api::SrvConfirmProc;
// Query notifications: (data, code, data2). Code 1 evaluation started or a
// step done, 3 the level whose count follows (data2 points to its 16-byte
// id), 0 a pass complete (data2 the count). During Nfo_ChangeQueryA the
// answer to code 0 is asked again while it is 1 and cancels unless 0; the
// answer -1 to a step cancels. An asynchronous query ignores the answers.
using NfoQueryProc = int32_t (*)(void* data, int32_t code, intptr_t data2);
// The query map: (data, kind 0 error / 1 term / 2 operator, operands, text,
// hit count or -1), every operator after its operands.
using NfoQueryMapProc = api::SrvQueryMapProc;
// The headings above a record, outermost first: (data, heading record id,
// its level id, text, length); 0 stops.
using NfoParentProc = api::SrvParentProc;
using NfoNameProc = api::SrvNameProc;

// Infobase events: the event number is a kind plus an operation.
inline constexpr uint32_t kNfoEventAdded = 0;
inline constexpr uint32_t kNfoEventRemoved = 1;
inline constexpr uint32_t kNfoEventRenamed = 2;
inline constexpr uint32_t kNfoEventWritten = 3;
inline constexpr uint32_t kNfoEventInfobase = 0x10000;  // 0 committed, 1 property, 2 others' changes
inline constexpr uint32_t kNfoEventCommitted = kNfoEventInfobase;
inline constexpr uint32_t kNfoEventProperty = kNfoEventInfobase + 1;
inline constexpr uint32_t kNfoEventChanged = kNfoEventInfobase + 2;
// The handler of an infobase's events: (data, event, the definition's id or
// null, value), on the thread whose call caused the event.
using NfoEventProc = void (*)(void* data, uint32_t event, const tagNFOID* id, intptr_t value);

// Page events (the server's page-callback kinds, and 4 before a page goes).
inline constexpr int32_t kNfoPageInserted = 0;
inline constexpr int32_t kNfoPageRemoved = 1;
inline constexpr int32_t kNfoPageReset = 2;
inline constexpr int32_t kNfoPageChanged = 3;
inline constexpr int32_t kNfoPageDestroyed = 4;
// The handler of a page's events: (data, event, first index, count).
using NfoPageEventProc = void (*)(void* data, int32_t event, int32_t index, int32_t count);

// The message number of an asynchronous query's notification posts: the
// code is added to it.
inline constexpr uint32_t kNfoAsyncMessage = 0x0400;

inline constexpr int32_t kNfoVersion = 1024;
inline constexpr size_t kNfoErrorBytes = 512;
inline constexpr size_t kNfoLocatorBytes = 512;

}  // namespace kelto::mgr

extern "C" {

// ---- Library ----

// Counted per process: the first call opens the manager's messages for the
// language (with the fallback) and loads every client plug in ascending
// value-name order, initialising each with the language; the first plug
// that fails stops the loop, nothing stays loaded and its text is the last
// error. Later calls only count.
int32_t Nfo_Initialize(uint32_t language);
// The last call destroys every session, terminates and unloads the plugs.
void Nfo_Terminate();
int32_t Nfo_GetLibraryVersion();
// The text of the process's last failure (at most 511 characters).
const char* Nfo_GetErrorA();
// Non-zero when `infobase` is a live infobase handle of the manager.
int32_t Nfo_Validate(void* infobase);
int32_t DllRegisterServer();
int32_t DllUnregisterServer();

// ---- Sessions ----

int32_t Nfo_CreateSession(kelto::mgr::NfoSession* session);
void Nfo_DestroySession(kelto::mgr::NfoSession session);
// The session of an open infobase; null for a handle that is not live.
kelto::mgr::NfoSession Nfo_GetInfobaseSession(kelto::mgr::NfoInfobase infobase);

// ---- Infobases ----

// Opens by file name or locator; a name without a server part is local
// ("<.//>"), and an existing ".nfl" link is replaced by its locator. The
// plug is the first that answers the server part. 0, 5 not found, 8 pass
// phrase needed or wrong, or another code.
int32_t Nfo_OpenInfobaseA(kelto::mgr::NfoSession session, const char* name,
                          kelto::mgr::NfoOpenOptions* options, kelto::mgr::NfoInfobase* infobase);
void Nfo_CloseInfobase(kelto::mgr::NfoInfobase infobase);
// The infobase's locator (buffer of 512 bytes).
int32_t Nfo_GetUILA(kelto::mgr::NfoInfobase infobase, char* locator);
// The infobase's create and open options as its server reports them (each
// may be null; a record's size field must hold its size). The create
// options name the infobase's language module ("plid").
int32_t Nfo_GetOptionsA(kelto::mgr::NfoInfobase infobase, kelto::mgr::NfoCreateOptions* create,
                        kelto::mgr::NfoOpenOptions* open);
// The base name of the infobase's language module (a buffer of 128 bytes,
// or null), the one the word services are loaded by, and its language (or
// null). `reserved` is 0.
int32_t Nfo_GetLocaleA(kelto::mgr::NfoInfobase infobase, char* module, uint32_t* lcid, uint32_t reserved);
// Copies at most `size` bytes of a property (kind 0 of the infobase, owner
// null; kind 1 of the object `owner`) into the buffer, no terminator added,
// and gives the number copied (or null). 2 when there is no such property.
int32_t Nfo_ReadPropertyA(kelto::mgr::NfoInfobase infobase, const kelto::mgr::tagNFOID* owner, int32_t kind,
                          const char* name, void* buffer, int32_t size, int32_t* length);

// ---- Infobases: the rest of the family ----

// Creates the file (options null: the defaults) and leaves it open.
int32_t Nfo_CreateInfobaseA(kelto::mgr::NfoSession session, const char* name,
                            const kelto::mgr::NfoCreateOptions* options, kelto::mgr::NfoInfobase* infobase);
// Saves the pending changes and raises the committed event (0x10000).
int32_t Nfo_CommitA(kelto::mgr::NfoInfobase infobase, kelto::mgr::NfoProgressProc progress, void* data);
// Takes in other users' commits; they then arrive as event 0x10002.
int32_t Nfo_RefreshInfobase(kelto::mgr::NfoInfobase infobase);
// Non-zero while changes are not committed (0 for a handle that is not live).
int32_t Nfo_IsModified(kelto::mgr::NfoInfobase infobase);
int32_t Nfo_IsWriteable(kelto::mgr::NfoInfobase infobase, int32_t* writeable);
int32_t Nfo_IsOpenedAsOwner(kelto::mgr::NfoInfobase infobase, int32_t* owner);
// The rights granted at the open (0 for a handle that is not live).
uint32_t Nfo_GetSecurity(kelto::mgr::NfoInfobase infobase);
// 1024 for a current infobase, below for older ones (0: not live).
int32_t Nfo_GetInfobaseVersion(kelto::mgr::NfoInfobase infobase);
int32_t Nfo_GetID(kelto::mgr::NfoInfobase infobase, kelto::mgr::tagNFOID* id);
// A shadow's master ("<.//>" and its file, 512 bytes), empty otherwise.
// `unused` is null.
int32_t Nfo_GetMasterUILA(void* unused, kelto::mgr::NfoInfobase infobase, char* locator);
// The revision date as text (a buffer of 128 bytes).
int32_t Nfo_GetRevDateA(kelto::mgr::NfoInfobase infobase, char* date);
// The default partition's level: 5 when there is none.
int32_t Nfo_GetDefPartitionID(kelto::mgr::NfoInfobase infobase, kelto::mgr::tagNFOID* level);
int32_t Nfo_SetDefPartitionID(kelto::mgr::NfoInfobase infobase, const kelto::mgr::tagNFOID* level);
int32_t Nfo_ChangePassPhraseA(kelto::mgr::NfoInfobase infobase, const char* old_phrase, const char* new_phrase);
int32_t Nfo_UpdateIndexA(kelto::mgr::NfoInfobase infobase, kelto::mgr::NfoProgressProc progress, void* data);
int32_t Nfo_IsReconcileNeeded(kelto::mgr::NfoInfobase infobase);
int32_t Nfo_ReconcileShadowA(kelto::mgr::NfoInfobase shadow, int32_t mode, int32_t options,
                             kelto::mgr::NfoReconcileProgressProc progress, void* data);
int32_t Nfo_OptimizeA(kelto::mgr::NfoInfobase infobase, const char* output,
                      const kelto::mgr::NfoOptimizeOptions* options, kelto::mgr::NfoProgressProc progress,
                      void* data);
int32_t Nfo_Confirm(kelto::mgr::NfoInfobase infobase, int32_t mode, kelto::mgr::NfoConfirmProc progress,
                    void* data);
// The version of the file that the server part of the name reads (1024 for
// a current file), or a failure's code.
int32_t Nfo_GetFileVersionA(kelto::mgr::NfoSession session, const char* file);
// Calls back once per language module of the server ("<.//>" or "<.>").
int32_t Nfo_EnumLanguageModulesA(kelto::mgr::NfoSession session, const char* server,
                                 kelto::mgr::NfoNameProc proc, void* data);

// ---- Events ----

// Registers a handler of the infobase's events whose number shares a bit
// with `mask` (all ones: every event).
int32_t Nfo_RegisterEventHandler(kelto::mgr::NfoInfobase infobase, uint32_t mask,
                                 kelto::mgr::NfoEventProc handler, void* data, void** registration);
void Nfo_UnregisterEventHandler(void* registration);
// The infobase's suspension word (0: events are delivered).
int32_t Nfo_GetSuspendEvents(kelto::mgr::NfoInfobase infobase);
// Sets it (1, or a value saved from Nfo_GetSuspendEvents); going back to 0
// raises 0x10002 once, since what changed meanwhile was not told.
int32_t Nfo_SetSuspendEvents(kelto::mgr::NfoInfobase infobase, int32_t suspend);
// Appends a handler of the page's events.
int32_t Nfo_RegPageEventHandler(kelto::mgr::NfoPage page, kelto::mgr::NfoPageEventProc handler, void* data,
                                void** registration);
void Nfo_UnregPageEventHandler(void* registration);

// ---- Binders and pages ----
// A page's answers are cached (count, partition, the last location, record
// id and id lookup, the finished records) until its query or description
// changes, it has an event, an asynchronous query ends or other users'
// changes arrive.

int32_t Nfo_CreateBinderA(kelto::mgr::NfoInfobase infobase, const char* query, int32_t count,
                          const char* const* descriptions, kelto::mgr::NfoPage* pages,
                          kelto::mgr::NfoBinder* binder);
// Tells each page's handlers of its end (event 4) first.
void Nfo_DestroyBinder(kelto::mgr::NfoBinder binder);
int32_t Nfo_AddPageA(kelto::mgr::NfoBinder binder, const char* description, kelto::mgr::NfoPage* page);
int32_t Nfo_RemovePage(kelto::mgr::NfoPage page);
int32_t Nfo_ChangePageA(kelto::mgr::NfoPage page, const char* description);
// Null for a handle that is not live.
kelto::mgr::NfoBinder Nfo_GetPageBinder(kelto::mgr::NfoPage page);
kelto::mgr::NfoInfobase Nfo_GetBinderNfo(kelto::mgr::NfoBinder binder);
kelto::mgr::NfoInfobase Nfo_GetBinderPageNfo(kelto::mgr::NfoPage page);
// The binder's query (owned by the manager, valid until the query changes);
// empty for a handle that is not live.
const char* Nfo_GetBinderQueryA(kelto::mgr::NfoBinder binder);
// Evaluates the query on the calling thread (null text: empty). With no
// callback, no query and an empty text it does nothing.
int32_t Nfo_ChangeQueryA(kelto::mgr::NfoBinder binder, const char* text, kelto::mgr::NfoQueryProc proc,
                         void* data);
int32_t Nfo_EnumQueryMapA(kelto::mgr::NfoBinder binder, kelto::mgr::NfoQueryMapProc proc, void* data);
int32_t Nfo_GetCount(kelto::mgr::NfoPage page, kelto::mgr::NfoCountRecord* count);
int32_t Nfo_GetLocation(kelto::mgr::NfoPage page, int32_t index, kelto::mgr::NfoLocationRecord* location);
// The record of the `number`th partition with hits (kind 1) or hit (kind 2);
// 2 beyond the count.
int32_t Nfo_FindLocation(kelto::mgr::NfoPage page, int32_t kind, int32_t number, int32_t* index,
                         int32_t* relation);
int32_t Nfo_GetRecordID(kelto::mgr::NfoPage page, int32_t index, kelto::mgr::tagNFOID* id);
// relation 0 the record is at the index, -1 the entry before it, 1 before
// the first.
int32_t Nfo_FindRecordByID(kelto::mgr::NfoPage page, const kelto::mgr::tagNFOID* id, int32_t* index,
                           int32_t* relation);
int32_t Nfo_FindBookmark(kelto::mgr::NfoPage page, const kelto::mgr::tagNFOID* id, int32_t* index,
                         int32_t* not_in_page);
int32_t Nfo_FindDestination(kelto::mgr::NfoPage page, const kelto::mgr::tagNFOID* id, int32_t* index,
                            int32_t* not_in_page);
int32_t Nfo_GetPagePartition(kelto::mgr::NfoPage page, kelto::mgr::tagNFOID* level);
int32_t Nfo_GetPagePartitionRange(kelto::mgr::NfoPage page, const kelto::mgr::tagNFOID* id, int32_t* first,
                                  int32_t* count);
int32_t Nfo_GetRecordVersion(kelto::mgr::NfoPage page, const kelto::mgr::tagNFOID* id, uint32_t* version);
int32_t Nfo_EnumParentsA(kelto::mgr::NfoPage page, const kelto::mgr::tagNFOID* id,
                         kelto::mgr::NfoParentProc proc, void* data);
// Hands each record of the range to `proc` as elements, element 0 between
// records, text in runs of at most 512 bytes; a zero answer stops. 2 when
// `first` is at or past the end, 3 while a query of the process runs.
int32_t Nfo_ReadPageRecordsA(kelto::mgr::NfoPage page, int32_t first, int32_t count,
                             kelto::mgr::FIFPROC proc, void* data);
// 2 when `first` is beyond the page; the count is cut to the page.
int32_t Nfo_TagRecord(kelto::mgr::NfoPage page, int32_t flag, int32_t first, int32_t count);
// Tags or untags an entry's branch (-1: every entry); drops the caches of
// every page of the binder.
int32_t Nfo_TagChildren(kelto::mgr::NfoPage page, int32_t index, int32_t flag);
int32_t Nfo_AddChildren(kelto::mgr::NfoPage page, int32_t index, int32_t all_levels);
int32_t Nfo_RemoveChildren(kelto::mgr::NfoPage page, int32_t index);
// 3 (message 6010) without the right to change records.
int32_t Nfo_LockPageRecords(kelto::mgr::NfoPage page, int32_t first, int32_t count);
// kind 1 copied, 2 printed.
int32_t Nfo_LogPageRecords(kelto::mgr::NfoPage page, int32_t kind, int32_t first, int32_t count);

// ---- Asynchronous queries ----
// The notifications are posted to the thread that began the query and reach
// the callback there, in order, when that thread's relay queue is drained
// (the window layer's loops drain it; code without one calls
// ThreadQueue_Pump); none arrives after Nfo_EndAsyncQuery.

int32_t Nfo_BeginAsyncQueryA(kelto::mgr::NfoBinder binder, const char* text, kelto::mgr::NfoQueryProc proc,
                             void* data);
int32_t Nfo_UpdateAsyncQueryA(kelto::mgr::NfoBinder binder, const char* text);
// discard 0 makes the text the binder's query, 1 cancels. On the thread that
// began the query.
int32_t Nfo_EndAsyncQuery(kelto::mgr::NfoBinder binder, int32_t discard);

// ---- Element streams ----

int32_t Nfo_ReadFif(kelto::mgr::NfoFifReader* reader, kelto::mgr::FIFPROC proc, void* data);
int32_t Nfo_BeginWriteFif(kelto::mgr::NfoFifSink* sink, kelto::mgr::NfoFifWriter** writer);
int32_t Nfo_BeginWriteFifEx(kelto::mgr::NfoFifSink* sink, kelto::mgr::NfoFifWriter** writer,
                            int32_t page_mode);
int32_t Nfo_WriteFif(kelto::mgr::NfoFifWriter* writer, int32_t code, intptr_t ptr, intptr_t len);
void Nfo_EndWriteFif(kelto::mgr::NfoFifWriter* writer);
uint8_t* Nfo_CompressID(uint8_t* out, const kelto::mgr::tagNFOID* id);
const uint8_t* Nfo_DecompressID(const uint8_t* in, kelto::mgr::tagNFOID* id);

}  // extern "C"
