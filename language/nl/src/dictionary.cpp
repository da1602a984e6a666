// The dictionary services over the linguistic engine (platform/lexicon): the
// lexicon files of the module's lexicon folder and the caller's user
// dictionary, opened with the sharing rules of nl.h, and the NL_ functions
// that map the engine's answers to the module's result codes.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/src/dictionary.h"
#include "language/nl/src/language_tables.h"
#include "lib/srvutil/messages.h"
#include "platform/lexicon/lexicon.h"
#include "platform/sys/file.h"
#include "platform/sys/locale.h"
#include "platform/sys/text1252.h"

namespace kelto::nl {

namespace {

constexpr char kMainLexicon[] = "KTMAIN.LEX";
constexpr char kThesaurusFile[] = "KTTHES.LEX";
constexpr char kStemFile[] = "KTSTEM.LEX";

// One of the four files: the open handle and whether it may be written.
struct HeldFile {
  std::unique_ptr<sys::File> file;
  bool writable = false;

  bool open() const { return file != nullptr; }
  void Close() {
    file.reset();
    writable = false;
  }
};

struct Dictionary {
  std::mutex lock;  // the services are called from one thread at a time; this keeps it so
  std::string directory;  // the lexicon folder, once computed
  std::string userPath;   // the current user dictionary
  HeldFile main, user, thesaurus, stems;
  int useCount = 0;
  std::unique_ptr<lexicon::Speller> speller;
  std::unique_ptr<lexicon::Thesaurus> thesaurusEngine;
  std::vector<std::string> userWords;  // the user dictionary as stored
  lexicon::LexiconFile thesaurusFile, stemFile;
};

Dictionary& State() {
  static Dictionary d;
  return d;
}

std::string ReadAll(sys::File& file, bool* ok) {
  std::string bytes;
  *ok = false;
  std::optional<uint64_t> size = file.GetSize();
  if (!size || *size > (64u << 20)) return bytes;  // no lexicon file of ours is that large
  bytes.resize(static_cast<size_t>(*size));
  size_t done = 0;
  if (!file.ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), done)) return {};
  bytes.resize(done);
  *ok = true;
  return bytes;
}

bool WriteAll(sys::File& file, const std::string& bytes) {
  size_t done = 0;
  return file.SetSize(0) &&
         file.WriteAt(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                      done) &&
         done == bytes.size() && file.Flush();
}

// Writes `bytes` over the file in place (its handle holds the sharing, so it
// cannot be replaced by another file). A write that fails part way, as on a
// full disk, puts `previous` back: what was stored stays stored.
bool Rewrite(sys::File& file, const std::string& bytes, const std::string& previous) {
  if (WriteAll(file, bytes)) return true;
  WriteAll(file, previous);
  return false;
}

// Opens `path` for reading and writing, denying others write; when another
// process holds it so, for reading alone. `create`: made when missing.
HeldFile OpenShared(const std::string& path, bool create) {
  HeldFile held;
  auto file = std::make_unique<sys::File>();
  sys::FileOpenOptions rw;
  rw.access = sys::kFileRead | sys::kFileWrite;
  rw.share = sys::kShareRead;
  rw.disposition = create ? sys::FileDisposition::kOpenAlways : sys::FileDisposition::kOpenExisting;
  uint32_t error = file->Open(path, rw);
  if (error == 0) {
    held.file = std::move(file);
    held.writable = true;
    return held;
  }
  if (error != 32) return held;  // missing, or no access: not open
  sys::FileOpenOptions ro;
  ro.access = sys::kFileRead;
  ro.share = sys::kShareRead | sys::kShareWrite;
  if (file->Open(path, ro) == 0) held.file = std::move(file);
  return held;
}

std::string LexiconPath(const Dictionary& d, const char* name) { return d.directory + "/" + name; }

// The lexicon folder: the module's folder and its language's abbreviation.
bool ComputeDirectory(Dictionary& d) {
  if (!d.directory.empty()) return true;
  std::string name;
  uint32_t language = 0, codePage = 0;
  if (!LoadInfo(ModuleTableFinder(), name, language, codePage)) return false;
  const char* abbreviation = sys::LanguageAbbreviation(static_cast<uint16_t>(language));
  if (abbreviation == nullptr || *abbreviation == '\0') return false;
  std::string file = ModuleFile();
  size_t slash = file.find_last_of('/');
  d.directory = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/" + abbreviation;
  return true;
}

