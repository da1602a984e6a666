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

// ---- Binders and pages ----

int32_t Nfo_CreateBinderA(kelto::mgr::NfoInfobase infobase, const char* query, int32_t count,
                          const char* const* descriptions, kelto::mgr::NfoPage* pages,
                          kelto::mgr::NfoBinder* binder);
void Nfo_DestroyBinder(kelto::mgr::NfoBinder binder);
int32_t Nfo_GetCount(kelto::mgr::NfoPage page, kelto::mgr::NfoCountRecord* count);
// Hands each record of the range to `proc` as elements, element 0 between
// records; a zero answer stops. 2 when `first` is at or past the end.
int32_t Nfo_ReadPageRecordsA(kelto::mgr::NfoPage page, int32_t first, int32_t count,
                             kelto::mgr::FIFPROC proc, void* data);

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
