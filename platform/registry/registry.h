// The registry: the one configuration store of every deliverable, shaped as
// the system's code expects its registry calls (keys under predefined roots,
// typed values, Windows error codes as results), kept in SQLite databases.
//
// Roots and files. HKEY_LOCAL_MACHINE lives in machine.db and
// HKEY_CURRENT_USER in user.db, in the folder named by KELTO_REGISTRY_DIR,
// else $XDG_CONFIG_HOME/kelto, else ~/.config/kelto (created when missing).
// HKEY_CLASSES_ROOT is a view of "Software\Classes" under both: the user's
// key is read first; values are written to the user's key when it exists,
// else to the machine's; new keys are made under the machine's. The folder is
// looked up again each time a root is opened, so a test that sets
// KELTO_REGISTRY_DIR gets its own store; keys already open stay where they
// were opened.
//
// Names. Key paths are separated by "\" (empty parts are skipped); a key name
// holds at most 255 characters, a value name at most 16383. Names are 1252
// text; they compare without regard to case by the 1252 rules and keep the
// case they were first written with. The default value has the empty name (a
// null name means the same).
//
// Order. Subkeys enumerate sorted without regard to case; values enumerate in
// the order they were first written (rewriting a value keeps its place;
// deleting and writing it again moves it to the end). Deleting a key deletes
// its whole tree.
//
// Sizes. Every size is in bytes. A string value's size counts its NUL: a
// REG_SZ or REG_EXPAND_SZ written without one gets one, a REG_MULTI_SZ is
// kept ending in an empty string. A REG_DWORD is 4 bytes, little-endian.
// A buffer that is too small gives kErrorMoreData (234) and the size needed;
// the buffer is then not written.
//
// Several processes. Each call is its own transaction; a Batch groups the
// writes of a burst (a program saving its settings at exit) into one. Writers
// wait for each other (WAL journal, busy time-out, retries), so no write of
// any process is lost. A store that cannot be opened or is damaged gives
// kErrorBadDb (1009) for every call on its root, the text of
// LastStoreError() names the file and says what is wrong (the text also goes
// to stderr once per file and process), and the file is never replaced or
// changed.
//
// Threads. Calls may come from any thread; a key handle may be shared
// between threads. Handles are checked: a closed or unknown handle gives
// kErrorInvalidHandle (6), a key deleted under an open handle gives
// kErrorKeyDeleted (1018).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sys/last_error.h"

namespace kelto::reg {

namespace detail {
struct StoreSet;
}

// An open key. Predefined roots are never freed; every other handle comes from
// OpenKey or CreateKey and is released by CloseKey (or owned by a Key).
struct KeyObject;
using HKEY = KeyObject*;

extern KeyObject kLocalMachineRoot;  // the objects behind the roots; use the
extern KeyObject kCurrentUserRoot;   // HKEY_ names below
extern KeyObject kClassesRoot;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &kLocalMachineRoot;
inline constexpr HKEY HKEY_CURRENT_USER = &kCurrentUserRoot;
inline constexpr HKEY HKEY_CLASSES_ROOT = &kClassesRoot;

// Value types. Stored in the files: cannot be changed without a
// compatibility break. Any other number is accepted and kept as given.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;         // text with its NUL
inline constexpr uint32_t REG_EXPAND_SZ = 2;  // text with "%NAME%" references
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;      // 32-bit number, little-endian
inline constexpr uint32_t REG_MULTI_SZ = 7;   // texts, each with its NUL, then a NUL

// CreateKey's disposition.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Results: Windows error codes (sys::kErrorSuccess 0, kErrorFileNotFound 2,
// kErrorAccessDenied 5, kErrorInvalidHandle 6, kErrorInvalidParameter 87,
// kErrorMoreData 234, kErrorNoMoreItems 259) and these of the registry.
inline constexpr uint32_t kErrorBadDb = 1009;          // store damaged or unreadable
inline constexpr uint32_t kErrorRegistryIo = 1016;     // store I/O failed or stayed busy
inline constexpr uint32_t kErrorKeyDeleted = 1018;     // the open key was deleted

// Sizes of a key, as QueryInfoKey gives them. Lengths are in characters
// without the NUL; counts and lengths of HKEY_CLASSES_ROOT cover both trees.
struct KeyInfo {
  uint32_t subkeys = 0;             // number of direct subkeys
  uint32_t max_subkey_length = 0;   // longest subkey name
  uint32_t values = 0;              // number of values
  uint32_t max_value_name_length = 0;  // longest value name
  uint32_t max_value_size = 0;      // largest value data, in bytes
};

// ---- Functions used to open, create, close and delete keys ----

// Opens subkey of key (an empty or null subkey opens key itself again).
// 2 when any part of the path is missing.
uint32_t OpenKey(HKEY key, const char* subkey, HKEY* result);

// Opens subkey of key, creating it and every missing key on its path. The
// optional disposition tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
uint32_t CreateKey(HKEY key, const char* subkey, HKEY* result,
                   uint32_t* disposition = nullptr);

// Releases a handle from OpenKey or CreateKey; a root is left as it is.
uint32_t CloseKey(HKEY key);

// Deletes subkey of key with its whole tree (an empty subkey deletes key
// itself, which then answers kErrorKeyDeleted). A root cannot be deleted (5).
uint32_t DeleteKey(HKEY key, const char* subkey);

// ---- Functions used to list keys and values ----

// The name of subkey number index (sorted without regard to case). name_size
// holds the buffer's size with room for the NUL; on success it becomes the
// name's length without the NUL; 234 leaves the length + 1 needed in it;
// 259 when index is past the last subkey.
uint32_t EnumKey(HKEY key, uint32_t index, char* name, uint32_t* name_size);

// Value number index (in the order first written): its name as EnumKey gives
// a name, its type and data as QueryValueEx gives them (type, data and
// data_size may each be null).
uint32_t EnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_size,
                   uint32_t* type, void* data, uint32_t* data_size);

