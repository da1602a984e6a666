// The 3.x engine's B-tree against the 4.x engine's, on the same 1,000,000
// random 32-bit keys (each with a 32-bit value), each in a file of its own:
// every key looked up in random order, then a full walk in key order.
//
// Fair by construction:
//  - the same keys and values for both, looked up in the same order;
//  - both files are built once before the rounds (not timed) and every phase
//    opens its file anew, so each side starts with an empty cache of its own
//    over the same operating-system file cache; neither side writes;
//  - each side checks every page it reads (the 3.x pages' seals, the 4.x
//    pages' check values) and unpacks every record it meets;
//  - the sides alternate within every round (which goes first changes from
//    round to round), and the figure printed is the median of the 3.x times
//    over the median of the 4.x times ("ratio" < 1: the 3.x engine is faster).
//
// `--sizes=a,b,...` and `--rounds=n` choose other sizes and rounds. Run by
// scripts/bench, never by the tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/btree/page_file_container.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_file_container.h"
#include "server/store/btree.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace {

using namespace kelto;

constexpr legacy::V3LayoutPair kLayout[] = {{'L', 8, 0}, {'l', 12, 0}, {0, 0, 0}};
constexpr uint16_t kV3Tree = 5;

struct Item {
  uint16_t state;
  uint8_t key[2 + 4];
  uint8_t value[2 + 4];
};
const store::FieldRow kDesc[] = {{store::kFieldKey | store::kFtBytes, offsetof(Item, key), sizeof Item::key},
                                 {store::kFtBytes, offsetof(Item, value), sizeof Item::value},
                                 {0, 0, 0}};
constexpr uint16_t kV4Tree = 1;

void Fail(const char* what) {
  std::fprintf(stderr, "bench_legacy: %s\n", what);
  std::exit(1);
}

std::vector<uint32_t> MakeKeys(size_t count) {
  std::mt19937 rng(47);
  std::vector<uint32_t> keys;
  keys.reserve(count);
  std::vector<bool> seen(1u << 28);
  while (keys.size() < count) {
    uint32_t k = rng() >> 4;
    if (!seen[k]) {
      seen[k] = true;
      keys.push_back(k);
    }
  }
  return keys;
}

void FillV4(Item& it, uint32_t key, uint32_t value) {
  it.state = 0;
  const uint16_t four = 4;
  std::memcpy(it.key, &four, 2);
  for (int b = 0; b < 4; ++b) it.key[2 + b] = static_cast<uint8_t>(key >> (24 - 8 * b));
  std::memcpy(it.value, &four, 2);
  std::memcpy(it.value + 2, &value, 4);
}

legacy::V3Record V3Rec(uint32_t key, uint32_t value) {
  legacy::V3Record r(kLayout);
  r.SetU32(8, key);
  r.SetU32(12, value);
  return r;
}

// ---- Building (not timed) ----

void BuildV3(const std::string& path, const std::vector<uint32_t>& keys) {
  std::filesystem::remove(path);
  legacy::V3DataFile df;
  legacy::V3OpenOptions o;
  o.opener_key = legacy::kV3OpenerKey;
  o.create.minor = 15;
  df.Open(path, legacy::kV3CreateExclusive, o);
  legacy::V3FileContainer c;
  c.Attach(df, "bench", false);
  c.OpenLevel();
  legacy::V3BTree tree(c, kV3Tree, kLayout);
  for (size_t i = 0; i < keys.size(); ++i) tree.Store(V3Rec(keys[i], static_cast<uint32_t>(i)));
  c.CloseLevelKeep();
}

void BuildV4(const std::string& path, const std::vector<uint32_t>& keys) {
  std::filesystem::remove(path);
  store::PageFileContainer c(path, true);
  store::BTree tree(c, kV4Tree);
  Item it;
  for (size_t i = 0; i < keys.size(); ++i) {
    FillV4(it, keys[i], static_cast<uint32_t>(i));
    tree.Store(kDesc, &it);
  }
  c.Commit();
}

// ---- The timed phases ----

void V3Lookup(const std::string& path, const std::vector<uint32_t>& order) {
  legacy::V3DataFile df;
  legacy::V3OpenOptions o;
  o.opener_key = legacy::kV3OpenerKey;
  df.Open(path, legacy::kV3ReadOnly, o);
  legacy::V3FileContainer c;
  c.Attach(df, "", true);
  legacy::V3BTree tree(c, kV3Tree, kLayout);
  legacy::V3Record r(kLayout);
  size_t found = 0;
  for (uint32_t k : order) {
    r.SetU32(8, k);
    found += tree.Find(r);
  }
  if (found != order.size()) Fail("3.x: a key was not found");
}

