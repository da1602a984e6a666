// The module side of the language services for the tests: the tables come
// from the files the build compiled for one module, and a test may hide a
// table to see how the services take its absence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::nltest {

enum class Module { kEnu, kEng };

// The module whose tables the finder serves, and the tables it hides.
void UseModule(Module module);
void HideTable(const std::string& name);
void ShowAllTables();
// The module's file name as the services see it: its folder holds the
// lexicon folder ("ENU" or "ENG").
void SetModuleFile(const std::string& path);

// The compiled bytes of one table of a module.
const std::vector<uint8_t>& TableBytes(Module module, const std::string& name);

// NL_Init of one module for the life of the object.
class LoadedModule {
 public:
  explicit LoadedModule(Module module);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
};

inline const char* Name(Module m) { return m == Module::kEnu ? "enu" : "eng"; }

}  // namespace kelto::nltest
