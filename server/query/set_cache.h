// The set cache of an infobase: recently built record sets kept for reuse -
// results of query nodes, range, start and end sets of items, sets of the
// records below a record, position sets of single words. A short list from
// the most recently used to the least, searched linearly, of at most 20
// entries. A set found is checked out: it belongs to the caller until it is
// stored again under the same key (or destroyed), and while it is out the
// same key finds nothing. A set checked out before the cache was emptied is
// not taken back: storing it destroys it (the cache is emptied when what its
// sets were built from may have changed).
//
// The cache is used under the server's query lock and takes no lock of its
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "server/query/record_set.h"
#include "server/store/tumbler.h"
#include "server/store/varint.h"

namespace kelto::query {

// The key of a query node's result: a copy of the node's subtree with its
// result slot cleared, compared as query nodes compare.
class CacheNodeKey {
 public:
  virtual ~CacheNodeKey() = default;
  virtual bool Equals(const CacheNodeKey& other) const = 0;
  virtual std::unique_ptr<CacheNodeKey> Copy() const = 0;
};

// Key kinds.
inline constexpr int kCacheNode = 1;        // a node result outside a domain
inline constexpr int kCacheDomainNode = 2;  // a node result inside a domain
inline constexpr int kCacheRangeSet = 3;    // an item's range set
inline constexpr int kCacheEndSet = 4;      // an item's end set
inline constexpr int kCacheStartSet = 5;    // an item's start set
inline constexpr int kCacheBelow = 6;       // the records below a record
inline constexpr int kCacheWord = 7;        // the positions of a single word

inline constexpr size_t kSetCacheEntries = 20;

// A key as the caller passes it: it refers to the caller's node, texts and
// tumbler, which the cache copies when it stores an entry.
struct SetCacheKey {
  const CacheNodeKey* node = nullptr;         // kinds 1 and 2
  std::string_view domain;                    // kind 2, compared without regard to case
  // Kinds 1 and 2: the key of the set that restricted the result (its
  // universe), none for an unrestricted result. A result restricted by one
  // set is never found for another.
  const CacheNodeKey* restriction = nullptr;
  store::RecordId item{};                     // kinds 3 to 5
  const store::Tumbler* record = nullptr;     // kind 6
  std::string_view word;                      // kind 7, compared byte for byte

  static SetCacheKey Node(const CacheNodeKey& node, const CacheNodeKey* restriction = nullptr) {
    SetCacheKey k;
    k.node = &node;
    k.restriction = restriction;
    return k;
  }
  static SetCacheKey DomainNode(const CacheNodeKey& node, std::string_view domain,
                                const CacheNodeKey* restriction = nullptr) {
    SetCacheKey k = Node(node, restriction);
    k.domain = domain;
    return k;
  }
  static SetCacheKey Item(const store::RecordId& id) {
    SetCacheKey k;
    k.item = id;
    return k;
  }
  static SetCacheKey Below(const store::Tumbler& record) {
    SetCacheKey k;
    k.record = &record;
    return k;
  }
  static SetCacheKey Word(std::string_view word) {
    SetCacheKey k;
    k.word = word;
    return k;
  }
};

// Data derived from the infobase's sets that is not itself a set (the
// record lengths a ranked query reads), kept beside the sets and emptied
// with them.
class SetCacheData {
 public:
  virtual ~SetCacheData() = default;
};

class SetCache {
 public:
  SetCache() = default;
  SetCache(const SetCache&) = delete;
  SetCache& operator=(const SetCache&) = delete;

  // Checks the set of an equal key out (rewound), or null.
  std::unique_ptr<SetBase> Find(int kind, const SetCacheKey& key);
  // Checks a set in; the cache owns it. A set checked out before the last
  // Clear is destroyed instead.
  void Store(int kind, const SetCacheKey& key, std::unique_ptr<SetBase> set);
  void Clear();
  size_t size() const { return entries_.size(); }
  // The derived data kept (null when none); storing replaces it.
  SetCacheData* derived() const { return derived_.get(); }
  void StoreDerived(std::unique_ptr<SetCacheData> data) { derived_ = std::move(data); }
  // Moves on with every Clear.
  uint64_t generation() const { return generation_; }

 private:
  struct Entry {
    int kind = 0;                                // 1 to 7; 0 matches nothing
    std::unique_ptr<SetBase> set;                // null while checked out
    std::unique_ptr<CacheNodeKey> node;          // kinds 1, 2
    std::unique_ptr<CacheNodeKey> restriction;   // kinds 1, 2; null when unrestricted
    std::string text;                            // kind 2 domain, kind 7 word
    store::RecordId item{};                      // kinds 3 to 5
    store::Tumbler record{};                     // kind 6
  };
  static bool Matches(const Entry& e, int kind, const SetCacheKey& key);

  std::list<Entry> entries_;  // most recently used first
  uint64_t generation_ = 1;   // the sets checked out carry it
  std::unique_ptr<SetCacheData> derived_;  // emptied with the sets
};

}  // namespace kelto::query
