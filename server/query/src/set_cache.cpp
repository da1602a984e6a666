// The set cache.
#include "server/query/set_cache.h"

#include <algorithm>
#include <cstring>

#include "platform/sys/text1252.h"
#include "server/query/stream_set.h"

namespace kelto::query {

namespace {

bool SameNodeKey(const CacheNodeKey* a, const CacheNodeKey* b) {
  // Two absent keys count as equal, but an absent key never equals a present one, so a set built
  // under a restriction is not handed out for an unrestricted lookup.
  if (!a || !b) return a == b;
  return a->Equals(*b);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Lower1252(static_cast<unsigned char>(a[i])) != sys::Lower1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The kind decides which key fields are read, so a caller need fill in only those. A node or
// record kind whose pointer is null matches nothing.
bool SetCache::Matches(const Entry& e, int kind, const SetCacheKey& key) {
  if (e.kind != kind) return false;
  switch (kind) {
    case kCacheNode:
    case kCacheDomainNode:
      if (!key.node || !e.node || !e.node->Equals(*key.node)) return false;
      if (!SameNodeKey(e.restriction.get(), key.restriction)) return false;
      return kind == kCacheNode || SameIgnoringCase(e.text, key.domain);
    case kCacheRangeSet:
    case kCacheEndSet:
    case kCacheStartSet:
      return std::memcmp(e.item.w, key.item.w, sizeof e.item.w) == 0;
    case kCacheBelow:
      return key.record && store::Tumbler_Compare(e.record, *key.record) == 0;
    case kCacheWord:
      // Unlike the domain above, the word is compared byte for byte, so case matters.
      return e.text == key.word;
    default:
      return false;
  }
}

// Ownership passes to the caller while the entry stays behind with a null set. Until Store refills
// it, a second Find for the same key gets null, just as for a miss.
std::unique_ptr<SetBase> SetCache::Find(int kind, const SetCacheKey& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return Matches(e, kind, key); });
  if (it == entries_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it);  // the most recently used
  std::unique_ptr<SetBase> set = std::move(it->set);
  if (!set) return nullptr;  // checked out
  // The stamp lets Store tell whether Clear ran while the set was out.
  set->cache_generation_ = generation_;
  if (kind == kCacheNode || kind == kCacheDomainNode || kind == kCacheWord) {
    if (auto* s = dynamic_cast<StreamSet*>(set.get())) {
      s->RewindAll();
      return set;
    }
  }
  if (auto* s = dynamic_cast<RecordSet*>(set.get())) s->Rewind();
  return set;
}

void SetCache::Store(int kind, const SetCacheKey& key, std::unique_ptr<SetBase> set) {
  // Zero marks a set that is not checked out. For example, a set stamped 3 that comes back after
  // Clear has raised the generation to 4 is dropped, not cached again.
  if (set && set->cache_generation_ != 0) {
    const bool stale = set->cache_generation_ != generation_;
    set->cache_generation_ = 0;
    if (stale) return;  // out when the cache was emptied: destroyed here
  }
  if (kind >= kCacheNode && kind <= kCacheWord) {
    // A returning set normally finds its emptied entry here. If that entry was pushed off the end
    // meanwhile, the set goes into a new one at the front.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return Matches(e, kind, key); });
    if (it != entries_.end()) {
      it->set = std::move(set);  // the entry keeps its place
      return;
    }
  }
  Entry e;
  switch (kind) {
    case kCacheNode:
    case kCacheDomainNode:
      if (!key.node) {
        kind = 0;
        break;
      }
      // The entry keeps its own copies of the keys, as the caller's are only borrowed pointers.
      e.node = key.node->Copy();
      if (key.restriction) e.restriction = key.restriction->Copy();
      if (kind == kCacheDomainNode) e.text.assign(key.domain);
      break;
    case kCacheRangeSet:
    case kCacheEndSet:
    case kCacheStartSet:
      e.item = key.item;
      break;
    case kCacheBelow:
      if (key.record) {
        e.record = *key.record;
      } else {
        kind = 0;
      }
      break;
    case kCacheWord:
      e.text.assign(key.word);
      break;
    default:
      kind = 0;
      break;
  }
  e.kind = kind;
  if (kind != 0) e.set = std::move(set);  // an unknown kind's set is destroyed with `set`
  entries_.push_front(std::move(e));
  while (entries_.size() > kSetCacheEntries) entries_.pop_back();
}

void SetCache::Clear() {
  entries_.clear();
  derived_.reset();
  // Sets still checked out are not in the list, so only the new generation can invalidate them.
  ++generation_;
}

}  // namespace kelto::query
