#include "platform/registry/src/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/sys/text1252.h"

namespace kelto::reg::detail {

namespace {

// Marks a database as a registry store (PRAGMA application_id): a database
// file without it is somebody else's and is never written to. Stored: cannot
// be changed without a compatibility break.
constexpr int kApplicationId = 0x4B524731;  // "KRG1"

// How long a call waits for other processes' writes before giving up.
constexpr int kBusyTimeoutMs = 30000;

thread_local std::string t_last_store_error;

enum Slot {
  kKeyExists,
  kFindChild,
  kAddChild,
  kChildren,
  kChildAt,
  kChildAfter,
  kDeleteTreeValues,
  kDeleteTreeKeys,
  kFindValue,
  kValueAt,
  kValueAfter,
  kDataVersion,
  kValues,
  kPutValue,
  kRemoveValue,
  kBeginImmediate,
  kCommit,
  kSavepoint,
  kRelease,
  kSlotCount
};

}  // namespace

void FailStore(uint32_t code, const std::string& text) {
  t_last_store_error = text;
  throw Failure{code};
}

std::string LastStoreErrorText() { return t_last_store_error; }

std::string FoldName(std::string_view name) {
  std::string fold(name);
  for (char& c : fold) c = static_cast<char>(sys::Upper1252(static_cast<unsigned char>(c)));
  return fold;
}

// A prepared statement in use: bound on construction, reset on destruction,
// so that a statement is never left holding a read transaction open.
class Store::Statement {
 public:
  Statement(Store& store, int slot, const char* sql)
      : store_(store), stmt_(store.Prepare(slot, sql)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  Statement& Int(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // Binds bytes as a BLOB; a zero-length text stays a zero-length BLOB (a
  // null pointer would bind NULL).
  Statement& Blob(int i, std::string_view v) {
    sqlite3_bind_blob(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }

  // The next row (true) or the end (false); waits out a busy store.
  bool Step() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
          std::chrono::steady_clock::now() < deadline) {
        sqlite3_reset(stmt_);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      store_.Fail(rc, "reading or writing");
    }
  }

  int64_t ColumnInt(int i) { return sqlite3_column_int64(stmt_, i); }
  std::string ColumnBlob(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  Store& store_;
  sqlite3_stmt* stmt_;  // owned by the store's statement cache
};

Store::Store(std::string path) : path_(std::move(path)), statements_(kSlotCount, nullptr) {}

Store::~Store() { Close(); }

void Store::Close() {
  for (sqlite3_stmt*& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  batch_depth_ = 0;
  cursor_.valid = false;
  child_cursor_.valid = false;
}

void Store::Fail(int rc, const char* doing) {
  uint32_t code = kErrorRegistryIo;
  const char* what = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      code = kErrorBadDb;
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = sys::kErrorAccessDenied;
      break;
    case SQLITE_FULL:
      code = sys::kErrorDiskFull;
      break;
    case SQLITE_NOMEM:
      code = sys::kErrorNotEnoughMemory;
      break;
    default:
      break;
  }
  FailStore(code, "registry store " + path_ + ": " + doing + " failed: " + what);
}

sqlite3_stmt* Store::Prepare(int slot, const char* sql) {
  sqlite3_stmt*& s = statements_[static_cast<size_t>(slot)];
  if (!s) {
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) Fail(rc, "preparing a statement");
  }
  return s;
}

void Store::Exec(const char* sql) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    Fail(rc, sql);
  }
}

void Store::Ensure() {
  if (db_) return;
  try {
    Open();
  } catch (const Failure&) {
    Close();
    if (!reported_) {
      reported_ = true;
      std::fprintf(stderr, "%s\n", t_last_store_error.c_str());
    }
    throw;
  }
}

void Store::Open() {
  // Never create a file where one exists but cannot be opened: opening
  // read-write without CREATE first keeps an unreadable store from being
  // taken for a missing one.
  struct stat st;
  bool exists = ::stat(path_.c_str(), &st) == 0;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (exists ? 0 : SQLITE_OPEN_CREATE);
  ++openings_;
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK && exists) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string why = sqlite3_errstr(rc);
    if (exists && ::access(path_.c_str(), R_OK) != 0) why = std::strerror(errno);
    FailStore(kErrorBadDb, "registry store " + path_ + " cannot be opened: " + why);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);

  // Identify the file before anything writes to it: a damaged header or a
  // database of another program stops here, untouched.
  auto fail_open = [&](const std::string& why) {
    FailStore(kErrorBadDb, "registry store " + path_ + " " + why + "; the file was left as it is");
  };
  int64_t app_id = 0;
  int64_t tables = 0;
  {
    // Both answers come from one snapshot: another process may be creating
    // the tables of a new store right now, and an identifier read before its
    // commit beside a table count read after it would look like a foreign
    // database.
    Exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA application_id", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) app_id = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) fail_open(std::string("is damaged or not a database (") +
                                    sqlite3_errmsg(db_) + ")");
    rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) tables = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) fail_open(std::string("is damaged (") + sqlite3_errmsg(db_) + ")");
    Exec("COMMIT");
  }
  if (app_id != kApplicationId && (app_id != 0 || tables != 0))
    fail_open("is a database of another program, not a registry store");
  if (app_id == kApplicationId) {
    sqlite3_stmt* s = nullptr;
    std::string result;
    rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      result = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      result = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(s);
    if (result != "ok") fail_open("is damaged (" + result + ")");
  }
  if (sqlite3_db_readonly(db_, "main") == 1) return;  // read what is there

  // WAL lets readers go on while one process writes; NORMAL syncing keeps the
  // store sound and loses at most the last writes on a power failure.
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  if (app_id == 0) {
    Exec("BEGIN IMMEDIATE");
    int applied = sqlite3_exec(
        db_,
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " parent INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
        " UNIQUE(parent, fold));"
        "CREATE TABLE IF NOT EXISTS vals("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
        " type INTEGER NOT NULL, data BLOB NOT NULL,"
        " UNIQUE(key, fold));"
        "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);"
        "PRAGMA application_id=1263683377;",
        nullptr, nullptr, nullptr);
    if (applied != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      Fail(applied, "creating the tables");
    }
    Exec("COMMIT");
  }
  static_assert(kApplicationId == 1263683377, "the literal in the schema above");
}