// A lexicon file's contents; nullopt when it cannot be read or is damaged.
std::optional<lexicon::LexiconFile> ReadLexicon(HeldFile& held) {
  if (!held.open()) return lexicon::LexiconFile{};
  bool ok = false;
  std::string bytes = ReadAll(*held.file, &ok);
  if (!ok) return std::nullopt;
  return lexicon::ParseLexiconFile(bytes);
}

bool SameUserDictionary(const Dictionary& d, const char* path) {
  if (!d.user.open()) return false;
  return d.userPath == path || sys::SameFile(d.userPath, path);
}

// With no memory left for the message, the text is left empty.
int32_t Fail(char* error, int32_t size) {
  try {
    CopyText(ModuleMessage(kMsgDictionaryFailed), error, size);
  } catch (const std::bad_alloc&) {
    CopyText("", error, size);
  }
  return NL_DICTIONARY_CLOSED;
}

// Runs an exported service: running out of memory anywhere in it answers
// `failed` (the service's out-of-memory answer) instead of letting
// std::bad_alloc out of the C entry.
template <typename F>
int32_t Guarded(int32_t failed, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failed;
  }
}

bool IsOpen(const Dictionary& d) { return d.useCount > 0 && d.speller != nullptr; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Lower1252(static_cast<unsigned char>(a[i])) != sys::Lower1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Text(const char* s) { return s == nullptr ? std::string_view() : std::string_view(s); }

}  // namespace

