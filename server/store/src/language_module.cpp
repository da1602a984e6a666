// The language module object. Locations 2900-2919.
#include "server/store/language_module.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_reg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/locale.h"
#include "platform/sys/module.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"

namespace kelto::store {

namespace {

// ---- The process's table of loaded modules ----

// One entry per module file the process has started. The entries do not keep
// their modules alive: the infobase files do; an entry whose module went is
// dropped at the next lookup.
struct ModuleTable {
  std::vector<std::pair<sys::ModuleHandle, std::weak_ptr<LanguageModule>>> modules;
};

const size_t g_table_word = srv::ServerState_ReserveProcessBytes(sizeof(ModuleTable*));

// Guards every process's table (a process has one, made on first use), and
// is held around each start and each stop of a module: an object whose last
// reference went is out of the table before its destructor stops the module,
// and a new object of the same file started meanwhile would run NL_Init
// inside NL_Terminate. Recursive: a module refused at its start is destroyed
// under it.
std::recursive_mutex& TableMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
using TableLock = std::lock_guard<std::recursive_mutex>;

// The calling process's table, null when the process is not attached.
ModuleTable* Table() {
  auto** slot = static_cast<ModuleTable**>(srv::ServerState_ProcessWord(g_table_word));
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr) *slot = new ModuleTable;
  return *slot;
}

void DetachTable(void* argument) {
  auto* record = static_cast<srv::ServerProcessRecord*>(argument);
  auto** slot = reinterpret_cast<ModuleTable**>(static_cast<char*>(record->block) + g_table_word);
  TableLock hold(TableMutex());
  std::unique_ptr<ModuleTable> table(*slot);
  *slot = nullptr;
}

srv::ServerHookNode g_table_hook;
const bool g_table_registered = [] {
  srv::HookNode_Init(&g_table_hook, nullptr, &DetachTable, 0);
  srv::HookList_Insert(srv::ServerState_ProcessHooks(), &g_table_hook);
  return true;
}();

template <class F>
void Bind(sys::ModuleHandle m, const std::string& file, const char* name, F* f) {
  *f = sys::BindExport<F>(m, name);
  if (*f == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2900, kMsgExportMissing, name,
                           file.c_str());
}

// Binds and starts a freshly loaded module; raises when it is refused.
void Start(LanguageModule& lm, LanguageEntries& e, sys::ModuleHandle m, const std::string& file,
           NL_TerminateProc* terminate, std::string* name, uint16_t* language,
           uint32_t* code_page) {
  NL_GetModuleInfoProc info = nullptr;
  NL_InitProc init = nullptr;
  NL_TerminateProc stop = nullptr;
  Bind(m, file, "NL_GetModuleInfo", &info);
  Bind(m, file, "NL_Init", &init);
  Bind(m, file, "NL_Terminate", &stop);
  Bind(m, file, "NL_ParseText", &e.parse_text);
  Bind(m, file, "NL_ParseWord", &e.parse_word);
  Bind(m, file, "NL_ParseDate", &e.parse_date);
  Bind(m, file, "NL_ParseTime", &e.parse_time);
  Bind(m, file, "NL_ParseLong", &e.parse_long);
  Bind(m, file, "NL_ParseDouble", &e.parse_double);
  Bind(m, file, "NL_ParseUser", &e.parse_user);
  Bind(m, file, "NL_ConvertStringToSortKey", &e.to_sort_key);
  Bind(m, file, "NL_ConvertSortKeyToString", &e.sort_key_to_string);
  Bind(m, file, "NL_CreateMatchPattern", &e.create_match_pattern);
  Bind(m, file, "NL_ToLower", &e.to_lower);
  Bind(m, file, "NL_IsUpper", &e.is_upper);
  Bind(m, file, "NL_ToUpper", &e.to_upper);
  Bind(m, file, "NL_GetDefaultGoWordsTable", &e.get_default_gowords);
  Bind(m, file, "NL_ReleaseDefaultGoWordsTable", &e.release_default_gowords);
  Bind(m, file, "NL_GetFilteredQuery", &e.get_filtered_query);
  Bind(m, file, "NL_FreeFilteredQuery", &e.free_filtered_query);
  Bind(m, file, "NL_GetMapOptions", &e.get_map_options);

  LanguageModuleLock hold(lm.lock());
  char text[srv::kErrorBufferBytes] = "";
  const int32_t code = init(text, int32_t(sizeof text), 0);
  if (code != kNlOk) {
    text[sizeof text - 1] = '\0';
    if (text[0] != '\0')
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2901, "%1!s!", text);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2902, kMsgModuleNotLoaded,
                           file.c_str());
  }
  *terminate = stop;
  char module_name[256] = "";
  int32_t lang = 0, cp = 0;
  info(module_name, int32_t(sizeof module_name), &lang, &cp);
  module_name[sizeof module_name - 1] = '\0';
  *name = module_name;
  *language = uint16_t(lang);
  *code_page = uint32_t(cp);
}

}  // namespace

