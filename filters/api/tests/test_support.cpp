/*
 * Opens a tool session for each test, keeps the log it produces in memory and offers helpers to
 * write registry values and script files. The log callback appends to log_, from which Lines picks
 * by code, so what a test sees is all that was logged since it last cleared log_.
 */
#include "filters/api/tests/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/registry/registry.h"

namespace kelto::flt::test {

std::string BinDir() {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  return bin ? bin : ".";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

namespace {

void KeepLine(void* data, const char* line, int32_t code) {
  static_cast<std::vector<std::pair<int, std::string>>*>(data)->emplace_back(
      code, line ? line : "<null>");
}

}  // namespace

// dir_ and env_ are initialised before this body runs, so KELTO_REGISTRY_DIR already names the
// test's own folder when the session begins.
FilterTest::FilterTest() {
  EXPECT_EQ(IbxFlt_BeginToolSession(nullptr, nullptr, 0, &session_), 0);
  if (session_) IbxFlt_RegisterLogCallBackA(session_, KeepLine, &log_);
}

// Members are destroyed after this body, so log_ and the registry folder are still there while the
// session ends.
FilterTest::~FilterTest() { IbxFlt_EndToolSession(session_); }

void FilterTest::RegisterScriptTools() {
  IbxFlt_AutoRegisterToolsA(session_, 0, (BinDir() + "/FltScript4.so").c_str());
  FLTTOOLRECORD variants[] = {
      {0, "ChainFlt", "Tag::A", nullptr, "Tag A", nullptr, nullptr, nullptr},
      {0, "ChainFlt", "Tag::B", nullptr, "Tag B", nullptr, nullptr, nullptr},
  };
  IbxFlt_RegisterToolsA(session_, 0, "FltScript4.so", kFltVersion, 2, variants);
}

void FilterTest::SetValue(const std::string& path, const char* name, const std::string& value) {
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(session_->tools_root, path.c_str(), &key), 0u);
  // The size counts the closing null as well: "1" is written as 2 bytes.
  reg::SetValueEx(key.get(), name, reg::REG_SZ, value.c_str(),
                  static_cast<uint32_t>(value.size() + 1));
}

std::vector<std::string> FilterTest::Lines(int code) const {
  std::vector<std::string> lines;
  for (const auto& [c, line] : log_)
    if (c == code) lines.push_back(line);
  return lines;
}

std::string FilterTest::Script(const std::string& name, const std::string& text) {
  const std::string path = dir_.Path(name);
  WriteFile(path, text);
  return path;
}

}  // namespace kelto::flt::test
