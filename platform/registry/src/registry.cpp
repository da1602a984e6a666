#include "platform/registry/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/registry/src/store.h"

namespace kelto::reg {

using detail::Failure;
using detail::Store;
using detail::StoreSet;
using detail::StoredValue;

// What a handle stands for: a key in user.db, in machine.db, or (under
// HKEY_CLASSES_ROOT) the same path in both.
struct KeyObject {
  enum Root { kMachine, kUser, kClasses };
  Root root;                          // the tree the key belongs to
  std::shared_ptr<StoreSet> stores;   // the folder it was opened in (not for roots)
  int64_t user_id = -1;               // key id in user.db, -1 when none
  int64_t machine_id = -1;            // key id in machine.db, -1 when none
};

KeyObject kLocalMachineRoot{KeyObject::kMachine, nullptr, -1, -1};
KeyObject kCurrentUserRoot{KeyObject::kUser, nullptr, -1, -1};
KeyObject kClassesRoot{KeyObject::kClasses, nullptr, -1, -1};

namespace {

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// One lock for the whole registry of the process: calls are short, and the
// stores' connections and statement caches are shared by every thread.
std::recursive_mutex& Lock() {
  static detail::NoDestroy<std::recursive_mutex> lock;
  return lock.get();
}

// Open handles, owned here; a handle not in the table is refused.
std::unordered_map<KeyObject*, std::unique_ptr<KeyObject>>& Handles() {
  static detail::NoDestroy<std::unordered_map<KeyObject*, std::unique_ptr<KeyObject>>> handles;
  return handles.get();
}

[[noreturn]] void Fail(uint32_t code) { throw Failure{code}; }

template <class F>
uint32_t Call(F&& body) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  try {
    return body();
  } catch (const Failure& f) {
    return f.code;
  } catch (const std::bad_alloc&) {
    return sys::kErrorNotEnoughMemory;
  }
}

// A key as a call sees it: the parts that exist now, the user's first.
struct Part {
  Store* store;     // the file
  int64_t id;       // key id in it (0 the store's root)
  bool user;        // the part lives in user.db
};

struct View {
  KeyObject::Root root;
  bool predefined;
  std::shared_ptr<StoreSet> stores;
  std::vector<Part> parts;
};

struct Name {
  std::string text;  // as given
  std::string fold;  // capitals
};

std::vector<Name> SplitPath(const char* path) {
  std::vector<Name> names;
  if (!path) return names;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      if (part.size() > kMaxKeyName) Fail(sys::kErrorInvalidParameter);
      names.push_back({std::string(part), detail::FoldName(part)});
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return names;
}

const std::vector<Name>& ClassesPath() {
  static const std::vector<Name> path = SplitPath("Software\\Classes");
  return path;
}

int64_t FindPath(Store& store, int64_t id, const std::vector<Name>& path) {
  for (const Name& n : path) {
    id = store.FindChild(id, n.fold);
    if (id == 0) return 0;
  }
  return id;
}

// Runs a write on one store as its own transaction (or savepoint in a batch).
template <class F>
void Write(Store& store, F&& body) {
  store.BeginWrite();
  try {
    body();
    store.CommitWrite();
  } catch (...) {
    store.RollbackWrite();
    throw;
  }
}

int64_t CreatePath(Store& store, int64_t id, const std::vector<Name>& path, bool* created) {
  *created = false;
  for (const Name& n : path) {
    int64_t child = store.FindChild(id, n.fold);
    if (child == 0) {
      child = store.AddChild(id, n.text, n.fold);
      *created = true;
    } else {
      *created = false;
    }
    id = child;
  }
  return id;
}

// Roots are known by address: a handle is never read before it is found in
// the table, so a closed one cannot be touched.
bool IsRoot(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

// With single_write, a handle to one key is taken without asking whether the
// key still exists: the write checks that inside its own transaction.
View Resolve(HKEY key, bool single_write = false) {
  if (!key) Fail(sys::kErrorInvalidHandle);
  View v;
  if (IsRoot(key)) {
    v.root = key->root;
    v.predefined = true;
    v.stores = detail::CurrentStores();
    if (key->root != KeyObject::kMachine) {
      v.stores->user.Ensure();
      int64_t id = key->root == KeyObject::kUser ? 0 : FindPath(v.stores->user, 0, ClassesPath());
      if (key->root == KeyObject::kUser || id > 0) v.parts.push_back({&v.stores->user, id, true});
    }
    if (key->root != KeyObject::kUser) {
      v.stores->machine.Ensure();
      int64_t id =
          key->root == KeyObject::kMachine ? 0 : FindPath(v.stores->machine, 0, ClassesPath());
      if (key->root == KeyObject::kMachine || id > 0)
        v.parts.push_back({&v.stores->machine, id, false});
    }
    return v;
  }
  auto it = Handles().find(key);
  if (it == Handles().end()) Fail(sys::kErrorInvalidHandle);
  v.root = key->root;
  v.predefined = false;
  v.stores = key->stores;
  if (single_write && (key->user_id < 0) != (key->machine_id < 0)) {
    bool user = key->user_id >= 0;
    Store& store = user ? v.stores->user : v.stores->machine;
    store.Ensure();
    v.parts.push_back({&store, user ? key->user_id : key->machine_id, user});
    return v;
  }
  if (key->user_id >= 0) {
    v.stores->user.Ensure();
    if (v.stores->user.KeyExists(key->user_id)) v.parts.push_back({&v.stores->user, key->user_id, true});
  }
  if (key->machine_id >= 0) {
    v.stores->machine.Ensure();
    if (v.stores->machine.KeyExists(key->machine_id))
      v.parts.push_back({&v.stores->machine, key->machine_id, false});
  }
  if (v.parts.empty()) Fail(kErrorKeyDeleted);
  return v;
}

HKEY NewHandle(const View& v, int64_t user_id, int64_t machine_id) {
  auto key = std::make_unique<KeyObject>(KeyObject{v.root, v.stores, user_id, machine_id});
  HKEY h = key.get();
  Handles().emplace(h, std::move(key));
  return h;
}

// The part that receives new values: the user's key of a class when it
// exists, else the machine's (made on demand under the classes root).
Part WritePart(View& v) {
  if (!v.parts.empty()) return v.parts.front();
  Store& machine = v.stores->machine;  // only the classes root has no part
  bool created = false;
  int64_t id = 0;
  Write(machine, [&] { id = CreatePath(machine, 0, ClassesPath(), &created); });
  return {&machine, id, false};
}

// Subkeys of a view: one part straight from its table, two merged by fold.
std::vector<detail::ChildKey> MergedChildren(const View& v) {
  std::vector<detail::ChildKey> out;
  for (const Part& p : v.parts) {
    std::vector<detail::ChildKey> more = p.store->Children(p.id);
    if (out.empty()) {
      out = std::move(more);
      continue;
    }
    std::vector<detail::ChildKey> merged;
    merged.reserve(out.size() + more.size());
    size_t i = 0, j = 0;
    while (i < out.size() || j < more.size()) {
      if (j == more.size() || (i < out.size() && out[i].fold < more[j].fold)) {
        merged.push_back(std::move(out[i++]));
      } else if (i == out.size() || more[j].fold < out[i].fold) {
        merged.push_back(std::move(more[j++]));
      } else {
        merged.push_back(std::move(out[i++]));  // the user's spelling wins
        ++j;
      }
    }
    out = std::move(merged);
  }
  return out;
}

// Values of a view in the order first written, the user's part first; a
// later part's value of a fold already given is shadowed.
std::vector<StoredValue> MergedValues(const View& v) {
  std::vector<StoredValue> out;
  std::unordered_set<std::string> folds;  // of the values taken so far
  for (size_t n = 0; n < v.parts.size(); ++n) {
    const Part& p = v.parts[n];
    const bool last = n + 1 == v.parts.size();
    for (StoredValue& value : p.store->Values(p.id)) {
      if (n > 0 && folds.count(value.fold)) continue;
      if (!last) folds.insert(value.fold);
      out.push_back(std::move(value));
    }
  }
  return out;
}

// A merged listing as built for the last call, kept while no part's store
// has changed since: callers list index after index, and building the whole
// merge for each index made a listing quadratic.
template <class Entry>
class MergedListing {
 public:
  // The listing of `v`, built anew unless the one kept is of the same parts
  // and their stores are unchanged.
  template <class Build>
  const std::vector<Entry>& Get(const View& v, Build&& build) {
    std::vector<Source> now;
    now.reserve(v.parts.size());
    for (const Part& p : v.parts) now.push_back({p.store, p.id, p.store->Stamp()});
    if (!valid_ || stores_ != v.stores || sources_ != now) {
      valid_ = false;
      entries_ = build(v);
      stores_ = v.stores;
      sources_ = std::move(now);
      valid_ = true;
    }
    return entries_;
  }

 private:
  struct Source {
    Store* store;                // the file (kept alive by stores_)
    int64_t id;                  // key id in it
    detail::ChangeStamp stamp;   // the store's stamp when listed
    bool operator==(const Source&) const = default;
  };
  bool valid_ = false;                   // entries_ is a listing of sources_
  std::shared_ptr<StoreSet> stores_;     // folder the parts belong to
  std::vector<Source> sources_;          // the parts listed, user's first
  std::vector<Entry> entries_;           // the merged listing
};

// The kept listings; used with the registry lock held.
MergedListing<detail::ChildKey>& KeptChildren() {
  static detail::NoDestroy<MergedListing<detail::ChildKey>> kept;
  return kept.get();
}
MergedListing<StoredValue>& KeptValues() {
  static detail::NoDestroy<MergedListing<StoredValue>> kept;
  return kept.get();
}

uint32_t GiveName(const std::string& text, char* name, uint32_t* name_size) {
  if (*name_size < text.size() + 1) {
    *name_size = static_cast<uint32_t>(text.size() + 1);
    return sys::kErrorMoreData;
  }
  std::memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  *name_size = static_cast<uint32_t>(text.size());
  return sys::kErrorSuccess;
}

uint32_t GiveData(const StoredValue& value, uint32_t* type, void* data, uint32_t* size) {
  if (type) *type = value.type;
  uint32_t need = static_cast<uint32_t>(value.data.size());
  if (!data) {
    if (size) *size = need;
    return sys::kErrorSuccess;
  }
  if (!size) return sys::kErrorInvalidParameter;
  if (*size < need) {
    *size = need;
    return sys::kErrorMoreData;
  }
  if (need) std::memcpy(data, value.data.data(), need);
  *size = need;
  return sys::kErrorSuccess;
}

std::string ValueName(const char* name) {
  std::string text = name ? name : "";
  if (text.size() > kMaxValueName) Fail(sys::kErrorInvalidParameter);
  return text;
}

// Strings are kept with their terminators, whatever the caller counted.
std::string StoredData(uint32_t type, const void* data, uint32_t size) {
  std::string bytes(static_cast<const char*>(data ? data : ""), data ? size : 0);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    if (bytes.empty() || bytes.back() != '\0') bytes.push_back('\0');
  } else if (type == REG_MULTI_SZ) {
    if (bytes.empty() || bytes.back() != '\0') bytes.push_back('\0');
    if (bytes.size() >= 2 && bytes[bytes.size() - 2] != '\0') bytes.push_back('\0');
  }
  return bytes;
}

}  // namespace