LanguageModule::~LanguageModule() {
  TableLock table(TableMutex());
  if (terminate_) {
    LanguageModuleLock hold(lock_);
    terminate_();
  }
  if (module_) sys::FreeModule(module_);
}

ShortWordKeys& LanguageModule::RemakeShortWordKeys() {
  if (!short_keys_.sets_)
    short_keys_.sets_ = std::make_unique<ShortWordKeys::Set[]>(ShortWordKeys::kSets);
  else
    std::fill_n(short_keys_.sets_.get(), ShortWordKeys::kSets, ShortWordKeys::Set{});
  short_keys_.maker_ = nl_.to_sort_key;
  short_keys_.made_ = 0;
  short_keys_.plain_learned_ = false;
  short_keys_.plain_ = ShortWordKeys::PlainKeys{};
  return short_keys_;
}

void ShortWordKeys::LearnPlainKeys() {
  plain_learned_ = true;
  plain_ = PlainKeys{};
  if (maker_ == nullptr) return;
  uint8_t key[kMaxSortKeyBytes];
  auto key_of = [&](const char* text, size_t n) {
    int32_t length = 0;
    maker_(text, int32_t(n), 0, key, int32_t(sizeof key), &length);
    return length;
  };
  // The characters whose key alone is one primary byte.
  int single[256];
  for (int c = 0; c < 256; ++c) {
    const char t = char(c);
    single[c] = key_of(&t, 1) == 1 && key[0] >= 20 ? key[0] : -1;
  }
  // Runs of neighbouring characters whose bytes lie the same distance from
  // them; the longest are kept (the lower characters first between equals).
  struct Run {
    int low, count;
    uint8_t add;
  };
  std::vector<Run> runs;
  for (int c = 0; c < 256;) {
    if (single[c] < 0) {
      ++c;
      continue;
    }
    const uint8_t add = uint8_t(single[c] - c);
    int end = c + 1;
    while (end < 256 && single[end] >= 0 && uint8_t(single[end] - end) == add) ++end;
    runs.push_back({c, end - c, add});
    c = end;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.count > b.count; });
  std::vector<Run> kept;
  std::string chars;
  for (const Run& r : runs) {
    if (kept.size() == kPlainRanges) break;
    if (chars.size() + size_t(r.count) > kPlainCharacters) continue;
    kept.push_back(r);
    for (int c = r.low; c < r.low + r.count; ++c) chars += char(c);
  }
  if (kept.empty()) return;
  // Every run of two and three of them must be keyed character by character:
  // a source of several characters, or one that keys differently after
  // another, would show here.
  char t[3];
  for (const char a : chars) {
    t[0] = a;
    for (const char b : chars) {
      t[1] = b;
      if (key_of(t, 2) != 2 || key[0] != single[uint8_t(a)] || key[1] != single[uint8_t(b)]) return;
      for (const char c : chars) {
        t[2] = c;
        if (key_of(t, 3) != 3 || key[0] != single[uint8_t(a)] || key[1] != single[uint8_t(b)] ||
            key[2] != single[uint8_t(c)])
          return;
      }
    }
  }
  plain_.ranges = kept.size();
  std::memset(plain_.limit_v, 0x80, sizeof plain_.limit_v);  // count 0: ranges not in use take nothing
  for (size_t r = 0; r < kept.size(); ++r) {
    plain_.low[r] = uint8_t(kept[r].low);
    plain_.count[r] = uint8_t(kept[r].count);
    plain_.add[r] = kept[r].add;
    std::memset(plain_.low_v[r], uint8_t(kept[r].low) ^ 0x80, 16);
    std::memset(plain_.limit_v[r], uint8_t(kept[r].count) ^ 0x80, 16);
    std::memset(plain_.add_v[r], kept[r].add, 16);
  }
}

