// Internals of IbxFlt4 shared by its parts: texts and the message scheme, the
// failure flag, registry reading, option reader objects, path helpers and the
// loaded-tool bookkeeping. Not seen by tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/api/ibxflt.h"

namespace kelto::flt {

// ---- The module ----

sys::ModuleHandle IbxFltModule();        // IbxFlt4 itself
std::string IbxFltFolder();             // its folder, ending in '/'
sys::Clock& FilterClock();

// ---- Messages ----

// Message numbers of TolEnu4 used here.
inline constexpr uint32_t kMsgTransformFailed = 19;
inline constexpr uint32_t kMsgTransformOutput = 20;
inline constexpr uint32_t kMsgLoaded = 21;
inline constexpr uint32_t kMsgParseFile = 24;
inline constexpr uint32_t kMsgOpenFile = 25;
inline constexpr uint32_t kMsgUnloaded = 27;
inline constexpr uint32_t kMsgCannotLoad = 30;
inline constexpr uint32_t kMsgDllNotFound = 31;
inline constexpr uint32_t kMsgNotInRegistry = 32;
inline constexpr uint32_t kMsgDllNotSpecified = 33;
inline constexpr uint32_t kMsgProcNotFound = 34;
inline constexpr uint32_t kMsgCannotInitFrom = 35;
inline constexpr uint32_t kMsgCannotInitTo = 37;
inline constexpr uint32_t kMsgCannotInitChain = 38;
inline constexpr uint32_t kMsgCannotParse = 39;
inline constexpr uint32_t kMsgCannotOpen = 41;
inline constexpr uint32_t kMsgCannotClose = 42;
inline constexpr uint32_t kMsgNotUnloaded = 43;
inline constexpr uint32_t kMsgCustomLink = 65;
inline constexpr uint32_t kMsgExtension = 66;
inline constexpr uint32_t kMsgNoTools = 259;
inline constexpr uint32_t kMsgAutoDetection = 587;
inline constexpr uint32_t kMsgCmdFailed = 2033;
inline constexpr uint32_t kMsgCmdMissing = 2034;
inline constexpr uint32_t kMsgCmdReturned = 2035;
inline constexpr uint32_t kMsgReportCreate = 6716;

// Flag letters of a message head.
inline constexpr uint32_t kHeadL = 0x01, kHeadC = 0x02, kHeadI = 0x04, kHeadN = 0x08,
                          kHeadP = 0x10, kHeadD = 0x20, kHeadF = 0x40;

struct MessageHead {
  bool has_head = false;
  std::string module;     // with its colon ("IbxFlt:"); empty when none
  uint32_t code = 0;
  int severity = 0;       // first digit of the code
  uint32_t flags = 0;     // kHead...
  std::string_view text;  // after ";" and one blank
};

MessageHead ParseMessageHead(std::string_view message);
// "Failure", "Error", "Warning", "Notice", "Debug"; empty for other severities.
const char* SeverityWord(int severity);
// The head's text with its inserts: flag I (first insert not null) fills the
// %-conversions, flag F the numbered inserts; else the text unchanged.
std::string FormatMessageText(const MessageHead& head, FltInsert insert1, FltInsert insert2);

// The resource text (up to 255 characters), or empty.
std::string LoadText(TOOLSESSION* session, uint32_t id);
// The text of an error code (string -code, 901 outside -901 to -919).
std::string ErrorCodeText(TOOLSESSION* session, int32_t code);

// Logs message id with two inserts (to the sink, else only the last error).
void LogId(TOOLSESSION* session, FLTSESSION* fs, uint32_t id, FltInsert a = 0, FltInsert b = 0);
// Logs message id with the text of an error code as its second insert.
void LogIdError(TOOLSESSION* session, FLTSESSION* fs, uint32_t id, FltInsert a, int32_t code);
// Logs a message text as IbxFlt_LogMessageA does.
void LogText(TOOLSESSION* session, FLTSESSION* fs, FLTPOSINFO* pos, const char* text,
             FltInsert a, FltInsert b);

// The process's failure flag: set by every severity-1 message.
void ClearFailure();
bool FailureLogged();
// Sets the last error from a severity-1 message (other severities are left).
void SetLastErrorFromMessage(const MessageHead& head, FltInsert a, FltInsert b);

// The text sink: one line per message to the caller's callback (the
// session's log sink).
class LogSink {
 public:
  LogSink(LOGTEXTPROC callback, void* data) : callback_(callback), data_(data) {}

  void Log(TOOLSESSION* session, FLTSESSION* fs, FLTPOSINFO* pos, const char* text, FltInsert a,
           FltInsert b);

  int32_t limit = 9;              // messages of a severity up to this are logged
  bool announce = false;          // announce unlogged errors and warnings
  uint32_t counts[6] = {};        // messages per severity 1 to 5

