// Language services: the word services of an infobase's language module,
// loaded by the module name the manager gives for the infobase and bound by
// name, one object shared (counted) by every Document whose infobase gives
// the same key (the infobase's language identifier). A missing entry point
// has a fallback answer, so a module that lacks one is still used.
//
// Our language modules load their tables in NL_Init, so the object starts
// a module that has one when it loads it (and stops it when it frees it);
// without the start its word breaking and number pictures answer nothing.
#pragma once

#include <cstdint>

#include "language/nl/nl.h"
#include "lib/uiutil/pool.h"
#include "manager/ibxmgr.h"
#include "platform/sys/module.h"

namespace kelto::ctl {

// One object per key, a block of the default pool, on the library's list.
class SpellChecker {
 public:
  int32_t AddRef();
  // At 0 the object leaves the list, its module is freed and it is deleted.
  int32_t Release();
  void ParseWord(const char* text, int32_t length, uint32_t flags, int32_t* start, int32_t* word_length);
  int32_t InitDictionary(const char* user_dictionary, char* error, int32_t size);
  int32_t TerminateDictionary();
  int32_t CheckWord(const char* word);
  int32_t AddWord(const char* word);
  void GetSuggestions(const char* word, intptr_t client, NL_SUGGESTPROC proc);
  // The first character of number picture 0; 0 without the entry point.
  char DecimalChar();

  const char* key() const { return key_; }
  sys::ModuleHandle module() const { return module_; }
  int32_t references() const { return count_; }

 private:
  friend int32_t LangService_Get(mgr::NfoInfobase, SpellChecker**);
  friend void LangService_ReleaseAll();

  uiutil::ListNode link_;  // the library's list of objects
  int32_t count_ = 1;
  char key_[128] = {};
  sys::ModuleHandle module_ = nullptr;  // loaded by the object, freed with it
  decltype(&NL_ParseWord) parse_word_ = nullptr;
  decltype(&NL_InitDictionary) init_dictionary_ = nullptr;
  decltype(&NL_TerminateDictionary) terminate_dictionary_ = nullptr;
  decltype(&NL_CheckWord) check_word_ = nullptr;
  decltype(&NL_AddWord) add_word_ = nullptr;
  decltype(&NL_GetSuggestions) get_suggestions_ = nullptr;
  decltype(&NL_GetDoublePictureString) double_picture_ = nullptr;
  decltype(&NL_Terminate) terminate_ = nullptr;  // set when NL_Init succeeded
};

// The object of the infobase's language (its count raised), or a new one.
// The manager's code when the options cannot be read; 1 (no error text)
// when the module cannot be named or loaded.
int32_t LangService_Get(mgr::NfoInfobase infobase, SpellChecker** out);
// Empties the list (the library's start).
void LangService_InitList();
// Releases every object still listed until it is gone (the library's end).
void LangService_ReleaseAll();
// The objects listed (for tests).
int LangService_Count();

// The word finder of a module without NL_ParseWord: a word is a run of
// bytes above 32 other than "-"; forwards, or backwards with flag 0x10; a
// word reaching the end of the text counts only with flag 1 (complete).
void LangService_FindWord(const char* text, int32_t length, uint32_t flags, int32_t* start, int32_t* word_length);

}  // namespace kelto::ctl