std::shared_ptr<LanguageModule> LanguageModule_Open(std::string_view file) {
  sys::ModuleHandle m = sys::LoadModule(file);
  if (m == nullptr) return nullptr;
  // One object per module file: a second start of the same module (or two
  // starting at once) would give it two locks.
  TableLock hold(TableMutex());
  ModuleTable* table = Table();
  if (table != nullptr) {
    auto& list = table->modules;
    for (auto it = list.begin(); it != list.end();) {
      if (it->second.expired()) {
        it = list.erase(it);
        continue;
      }
      if (it->first == m) {
        if (auto shared = it->second.lock()) {
          sys::FreeModule(m);  // the object holds its own load
          return shared;
        }
      }
      ++it;
    }
  }
  auto lm = std::make_shared<LanguageModule>(LanguageModule::Token{});
  lm->module_ = m;  // freed with the object, also when it is refused below
  lm->file_ = sys::ModuleFileName(m);
  Start(*lm, lm->nl_, m, lm->file_, &lm->terminate_, &lm->name_, &lm->language_, &lm->code_page_);
  // Without the process's state the module is this caller's alone.
  if (table != nullptr) table->modules.emplace_back(m, lm);
  return lm;
}

size_t LanguageModule_LoadedCount() {
  TableLock hold(TableMutex());
  ModuleTable* table = Table();
  if (table == nullptr) return 0;
  return size_t(std::count_if(table->modules.begin(), table->modules.end(),
                              [](const auto& e) { return !e.second.expired(); }));
}

// ---- Choosing the module ----

namespace {

std::string_view Cut(std::string_view text, size_t chars) {
  text = text.substr(0, text.find('\0'));
  return text.substr(0, std::min(text.size(), chars));
}

// The registry's file of a module name, empty when it has none.
std::string RegisteredFile(std::string_view name) {
  char file[srv::kServerModulePathBytes] = "";
  uint32_t size = sizeof file;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kLanguageModulesKey, name, file, &size) == 0)
    return {};
  file[sizeof file - 1] = '\0';
  return file;
}

// The file name of a path: the folder of a file that an infobase names is not
// used, so that the module comes from the server's own folders.
std::string_view BaseName(std::string_view path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? std::string(".") : path.substr(0, at);
}

std::shared_ptr<LanguageModule> OpenNamed(std::string_view file) {
  if (file.empty()) return nullptr;
  return LanguageModule_Open(file);
}

// The module file that an infobase names: its file name in the folder of the
// server's own module, then in the program's. A bare name would also be
// looked up along the library path and by the system's loader, which would
// let a file's setting load and run any library installed on the machine.
std::shared_ptr<LanguageModule> OpenServerFile(std::string_view file) {
  const std::string base(BaseName(file));
  if (base.empty()) return nullptr;
  const std::string own = FolderOf(sys::ModuleFileName(sys::ModuleOfAddress(sys::ThisModuleAddress())));
  const std::string program = FolderOf(sys::ModuleFileName(nullptr));
  if (auto lm = LanguageModule_Open(own + "/" + base)) return lm;
  if (program == own) return nullptr;
  return LanguageModule_Open(program + "/" + base);
}

}  // namespace