uint32_t QueryInfoKey(HKEY key, KeyInfo* info);

// ---- Functions used to read and write values ----

// Reads value name of key. size holds the buffer's size in bytes and becomes
// the value's size. With data null only type and size are given (the way to
// ask for the size first). 234 when the buffer is too small, with the size
// needed in size. 2 when the value is missing.
uint32_t QueryValueEx(HKEY key, const char* name, uint32_t* type, void* data,
                      uint32_t* size);

// Writes value name of key (a new name goes last in the value order).
// 87 for a REG_DWORD whose size is not 4.
uint32_t SetValueEx(HKEY key, const char* name, uint32_t type, const void* data,
                    uint32_t size);

uint32_t DeleteValue(HKEY key, const char* name);

// The older interface, in which "the value" of a name is the default value of
// the subkey of that name. QueryValue reads it as text: a subkey without a
// default value gives the empty text; size as in QueryValueEx (with the NUL).
// SetValue creates the subkey when missing and writes text as REG_SZ.
uint32_t QueryValue(HKEY key, const char* subkey, char* text, uint32_t* size);
uint32_t SetValue(HKEY key, const char* subkey, const char* text);

// ---- Functions used to learn about the stores ----

// The text of the calling thread's last store failure (kErrorBadDb,
// kErrorRegistryIo), naming the file; empty when there was none.
std::string LastStoreError();

// The folder that holds machine.db and user.db, as the next root open would
// use it.
std::string StoreDirectory();

// ---- Classes ----

// Owns one open key and closes it. Move-only.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  Key(Key&& other) noexcept : key_(other.release()) {}
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { reset(); }

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  HKEY* put();          // closes the key held and hands out the slot to fill
  HKEY release();       // gives up ownership
  void reset(HKEY key = nullptr);

  // Shorthands for OpenKey and CreateKey into a Key.
  static uint32_t Open(HKEY parent, const char* subkey, Key* result);
  static uint32_t Create(HKEY parent, const char* subkey, Key* result,
                         uint32_t* disposition = nullptr);

 private:
  HKEY key_ = nullptr;  // owned, or a root, or null
};

// Groups the writes that this process makes to the store(s) of a key into one
// transaction, from construction to Commit or destruction. Writes from any of
// the process's threads join the open batch; batches nest (the outermost one
// commits). The writes are made for good when the batch ends: a call that
// answered 0 inside a batch is never rolled back. Other processes wait for
// the store while a batch is open, so keep it short and to the key's own
// root: a write to the other store from inside it may wait for another
// process's batch there (and fail with kErrorRegistryIo after the 30-second
// busy time-out).
class Batch {
 public:
  explicit Batch(HKEY key);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  // Ends the batch now; the result of the commit (0, or kErrorRegistryIo).
  uint32_t Commit();

 private:
  std::shared_ptr<detail::StoreSet> stores_;  // the folder's stores, shared
  bool machine_ = false;  // holds a batch on machine.db
  bool user_ = false;     // holds a batch on user.db
};

}  // namespace kelto::reg
