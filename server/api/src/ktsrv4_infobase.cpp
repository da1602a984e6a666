// KtSrv4: opening, creating, saving, describing and closing infobases, their
// control-file names, pass phrases and the log drivers' record calls.
//
// Access: every open starts at access level 0 (the file read, no user slot,
// no change locks). The first change raises it to level 1; an open with
// option +12, or of a file that cannot be written, is never raised (4116).
// Srv_Commit saves and lowers the level to 0 again, so that a user who is
// not changing anything holds nothing that other users wait for.
//
// The change counter that the exports hand back is the file's commit count
// as this process last read it: another user's commit, once taken in, shows
// as a larger counter.
//
// Locations 4140-4179.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/shell/shell.h"
#include "server/api/src/ktsrv4_objects.h"
#include "server/api/srv_api.h"
#include "platform/sys/last_error.h"
#include "platform/sys/file.h"
#include "server/store/header_page.h"
#include "server/store/named_settings.h"

namespace kelto::api {

namespace {

// Access levels of the opens: read (every open starts there) and shared
// read and write (a new infobase is left at it).
constexpr int kLevelRead = 0;
constexpr int kLevelShared = 1;

// The rights of the access word.
constexpr uint32_t kRightsRead = 0x70000;
constexpr uint32_t kRightsWrite = 0xF | 0x80000;

// The file name without a locator's "<...>" part.
std::string_view FileOf(const char* name) {
  std::string_view file(name);
  if (!file.empty() && file[0] == '<') {
    const size_t close = file.find('>');
    if (close != std::string_view::npos) file.remove_prefix(close + 1);
  }
  return file;
}

void CopyText(std::string_view text, char* out, size_t size) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, size - n);
}

// The file's full name, as the information record and the log drivers give
// it: a relative name would mean another file once the folder changes.
std::string FullName(const char* name) {
  std::error_code ignored;
  const std::filesystem::path full = std::filesystem::absolute(std::string(FileOf(name)), ignored);
  return full.empty() ? std::string(FileOf(name)) : full.lexically_normal().string();
}

// A text field of a caller's record, which need not hold a terminator.
std::string_view FieldText(const char* field, size_t size) { return {field, strnlen(field, size)}; }

// The file may be written: the file system lets this user write it.
bool FileWriteable(const std::string& file) { return ::access(file.c_str(), W_OK) == 0; }