// ---- Keys ----

uint32_t OpenKey(HKEY key, const char* subkey, HKEY* result) {
  if (!result) return sys::kErrorInvalidParameter;
  *result = nullptr;
  return Call([&]() -> uint32_t {
    std::vector<Name> path = SplitPath(subkey);
    View v = Resolve(key);
    if (path.empty() && v.predefined) {
      *result = key;
      return sys::kErrorSuccess;
    }
    int64_t ids[2] = {-1, -1};  // user, machine
    bool found = false;
    for (const Part& p : v.parts) {
      int64_t id = FindPath(*p.store, p.id, path);
      if (id > 0 || (path.empty() && id == 0)) {
        ids[p.user ? 0 : 1] = id;
        found = true;
      }
    }
    if (!found) return sys::kErrorFileNotFound;
    *result = NewHandle(v, ids[0], ids[1]);
    return sys::kErrorSuccess;
  });
}

uint32_t CreateKey(HKEY key, const char* subkey, HKEY* result, uint32_t* disposition) {
  if (!result) return sys::kErrorInvalidParameter;
  uint32_t rc = OpenKey(key, subkey, result);
  if (rc != sys::kErrorFileNotFound) {
    if (rc == sys::kErrorSuccess && disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return rc;
  }
  return Call([&]() -> uint32_t {
    std::vector<Name> path = SplitPath(subkey);
    View v = Resolve(key);
    // New keys of a class go to the machine's tree unless only the user has
    // the parent.
    Part target;
    if (v.root == KeyObject::kClasses && v.predefined) {
      target = {&v.stores->machine, -1, false};
    } else {
      target = v.parts.back();
    }
    bool created = false;
    int64_t id = 0;
    Write(*target.store, [&] {
      int64_t base = target.id;
      if (base < 0) base = CreatePath(*target.store, 0, ClassesPath(), &created);
      if (!target.store->KeyExists(base)) Fail(kErrorKeyDeleted);
      id = CreatePath(*target.store, base, path, &created);
    });
    *result = NewHandle(v, target.user ? id : -1, target.user ? -1 : id);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return sys::kErrorSuccess;
  });
}

uint32_t CloseKey(HKEY key) {
  if (!key) return sys::kErrorInvalidHandle;
  if (IsRoot(key)) return sys::kErrorSuccess;
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return Handles().erase(key) ? sys::kErrorSuccess : sys::kErrorInvalidHandle;
}

uint32_t DeleteKey(HKEY key, const char* subkey) {
  return Call([&]() -> uint32_t {
    std::vector<Name> path = SplitPath(subkey);
    View v = Resolve(key);
    if (path.empty() && v.predefined) return sys::kErrorAccessDenied;
    bool found = false;
    for (const Part& p : v.parts) {
      Write(*p.store, [&] {
        int64_t id = FindPath(*p.store, p.id, path);
        if (id > 0) {
          p.store->DeleteTree(id);
          found = true;
        }
      });
    }
    return found ? sys::kErrorSuccess : sys::kErrorFileNotFound;
  });
}

// ---- Lists ----

uint32_t EnumKey(HKEY key, uint32_t index, char* name, uint32_t* name_size) {
  if (!name || !name_size) return sys::kErrorInvalidParameter;
  return Call([&]() -> uint32_t {
    View v = Resolve(key);
    std::string found;
    if (v.parts.size() == 1) {
      if (!v.parts[0].store->ChildAt(v.parts[0].id, index, &found)) return sys::kErrorNoMoreItems;
    } else {
      const std::vector<detail::ChildKey>& all = KeptChildren().Get(v, MergedChildren);
      if (index >= all.size()) return sys::kErrorNoMoreItems;
      found = all[index].name;
    }
    return GiveName(found, name, name_size);
  });
}

uint32_t EnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t* type,
                   void* data, uint32_t* data_size) {
  if (!name || !name_size) return sys::kErrorInvalidParameter;
  return Call([&]() -> uint32_t {
    View v = Resolve(key);
    StoredValue value;
    if (v.parts.size() == 1) {
      if (!v.parts[0].store->ValueAt(v.parts[0].id, index, &value)) return sys::kErrorNoMoreItems;
    } else {
      const std::vector<StoredValue>& all = KeptValues().Get(v, MergedValues);
      if (index >= all.size()) return sys::kErrorNoMoreItems;
      value = all[index];
    }
    uint32_t rc = GiveName(value.name, name, name_size);
    if (rc != sys::kErrorSuccess) return rc;
    return GiveData(value, type, data, data_size);
  });
}

