// The filters of FltScript4, built on the tool contract of the filter
// interface.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "filters/api/ibxflt.h"
#include "filters/api/tf_format.h"
#include "tools/fltscript/script_reader.h"

using namespace kelto::flt;

namespace {

// ---- The Script From filter ----

struct ScriptFilter {
  FLTSESSION* session;     // the filter session
  std::string path;        // script being read
  uint32_t line = 0;       // its current line
  uint32_t mode = 0;       // 0 by path, 1 by stream
};

// Frees what FromFltInit_Script allocated; the context must not be used afterwards.
void ScriptCleanup(void* context) { delete static_cast<ScriptFilter*>(context); }

// Codes that ScriptParse sends to the session's extension instead of the receiver's write
// function.
bool ServiceCode(uint32_t code) {
  return code == TF_STATUS_UPDATE || code == TF_INCLUDE_DEF || code == TF_INCLUDE_KFF ||
         code == TF_INCLUDE_FILE;
}

// Reads the whole script into memory, then parses and sends it line by line. The first negative
// answer ends the run and is returned as it is; zero and positive answers let it go on.
int32_t ScriptParse(void* context, void* source, FLTWRITECODE write, void* write_context) {
  auto* f = static_cast<ScriptFilter*>(context);
  std::string text;
  if (f->mode == 0) {
    f->path = static_cast<const char*>(source);
    std::ifstream in(f->path, std::ios::binary);
    if (!in) return kFltNotFound;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  } else {
    auto* stream = static_cast<FileStream*>(source);
    f->path = stream->path();
    char buffer[4096];
    while (uint32_t n = stream->Read(buffer, sizeof buffer)) text.append(buffer, n);
  }
  std::istringstream lines(text);
  std::string raw;
  // Blank and comment lines are counted too, so the position ScriptNotify gives matches the line
  // in an editor. A second parse starts again from 0.
  f->line = 0;
  TOOLSESSION* tool = f->session->tool_session;
  while (std::getline(lines, raw)) {
    ++f->line;
    // The carriage return is in the set so that an empty line of a CRLF file counts as blank.
    size_t first = raw.find_first_not_of(" \t\r");
    if (first == std::string::npos || raw[first] == '#') continue;
    // Owns the texts and records that ptr and num point to, so it has to live until the receiver
    // has answered and the object data is copied.
    script::Line line;
    std::string error;
    if (!script::ParseLine(raw, &line, &error)) {
      tool->log_message(tool, nullptr, "@Script:1100,I; Bad script line: %s", InsertText(error.c_str()), 0);
      return kFltBadFormat;
    }
    void* ptr = line.ptr;
    const uintptr_t num = line.num;
    int32_t result;
    if (ServiceCode(line.code)) {
      result = f->session->extension ? f->session->extension(f->session, line.code, ptr, num)
                                     : kTfNotHandled;
    } else {
      result = write(write_context, line.code, ptr, num);
    }
    if (result < 0) return result;
    // An object the receiver asked for: its data goes where the receiver
    // wants it, as the infobase reader exports an object.
    if (result == 0 && line.object && line.object->file && !line.object_data.empty()) {
      // A relative name is taken from the script's own folder: "pic.bin" in /a/b/x.tfs becomes
      // /a/b/pic.bin. A script path without a slash leaves it unchanged. The test above has ruled
      // out an empty name, so data[0] exists.
      std::string data = line.object_data;
      if (data[0] != '/') {
        const size_t slash = f->path.find_last_of('/');
        data = (slash == std::string::npos ? std::string() : f->path.substr(0, slash + 1)) + data;
      }
      std::ifstream in(data, std::ios::binary);
      std::ofstream out(line.object->file, std::ios::binary);
      if (!in || !(out << in.rdbuf())) return kFltFileError;
    }
  }
  return 0;
}

// Answers a position request with the script path and the line ScriptParse is on, acknowledges the
// opening and closing of the output with 0, and leaves other codes unhandled.
int32_t ScriptNotify(void* context, uint32_t code, void* ptr, uintptr_t) {
  auto* f = static_cast<ScriptFilter*>(context);
  if (code != kNotifyPosition) return code == kNotifyOutputOpened || code == kNotifyOutputClosing ? 0 : kTfNotHandled;
  auto* pos = static_cast<FLTPOSINFO*>(ptr);
  // The caller states the size of its structure; a smaller one is refused, since the writes below
  // would run past its end.
  if (!pos || pos->size < sizeof(FLTPOSINFO)) return kTfNotHandled;
  pos->kind = kPosLineColumn;
  // Points into the filter's own string, so it holds only until the path changes or the filter is
  // freed.
  pos->file = f->path.c_str();
  pos->line = f->line;
  pos->column = 1;
  pos->percent = 101;  // not known
  return 0;
}

// ---- The Trace To filter ----

struct TraceFilter {
  FLTSESSION* session;
  // Owned: closed by TraceClose, or by TraceCleanup when no close came.
  std::FILE* file = nullptr;   // the trace, mode 0
  // Borrowed from the caller; the filter writes to it and forgets it but does not close it.
  FileStream* stream = nullptr;  // the trace, mode 1
  bool check = false;          // enforce the code table
  uint32_t fail_on = 0;        // a code answered -903 (tests of failures)
  // Set only when check is on; TraceWrite relies on the two going together.
  std::unique_ptr<TfCodeGate> gate;
};

// TraceClose clears the file pointer, so a file already closed is not closed again here.
void TraceCleanup(void* context) {
  auto* t = static_cast<TraceFilter*>(context);
  if (t->file) std::fclose(t->file);
  delete t;
}

// Opening again first closes the file still open. An existing target is truncated.
int32_t TraceOpen(void* context, void* target) {
  auto* t = static_cast<TraceFilter*>(context);
  if (t->file) std::fclose(t->file);
  t->file = nullptr;
  t->stream = nullptr;
  if (static_cast<const char*>(target) == nullptr) return kFltBadParameter;
  t->file = std::fopen(static_cast<const char*>(target), "wb");
  return t->file ? 0 : kFltFileError;
}

int32_t TraceStreamOpen(void* context, void* target) {
  auto* t = static_cast<TraceFilter*>(context);
  t->stream = static_cast<FileStream*>(target);
  return t->stream ? 0 : kFltBadParameter;
}

// The callback that TfCodeGate gets for its messages; data is the TraceFilter passed along with
// it.
void GateLog(void* data, uint32_t message, const char* name, uint32_t code) {
  auto* t = static_cast<TraceFilter*>(data);
  TOOLSESSION* tool = t->session->tool_session;
  // Zeroed so that the log gets an empty text rather than garbage when the export cannot be bound.
  char text[256] = {};
  // The texts are IbxFlt4's, reached through the module the session names.
  using LoadString = int32_t (*)(TOOLSESSION*, uint32_t, char*, int32_t);
  if (auto load = kelto::sys::BindExport<LoadString>(tool->ibxflt_module, "IbxFlt_LoadStringA"))
    load(tool, message, text, sizeof text);
  // One message takes the code's number as its insert, the others take the code's name.
  tool->log_message(tool, nullptr, text, message == kMsgRecordNotOpen ? code : InsertText(name), 0);
}

// Writes one line for a code and returns the answer for the sender. With checking on, the gate
// sees the code first and may answer it in place of the filter.
int32_t TraceWrite(void* context, uint32_t code, void* ptr, uintptr_t num) {
  auto* t = static_cast<TraceFilter*>(context);
  int32_t result = 0;
  if (t->check) {
    result = t->gate->Admit(code, ptr, num);
    // A negative result from Admit means the gate lets the code through, so it is reset to 0 and
    // not traced as a failure. Zero or more is the gate's own answer: it is traced after "->" and
    // returned at once, except for TF_DISABLE, TF_ENABLE and 0, which go on below.
    if (result < 0) result = 0;
    else if (code != TF_DISABLE && code != TF_ENABLE && code != 0) {
      std::string line = script::TraceLine(code, ptr, num) + " -> " + std::to_string(result) + "\n";
      if (t->file) std::fputs(line.c_str(), t->file);
      return result;
    }
  }
  // Code 0 leaves no line in the trace and is always answered with 0.
  if (code == 0) return 0;
  // The chosen code is still traced, with its failure after "->". A fail_on of 0 turns this off.
  if (t->fail_on && code == t->fail_on) result = kFltFileError;
  std::string line = script::TraceLine(code, ptr, num);
  if (result) line += " -> " + std::to_string(result);
  line += "\n";
  if (t->file && std::fputs(line.c_str(), t->file) < 0) result = kFltFileError;
  // A short write counts as a failure, just as a failed fputs does.
  if (t->stream && t->stream->Write(line.data(), static_cast<uint32_t>(line.size())) != line.size())
    result = kFltFileError;
  // Comes last so that the gate learns the final result, including a failure to write the trace.
  if (t->check) t->gate->Finish(code, result);
  return result;
}

// Closing flushes buffered output, so a late write error shows up here. Calling it again does
// nothing and returns 0.
int32_t TraceClose(void* context) {
  auto* t = static_cast<TraceFilter*>(context);
  int32_t result = 0;
  if (t->file && std::fclose(t->file) != 0) result = kFltFileError;
  t->file = nullptr;
  t->stream = nullptr;
  return result;
}

// ---- The Tag chain filter ----

struct TagFilter {
  std::string tag;       // "[name]" appended to every text
  FLTWRITECODE next;     // the stage after this one
  void* next_context;
};

void TagCleanup(void* context) { delete static_cast<TagFilter*>(context); }

// Passes everything but non-null TF_TEXT on unchanged. With the tag "[Tag]", the text "Hi" goes on
// as "Hi[Tag]". A num of 0 means the text ends at its NUL.
int32_t TagWrite(void* context, uint32_t code, void* ptr, uintptr_t num) {
  auto* t = static_cast<TagFilter*>(context);
  if (code != TF_TEXT || !ptr) return t->next(t->next_context, code, ptr, num);
  std::string text = num ? std::string(static_cast<const char*>(ptr), num)
                         : std::string(static_cast<const char*>(ptr));
  text += t->tag;
  // The old length no longer fits, so 0 is passed and the next stage reads up to the NUL. The
  // buffer is local and lives only for this call.
  return t->next(t->next_context, code, text.data(), 0);
}

}  // namespace