// The file is not there (nor its folder): the open finds nothing, which is
// class 5 as for a name that resolves to no file, not a failure of the file
// system (class 1). The last error is the system's, for the message.
bool Missing(std::string_view file) {
  struct stat st;
  if (::stat(std::string(file).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  sys::SetLastErrorFromErrno();
  return true;
}

bool Writeable(const ServerInfobase& object) { return !object.no_raise && FileWriteable(object.file); }

uint32_t AccessWord(const ServerInfobase& object) {
  return kSrvAccessTag | kRightsRead | (Writeable(object) ? kRightsWrite : 0);
}

// ---- Log drivers ----

void LogOpen(ServerInfobase& object) {
  const store::IbFile& part = object.ib->file().part();
  const tagNFOID identity{{part.id_low, part.id_high, part.unique[0], part.unique[1]}};
  for (const std::unique_ptr<LogDriver>& d : Shell_EnterExport()->drivers.drivers()) {
    void* handle = nullptr;
    int32_t answer = 1;
    try {
      answer = d->open_infobase(object.file.c_str(), &identity, &handle);
    } catch (...) {
    }
    // A driver that does not take the infobase is not told of it again.
    if (answer == 0) object.logs.emplace_back(d.get(), handle);
  }
}

// True when the driver is still loaded (the last Srv_Terminate unloads them,
// infobases still open or not).
bool DriverLoaded(const LogDriver* driver) {
  for (const std::unique_ptr<LogDriver>& d : Shell_EnterExport()->drivers.drivers())
    if (d.get() == driver) return true;
  return false;
}

void LogClose(ServerInfobase& object) {
  for (auto& [driver, handle] : object.logs) {
    if (!DriverLoaded(driver)) continue;
    try {
      driver->close_infobase(handle);
    } catch (...) {
    }
  }
  object.logs.clear();
}

// ---- Opening and creating ----

// Hands the new object out: its handle, owned by the session.
SrvInfobase Publish(ServerSession& session, SrvSession session_handle, std::unique_ptr<ServerInfobase> object) {
  object->session = session_handle;
  LogOpen(*object);
  SrvInfobase handle = nullptr;
  try {
    session.infobases.reserve(session.infobases.size() + 1);
    handle = Shell_NewHandle<SrvInfobase>(SrvHandleKind::kInfobase, object.get());
  } catch (...) {
    LogClose(*object);
    throw;
  }
  session.infobases.push_back(handle);
  object.release();
  return handle;
}

// Closes the object behind a handle already ended.
void Destroy(ServerInfobase* object) {
  std::unique_ptr<ServerInfobase> owned(object);
  Ktsrv4_CloseBinders(*owned);
  Ktsrv4_CloseRecords(*owned);
  LogClose(*owned);
  // What was not committed is rolled back with the object.
  owned->ib.reset();
}

// Closes the object behind a handle already ended, or, while an export is
// at work on it (the close came from a callback), leaves that to the
// outermost export.
void Close(ServerInfobase* object) {
  if (object->busy > 0) {
    object->closed = true;
    return;
  }
  Destroy(object);
}

int32_t OpenInfobase(SrvSession session, const char* file, SrvOpenOptions* options, void* client,
                     uint32_t* access, SrvInfobase* infobase, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    EngineHold hold(Ktsrv4_EngineLock());
    auto& owner = *Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (file == nullptr || infobase == nullptr) BadArgument(4141);
    if (options != nullptr && options->size < sizeof(SrvOpenOptions))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4142, kMsgInvalidData);
    auto object = std::make_unique<ServerInfobase>();
    object->file = FullName(file);
    object->client = client;
    store::SecurityRecord security;
    if (options != nullptr) {
      object->read_only = options->read_only != 0;
      object->no_raise = options->no_raise != 0;
      security.pass_phrase = FieldText(options->pass_phrase, sizeof options->pass_phrase);
    }
    if (Missing(object->file)) srv::ServerError_Throw(srv::kErrNotFound, true, 4162, kMsgCannotOpen, object->file);
    object->ib = Zezuvaze::Open(object->file, kLevelRead, owner.user, &security);
    const uint32_t word = AccessWord(*object);
    const uint32_t counter = ChangeCounter(*object);
    *infobase = Publish(owner, session, std::move(object));
    if (access != nullptr) *access = word;
    if (cc != nullptr) *cc = counter;
  });
}

}  // namespace

}  // namespace kelto::api

using namespace kelto;
using namespace kelto::api;

