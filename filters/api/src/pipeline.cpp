// Filter sessions: the pipeline of chain filters in front of a To filter (or
// of the session's own extension procedure), From filters loaded in front of
// it, the extension procedure that serves status and include requests from
// inside the pipeline, and unloading.
#include <cstdlib>
#include <cstring>

#include "filters/api/src/internal.h"

namespace kelto::flt {

namespace {

void CopyName(FLTTOOL* tool, const char* name) {
  // The memcpy has no bound of its own, so the limit of 127 passed to Printable is what has to
  // keep the text and its terminator inside tool->name.
  const std::string printable = Printable(name ? name : "", 127);
  std::memcpy(tool->name, printable.c_str(), printable.size() + 1);
}

// Only the pointer to type is stored, so it must outlive the tool; the callers here pass literals.
// A non-null type also tells UnloadTool that the tool is on the loaded list.
void AddLoaded(FLTSESSION* fs, FLTTOOL* tool, const char* type) {
  tool->type = type;
  tool->next_loaded = fs->loaded;
  fs->loaded = tool;
}

void RemoveLoaded(FLTSESSION* fs, FLTTOOL* tool) {
  // Walking the links rather than the nodes lets the first entry be removed like the others. A
  // tool that is not on the list leaves it unchanged.
  for (FLTTOOL** p = &fs->loaded; *p; p = &(*p)->next_loaded)
    if (*p == tool) {
      *p = tool->next_loaded;
      tool->next_loaded = nullptr;
      return;
    }
}

FLTTOOL* NewTool(FLTSESSION* fs) {
  // The zeroed block lets UnloadTool take a tool at any stage of loading, since it tests or passes
  // on null for whatever was not filled in yet.
  auto* tool = static_cast<FLTTOOL*>(std::calloc(1, sizeof(FLTTOOL)));
  if (tool) tool->session = fs;
  return tool;
}

}  // namespace

// Frees a tool but does not repair links to it: a caller that walks a chain must read tool->next
// first. Tools whose loading failed before AddLoaded have no type, so they produce no unload
// message and are not looked up in the list.
void UnloadTool(FLTTOOL* tool) {
  if (!tool) return;
  FLTSESSION* fs = tool->session;
  TOOLSESSION* s = fs ? fs->tool_session : nullptr;
  if (fs && tool->type) {
    RemoveLoaded(fs, tool);
    char display[128];
    IbxFlt_GetDescriptiveNameA(s, tool->type, tool->name, display);
    LogId(s, fs, kMsgUnloaded, InsertText(tool->type), InsertText(display));
  }
  // The order matters. The cleanup procedure came from the filter's Init, which was also given the
  // options reader, so it runs while both the reader and the module are still there.
  if (tool->cleanup) tool->cleanup(tool->context);
  IbxFlt_CloseParseOpt(tool->options);
  if (tool->module && tool->module != IbxFltModule()) sys::FreeModule(tool->module);
  if (tool->key) reg::CloseKey(tool->key);
  std::free(tool->option_string);
  std::free(tool);
}

namespace {

// Loads the chain filters of a tool in front of *head, each receiving what
// it writes through the stage that was the head before it. For a From
// filter the head is the From filter's next stage.
int32_t LoadChainFilters(FLTSESSION* fs, HKEY tool_key, const char* options, uint32_t flags,
                         FLTTOOL** head) {
  TOOLSESSION* s = fs->tool_session;
  // Each member goes in front of the one before it, so the last one becomes the head. With members
  // A and B before a To filter T, the links become A to T, then B to A to T, and data passes B, A,
  // T.
  std::vector<Member> members = ToolMembers(s, tool_key, options, "ChainFlt");
  int32_t result = 0;
  size_t i = 0;
  for (; i < members.size(); ++i) {
    Member& m = members[i];
    FLTTOOL* tool = NewTool(fs);
    if (!tool) {
      result = kFltNoMemory;
      break;
    }
    // The reader now belongs to the tool and is closed by UnloadTool. Clearing m.reader keeps the
    // loop at the end, which closes the readers of members never reached, from closing it a second
    // time.
    tool->options = m.reader;
    m.reader = nullptr;
    void* entry = nullptr;
    result = IbxFlt_LoadToolA(s, "ChainFlt", m.name.c_str(), "Init", &tool->module, &entry,
                              nullptr);
    // Copied before the result is tested, because the failure message below needs the name too.
    CopyName(tool, m.name.c_str());
    if (result == 0) {
      FLTCHAINPROCS procs{};
      procs.size = sizeof procs;
      // *head must not be null: the new filter is given the write procedure and context of this
      // stage during Init. Callers set the head to a To filter or to the session's placeholder
      // first.
      FLTTOOL* next = *head;
      result = reinterpret_cast<CHAINFLTINIT>(entry)(kFltVersion, fs, tool->options, tool->name,
                                                     next->write_code, next->context, &procs);
      if (result == 0) {
        tool->context = procs.context;
        tool->cleanup = procs.cleanup;
        tool->write_code = procs.write_code;
        tool->flags = flags;
        tool->next = next;
        *head = tool;
        AddLoaded(fs, tool, "ChainFlt");
        continue;
      }
    }
    // The message is written only if nothing deeper has already logged the failure. Filters loaded
    // before the failing one stay linked through *head, and removing them is left to the caller.
    if (!FailureLogged()) LogIdError(s, fs, kMsgCannotInitChain, InsertText(tool->name), result);
    UnloadTool(tool);
    break;
  }
  for (Member& m : members) IbxFlt_CloseParseOpt(m.reader);
  return result;
}

uint32_t Throttle(TOOLSESSION* s) {
  // A missing or negative setting gives 400. Zero is accepted and turns throttling off, since no
  // unsigned time difference is below it.
  auto v = RegInt(s ? s->tools_root : nullptr, "mSecMin", 32);
  return v && *v >= 0 ? static_cast<uint32_t>(*v) : 400;
}

int32_t Status(FLTSESSION* fs, uint32_t percent, FLTPOSINFO* pos) {
  if (!fs->status) return 0;
  const uint32_t now = FilterClock().Ticks();
  // Reports of 0 and 100 percent get through regardless of the interval, so start and end are not
  // lost. The unsigned subtraction stays correct when the tick counter wraps round.
  if (percent != 0 && percent != 100 && now - fs->last_status < fs->throttle_ms) return 0;
  fs->last_status = now;
  const int32_t p = static_cast<int32_t>(percent);
  // With a file count set, the file's progress is scaled and added to what came before. If the
  // share of p comes to 20 and base_percent is 50, the overall figure is 70; without a file count
  // p is used as it is.
  const int32_t overall =
      fs->file_count ? static_cast<int32_t>(fs->file_share * p) + fs->base_percent : p;
  int32_t answer;
  if (pos) {
    const std::string where = FormatPosition(*pos);
    // A position percentage above 100 is taken as not usable, and the percentage of the request
    // stands in for it.
    const int32_t file = pos->percent <= 100 ? static_cast<int32_t>(pos->percent) : p;
    const char* source = nullptr;
    // The callback gets the source name only when it differs from the last one reported, ignoring
    // case; otherwise it receives null.
    if (pos->file && !EqualNoCase(pos->file, fs->last_source)) {
      std::snprintf(fs->last_source, sizeof fs->last_source, "%s", pos->file);
      source = fs->last_source;
    }
    answer = fs->status(fs->status_data, overall, file, source, where.c_str());
  } else {
    answer = fs->status(fs->status_data, overall, p, nullptr, nullptr);
  }
  // The callback answers 0 to stop the conversion, which becomes kFltCancelled for the filter that
  // asked; other answers let it continue.
  return answer == 0 ? kFltCancelled : 0;
}

}  // namespace

int32_t ExtensionProc(void* context, uint32_t code, void* ptr, uintptr_t num) {
  auto* fs = static_cast<FLTSESSION*>(context);
  if (!fs) return kTfNotHandled;
  // A request made on the same session while another is being served is declined, which stops
  // recursion through this procedure. The flag must be cleared on the way out, so the cases break
  // instead of returning.
  if (fs->in_extension) return kTfNotHandled;
  fs->in_extension = 1;
  int32_t result = kTfNotHandled;
  TOOLSESSION* s = fs->tool_session;
  switch (code) {
    case TF_STATUS_UPDATE:
      result = Status(fs, static_cast<uint32_t>(num), static_cast<FLTPOSINFO*>(ptr));
      break;
    case TF_INCLUDE_DEF:
      result = ptr ? IbxFlt_ImportFileA(fs, "KeltoStyleSheet", static_cast<const char*>(ptr))
                   : kTfPtrMissing;
      break;
    case TF_INCLUDE_KFF:
      result = ptr ? IbxFlt_ImportFileA(fs, "KeltoFlatFile", static_cast<const char*>(ptr))
                   : kTfPtrMissing;
      break;
    case TF_INCLUDE_FILE:
      // Here ptr carries the second argument of the import and num carries a pointer to the file
      // name, so both have to be non-zero.
      result = ptr && num ? IbxFlt_ImportFileA(fs, static_cast<const char*>(ptr),
                                               reinterpret_cast<const char*>(num))
                          : kTfPtrMissing;
      break;
    case TFX_CUSTOM_LINK:
      // Links and extensions are only logged; the result stays kTfNotHandled.
      LogId(s, fs, kMsgCustomLink, InsertText(static_cast<const char*>(ptr)));
      break;
    case TFX_EXTENSION:
      LogId(s, fs, kMsgExtension, InsertText(static_cast<const char*>(ptr)));
      break;
    default:
      break;
  }
  fs->in_extension = 0;
  // A failed include reaches the requesting tool as a positive code.
  if (result < 0 && result != kFltCancelled) result = -result;
  return result;
}

namespace {

int32_t NewSession(TOOLSESSION* s, uint32_t kind, FLTSESSION** out) {
  auto* fs = static_cast<FLTSESSION*>(std::calloc(1, sizeof(FLTSESSION)));
  if (!fs) return kFltNoMemory;
  fs->version = kFltVersion;
  fs->tool_session = s;
  fs->resources = fs->resources2 = s->resources;
  fs->extension = ExtensionProc;
  fs->output_counter = -1;
  fs->parse_depth = -1;
  fs->kind = kind;
  fs->log_message = IbxFlt_FltLogMessageA;
  fs->status = s->status;
  fs->status_data = s->status_data;
  fs->throttle_ms = Throttle(s);
  // Dating the last report one interval back lets the first one through: with 400 and a tick count
  // of 1000 it becomes 600, and 1000 - 600 is not below 400.
  fs->last_status = FilterClock().Ticks() - fs->throttle_ms;
  // The placeholder ends a pipeline that has no To filter: what the last chain filter writes
  // arrives in ExtensionProc with the session as context. It is part of the session block and must
  // not be passed to UnloadTool.
  fs->placeholder.session = fs;
  fs->placeholder.write_code = ExtensionProc;
  fs->placeholder.context = fs;
  *out = fs;
  return 0;
}

}  // namespace

}  // namespace kelto::flt

