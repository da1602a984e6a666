// KtSrv3's thesaurus and stem dictionaries (ktsrv3_dictionaries.h). The
// dictionary infobases are engine infobases like the ones clients open, and
// a word is looked up in one by a one-word query on its field: the first
// record found is read and the words of its fields collected.
//
// Locations 5980-5989.
#include "server/legacy/ktsrv3/ktsrv3_dictionaries.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/v3_dictionary.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_records.h"

namespace kelto::legacy {

namespace {

// The language module's dictionary services.
using InitDictionaryFn = int32_t (*)(const char* user_dictionary, char* error, int32_t size);
using AssocProc = int32_t (*)(intptr_t client, const char* text, int32_t kind);
using GetAssociationsFn = int32_t (*)(const char* word, intptr_t client, AssocProc proc);
using TerminateDictionaryFn = void (*)();

constexpr size_t kModuleWordChars = 127;
constexpr size_t kModuleErrorBytes = 512;
constexpr int32_t kModuleOutOfMemory = 3;  // a service's answer when memory ran out in it

struct DictionaryInfobase {
  V3EngineHandle* engine = nullptr;
  uint32_t word = 0;      // its "Word" field, 0 for none
  uint32_t synonyms = 0;  // the thesaurus's "Synonyms" field, 0 for none
  uint32_t text = 0;      // the stems' text class item
};

struct Dictionaries {
  std::mutex lock;
  bool opened = false;
  bool module_on = false;
  GetAssociationsFn associations = nullptr;
  TerminateDictionaryFn terminate = nullptr;
  DictionaryInfobase stems, thesaurus;
};

Dictionaries& State() {
  static auto* state = new Dictionaries;  // outlives the statics a late detach may meet
  return *state;
}

void CloseInfobase(DictionaryInfobase& d) noexcept {
  if (d.engine == nullptr) return;
  V3MethodBlock close{};
  close.handle = d.engine;
  V3Engine_Call(kV3CloseInfobase, &close, sizeof close);
  d = DictionaryInfobase{};
}

// The id of a named item of a raw kind, 0 when the infobase has none.
uint32_t ItemId(V3EngineHandle* engine, const char* name, uint16_t kind) {
  V3ItemIdBlock b{};
  b.name = name;
  b.kind = kind;
  b.head.handle = engine;
  return V3Engine_Call(kV3ItemIdByName, &b.head, sizeof b) == 0 ? b.id : 0;
}

V3EngineHandle* OpenInfobase(V3EngineSession* session, const std::string& path) {
  V3OpenBlock open{};
  open.head.handle = session;
  open.path = path.c_str();
  open.application = "Kelto Perusa";
  open.user = "Guest";
  open.password = "";
  open.mode = 1;
  if (V3Engine_Call(kV3TestAndOpen, &open.head, sizeof open) != 0) return nullptr;
  return static_cast<V3EngineHandle*>(open.infobase);
}

// The stem infobase needs its text item (a missing Word field only means
// that the text is searched); the thesaurus needs its Word field.
DictionaryInfobase OpenStems(V3EngineSession* session, const std::string& folder) {
  DictionaryInfobase d;
  d.engine = OpenInfobase(session, folder + "KTSTEM.NFO");
  if (d.engine == nullptr) return d;
  d.text = ItemId(d.engine, kV3TextClassName, kV3KindTextClass);
  if (d.text == 0) {
    CloseInfobase(d);
    return d;
  }
  d.word = ItemId(d.engine, "Word", kV3KindField);
  return d;
}

DictionaryInfobase OpenThesaurus(V3EngineSession* session, const std::string& folder) {
  DictionaryInfobase d;
  d.engine = OpenInfobase(session, folder + "KTTHES.NFO");
  if (d.engine == nullptr) return d;
  d.word = ItemId(d.engine, "Word", kV3KindField);
  if (d.word == 0) {
    CloseInfobase(d);
    return d;
  }
  d.synonyms = ItemId(d.engine, "Synonyms", kV3KindField);
  return d;
}

// The folder of the module's file followed by the language's abbreviation
// ("ENU" for a neutral primary language; nothing when there is none).
std::string DictionaryFolder(const srv::ServerModule* module, uint16_t language) {
  std::string folder;
  if (module != nullptr) {
    const std::string_view path(module->path);
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos) folder = std::string(path.substr(0, slash + 1));
  }
  if ((language & 0x3FF) == 0) return folder + "ENU/";
  char word[16] = {};
  if (srv::ServerLang_FileWord("%s", language, word) != 0 && word[0] != '\0') folder += std::string(word) + "/";
  return folder;
}

class HitList {
 public:
  explicit HitList(void* list) : list_(list) {}
  ~HitList() {
    V3MethodBlock b{};
    b.handle = list_;
    V3Engine_Call(kV3DestroyHitList, &b, sizeof b);
  }
  HitList(const HitList&) = delete;
  HitList& operator=(const HitList&) = delete;
  void* get() const { return list_; }

