// The 3.x engine's method protocol. The engine is reached through one entry
// function, V3Engine_MethodEntry, that takes a method block: a method id,
// the interface version 14, the block's length, a status word, a handle and
// the method's arguments and results. Ids 0-255 are local methods, 256-766
// server methods, 767 and above the methods of an infobase, dispatched
// through per-class handler tables (class = the id's high byte, 3 to 11) to
// the engine infobase that the handle names. A failed call returns its error
// class and leaves its text in the engine's last-error text; method 256
// fetches it.
//
// Blocks hold pointers and handles, so they are laid out with pointer-sized
// fields in the order the protocol gives them (the handle of the head is at
// offset 8 and the arguments follow it at offset 16 here); every method's
// block is its own struct below, and the length word must cover it.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kelto::legacy {

inline constexpr uint16_t kV3InterfaceVersion = 14;
inline constexpr size_t kV3LastErrorBytes = 1024;
// How often an infobase method that meets a page gone out of date is run
// again after a refresh before its class 7 is returned.
inline constexpr int kV3OutOfDateRetries = 50;

// Method ids (stored in callers' blocks: cannot be changed without a
// compatibility break).
inline constexpr uint16_t kV3ListServers = 16, kV3CreateSession = 17, kV3FreeSession = 18, kV3Login = 32,
                          kV3Logout = 33, kV3Capabilities = 48, kV3LastError = 256, kV3CloseInfobase = 272,
                          kV3OpenInfobase = 273, kV3TestAndOpen = 274, kV3OpenInfobase2 = 288,
                          kV3ServerInfo = 512;
inline constexpr uint16_t kV3FirstInfobaseMethod = 767;

struct V3MethodBlock;
using V3EntryFn = uint16_t (*)(V3MethodBlock* block);

// The head of every block.
struct V3MethodBlock {
  uint16_t id;       // method id; its high byte is the method class
  uint16_t version;  // interface version: 14
  uint16_t length;   // bytes of the whole block, set by the caller
  uint16_t status;   // cleared by the entry; some methods report a condition here
  void* handle;      // an engine session, an infobase handle or a handle derived from one
};
static_assert(offsetof(V3MethodBlock, handle) == 8);

class V3Infobase;
struct V3InfobaseState;

// The first fields of every engine handle.
struct V3EngineSession {
  void* next = nullptr;
  void* previous = nullptr;
  V3EntryFn entry = nullptr;  // the engine's entry: callers call through it
};

// An infobase handle: the session fields, the infobase's state and object.
struct V3EngineHandle : V3EngineSession {
  V3InfobaseState* state = nullptr;
  V3Infobase* infobase = nullptr;
};

// A handle derived from an infobase handle (an open record, object or hit
// list): the same first fields, so that it reaches the same infobase.
struct V3DerivedHandle : V3EngineHandle {
  void* object = nullptr;
};

// ---- Blocks of the local and server methods ----

using V3ServerNameProc = int (*)(const char* name, int flag, void* data);

struct V3ListServersBlock {
  V3MethodBlock head;
  V3ServerNameProc callback;
  void* data;
};
struct V3CreateSessionBlock {
  V3MethodBlock head;
  const char* server;  // "LOCAL"
  const char* user;    // client value
  const char* password;  // client value
  uint16_t one;        // 1
  V3EntryFn entry;     // the entry the session's field gets
};
struct V3CapabilitiesBlock {
  V3MethodBlock head;
  uint16_t first;   // 1
  uint16_t second;  // 0
};
struct V3LastErrorBlock {
  V3MethodBlock head;
  uint16_t zero;
  char* destination;  // the text is copied here; with null the engine's own text is lent
};
struct V3ServerInfo {
  char* text;                  // receives "LOCAL"
  uint16_t one, three, seventeen;
  uint32_t cache_bytes;        // bytes of memory the engine's page caches use
  uint32_t cache_limit;        // their limit
};
struct V3ServerInfoBlock {
  V3MethodBlock head;
  V3ServerInfo* info;
};
struct V3OpenBlock {
  V3MethodBlock head;
  const char* path;
  const char* application;
  const char* user;
  const char* password;
  uint16_t mode;
  void* callback;
  void* callback_data;
  uint32_t reserved;
  void* infobase;  // the new infobase handle
};

// ---- The engine ----

uint16_t V3Engine_MethodEntry(V3MethodBlock* block);
// The engine's last-error text of the calling thread.
const char* V3Engine_LastErrorText();

// The entry stored in a handle the engine gave out and has not freed yet (a
// session, an infobase handle or a handle derived from one); null for any
// other address, which is never read: a handle freed since (a hit list or
// record that went with its infobase) names freed memory.
V3EntryFn V3Engine_EntryOf(const void* handle);
// Sends a block through its handle's entry, or through `fallback` when the
// block names no handle or one the engine no longer knows (the engine then
// answers for it: a dead handle is refused with class 1). After a failure
// the engine's text is fetched the same way (method 256) into `error_text`,
// which is left as it was otherwise. Answers the first call's class.
uint16_t V3Engine_Send(V3MethodBlock* block, V3EntryFn fallback, std::span<char> error_text);

// An engine infobase as the dispatcher sees it: its files are refreshed
// before each method, and its format is chosen before each call.
class V3Infobase {
 public:
  // Every engine infobase is known to the dispatcher from construction to
  // destruction: a handle derived from one that has been closed since names
  // freed memory, and is refused before it is followed.
  V3Infobase();
  V3Infobase(const V3Infobase&) = delete;
  V3Infobase& operator=(const V3Infobase&) = delete;
  virtual ~V3Infobase();
  // Takes the infobase into use for a method, and gives it back; while a
  // method runs (its walk callbacks among it) the infobase cannot be closed.
  void BeginUse() { ++uses_; }
  void EndUse() { --uses_; }
  bool in_use() const { return uses_ > 0; }
  // Refreshes the cached pages of the current file and of the master.
  virtual void RefreshFiles() = 0;
  // The master's stored minor version (10, 14, 15, 16) and whether its data
  // file has the alternative-layout flag.
  virtual uint16_t master_minor() const = 0;
  virtual bool alternative_layout() const { return false; }

 private:
  int uses_ = 0;
};

// An infobase method's handler: the infobase, the block (at least as long as
// the method's block); raises server errors.
using V3MethodHandler = std::function<void(V3Infobase& infobase, V3MethodBlock& block)>;

// Puts a handler in the table of its class (start-up, before any call).
// Raises nothing; a second handler for an id replaces the first.
void V3Engine_RegisterMethod(uint16_t id, size_t block_bytes, V3MethodHandler handler);
// The handles a block may name for an infobase method: every infobase handle
// and every handle derived from one (a record, object or hit list), from
// when it is made to when it is freed. The dispatcher follows no other.
void V3Engine_HandleMade(const void* handle);
void V3Engine_HandleFreed(const void* handle);
// A derived handle whose infobase closed before it: what it held of the
// infobase is already let go, and `free` frees the rest. Its memory stays
// with the engine until the handle's own close method (`close_id`) arrives,
// so that no handle made meanwhile is given its address and taken for it by
// a late call; every call with it is refused (class 1), its close method's
// too, which frees it.
void V3Engine_HandleOrphaned(void* handle, uint16_t close_id, void (*free)(void* handle));
// How many such handles wait for their close method.
size_t V3Engine_OrphanedHandles();
// The format code of the infobase the calling thread last dispatched to
// (0x300, 0x30A, 0x30B, 0x400).
uint16_t V3Engine_CurrentFormat();

}  // namespace kelto::legacy