extern "C" {

int32_t Srv_GetFileVersion(void*, const char* file, char* err) {
  int32_t version = 0;
  const int32_t result = Srv_Frame(err, [&] {
    EngineHold hold(Ktsrv4_EngineLock());
    if (file == nullptr) BadArgument(4143);
    if (Missing(FileOf(file)))
      srv::ServerError_Throw(srv::kErrNotFound, true, 4163, kMsgCannotOpen, std::string(FileOf(file)));
    store::IbFile_CheckVersionByName(FileOf(file));
    version = kSrvVersion;
  });
  return result != 0 ? result : version;
}

int32_t Srv_OpenInfobaseEx(SrvSession session, const char* file, SrvOpenOptions* options, void* client,
                           SrvOpenProc, void*, uint32_t* access, SrvInfobase* infobase, void*, uint32_t* cc,
                           char* err) {
  return OpenInfobase(session, file, options, client, access, infobase, cc, err);
}

int32_t Srv_OpenInfobase(SrvSession session, const char* file, SrvOpenOptions* options, void* client,
                         SrvOpenProc, void*, uint32_t* access, SrvInfobase* infobase, uint32_t* cc, char* err) {
  return OpenInfobase(session, file, options, client, access, infobase, cc, err);
}

int32_t Srv_CreateInfobase(SrvSession session, const char* file, const SrvCreateOptions* options, SrvOpenProc,
                           void*, uint32_t* access, SrvInfobase* infobase, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    EngineHold hold(Ktsrv4_EngineLock());
    auto& owner = *Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (file == nullptr || infobase == nullptr) BadArgument(4144);
    if (options != nullptr && options->size < sizeof(SrvCreateOptions))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4145, kMsgInvalidData);
    uint32_t flags = 0, compression = 1;
    InfobaseCreateOptions create;
    create.user = owner.user;
    store::SecurityRecord security;
    if (options != nullptr) {
      flags = options->flags;
      compression = options->compression;
      create.language = std::string(FieldText(options->language, sizeof options->language));
      security.level = static_cast<int32_t>(options->security);
      security.pass_phrase = FieldText(options->pass_phrase, sizeof options->pass_phrase);
    }
    // Shadows cannot be made yet.
    if ((flags & 0x11) != 0 || (options != nullptr && options->master != nullptr))
      srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 4146, kMsgNotImplemented);
    if (compression > 2 || security.level < 0 || security.level > 2) BadArgument(4147);
    create.security = security.level != 0 ? &security : nullptr;
    auto object = std::make_unique<ServerInfobase>();
    object->file = FullName(file);
    // The engine makes its file anew over whatever has the name: a file
    // that exists is kept (Srv_DestroyInfobase takes an infobase away).
    struct stat existing;
    if (::lstat(object->file.c_str(), &existing) == 0)
      srv::ServerError_ThrowText(srv::kErrExists, srv::kNoSysError, 4156,
                                 "An infobase cannot be created as '%1!s!' because a file with that name exists.",
                                 object->file);
    object->ib = Zezuvaze::Create(object->file, create);
    Zezuvaze& ib = *object->ib;
    ib.Infobase_RunOperation([&] {
      store::Container_WriteNumber(ib.change_container(), store::kSettingCompression, compression);
      store::Container_WriteNumber(ib.change_container(), kSettingCreateFlags, flags & kCreateFlagsKept);
    });
    ib.Infobase_Save();
    // Left open for the changes that make it up, at level 1. The file is
    // made exclusively, and an exclusive open is not lowered to a shared
    // one: it is opened again.
    object->ib.reset();
    object->ib = Zezuvaze::Open(object->file, kLevelShared, owner.user, create.security);
    const uint32_t word = AccessWord(*object);
    const uint32_t counter = ChangeCounter(*object);
    *infobase = Publish(owner, session, std::move(object));
    if (access != nullptr) *access = word;
    if (cc != nullptr) *cc = counter;
  });
}

int32_t Srv_DestroyInfobase(SrvSession session, const char* file, char* err) {
  return Srv_Frame(err, [&] {
    EngineHold hold(Ktsrv4_EngineLock());
    Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (file == nullptr) BadArgument(4158);
    const std::string name = FullName(file);
    // Open in this process (any session), or held open by another process.
    if (store::IbFile_Find(name, 0) != nullptr)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4159, kMsgInfobaseIsOpen, name);
    if (!sys::DeleteFile(name)) {
      if (sys::GetLastError() == 32)
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4160, kMsgInfobaseIsOpen, name);
      srv::ServerError_Throw(srv::kErrGeneral, true, 4161, kMsgCannotDelete, name);
    }
  });
}

void Srv_CloseInfobase(SrvInfobase infobase) {
  Srv_QuietFrame([&] {
    EngineHold hold(Ktsrv4_EngineLock());
    auto* object = static_cast<ServerInfobase*>(Shell_FindObject(infobase, SrvHandleKind::kInfobase));
    if (object == nullptr || !Shell_EndHandle(infobase)) return;
    if (auto* owner = static_cast<ServerSession*>(Shell_FindObject(object->session, SrvHandleKind::kSession))) {
      auto& list = owner->infobases;
      list.erase(std::remove(list.begin(), list.end(), infobase), list.end());
    }
    Close(object);
  });
}

