// The calls of the server interface that KtSrv3 refuses: every call that
// would create, change or delete something in a 3.x infobase, and a few it
// does not offer. They read none of their arguments but the error buffer,
// fill it and return their class without touching the engine, and are never
// refused for a running query: a refusal is the answer either way.
//
// Locations 5280-5289.
#include <cstdint>
#include <span>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/v3_messages.h"

using namespace kelto;
using namespace kelto::legacy;

namespace {

// Built anew for each refusal and passed by value, so no state is shared between calls. Only the
// one rule is changed; whatever else FrameRules holds keeps its default.
api::FrameRules Unrefused() {
  api::FrameRules rules;
  // Left at its default, this rule could let the frame answer for a running query first, and the
  // caller would then get that answer instead of the class and text chosen here.
  rules.refuse_while_query = false;
  return rules;
}

// The refusal text names the call as its insert, which the texts do not show.
int32_t Refuse(char* err, int32_t error_class, uint32_t message, const char* name) {
  // The error is raised inside the frame, not returned directly, because the frame turns it into
  // the text in err and the int32_t handed back. Srv_AddItem, for example, passes class 6, the
  // throw carries it, and the caller receives 6. The lambda captures the parameters by reference,
  // so it must run before Srv_Frame returns. Every refusal shares location 5280, so the name is
  // what tells one call from another; it is typed by hand at each call and has to be kept in step
  // with the function.
  return api::Srv_Frame(
      err, [&] { srv::ServerError_Throw(error_class, srv::kNoSysError, 5280, message, name); },
      Unrefused());
}

}  // namespace