void V3Walk(const std::string& path, size_t count) {
  legacy::V3DataFile df;
  legacy::V3OpenOptions o;
  o.opener_key = legacy::kV3OpenerKey;
  df.Open(path, legacy::kV3ReadOnly, o);
  legacy::V3FileContainer c;
  c.Attach(df, "", true);
  legacy::V3BTree tree(c, kV3Tree, kLayout);
  legacy::V3Cursor cur(tree, legacy::kV3ModeFile);
  legacy::V3Record r(kLayout);
  size_t n = 0;
  uint32_t sum = 0;
  cur.Open(legacy::kV3AtFirst);
  for (bool on = cur.on_entry(); on; on = cur.Next()) {
    cur.Current(r);
    sum += r.U32(12);
    ++n;
  }
  volatile uint32_t keep = sum;
  (void)keep;
  if (n != count) Fail("3.x: the walk missed entries");
}

void V4Lookup(const std::string& path, const std::vector<uint32_t>& order) {
  store::PageFileContainer c(path, false);
  store::BTree tree(c, kV4Tree);
  Item it;
  size_t found = 0;
  for (uint32_t k : order) {
    FillV4(it, k, 0);
    found += tree.Find(kDesc, &it);
  }
  if (found != order.size()) Fail("4.x: a key was not found");
}

void V4Walk(const std::string& path, size_t count) {
  store::PageFileContainer c(path, false);
  Item it{};
  store::BTreeCursor cur(c, kV4Tree);
  size_t n = 0;
  uint32_t sum = 0;
  for (cur.Start(kDesc, &it, false, store::CursorStart::kFirst); cur.state() == store::CursorState::kOnEntry;
       cur.Next()) {
    const Item* got = static_cast<const Item*>(cur.Current());
    uint32_t v;
    std::memcpy(&v, got->value + 2, 4);
    sum += v;
    ++n;
  }
  volatile uint32_t keep = sum;
  (void)keep;
  if (n != count) Fail("4.x: the walk missed entries");
}

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void RunSize(const std::string& dir, size_t count, int rounds) {
  const std::vector<uint32_t> keys = MakeKeys(count);
  std::vector<uint32_t> order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  const std::string v3 = dir + "/keys.nfo", v4 = dir + "/keys.ibx";
  BuildV3(v3, keys);
  BuildV4(v4, keys);
  std::vector<double> t[2][2];  // phase x side (0 3.x, 1 4.x)
  for (int r = 0; r < rounds; ++r) {
    auto both = [&](int phase, const std::function<void()>& a, const std::function<void()>& b) {
      if (r % 2 == 0) {
        t[phase][0].push_back(Seconds(a));
        t[phase][1].push_back(Seconds(b));
      } else {
        t[phase][1].push_back(Seconds(b));
        t[phase][0].push_back(Seconds(a));
      }
    };
    both(0, [&] { V3Lookup(v3, order); }, [&] { V4Lookup(v4, order); });
    both(1, [&] { V3Walk(v3, count); }, [&] { V4Walk(v4, count); });
  }
  const double mb3 = static_cast<double>(std::filesystem::file_size(v3)) / (1 << 20);
  const double mb4 = static_cast<double>(std::filesystem::file_size(v4)) / (1 << 20);
  static const char* const kPhase[2] = {"lookup", "walk"};
  for (int p = 0; p < 2; ++p) {
    const double a = Median(t[p][0]), b = Median(t[p][1]);
    std::printf("%-9zu %-6s 3.x %9.1f ms  4.x %9.1f ms  ratio %.2f  (files %.1f MB / %.1f MB)\n", count, kPhase[p],
                a * 1000, b * 1000, a / b, mb3, mb4);
    std::fflush(stdout);
  }
  std::filesystem::remove(v3);
  std::filesystem::remove(v4);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000000};
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      for (size_t at = 8; at < a.size();) {
        size_t comma = a.find(',', at);
        if (comma == std::string::npos) comma = a.size();
        sizes.push_back(std::stoull(a.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (a.rfind("--benchmark", 0) != 0) {
      std::fprintf(stderr, "usage: bench_legacy [--rounds=n] [--sizes=a,b,...]\n");
      return 2;
    }
  }
  kelto::testing::TempDir dir("kelto_bench_legacy");
  kelto::testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  env.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
  kelto::testing::ServerStateScope state;
  std::printf("folder %s; %d rounds, sides alternating\n", dir.path().c_str(), rounds);
  for (size_t n : sizes) RunSize(dir.path(), n, rounds);
  return 0;
}
