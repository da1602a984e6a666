// kelto_rc: compiles a module's resource sources into one C++ source that
// defines the module's resource table (exported as KeltoResourceTable) and,
// with a VERSION statement, its ".kelto_version" section.
//
//     kelto_rc -o <out.cpp> [-d <depfile>] <source>...
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/resources/compiler/icon_file.h"
#include "platform/resources/compiler/source_parser.h"
#include "platform/resources/resources.h"

namespace kelto::rc {

namespace {

void Bytes(std::ostream& out, const std::string& bytes) {
  out << "{";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << " 0}";  // the byte after the data
}

std::string Quoted(const std::string& s) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
    } else {
      out << c;
    }
  }
  out << '"';
  return out.str();
}

// The table's order: type numbers, then type names, then resource numbers,
// then names, then language (as the loader's binary search expects).
auto Key(const rc::Compiled& c) {
  return std::make_tuple(c.type_id == 0, c.type_id, c.type_name, c.id == 0, c.id, c.name,
                         c.language);
}

std::string DepEscape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#') out.push_back('\\');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

}  // namespace

}  // namespace kelto::rc

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::rc;
  std::string output, depfile;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) output = argv[++i];
    else if (a == "-d" && i + 1 < argc) depfile = argv[++i];
    else sources.push_back(a);
  }
  if (output.empty()) {
    std::fprintf(stderr, "usage: kelto_rc -o <out.cpp> [-d <depfile>] <source>...\n");
    return 2;
  }
  rc::Output result;
  try {
    for (const std::string& s : sources) rc::ParseSource(s, &result);
  } catch (const rc::SourceError& e) {
    std::fprintf(stderr, "kelto_rc: %s\n", e.what());
    return 1;
  }
  std::vector<rc::Compiled>& all = result.resources;
  std::stable_sort(all.begin(), all.end(),
                   [](const rc::Compiled& a, const rc::Compiled& b) { return Key(a) < Key(b); });
  for (size_t i = 1; i < all.size(); ++i) {
    if (Key(all[i]) == Key(all[i - 1])) {
      std::fprintf(stderr, "kelto_rc: resource %s of type %s given twice\n",
                   all[i].id ? std::to_string(all[i].id).c_str() : all[i].name.c_str(),
                   all[i].type_id ? std::to_string(all[i].type_id).c_str() : all[i].type_name.c_str());
      return 1;
    }
  }

  std::ostringstream out;
  out << "// Made by kelto_rc from the module's resource sources; do not edit.\n"
         "#include \"platform/resources/resources.h\"\n\nnamespace {\n";
  for (size_t i = 0; i < all.size(); ++i) {
    out << "const unsigned char d" << i << "[] = ";
    Bytes(out, all[i].bytes);
    out << ";\n";
  }
  out << "const kelto::res::ResourceEntry kEntries[" << std::max<size_t>(all.size(), 1) << "] = {\n";
  for (size_t i = 0; i < all.size(); ++i) {
    const rc::Compiled& c = all[i];
    out << "  {" << c.type_id << "u, " << (c.type_name.empty() ? "nullptr" : Quoted(c.type_name))
        << ", " << c.id << "u, " << (c.name.empty() ? "nullptr" : Quoted(c.name)) << ", "
        << c.language << ", " << c.bytes.size() << "u, d" << i << "},\n";
  }
  if (all.empty()) out << "  {}\n";
  out << "};\n}  // namespace\n\n"
         "extern \"C\" {\n"
         "// Hidden (declared so in resources.h): each module's code reaches its own.\n"
         "const kelto::res::ResourceTable kelto_module_resources = {\n"
         "    kelto::res::kResourceTableMagic, "
      << all.size()
      << "u, kEntries};\n"
         "extern const kelto::res::ResourceTable KeltoResourceTable\n"
         "    __attribute__((alias(\"kelto_module_resources\"), visibility(\"default\")));\n";
  if (!result.version.empty()) {
    out << "__attribute__((section(\".kelto_version\"), used, visibility(\"hidden\")))\n"
           "extern const unsigned char kelto_module_version[] = ";
    Bytes(out, result.version);
    out << ";\n";
  }
  // The icon groups again as .ico files in a section of their own, for
  // readers of the module file that do not load it.
  std::string icons;
  size_t groups = 0;
  for (const rc::Compiled& c : all) {
    if (c.type_id != res::RT_GROUP_ICON) continue;
    std::string ico;
    try {
      ico = rc::IcoFromGroup(c.bytes, [&](uint32_t id) -> const std::string& {
        for (const rc::Compiled& i : all)
          if (i.type_id == res::RT_ICON && i.id == id) return i.bytes;
        throw std::runtime_error("icon image " + std::to_string(id) + " is missing");
      });
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "kelto_rc: %s\n", e.what());
      return 1;
    }
    rc::PutLe(&icons, c.id, 4);
    rc::PutLe(&icons, static_cast<uint32_t>(ico.size()), 4);
    icons += ico;
    ++groups;
  }
  if (groups > 0) {
    std::string head = "KIC1";
    rc::PutLe(&head, static_cast<uint32_t>(groups), 2);
    out << "__attribute__((section(\".kelto_icons\"), used, visibility(\"hidden\")))\n"
           "extern const unsigned char kelto_module_icons[] = ";
    Bytes(out, head + icons);
    out << ";\n";
  }
  out << "}\n";

  // Write only when changed, so that an unchanged table is not compiled again.
  std::string text = out.str();
  std::ifstream old(output, std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(old)), {});
  if (before != text) {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::fprintf(stderr, "kelto_rc: %s cannot be written\n", output.c_str());
      return 1;
    }
  }
  if (!depfile.empty()) {
    std::ofstream dep(depfile, std::ios::trunc);
    dep << DepEscape(output) << ":";
    for (const std::string& in : result.inputs) dep << " \\\n  " << DepEscape(in);
    dep << "\n";
  }
  return 0;
}
