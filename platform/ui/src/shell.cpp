// Shell services over sys/shell_exec.h, the registry's file classes and the
// DDEML client.

#include "platform/ui/shell.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/sys/last_error.h"
#include "platform/sys/shell_exec.h"
#include "platform/sys/text1252.h"
#include "platform/ui/dde.h"

namespace kelto::ui {
namespace {

constexpr DWORD kDdeExecuteMs = 10000;  // for the opening program's acknowledgement
constexpr DWORD kIdleWaitMs = 30000;    // for a started program to serve DDE

bool SameNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (sys::Upper1252(static_cast<unsigned char>(*a)) != sys::Upper1252(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

HINSTANCE Result(UINT code) { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(code)); }

UINT CodeOfLastError() {
  switch (sys::GetLastError()) {
    case sys::kErrorFileNotFound: return SE_ERR_FNF;
    case sys::kErrorPathNotFound: return SE_ERR_PNF;
    case sys::kErrorAccessDenied: return SE_ERR_ACCESSDENIED;
    case sys::kErrorBadFormat: return ERROR_BAD_FORMAT;
    case sys::kErrorNotEnoughMemory:
    case sys::kErrorOutOfMemory: return SE_ERR_OOM;
    default: return SE_ERR_FNF;
  }
}

// The default value of a key under HKEY_CLASSES_ROOT; empty when missing.
std::string ClassValue(const std::string& key) {
  char text[1024];
  uint32_t size = sizeof text;
  if (reg::QueryValue(reg::HKEY_CLASSES_ROOT, key.c_str(), text, &size) != sys::kErrorSuccess)
    return {};
  return std::string(text, strnlen(text, sizeof text));
}

bool KeyExists(const std::string& key) {
  reg::HKEY h = nullptr;
  if (reg::OpenKey(reg::HKEY_CLASSES_ROOT, key.c_str(), &h) != sys::kErrorSuccess) return false;
  reg::CloseKey(h);
  return true;
}

// The starting words in place, the program found.
UINT Start(std::vector<std::string> argv, const std::string& directory, DWORD* process_id) {
  if (argv.empty()) return SE_ERR_FNF;
  const std::string program = sys::FindProgram(argv[0]);
  if (program.empty()) return CodeOfLastError();
  argv[0] = program;
  const uint32_t pid = sys::StartProgram(argv, directory);
  if (pid == 0) return CodeOfLastError();
  if (process_id != nullptr) *process_id = pid;
  return 33;
}

// A DDE command with the file put in (it is text for the server, not words).
std::string ExpandDde(const std::string& command, const std::string& file,
                      const std::string& parameters) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '%' || i + 1 >= command.size()) {
      out += command[i];
      continue;
    }
    const char k = command[++i];
    if (k == '1' || k == 'l' || k == 'L') {
      out += file;
    } else if (k == '*') {
      out += parameters;
    } else if (k == '%') {
      out += '%';
    } else {
      out += '%';
      out += k;
    }
  }
  return out;
}

// Whether a DDE command puts the file in.
bool NamesFile(const std::string& command) {
  for (size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != '%') continue;
    const char k = command[++i];
    if (k == '1' || k == 'l' || k == 'L') return true;
  }
  return false;
}

// One execute over a new conversation: 1 done, 0 refused, -1 nobody answered.
int DdeOnce(const std::string& application, const std::string& topic,
            const std::string& command) {
  DWORD instance = 0;
  if (DdeInitialize(&instance, nullptr, APPCMD_CLIENTONLY | CBF_SKIP_ALLNOTIFICATIONS, 0) !=
      DMLERR_NO_ERROR)
    return -1;
  HSZ app = DdeCreateStringHandle(instance, application.c_str(), CP_WINANSI);
  HSZ top = DdeCreateStringHandle(instance, topic.c_str(), CP_WINANSI);
  int result = -1;
  if (HCONV conv = DdeConnect(instance, app, top, nullptr)) {
    result = DdeClientTransaction(reinterpret_cast<const BYTE*>(command.c_str()),
                                  static_cast<DWORD>(command.size() + 1), conv, nullptr, CF_TEXT,
                                  XTYP_EXECUTE, kDdeExecuteMs, nullptr) != nullptr
                 ? 1
                 : 0;
    DdeDisconnect(conv);
  }
  if (app != nullptr) DdeFreeStringHandle(instance, app);
  if (top != nullptr) DdeFreeStringHandle(instance, top);
  DdeUninitialize(instance);
  return result;
}

