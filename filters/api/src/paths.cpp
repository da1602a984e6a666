// Path functions, the file-pattern test, automatic detection of From
// filters and the pass-through of a tool's file information. Paths accept
// both '/' and '\' as separators.
#include <algorithm>
#include <cstring>

#include "filters/api/src/internal.h"
#include "platform/sys/text1252.h"

namespace kelto::flt {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The result is a view into the caller's path and must not outlive it. A path ending in a
// separator gives an empty name.
std::string_view FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Leading dots of the new extension are dropped, so TR0 and .TR0 give the same result. An empty
// extension just removes the old one. A path whose only dot comes first keeps it: .profile becomes
// .profile.TR0.
std::string ReplaceExtension(std::string_view path, std::string_view extension) {
  // The extension begins at the last dot of the whole path.
  const size_t dot = path.rfind('.');
  std::string out(dot == std::string_view::npos || dot == 0 ? path : path.substr(0, dot));
  while (!extension.empty() && extension[0] == '.') extension.remove_prefix(1);
  if (!extension.empty()) out += "." + std::string(extension);
  return out;
}

// Keeps the folder with its separator and drops leading separators of the name, so a/b.txt with
// /c.txt gives a/c.txt. Without a folder the result is the name alone.
std::string ReplaceFileName(std::string_view path, std::string_view name) {
  const size_t slash = path.find_last_of("/\\");
  std::string out(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  while (!name.empty() && IsSeparator(name[0])) name.remove_prefix(1);
  return out + std::string(name);
}

// A leading separator or a colon anywhere marks the path as complete. Anything else is appended
// directly to the folder, with no separator added.
std::string AbsoluteToIbxFlt(std::string_view path) {
  if ((!path.empty() && IsSeparator(path[0])) || path.find(':') != std::string_view::npos)
    return std::string(path);
  return IbxFltFolder() + std::string(path);
}

// Looks at the file name only and ignores case: kff7.tmp qualifies, KFFx.tmp does not. The length
// test must precede the read of the fourth character.
bool IsTempFlatFile(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  auto starts = [&](std::string_view word) {
    return name.size() >= word.size() && EqualNoCase(name.substr(0, word.size()), word);
  };
  return starts("TempKFF") ||
         (starts("KFF") && name.size() > 3 && name[3] >= '0' && name[3] <= '9');
}

// Returns 0 for no match, 1 for a full match or one resting on the ending alone, and 2 for a match
// that also needed text before a star. So *.rtf gives 1 for doc.rtf, while KFF*.txt gives 2 for
// KFF1.txt.
int PatternTest(std::string_view pattern, std::string_view name) {
  pattern = pattern.substr(0, std::min<size_t>(pattern.size(), 999));
  name = name.substr(0, std::min<size_t>(name.size(), 999));
  if (pattern.find('*') == std::string_view::npos) return EqualNoCase(pattern, name) ? 1 : 0;
  auto find_from = [&](std::string_view piece, size_t from) -> size_t {
    for (size_t i = from; i + piece.size() <= name.size(); ++i)
      if (EqualNoCase(name.substr(i, piece.size()), piece)) return i;
    return std::string_view::npos;
  };
  int answer = 0;
  size_t position = 0;
  size_t start = 0;
  for (;;) {
    const size_t star = pattern.find('*', start);
    std::string_view piece = pattern.substr(start, star == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : star - start);
    piece = piece.substr(0, std::min<size_t>(piece.size(), 99));
    if (star == std::string_view::npos) {  // the last piece ends the name
      // The ending may not overlap text already matched: ab*b fails on ab, since position is 2 and
      // no characters are left. The test also keeps the subtraction in the next line from going
      // below zero.
      if (piece.size() > name.size() - std::min(position, name.size())) return 0;
      if (!EqualNoCase(name.substr(name.size() - piece.size()), piece)) return 0;
      return answer == 2 ? 2 : 1;
    }
    if (!piece.empty()) {
      const size_t at = find_from(piece, position);
      if (at == std::string_view::npos) return 0;
      answer = 2;
      // The next piece is searched for behind this one, so the pieces must appear in pattern
      // order.
      position = at + piece.size();
    }
    start = star + 1;
  }
}

}  // namespace kelto::flt

using namespace kelto;
using namespace kelto::flt;

namespace {

// The answer of a candidate's Transforms and its own IsMyFile entry: 0 not
// this format, 1 this format, 2 cannot tell.
int AskCandidate(TOOLSESSION* s, const char* name, const char* path) {
  // The value 3 stands for no answer yet and lets the next source be asked.
  int answer = 3;
  reg::Key key;
  if (OpenToolKey(s, "FromFlt", name, &key) == 0) {
    // The loop runs on after an answer because each member's reader still has to be closed.
    for (Member& m : ToolMembers(s, key.get(), nullptr, "Transform")) {
      if (answer == 3) {
        reg::Key own;
        // An IsMyFile value in the Transform's key answers without loading its module. If it
        // cannot be read as a number, the answer is 2.
        if (OpenToolKey(s, "Transform", m.name.c_str(), &own) == 0 &&
            RegHasValue(own.get(), "IsMyFile")) {
          answer = RegInt(own.get(), "IsMyFile", 32).value_or(2);
        } else {
          sys::ModuleHandle module = nullptr;
          void* entry = nullptr;
          if (IbxFlt_LoadToolA(s, "Transform", m.name.c_str(), "IsMyFile", &module, &entry,
                               nullptr) == 0) {
            answer = reinterpret_cast<ISMYFILEPROC>(entry)(s, m.reader, path);
            // The module is released only after the entry has run, and never when the entry lives
            // in this library itself.
            if (module != IbxFltModule()) sys::FreeModule(module);
          }
        }
      }
      IbxFlt_CloseParseOpt(m.reader);
    }
  }
  // The filter's own entry is asked only when its Transforms gave no answer.
  if (answer == 3) {
    sys::ModuleHandle module = nullptr;
    void* entry = nullptr;
    reg::HKEY own = nullptr;
    if (IbxFlt_LoadToolA(s, "FromFlt", name, "IsMyFile", &module, &entry, &own) == 0) {
      FLTOPTREAD* reader = IbxFlt_OpenParseOptA(own, nullptr);
      answer = reinterpret_cast<ISMYFILEPROC>(entry)(s, reader, path);
      IbxFlt_CloseParseOpt(reader);
      reg::CloseKey(own);
      if (module != IbxFltModule()) sys::FreeModule(module);
    }
  }
  // Folds a missing or out-of-range answer into 2, so callers see only 0, 1 and 2.
  return answer == 3 || answer < 0 || answer > 3 ? 2 : answer;
}

// The best answer of a candidate's patterns for the file name.
int PatternAnswer(TOOLSESSION* s, const char* name, std::string_view file) {
  char patterns[128];
  IbxFlt_GetPatternsA(s, "FromFlt", name, patterns);
  int best = 0;
  std::string_view rest = patterns;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(" ;,");
    const std::string_view token = rest.substr(0, end);
    // Neighbouring separators, as in a semicolon followed by a blank, produce empty tokens, which
    // are skipped.
    if (!token.empty()) {
      const int a = PatternTest(token, file);
      if (a == 1) return 1;
      if (a == 2) best = 2;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return best;
}

}  // namespace

// Narrows the null-terminated candidate array in place, first by asking the filters and then by
// file name patterns. Candidates that are removed are not freed here, and the return value is 0 in
// every case.
extern "C" int32_t IbxFlt_AutoDetectByEliminationA(TOOLSESSION* s, const char* path,
                                                   char** candidates) {
  if (!candidates || !path) return 0;
  size_t n = 0;
  while (candidates[n]) ++n;
  // A lone candidate is not asked; it starts at 2 and its patterns alone decide whether it stays.
  std::vector<int> answers(n, 2);
  if (n > 1)
    for (size_t i = 0; i < n; ++i) answers[i] = AskCandidate(s, candidates[i], path);
  const std::string_view file = FileNamePart(path);
  auto count_ones = [&] { return std::count(answers.begin(), answers.end(), 1); };
  for (size_t i = 0; i < n; ++i) {
    // Patterns settle only the undecided candidates here; a definite 0 or 1 stands.
    if (answers[i] != 2) continue;
    const int a = PatternAnswer(s, candidates[i], file);
    answers[i] = a == 1 ? 1 : a == 2 ? 2 : 0;
  }
  // One certain candidate removes all the undecided ones. Without a certain one, they all stay.
  auto eliminate = [&] {
    const bool any_one = count_ones() > 0;
    for (int& a : answers)
      if (a == 2 && any_one) a = 0;
  };
  eliminate();
  // When several are certain, those whose patterns do not fit fall back to 2. Two certain
  // candidates with pattern answers 1 and 0 become 1 and 2, and then only the first survives. If
  // no pattern fits, all of them stay.
  if (count_ones() > 1) {
    for (size_t i = 0; i < n; ++i)
      if (answers[i] == 1 && PatternAnswer(s, candidates[i], file) == 0) answers[i] = 2;
    eliminate();
  }
  size_t out = 0;
  // Survivors keep their order. At most n are written, so the closing null fits in the slot of the
  // original terminator.
  for (size_t i = 0; i < n; ++i)
    if (answers[i] != 0) candidates[out++] = candidates[i];
  candidates[out] = nullptr;
  return 0;
}

extern "C" int32_t IbxFlt_GetFileInfo(TOOLSESSION* s, const char* type, const char* name,
                                      void* buffer, const char* options, uint32_t size) {
  if (size == 0 || !s || !type || !name) return kFltGeneral;
  reg::Key probe;
  // Probing the key first makes a tool whose key cannot be opened return kFltGeneral, while a
  // failure to bind its FileInfo entry returns the loader's own code.
  if (OpenToolKey(s, type, name, &probe) != 0) return kFltGeneral;
  sys::ModuleHandle module = nullptr;
  void* entry = nullptr;
  reg::HKEY key = nullptr;
  const int32_t bound = IbxFlt_LoadToolA(s, type, name, "FileInfo", &module, &entry, &key);
  if (bound != 0) return bound;
  FLTOPTREAD* reader = IbxFlt_OpenParseOptA(key, options);
  const int32_t answer = reinterpret_cast<FILEINFOPROC>(entry)(s, reader, buffer, size);
  // The reader was opened on the key, so it is closed first, and the module goes last, after its
  // entry has returned.
  IbxFlt_CloseParseOpt(reader);
  reg::CloseKey(key);
  if (module != IbxFltModule()) sys::FreeModule(module);
  return answer;
}
