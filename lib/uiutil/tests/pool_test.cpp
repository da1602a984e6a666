// The pool against a model of its rules (next fit from a roving head,
// split, merging with both neighbours, global blocks made and released),
// over random operations; then its edges one by one.
#include "lib/uiutil/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace kelto::uiutil {
namespace {

constexpr size_t kData = 16;  // data after a block's start

size_t Need(size_t request) { return std::max(((request + 7) & ~size_t{7}) + kPoolSmallOverhead, kPoolMinBlock); }

// The model: per global block its blocks by offset, the free ring as a
// sequence from its head, the global blocks by number.
class Model {
 public:
  explicit Model(size_t block_size) : block_size_(block_size), run_(block_size + kPoolSmallOverhead) {}

  struct Where {
    int global;     // model number of the global block
    size_t offset;  // of the block in its run (0 for a large block)
    bool large;
  };

  Where Alloc(size_t request) {
    if (request > block_size_) {
      const int g = next_global_++;
      large_.insert(g);
      return {g, 0, true};
    }
    const size_t need = Need(request);
    size_t n = ring_.size();
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
      if (Size(ring_.front()) >= need) {
        found = true;
        break;
      }
      std::rotate(ring_.begin(), ring_.begin() + 1, ring_.end());  // the head moves on
    }
    Key k;
    if (found) {
      k = ring_.front();
      ring_.erase(ring_.begin());
    } else {
      k = {next_global_++, 0};
      runs_[k.first][0] = {run_, false};
    }
    Block& b = runs_[k.first][k.second];
    if (b.size - need >= kPoolMinBlock) {
      runs_[k.first][k.second + need] = {b.size - need, false};
      ring_.insert(ring_.begin(), Key{k.first, k.second + need});
      b.size = need;
    }
    b.used = true;
    return {k.first, k.second, false};
  }

  void Free(const Where& w) {
    if (w.large) {
      large_.erase(w.global);
      return;
    }
    auto& run = runs_[w.global];
    auto it = run.find(w.offset);
    it->second.used = false;
    auto right = std::next(it);
    if (right != run.end() && !right->second.used) {
      Unring({w.global, right->first});
      it->second.size += right->second.size;
      run.erase(right);
    }
    if (it != run.begin()) {
      auto left = std::prev(it);
      if (!left->second.used) {
        Unring({w.global, left->first});
        left->second.size += it->second.size;
        run.erase(it);
        it = left;
      }
    }
    if (it->second.size == run_) {
      runs_.erase(w.global);
      return;
    }
    ring_.insert(ring_.begin(), Key{w.global, it->first});
  }

  size_t Globals() const { return runs_.size() + large_.size(); }
  size_t FreeBlocks() const { return ring_.size(); }
  size_t Usable(const Where& w, size_t request) const {
    return w.large ? request : runs_.at(w.global).at(w.offset).size - kPoolSmallOverhead;
  }

 private:
  using Key = std::pair<int, size_t>;
  struct Block {
    size_t size;
    bool used;
  };
  size_t Size(const Key& k) const { return runs_.at(k.first).at(k.second).size; }
  void Unring(const Key& k) { ring_.erase(std::find(ring_.begin(), ring_.end(), k)); }

  size_t block_size_, run_;
  std::map<int, std::map<size_t, Block>> runs_;
  std::set<int> large_;
  std::vector<Key> ring_;  // from the head along the next links
  int next_global_ = 0;
};

struct Live {
  void* data;
  size_t size;
  Model::Where where;
  uint8_t fill;
};