extern "C" {

// The parameters are unnamed because nothing reads them, but their types and order must stay as
// they are, since callers pass arguments by this signature. The tagNFOID and uint32_t outputs are
// not written, so after a refusal they hold whatever the caller had put there.
int32_t Srv_AddStyle(api::SrvInfobase, int32_t, const char*, const api::CharStyleRecord*, int32_t,
                     api::tagNFOID*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_AddStyle");
}
int32_t Srv_WriteStyle(api::SrvInfobase, int32_t, const api::tagNFOID*, const api::CharStyleRecord*,
                       uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteStyle");
}
int32_t Srv_AddParaStyle(api::SrvInfobase, const char*, const api::LevelFormatRecord*,
                         const api::ParaFormatRecord*, const api::CharStyleRecord*, int32_t,
                         api::tagNFOID*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_AddParaStyle");
}
int32_t Srv_WriteParaStyle(api::SrvInfobase, const api::tagNFOID*, const api::LevelFormatRecord*,
                           const api::ParaFormatRecord*, const api::CharStyleRecord*, uint32_t*,
                           char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteParaStyle");
}
int32_t Srv_AddField(api::SrvInfobase, const char*, int32_t, int32_t, const api::CharStyleRecord*,
                     int32_t, int32_t, api::tagNFOID*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_AddField");
}
int32_t Srv_WriteField(api::SrvInfobase, const api::tagNFOID*, const api::CharStyleRecord*, int32_t,
                       uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteField");
}
int32_t Srv_AddLevel(api::SrvInfobase, const char*, const api::tagNFOID*,
                     const api::LevelFormatRecord*, const api::ParaFormatRecord*,
                     const api::CharStyleRecord*, int32_t, api::tagNFOID*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_AddLevel");
}
int32_t Srv_WriteLevel(api::SrvInfobase, const api::tagNFOID*, const api::LevelFormatRecord*,
                       const api::ParaFormatRecord*, const api::CharStyleRecord*, uint32_t*,
                       char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteLevel");
}
int32_t Srv_AddItem(api::SrvInfobase, int32_t, const char*, int32_t, api::tagNFOID*, uint32_t*,
                    char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_AddItem");
}
int32_t Srv_RemoveItem(api::SrvInfobase, int32_t, const api::tagNFOID*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_RemoveItem");
}
int32_t Srv_RenameItem(api::SrvInfobase, int32_t, const api::tagNFOID*, const char*, uint32_t*,
                       char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_RenameItem");
}
int32_t Srv_WriteProperty(api::SrvInfobase, const api::tagNFOID*, int32_t, const char*, const void*,
                          int32_t, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteProperty");
}
// Answers class 5, unlike Srv_WriteProperty with its 6, though both give the same text. A caller
// that compares the class sees the difference, so the number should not be evened out with its
// neighbours.
int32_t Srv_RemoveProperty(api::SrvInfobase, const api::tagNFOID*, int32_t, const char*, uint32_t*,
                           char* err) {
  return Refuse(err, 5, kV3MsgReadOnly, "Srv_RemoveProperty");
}
// The one call here that answers class 1. No record handle is written to the SrvRecord output, so
// the caller must look at the return value before using that variable.
int32_t Srv_CreateRecord(api::SrvInfobase, api::SrvPage, const api::tagNFOID*, api::SrvRecord*,
                         int32_t*, uint32_t*, char* err) {
  return Refuse(err, 1, kV3MsgReadOnly, "Srv_CreateRecord");
}
int32_t Srv_DestroyRecord(api::SrvInfobase, api::SrvPage, const api::tagNFOID*, uint32_t*,
                          char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_DestroyRecord");
}
// Opening is refused along with creating, so neither call hands out a SrvRecord that could be
// given to Srv_WriteRecord.
int32_t Srv_OpenRecord(api::SrvInfobase, api::SrvPage, const api::tagNFOID*, api::SrvRecord*,
                       uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_OpenRecord");
}
// The length and offset-like integers are not checked, nor is the handle: a null or stale
// SrvRecord gets the same class 6 as any other.
int32_t Srv_WriteRecord(api::SrvRecord, const uint8_t*, int32_t, int32_t, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteRecord");
}
int32_t Srv_CreateObject(api::SrvInfobase, const char*, const char*, const api::tagNFOID*,
                         api::tagNFOID*, api::SrvObject*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_CreateObject");
}
int32_t Srv_DestroyObject(api::SrvInfobase, const api::tagNFOID*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_DestroyObject");
}
int32_t Srv_RenameObject(api::SrvInfobase, const api::tagNFOID*, const char*, uint32_t*,
                         char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_RenameObject");
}
int32_t Srv_WriteObject(api::SrvObject, const void*, int32_t, uint32_t, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_WriteObject");
}
// Refused even when the caller has changed nothing, so code that commits as a routine last step
// must expect class 6 here. The progress callback is never called, and the same holds for the
// other calls below that take one.
int32_t Srv_Commit(api::SrvInfobase, api::SrvProgressProc, void*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_Commit");
}
int32_t Srv_Rollback(api::SrvInfobase, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_Rollback");
}
int32_t Srv_UpdateIndex(api::SrvInfobase, api::SrvProgressProc, void*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_UpdateIndex");
}
int32_t Srv_Optimize(api::SrvInfobase, const char*, const api::SrvOptimizeOptions*,
                     api::SrvProgressProc, void*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_Optimize");
}
int32_t Srv_ChangePassPhrase(api::SrvInfobase, const char*, const char*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_ChangePassPhrase");
}
int32_t Srv_ProcessInfobasePassPhrase(api::SrvSession, const char*, void*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_ProcessInfobasePassPhrase");
}
// The phrases are not compared, so class 6 says nothing about whether either of them is right.
int32_t Srv_ValidateInfobasePassPhrase(api::SrvSession, const char*, const char*, uint32_t*,
                                       char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_ValidateInfobasePassPhrase");
}
int32_t Srv_ReconcileShadow(api::SrvInfobase, int32_t, int32_t, api::SrvReconcileProgressProc,
                            void*, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_ReconcileShadow");
}
int32_t Srv_ReconcileRecord(api::SrvInfobase, const api::tagNFOID*, int32_t, uint32_t*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_ReconcileRecord");
}
// A reading call, yet it gives the read-only text like the setter below. Neither char buffer is
// written, not even with a terminator, so they must not be read as strings after the refusal.
int32_t Srv_GetControlFilePaths(api::SrvInfobase, char*, char*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_GetControlFilePaths");
}
int32_t Srv_SetControlFilePaths(api::SrvInfobase, const char*, const char*, char* err) {
  return Refuse(err, 6, kV3MsgReadOnly, "Srv_SetControlFilePaths");
}
// Has a text of its own, as there is no open infobase yet that could be called read-only. The
// SrvOpenProc is not called and the SrvInfobase output stays unset, so there is nothing for the
// caller to close.
int32_t Srv_CreateInfobase(api::SrvSession, const char*, const api::SrvCreateOptions*,
                           api::SrvOpenProc, void*, uint32_t*, api::SrvInfobase*, uint32_t*,
                           char* err) {
  return Refuse(err, 6, kV3MsgNoCreate, "Srv_CreateInfobase");
}
// From here on the text says the call is not implemented instead of read-only. The class is still
// 6, so only the text separates the two kinds of refusal.
int32_t Srv_TagChildren(api::SrvPage, int32_t, int32_t, uint32_t*, char* err) {
  return Refuse(err, 6, kMsgNotImplemented, "Srv_TagChildren");
}
// The name callback is never called. The class 6 return is what tells this apart from a list that
// is merely empty.
int32_t Srv_EnumLanguageModules(api::SrvSession, api::SrvNameProc, void*, char* err) {
  return Refuse(err, 6, kMsgNotImplemented, "Srv_EnumLanguageModules");
}
int32_t Srv_GetLanguageModuleInfo(api::SrvSession, const char*, char*, uint32_t*, char* err) {
  return Refuse(err, 6, kMsgNotImplemented, "Srv_GetLanguageModuleInfo");
}

// Locking page records for editing is refused with the read-only text, but
// answers class 3, the answer of a lock that cannot be had.
int32_t Srv_LockPageRecords(api::SrvPage, int32_t, int32_t, uint32_t*, char* err) {
  // Refuse is run for its effect on err, and its class is then replaced: any non-zero result
  // becomes kErrRefused, while 0 passes through as 0. The class given to Refuse therefore never
  // reaches the caller as the return value.
  return Refuse(err, srv::kErrNotSupported, kV3MsgReadOnly, "Srv_LockPageRecords") == 0
             ? 0
             : srv::kErrRefused;
}

// Nothing of a 3.x infobase is logged.
int32_t Srv_LogRecord(api::SrvInfobase, int32_t, const api::tagNFOID*, uint32_t*, char*) {
  return 0;
}
// Answers 0 for whatever range or page it is given, for the same reason as Srv_LogRecord.
int32_t Srv_LogPageRecords(api::SrvPage, int32_t, int32_t, int32_t, uint32_t*, char*) { return 0; }

}  // extern "C"
