// IbxFlt4, the filter and tool interface: every import, export, build step and
// file converter runs through it. A From filter reads a file into a stream of
// TF codes (tf_codes.h), chain filters rewrite the stream on its way, and a To
// filter writes it out. Tools live in libraries found through the tool
// registry (Software\Kelto\4\Tools) and are bound by entry-point name; they
// read their settings through option readers, report through one message
// scheme ("@Module:code,flags; text") into the log of their tool session, and
// call back into the interface through the filter session.
//
// Results: 0 success; -901 to -919 failures whose texts are strings 901 to
// 919 of the resource module TolEnu4; 107 from a write-code or notify
// procedure for a code it does not handle; 108 from the Transform stage when
// there is nothing to do. The numbers are seen by every tool library: they
// cannot be changed without a compatibility break.
//
// Records that hold pointers keep the system's field order with
// pointer-sized fields; their size field is sizeof the struct here and a
// receiver accepts a record at least as large as the fields it reads. Memory
// that crosses the interface is allocated and freed by IbxFlt4's own calls.
#pragma once

#include <cstdint>

#include "filters/api/tf_codes.h"
#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "platform/sys/ticks.h"

namespace kelto::mgr {
struct NfoSessionObject;
}

namespace kelto::flt {

// ---- Results (stored numbers) ----

inline constexpr int32_t kFltOk = 0;
inline constexpr int32_t kFltGeneral = -901;
inline constexpr int32_t kFltNotFound = -902;
inline constexpr int32_t kFltFileError = -903;
inline constexpr int32_t kFltNoMemory = -904;
inline constexpr int32_t kFltBadFormat = -905;
inline constexpr int32_t kFltCancelled = -906;
inline constexpr int32_t kFltVersionMismatch = -907;
inline constexpr int32_t kFltNeedTo = -908;
inline constexpr int32_t kFltNeedFrom = -909;
inline constexpr int32_t kFltBadParameter = -910;
inline constexpr int32_t kFltFifStop = -911;
inline constexpr int32_t kFltStepFailed = -912;
inline constexpr int32_t kFltToolNotFound = -913;
inline constexpr int32_t kFltOptionMissing = -914;
inline constexpr int32_t kFltInterfaceVersion = -915;
inline constexpr int32_t kFltNeedNfoSession = -916;
inline constexpr int32_t kFltNoLog = -917;
inline constexpr int32_t kFltDllMissing = -918;
inline constexpr int32_t kFltSecurity = -919;

// The interface version handed to every Init entry. A tool accepts a version
// whose high byte is 4 and whose low byte is not 0.
inline constexpr uint32_t kFltVersion = 0x401;
inline bool FltVersionAccepted(uint32_t version) {
  return (version >> 8) == 4 && (version & 0xFF) != 0;
}

// Notifications a From filter's notify procedure answers.
inline constexpr uint32_t kNotifyPosition = 2001;     // fill the FLTPOSINFO at ptr
inline constexpr uint32_t kNotifyOutputOpened = 2003; // ptr = its name, null for a stream
inline constexpr uint32_t kNotifyOutputClosing = 2004;

// Text-log callback codes besides the severities 1 to 5 (0 = none).
inline constexpr int32_t kLogLineSource = 100;  // the line is a new source file name
inline constexpr int32_t kLogLineCaret = 106;   // a caret line under a position

using PNFOSESSION = mgr::NfoSessionObject*;
using HKEY = reg::HKEY;

struct TOOLSESSION;
struct FLTSESSION;
struct FLTTOOL;
struct FLTOPTREAD;
struct FLTPOSINFO;
class LogSink;

// An insert of a message: a text pointer or a number, read by the message's
// %-conversions.
using FltInsert = uintptr_t;
inline FltInsert InsertText(const char* text) { return reinterpret_cast<FltInsert>(text); }

using LOGMESSAGEPROC = int32_t (*)(TOOLSESSION*, FLTPOSINFO*, const char* text, FltInsert insert1,
                                   FltInsert insert2);
using FLTLOGMESSAGEPROC = int32_t (*)(FLTSESSION*, FLTPOSINFO*, const char* text,
                                      FltInsert insert1, FltInsert insert2);
// callback(data, line, code): code is the severity 1 to 5, 0, 100 or 106.
using LOGTEXTPROC = void (*)(void* data, const char* line, int32_t code);
// callback(data, overall percent, file percent, source name, position text);
// 0 cancels.
using STATUSPROC = int32_t (*)(void* data, int32_t overall, int32_t file, const char* source,
                               const char* position);

// ---- Records ----

struct TOOLSESSION {
  uint32_t reserved;
  PNFOSESSION nfo_session;          // may be null (operations needing it fail -916)
  LOGMESSAGEPROC log_message;       // IbxFlt_LogMessageA
  sys::ModuleHandle resources;      // TolEnu4 (or the language's module)
  FLTWRITECODE log_write_code;      // where tools write TF codes meant for the log
  void* log_context;
  FLTOPTREAD* step_options;         // of the Step that is running
  char* step_option_string;
  uint32_t step_type;               // "Type" value of that Step
  sys::ModuleHandle ibxflt_module;  // IbxFlt4 itself
  void* step_build_info;            // STEPBUILDINFO of the running build
  HKEY tools_root;                  // owned unless the caller handed it over
  void* file_list_context;          // context of the file list being parsed
  LogSink* log_sink;                // null = no log
  void* report_import;              // report log: import session,
  void* report_infobase;            // report infobase
  void* report_record;              // and its record
  LOGTEXTPROC text_log;
  void* text_log_data;
  STATUSPROC status;
  void* status_data;
  uint32_t us_english_tried;        // the US English module was tried
  sys::ModuleHandle us_english;     // and its handle (null when missing)
  char* pending_line;               // text line of the text log being built
  int32_t delete_option;            // temporary files: 0 keep, 1 delete, 2 when asked
  bool own_root;                    // tools_root is ours to close
};

// Position of a From filter in its source (notification 2001).
inline constexpr uint32_t kPosText = 1;
inline constexpr uint32_t kPosFormat = 2;
inline constexpr uint32_t kPosLineColumn = 3;
inline constexpr uint32_t kPosNumber = 4;
inline constexpr uint32_t kPosRecord = 5;

struct FLTPOSINFO {
  uint32_t size;             // sizeof
  uint32_t kind;             // kPos...
  const char* file;
  uint32_t line;
  uint32_t column;
  uint32_t record;
  uint32_t item;
  const char* text;          // kind 1: shown unchanged; kind 2: a format
  const char* link_format;   // report log: a program link around the position
  uint32_t number;
  uint32_t reserved;
  uint32_t percent;          // of the current file
};

struct FLTOPTREAD {
  uint32_t size;  // sizeof
  int32_t (*GetInt)(FLTOPTREAD*, const char* key, int32_t def);
  int32_t (*GetStr)(FLTOPTREAD*, const char* key, const char* def, char* buffer, int32_t length);
  int32_t (*FindSection)(FLTOPTREAD*, const char* section);
  int32_t (*GetNextEntry)(FLTOPTREAD*, char* key, char* value, int32_t length);
  int32_t (*GetSectionStr)(FLTOPTREAD*, const char* section, const char* key, const char* def,
                           char* buffer, int32_t length);
};

struct FLTOPTWRITE {
  uint32_t size;  // sizeof
  int32_t (*WriteSection)(FLTOPTWRITE*, const char* section, int32_t replace);
  int32_t (*WriteEntry)(FLTOPTWRITE*, const char* key, const char* value);
  int32_t (*WriteInt)(FLTOPTWRITE*, const char* key, int32_t value);
};

// A display name or patterns field: a text, or a string id (up to 0xFFFF).
struct FLTTOOLRECORD {
  uintptr_t reserved;
  const char* type;          // "ToFlt"
  const char* name;          // "RTFX", or "Base::Variant"
  const char* postfix;       // null: the name; "": no "Postfix" value
  const char* display_name;  // text or id
  const char* patterns;      // text, id or null
  const char* options;       // "{...}" groups, a section body, an ".INI" path, or null
  const char* extra_options; // "{...}" groups or null
};

using REGISTERTOOLSPROC = int32_t (*)(TOOLSESSION*, uint32_t flags, const char* library,
                                      uint32_t version, uint32_t count, FLTTOOLRECORD* records);

struct FLTFROMPROCS {
  uint32_t size;  // sizeof; set by the caller
  void* context;
  void (*cleanup)(void* context);
  int32_t (*parse)(void* context, void* source, FLTWRITECODE write_code, void* write_context);
  uint32_t mode;  // 0: source is a path; 1: a FileStream opened by the interface
  int32_t (*notify)(void* context, uint32_t code, void* ptr, uintptr_t num);
};

struct FLTTOPROCS {
  uint32_t size;  // sizeof; set by the caller
  void* context;
  void (*cleanup)(void* context);
  int32_t (*open)(void* context, void* target);  // a path (mode 0) or a FileStream (mode 1)
  uint32_t mode;
  FLTWRITECODE write_code;
  int32_t (*close)(void* context);
};

struct FLTCHAINPROCS {
  uint32_t size;  // sizeof; set by the caller
  void* context;
  void (*cleanup)(void* context);
  FLTWRITECODE write_code;
};

// Entry points of tools (type + procedure + "_" + postfix).
using FROMFLTINIT = int32_t (*)(uint32_t version, FLTSESSION*, FLTOPTREAD*, const char* name,
                                FLTFROMPROCS*);
using TOFLTINIT = int32_t (*)(uint32_t version, FLTSESSION*, FLTOPTREAD*, const char* name,
                              FLTTOPROCS*);
using CHAINFLTINIT = int32_t (*)(uint32_t version, FLTSESSION*, FLTOPTREAD*, const char* name,
                                 FLTWRITECODE next, void* next_context, FLTCHAINPROCS*);
using ISMYFILEPROC = int32_t (*)(TOOLSESSION*, FLTOPTREAD*, const char* path);
using FILEINFOPROC = int32_t (*)(TOOLSESSION*, FLTOPTREAD*, void* buffer, uint32_t size);
using TRANSFORMPROC = int32_t (*)(TOOLSESSION*, FLTOPTREAD*, const char* name, const char* input,
                                  const char* output);
using KELTOTOOLSREGISTER = int32_t (*)(TOOLSESSION*, uint32_t flags, const char* library,
                                       REGISTERTOOLSPROC procedure);

// Session kinds.
inline constexpr uint32_t kSessionImport = 1;
inline constexpr uint32_t kSessionExport = 2;
inline constexpr uint32_t kSessionConversion = 3;

// Flags of chain filters.
inline constexpr uint32_t kChainForFrom = 0x1080000;
inline constexpr uint32_t kChainForTo = 0x2080000;

// One loaded From, chain or To filter (or the placeholder stage of a session
// without a To filter). Owned by its session.
struct FLTTOOL {
  FLTSESSION* session;
  uint32_t flags;              // kChainFor..., 0 for From and To filters
  char name[128];
  FLTOPTREAD* options;         // owned
  HKEY key;                    // From and To filters; closed at unload
  char* option_string;         // of a From filter
  void* context;
  void (*cleanup)(void* context);
  uint32_t mode;
  int32_t (*open)(void* context, void* target);
  FLTWRITECODE write_code;
  int32_t (*close)(void* context);
  sys::ModuleHandle module;    // not freed when it is IbxFlt4
  FLTTOOL* next;               // next stage of the pipeline
  int32_t (*parse)(void* context, void* source, FLTWRITECODE, void*);  // From
  void* output;                // To filter in mode 1: the opened FileStream
  int32_t (*notify)(void* context, uint32_t code, void* ptr, uintptr_t num);  // From
  int32_t output_transforms;   // To filter: number of output Transforms
  const char* type;            // "FromFlt", "ChainFlt", "ToFlt"
  FLTTOOL* next_loaded;        // the session's list of loaded tools
};

struct FLTSESSION {
  uint32_t version;                 // kFltVersion
  TOOLSESSION* tool_session;
  sys::ModuleHandle resources;
  sys::ModuleHandle resources2;
  FLTWRITECODE extension;           // extension(session, code, ptr, num)
  FLTOPTREAD* to_options;
  FLTOPTREAD* from_options;         // of the From filter parsing now
  int32_t output_counter;           // -1 before the first output file
  int32_t parse_depth;              // -1 while nothing is parsed
  FLTLOGMESSAGEPROC log_message;    // IbxFlt_FltLogMessageA
  FLTTOOL* head;                    // first stage receiving a From filter's codes
  uint32_t kind;                    // kSession...
  FLTTOOL* parsing;                 // From filter parsing now
  void* export_reader;
  FLTTOOL* to_filter;
  char* first_output;
  FLTTOOL* loaded;                  // loaded tools, for the unload messages
  uint8_t in_extension;             // re-entry guard of the extension procedure
  STATUSPROC status;
  void* status_data;
  uint32_t throttle_ms;             // status throttle
  uint32_t last_status;             // tick of the last status call
  uint32_t file_count;              // files of the list being parsed (0 = no scaling)
  int32_t base_percent;
  double file_share;
  uint32_t owns_tool_session;
  char last_source[250];
  char* temp_output;                // while output Transforms are pending
  uint32_t temp_output_size;
  FLTTOOL placeholder;              // stage of a session without a To filter
};

struct FLTFILENODE {
  uint32_t flags;         // bit 0: the name is relative to the list's folder
  char* file;
  char* filter;           // From filter (input) or To filter (output)
  char* options;
  FLTFILENODE* next;
};

struct FLTFILELIST {
  uint32_t reserved;
  void* context;          // carried by the tool session while the list is parsed
  char* folder;           // ends in a separator
  FLTFILENODE* first;
};

// ---- Tests ----

// The clock that the status throttle reads (null: the system's). Tests
// hand in a ManualClock.
void SetFilterClock(sys::Clock* clock);

}  // namespace kelto::flt

