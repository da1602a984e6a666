// A lexicon folder of the tests' own: a module file name in a temporary
// folder whose "ENU" folder names the fixture dictionaries (a Hunspell
// dictionary of eight words and a two-entry MyThes thesaurus).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "language/nl/tests/test_module.h"
#include "testing/temp_dir.h"

namespace kelto::nltest {

class LexiconFolder {
 public:
  // With `thesaurus`, KTTHES.LEX names the fixture thesaurus.
  explicit LexiconFolder(bool thesaurus = true) {
    std::filesystem::create_directories(lexicon());
    Write("KTMAIN.LEX", std::string("aff=") + NL_TEST_DICTIONARIES + "/test.aff\ndic=" + NL_TEST_DICTIONARIES +
                            "/test.dic\n");
    if (thesaurus)
      Write("KTTHES.LEX", std::string("idx=") + NL_TEST_DICTIONARIES + "/test.idx\ndat=" + NL_TEST_DICTIONARIES +
                              "/test.dat\n");
    SetModuleFile(dir_.path() + "/IbxTest4.so");
  }

  std::string lexicon() const { return dir_.path() + "/ENU"; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(lexicon() + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testing::TempDir dir_{"kelto-dict"};
};

}  // namespace kelto::nltest
