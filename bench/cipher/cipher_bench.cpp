// Reading 10,000 pages of an enciphered infobase against the same pages of a
// plain one, in the same run: both files hold the same page contents, made
// by the same writer; every iteration reads all pages of one file with their
// checks, in the same order, through the same call (IbFile_ReadPageChecked),
// from files that the system has cached alike (each is read once before the
// rounds). The plain file is the peer; the two alternate round by round, and
// "vs_plain" is the enciphered file's time over the plain file's just before
// it (> 1: slower).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <string>

#include "bench/peer_ratio.h"
#include "lib/srvutil/server_reg.h"
#include "server/store/header_page.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace kelto::store {

namespace {

constexpr PageNo kPages = 10000;
constexpr PageNo kFirst = 2;
constexpr int kRounds = 5;

IbFile* g_plain = nullptr;       // the peer
IbFile* g_enciphered = nullptr;  // level 2, the same pages

// Writes the file with kPages pages of the same contents whatever the level.
void MakeFile(const std::string& path, int level) {
  const SecurityRecord record{level, "bench pass phrase"};
  IbFile f;
  IbFile_Open(f, path, OpenMode::kCreate, kKindInfobase, "bench", nullptr, 0, &record);
  std::mt19937 rng(5);
  std::array<uint8_t, kPageBytes> page{};
  for (PageNo p = kFirst; p < kFirst + kPages; ++p) {
    page.fill(0);
    page[0] = 3;  // a B-tree leaf
    for (size_t i = 8; i < page.size(); ++i) page[i] = static_cast<uint8_t>('a' + rng() % 26);
    IbFile_WritePage(f, p, page);
  }
  IbFile_MarkComplete(f);
}

std::unique_ptr<IbFile> OpenFile(const std::string& path) {
  const SecurityRecord record{0, "bench pass phrase"};
  auto f = std::make_unique<IbFile>();
  IbFile_Open(*f, path, OpenMode::kRead, kKindInfobase, "", nullptr, 0, &record);
  return f;
}

void ReadAll(IbFile& f) {
  std::array<uint8_t, kPageBytes> page;
  for (PageNo p = kFirst; p < kFirst + kPages; ++p) {
    IbFile_ReadPageChecked(f, p, page, false, nullptr);
    benchmark::DoNotOptimize(page.data());
  }
}

void BM_ReadPlainPeer(benchmark::State& state) {
  for (auto _ : state) ReadAll(*g_plain);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPages);
}

void BM_ReadEnciphered(benchmark::State& state) {
  for (auto _ : state) ReadAll(*g_enciphered);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPages);
}

}  // namespace

}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  testing::TempDir dir("kelto_bench_cipher");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  testing::ServerStateScope state;
  const std::string plain = dir.path() + "/plain.nfo";
  const std::string enciphered = dir.path() + "/enciphered.nfo";
  MakeFile(plain, 0);
  MakeFile(enciphered, 2);
  std::unique_ptr<IbFile> p = OpenFile(plain);
  std::unique_ptr<IbFile> e = OpenFile(enciphered);
  g_plain = p.get();
  g_enciphered = e.get();
  ReadAll(*g_plain);  // both files in the system's cache before any round
  ReadAll(*g_enciphered);
  benchmark::Initialize(&argc, argv);
  for (int r = 0; r < kRounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    benchmark::RegisterBenchmark(("BM_ReadPlainPeer" + round).c_str(), BM_ReadPlainPeer)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ReadEnciphered" + round).c_str(), BM_ReadEnciphered)->Unit(benchmark::kMillisecond);
  }
  bench::PeerRatioReporter reporter("Peer", "vs_plain", true, false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