void LanguageModule_Load(LanguageModuleTable& table, std::string_view identifier,
                         std::string_view file) {
  identifier = Cut(identifier, 128);
  file = Cut(file, 260);
  std::shared_ptr<LanguageModule> lm;
  if (!identifier.empty()) lm = OpenNamed(RegisteredFile(identifier));
  if (!lm) lm = OpenServerFile(file);
  if (!lm) lm = OpenNamed(RegisteredFile("Default"));
  if (!lm) {
    char own[64] = "";
    if (srv::ServerLang_FileWord("IBX%s4.DLL", sys::UserLanguage(), own) != 0) lm = OpenNamed(own);
  }
  if (!lm) {
    const std::string insert(identifier.empty() ? file : identifier);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2903, kMsgNoLanguageModule,
                           insert.c_str());
  }
  table.identifier = lm->name();
  table.module = std::move(lm);
}

LanguageSettings LanguageModule_ChooseForCreate(LanguageModuleTable& table,
                                                std::string_view language) {
  LanguageSettings s{std::string(Cut(language, kSettingPlidChars)), std::string()};
  LanguageModule_Load(table, s.plid, s.plf);
  return s;
}

LanguageSettings LanguageModule_ChooseForShadow(LanguageModuleTable& table,
                                                const std::string* master_plid,
                                                const std::string* master_plf) {
  if (master_plid == nullptr || master_plf == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2904, kMsgNoMasterLanguage);
  LanguageSettings s{std::string(Cut(*master_plid, kSettingPlidChars)),
                     std::string(Cut(*master_plf, kSettingPlfChars))};
  LanguageModule_Load(table, s.plid, s.plf);
  return s;
}

void LanguageModule_ChooseForOpen(LanguageModuleTable& table, const std::string* plid,
                                  const std::string* plf) {
  if (plid == nullptr)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2905, kMsgNoLanguageModule, "");
  LanguageModule_Load(table, Cut(*plid, kSettingPlidChars),
                      plf ? Cut(*plf, kSettingPlfChars) : std::string_view());
}

namespace {

// A setting's text, or none when the container has no visible entry of it
// (a text stored empty reads the same as a missing one through the named
// settings alone).
std::optional<std::string> ReadSetting(Container& owner, std::string_view name) {
  RegistryItem probe(&owner);
  probe.SetName(name);
  if (!Item_IsPresent(probe, 0)) return std::nullopt;
  return Container_ReadText(owner, name, true);
}

void WriteSettings(Container& owner, const LanguageSettings& s) {
  Container_WriteText(owner, kSettingLanguageId, s.plid);
  Container_WriteText(owner, kSettingLanguageFile, s.plf);
}

}  // namespace

void LanguageModule_CreateSettings(LanguageModuleTable& table, Container& owner,
                                   std::string_view language) {
  WriteSettings(owner, LanguageModule_ChooseForCreate(table, language));
}

void LanguageModule_CreateShadowSettings(LanguageModuleTable& table, Container& master_owner,
                                         Container& owner) {
  const std::optional<std::string> plid = ReadSetting(master_owner, kSettingLanguageId);
  const std::optional<std::string> plf = ReadSetting(master_owner, kSettingLanguageFile);
  WriteSettings(owner, LanguageModule_ChooseForShadow(table, plid ? &*plid : nullptr,
                                                      plf ? &*plf : nullptr));
}

void LanguageModule_OpenSettings(LanguageModuleTable& table, Container& owner) {
  const std::optional<std::string> plid = ReadSetting(owner, kSettingLanguageId);
  const std::optional<std::string> plf = ReadSetting(owner, kSettingLanguageFile);
  LanguageModule_ChooseForOpen(table, plid ? &*plid : nullptr, plf ? &*plf : nullptr);
}

// ---- Scanning words ----

namespace {

struct ScanOutput {
  std::span<char> out;
  size_t used = 0;
};

int32_t ScanWord(intptr_t client, const char* word, int32_t length, int32_t, int32_t, int32_t,
                 int32_t, uint32_t) {
  auto& s = *reinterpret_cast<ScanOutput*>(client);
  const size_t room = s.out.size() - 1;  // the terminator's place is kept
  if (s.used > 0 && s.used < room) s.out[s.used++] = ' ';
  const size_t n = std::min(size_t(std::max(length, 0)), room - s.used);
  std::memcpy(s.out.data() + s.used, word, n);
  s.used += n;
  return 0;
}

}  // namespace

