// RtfFilt: the To-filter frame of the export libraries around the RTF
// writer. Its exports register the three RTF tools, create one writer per
// filter session and forward the four To-filter procedures to it.
#include <new>

#include "filters/api/ibxflt.h"
#include "filters/export/rtf_writer.h"
#include "platform/sys/module.h"

using namespace kelto;
using namespace kelto::flt;

namespace {

sys::ModuleHandle g_module = nullptr;  // this library

// Looks the module up by an address inside this library, so g_module is this library and not the
// program that loaded it. DllRegisterServer needs it to name the right file.
SYS_PROCESS_ATTACH(RtfFiltAttach) {
  g_module = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return true;
}

// Carries a number in a text pointer field of a tool record. The result is no address and must not
// be read as a string.
const char* Id(uintptr_t id) { return reinterpret_cast<const char*>(id); }

// Ends the ownership that ToFltInit_ handed out through procs->context; no other procedure may be
// called with that context afterwards.
void ToExpcCleanup(void* context) { delete static_cast<rtf::RtfWriter*>(context); }

int32_t ToExpcOpenFile(void* context, void* path) {
  return static_cast<rtf::RtfWriter*>(context)->Open(static_cast<const char*>(path));
}

int32_t MyWriteCode(void* context, uint32_t code, void* ptr, uintptr_t num) {
  return static_cast<rtf::RtfWriter*>(context)->WriteCode(code, ptr, num);
}

int32_t ToExpcCloseFile(void* context) { return static_cast<rtf::RtfWriter*>(context)->Close(); }

}  // namespace

extern "C" {

// The caller must set procs->size beforehand. All checks and the allocation come before the first
// store, so a failed call leaves procs unchanged. On success the caller holds the writer and frees
// it through procs->cleanup.
int32_t ToFltInit_(uint32_t version, FLTSESSION* session, FLTOPTREAD*, const char* name,
                   FLTTOPROCS* procs) {
  if (!session || !FltVersionAccepted(version)) return kFltInterfaceVersion;
  if (!procs || procs->size < sizeof(FLTTOPROCS)) return kFltBadParameter;
  auto* writer = new (std::nothrow) rtf::RtfWriter(session, name);
  if (!writer) return kFltNoMemory;
  procs->context = writer;
  procs->cleanup = ToExpcCleanup;
  procs->open = ToExpcOpenFile;
  procs->mode = 0;
  procs->write_code = MyWriteCode;
  procs->close = ToExpcCloseFile;
  return 0;
}

int32_t KeltoTools_RegisterA(TOOLSESSION* session, uint32_t flags, const char* library,
                             REGISTERTOOLSPROC procedure) {
  // The array lives only until this function returns, so the procedure must copy any record it
  // wants to keep. The count 3 passed below must match the rows.
  FLTTOOLRECORD records[] = {
      {0, "ToFlt", "RTFX", "", Id(571), Id(585), nullptr, nullptr},
      {0, "ToFlt", "WORDRTFX", "", Id(636), Id(585), nullptr, nullptr},
      {0, "ToFlt", "WPRTFX", "", Id(634), Id(585), nullptr, nullptr},
  };
  return procedure ? procedure(session, flags, library, kFltVersion, 3, records) : 0;
}

// Answers 0 once the export was found and called; it returns nothing, so its outcome is not
// reflected here. The module is freed only after the call because proc points into it.
int32_t DllRegisterServer() {
  sys::ModuleHandle m = sys::LoadModuleFor("IBXFLT4.DLL", sys::ThisModuleAddress());
  if (!m) return 1;
  auto proc = sys::BindExport<void (*)(TOOLSESSION*, uint32_t, const char*)>(
      m, "IbxFlt_AutoRegisterToolsA");
  if (proc) proc(nullptr, 0, sys::ModuleFileName(g_module).c_str());
  sys::FreeModule(m);
  return proc ? 0 : 1;
}

int32_t DllUnregisterServer() { return 1; }

}  // extern "C"