using namespace kelto;
using namespace kelto::flt;

extern "C" int32_t IbxFlt_BeginConversionSessionA(TOOLSESSION* s, const char* to_filter,
                                                  const char* to_options, FLTSESSION** out) {
  if (!out) return kFltBadParameter;
  *out = nullptr;
  if (!s) return kFltBadParameter;
  FLTSESSION* fs = nullptr;
  if (int32_t e = NewSession(s, kSessionConversion, &fs)) return e;
  ClearFailure();
  if (!to_filter || !*to_filter) {
    fs->to_filter = &fs->placeholder;
    fs->head = &fs->placeholder;
    *out = fs;
    return 0;
  }
  FLTTOOL* tool = NewTool(fs);
  if (!tool) {
    IbxFlt_EndFilterSession(fs);
    return kFltNoMemory;
  }
  void* entry = nullptr;
  int32_t result = IbxFlt_LoadToolA(s, "ToFlt", to_filter, "Init", &tool->module, &entry,
                                    &tool->key);
  CopyName(tool, to_filter);
  if (result == 0) {
    tool->options = IbxFlt_OpenParseOptA(tool->key, to_options);
    // Borrowed from the tool, which owns the reader and closes it when unloaded.
    fs->to_options = tool->options;
    if (to_options && *to_options) tool->option_string = strdup(to_options);
    FLTTOPROCS procs{};
    procs.size = sizeof procs;
    result = reinterpret_cast<TOFLTINIT>(entry)(kFltVersion, fs, tool->options, tool->name, &procs);
    if (result == 0) {
      tool->context = procs.context;
      tool->cleanup = procs.cleanup;
      tool->open = procs.open;
      tool->mode = procs.mode;
      tool->write_code = procs.write_code;
      tool->close = procs.close;
      tool->output_transforms = MemberCount(tool->key, to_options, "Transform");
      // The To filter has to be the head before its chain filters load, because the first of them
      // is connected to it.
      fs->to_filter = tool;
      fs->head = tool;
      AddLoaded(fs, tool, "ToFlt");
      result = LoadChainFilters(fs, tool->key, to_options, kChainForTo, &fs->head);
      if (result == 0) {
        *out = fs;
        return 0;
      }
    }
  }
  if (!FailureLogged()) LogIdError(s, fs, kMsgCannotInitTo, InsertText(tool->name), result);
  // Once the tool is fs->to_filter, ending the session unloads it through the head, along with
  // chain filters already in front of it. Before that nothing links to it, so it is unloaded here;
  // doing both would free it twice.
  if (fs->to_filter != tool) UnloadTool(tool);
  IbxFlt_EndFilterSession(fs);
  return result;
}