void* Srv_GetClientParam(SrvInfobase infobase) {
  void* client = nullptr;
  Srv_QuietFrame(
      [&] {
        if (auto* object = static_cast<ServerInfobase*>(Shell_FindObject(infobase, SrvHandleKind::kInfobase)))
          client = object->client;
      },
      false);
  return client;
}

int32_t Srv_RefreshInfobase(SrvInfobase infobase, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    Zezuvaze& ib = *object.ib;
    // The refresh handlers take in what other users committed; the
    // operation then moves the snapshot to the file as it is now.
    store::IbFile_Refresh(ib.file(), true);
    ib.Infobase_RunOperation([] {});
    Ktsrv4_RebuildBinders(object);
  });
}

int32_t Srv_Commit(SrvInfobase infobase, SrvProgressProc progress, void* data, uint32_t* cc, char* err) {
  const ClientProgress client{progress, data};
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    Zezuvaze& ib = *object.ib;
    // Staleness is asked before the save: the records that make the index
    // stale leave the change container with it.
    const bool stale = ib.access_level() != 0 && ib.Infobase_IndexIsStale();
    // The index update reads the records that wait for it in the file, so
    // it runs once the save has put this user's records there; the level
    // goes down to 0 after it, whatever it answered, unless records are
    // still open for writing: their locks live in this user's slot.
    ib.Infobase_Save(client.fn(), client.value(), -1);
    object.modified = false;
    struct Lower {
      Zezuvaze& ib;
      ~Lower() {
        try {
          if (ib.open_items() == 0) ib.Infobase_SetAccessLevel(0);
        } catch (...) {
        }
      }
    } lower{ib};
    if (stale && ib.open_items() == 0) Ktsrv4_UpdateIndex(object, client);
  });
}

int32_t Srv_Rollback(SrvInfobase infobase, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    object.ib->Infobase_Rollback();
    object.modified = false;
    Ktsrv4_RebuildBinders(object);
  });
}

int32_t Srv_GetInfo(SrvInfobase infobase, SrvInfoRecord* info, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (info == nullptr) BadArgument(4149);
    Zezuvaze& ib = *object.ib;
    SrvInfoRecord r{};
    r.size = sizeof r;
    r.format = kSrvVersion;
    const store::IbFile& part = ib.file().part();
    const uint32_t identity[4] = {part.id_low, part.id_high, part.unique[0], part.unique[1]};
    for (int i = 0; i < 16; ++i) r.identity[i] = static_cast<uint8_t>(identity[i / 4] >> (8 * (i % 4)));
    std::string date;
    ib.Infobase_RunOperation([&] {
      uint8_t level[sizeof r.default_partition] = {};
      if (store::Container_ReadItem(ib.change_container(), store::kSettingPartitionLevel, level, true) ==
          sizeof level) {
        for (int i = 0; i < 16; ++i)
          r.default_partition.w[i / 4] |= uint32_t{level[i]} << (8 * (i % 4));
      }
      date = store::Container_ReadText(ib.change_container(), store::kSettingSaveDate, true);
    });
    CopyText(object.file, r.file_name, sizeof r.file_name);
    CopyText(date, r.revision_date, sizeof r.revision_date);
    r.modified = object.modified ? 1 : 0;
    r.writeable = Writeable(object) ? 1 : 0;
    // The open went through: no pass phrase was asked for, or the right one
    // was given.
    r.owner = 1;
    r.access_level = static_cast<uint32_t>(ib.access_level());
    store::LanguageModule& lm = ib.Infobase_GetLanguageModule();
    const std::string& module = lm.file();
    CopyText(std::string_view(module).substr(module.find_last_of('/') + 1), r.module_name, sizeof r.module_name);
    r.lcid = lm.language();
    r.code_page = 1252;
    std::memcpy(info, &r, sizeof r);
  });
}