void CopyText(std::string_view text, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  if (n > 0) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

bool DictionaryIsOpen() {
  Dictionary& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  return IsOpen(d);
}

namespace {

int32_t InitDictionary(const char* userDictionary, char* error, int32_t size) {
  Dictionary& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  CopyText("", error, size);
  if (!ComputeDirectory(d)) return Fail(error, size);
  // What this call opens, closed again when it fails.
  HeldFile newMain, newUser, newThesaurus, newStems;
  if (!d.main.open()) {
    auto file = std::make_unique<sys::File>();
    sys::FileOpenOptions ro;
    ro.access = sys::kFileRead;
    ro.share = sys::kShareRead;
    if (file->Open(LexiconPath(d, kMainLexicon), ro) != 0) return Fail(error, size);
    newMain.file = std::move(file);
  }
  std::string path = userDictionary == nullptr ? std::string() : std::string(userDictionary);
  if (!path.empty() && !SameUserDictionary(d, path.c_str())) {
    newUser = OpenShared(path, true);
    if (!newUser.open()) return Fail(error, size);
  }
  if (!d.thesaurus.open()) newThesaurus = OpenShared(LexiconPath(d, kThesaurusFile), false);
  if (!d.stems.open()) newStems = OpenShared(LexiconPath(d, kStemFile), false);

  // The engine over the files: what is already open stays as it is.
  try {
    std::unique_ptr<lexicon::Speller> speller;
    std::unique_ptr<lexicon::Thesaurus> thesaurusEngine;
    std::optional<lexicon::LexiconFile> thesaurusFile, stemFile;
    std::optional<std::vector<std::string>> userWords;
    if (newMain.open()) {
      std::optional<lexicon::LexiconFile> main = ReadLexicon(newMain);
      if (!main) return Fail(error, size);
      std::optional<std::string> aff = main->Setting("aff"), dic = main->Setting("dic");
      if (!aff || !dic) return Fail(error, size);
      speller = lexicon::Speller::Open(lexicon::ResolvePath(d.directory, *aff),
                                       lexicon::ResolvePath(d.directory, *dic));
      if (!speller) return Fail(error, size);
    }
    if (newUser.open()) {
      bool ok = false;
      std::string bytes = ReadAll(*newUser.file, &ok);
      if (ok) userWords = lexicon::ParseWordList(bytes);
      if (!userWords) return Fail(error, size);  // damaged: left as it is
    }
    // A damaged thesaurus or stem file is left closed (and unchanged).
    if (newThesaurus.open()) {
      thesaurusFile = ReadLexicon(newThesaurus);
      if (!thesaurusFile) newThesaurus.Close();
    }
    if (thesaurusFile) {
      std::optional<std::string> idx = thesaurusFile->Setting("idx"), dat = thesaurusFile->Setting("dat");
      if (idx && dat)
        thesaurusEngine = lexicon::Thesaurus::Open(lexicon::ResolvePath(d.directory, *idx),
                                                   lexicon::ResolvePath(d.directory, *dat));
    }
    if (newStems.open()) {
      stemFile = ReadLexicon(newStems);
      if (!stemFile) newStems.Close();
    }

    // Success: publish.
    if (newMain.open()) {
      d.main = std::move(newMain);
      d.speller = std::move(speller);
      for (const std::string& w : d.userWords) d.speller->Add(w);
    }
    if (newUser.open()) {
      for (const std::string& w : d.userWords) d.speller->Remove(w);
      d.user = std::move(newUser);  // the previous user dictionary closes here
      d.userPath = path;
      d.userWords = std::move(*userWords);
      for (const std::string& w : d.userWords) d.speller->Add(w);
    }
    if (newThesaurus.open()) {
      d.thesaurus = std::move(newThesaurus);
      d.thesaurusFile = std::move(*thesaurusFile);
      d.thesaurusEngine = std::move(thesaurusEngine);
    }
    if (newStems.open()) {
      d.stems = std::move(newStems);
      d.stemFile = std::move(*stemFile);
    }
  } catch (const std::bad_alloc&) {
    return Fail(error, size);
  }
  ++d.useCount;
  return 0;
}

int32_t EditUserWord(const char* word, bool add) {
  Dictionary& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!IsOpen(d) || !d.user.open() || !d.user.writable) return NL_DICTIONARY_CLOSED;
  std::string_view w = Text(word);
  if (!lexicon::ValidWord(w)) return NL_ENGINE_REFUSED;
  std::vector<std::string> words = d.userWords;
  auto it = std::find(words.begin(), words.end(), w);
  if (add == (it != words.end())) return 0;  // already there, or not there
  // A word the dictionary's encoding cannot spell would be stored and stay
  // unknown: refused before anything changes.
  if (add && !d.speller->Add(w)) return NL_ENGINE_REFUSED;
  try {
    if (add)
      words.emplace_back(w);
    else
      words.erase(it);
    if (!Rewrite(*d.user.file, lexicon::FormatWordList(words), lexicon::FormatWordList(d.userWords))) {
      if (add) d.speller->Remove(w);
      return NL_ENGINE_FAILED;
    }
  } catch (const std::bad_alloc&) {
    if (add) d.speller->Remove(w);  // not stored: not known either
    throw;
  }
  d.userWords = std::move(words);
  if (!add) {
    d.speller->Remove(w);
    // The engine forgets the word in every capitalisation: the user words
    // still stored that it knew through this one are added again.
    for (const std::string& kept : d.userWords) d.speller->Add(kept);
  }
  return 0;
}

int32_t AddAssociation(const char* word, const char* associated, int32_t kind) {
  Dictionary& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!IsOpen(d)) return NL_DICTIONARY_CLOSED;
  const bool thesaurus = kind < 0x3001;
  HeldFile& held = thesaurus ? d.thesaurus : d.stems;
  lexicon::LexiconFile& contents = thesaurus ? d.thesaurusFile : d.stemFile;
  if (!held.open()) {
    HeldFile made = OpenShared(LexiconPath(d, thesaurus ? kThesaurusFile : kStemFile), true);
    if (!made.open()) return NL_DICTIONARY_CLOSED;
    std::optional<lexicon::LexiconFile> read = ReadLexicon(made);
    if (!read) return NL_DICTIONARY_CLOSED;  // damaged: never written over
    held = std::move(made);
    contents = std::move(*read);
  }
  if (!held.writable) return NL_DICTIONARY_CLOSED;
  if (!lexicon::ValidPair(Text(word), Text(associated))) return NL_ENGINE_REFUSED;
  lexicon::LexiconFile changed = contents;
  if (!changed.Add(word, associated)) return 0;
  if (!Rewrite(*held.file, lexicon::FormatLexiconFile(changed), lexicon::FormatLexiconFile(contents)))
    return NL_ENGINE_REFUSED;
  contents = std::move(changed);
  return 0;
}

int32_t RemoveAssociation(const char* word, const char* associated) {
  Dictionary& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!IsOpen(d)) return NL_ENGINE_FAILED;
  bool done = false;
  for (auto [held, contents] : {std::pair{&d.thesaurus, &d.thesaurusFile}, std::pair{&d.stems, &d.stemFile}}) {
    if (!held->open() || !held->writable) continue;  // refused
    lexicon::LexiconFile changed = *contents;
    if (!changed.Remove(Text(word), Text(associated))) {
      done = true;  // nothing to remove counts as done
      continue;
    }
    if (!Rewrite(*held->file, lexicon::FormatLexiconFile(changed), lexicon::FormatLexiconFile(*contents))) continue;
    *contents = std::move(changed);
    done = true;
  }
  return done ? 0 : NL_ENGINE_FAILED;
}