size_t LanguageModule_ScanWords(LanguageModule& lm, const char* text, int32_t length,
                                uint32_t mode, std::span<char> output) {
  if (output.empty()) return 0;
  ScanOutput s{output};
  if (length > 0) {
    LanguageModuleLock hold(lm.lock());
    int32_t end = 0, count = 0;
    // Without the complete flag the parser holds the last word back as
    // unfinished, and a heading's last word would be lost.
    lm.nl().parse_text(ScanWord, reinterpret_cast<intptr_t>(&s), text, length,
                       mode | kNlComplete, &end, &count);
  }
  // A blank put before a word that did not fit is dropped.
  while (s.used > 0 && output[s.used - 1] == ' ') --s.used;
  output[s.used] = '\0';
  return s.used;
}

std::string_view LanguageModule_DefaultGoWords(LanguageModule& lm) {
  LanguageModuleLock hold(lm.lock());
  const char* table = nullptr;
  char text[srv::kErrorBufferBytes] = "";
  const int32_t code = lm.nl().get_default_gowords(&table, text, int32_t(sizeof text));
  if (code != kNlOk || table == nullptr) {
    text[sizeof text - 1] = '\0';
    if (text[0] != '\0')
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2906, "%1!s!", text);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2907, kMsgGoWordsMissing);
  }
  size_t n = 0;
  while (table[n] != '\0') n += std::strlen(table + n) + 1;
  return std::string_view(table, n);
}

// ---- Parsing values ----

namespace {

// Packs three parts. A part the text left open comes back as -1: shifted
// unmasked it would fill the parts above it with ones, so each part is masked
// to its width and an open one is all ones, as the query parser expects.
int32_t Pack(int32_t top, int32_t middle, int32_t low, ParsedValue* v) {
  v->parts[0] = top >= 0;
  v->parts[1] = middle >= 0;
  v->parts[2] = low >= 0;
  const uint32_t t = top >= 0 ? uint32_t(top) & kOpenTopPart : kOpenTopPart;
  const uint32_t m = middle >= 0 ? uint32_t(middle) & kOpenPart : kOpenPart;
  const uint32_t l = low >= 0 ? uint32_t(low) & kOpenPart : kOpenPart;
  return int32_t(t << 16 | m << 8 | l);
}

}  // namespace

int32_t LanguageModule_ParseValue(LanguageModule& lm, uint32_t field_type, const char* text,
                                  int32_t length, uint32_t options, ParsedValue* value,
                                  int32_t* consumed, int32_t* value_length) {
  *value = ParsedValue{};
  *consumed = 0;
  *value_length = 0;
  if (length <= 0) return 0;
  int32_t start = 0, n = 0, answer = 0;
  bool found = false;
  LanguageModuleLock hold(lm.lock());
  const LanguageEntries& nl = lm.nl();
  switch (field_type) {
    case kValueText:
      nl.parse_word(text, length, options & ~kValueCaseMatters, &start, &n);
      found = n > 0;
      if (found && start >= 0 && start <= length && n <= length - start) {
        nl.to_sort_key(text + start, n, (options & kValueCaseMatters) != 0, value->key,
                       int32_t(sizeof value->key), &value->key_length);
        value->key_length = std::clamp(value->key_length, 0, int32_t(sizeof value->key));
      }
      break;
    case kValueLong:
      found = nl.parse_long(text, length, options, &value->integer, &start, &n) != 0;
      break;
    case kValueDouble:
      found =
          nl.parse_double(text, length, options, &value->real, &start, &n, &value->decimals) != 0;
      break;
    case kValueDate: {
      int32_t month = 0, day = 0, year = 0;
      found = nl.parse_date(text, length, options, &month, &day, &year, &start, &n) != 0;
      if (found) value->integer = Pack(year, month, day, value);
      break;
    }
    case kValueTime: {
      int32_t hour = 0, minute = 0, second = 0;
      found = nl.parse_time(text, length, options, &hour, &minute, &second, &start, &n) != 0;
      if (found) value->integer = Pack(hour, minute, second, value);
      break;
    }
    default: {
      // A module without user types finds none.
      intptr_t out = 0;
      answer = nl.parse_user(0, intptr_t(field_type), reinterpret_cast<intptr_t>(text), length, 0,
                             intptr_t(options), &out);
      break;
    }
  }
  if (!found || n <= 0 || start < 0 || start > length || n > length - start) {
    *value = ParsedValue{};
    return answer;
  }
  *consumed = start + n;
  *value_length = n;
  return answer;
}

