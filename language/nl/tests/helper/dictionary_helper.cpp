// The second process of the dictionary sharing tests: the dictionary services
// of one module over a lexicon folder, driven one command line at a time.
//   module <file>      the module file name whose folder holds the lexicon folder
//   init <path>        NL_InitDictionary with that user dictionary
//   add <word>         NL_AddWord
//   check <word>       NL_CheckWord
//   terminate          NL_TerminateDictionary
//   limit <bytes>      no file of this process grows past that size (a full disk)
// Each answers one line with the result.
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <string>

#include "language/nl/nl.h"
#include "language/nl/tests/test_module.h"

int main() {
  using namespace kelto::nltest;
  UseModule(Module::kEnu);
  char error[512];
  if (NL_Init(error, sizeof error, 0) != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t space = line.find(' ');
    std::string command = line.substr(0, space), argument = space == std::string::npos ? "" : line.substr(space + 1);
    int32_t result = 0;
    if (command == "module") {
      SetModuleFile(argument);
    } else if (command == "init") {
      result = NL_InitDictionary(argument.c_str(), error, sizeof error);
    } else if (command == "add") {
      result = NL_AddWord(argument.c_str());
    } else if (command == "check") {
      result = NL_CheckWord(argument.c_str());
    } else if (command == "limit") {
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
      const rlim_t bytes = std::stoul(argument);
      const struct rlimit limit = {bytes, bytes};
      result = setrlimit(RLIMIT_FSIZE, &limit);
    } else if (command == "terminate") {
      NL_TerminateDictionary();
    } else {
      result = -1;
    }
    std::cout << result << std::endl;
  }
  NL_Terminate();
  return 0;
}