extern "C" {
using kelto::flt::FLTFILELIST;
using kelto::flt::FLTOPTREAD;
using kelto::flt::FLTOPTWRITE;
using kelto::flt::FLTPOSINFO;
using kelto::flt::FLTSESSION;
using kelto::flt::FLTTOOL;
using kelto::flt::FLTTOOLRECORD;
using kelto::flt::FltInsert;
using kelto::flt::TOOLSESSION;

// ---- Tool sessions, errors and messages ----
int32_t IbxFlt_BeginToolSession(kelto::flt::PNFOSESSION nfo, kelto::reg::HKEY root,
                                uint32_t language, TOOLSESSION** out);
void IbxFlt_EndToolSession(TOOLSESSION* session);
const char* IbxFlt_GetErrorA();
void IbxFlt_RegisterStatusCallBackA(TOOLSESSION*, kelto::flt::STATUSPROC, void* data);
int32_t IbxFlt_UpdateStatusA(TOOLSESSION*, int32_t a, int32_t b, const char* c, const char* d);
void IbxFlt_SetAutoFileDeleteOptionA(TOOLSESSION*, int32_t option);
void IbxFlt_LogFileToDeleteA(TOOLSESSION*, const char*, int32_t);
int32_t IbxFlt_LoadStringA(TOOLSESSION*, uint32_t id, char* buffer, int32_t size);
int32_t IbxFlt_LoadResource(TOOLSESSION*, const char* type, uint32_t id, const void** data);

// ---- Logs ----
int32_t IbxFlt_RegisterLogCallBackA(TOOLSESSION*, kelto::flt::LOGTEXTPROC, void* data);
int32_t IbxFlt_RegisterLogFifCallBack(TOOLSESSION*, void* infobase, void* record_proc,
                                      void* record_data);
int32_t IbxFlt_RegisterLogReportNfoA(TOOLSESSION*, const char* path);
void IbxFlt_RegisterLogSeverity(TOOLSESSION*, int32_t severity, uint32_t flags);
kelto::flt::LogSink* IbxFltX_GetLogMessageClass(TOOLSESSION*);
int32_t IbxFlt_LogMessageA(TOOLSESSION*, FLTPOSINFO*, const char* text, FltInsert, FltInsert);
int32_t IbxFlt_FltLogMessageA(FLTSESSION*, FLTPOSINFO*, const char* text, FltInsert, FltInsert);

// ---- Options ----
FLTOPTREAD* IbxFlt_OpenParseOptA(kelto::reg::HKEY tool_key, const char* options);
void IbxFlt_CloseParseOpt(FLTOPTREAD*);
int32_t IbxFlt_OptGetIntA(FLTOPTREAD*, const char* key, int32_t def);
int32_t IbxFlt_OptGetStrA(FLTOPTREAD*, const char* key, const char* def, char* buffer,
                          int32_t length);
int32_t IbxFlt_OptFindSectionA(FLTOPTREAD*, const char* section);
int32_t IbxFlt_OptGetNextEntryA(FLTOPTREAD*, char* key, char* value, int32_t length);
int32_t IbxFlt_OptGetSectionStrA(FLTOPTREAD*, const char* section, const char* key,
                                 const char* def, char* buffer, int32_t length);
int32_t IbxFlt_OptWriteSectionA(FLTOPTWRITE*, const char* section, int32_t replace);
int32_t IbxFlt_OptWriteEntryA(FLTOPTWRITE*, const char* key, const char* value);
int32_t IbxFlt_OptWriteIntA(FLTOPTWRITE*, const char* key, int32_t value);
int32_t IbxFlt_NewOptionStringA(const char* text, char** out);
void IbxFlt_DestroyOptionStringA(char* text);
int32_t IbxFlt_CopyReg(kelto::reg::HKEY from, kelto::reg::HKEY to);

// ---- Tool registry ----
int32_t IbxFlt_RegisterToolsA(TOOLSESSION*, uint32_t flags, const char* library, uint32_t version,
                              uint32_t count, FLTTOOLRECORD* records);
void IbxFlt_AutoRegisterToolsA(TOOLSESSION*, uint32_t flags, const char* path);
void IbxFlt_AutoRegisterFilterDlls();
int32_t KeltoTools_RegisterA(TOOLSESSION*, uint32_t flags, const char* library,
                             kelto::flt::REGISTERTOOLSPROC procedure);
int32_t IbxFlt_UnRegisterToolA(TOOLSESSION*, const char* type, const char* name);
int32_t IbxFlt_CreateToolListA(TOOLSESSION*, const char* type, const char* select,
                               uint32_t flags, char*** names, char*** display_names,
                               char** filter, int32_t* count);
void* IbxFlt_DestroyToolListA(char** names, char** display_names, char* filter);
int32_t IbxFlt_IsFilterInList(const char* name, const char** list);
int32_t IbxFlt_RegCreateKeyA(TOOLSESSION*, const char* name, const char* sub,
                             kelto::reg::HKEY* out);
int32_t IbxFlt_RegOpenKeyA(TOOLSESSION*, const char* name, const char* sub,
                           kelto::reg::HKEY* out);
int32_t IbxFlt_GetDescriptiveNameA(TOOLSESSION*, const char* type, const char* name, char* out);
void IbxFlt_GetPatternsA(TOOLSESSION*, const char* type, const char* name, char* out);
int32_t IbxFlt_RemapV31FilterA(TOOLSESSION*, const char* map_key, const char* old_name,
                               const char* sub_name, char* out);

// ---- Tool loader ----
int32_t IbxFlt_LoadToolA(TOOLSESSION*, const char* type, const char* name, const char* procedure,
                         kelto::sys::ModuleHandle* module, void** entry, kelto::reg::HKEY* key);

// ---- Detection, file information and paths ----
int32_t IbxFlt_AutoDetectByEliminationA(TOOLSESSION*, const char* path, char** candidates);
int32_t IbxFlt_GetFileInfo(TOOLSESSION*, const char* type, const char* name, void* buffer,
                           const char* options, uint32_t size);

// ---- Filter sessions and the pipeline ----
int32_t IbxFlt_BeginConversionSessionA(TOOLSESSION*, const char* to_filter, const char* to_options,
                                       FLTSESSION** out);
int32_t IbxFlt_LoadFromFilterA(FLTSESSION*, const char* from_filter, const char* options,
                               FLTTOOL** out);
void IbxFlt_UnloadFromFilter(FLTTOOL* from_filter);
int32_t IbxFlt_LoadChainFiltersA(FLTSESSION*, const char* type, const char* name,
                                 const char* options);
void IbxFlt_EndFilterSession(FLTSESSION*);
void IbxFlt_RegisterFltStatusCallBackA(FLTSESSION*, kelto::flt::STATUSPROC, void* data);
int32_t IbxFlt_GetFromPosInfoA(FLTSESSION*, FLTPOSINFO* position, char* text, int32_t size,
                               char* filter_name);

// ---- Parsing and output files ----
int32_t IbxFlt_ParseFileA(FLTTOOL* from_filter, const char* path);
int32_t IbxFlt_ImportFileA(FLTSESSION*, const char* from_filter, const char* path);
int32_t IbxFlt_ParseFileListA(FLTSESSION*, FLTFILELIST* list);
int32_t IbxFlt_OpenOutputFileA(FLTSESSION*, const char* path);
int32_t IbxFlt_BeginOutputStream(FLTSESSION*, void* stream);
int32_t IbxFlt_CloseOutputFile(FLTSESSION*);
int32_t IbxFlt_SplitOutputFileA(FLTSESSION*, const char* format, const char* extra);
int32_t IbxFlt_DoStepConvertA(TOOLSESSION*, uint32_t, uint32_t, uint32_t, FLTFILELIST* input,
                              FLTFILELIST* output);
int32_t IbxFlt_DoStepConvertWithStatusA(TOOLSESSION*, uint32_t, uint32_t, uint32_t,
                                        FLTFILELIST* input, FLTFILELIST* output, int32_t base,
                                        int32_t divisor);

// ---- Transforms ----
// Runs the Transforms of the Step's own key (with the session's Step option
// string) from the first input file to the first output file; a missing Step
// key answers the registry's error.
int32_t Step_Transform(TOOLSESSION*, const char* step, const FLTOPTREAD*, uint32_t build_type,
                       FLTFILELIST* input, FLTFILELIST* output);
int32_t Transform_CmdLine(TOOLSESSION*, FLTOPTREAD*, const char* name, const char* input,
                          const char* output);

int32_t DllRegisterServer();
int32_t DllUnregisterServer();
}