// ---- Patterns ----

namespace {

bool IsOne(char c) { return c == kMarkOne || c == '?'; }
bool IsAny(char c) { return c == kMarkAny || c == '*'; }

// The bytes of a compared with those of b, a prefix sorting first.
int CompareKeys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  const int c = std::memcmp(a, b, std::min(a_length, b_length));
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// Wildcard match of the whole word: the last '*' seen is widened by one
// character whenever the rest fails, which is enough for '*' and '?'.
bool Matches(std::string_view word, std::string_view pattern, NL_ToLowerProc lower) {
  auto same = [&](char w, char p) {
    if (lower == nullptr) return w == p;
    return lower(static_cast<unsigned char>(w)) == lower(static_cast<unsigned char>(p));
  };
  size_t w = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (w < word.size()) {
    if (p < pattern.size() && IsAny(pattern[p])) {
      star = p++;
      resume = w;
    } else if (p < pattern.size() && (IsOne(pattern[p]) || same(word[w], pattern[p]))) {
      ++w;
      ++p;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      w = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && IsAny(pattern[p])) ++p;
  return p == pattern.size();
}

}  // namespace

void LanguageModule_MakePattern(LanguageModule& lm, std::string_view text, bool case_matters,
                                NlMatchPattern* pattern) {
  *pattern = NlMatchPattern{};
  text = text.substr(0, std::min({text.find('\0'), text.size(), sizeof pattern->text - 1}));
  std::memcpy(pattern->text, text.data(), text.size());
  pattern->caseMatters = case_matters ? 1 : 0;
  LanguageModuleLock hold(lm.lock());
  lm.nl().create_match_pattern(reinterpret_cast<NL_MATCHPATTERN*>(pattern));
}

int32_t LanguageModule_MatchPattern(LanguageModule& lm, std::string_view word,
                                    const NlMatchPattern& pattern, int32_t* position) {
  uint8_t key[kMaxSortKeyBytes];
  int32_t key_length = 0;
  LanguageModuleLock hold(lm.lock());
  const LanguageEntries& nl = lm.nl();
  nl.to_sort_key(word.data(), int32_t(std::min(word.size(), kMaxSortKeyBytes)),
                 pattern.caseMatters != 0, key, int32_t(sizeof key), &key_length);
  const size_t n = size_t(std::clamp(key_length, 0, int32_t(sizeof key)));
  const size_t low = std::min<size_t>(pattern.keyLength, sizeof pattern.key);
  const size_t high = std::min<size_t>(pattern.upperLength, sizeof pattern.upper);
  if (CompareKeys(key, n, pattern.key, low) < 0) {
    *position = -1;
    return 0;
  }
  if (CompareKeys(key, n, pattern.upper, high) >= 0) {
    *position = 1;
    return 0;
  }
  *position = 0;
  const std::string_view text(pattern.text, strnlen(pattern.text, sizeof pattern.text));
  return Matches(word, text, pattern.caseMatters ? nullptr : nl.to_lower) ? 1 : 0;
}

int32_t Pattern_HasWildcards(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == kMarkOne || text[i] == kMarkAny) return 1;
  return 0;
}

std::string Pattern_FromWildcards(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
    } else if (c == '?') {
      c = kMarkOne;
    } else if (c == '*') {
      c = kMarkAny;
    }
    out += c;
  }
  return out;
}

std::string Pattern_ToWildcards(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == kMarkOne) c = '?';
    if (c == kMarkAny) c = '*';
  }
  return out;
}

}  // namespace kelto::store
