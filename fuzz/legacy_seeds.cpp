// fuzz_legacy_seeds <corpus folder>: writes the seeds of the 3.x harnesses
// from fixtures made by the fixture writer: whole small files for the header
// harness, and the unsealed pages of a file (from page 3) with the leading
// bytes each harness reads for the tree, chain and name table harnesses.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_file_container.h"
#include "tools/v3mkib/v3mkib.h"

using namespace kelto::legacy;
namespace fs = std::filesystem;

namespace {

std::string g_dir;

// Makes the folders it needs; a seed already there is replaced.
void Write(const fs::path& file, const std::vector<uint8_t>& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty result, not an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Needs g_dir set. The name decides the path, so fixtures in use together need different names.
std::string Make(const std::string& name, const std::string& description) {
  std::string path = g_dir + "/" + name + ".nfo";
  kelto::tools::V3Mkib_Build(description, path);
  return path;
}

// The container is attached to the file, so it is declared second and destroyed first, while the
// file still exists.
struct Opened {
  V3DataFile file;
  V3FileContainer container;
  explicit Opened(const std::string& path) {
    V3OpenOptions o;
    o.opener_key = kV3OpenerKey;
    file.Open(path, kV3ReadOnly, o);
    container.Attach(file, "", true);
  }
  // The unsealed pages from page 3 on, at most 16.
  std::vector<uint8_t> Pages() {
    // Page 3 + i lands at byte 4096 * i, the order InputPages expects. A page limit of 7 gives
    // pages 3 to 6, 16384 bytes; the cap of 19 matches its kMaxPages of 16.
    std::vector<uint8_t> out;
    const uint32_t limit = std::min<uint32_t>(container.PageLimit(), 3 + 16);
    for (uint32_t p = 3; p < limit; ++p) {
      V3PageRef ref;
      container.GetPage(kV3PageRead, p, ref);
      out.insert(out.end(), ref.data, ref.data + 4096);
    }
    return out;
  }
};

std::vector<uint8_t> With(std::vector<uint8_t> head, const std::vector<uint8_t>& pages) {
  head.insert(head.end(), pages.begin(), pages.end());
  return head;
}

}  // namespace

// Exit code 2 is a wrong call, 1 a failure, 0 success. Seeds written before a failure stay in the
// corpus.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_legacy_seeds <corpus folder>\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  std::string dir = (fs::temp_directory_path() / "kelto_legacy_seeds_XXXXXX").string();
  // mkdtemp writes the final name into dir itself, so g_dir and the registry path are taken from
  // it only afterwards.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  g_dir = dir;
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  kelto::srv::ServerState_InitGlobal();
  kelto::srv::ServerState_AttachProcess();
  kelto::srv::ServerState_AttachThread();
  int result = 0;
  try {
    // The header harness opens its input as a file, so these seeds keep the header pages that
    // Pages() leaves out.
    for (const char* minor : {"10", "15", "16"}) {
      Write(corpus / "legacy_header" / (std::string("seed-minor") + minor),
            ReadFile(Make(std::string("h") + minor, std::string("minor ") + minor + "\nrecord 5 a 1 1\n")));
    }
    Write(corpus / "legacy_header" / "seed-variant-b",
          ReadFile(Make("hb", "minor 16\nvariant 1\ntitle \"variant B\"\nrecord 5 a 1 1\n")));
    {
      Opened one(Make("leaf", "minor 15\nsequence 5 200\nrecord 5 abc -4 9\n"));
      // The second byte is the root page less 3, its index among the pages that follow: root 7
      // gives 4, the fifth page.
      Write(corpus / "legacy_btree" / "seed-one-leaf",
            With({0, static_cast<uint8_t>(one.container.Root(5) - 3)}, one.Pages()));
      Write(corpus / "legacy_btree" / "seed-one-leaf-edited",
            With({2, static_cast<uint8_t>(one.container.Root(5) - 3)}, one.Pages()));
    }
    {
      Opened two(Make("levels", "minor 15\nsequence 5 2500\n"));
      Write(corpus / "legacy_btree" / "seed-two-levels",
            With({0, static_cast<uint8_t>(two.container.Root(5) - 3)}, two.Pages()));
    }
    {
      Opened chains(Make("chains", "minor 15\nchain short text\nchainbytes 9000 3\n"));
      V3BTree tree(chains.container, kelto::tools::kV3FixtureChainTree, kelto::tools::kV3FixtureChainLayout);
      for (uint32_t i = 0; i < 2; ++i) {
        V3Record link(kelto::tools::kV3FixtureChainLayout);
        // Only the number at 8 is set for the search; the location at 12 is read once Find has
        // succeeded.
        link.SetU32(8, i);
        if (!tree.Find(link)) throw std::runtime_error("chain missing");
        V3Location at = link.Location(12);
        Write(corpus / "legacy_chain" / ("seed-chain" + std::to_string(i)),
              With({static_cast<uint8_t>(at.page - 3), static_cast<uint8_t>(at.offset),
                    static_cast<uint8_t>(at.offset >> 8)},
                   chains.Pages()));
      }
    }
    {
      // Gives 151 names: user0 to user149, then a quoted one of 26 characters with spaces.
      std::string names = "names";
      for (int i = 0; i < 150; ++i) names += " user" + std::to_string(i);
      names += " \"a name longer than sixteen\"";
      Opened table(Make("names", "minor 15\n" + names + "\n"));
      Write(corpus / "legacy_names" / "seed-names",
            With({static_cast<uint8_t>(table.container.Root(kV3RootNames) - 3)}, table.Pages()));
    }
  } catch (const kelto::srv::ServerError& e) {
    std::fprintf(stderr, "fuzz_legacy_seeds: %s\n", e.text());
    result = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_legacy_seeds: %s\n", e.what());
    result = 1;
  }
  // Reached after a caught failure too; a failed removal leaves the exit code as it was.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}