int32_t Srv_SetInfo(SrvInfobase infobase, const tagNFOID* partition, void*, char* err) {
  return InfobaseFrame(infobase, nullptr, err, [&](ServerInfobase& object) {
    if (partition == nullptr) BadArgument(4150);
    RequireWriteAccess(object);
    uint8_t level[16];
    for (int i = 0; i < 16; ++i) level[i] = static_cast<uint8_t>(partition->w[i / 4] >> (8 * (i % 4)));
    Zezuvaze& ib = *object.ib;
    ib.Infobase_RunOperation(
        [&] { store::Container_WriteItem(ib.change_container(), store::kSettingPartitionLevel, level); });
    object.modified = true;
  });
}

int32_t Srv_GetOptions(SrvInfobase infobase, SrvCreateOptions* create, SrvOpenOptions* open, uint32_t* cc,
                       char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if ((create != nullptr && create->size < sizeof *create) || (open != nullptr && open->size < sizeof *open))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4151, kMsgInvalidData);
    Zezuvaze& ib = *object.ib;
    if (create != nullptr) {
      uint32_t flags = 0, compression = 0;
      ib.Infobase_RunOperation([&] {
        store::Container_ReadNumber(ib.change_container(), kSettingCreateFlags, &flags, true);
        store::Container_ReadNumber(ib.change_container(), store::kSettingCompression, &compression, true);
      });
      const uint32_t size = create->size;
      std::memset(create, 0, sizeof *create);
      create->size = size;
      create->flags = flags & kCreateFlagsKept;
      create->compression = compression;
      CopyText(ib.language_identifier(), create->language, sizeof create->language);
      // The kind of protection, never the pass phrase.
      const uint8_t* part = ib.file().part().pass_part;
      const uint16_t bits = static_cast<uint16_t>(part[2] | part[3] << 8);
      create->security = (bits & 2) != 0 ? 2 : (bits & 1) != 0 ? 1 : 0;
    }
    if (open != nullptr) {
      const uint32_t size = open->size;
      std::memset(open, 0, sizeof *open);
      open->size = size;
      open->read_only = object.read_only ? 1 : 0;
      open->no_raise = object.no_raise ? 1 : 0;
    }
  });
}

// ---- Control files ----

int32_t Srv_SetControlFilePaths(SrvInfobase infobase, const char* lock_base, const char* backup_base, char* err) {
  return InfobaseFrame(infobase, nullptr, err, [&](ServerInfobase& object) {
    // The names are stored with their endings, in 24 and 30 bytes.
    std::string lock_name, backup_mask;
    if (lock_base != nullptr) lock_name = std::string(lock_base) + store::kDefaultLockName;
    if (backup_base != nullptr) backup_mask = std::string(backup_base) + store::kDefaultBackupMask;
    if (lock_name.size() > 23 || backup_mask.size() > 29) BadArgument(4152);
    if (lock_base == nullptr && backup_base == nullptr) return;
    RequireWriteAccess(object);
    const std::string_view lock_view(lock_name), backup_view(backup_mask);
    store::IbFile_SetControlFilePaths(object.ib->file(), lock_base != nullptr ? &lock_view : nullptr,
                                      backup_base != nullptr ? &backup_view : nullptr, nullptr);
  });
}

int32_t Srv_GetControlFilePaths(SrvInfobase infobase, char* lock_path, char* backup_path, char* err) {
  return InfobaseFrame(infobase, nullptr, err, [&](ServerInfobase& object) {
    std::string lock_name, backup_mask;
    store::IbFile_GetControlFilePaths(object.ib->file(), &lock_name, &backup_mask);
    if (lock_path != nullptr) CopyText(lock_name, lock_path, 24);
    if (backup_path != nullptr) CopyText(backup_mask, backup_path, 30);
  });
}