// ---- Transactions ----

// Transaction statements are prepared once: a burst of writes runs two of
// them per call.
void Store::BeginWrite() {
  savepoint_ = !sqlite3_get_autocommit(db_);
  if (savepoint_) {
    Statement(*this, kSavepoint, "SAVEPOINT call").Step();
  } else {
    Statement(*this, kBeginImmediate, "BEGIN IMMEDIATE").Step();
  }
}

void Store::CommitWrite() {
  if (savepoint_) {
    Statement(*this, kRelease, "RELEASE call").Step();
  } else {
    Statement(*this, kCommit, "COMMIT").Step();
  }
}

void Store::RollbackWrite() {
  if (!db_ || sqlite3_get_autocommit(db_)) return;
  if (savepoint_) {
    sqlite3_exec(db_, "ROLLBACK TO call; RELEASE call", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Store::BeginBatch() {
  if (batch_depth_ == 0) Exec("BEGIN IMMEDIATE");
  ++batch_depth_;
}

void Store::EndBatch() {
  if (batch_depth_ == 0) return;
  if (--batch_depth_ == 0 && db_ && !sqlite3_get_autocommit(db_)) Exec("COMMIT");
}

// ---- Keys ----

bool Store::KeyExists(int64_t id) {
  if (id == 0) return true;
  Statement s(*this, kKeyExists, "SELECT 1 FROM keys WHERE id=?");
  return s.Int(1, id).Step();
}

int64_t Store::FindChild(int64_t parent, std::string_view fold) {
  Statement s(*this, kFindChild, "SELECT id FROM keys WHERE parent=? AND fold=?");
  s.Int(1, parent).Blob(2, fold);
  return s.Step() ? s.ColumnInt(0) : 0;
}

int64_t Store::AddChild(int64_t parent, std::string_view name, std::string_view fold) {
  Statement s(*this, kAddChild, "INSERT INTO keys(parent, name, fold) VALUES(?,?,?)");
  s.Int(1, parent).Blob(2, name).Blob(3, fold).Step();
  return sqlite3_last_insert_rowid(db_);
}

std::vector<ChildKey> Store::Children(int64_t parent) {
  Statement s(*this, kChildren, "SELECT name, fold FROM keys WHERE parent=? ORDER BY fold");
  s.Int(1, parent);
  std::vector<ChildKey> out;
  while (s.Step()) out.push_back({s.ColumnBlob(0), s.ColumnBlob(1)});
  return out;
}

// As ValueAt: the subkey after the one given last is the next fold of the
// (parent, fold) index, so that a listing index after index is linear.
bool Store::ChildAt(int64_t parent, uint32_t index, std::string* name) {
  const ChangeStamp stamp = Stamp();
  const bool follows = child_cursor_.valid && child_cursor_.parent == parent && index > 0 &&
                       child_cursor_.index == index - 1 && child_cursor_.stamp == stamp;
  child_cursor_.valid = false;
  auto take = [&](Statement& s) {
    if (!s.Step()) return false;
    *name = s.ColumnBlob(0);
    child_cursor_.fold = s.ColumnBlob(1);
    child_cursor_.parent = parent;
    child_cursor_.index = index;
    child_cursor_.stamp = stamp;
    child_cursor_.valid = true;
    return true;
  };
  if (follows) {
    Statement s(*this, kChildAfter,
                "SELECT name, fold FROM keys WHERE parent=? AND fold>? ORDER BY fold LIMIT 1");
    s.Int(1, parent).Blob(2, child_cursor_.fold);
    return take(s);
  }
  Statement s(*this, kChildAt,
              "SELECT name, fold FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
  s.Int(1, parent).Int(2, index);
  return take(s);
}

void Store::DeleteTree(int64_t id) {
  {
    Statement s(*this, kDeleteTreeValues,
                "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL"
                " SELECT k.id FROM keys k JOIN t ON k.parent=t.id)"
                " DELETE FROM vals WHERE key IN t");
    s.Int(1, id).Step();
  }
  Statement s(*this, kDeleteTreeKeys,
              "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL"
              " SELECT k.id FROM keys k JOIN t ON k.parent=t.id)"
              " DELETE FROM keys WHERE id IN t");
  s.Int(1, id).Step();
}

// ---- Values ----

bool Store::FindValue(int64_t key, std::string_view fold, StoredValue* value) {
  Statement s(*this, kFindValue, "SELECT name, type, data FROM vals WHERE key=? AND fold=?");
  s.Int(1, key).Blob(2, fold);
  if (!s.Step()) return false;
  value->name = s.ColumnBlob(0);
  value->fold = fold;
  value->type = static_cast<uint32_t>(s.ColumnInt(1));
  value->data = s.ColumnBlob(2);
  return true;
}

ChangeStamp Store::Stamp() {
  Statement s(*this, kDataVersion, "PRAGMA data_version");
  const int64_t version = s.Step() ? s.ColumnInt(0) : -1;
  return {openings_, version, static_cast<int64_t>(sqlite3_total_changes64(db_))};
}

// Callers list values index after index; counting off `index` rows each time
// made a listing quadratic. The value after the one last given is taken
// straight from the (key, id) index when the next index of the same key is
// asked and nothing changed the store since: the same row as the count.
bool Store::ValueAt(int64_t key, uint32_t index, StoredValue* value) {
  const ChangeStamp stamp = Stamp();
  const bool follows = cursor_.valid && cursor_.key == key && index > 0 &&
                       cursor_.index == index - 1 && cursor_.stamp == stamp;
  cursor_.valid = false;
  auto take = [&](Statement& s) {
    if (!s.Step()) return false;
    *value = {s.ColumnBlob(0), s.ColumnBlob(1), static_cast<uint32_t>(s.ColumnInt(2)),
              s.ColumnBlob(3)};
    cursor_ = {true, key, index, s.ColumnInt(4), stamp};
    return true;
  };
  if (follows) {
    Statement s(*this, kValueAfter,
                "SELECT name, fold, type, data, id FROM vals WHERE key=? AND id>? ORDER BY id LIMIT 1");
    s.Int(1, key).Int(2, cursor_.id);
    return take(s);
  }
  Statement s(*this, kValueAt,
              "SELECT name, fold, type, data, id FROM vals WHERE key=? ORDER BY id LIMIT 1 OFFSET ?");
  s.Int(1, key).Int(2, index);
  return take(s);
}

std::vector<StoredValue> Store::Values(int64_t key) {
  Statement s(*this, kValues, "SELECT name, fold, type, data FROM vals WHERE key=? ORDER BY id");
  s.Int(1, key);
  std::vector<StoredValue> out;
  while (s.Step())
    out.push_back({s.ColumnBlob(0), s.ColumnBlob(1), static_cast<uint32_t>(s.ColumnInt(2)),
                   s.ColumnBlob(3)});
  return out;
}

void Store::PutValue(int64_t key, std::string_view name, std::string_view fold, uint32_t type,
                     std::string_view data) {
  // An update keeps the row, and with it the value's place in the order and
  // the case of the name as first written.
  Statement s(*this, kPutValue,
              "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?)"
              " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.Int(1, key).Blob(2, name).Blob(3, fold).Int(4, type).Blob(5, data).Step();
}

bool Store::RemoveValue(int64_t key, std::string_view fold) {
  Statement s(*this, kRemoveValue, "DELETE FROM vals WHERE key=? AND fold=?");
  s.Int(1, key).Blob(2, fold).Step();
  return sqlite3_changes(db_) > 0;
}

// ---- Locations ----

StoreSet::StoreSet(const std::string& folder)
    : dir(folder), machine(folder + "/machine.db"), user(folder + "/user.db") {}

std::string ResolveStoreDirectory() {
  const char* dir = std::getenv("KELTO_REGISTRY_DIR");
  if (dir && *dir) {
    // Taken as absolute once, so that a later change of the working folder
    // does not move the store.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(dir, ec);
    std::string text = ec ? std::string(dir) : p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/kelto";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    struct passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.config/kelto";
}

namespace {

// mkdir -p with the folder private to the user.
void MakeFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        FailStore(kErrorBadDb, "registry folder " + part + " cannot be made: " +
                                   std::strerror(errno));
    }
  }
}

}  // namespace

std::shared_ptr<StoreSet> CurrentStores() {
  static NoDestroy<std::map<std::string, std::shared_ptr<StoreSet>>> stores;
  auto& sets = stores.get();
  std::string dir = ResolveStoreDirectory();
  auto it = sets.find(dir);
  if (it != sets.end()) return it->second;
  MakeFolders(dir);
  auto set = std::make_shared<StoreSet>(dir);
  sets.emplace(dir, set);
  return set;
}

}  // namespace kelto::reg::detail
