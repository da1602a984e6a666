// The engine's entry, its local and server methods and the dispatch of
// infobase methods.
// Locations 5200-5239.
#include "server/legacy/v3_engine.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_layout.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// The engine's last-error text and the format of the last dispatch, per
// thread: a failure on one thread never replaces the text another thread is
// about to fetch.
thread_local char g_last_error[kV3LastErrorBytes];

struct MethodSlot {
  size_t block_bytes = 0;
  V3MethodHandler handler;
};

// Classes 3 to 11, 256 slots each (the id's low byte).
std::array<std::array<MethodSlot, 256>, 9>& Tables() {
  static std::array<std::array<MethodSlot, 256>, 9> tables;
  return tables;
}

thread_local uint16_t g_format = 0x400;
thread_local int g_dispatch_depth = 0;  // dispatches running on this thread

// Records a failure in the last-error text; answers its class.
uint16_t Failed(const srv::ServerError& e) {
  std::strncpy(g_last_error, e.text(), kV3LastErrorBytes - 1);
  g_last_error[kV3LastErrorBytes - 1] = '\0';
  return static_cast<uint16_t>(e.error_class());
}

template <class Block>
Block& Checked(V3MethodBlock* block) {
  if (block->length < sizeof(Block)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5200, kV3MsgBadArguments);
  }
  return *reinterpret_cast<Block*>(block);
}

uint16_t FormatOf(uint16_t minor) {
  switch (minor) {
    case 10: return 0x300;
    case 14: return 0x30A;
    case 15: return 0x30B;
    default: return 0x400;
  }
}

// The engine sessions made and not yet freed (never freed itself: a
// session may be freed by a static destructor after this table's would
// have run).
std::mutex g_session_lock;
std::unordered_set<const void*>& LiveSessions() {
  static auto* live = new std::unordered_set<const void*>;
  return *live;
}

void SessionMade(const void* session) {
  const std::lock_guard<std::mutex> hold(g_session_lock);
  LiveSessions().insert(session);
}

// False when the session was not live.
bool SessionFreed(const void* session) {
  const std::lock_guard<std::mutex> hold(g_session_lock);
  return LiveSessions().erase(session) != 0;
}

bool IsLiveSession(const void* session) {
  const std::lock_guard<std::mutex> hold(g_session_lock);
  return LiveSessions().count(session) != 0;
}

void LocalMethod(V3MethodBlock* block) {
  switch (block->id) {
    case kV3ListServers: {
      auto& b = Checked<V3ListServersBlock>(block);
      if (b.callback != nullptr) b.callback("LOCAL", 1, b.data);
      break;
    }
    case kV3CreateSession: {
      auto& b = Checked<V3CreateSessionBlock>(block);
      auto* session = new V3EngineSession;
      session->entry = b.entry;
      SessionMade(session);
      block->handle = session;
      break;
    }
    case kV3FreeSession: {
      // A session freed already is refused, not freed again.
      auto* session = static_cast<V3EngineSession*>(block->handle);
      if (!SessionFreed(session)) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5210, kV3MsgBadArguments);
      }
      delete session;
      block->handle = nullptr;
      break;
    }
    case kV3Capabilities: {
      auto& b = Checked<V3CapabilitiesBlock>(block);
      b.first = 1;
      b.second = 0;
      break;
    }
    default:
      break;  // 32 and 33 (login, logout) and the rest succeed and do nothing
  }
}

void ServerMethod(V3MethodBlock* block) {
  switch (block->id) {
    case kV3LastError: {
      auto& b = Checked<V3LastErrorBlock>(block);
      if (b.destination != nullptr) {
        std::strcpy(b.destination, g_last_error);
      } else {
        b.destination = g_last_error;
      }
      break;
    }
    case kV3TestAndOpen: {
      auto& b = Checked<V3OpenBlock>(block);
      struct stat st;
      if (b.path == nullptr || ::stat(b.path, &st) != 0) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5201, kV3MsgPathMissing,
                               b.path == nullptr ? "" : b.path);
      }
      [[fallthrough]];
    }
    case kV3OpenInfobase:
    case kV3OpenInfobase2: {
      V3Engine_OpenInfobase(Checked<V3OpenBlock>(block));
      break;
    }
    case kV3CloseInfobase:
      if (block->handle == nullptr) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5203, kV3MsgBadArguments);
      }
      V3Engine_CloseInfobase(*block);
      break;
    case kV3ServerInfo: {
      auto& b = Checked<V3ServerInfoBlock>(block);
      if (b.info == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5204, kV3MsgBadArguments);
      if (b.info->text != nullptr) std::strcpy(b.info->text, "LOCAL");
      b.info->one = 1;
      b.info->three = 3;
      b.info->seventeen = 17;
      b.info->cache_bytes = 0;
      b.info->cache_limit = 0;
      break;
    }
    default:
      break;  // other ids below 767 succeed and do nothing
  }
}

