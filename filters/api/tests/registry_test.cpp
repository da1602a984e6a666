// The tool registry: registration records, automatic registration by
// modification stamp, tool lists, the loader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <filesystem>

#include "filters/api/src/internal.h"
#include "filters/api/tests/test_support.h"
#include "platform/registry/registry.h"

namespace kelto::flt::test {
namespace {

class ToolRegistryTest : public FilterTest {
 protected:
  std::string Value(const std::string& path, const char* name) {
    reg::Key key;
    if (reg::Key::Open(session_->tools_root, path.c_str(), &key) != 0) return "<no key>";
    return RegString(key.get(), name).value_or("<none>");
  }
  // Returns each tool as "name/display", or the single entry "<failed>" when the call fails. The
  // entries are copied before the three results are handed back to IbxFlt_DestroyToolListA.
  std::vector<std::string> List(const char* type, const char* select, uint32_t flags,
                                std::string* filter = nullptr) {
    char** names = nullptr;
    char** displays = nullptr;
    char* text = nullptr;
    int32_t count = -1;
    std::vector<std::string> out;
    if (IbxFlt_CreateToolListA(session_, type, select, flags, &names, &displays, &text, &count) != 0)
      return {"<failed>"};
    for (int32_t i = 0; i < count; ++i) out.push_back(std::string(names[i]) + "/" + displays[i]);
    // The array holds a null after its count entries, so it can also be walked without the count.
    EXPECT_EQ(names[count], nullptr);
    if (filter) {
      filter->clear();
      // The text is a run of null-terminated strings closed by an empty one: "A", "B", "" becomes
      // "A|B|".
      for (const char* p = text; *p; p += std::strlen(p) + 1) *filter += std::string(p) + "|";
    }
    IbxFlt_DestroyToolListA(names, displays, text);
    return out;
  }
};

TEST_F(ToolRegistryTest, RecordsBecomeToolKeys) {
  // The name and pattern fields take either text or a small number cast to a pointer. The number
  // is stored as NameIDS or PatternsIDS, and the text it stands for goes beside it: 571 gives
  // "Rich Text Format" and 585 gives "*.RTF".
  FLTTOOLRECORD records[] = {
      {0, "ToFlt", "RTFX", "", reinterpret_cast<const char*>(571), reinterpret_cast<const char*>(585),
       "Level=2;[Sect]k=v", "{Options:[FromFlt]SendStyDefOnApply=1}"},
      {0, "ToFlt", "Named", nullptr, "Plain Name", "*.TXT", nullptr, nullptr},
      {0, "ToFlt", "RTFX::Word", nullptr, "Word", nullptr, nullptr, nullptr},
  };
  EXPECT_EQ(IbxFlt_RegisterToolsA(session_, 0, "/opt/lib/RtfFilt.so", 0x401, 3, records), 0);
  EXPECT_EQ(Value("ToFlt\\RTFX", "NameIDS"), "571");
  EXPECT_EQ(Value("ToFlt\\RTFX", "Name"), "Rich Text Format");
  // The folder is cut off the library's path. The empty postfix of RTFX leaves no "Postfix" value,
  // whereas the null one of Named takes the tool's name.
  EXPECT_EQ(Value("ToFlt\\RTFX", "DllPath"), "RtfFilt.so");
  EXPECT_EQ(Value("ToFlt\\RTFX", "Postfix"), "<none>");
  EXPECT_EQ(Value("ToFlt\\RTFX", "PatternsIDS"), "585");
  EXPECT_EQ(Value("ToFlt\\RTFX", "Patterns"), "*.RTF");
  // Options go to a subkey, and a section in brackets becomes a key below it: "[Sect]k=v" is read
  // back from Options\Sect. The braced form ends up in the same place.
  EXPECT_EQ(Value("ToFlt\\RTFX\\Options", "Level"), "2");
  EXPECT_EQ(Value("ToFlt\\RTFX\\Options\\Sect", "k"), "v");
  EXPECT_EQ(Value("ToFlt\\RTFX\\Options\\FromFlt", "SendStyDefOnApply"), "1");
  EXPECT_EQ(Value("ToFlt\\Named", "Postfix"), "Named");
  EXPECT_EQ(Value("ToFlt\\Named", "Name"), "Plain Name");
  EXPECT_EQ(Value("ToFlt\\RTFX::Word", "DllPath"), "<none>");  // variants take the base's
  // From IbxFlt4 itself: no library to name.
  FLTTOOLRECORD own[] = {{0, "Transform", "CmdLine", nullptr, "Command Line", nullptr, nullptr, nullptr}};
  IbxFlt_RegisterToolsA(session_, 0, sys::ModuleFileName(IbxFltModule()).c_str(), 0x401, 1, own);
  EXPECT_EQ(Value("Transform\\CmdLine", "DllPath"), "<none>");
  EXPECT_EQ(IbxFlt_UnRegisterToolA(session_, "ToFlt", "RTFX"), 0);
  // Unregistering removes the whole key and not just its values.
  EXPECT_EQ(Value("ToFlt\\RTFX", "Name"), "<no key>");
}

TEST_F(ToolRegistryTest, AutoRegistrationFollowsTheWriteStamp) {
  // Two copies of the test library in a folder of their own.
  const std::string folder = dir_.Path("libs");
  std::filesystem::create_directory(folder);
  for (const char* name : {"one.so", "two.so"})
    std::filesystem::copy_file(BinDir() + "/FltScript4.so", folder + "/" + name);
  const std::string pattern = folder + "/*.so";
  IbxFlt_AutoRegisterToolsA(session_, 0, pattern.c_str());
  EXPECT_EQ(Value("ToFlt\\Trace", "Name"), "TF Trace");
  // Stamps are kept under the library's full path, one value for each file.
  const std::string stamp = Value("AutoRegister", (folder + "/one.so").c_str());
  EXPECT_NE(stamp, "<none>");
  // Unchanged: nothing is loaded again (a removed key stays removed).
  IbxFlt_UnRegisterToolA(session_, "ToFlt", "Trace");
  IbxFlt_AutoRegisterToolsA(session_, 0, pattern.c_str());
  EXPECT_EQ(Value("ToFlt\\Trace", "Name"), "<no key>");
  // Touched: that library registers again.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  // The fixed time 1000000000 is 01:46:40 UTC on 9 September 2001, stored below without leading
  // zeros. Touching one copy is enough to bring Trace back, since both libraries register the same
  // tools.
  ASSERT_EQ(utimes((folder + "/two.so").c_str(), times), 0);
  IbxFlt_AutoRegisterToolsA(session_, 0, pattern.c_str());
  EXPECT_EQ(Value("ToFlt\\Trace", "Name"), "TF Trace");
  EXPECT_EQ(Value("AutoRegister", (folder + "/two.so").c_str()), "9-9-2001 1:46:40");
  EXPECT_EQ(Value("AutoRegister", (folder + "/one.so").c_str()), stamp);
}

TEST_F(ToolRegistryTest, ToolListsSortSelectAndHide) {
  SetValue("FromFlt\\Zeta", "Name", "Zeta Filter");
  SetValue("FromFlt\\Alpha", "Name", "alpha filter");
  SetValue("FromFlt\\Keyed2", "", "b");
  SetValue("FromFlt\\Keyed1", "", "A");
  SetValue("FromFlt\\Keyed1", "Patterns", "*.HTM;*.HTML");
  SetValue("FromFlt\\Keyed1::Var", "Name", "Variant");
  SetValue("FromFlt\\Secret", "Hidden", "");
  SetValue("FromFlt\\Web", "URL", "1");
  // Tools with a default value come first, ordered by it without regard to case ("A" before "b"),
  // and the rest follow by display name. The variant stays directly behind its base. The tool with
  // a "Hidden" value is left out.
  EXPECT_EQ(List("FromFlt", nullptr, 0x40000000),
            (std::vector<std::string>{"Keyed1/Keyed1", "Keyed1::Var/Variant", "Keyed2/Keyed2",
                                      "Alpha/alpha filter", "Web/Web", "Zeta/Zeta Filter"}));
  // With flag 1 the selecting value picks the tools that have it; without that flag, as in the
  // next list, the same value leaves them out.
  EXPECT_EQ(List("FromFlt", "URL", 1), std::vector<std::string>{"Web/Web"});
  std::string filter;
  const auto unsorted = List("FromFlt", "URL", 0x20000000, &filter);
  EXPECT_EQ(unsorted.front(), "/Auto Detection");
  // Auto Detection, Zeta, Alpha, Keyed1, its variant and Keyed2 make six.
  EXPECT_EQ(unsorted.size(), 6u);  // Web and Secret left out
  // The 54 characters reach just past "Keyed1", the start of the third pair. Each pair is a label
  // and its patterns. A tool without patterns gets "*.*", and the variant checked below takes
  // those of its base.
  EXPECT_EQ(filter.substr(0, 54),
            "Auto Detection (*.*)|*.*|alpha filter (*.*)|*.*|Keyed1");
  EXPECT_NE(filter.find("Variant (*.HTM;*.HTML)|*.HTM;*.HTML|"), std::string::npos);
  EXPECT_EQ(List("Step", nullptr, 0), std::vector<std::string>{"<failed>"});
  EXPECT_EQ(Lines(1).back(), "Failure IbxFlt:1600 No tools of type 'Step' are registered.");
  const char* list[] = {"RTFX", "Trace", nullptr};
  EXPECT_EQ(IbxFlt_IsFilterInList("trace", list), 1);
  EXPECT_EQ(IbxFlt_IsFilterInList("Other", list), 0);
  const char* empty[] = {nullptr};
  EXPECT_EQ(IbxFlt_IsFilterInList("Trace", empty), 0);
  char name[128];
  // The call fails, yet still fills in the name given to it, with the control character turned
  // into a blank.
  EXPECT_EQ(IbxFlt_GetDescriptiveNameA(session_, "FromFlt", "Missing\x01", name), -901);
  EXPECT_STREQ(name, "Missing ");
}

TEST_F(ToolRegistryTest, LoaderBindsEntriesByName) {
  RegisterScriptTools();
  sys::ModuleHandle module = nullptr;
  void* entry = nullptr;
  reg::HKEY key = nullptr;
  // A variant binds its base's library and postfix and hands out its own key.
  ASSERT_EQ(IbxFlt_LoadToolA(session_, "ChainFlt", "Tag::A", "Init", &module, &entry, &key), 0);
  // The entry's name is the type, the kind, an underscore and the postfix: "ChainFlt" + "Init" +
  // "_" + "Tag". The variant's "::A" plays no part in it.
  EXPECT_EQ(entry, sys::FindExport(module, "ChainFltInit_Tag"));
  EXPECT_EQ(RegString(key, "Name").value_or(""), "Tag A");
  // A successful load hands both the key and the module to the caller, who must release them.
  reg::CloseKey(key);
  sys::FreeModule(module);
  EXPECT_EQ(Lines(4).back(), "Notice IbxFlt:4900 ChainFlt 'Tag A' Loaded.");
  // The empty postfix: the entry name ends in the underscore.
  SetValue("ToFlt\\Bare", "DllPath", "FltScript4.so");
  log_.clear();
  EXPECT_EQ(IbxFlt_LoadToolA(session_, "ToFlt", "Bare", "Init", &module, &entry, nullptr), -913);
  EXPECT_EQ(Lines(5).front(), "Debug IbxFlt:5904 Init Proc 'ToFltInit_' not found in DLL 'FltScript4.so'.");
  // No "DllPath": IbxFlt4 itself, which lacks the entry.
  SetValue("FromFlt\\Inside", "Postfix", "Inside");
  log_.clear();
  EXPECT_EQ(IbxFlt_LoadToolA(session_, "FromFlt", "Inside", "Init", &module, &entry, nullptr), -913);
  std::vector<std::string> codes;
  // Searching from position 8 skips the blank after the severity, be it "Debug" or "Failure", so
  // the cut keeps the severity and the message number. The order matters too: the detail is logged
  // first and the general failure last.
  for (const auto& [c, line] : log_) codes.push_back(line.substr(0, line.find(' ', 8)));
  EXPECT_EQ(codes, (std::vector<std::string>{"Debug IbxFlt:5904", "Failure IbxFlt:1903",
                                             "Failure IbxFlt:1900"}));
  // IbxFlt4's own entries are found without a library.
  SetValue("Transform\\CmdLine", "Postfix", "CmdLine");
  // An empty kind leaves "Transform_CmdLine" as the entry's name.
  ASSERT_EQ(IbxFlt_LoadToolA(session_, "Transform", "CmdLine", "", &module, &entry, nullptr), 0);
  EXPECT_EQ(module, IbxFltModule());
  EXPECT_EQ(entry, reinterpret_cast<void*>(&Transform_CmdLine));
  // Missing key and missing library.
  EXPECT_EQ(IbxFlt_LoadToolA(session_, "ToFlt", "Nowhere", "Init", &module, &entry, nullptr), -913);
  SetValue("ToFlt\\Lost", "DllPath", "NoSuchLibrary.so");
  log_.clear();
  EXPECT_EQ(IbxFlt_LoadToolA(session_, "ToFlt", "Lost", "Init", &module, &entry, nullptr), -913);
  EXPECT_EQ(Lines(1).front(), "Failure IbxFlt:1901 Filter DLL 'NoSuchLibrary.so' not found.");
}

}  // namespace
}  // namespace kelto::flt::test

