// Tables from the build's compiled files, standing in for a module's resources.
#include "language/nl/tests/test_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "language/nl/nl.h"
#include "language/nl/src/language_tables.h"
#include "lib/srvutil/messages.h"
#include "platform/sys/format_message.h"

namespace kelto::nltest {

namespace {

// Supplies the language services with tables, message texts and a module file name from test data.
// Three globals hold the selected module, the hidden table names and the file name; the setters
// change them and the functions in kelto::nl read them when called. A table request passes from
// the finder to TableBytes, which reads a file once and keeps its bytes. Select the module before
// NL_Init, as LoadedModule does.
Module g_module = Module::kEnu;
std::set<std::string> g_hidden;
std::string g_moduleFile = "/nonexistent/IbxTest4.so";

}  // namespace

void UseModule(Module module) { g_module = module; }
void HideTable(const std::string& name) { g_hidden.insert(name); }
void ShowAllTables() { g_hidden.clear(); }
void SetModuleFile(const std::string& path) { g_moduleFile = path; }

const std::vector<uint8_t>& TableBytes(Module module, const std::string& name) {
  // Kept for the whole run: the services hold views of the go-word table.
  static std::map<std::string, std::vector<uint8_t>> files;
  // The module's folder is part of the cache key, so tables of the same name from both modules
  // stay apart.
  std::string path = std::string(module == Module::kEnu ? NL_TEST_TABLES_ENU : NL_TEST_TABLES_ENG) + "/" + name + ".bin";
  auto it = files.find(path);
  if (it == files.end()) {
    std::ifstream in(path, std::ios::binary);
    // The check does not stop the test: an unreadable file is cached as an empty vector, which the
    // finder then reports as absent.
    EXPECT_TRUE(in.good()) << path;
    it = files.emplace(path, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})).first;
  }
  return it->second;
}

LoadedModule::LoadedModule(Module module) {
  UseModule(module);
  char error[512];
  EXPECT_EQ(NL_Init(error, sizeof error, 0), 0) << error;
}

LoadedModule::~LoadedModule() { NL_Terminate(); }

}  // namespace kelto::nltest

namespace kelto::nl {

TableFinder ModuleTableFinder() {
  // Captures nothing and reads the globals at each call, so a finder made earlier follows later
  // changes of module or hidden tables.
  return [](std::string_view name) -> std::optional<std::span<const uint8_t>> {
    std::string n(name);
    if (nltest::g_hidden.count(n)) return std::nullopt;
    const auto& bytes = nltest::TableBytes(nltest::g_module, n);
    if (bytes.empty()) return std::nullopt;
    return std::span<const uint8_t>(bytes);
  };
}

std::string ModuleMessage(uint32_t id, std::span<const int32_t> inserts) {
  // The catalogue's texts of the messages the services give.
  static const std::map<uint32_t, std::string> texts = {
      {kMsgGoWordsMissing, "The go words table could not be loaded."},
      {kMsgDictionaryFailed, "The dictionary failed to initialize."},
      {kMsgQueryTextExpected, "Text term expected at position %1!d!"},
      {kMsgQueryCloseExpected, "] expected at position %1!d!"},
      {kMsgQueryEndExpected, "End of query expected at position %1!d!"},
      {kMsgHeapOverflow, "Insufficient memory to perform operation - os heap overflow."},
      {kMsgFilterInvalidOperator, "An invalid operator was encountered at position %1!d!"},
      {kMsgFilterFailed, "An error occurred in the query filter at position %1!d!"},
      {kMsgFilterNoDictionary,
       "Unable to open the dictionary to stem a word in the query.  Make sure ktmain.lex is installed."},
  };
  auto it = texts.find(id);
  // An unknown id gives an empty text instead of an error.
  if (it == texts.end()) return "";
  // The inserts replace the numbered placeholders: 7 for %1!d! gives "Text term expected at
  // position 7".
  std::vector<sys::MessageArg> args(inserts.begin(), inserts.end());
  char out[513];
  return std::string(out, sys::FormatMessage(out, it->second, args));
}

std::string ModuleFile() { return nltest::g_moduleFile; }

}  // namespace kelto::nl