// The engine infobases not yet destroyed. Never freed: an infobase may be
// destroyed by a static destructor after this table's own would have run.
std::mutex g_live_lock;
std::unordered_set<const V3Infobase*>& LiveInfobases() {
  static auto* live = new std::unordered_set<const V3Infobase*>;
  return *live;
}

bool IsLive(const V3Infobase* infobase) {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  return LiveInfobases().count(infobase) != 0;
}

// The infobase handles and the handles derived from them not yet freed
// (never freed itself, as the table above).
std::unordered_set<const void*>& LiveHandles() {
  static auto* live = new std::unordered_set<const void*>;
  return *live;
}

bool IsLiveHandle(const void* handle) {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  return LiveHandles().count(handle) != 0;
}

// The derived handles whose infobase closed before them, kept until their
// close method arrives (never freed itself, as the tables above).
struct Orphan {
  uint16_t close_id = 0;
  void (*free)(void*) = nullptr;
};
std::unordered_map<const void*, Orphan>& Orphans() {
  static auto* orphans = new std::unordered_map<const void*, Orphan>;
  return *orphans;
}

// A block naming an orphaned handle is refused; its close method frees it
// first. Nothing is read through the handle.
void RefuseOrphan(V3MethodBlock* block) {
  void (*free)(void*) = nullptr;
  {
    const std::lock_guard<std::mutex> hold(g_live_lock);
    const auto orphan = Orphans().find(block->handle);
    if (orphan == Orphans().end()) return;
    if (orphan->second.close_id == block->id) {
      free = orphan->second.free;
      Orphans().erase(orphan);
    }
  }
  if (free != nullptr) {
    free(block->handle);
    block->handle = nullptr;
  }
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5212, kV3MsgBadArguments);
}

uint16_t Dispatch(V3MethodBlock* block) {
  RefuseOrphan(block);
  auto* handle = static_cast<V3EngineHandle*>(block->handle);
  const unsigned cls = block->id >> 8;
  // A record, object or hit-list handle is freed with the infobase it came
  // from when its owner closes first, and a caller may still name it: a
  // handle is looked up among the live ones, and its infobase too, before
  // either is followed.
  if (handle == nullptr || !IsLiveHandle(handle) || handle->infobase == nullptr || !IsLive(handle->infobase)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5205, kV3MsgBadArguments);
  }
  // Ids whose slot holds no handler, 767 to 1023 and classes above 11 reach
  // nothing: not supported.
  if (cls < 3 || cls > 11 || block->id < 1024 || !Tables()[cls - 3][block->id & 0xFF].handler) {
    srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 5206, kMsgNotImplemented);
  }
  const MethodSlot& slot = Tables()[cls - 3][block->id & 0xFF];
  if (block->length < slot.block_bytes) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5207, kV3MsgBadArguments);
  }
  V3Infobase& infobase = *handle->infobase;
  infobase.BeginUse();
  struct EndUse {
    V3Infobase& infobase;
    ~EndUse() { infobase.EndUse(); }
  } end_use{infobase};
  // A method may call into another infobase (a callback reading a second
  // file): a nested dispatch sets that file's format for its own call and
  // gives the outer method its format back when it returns, however it ends.
  // The outermost call leaves its format as the format of the last dispatch.
  struct FormatScope {
    bool nested = g_dispatch_depth++ > 0;
    uint16_t format = g_format;
    uint16_t code = V3Format_Code();
    uint32_t flags = V3Format_LayoutFlags();
    ~FormatScope() {
      --g_dispatch_depth;
      if (!nested) return;
      g_format = format;
      V3Format_Set(code, flags);
    }
  } format_scope;
  const uint16_t minor = infobase.master_minor();
  g_format = FormatOf(minor);
  V3Format_Set(g_format, (minor == 10 ? 0 : kV3LayoutLater) | (infobase.alternative_layout() ? kV3LayoutAlt : 0));
  uint16_t result = 0;
  for (int attempt = 0;; ++attempt) {
    try {
      infobase.RefreshFiles();
      slot.handler(infobase, *block);
      return 0;
    } catch (const srv::ServerError& e) {
      result = Failed(e);
      // A page gone out of date: the files are refreshed and the method run
      // again, a bounded number of times.
      if (e.error_class() != srv::kErrPageOutOfDate || attempt >= kV3OutOfDateRetries) return result;
    }
  }
}

}  // namespace