// ---- Pass phrases ----

int32_t Srv_ChangePassPhrase(SrvInfobase infobase, const char* old_phrase, const char* new_phrase, uint32_t* cc,
                             char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (old_phrase == nullptr || new_phrase == nullptr) BadArgument(4153);
    RequireWriteAccess(object);
    store::IbFile_ChangePassPhrase(object.ib->file().part(), old_phrase, new_phrase);
  });
}

int32_t Srv_ValidateInfobasePassPhrase(SrvSession session, const char* file, const char* phrase, uint32_t* flags,
                                       char* err) {
  return Srv_Frame(err, [&] {
    EngineHold hold(Ktsrv4_EngineLock());
    Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (file == nullptr) BadArgument(4155);
    // Only the file's own part is opened and checked: no user slot, no
    // containers, nothing that other users see.
    store::IbFile part;
    store::SecurityRecord security;
    if (phrase != nullptr) security.pass_phrase = phrase;
    const auto protection = [&] {
      if (flags != nullptr) *flags = static_cast<uint32_t>(part.pass_part[2] | part.pass_part[3] << 8);
    };
    try {
      store::IbFile_Open(part, FileOf(file), store::OpenMode::kRead, store::kKindInfobase, "", nullptr, 0,
                         &security);
    } catch (const srv::ServerError& e) {
      // A part that was read and refused still tells what it asks for.
      if (e.error_class() == srv::kErrPassPhrase) protection();
      throw;
    }
    protection();
  });
}

// ---- Logs ----

int32_t Srv_LogRecord(SrvInfobase infobase, int32_t kind, const tagNFOID* id, uint32_t* cc, char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (id == nullptr || (kind != 1 && kind != 2)) BadArgument(4154);
    Ktsrv4_LogRecord(object, kind, *id);
  });
}

}  // extern "C"

namespace kelto::api {

std::recursive_mutex& Ktsrv4_EngineLock() {
  static std::recursive_mutex lock;
  return lock;
}

void Ktsrv4_UpdateIndex(ServerInfobase& object, const ClientProgress& progress) {
  Zezuvaze& ib = *object.ib;
  if (ib.open_items() > 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4157, kMsgRecordOpen);
  RequireWriteAccess(object);
  Index_Update(ib, progress.fn(), progress.value());
}

void Ktsrv4_LogRecord(ServerInfobase& object, int32_t kind, const tagNFOID& id) {
  for (auto& [driver, handle] : object.logs) {
    if (!DriverLoaded(driver)) continue;
    try {
      driver->record(handle, kind, &id);
    } catch (...) {
    }
  }
}

void Ktsrv4_LogQuery(ServerInfobase& object, const std::string& text) {
  for (auto& [driver, handle] : object.logs) {
    if (!DriverLoaded(driver) || driver->query == nullptr) continue;
    try {
      driver->query(handle, text.c_str());
    } catch (...) {
    }
  }
}

// Used by the session's destruction: closes what the session still owns.
void Ktsrv4_CloseSessionInfobases(ServerSession& session) {
  EngineHold hold(Ktsrv4_EngineLock());
  std::vector<SrvInfobase> owned;
  owned.swap(session.infobases);
  for (SrvInfobase infobase : owned) {
    auto* object = static_cast<ServerInfobase*>(Shell_FindObject(infobase, SrvHandleKind::kInfobase));
    if (object == nullptr || !Shell_EndHandle(infobase)) continue;
    try {
      Close(object);
    } catch (...) {
    }
  }
}

void Ktsrv4_LeaveInfobase(ServerInfobase* object) noexcept {
  // What is freed may have been ended while this ran: taken in turns.
  while (!object->freed.empty()) {
    std::vector<std::function<void()>> freed;
    freed.swap(object->freed);
    for (auto& free : freed) free();
  }
  if (object->closed) {
    try {
      Destroy(object);
    } catch (...) {
    }
  }
}

}  // namespace kelto::api
