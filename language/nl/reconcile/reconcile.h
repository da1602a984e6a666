// The reconcile functions of a language module: when a shadow's record and
// its changed master disagree, the server's shadow reconcile asks the module
// for one result record that holds each version of the text one after
// another, each covered by a field named after the version and shown in that
// field's format, for the user to merge by hand.
//
// The context is the server's record, passed to every call; its layout is
// shared by the server and every reconcile module and cannot change.
#pragma once

#include <cstdint>

#include "lib/text/text_codes.h"

#if defined(__GNUC__)
#define SRVREC_EXPORT __attribute__((visibility("default")))
#else
#define SRVREC_EXPORT
#endif

extern "C" {

// Versions as the server numbers them, and their bits in the version mask.
enum : int32_t {
  SRVREC_ORIGINAL_MASTER = 0,  // mask 0x1
  SRVREC_SHADOW = 1,           // mask 0x4
  SRVREC_NEW_MASTER = 2,       // mask 0x2
};

struct SrvRecContext;

// The server's operations; each answers 0 or an error code and leaves its
// message in the context's error text.
// 0 when a field of that name exists (its identifier in *id).
typedef int32_t (*SRVREC_FINDFIELD)(SrvRecContext* context, const char* name, kelto::text::tagNFOID* id);
typedef int32_t (*SRVREC_CREATEFIELD)(SrvRecContext* context, const char* name, kelto::text::tagNFOID* id,
                                      const kelto::text::CharStyleRecord* format);
// Hands the stored text of a version of the current record to `proc` as an
// element stream.
typedef int32_t (*SRVREC_READVERSION)(SrvRecContext* context, int32_t version, kelto::text::FIFPROC proc,
                                      void* client);
typedef int32_t (*SRVREC_BEGINRESULT)(SrvRecContext* context, intptr_t* result);
// Appends one element event to the result.
typedef int32_t (*SRVREC_WRITEELEMENT)(SrvRecContext* context, intptr_t result, int32_t code, intptr_t ptr,
                                       intptr_t len);
// Finishes and stores the result record.
typedef int32_t (*SRVREC_ENDRESULT)(SrvRecContext* context, intptr_t result);

struct SrvRecContext {
  void* server1[2];                 // the server's own operations
  SRVREC_FINDFIELD FindField;
  SRVREC_CREATEFIELD CreateField;
  SRVREC_READVERSION ReadVersion;
  SRVREC_BEGINRESULT BeginResult;
  SRVREC_WRITEELEMENT WriteElement;
  SRVREC_ENDRESULT EndResult;
  void* server2[4];                 // the server's own operations
  uint32_t size;                    // 4096
  char error[512];                  // messages of the server's operations
  void* state;                      // the server's
  intptr_t module[2];               // the module's: its identifier block, the current result
};

// Selects the versions of `mask` and finds or creates their fields. 0 or the
// first error.
SRVREC_EXPORT int32_t SrvRec_ReconcileInit(intptr_t unused, uint32_t mask, SrvRecContext* context);
// Builds and stores the result of the current record. 0 or the first error.
SRVREC_EXPORT int32_t SrvRec_ReconcileText(intptr_t unused1, intptr_t unused2, SrvRecContext* context);
// Ends the run. 0.
SRVREC_EXPORT int32_t SrvRec_ReconcileTerminate(SrvRecContext* context);

}  // extern "C"