V3Infobase::V3Infobase() {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  LiveInfobases().insert(this);
}

V3Infobase::~V3Infobase() {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  LiveInfobases().erase(this);
}

void V3Engine_HandleMade(const void* handle) {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  LiveHandles().insert(handle);
}

void V3Engine_HandleFreed(const void* handle) {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  LiveHandles().erase(handle);
}

void V3Engine_HandleOrphaned(void* handle, uint16_t close_id, void (*free)(void* handle)) {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  LiveHandles().erase(handle);
  Orphans()[handle] = Orphan{close_id, free};
}

size_t V3Engine_OrphanedHandles() {
  const std::lock_guard<std::mutex> hold(g_live_lock);
  return Orphans().size();
}

const char* V3Engine_LastErrorText() { return g_last_error; }

V3EntryFn V3Engine_EntryOf(const void* handle) {
  // Known first, read afterwards: every handle begins with the session's
  // fields, so the entry is at the same place in each.
  if (handle == nullptr || !(IsLiveHandle(handle) || IsLiveSession(handle))) return nullptr;
  return static_cast<const V3EngineSession*>(handle)->entry;
}

uint16_t V3Engine_Send(V3MethodBlock* block, V3EntryFn fallback, std::span<char> error_text) {
  V3EntryFn entry = V3Engine_EntryOf(block->handle);
  if (entry == nullptr) entry = fallback;
  if (entry == nullptr) return srv::kErrGeneral;
  const uint16_t result = entry(block);
  if (result != 0 && !error_text.empty()) {
    V3LastErrorBlock text{};
    text.head = {kV3LastError, kV3InterfaceVersion, sizeof text, 0, block->handle};
    if (entry(&text.head) == 0 && text.destination != nullptr) {
      const size_t n = std::min(std::strlen(text.destination), error_text.size() - 1);
      std::memcpy(error_text.data(), text.destination, n);
      error_text[n] = '\0';
    }
  }
  return result;
}

uint16_t V3Engine_CurrentFormat() { return g_format; }

void V3Engine_RegisterMethod(uint16_t id, size_t block_bytes, V3MethodHandler handler) {
  const unsigned cls = id >> 8;
  if (cls < 3 || cls > 11) return;
  Tables()[cls - 3][id & 0xFF] = MethodSlot{block_bytes, std::move(handler)};
}

uint16_t V3Engine_MethodEntry(V3MethodBlock* block) {
  if (block == nullptr) return srv::kErrGeneral;
  if (block->version != kV3InterfaceVersion) {
    srv::ServerError_Format(std::span<char>(g_last_error, kV3LastErrorBytes), srv::kErrGeneral, srv::kNoSysError,
                            5208, kV3MsgInterfaceMismatch);
    return srv::kErrGeneral;
  }
  block->status = 0;
  try {
    if (block->length < sizeof(V3MethodBlock)) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5209, kV3MsgBadArguments);
    }
    if (block->id <= 255) {
      LocalMethod(block);
    } else if (block->id < kV3FirstInfobaseMethod) {
      ServerMethod(block);
    } else {
      return Dispatch(block);
    }
  } catch (const srv::ServerError& e) {
    return Failed(e);
  }
  return 0;
}

}  // namespace kelto::legacy