extern "C" int32_t IbxFlt_LoadFromFilterA(FLTSESSION* fs, const char* from_filter,
                                          const char* options, FLTTOOL** out) {
  if (out) *out = nullptr;
  if (!fs || !from_filter || !out) return kFltBadParameter;
  TOOLSESSION* s = fs->tool_session;
  ClearFailure();
  FLTTOOL* tool = NewTool(fs);
  if (!tool) {
    LogIdError(s, fs, kMsgCannotInitFrom, InsertText(from_filter), kFltNoMemory);
    return kFltNoMemory;
  }
  void* entry = nullptr;
  int32_t result = IbxFlt_LoadToolA(s, "FromFlt", from_filter, "Init", &tool->module, &entry,
                                    &tool->key);
  if (result != 0) {
    std::free(tool);
    return result;
  }
  tool->options = IbxFlt_OpenParseOptA(tool->key, options);
  CopyName(tool, from_filter);
  FLTFROMPROCS procs{};
  procs.size = sizeof procs;
  result = reinterpret_cast<FROMFLTINIT>(entry)(kFltVersion, fs, tool->options, tool->name, &procs);
  if (result == 0) {
    tool->context = procs.context;
    tool->cleanup = procs.cleanup;
    tool->parse = procs.parse;
    tool->mode = procs.mode;
    tool->notify = procs.notify;
    // The From filter writes to whatever is the head at this moment. Its own chain filters are
    // then inserted between the two through &tool->next, leaving fs->head untouched.
    tool->next = fs->head ? fs->head : &fs->placeholder;
    if (options && !(tool->option_string = strdup(options))) result = kFltNoMemory;
    if (result == 0)
      result = LoadChainFilters(fs, tool->key, options, kChainForFrom, &tool->next);
  }
  if (result != 0) {
    if (!FailureLogged()) LogIdError(s, fs, kMsgCannotInitFrom, InsertText(tool->name), result);
    // Chain filters loaded for it go with it.
    while (tool->next && (tool->next->flags & kChainForFrom) == kChainForFrom) {
      FLTTOOL* chain = tool->next;
      tool->next = chain->next;
      UnloadTool(chain);
    }
    UnloadTool(tool);
    return result;
  }
  AddLoaded(fs, tool, "FromFlt");
  *out = tool;
  return 0;
}

