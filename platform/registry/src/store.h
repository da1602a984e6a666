// One registry database file (machine.db or user.db) and the SQL that keeps
// keys and values in it. Internal to the registry library.
//
// Stored layout (cannot be changed without a compatibility break):
//   keys(id, parent, name, fold): parent 0 is the store's root; name as
//     first written, fold its 1252 capitals; one fold per parent.
//   vals(id, key, name, fold, type, data): key 0 is the root; id grows with
//     each new value, which gives the order first written.
// Ids are never reused (AUTOINCREMENT), so a handle to a deleted key can
// never reach a key made later. Names, folds and data are BLOBs, compared
// byte by byte.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelto::reg::detail {

// Process-wide state that is never destroyed: deliverables may still reach
// the registry from their unload hooks, which run after static destructors.
template <class T>
class NoDestroy {
 public:
  NoDestroy() { ::new (storage_) T(); }
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];  // the object, built in place
};

// A failure inside the library, carried to the public call that answers its
// code.
struct Failure {
  uint32_t code;  // Windows error code
};

// Records text as the calling thread's last store error and throws code.
[[noreturn]] void FailStore(uint32_t code, const std::string& text);
std::string LastStoreErrorText();

// The 1252 capitals of a name: the form names are compared and sorted in.
std::string FoldName(std::string_view name);

struct ChildKey {
  std::string name;  // as first written
  std::string fold;  // capitals
};

// What has changed a store since a moment: the connection it was read on,
// other connections' commits (the data version) and this connection's own
// changes. Two equal stamps mean the store holds what it held.
struct ChangeStamp {
  int64_t opened = -1;   // which opening of the file
  int64_t version = -1;  // PRAGMA data_version
  int64_t changes = -1;  // rows changed by this connection
  bool operator==(const ChangeStamp&) const = default;
};

struct StoredValue {
  std::string name;  // as first written
  std::string fold;  // capitals
  uint32_t type = 0;
  std::string data;  // bytes
};

class Store {
 public:
  explicit Store(std::string path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::string& path() const { return path_; }

  // Opens the file when not yet open; throws kErrorBadDb (with the file's
  // name in the text) when it cannot be opened or is not a sound store.
  void Ensure();

  // ---- Transactions ----
  // A write: BEGIN IMMEDIATE outside a transaction, a savepoint inside one
  // (a batch), so that a failed call undoes only itself.
  void BeginWrite();
  void CommitWrite();
  void RollbackWrite();  // never throws
  // A batch: the outermost begin opens the transaction, its end commits it.
  void BeginBatch();
  void EndBatch();       // throws when the commit fails

  // ---- Keys ----
  bool KeyExists(int64_t id);
  int64_t FindChild(int64_t parent, std::string_view fold);   // 0 when missing
  int64_t AddChild(int64_t parent, std::string_view name, std::string_view fold);
  std::vector<ChildKey> Children(int64_t parent);             // sorted by fold
  bool ChildAt(int64_t parent, uint32_t index, std::string* name);
  void DeleteTree(int64_t id);

  // ---- Values ----
  bool FindValue(int64_t key, std::string_view fold, StoredValue* value);
  bool ValueAt(int64_t key, uint32_t index, StoredValue* value);
  std::vector<StoredValue> Values(int64_t key);               // order first written
  void PutValue(int64_t key, std::string_view name, std::string_view fold,
                uint32_t type, std::string_view data);
  bool RemoveValue(int64_t key, std::string_view fold);

  // The store's state now, for listings kept between calls.
  ChangeStamp Stamp();

 private:
  class Statement;
  sqlite3_stmt* Prepare(int slot, const char* sql);
  void Exec(const char* sql);
  [[noreturn]] void Fail(int rc, const char* doing);
  void Open();
  void Close();

  std::string path_;              // full name of the database file
  sqlite3* db_ = nullptr;         // open connection, or null
  int batch_depth_ = 0;           // open batches of this process
  bool savepoint_ = false;        // the write in progress is a savepoint
  bool reported_ = false;         // the open failure went to stderr
  int64_t openings_ = 0;          // times the file was opened, for stamps
  std::vector<sqlite3_stmt*> statements_;  // prepared once, by slot

  // The value ValueAt gave last, so that the next index is one step on.
  struct ValueCursor {
    bool valid = false;
    int64_t key = 0;                     // key listed
    uint32_t index = 0;                  // index given
    int64_t id = 0;                      // its row
    ChangeStamp stamp;                   // the store's stamp when it was read
  };
  ValueCursor cursor_;
  // The subkey ChildAt gave last, likewise.
  struct ChildCursor {
    bool valid = false;
    int64_t parent = 0;                  // key listed
    uint32_t index = 0;                  // index given
    std::string fold;                    // its capitals (unique per parent)
    ChangeStamp stamp;                   // the store's stamp when it was read
  };
  ChildCursor child_cursor_;
};

// The two stores of one registry folder.
struct StoreSet {
  explicit StoreSet(const std::string& dir);
  std::string dir;  // folder as resolved
  Store machine;    // HKEY_LOCAL_MACHINE
  Store user;       // HKEY_CURRENT_USER
};

// The folder from KELTO_REGISTRY_DIR, XDG_CONFIG_HOME or HOME.
std::string ResolveStoreDirectory();

// The stores of the folder that applies now (made on first use, kept for the
// process). Called with the registry lock held.
std::shared_ptr<StoreSet> CurrentStores();

}  // namespace kelto::reg::detail