uint32_t QueryInfoKey(HKEY key, KeyInfo* info) {
  if (!info) return sys::kErrorInvalidParameter;
  return Call([&]() -> uint32_t {
    View v = Resolve(key);
    KeyInfo out;
    for (const detail::ChildKey& k : MergedChildren(v)) {
      ++out.subkeys;
      out.max_subkey_length = std::max(out.max_subkey_length, static_cast<uint32_t>(k.name.size()));
    }
    for (const StoredValue& value : MergedValues(v)) {
      ++out.values;
      out.max_value_name_length =
          std::max(out.max_value_name_length, static_cast<uint32_t>(value.name.size()));
      out.max_value_size = std::max(out.max_value_size, static_cast<uint32_t>(value.data.size()));
    }
    *info = out;
    return sys::kErrorSuccess;
  });
}

// ---- Values ----

uint32_t QueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return sys::kErrorInvalidParameter;
  return Call([&]() -> uint32_t {
    std::string fold = detail::FoldName(ValueName(name));
    View v = Resolve(key);
    StoredValue value;
    for (const Part& p : v.parts) {
      if (p.store->FindValue(p.id, fold, &value)) return GiveData(value, type, data, size);
    }
    return sys::kErrorFileNotFound;
  });
}

uint32_t SetValueEx(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
  if (!data && size) return sys::kErrorInvalidParameter;
  if (type == REG_DWORD && size != 4) return sys::kErrorInvalidParameter;
  return Call([&]() -> uint32_t {
    std::string text = ValueName(name);
    std::string fold = detail::FoldName(text);
    std::string bytes = StoredData(type, data, size);
    View v = Resolve(key, true);
    Part target = WritePart(v);
    Write(*target.store, [&] {
      if (!target.store->KeyExists(target.id)) Fail(kErrorKeyDeleted);
      target.store->PutValue(target.id, text, fold, type, bytes);
    });
    return sys::kErrorSuccess;
  });
}