extern "C" void IbxFlt_UnloadFromFilter(FLTTOOL* tool) {
  if (!tool) return;
  // Only the filters loaded for this From filter carry kChainForFrom. The loop stops at the first
  // stage without it, which belongs to the session's pipeline and may still serve other From
  // filters.
  while (tool->next && (tool->next->flags & kChainForFrom) == kChainForFrom) {
    FLTTOOL* chain = tool->next;
    tool->next = chain->next;
    UnloadTool(chain);
  }
  UnloadTool(tool);
}

extern "C" int32_t IbxFlt_LoadChainFiltersA(FLTSESSION* fs, const char* type, const char* name,
                                            const char* options) {
  if (!fs || !type || !name) return kFltBadParameter;
  reg::Key key;
  if (uint32_t e = OpenToolKey(fs->tool_session, type, name, &key)) return static_cast<int32_t>(e);
  // Gives LoadChainFilters a stage to connect to when the session has no pipeline yet.
  if (!fs->head) fs->head = &fs->placeholder;
  return LoadChainFilters(fs, key.get(), options, 0, &fs->head);
}

extern "C" void IbxFlt_EndFilterSession(FLTSESSION* fs) {
  if (!fs) return;
  TOOLSESSION* s = fs->tool_session;
  if (fs->kind == kSessionImport) IbxFlt_CloseOutputFile(fs);
  // The pipeline: chain filters down to the To filter.
  FLTTOOL* stage = fs->head;
  while (stage && stage != &fs->placeholder) {
    // Read before UnloadTool frees the stage. Going from the head down cleans up each filter
    // before the one it writes to.
    FLTTOOL* next = stage->next;
    UnloadTool(stage);
    stage = next;
  }
  fs->head = nullptr;
  // What is still listed now was loaded outside the pipeline and not released by its caller, such
  // as From filters and their chain filters.
  for (FLTTOOL* t = fs->loaded; t; t = t->next_loaded)
    LogId(s, fs, kMsgNotUnloaded, InsertText(t->type), InsertText(t->name));
  // Said so, they are unloaded all the same, so that nothing stays behind.
  // (The pipeline is gone: each tool goes on its own.)
  while (FLTTOOL* t = fs->loaded) UnloadTool(t);
  std::free(fs->first_output);
  std::free(fs->temp_output);
  // Comes after the tools are gone, because unloading them still logs and looks up names through
  // the tool session.
  if (fs->owns_tool_session) IbxFlt_EndToolSession(s);
  std::free(fs);
}