namespace kelto::flt::test {
namespace {

class RemapTest : public FilterTest {};

TEST_F(RemapTest, OldFilterNamesMapToRegisteredOnes) {
  SetValue("V31Map\\WP.FLT", "", "WordPerfect");
  SetValue("V31Map\\WP.FLT", "ALT.INI", "Other");
  SetValue("FromFlt\\Direct", "Name", "Direct");
  char out[128];
  // The old filter is looked up by its file name alone, whatever its folder. The key's default
  // value is the answer, unless the file name of the second path matches a value of its own, as
  // ALT.INI does. A name missing from the map is returned as it is if such a FromFlt tool is
  // registered; otherwise the answer is -913.
  EXPECT_EQ(IbxFlt_RemapV31FilterA(session_, "V31Map", "C:\\OLD\\WP.FLT", nullptr, out), 0);
  EXPECT_STREQ(out, "WordPerfect");
  EXPECT_EQ(IbxFlt_RemapV31FilterA(session_, "V31Map", "WP.FLT", "D:\\ALT.INI", out), 0);
  EXPECT_STREQ(out, "Other");
  EXPECT_EQ(IbxFlt_RemapV31FilterA(session_, "V31Map", "Direct", nullptr, out), 0);
  EXPECT_STREQ(out, "Direct");
  EXPECT_EQ(IbxFlt_RemapV31FilterA(session_, "V31Map", "Unknown", nullptr, out), -913);
}

}  // namespace
}  // namespace kelto::flt::test