uint32_t DeleteValue(HKEY key, const char* name) {
  return Call([&]() -> uint32_t {
    std::string fold = detail::FoldName(ValueName(name));
    View v = Resolve(key);
    bool found = false;
    for (const Part& p : v.parts) {
      Write(*p.store, [&] { found = p.store->RemoveValue(p.id, fold) || found; });
    }
    return found ? sys::kErrorSuccess : sys::kErrorFileNotFound;
  });
}

uint32_t QueryValue(HKEY key, const char* subkey, char* text, uint32_t* size) {
  if (!size) return sys::kErrorInvalidParameter;
  Key sub;
  uint32_t rc = Key::Open(key, subkey, &sub);
  if (rc != sys::kErrorSuccess) return rc;
  uint32_t type = REG_SZ;
  uint32_t have = *size;
  rc = QueryValueEx(sub.get(), nullptr, &type, text, &have);
  if (rc == sys::kErrorFileNotFound) {
    // The older interface knows every key to have a text, empty by default.
    if (text && *size < 1) {
      *size = 1;
      return sys::kErrorMoreData;
    }
    if (text) text[0] = '\0';
    *size = 1;
    return sys::kErrorSuccess;
  }
  if (rc == sys::kErrorSuccess && type != REG_SZ && type != REG_EXPAND_SZ)
    return sys::kErrorInvalidData;
  if (rc == sys::kErrorSuccess || rc == sys::kErrorMoreData) *size = have;
  return rc;
}