 private:
  void* list_;
};

class Record {
 public:
  explicit Record(void* record) : record_(record) {}
  ~Record() {
    V3MethodBlock b{};
    b.handle = record_;
    V3Engine_Call(kV3CloseRecord, &b, sizeof b);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  void* get() const { return record_; }

 private:
  void* record_;
};

// The stored text of the first record whose `field` holds the word, at most
// kV3DictionaryTextBytes, read in pieces up to that room; false when no
// record holds it. A read that meets a page another user changed starts
// again from the query.
bool FirstRecordText(const DictionaryInfobase& d, uint32_t field, std::string_view word, std::vector<uint8_t>& text) {
  for (int attempt = 0;; ++attempt) {
    std::vector<V3QueryNode> nodes(1);
    nodes[0].code = kV3NodeWord;
    nodes[0].value = field;
    nodes[0].text = std::string(word.substr(0, kV3TermMax));
    V3RunQueryBlock run{};
    run.nodes = &nodes;
    run.head.handle = d.engine;
    uint16_t result = V3Engine_Call(kV3RunQuery, &run.head, sizeof run);
    if (result != 0) RaiseEngine(result, 5980);
    const HitList list(run.list);
    V3HitCountBlock count{};
    count.head.handle = list.get();
    result = V3Engine_Call(kV3HitCount, &count.head, sizeof count);
    if (result != 0) RaiseEngine(result, 5981);
    if (count.count <= 0) return false;
    V3PositionKey key;
    V3HitKeyBlock hit{};
    hit.ordinal = 0;
    hit.key = &key;
    hit.head.handle = list.get();
    result = V3Engine_Call(kV3HitKey, &hit.head, sizeof hit);
    if (result != 0) RaiseEngine(result, 5982);
    V3OpenRecordBlock open{};
    open.key = &key;
    open.mode = 0;
    open.head.handle = d.engine;
    result = V3Engine_Call(kV3OpenRecord, &open.head, sizeof open);
    if (result != 0) RaiseEngine(result, 5983);
    const Record record(open.record);
    text.assign(kV3DictionaryTextBytes, 0);
    size_t filled = 0;
    while (filled < text.size()) {
      V3ReadRecordTextBlock read{};
      read.buffer = text.data() + filled;
      read.size = static_cast<uint16_t>(text.size() - filled);
      read.head.handle = record.get();
      result = V3Engine_Call(kV3ReadRecordText, &read.head, sizeof read);
      if (result != 0 || read.size == 0) break;
      filled += std::min<size_t>(read.size, text.size() - filled);
    }
    if (result == srv::kErrPageOutOfDate && attempt < kV3OutOfDateRetries) continue;
    if (result != 0) RaiseEngine(result, 5984);
    text.resize(filled);
    return true;
  }
}

void FromInfobase(const DictionaryInfobase& d, bool stems, std::string_view word,
                  std::vector<V3QueryNames::Association>& out) {
  // Stems search their Word field, else the text; the thesaurus its Word
  // field. Stems collect their Word field (the whole text without one), the
  // thesaurus its Word and Synonyms fields (the whole text without Synonyms).
  const uint32_t field = d.word != 0 ? d.word : d.text;
  std::vector<uint8_t> text;
  if (!FirstRecordText(d, field, word, text)) return;
  const std::string list = stems ? V3Dictionary_Collect(text, d.word, 0)
                                 : V3Dictionary_Collect(text, d.synonyms != 0 ? d.word : 0, d.synonyms);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back({list.substr(start, end - start), 0xF000});
    start = end + 1;
  }
}

void FromModule(GetAssociationsFn associations, bool stems, std::string_view word,
                std::vector<V3QueryNames::Association>& out) {
  const std::string text(word.substr(0, kModuleWordChars));
  // The parser keeps what fits its list of kV3ExpansionBytes; the module is
  // stopped once that much of the kind asked for has been collected. Texts
  // of the other kind (a word's forms come before its synonyms) take no
  // room: they are left out.
  struct Collect {
    std::vector<V3QueryNames::Association>* out;
    bool stems;
    size_t bytes = 0;
  } collect{&out, stems};
  const AssocProc keep = [](intptr_t client, const char* t, int32_t kind) {
    auto& c = *reinterpret_cast<Collect*>(client);
    if (t == nullptr) return int32_t{1};
    const bool kept = c.stems ? kind == 0x6000 || kind == 0x9000 || kind == 0xF000 : kind == 0x3000 || kind == 0xF000;
    if (!kept) return int32_t{1};
    const size_t n = std::strlen(t);
    const size_t room = n - (n > 0 && t[0] == '.' ? 1 : 0) + 1;
    if (c.bytes + room > kV3ExpansionBytes) return int32_t{0};
    c.bytes += room;
    c.out->push_back({std::string(t, n), static_cast<uint32_t>(kind)});
    return int32_t{1};
  };
  const int32_t listed = associations(text.c_str(), reinterpret_cast<intptr_t>(&collect), keep);
  // The module ran out of memory part way (here or in the callback): the
  // list is not whole, and the call fails as any allocation would fail it.
  if (listed == kModuleOutOfMemory) throw std::bad_alloc();
}

}  // namespace

