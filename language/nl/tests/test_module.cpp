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

namespace kelto::nltest {

namespace {

Module g_module = Module::kEnu;
std::set<std::string> g_hidden;

}  // namespace

void UseModule(Module module) { g_module = module; }
void HideTable(const std::string& name) { g_hidden.insert(name); }
void ShowAllTables() { g_hidden.clear(); }

const std::vector<uint8_t>& TableBytes(Module module, const std::string& name) {
  // Kept for the whole run: the services hold views of the go-word table.
  static std::map<std::string, std::vector<uint8_t>> files;
  std::string path = std::string(module == Module::kEnu ? NL_TEST_TABLES_ENU : NL_TEST_TABLES_ENG) + "/" + name + ".bin";
  auto it = files.find(path);
  if (it == files.end()) {
    std::ifstream in(path, std::ios::binary);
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
  return [](std::string_view name) -> std::optional<std::span<const uint8_t>> {
    std::string n(name);
    if (nltest::g_hidden.count(n)) return std::nullopt;
    const auto& bytes = nltest::TableBytes(nltest::g_module, n);
    if (bytes.empty()) return std::nullopt;
    return std::span<const uint8_t>(bytes);
  };
}

std::string ModuleMessage(uint32_t id) {
  return id == kMsgGoWordsMissing ? "The go words table could not be loaded." : "";
}

}  // namespace kelto::nl