extern "C" void IbxFlt_RegisterFltStatusCallBackA(FLTSESSION* fs, STATUSPROC callback, void* data) {
  if (!fs) return;
  fs->status = callback;
  fs->status_data = data;
  // Forgetting the last source makes the next position report name the file again, so a new
  // callback learns it.
  fs->last_source[0] = '\0';
}

extern "C" int32_t IbxFlt_GetFromPosInfoA(FLTSESSION* fs, FLTPOSINFO* position, char* text,
                                          int32_t size, char* filter_name) {
  if (!fs || !fs->parsing || !fs->parsing->notify) return 0;
  FLTPOSINFO local{};
  FLTPOSINFO* pos = position ? position : &local;
  std::memset(pos, 0, sizeof *pos);
  pos->size = sizeof *pos;
  // The parsing filter answers 0 when it has filled in the position; another answer makes the
  // whole call return 0 with text and filter_name untouched.
  if (fs->parsing->notify(fs->parsing->context, kNotifyPosition, pos, 0) != 0) return 0;
  if (text && size > 0) {
    const std::string where = FormatPosition(*pos, static_cast<size_t>(size));
    std::snprintf(text, static_cast<size_t>(size), "%s", where.c_str());
  }
  // The caller's buffer must hold 128 bytes, as no size is passed for it.
  if (filter_name) std::snprintf(filter_name, 128, "%s", fs->parsing->name);
  return 1;
}
