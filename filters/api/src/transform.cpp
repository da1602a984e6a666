// The Transform stage, which runs a tool's Transforms one after the other,
// and the command-line Transform, which runs a program.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "filters/api/src/internal.h"
#include "filters/api/tf_format.h"
#include "platform/sys/process.h"
#include "platform/sys/sync.h"

namespace kelto::flt {

namespace {

// Runs a chain of Transforms in which each reads the file that the one before it wrote, and offers
// a Transform that starts a program. Step_Transform opens the step's key and calls TransformStage,
// which chooses every output name and hands each member to RunMember to load, call and unload.
// Transform_CmdLine takes the arguments that RunMember passes to an entry. Generated extensions
// are "TR" and a base 36 counter, so the tenth is "TRA" and the 36th "TR10".
std::string Base36(uint32_t n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
    n /= 36;
  } while (n);
  return digits;
}

std::optional<timespec> WriteTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Equal times count as not later, so an output written in the same instant as its input is up to
// date.
bool NotLater(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

int32_t RunMember(TOOLSESSION* s, const Member& m, const std::string& input,
                  const std::string& output) {
  // The check comes before loading, so a skipped member costs no module load. If either file has
  // no readable time, the member runs.
  if (OptReader_GetInt(m.reader, "FltOpt_SkipUpToDate", 0) == 1) {
    const auto in = WriteTime(input), out = WriteTime(output);
    if (in && out && NotLater(*in, *out)) return 0;
  }
  sys::ModuleHandle module = nullptr;
  void* entry = nullptr;
  reg::HKEY key = nullptr;
  int32_t result = IbxFlt_LoadToolA(s, "Transform", m.name.c_str(), "", &module, &entry, &key);
  if (result != 0) return result;
  result = reinterpret_cast<TRANSFORMPROC>(entry)(s, m.reader, m.name.c_str(), input.c_str(),
                                                  output.c_str());
  char display[128];
  IbxFlt_GetDescriptiveNameA(s, "Transform", m.name.c_str(), display);
  // Logs the failure only if none has been logged yet, so that the tool's own message is not
  // followed by a second one.
  if (result < 0 && !FailureLogged())
    LogIdError(s, nullptr, kMsgTransformFailed, InsertText(display), result);
  LogId(s, nullptr, kMsgUnloaded, InsertText("Transform"), InsertText(display));
  // The entry may be in this very module, whose handle was not loaded for this call and must not
  // be freed.
  if (module != IbxFltModule()) sys::FreeModule(module);
  reg::CloseKey(key);
  return result;
}

}  // namespace

// Returns the first result that is not 0 and puts the name of the last output into *result. After
// a positive result the remaining members do not run, but their output names are still worked out,
// so *result is the name the whole chain would have ended with.
int32_t TransformStage(TOOLSESSION* s, HKEY tool_key, const char* options,
                       const std::string& input, std::string* result, const char* final_output,
                       bool* delete_result) {
  std::vector<Member> members = ToolMembers(s, tool_key, options, "Transform");
  if (members.empty()) return kTfNothingToDo;
  std::string current = input;
  int32_t answer = 0;
  bool failed = false;
  bool previous_delete = false;
  uint32_t generated = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const bool delete_flag = OptReader_GetInt(m.reader, "FltOpt_DeleteOutput", 0) == 1;
    char option[512] = {};
    std::string output;
    // The caller's name goes to the last member only and wins over that member's Output option.
    if (final_output && i + 1 == members.size()) {
      output = final_output;
    } else if (OptReader_GetString(m.reader, "Output", nullptr, option, sizeof option) &&
               option[0]) {
      output = option;
    } else {
      if (delete_flag) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/TRXXXXXX";
        // mkstemp fills in the name within pattern and creates the file, which reserves the name.
        // Only the name is needed, so the descriptor is closed at once.
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) {
          close(fd);
          output = pattern;
        }
      }
      // Also reached when no temporary file could be created.
      if (output.empty()) {
        option[0] = '\0';
        if (OptReader_GetString(m.reader, "Ext", nullptr, option, sizeof option) && option[0])
          output = ReplaceExtension(current, option);
        else
          output = ReplaceExtension(current, "TR" + Base36(++generated));
      }
    }
    if (!failed) {
      int32_t r;
      // A member must not write over the file it is reading, so equal names, ignoring case, fail
      // without running it.
      if (EqualNoCase(output, current)) {
        r = kFltGeneral;
      } else {
        r = RunMember(s, m, current, output);
        // The first input belongs to the caller and is never deleted here. A later input was
        // written by the member before, so it is that member's flag that counts under option 2.
        if (i > 0 && (s->delete_option == 1 || (s->delete_option == 2 && previous_delete)))
          sys::DeleteFile(current);
      }
      if (r != 0 && answer == 0) answer = r;
      if (r != 0) failed = true;
      // A negative result ends the chain at once, with the failed member's output as the result.
      if (r < 0) {
        current = output;
        previous_delete = delete_flag;
        break;
      }
    }
    current = output;
    previous_delete = delete_flag;
  }
  // Closes every reader, including those of members that did not run.
  for (Member& m : members) IbxFlt_CloseParseOpt(m.reader);
  *result = current;
  if (delete_result) *delete_result = previous_delete;
  return answer;
}

}  // namespace kelto::flt

