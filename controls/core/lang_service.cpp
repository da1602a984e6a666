// Language services shared between Documents.
#include "controls/core/lang_service.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/sys/text1252.h"

namespace kelto::ctl {

namespace {

// Shares one counted object per language key among its callers. LangService_Get reads the
// infobase's language, looks for it in g_services, and either raises the count of the match or
// loads the module and binds its entry points. The word calls of SpellChecker then go to a bound
// entry point or to a fallback answer. The last Release unlinks the object, stops its module and
// frees both. LangService_InitList has to run before the first LangService_Get, and
// LangService_ReleaseAll drains the list at the end.
uiutil::List g_services;  // the library's objects, the newest first

// The NUL test needs only one string: the folded bytes are already known to be equal, and a
// shorter string has failed the first test at its end.
bool SameNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (sys::Lower1252(static_cast<unsigned char>(*a)) != sys::Lower1252(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

// The byte is unsigned so that accented letters, 128 and above, count as word bytes instead of
// turning negative.
bool IsWordByte(unsigned char c) { return c > 32 && c != '-'; }

}  // namespace

void LangService_FindWord(const char* text, int32_t length, uint32_t flags, int32_t* start, int32_t* word_length) {
  *start = 0;
  *word_length = 0;
  if (length <= 0) return;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  const bool complete = flags & NL_COMPLETE;
  if (!(flags & NL_BACKWARDS)) {
    int32_t i = 0;
    while (i < length && !IsWordByte(t[i])) ++i;
    // Nothing but separators: both results stay 0.
    if (i == length) return;
    // With "ab cd" i is 0 and j stops at 2, giving start 0 and length 2. With "  ab" j reaches the
    // end, so the start is 2 but the length is 2 only with NL_COMPLETE, else 0.
    int32_t j = i;
    while (j < length && IsWordByte(t[j])) ++j;
    *start = i;
    *word_length = (j == length && !complete) ? 0 : j - i;
    return;
  }
  // The same search from the end: for "ab cd" j stays 5 and i falls to 3, giving start 3 and
  // length 2.
  int32_t j = length;
  while (j > 0 && !IsWordByte(t[j - 1])) --j;
  if (j == 0) return;
  int32_t i = j;
  while (i > 0 && IsWordByte(t[i - 1])) --i;
  *start = i;
  // Backwards, the end that the given text cuts is its start.
  *word_length = (i == 0 && !complete) ? 0 : j - i;
}

int32_t SpellChecker::AddRef() { return ++count_; }

// The order matters: terminate_ points into the module, so it runs before the module is freed, and
// the link is part of the object, so it leaves the list before the block goes. After a 0 the
// pointer is dead.
int32_t SpellChecker::Release() {
  const int32_t left = --count_;
  if (left > 0) return left;
  uiutil::List_Remove(&g_services, &link_);
  if (terminate_) terminate_();
  if (module_) sys::FreeModule(module_);
  this->~SpellChecker();
  uiutil::Mem_Delete(this);
  return 0;
}

void SpellChecker::ParseWord(const char* text, int32_t length, uint32_t flags, int32_t* start,
                             int32_t* word_length) {
  if (parse_word_)
    parse_word_(text, length, flags, start, word_length);
  else
    LangService_FindWord(text, length, flags, start, word_length);
}
int32_t SpellChecker::InitDictionary(const char* user_dictionary, char* error, int32_t size) {
  return init_dictionary_ ? init_dictionary_(user_dictionary, error, size) : 1;
}
// Answers 0 whether or not the module has the entry point.
int32_t SpellChecker::TerminateDictionary() {
  if (terminate_dictionary_) terminate_dictionary_();
  return 0;
}
int32_t SpellChecker::CheckWord(const char* word) { return check_word_ ? check_word_(word) : 1; }
int32_t SpellChecker::AddWord(const char* word) { return add_word_ ? add_word_(word) : 1; }
// Without the entry point proc is never called.
void SpellChecker::GetSuggestions(const char* word, intptr_t client, NL_SUGGESTPROC proc) {
  if (get_suggestions_) get_suggestions_(word, client, proc);
}
char SpellChecker::DecimalChar() {
  if (!double_picture_) return 0;
  // Zeroed first, so the answer is 0 if the entry point writes nothing.
  char picture[2] = {};
  double_picture_(0, picture, 2, nullptr);
  return picture[0];
}

// Each success gives the caller one reference to hand back with Release; on failure *out stays
// null.
int32_t LangService_Get(mgr::NfoInfobase infobase, SpellChecker** out) {
  *out = nullptr;
  mgr::NfoCreateOptions options{};
  options.size = sizeof options;
  if (const int32_t code = Nfo_GetOptionsA(infobase, &options, nullptr); code != 0) return code;
  char key[128] = {};
  // Copies at most 127 of the 128 bytes, so the key ends in a NUL even when the language field is
  // full.
  std::memcpy(key, options.language, std::min(sizeof key - 1, sizeof options.language));
  for (uiutil::ListNode* n = g_services.first; n; n = n->next) {
    // The list links the link_ members, so the object's address is the node's less the offset of
    // link_.
    SpellChecker* s = reinterpret_cast<SpellChecker*>(reinterpret_cast<char*>(n) - offsetof(SpellChecker, link_));
    if (SameNoCase(s->key_, key)) {
      s->AddRef();
      *out = s;
      return 0;
    }
  }
  void* memory = uiutil::Mem_New(sizeof(SpellChecker));
  if (!memory) return 1;
  auto* s = new (memory) SpellChecker;
  std::memcpy(s->key_, key, sizeof key);
  // Listed before the module is loaded, because Release, which also cleans up a failed load,
  // unlinks the object.
  uiutil::List_InsertAfter(&g_services, nullptr, &s->link_);
  // The name comes from the infobase's server: only a bare module name is
  // loaded (through the library's search), never a file a path points at.
  char name[128] = {};
  // The tests run left to right, and module_ is set only by the last one; after an earlier failure
  // it is null and Release frees no module.
  if (Nfo_GetLocaleA(infobase, name, nullptr, 0) != 0 || name[0] == '\0' || std::strpbrk(name, "/\\") != nullptr ||
      (s->module_ = sys::LoadModule(name)) == nullptr) {
    // The count is still the initial 1, so this one call deletes the object.
    s->Release();
    return 1;
  }
  sys::ModuleHandle m = s->module_;
  if (auto init = sys::BindExport<decltype(&NL_Init)>(m, "NL_Init")) {
    char error[256] = {};
    // Only a start that returned 0 is paired with a stop; after a failed one the module stays in
    // use, but terminate_ stays null.
    if (init(error, sizeof error, 0) == 0)
      s->terminate_ = sys::BindExport<decltype(&NL_Terminate)>(m, "NL_Terminate");
  }
  // A name the module lacks leaves its pointer null, which the wrappers above test before each
  // call.
  s->parse_word_ = sys::BindExport<decltype(s->parse_word_)>(m, "NL_ParseWord");
  s->init_dictionary_ = sys::BindExport<decltype(s->init_dictionary_)>(m, "NL_InitDictionary");
  s->terminate_dictionary_ = sys::BindExport<decltype(s->terminate_dictionary_)>(m, "NL_TerminateDictionary");
  s->check_word_ = sys::BindExport<decltype(s->check_word_)>(m, "NL_CheckWord");
  s->add_word_ = sys::BindExport<decltype(s->add_word_)>(m, "NL_AddWord");
  s->get_suggestions_ = sys::BindExport<decltype(s->get_suggestions_)>(m, "NL_GetSuggestions");
  s->double_picture_ = sys::BindExport<decltype(s->double_picture_)>(m, "NL_GetDoublePictureString");
  *out = s;
  return 0;
}

// Resets the list head without releasing anything, so no object may be listed at this point.
void LangService_InitList() { g_services = {}; }

void LangService_ReleaseAll() {
  // The first node is read afresh each round, since the inner loop deletes the object that holds
  // it.
  while (uiutil::ListNode* n = g_services.first) {
    SpellChecker* s = reinterpret_cast<SpellChecker*>(reinterpret_cast<char*>(n) - offsetof(SpellChecker, link_));
    // Drops references that others still hold: a count of 3 gives 2, 1, then 0. Pointers from
    // LangService_Get must not be used afterwards.
    while (s->Release() > 0) {
    }
  }
}

int LangService_Count() { return uiutil::List_Count(&g_services); }

}  // namespace kelto::ctl