extern "C" {

// Checks the version, the session and the size of the table before writing to it. The new filter
// then belongs to the caller, who frees it through cleanup.
int32_t FromFltInit_Script(uint32_t version, FLTSESSION* session, FLTOPTREAD* options,
                           const char*, FLTFROMPROCS* procs) {
  if (!FltVersionAccepted(version) || !session) return kFltInterfaceVersion;
  if (!procs || procs->size < sizeof(FLTFROMPROCS)) return kFltBadParameter;
  auto* f = new ScriptFilter();
  f->session = session;
  // Values other than 1 fall back to reading by path, and the mode is reported back in procs.
  f->mode = OptReader_GetInt(options, "Mode", 0) == 1 ? 1 : 0;
  procs->context = f;
  procs->cleanup = ScriptCleanup;
  procs->parse = ScriptParse;
  procs->mode = f->mode;
  procs->notify = ScriptNotify;
  return 0;
}

// The answer is the option "IsMyFile" (3, cannot tell, without one).
int32_t FromFltIsMyFile_Script(TOOLSESSION*, FLTOPTREAD* options, const char*) {
  return OptReader_GetInt(options, "IsMyFile", 3);
}

int32_t FromFltFileInfo_Script(TOOLSESSION*, FLTOPTREAD* options, void* buffer, uint32_t size) {
  char info[64] = {};
  OptReader_GetString(options, "Info", "script", info, sizeof info);
  // Cuts the text to the caller's buffer and terminates it.
  std::snprintf(static_cast<char*>(buffer), size, "%s", info);
  return 0;
}

// Builds the trace filter from its options; Mode picks which open function the caller gets, while
// write and close serve both modes.
int32_t ToFltInit_Trace(uint32_t version, FLTSESSION* session, FLTOPTREAD* options, const char*,
                        FLTTOPROCS* procs) {
  if (!FltVersionAccepted(version) || !session) return kFltInterfaceVersion;
  if (!procs || procs->size < sizeof(FLTTOPROCS)) return kFltBadParameter;
  // Lets a test make the start fail; it comes before the allocation, so nothing has to be freed.
  if (OptReader_GetInt(options, "FailInit", 0)) return kFltNoMemory;
  auto* t = new TraceFilter();
  t->session = session;
  t->check = OptReader_GetInt(options, "Check", 0) == 1;
  char fail[64] = {};
  // A name that gives code 0 leaves the forced failure off.
  if (OptReader_GetString(options, "FailOn", nullptr, fail, sizeof fail))
    t->fail_on = TfCodeFromName(fail);
  // The gate keeps a pointer to the filter that owns it, so both go away together in TraceCleanup.
  if (t->check) t->gate = std::make_unique<TfCodeGate>(GateLog, t);
  const bool stream = OptReader_GetInt(options, "Mode", 0) == 1;
  procs->context = t;
  procs->cleanup = TraceCleanup;
  procs->open = stream ? TraceStreamOpen : TraceOpen;
  procs->mode = stream ? 1 : 0;
  procs->write_code = TraceWrite;
  procs->close = TraceClose;
  return 0;
}

int32_t ChainFltInit_Tag(uint32_t version, FLTSESSION* session, FLTOPTREAD*, const char* name,
                         FLTWRITECODE next, void* next_context, FLTCHAINPROCS* procs) {
  if (!FltVersionAccepted(version) || !session) return kFltInterfaceVersion;
  // TagWrite calls next without a test, so a null one is refused here.
  if (!procs || procs->size < sizeof(FLTCHAINPROCS) || !next) return kFltBadParameter;
  std::string tag = name ? name : "";
  // Drops everything up to the first "::", so "Lib::Tag" gives the tag "[Tag]".
  if (size_t v = tag.find("::"); v != std::string::npos) tag = tag.substr(v + 2);
  procs->context = new TagFilter{"[" + tag + "]", next, next_context};
  procs->cleanup = TagCleanup;
  procs->write_code = TagWrite;
  return 0;
}

// Hands the three tools to the caller's procedure. The table is on the stack, so its address is
// good only during that call, and the count passed must match its rows.
int32_t KeltoTools_RegisterA(TOOLSESSION* session, uint32_t flags, const char* library,
                             REGISTERTOOLSPROC procedure) {
  FLTTOOLRECORD records[] = {
      {0, "FromFlt", "Script", "Script", "TF Script", "*.TFS", nullptr, nullptr},
      {0, "ToFlt", "Trace", "Trace", "TF Trace", "*.TRC", nullptr, nullptr},
      {0, "ChainFlt", "Tag", "Tag", "Tag Chain Filter", nullptr, nullptr, nullptr},
  };
  return procedure(session, flags, library, kFltVersion, 3, records);
}

}  // extern "C"