uint32_t SetValue(HKEY key, const char* subkey, const char* text) {
  if (!text) return sys::kErrorInvalidParameter;
  Key sub;
  uint32_t rc = Key::Create(key, subkey, &sub);
  if (rc != sys::kErrorSuccess) return rc;
  return SetValueEx(sub.get(), nullptr, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// ---- Stores ----

std::string LastStoreError() { return detail::LastStoreErrorText(); }

std::string StoreDirectory() { return detail::ResolveStoreDirectory(); }

// ---- Key ----

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

HKEY* Key::put() {
  reset();
  return &key_;
}

HKEY Key::release() {
  HKEY key = key_;
  key_ = nullptr;
  return key;
}

void Key::reset(HKEY key) {
  if (key_) CloseKey(key_);
  key_ = key;
}

uint32_t Key::Open(HKEY parent, const char* subkey, Key* result) {
  return OpenKey(parent, subkey, result->put());
}

uint32_t Key::Create(HKEY parent, const char* subkey, Key* result, uint32_t* disposition) {
  return CreateKey(parent, subkey, result->put(), disposition);
}

// ---- Batch ----

Batch::Batch(HKEY key) {
  Call([&]() -> uint32_t {
    View v = Resolve(key);
    stores_ = v.stores;
    bool want_user = v.root != KeyObject::kMachine;
    bool want_machine = v.root != KeyObject::kUser;
    if (want_user) {
      stores_->user.Ensure();
      stores_->user.BeginBatch();
      user_ = true;
    }
    if (want_machine) {
      stores_->machine.Ensure();
      stores_->machine.BeginBatch();
      machine_ = true;
    }
    return sys::kErrorSuccess;
  });
}

uint32_t Batch::Commit() {
  uint32_t first = sys::kErrorSuccess;
  auto end = [&](Store& store, bool& held) {
    if (!held) return;
    held = false;
    uint32_t rc = Call([&]() -> uint32_t {
      store.EndBatch();
      return sys::kErrorSuccess;
    });
    if (first == sys::kErrorSuccess) first = rc;
  };
  if (stores_) {
    end(stores_->user, user_);
    end(stores_->machine, machine_);
  }
  return first;
}

Batch::~Batch() {
  if (Commit() != sys::kErrorSuccess)
    std::fprintf(stderr, "%s\n", LastStoreError().c_str());
}

}  // namespace kelto::reg
