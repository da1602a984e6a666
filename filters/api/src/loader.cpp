// The tool loader: a registered tool's entry points bound by name, in its
// library or in IbxFlt4 itself.
#include <cstring>

#include "filters/api/src/internal.h"

using namespace kelto;
using namespace kelto::flt;

// The outputs are cleared first, so a caller sees null in them after every failure. Failures log
// the particular cause; those after the registry lookup end with kMsgCannotLoad or the missing
// variant key.
extern "C" int32_t IbxFlt_LoadToolA(TOOLSESSION* s, const char* type, const char* name,
                                    const char* procedure, sys::ModuleHandle* module, void** entry,
                                    reg::HKEY* key_out) {
  if (module) *module = nullptr;
  if (entry) *entry = nullptr;
  if (key_out) *key_out = nullptr;
  if (!s || !type || !name || !module || !entry) return kFltToolNotFound;
  // A name such as "Sort::Up" is a variant: library and postfix come from the key of "Sort", and
  // only key_out may refer to "Sort::Up" itself.
  const std::string tool = name;
  const size_t variant = tool.find("::");
  const std::string base = variant == std::string::npos ? tool : tool.substr(0, variant);
  reg::Key key;
  if (OpenToolKey(s, type, base.c_str(), &key) != 0) {
    LogId(s, nullptr, kMsgNotInRegistry, InsertText(type), InsertText(base.c_str()));
    return kFltToolNotFound;
  }
  const auto dll = RegString(key.get(), "DllPath", 512);
  sys::ModuleHandle m = IbxFltModule();
  if (dll) {
    // The path relative to IbxFlt4's folder is tried before the name as registered. Without
    // DllPath the tool is looked up in IbxFlt4.
    m = sys::LoadModuleFor(AbsoluteToIbxFlt(*dll), sys::ThisModuleAddress());
    if (!m) m = sys::LoadModuleFor(*dll, sys::ThisModuleAddress());
    if (!m) {
      LogId(s, nullptr, kMsgDllNotFound, InsertText(dll->c_str()));
      LogId(s, nullptr, kMsgCannotLoad, InsertText(type), InsertText(name));
      return kFltToolNotFound;
    }
    // Dropping this reference lets the later exits treat IbxFlt4 as a module they must not free.
    if (m == IbxFltModule()) sys::FreeModule(m);  // our own extra reference
  }
  const std::string postfix = RegString(key.get(), "Postfix", 128).value_or("");
  // Type "Transform", procedure null and postfix "Abc" give the export name "Transform_Abc".
  const std::string entry_name =
      std::string(type) + (procedure ? procedure : "") + "_" + postfix;
  void* found = sys::FindExport(m, entry_name.c_str());
  if (!found) {
    if (m == IbxFltModule()) {
      LogId(s, nullptr, kMsgProcNotFound, InsertText(entry_name.c_str()), InsertText("IBXFLT"));
      LogId(s, nullptr, kMsgDllNotSpecified, InsertText(type), InsertText(name));
    } else {
      sys::FreeModule(m);
      LogId(s, nullptr, kMsgProcNotFound, InsertText(entry_name.c_str()),
            InsertText(dll->c_str()));
    }
    LogId(s, nullptr, kMsgCannotLoad, InsertText(type), InsertText(name));
    return kFltToolNotFound;
  }
  // The variant's own key is needed only when the caller wants a key back; if it is missing, the
  // library loaded above is released again.
  if (key_out && variant != std::string::npos) {
    reg::Key own;
    if (OpenToolKey(s, type, name, &own) != 0) {
      if (m != IbxFltModule()) sys::FreeModule(m);
      LogId(s, nullptr, kMsgNotInRegistry, InsertText(type), InsertText(name));
      return kFltToolNotFound;
    }
    key = std::move(own);
  }
  char display[128];
  IbxFlt_GetDescriptiveNameA(s, type, name, display);
  LogId(s, nullptr, kMsgLoaded, InsertText(type), InsertText(display));
  *module = m;
  *entry = found;
  // Ownership of the key passes to the caller here; without key_out it closes on return.
  if (key_out) *key_out = key.release();
  return 0;
}
