// Tool sessions, the resource module, strings, status and the log sinks.
#include <cstdlib>
#include <cstring>

#include "filters/api/src/internal.h"
#include "platform/resources/resources.h"
#include "platform/sys/locale.h"

namespace kelto::flt {

namespace {

// Creates and ends tool sessions, loads their language strings and carries messages to a log
// callback or to the last error. A session starts zeroed, so IbxFlt_EndToolSession can also
// release one that is only half set up. The functions that register a log call EndLog first, so a
// session has at most one log. LogText then picks the route: through the LogSink if there is one,
// else into the last error. TF codes gather text in pending_line, which LogText sends out before
// the next message so that the lines keep their order.
sys::ModuleHandle g_module = nullptr;  // IbxFlt4, as the loader knows it
sys::Clock* g_clock = nullptr;         // the status throttle's clock (tests)

// Records the handle at load; IbxFltModule looks it up itself if it is still null.
SYS_PROCESS_ATTACH(IbxFltAttach) {
  g_module = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return true;
}

// Loads the resource module "Tol<abbreviation>4" of the language, else of US
// English.
sys::ModuleHandle LoadResourceModule(uint32_t language) {
  // Language 0 means the user's language; any other value is cut to 16 bits.
  const uint16_t first = language ? static_cast<uint16_t>(language) : sys::UserLanguage();
  // For 2057 the first pass looks for the UK English module and the second for the US English one.
  // The caller owns the handle returned and frees it with sys::FreeModule.
  for (uint16_t lang : {first, sys::kLanguageUsEnglish}) {
    const char* abbreviation = sys::LanguageAbbreviation(lang);
    if (!abbreviation) continue;
    const std::string name = std::string("Tol") + abbreviation + "4";
    if (sys::ModuleHandle m = sys::LoadModuleFor(name, sys::ThisModuleAddress())) return m;
  }
  return nullptr;
}

}  // namespace

sys::ModuleHandle IbxFltModule() {
  if (!g_module) g_module = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return g_module;
}

// Keeps the trailing slash, so a file name can be appended directly: "/a/b.so" gives "/a/", and a
// path without a slash gives an empty string.
std::string IbxFltFolder() {
  std::string path = sys::ModuleFileName(IbxFltModule());
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

sys::Clock& FilterClock() { return g_clock ? *g_clock : sys::SystemClock(); }
// The clock is borrowed and must outlive its use; null brings the system clock back.
void SetFilterClock(sys::Clock* clock) { g_clock = clock; }

// ---- Log sinks ----

void LogSink::Log(TOOLSESSION*, FLTSESSION* fs, FLTPOSINFO* pos, const char* text, FltInsert a,
                  FltInsert b) {
  const MessageHead head = ParseMessageHead(text ? text : "");
  FLTPOSINFO asked{};
  // A message with the P flag but no position asks the filter for one. The answer lives in this
  // frame, so pos must not be kept after the call.
  if (!pos && (head.flags & kHeadP) && fs) {
    asked.size = sizeof asked;
    char ignored[4];
    if (IbxFlt_GetFromPosInfoA(fs, &asked, ignored, 0, nullptr)) pos = &asked;
  }
  // A source file is reported once, until a message names another. This comes before the severity
  // check, so a message that is then held back can still report its file.
  if (pos && pos->file && !EqualNoCase(pos->file, last_source_)) {
    last_source_ = std::string(pos->file).substr(0, 249);
    callback_(data_, last_source_.c_str(), kLogLineSource);
  }
  const int severity = head.severity;
  // Higher numbers are less severe: with limit 3, severities 1 to 3 pass and a 4 is only counted.
  // A message held back here does not reach the last error.
  if (severity > limit) {
    if (severity >= 1 && severity <= 5) ++counts[severity];
    // A null line tells the callback that an error or warning occurred without giving its text.
    if (announce && (severity == 2 || severity == 3)) callback_(data_, nullptr, severity);
    return;
  }
  std::string line;
  if (severity >= 1 && severity <= 5) {
    ++counts[severity];
    // Builds the head, as in "Error T:2000 (2, 4) bad"; severities outside 1 to 5 get the bare
    // text.
    line = std::string(SeverityWord(severity)) + " " + head.module + std::to_string(head.code) + " ";
    if (pos) {
      const std::string where = FormatPosition(*pos);
      if (!where.empty()) line += where + " ";
    }
  }
  line += FormatMessageText(head, a, b);
  line = Printable(line, 1023);
  callback_(data_, line.c_str(), severity >= 1 && severity <= 5 ? severity : 0);
  SetLastErrorFromMessage(head, a, b);
  // Column 4 gives three blanks and "^". The lower bound keeps column - 1 from going below zero.
  if (severity == 6 && pos && pos->column >= 1 && pos->column <= 511) {
    const std::string caret = std::string(pos->column - 1, ' ') + "^";
    callback_(data_, caret.c_str(), kLogLineCaret);
  }
}

void LogText(TOOLSESSION* session, FLTSESSION* fs, FLTPOSINFO* pos, const char* text, FltInsert a,
             FltInsert b) {
  if (!text) return;
  if (session && session->log_sink) {
    // Text still waiting for its line end goes out first, or it would appear after a message that
    // was logged later.
    if (session->pending_line) {
      if (session->text_log) session->text_log(session->text_log_data, session->pending_line, 0);
      std::free(session->pending_line);
      session->pending_line = nullptr;
    }
    session->log_sink->Log(session, fs, pos, text, a, b);
    return;
  }
  SetLastErrorFromMessage(ParseMessageHead(text), a, b);
}

namespace {

int32_t AnswerNotHandled(void*, uint32_t, void*, uintptr_t) { return kTfNotHandled; }

// The log's write-code procedure while a text log is registered: TF codes
// become lines.
int32_t TextLogWriteCode(void* context, uint32_t code, void* ptr, uintptr_t num) {
  auto* session = static_cast<TOOLSESSION*>(context);
  // Works on a copy, because the old buffer is freed below before the new one is stored.
  std::string line = session->pending_line ? session->pending_line : "";
  switch (code) {
    case TF_RECORD_NEW:
    case TF_END_PARA:
    case TF_END_LINE:
    case TF_NEW_LINE:
      // Two line ends in a row report one line, since an empty line is not sent.
      if (!line.empty()) {
        if (session->text_log) session->text_log(session->text_log_data, line.c_str(), 0);
        line.clear();
      }
      break;
    case TF_TAB:
    case TF_TABS:
      line += ' ';
      break;
    case TF_TEXT:
      // A num of 0 means that the text ends at its null; otherwise num is its length, so "Bxx"
      // with 1 adds "B".
      if (ptr) line += num ? std::string(static_cast<const char*>(ptr), num)
                           : std::string(static_cast<const char*>(ptr));
      break;
    default:
      return kTfNotHandled;
  }
  std::free(session->pending_line);
  session->pending_line = line.empty() ? nullptr : strdup(line.c_str());
  return 0;
}

// Drops an unfinished line without reporting it. The write-code procedure goes back to
// AnswerNotHandled rather than null, so it can still be called when there is no log.
void EndLog(TOOLSESSION* session) {
  delete session->log_sink;
  session->log_sink = nullptr;
  std::free(session->pending_line);
  session->pending_line = nullptr;
  session->log_write_code = AnswerNotHandled;
  session->log_context = nullptr;
  session->text_log = nullptr;
  session->text_log_data = nullptr;
}

}  // namespace

}  // namespace kelto::flt

using namespace kelto;
using namespace kelto::flt;

// ---- Tool sessions ----

extern "C" int32_t IbxFlt_BeginToolSession(PNFOSESSION nfo, reg::HKEY root, uint32_t language,
                                           TOOLSESSION** out) {
  if (!out) return kFltBadParameter;
  *out = nullptr;
  auto* s = static_cast<TOOLSESSION*>(std::calloc(1, sizeof(TOOLSESSION)));
  if (!s) return kFltNoMemory;
  s->nfo_session = nfo;
  s->log_message = IbxFlt_LogMessageA;
  s->ibxflt_module = IbxFltModule();
  s->delete_option = 2;
  s->log_write_code = AnswerNotHandled;
  s->resources = LoadResourceModule(language);
  if (!s->resources) {
    // The session has no log yet, so the failure goes straight to the last error.
    SetLastErrorFromMessage(ParseMessageHead("@IbxFlt:1000; Language DLL not found"), 0, 0);
    IbxFlt_EndToolSession(s);
    return kFltDllMissing;
  }
  // A root passed in stays the caller's; own_root is set only for the key created here, and only
  // that one is closed at the end.
  if (root) {
    s->tools_root = root;
  } else {
    const uint32_t error =
        reg::CreateKey(reg::HKEY_LOCAL_MACHINE, "Software\\Kelto\\4\\Tools", &s->tools_root);
    if (error != 0) {
      IbxFlt_EndToolSession(s);
      return static_cast<int32_t>(error);
    }
    s->own_root = true;
  }
  *out = s;
  return 0;
}

extern "C" void IbxFlt_EndToolSession(TOOLSESSION* s) {
  if (!s) return;
  EndLog(s);
  if (s->resources) sys::FreeModule(s->resources);
  if (s->us_english) sys::FreeModule(s->us_english);
  if (s->own_root && s->tools_root) reg::CloseKey(s->tools_root);
  std::free(s);
}

extern "C" void IbxFlt_RegisterStatusCallBackA(TOOLSESSION* s, STATUSPROC callback, void* data) {
  if (!s) return;
  s->status = callback;
  s->status_data = data;
}

// Answers 1 when no callback is registered, otherwise whatever the callback returns.
extern "C" int32_t IbxFlt_UpdateStatusA(TOOLSESSION* s, int32_t a, int32_t b, const char* c,
                                        const char* d) {
  if (!s || !s->status) return 1;
  return s->status(s->status_data, a, b, c, d);
}

// TransformStage reads this: 0 keeps intermediate files, 1 deletes them, 2 follows each member's
// own option. Other values are ignored.
extern "C" void IbxFlt_SetAutoFileDeleteOptionA(TOOLSESSION* s, int32_t option) {
  if (s && option >= 0 && option <= 2) s->delete_option = option;
}

extern "C" void IbxFlt_LogFileToDeleteA(TOOLSESSION*, const char*, int32_t) {}

namespace {

// The US English module, loaded once per session on first need.
sys::ModuleHandle UsEnglish(TOOLSESSION* s) {
  // The flag is set before loading, so a failed load is not tried again.
  if (!s->us_english_tried) {
    s->us_english_tried = 1;
    s->us_english = LoadResourceModule(sys::kLanguageUsEnglish);
  }
  return s->us_english;
}

}  // namespace

extern "C" int32_t IbxFlt_LoadStringA(TOOLSESSION* s, uint32_t id, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  if (!s) return 0;
  // The US English text is used when the id is absent from the session's own module.
  if (res::FindString(s->resources, id)) return res::LoadString(s->resources, id, buffer, size);
  if (sys::ModuleHandle us = UsEnglish(s)) return res::LoadString(us, id, buffer, size);
  return 0;
}

extern "C" int32_t IbxFlt_LoadResource(TOOLSESSION* s, const char* type, uint32_t id,
                                       const void** data) {
  if (!s || !data) return kFltBadParameter;
  *data = nullptr;
  // Building this list calls UsEnglish, so the fallback module is loaded even when the first one
  // has the resource.
  for (sys::ModuleHandle m : {s->resources, UsEnglish(s)}) {
    if (!m) continue;
    if (res::HRSRC r = res::FindResource(m, id, type)) {
      *data = res::LoadResource(m, r);
      return 0;
    }
  }
  return kFltGeneral;
}

// ---- Logs ----

extern "C" int32_t IbxFlt_RegisterLogCallBackA(TOOLSESSION* s, LOGTEXTPROC callback, void* data) {
  if (!s) return kFltBadParameter;
  EndLog(s);
  // A null callback just ends the present log.
  if (!callback) return 0;
  s->log_sink = new LogSink(callback, data);
  s->text_log = callback;
  s->text_log_data = data;
  s->log_write_code = TextLogWriteCode;
  s->log_context = s;
  return 0;
}

// A report written as records needs the infobase writer, which this build
// does not have: the log ends and the call fails.
extern "C" int32_t IbxFlt_RegisterLogFifCallBack(TOOLSESSION* s, void*, void* record_proc, void*) {
  if (!s) return kFltBadParameter;
  EndLog(s);
  return record_proc ? kFltDllMissing : 0;
}

extern "C" int32_t IbxFlt_RegisterLogReportNfoA(TOOLSESSION* s, const char* path) {
  if (!s) return kFltBadParameter;
  EndLog(s);
  if (!path || !*path) return 0;
  const std::string reason = ErrorCodeText(s, kFltDllMissing);
  LogId(s, nullptr, kMsgReportCreate, InsertText(reason.c_str()));
  return kFltGeneral;
}

extern "C" void IbxFlt_RegisterLogSeverity(TOOLSESSION* s, int32_t severity, uint32_t flags) {
  if (!s || !s->log_sink) return;
  // A severity outside 1 to 9 leaves the limit alone, but the flags still take effect.
  if (severity >= 1 && severity <= 9) s->log_sink->limit = severity;
  s->log_sink->announce = (flags & 0x06000000) != 0;
}

// The session owns the sink; the pointer is dead once a log is registered again or the session
// ends.
extern "C" LogSink* IbxFltX_GetLogMessageClass(TOOLSESSION* s) { return s ? s->log_sink : nullptr; }

extern "C" int32_t IbxFlt_LogMessageA(TOOLSESSION* s, FLTPOSINFO* pos, const char* text,
                                      FltInsert a, FltInsert b) {
  LogText(s, nullptr, pos, text, a, b);
  return 0;
}

extern "C" int32_t IbxFlt_FltLogMessageA(FLTSESSION* fs, FLTPOSINFO* pos, const char* text,
                                         FltInsert a, FltInsert b) {
  LogText(fs ? fs->tool_session : nullptr, fs, pos, text, a, b);
  return 0;
}