 private:
  LOGTEXTPROC callback_;  // the caller's text callback
  void* data_;            // its data
  std::string last_source_;  // last source file name sent
};

// The position as text (empty for unknown kinds).
std::string FormatPosition(const FLTPOSINFO& pos, size_t buffer_size = 128);

// Replaces control characters by blanks, cut to max characters.
std::string Printable(std::string_view text, size_t max);

// ---- Registry ----

std::optional<std::string> RegString(HKEY key, const char* value, uint32_t max = 512);
bool RegHasValue(HKEY key, const char* value);
// A decimal value (text or 32-bit number).
std::optional<int32_t> RegInt(HKEY key, const char* value, uint32_t max = 32);
// root\type\name, opened (or created).
uint32_t OpenToolKey(TOOLSESSION* session, const char* type, const char* name, reg::Key* key,
                     bool create = false);

// ---- Option readers ----

// The reader object behind a FLTOPTREAD: three classes (text, registry,
// layered) over one set of operations.
class OptionReader {
 public:
  OptionReader();
  virtual ~OptionReader() = default;
  OptionReader(const OptionReader&) = delete;
  OptionReader& operator=(const OptionReader&) = delete;

  virtual bool FindSection(const char* section) = 0;
  virtual bool GetInt(const char* key, int32_t* out) = 0;
  virtual bool GetNextEntry(char* key, char* value, int32_t length) = 0;
  virtual bool GetString(const char* key, char* buffer, int32_t length) = 0;
  virtual bool GetSectionString(const char* section, const char* key, char* buffer,
                                int32_t length) = 0;

  FLTOPTREAD* record() { return &handle_.record; }
  // The reader of a record that record() handed out.
  static OptionReader* FromRecord(FLTOPTREAD* record);

 private:
  struct Handle {
    FLTOPTREAD record;   // handed to tools; first, so the handle is found from it
    OptionReader* self;  // the object that owns the handle
  };
  Handle handle_;
};

// A text reader over a group body (or an INI file's text when ini is set).
std::unique_ptr<OptionReader> MakeTextReader(std::string_view body, bool ini);
// A registry reader over key (kept open by the reader).
std::unique_ptr<OptionReader> MakeRegistryReader(reg::Key key);
// A layered reader; the reader added last is asked first. Null readers are
// skipped; null when none is left.
std::unique_ptr<OptionReader> MakeLayeredReader(std::vector<std::unique_ptr<OptionReader>> readers);

// The body of the first group named "Options" (word matched as a prefix).
struct OptionGroup {
  std::string word;    // "Options", "ChainFlt", "Transform", or the name as written
  std::string member;  // member name after the word
  std::string body;
};
std::vector<OptionGroup> ParseOptionGroups(std::string_view options);
// The text of an ".INI" file named by options, when options is such a name.
bool IsIniName(std::string_view text);
std::optional<std::string> ReadIniFile(const std::string& path);

// A tool's reader: registry key\"Options" below, the options' "Options"
// group (or INI file) on top.
FLTOPTREAD* OpenToolOptions(HKEY tool_key, const char* options);

// The members of a tool of a type word ("ChainFlt", "Transform"), each with
// its layered reader (the member tool's registered options below, its local
// options on top).
struct Member {
  std::string name;
  FLTOPTREAD* reader = nullptr;  // owned by the caller (IbxFlt_CloseParseOpt)
};
std::vector<Member> ToolMembers(TOOLSESSION* session, HKEY tool_key, const char* options,
                                const char* word);
int MemberCount(HKEY tool_key, const char* options, const char* word);

// Writes an option string's groups into the registry under key.
int32_t WriteOptionGroups(HKEY key, std::string_view options);
// Writes a section body (or INI text) into key.
int32_t WriteOptionBody(HKEY key, std::string_view body, bool ini);

// Option writers (of the option dialogs): into a registry key (kept open by
// the writer) or into an option string.
FLTOPTWRITE* OpenRegistryOptionWriter(HKEY root);
FLTOPTWRITE* OpenTextOptionWriter();
// Begins a group "{name: " (closing an open one) and ends it with "} ".
int32_t TextOptionWriterGroup(FLTOPTWRITE* writer, const char* name);
int32_t TextOptionWriterEnd(FLTOPTWRITE* writer);
// A text writer's text so far.
const char* TextOptionWriterText(FLTOPTWRITE* writer);
void CloseOptionWriter(FLTOPTWRITE* writer);

// ---- Paths ----

bool IsSeparator(char c);
std::string_view FileNamePart(std::string_view path);
std::string ReplaceExtension(std::string_view path, std::string_view extension);
std::string ReplaceFileName(std::string_view path, std::string_view name);
std::string AbsoluteToIbxFlt(std::string_view path);
bool IsTempFlatFile(std::string_view path);
// 0 no match, 1 match, 2 weak match.
int PatternTest(std::string_view pattern, std::string_view name);
bool EqualNoCase(std::string_view a, std::string_view b);

// ---- Tools ----

void UnloadTool(FLTTOOL* tool);
int32_t ExtensionProc(void* session, uint32_t code, void* ptr, uintptr_t num);
// The Transform stage (answer 0 with result set, 108 when there are none).
int32_t TransformStage(TOOLSESSION* session, HKEY tool_key, const char* options,
                       const std::string& input, std::string* result, const char* final_output,
                       bool* delete_result);

}  // namespace kelto::flt
