// The To-filter frame around a WordPerfect writer: the four procedures that
// forward to the writer and the Init entry that makes one writer per filter
// session. Each library of a writer builds it in with its own writer type.
#pragma once

#include <new>

#include "filters/api/ibxflt.h"
#include "platform/sys/module.h"

namespace kelto::flt::frame {

template <class Writer>
void Cleanup(void* context) {
  delete static_cast<Writer*>(context);
}

template <class Writer>
int32_t OpenFile(void* context, void* path) {
  return static_cast<Writer*>(context)->Open(static_cast<const char*>(path));
}

template <class Writer>
int32_t WriteCode(void* context, uint32_t code, void* ptr, uintptr_t num) {
  return static_cast<Writer*>(context)->WriteCode(code, ptr, num);
}

template <class Writer>
int32_t CloseFile(void* context) {
  return static_cast<Writer*>(context)->Close();
}

// `make` builds the writer (or returns null) and runs its option step into
// *result (0 when it succeeded).
template <class Writer, class Make>
int32_t Init(uint32_t version, FLTSESSION* session, FLTTOPROCS* procs, Make make) {
  if (!session || !FltVersionAccepted(version)) return kFltInterfaceVersion;
  if (!procs || procs->size < sizeof(FLTTOPROCS)) return kFltBadParameter;
  int32_t result = 0;
  Writer* writer = make(&result);
  if (!writer) return kFltNoMemory;
  if (result != 0) {
    delete writer;
    return result;
  }
  procs->context = writer;
  procs->cleanup = Cleanup<Writer>;
  procs->open = OpenFile<Writer>;
  procs->mode = 0;
  procs->write_code = WriteCode<Writer>;
  procs->close = CloseFile<Writer>;
  return 0;
}

// DllRegisterServer of a filter library: registers its tools through
// IbxFlt4's automatic registration.
inline int32_t RegisterThisLibrary(sys::ModuleHandle self) {
  sys::ModuleHandle m = sys::LoadModuleFor("IBXFLT4.DLL", sys::ThisModuleAddress());
  if (!m) return 1;
  auto proc = sys::BindExport<void (*)(TOOLSESSION*, uint32_t, const char*)>(
      m, "IbxFlt_AutoRegisterToolsA");
  if (proc) proc(nullptr, 0, sys::ModuleFileName(self).c_str());
  sys::FreeModule(m);
  return proc ? 0 : 1;
}

}  // namespace kelto::flt::frame