// The engine's lock is taken before this state's own, in every path: a
// query parsed under the engine's lock expands its words under this one.
void V3Dictionaries_Open(V3EngineSession* session, uint16_t language, const srv::ServerMsgModule* module) {
  Dictionaries& s = State();
  const std::lock_guard<std::recursive_mutex> engine(g_engine_lock);
  const std::lock_guard<std::mutex> hold(s.lock);
  if (s.opened) return;
  const srv::ServerModule* file = srv::ServerMsg_ModuleFile(module);
  if (file == nullptr || !srv::ServerModule_IsLoaded(file)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5985, kMsgInvalidArgument);
  }
  // A module without the services cannot serve this server (message 104).
  auto init = reinterpret_cast<InitDictionaryFn>(srv::ServerModule_GetProc(file, "NL_InitDictionary"));
  char error[kModuleErrorBytes] = {};
  bool module_on = false;
  GetAssociationsFn associations = nullptr;
  TerminateDictionaryFn terminate =
      reinterpret_cast<TerminateDictionaryFn>(srv::ServerModule_GetProcRaw(file, "NL_TerminateDictionary"));
  if (init("", error, sizeof error) == 0) {
    module_on = true;
    try {
      associations = reinterpret_cast<GetAssociationsFn>(srv::ServerModule_GetProc(file, "NL_GetAssociations"));
    } catch (...) {
      if (terminate != nullptr) terminate();
      throw;
    }
  }
  const std::string folder = DictionaryFolder(file, language);
  s.module_on = module_on;
  s.associations = associations;
  s.terminate = terminate;
  s.stems = OpenStems(session, folder);
  s.thesaurus = OpenThesaurus(session, folder);
  s.opened = true;
}

void V3Dictionaries_Close() noexcept {
  Dictionaries& s = State();
  const std::lock_guard<std::recursive_mutex> engine(g_engine_lock);
  const std::lock_guard<std::mutex> hold(s.lock);
  if (s.module_on && s.terminate != nullptr) s.terminate();
  CloseInfobase(s.thesaurus);
  CloseInfobase(s.stems);
  s.module_on = false;
  s.associations = nullptr;
  s.terminate = nullptr;
  s.opened = false;
}

bool V3Dictionaries_Expand(std::string_view word, bool stems, std::vector<V3QueryNames::Association>& out) {
  Dictionaries& s = State();
  DictionaryInfobase infobase;
  GetAssociationsFn associations = nullptr;
  {
    // What was opened stays open until the last Srv_Terminate, which no
    // export outlives: the engine is called outside this lock, under its own.
    const std::lock_guard<std::mutex> hold(s.lock);
    infobase = stems ? s.stems : s.thesaurus;
    associations = s.module_on ? s.associations : nullptr;
  }
  if (infobase.engine != nullptr) {
    FromInfobase(infobase, stems, word, out);
    return true;
  }
  if (associations == nullptr) return false;
  FromModule(associations, stems, word, out);
  return true;
}

}  // namespace kelto::legacy