void GetSuggestions(const char* word, intptr_t client, NL_SUGGESTPROC proc) {
  std::vector<std::string> suggestions;
  {
    Dictionary& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!IsOpen(d) || proc == nullptr || !lexicon::ValidWord(Text(word)) || d.speller->Check(word)) return;
    suggestions = d.speller->Suggest(word);
  }
  // The callback runs without the lock: it may call the services.
  for (const std::string& s : suggestions)
    if (proc(client, s.c_str()) == 0) return;
}

}  // namespace

int32_t ListAssociations(const char* word, intptr_t client, NL_ASSOCPROC proc) {
  if (proc == nullptr) return 1;
  std::string_view w = Text(word);
  std::vector<std::pair<std::string, int32_t>> list;
  list.emplace_back(w, NL_ASSOC_WORD);
  {
    Dictionary& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (IsOpen(d) && lexicon::ValidWord(w)) {
      std::string root(w);
      if (std::optional<std::string> r = d.speller->Root(w)) {
        root = *r;
        if (!SameText(root, w)) list.emplace_back(root, NL_ASSOC_FORM);
      }
      for (std::string& form : d.speller->Forms(root))
        if (!SameText(form, w) && !SameText(form, root)) list.emplace_back(std::move(form), NL_ASSOC_FORM);
      for (std::string& stem : d.stemFile.AssociatedWith(w)) list.emplace_back(std::move(stem), NL_ASSOC_FORM);
      if (d.thesaurusEngine)
        for (lexicon::Meaning& m : d.thesaurusEngine->Lookup(w)) {
          list.emplace_back(std::move(m.text), NL_ASSOC_MEANING);
          for (std::string& member : m.members) list.emplace_back(std::move(member), NL_ASSOC_MEANING);
        }
      for (std::string& a : d.thesaurusFile.AssociatedWith(w)) list.emplace_back(std::move(a), NL_ASSOC_MEANING);
    }
  }
  for (const auto& [text, kind] : list)
    if (proc(client, text.c_str(), kind) == 0) return 0;
  return 1;
}

}  // namespace kelto::nl

using namespace kelto;
using namespace kelto::nl;

extern "C" {

int32_t NL_InitDictionary(const char* userDictionary, char* error, int32_t size) {
  try {
    return InitDictionary(userDictionary, error, size);
  } catch (const std::bad_alloc&) {
    return Fail(error, size);
  }
}

void NL_TerminateDictionary(void) {
  Dictionary& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.useCount == 0) return;
  if (--d.useCount > 0) return;
  d.speller.reset();
  d.thesaurusEngine.reset();
  d.main.Close();
  d.user.Close();
  d.thesaurus.Close();
  d.stems.Close();
  d.directory.clear();
  d.userPath.clear();
  d.userWords.clear();
  d.thesaurusFile = {};
  d.stemFile = {};
}

int32_t NL_CheckWord(const char* word) {
  return Guarded(0, [&] {
    Dictionary& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!IsOpen(d) || !lexicon::ValidWord(Text(word))) return 0;
    return d.speller->Check(word) ? 1 : 0;
  });
}

int32_t NL_AddWord(const char* word) {
  return Guarded(NL_OUT_OF_MEMORY, [&] { return EditUserWord(word, true); });
}

int32_t NL_RemoveWord(const char* word) {
  return Guarded(NL_OUT_OF_MEMORY, [&] { return EditUserWord(word, false); });
}

int32_t NL_AddAssociation(const char* word, const char* associated, int32_t kind) {
  return Guarded(NL_OUT_OF_MEMORY, [&] { return AddAssociation(word, associated, kind); });
}

int32_t NL_RemoveAssociation(const char* word, const char* associated) {
  return Guarded(NL_OUT_OF_MEMORY, [&] { return RemoveAssociation(word, associated); });
}

void NL_GetSuggestions(const char* word, intptr_t client, NL_SUGGESTPROC proc) {
  try {
    GetSuggestions(word, client, proc);
  } catch (const std::bad_alloc&) {
    // Out of memory: no further suggestions.
  }
}

int32_t NL_GetAssociations(const char* word, intptr_t client, NL_ASSOCPROC proc) {
  return Guarded(NL_OUT_OF_MEMORY, [&] { return ListAssociations(word, client, proc); });
}

}  // extern "C"