std::string BaseName(const std::string& program) {
  std::string name = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

UINT WinExec(const char* command_line, UINT) {
  if (command_line == nullptr) return SE_ERR_FNF;
  return Start(sys::SplitCommandLine(command_line), {}, nullptr);
}

BOOL CreateProcess(const char* application, const char* command_line, const char* directory,
                   DWORD* process_id) {
  std::vector<std::string> argv;
  if (application != nullptr) argv.emplace_back(application);
  for (std::string& w : sys::SplitCommandLine(command_line != nullptr ? command_line : ""))
    argv.push_back(std::move(w));
  const UINT r = Start(std::move(argv), directory != nullptr ? directory : "", process_id);
  return r > 32 ? TRUE : FALSE;
}

HINSTANCE ShellExecute(HWND, const char* verb, const char* file, const char* parameters,
                       const char* directory, int) {
  if (file == nullptr || file[0] == '\0') return Result(SE_ERR_FNF);
  const std::string name = file;
  const std::string params = parameters != nullptr ? parameters : "";
  const std::string dir = directory != nullptr ? directory : "";
  const bool open_verb = verb == nullptr || verb[0] == '\0' || SameNoCase(verb, "open");
  // The class: an address's scheme, else the document's extension's.
  std::string cls;
  const size_t colon = name.find(':');
  const bool address = colon != std::string::npos && colon > 1 &&
                       name.find_first_of("/\\") > colon;
  // What the started program gets for a document: a relative name that
  // begins with "-" would read as an option, so it gets a "./" before it.
  std::string argument = name;
  // What a DDE server gets: it runs in a folder of its own, so a relative
  // name is made absolute (from `directory`, else ours) before it goes.
  std::string dde_name = name;
  if (address) {
    cls = name.substr(0, colon);
  } else {
    if (name[0] == '-') argument = "./" + name;
    // A name without a folder is the file here, never a program of PATH.
    const std::string full = name[0] == '/'    ? name
                             : !dir.empty()    ? dir + "/" + name
                             : name.find('/') == std::string::npos ? "./" + name
                                                                   : name;
    struct stat st;
    if (stat(full.c_str(), &st) != 0) return Result(SE_ERR_FNF);
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(full, ec);
    if (!ec) dde_name = absolute.lexically_normal().string();
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      cls = ClassValue(name.substr(dot));
    if (cls.empty() && open_verb && S_ISREG(st.st_mode) && !sys::FindProgram(full).empty()) {
      // A program: run it with the parameters.
      std::vector<std::string> argv{full};
      for (std::string& w : sys::SplitCommandLine(params)) argv.push_back(std::move(w));
      return Result(Start(std::move(argv), dir, nullptr));
    }
  }
  if (cls.empty() || !KeyExists(cls)) {
    const std::string desktop = sys::FindProgram("xdg-open");
    if (!desktop.empty() && open_verb) return Result(Start({desktop, argument}, dir, nullptr));
    return Result(SE_ERR_NOASSOC);
  }
  std::string chosen = verb != nullptr && verb[0] != '\0' ? verb : ClassValue(cls + "\\shell");
  if (chosen.empty()) chosen = "open";
  const std::string key = cls + "\\shell\\" + chosen;
  const std::string command = ClassValue(key + "\\command");
  if (KeyExists(key + "\\ddeexec")) {
    const std::string dde = ClassValue(key + "\\ddeexec");
    std::string application = ClassValue(key + "\\ddeexec\\Application");
    if (application.empty()) {
      const auto words = sys::SplitCommandLine(command);
      if (!words.empty()) application = BaseName(words[0]);
    }
    std::string topic = ClassValue(key + "\\ddeexec\\topic");
    if (topic.empty()) topic = "System";
    std::string ifexec = ClassValue(key + "\\ddeexec\\ifexec");
    if (ifexec.empty()) ifexec = dde;
    // A server reads the file name between the command's double quotes and
    // knows no escape for one inside it: a name holding one would be cut
    // there (another file opened) and could carry commands of its own. Such
    // a name cannot go by DDE, and no program is started for it.
    if (dde_name.find('"') != std::string::npos && (NamesFile(dde) || NamesFile(ifexec)))
      return Result(SE_ERR_DDEFAIL);
    const int first = DdeOnce(application, topic, ExpandDde(dde, dde_name, params));
    if (first == 1) return Result(33);
    if (first == 0) return Result(SE_ERR_DDEFAIL);
    if (command.empty()) return Result(SE_ERR_NOASSOC);
    DWORD pid = 0;
    const UINT started = Start(sys::ExpandCommand(command, argument, params, nullptr), dir, &pid);
    if (started <= 32) return Result(started);
    if (WaitForInputIdle(pid, kIdleWaitMs) != 0) return Result(SE_ERR_DDETIMEOUT);
    return Result(DdeOnce(application, topic, ExpandDde(ifexec, dde_name, params)) == 1
                      ? 33
                      : SE_ERR_DDEFAIL);
  }
  if (command.empty()) return Result(SE_ERR_NOASSOC);
  bool used = false;
  std::vector<std::string> argv = sys::ExpandCommand(command, argument, params, &used);
  if (!used) argv.push_back(argument);  // a template that does not name the file gets it last
  return Result(Start(std::move(argv), dir, nullptr));
}

BOOL ResolveShortcut(const char* path, char* target, int size) {
  std::string resolved;
  if (path == nullptr || target == nullptr || size <= 0 ||
      !sys::ResolveShortcut(path, &resolved))
    return FALSE;
  if (resolved.size() >= static_cast<size_t>(size)) {
    sys::SetLastError(sys::kErrorInsufficientBuffer);
    return FALSE;
  }
  std::memcpy(target, resolved.c_str(), resolved.size() + 1);
  return TRUE;
}

}  // namespace kelto::ui