using namespace kelto;
using namespace kelto::flt;

namespace {

// The program's arguments: the format split at blanks (double quotes group
// blanks into one argument), then %I and %O replaced inside each argument,
// so that a path is always one argument and never read as more.
std::vector<std::string> CommandArguments(const std::string& format, const char* input,
                                          const char* output) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : format) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone starts an argument, so "" yields an empty one, while a run of blanks yields
      // none.
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  for (std::string& w : words) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      // A percent sign at the very end is copied as it is.
      if (w[i] == '%' && i + 1 < w.size()) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(w[i + 1])));
        if (c == 'I' || c == 'O') {
          out += c == 'I' ? input : output;
          ++i;
          continue;
        }
        out += w[i];
        out += w[++i];
        continue;
      }
      out += w[i];
    }
    w = out;
  }
  return words;
}

}  // namespace

extern "C" int32_t Transform_CmdLine(TOOLSESSION* s, FLTOPTREAD* reader, const char* name,
                                     const char* input, const char* output) {
  char display[128];
  IbxFlt_GetDescriptiveNameA(s, "Transform", name ? name : "", display);
  char format[513] = {};
  if (!OptReader_GetString(reader, "CmdLine", nullptr, format, sizeof format) || !format[0]) {
    LogId(s, nullptr, kMsgCmdMissing, InsertText(display));
    return kFltOptionMissing;
  }
  const std::vector<std::string> argv =
      CommandArguments(format, input ? input : "", output ? output : "");
  std::string command;
  // The joined text serves the failure message only; the process gets the separate arguments.
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  // A format of nothing but blanks gives no arguments and fails like a program that cannot start.
  auto process = argv.empty() ? nullptr : sys::Process::Start(argv);
  if (!process) {
    LogId(s, nullptr, kMsgCmdFailed, InsertText(command.c_str()),
          static_cast<FltInsert>(sys::GetLastError()));
    return kFltGeneral;
  }
  // Waits without a time limit. Once the program has ended the answer is 0, and its exit code is
  // only logged.
  if (process->Wait(sys::kInfinite) != 0) return kFltGeneral;
  LogId(s, nullptr, kMsgCmdReturned, InsertText(display),
        static_cast<FltInsert>(static_cast<uint32_t>(process->exit_code())));
  return 0;
}

namespace {

std::string NodePath(const FLTFILELIST* list) {
  if (!list || !list->first || !list->first->file) return {};
  const FLTFILENODE* n = list->first;
  // The folder is joined without a separator, so it has to bring its own trailing slash.
  if ((n->flags & 1) && list->folder && *list->folder) return std::string(list->folder) + n->file;
  return n->file;
}

}  // namespace

extern "C" int32_t Step_Transform(TOOLSESSION* s, const char* step, const FLTOPTREAD*, uint32_t,
                                  FLTFILELIST* input, FLTFILELIST* output) {
  if (!s || !step) return kFltBadParameter;
  reg::Key key;
  if (uint32_t e = OpenToolKey(s, "Step", step, &key)) return static_cast<int32_t>(e);
  const std::string in = NodePath(input), out = NodePath(output);
  if (in.empty()) return kFltBadParameter;
  std::string result;
  bool remove = false;
  // Without an output file, null lets the last member's options choose the name.
  return TransformStage(s, key.get(), s->step_option_string, in, &result,
                        out.empty() ? nullptr : out.c_str(), &remove);
}