TEST(Pool, RandomOperationsFollowTheModel) {
  for (const uint16_t block_size : {uint16_t{0}, uint16_t{512}}) {
    SCOPED_TRACE(block_size);
    std::mt19937 rng(block_size + 17);
    Pool* pool = Pool_Create(block_size);
    ASSERT_NE(pool, nullptr);
    const size_t bs = pool->block_size;
    Model model(bs);
    std::map<int, uint8_t*> bases;  // model global -> its run
    std::vector<Live> live;
    auto size_of = [&] {
      const uint32_t r = rng() % 100;
      if (r < 60) return size_t{rng() % 64};
      if (r < 85) return size_t{rng() % 600};
      if (r < 95) return size_t{rng() % (bs + 1)};
      if (r < 97) return bs + (rng() % 2);  // both sides of the line
      return bs + 1 + rng() % 5000;
    };
    auto place = [&](void* data, const Model::Where& w) {
      if (w.large) return;
      uint8_t* at = static_cast<uint8_t*>(data) - kData - w.offset;
      auto [it, fresh] = bases.emplace(w.global, at);
      EXPECT_EQ(it->second, at) << "block placed elsewhere than the model's";
    };
    for (int step = 0; step < 6000; ++step) {
      const uint32_t op = rng() % 100;
      if (op < 50 || live.empty()) {
        const size_t size = size_of();
        void* data = Pool_Alloc(pool, size);
        ASSERT_NE(data, nullptr);
        const Model::Where w = model.Alloc(size);
        place(data, w);
        EXPECT_EQ(Pool_UsableSize(data), model.Usable(w, size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0u);
        const uint8_t fill = static_cast<uint8_t>(rng());
        std::memset(data, fill, size);
        live.push_back({data, size, w, fill});
      } else {
        const size_t i = rng() % live.size();
        Live l = live[i];
        for (size_t b = 0; b < l.size; ++b) ASSERT_EQ(static_cast<uint8_t*>(l.data)[b], l.fill);
        live.erase(live.begin() + static_cast<long>(i));
        if (op < 90) {
          Pool_Free(l.data);
          model.Free(l.where);
        } else {
          // A resize: a large block that stays large keeps its global block
          // (its place is the system's); otherwise a new block, then the free.
          const size_t size = size_of();
          void* data = Pool_Realloc(l.data, size);
          ASSERT_NE(data, nullptr);
          Model::Where w;
          if (l.where.large && size > bs) {
            w = l.where;
          } else {
            w = model.Alloc(size);
            model.Free(l.where);
          }
          place(data, w);
          for (size_t b = 0; b < std::min(size, l.size); ++b) ASSERT_EQ(static_cast<uint8_t*>(data)[b], l.fill);
          std::memset(data, l.fill, size);
          live.push_back({data, size, w, l.fill});
        }
      }
      ASSERT_TRUE(Pool_Check(pool)) << "step " << step;
      ASSERT_EQ(Pool_GlobalCount(pool), model.Globals()) << "step " << step;
      ASSERT_EQ(Pool_FreeCount(pool), model.FreeBlocks()) << "step " << step;
      // A global block released and made again may come back at another
      // address: forget the places of those the model no longer has.
      for (auto it = bases.begin(); it != bases.end();) {
        const bool gone = std::none_of(live.begin(), live.end(), [&](const Live& l) {
          return !l.where.large && l.where.global == it->first;
        });
        it = gone ? bases.erase(it) : std::next(it);
      }
    }
    // Freeing everything gives every global block back.
    for (const Live& l : live) Pool_Free(l.data);
    EXPECT_EQ(Pool_GlobalCount(pool), 0u);
    EXPECT_EQ(Pool_FreeCount(pool), 0u);
    Pool_Destroy(pool);
  }
}

TEST(Pool, Edges) {
  Pool* pool = Pool_Create(0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->block_size, kPoolDefaultBlockSize);

  // A request of 0 bytes still takes the smallest block.
  void* zero = Pool_Alloc(pool, 0);
  EXPECT_EQ(Pool_UsableSize(zero), kPoolMinBlock - kPoolSmallOverhead);
  Pool_Free(zero);
  EXPECT_EQ(Pool_GlobalCount(pool), 0u);  // its global block went with it

  // The block size fills a global block; one byte more is a large block.
  void* whole = Pool_Alloc(pool, kPoolDefaultBlockSize);
  EXPECT_EQ(Pool_GlobalCount(pool), 1u);
  EXPECT_EQ(Pool_FreeCount(pool), 0u);
  EXPECT_EQ(Pool_UsableSize(whole), kPoolDefaultBlockSize);
  void* large = Pool_Alloc(pool, kPoolDefaultBlockSize + 1);
  EXPECT_EQ(Pool_GlobalCount(pool), 2u);
  EXPECT_EQ(Pool_FreeCount(pool), 0u);
  Pool_Free(whole);
  Pool_Free(large);
  EXPECT_EQ(Pool_GlobalCount(pool), 0u);

  // A free block a little more than the need is handed out whole; one that
  // leaves room for a block is split.
  for (const size_t spare : {kPoolMinBlock - 8, kPoolMinBlock}) {
    SCOPED_TRACE(spare);
    void* keep = Pool_Alloc(pool, 8);
    void* hole = Pool_Alloc(pool, 200);
    void* fence = Pool_Alloc(pool, 8);  // keeps the hole from merging with the rest
    Pool_Free(hole);
    const size_t free_before = Pool_FreeCount(pool);
    void* taken = Pool_Alloc(pool, 200 - spare);  // the hole's block less the spare
    EXPECT_EQ(taken, hole);
    EXPECT_EQ(Pool_FreeCount(pool), spare >= kPoolMinBlock ? free_before : free_before - 1);
    EXPECT_EQ(Pool_UsableSize(taken), spare >= kPoolMinBlock ? 200 - spare : 200u);
    EXPECT_TRUE(Pool_Check(pool));
    Pool_Free(taken);
    Pool_Free(fence);
    Pool_Free(keep);
    // The last block in use going frees its global block and leaves none of
    // its blocks in the free ring.
    EXPECT_EQ(Pool_GlobalCount(pool), 0u);
    EXPECT_EQ(Pool_FreeCount(pool), 0u);
  }

  // A large block grown keeps its content; shrunk to the block size it
  // moves into a small block.
  auto* big = static_cast<uint8_t*>(Pool_Alloc(pool, 10000));
  for (size_t i = 0; i < 10000; ++i) big[i] = static_cast<uint8_t>(i * 7);
  big = static_cast<uint8_t*>(Pool_Realloc(big, 200000));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Pool_UsableSize(big), 200000u);
  for (size_t i = 0; i < 10000; ++i) ASSERT_EQ(big[i], static_cast<uint8_t>(i * 7));
  EXPECT_EQ(Pool_GlobalCount(pool), 1u);
  big = static_cast<uint8_t*>(Pool_Realloc(big, 100));
  EXPECT_EQ(Pool_UsableSize(big), 104u);
  EXPECT_EQ(Pool_FreeCount(pool), 1u);  // the rest of its new global block
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(big[i], static_cast<uint8_t>(i * 7));

  // Destroying the pool frees what is still in use.
  for (int i = 0; i < 50; ++i) Pool_Alloc(pool, 1000);
  Pool_Alloc(pool, 50000);
  Pool_Destroy(pool);

  EXPECT_EQ(Pool_Create(kPoolMaxBlockSize + 8), nullptr);
  EXPECT_EQ(Pool_Create(1001), nullptr);
  void* d = Mem_New(40);  // the default pool
  EXPECT_TRUE(Pool_Check(Pool_Default()));
  Mem_Delete(d);
}

}  // namespace
}  // namespace kelto::uiutil
