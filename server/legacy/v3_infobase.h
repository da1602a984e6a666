// The engine's open 3.x infobases. A state owns one open file (its data file,
// read only, and the container the engine reads it through) with, for an
// infobase, its language page (root 8) and name table page (root 9); a
// shadow's state depends on its master's. An engine infobase binds a state
// (a shadow and its master) as file slots, searches them newest first, keeps
// the current user, and answers the information methods. The open method
// logs the opener in; a login the infobase refuses fails the open with 4216.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_file_container.h"
#include "server/legacy/v3_lang.h"

namespace kelto::legacy {

// Infobase method ids of this family.
inline constexpr uint16_t kV3IterateLevels = 0x602, kV3MethodUserRights = 0x900,
                          kV3MethodSetUser = 0x90a, kV3InfobaseInfo = 0xb01, kV3RenewScope = 0xb02,
                          kV3BeginScope = 0xb06,
                          kV3CurrentUserName = 0xb05, kV3Refresh = 0xb09, kV3HeaderData = 0xb0b,
                          kV3ChangeCounter = 0xb0f, kV3FormatCode = 0xb10, kV3Identity = 0xb11;
inline constexpr uint16_t kV3RootLanguagePage = 8;  // the language page
// Name table page: its word-break table and the names of its security texts.
inline constexpr uint32_t kV3NamesWordBreaks = 1058, kV3NamesSubstitute = 2594,
                          kV3NamesOwnerText = 2622, kV3NamesShadowUser = 2650,
                          kV3NamesFourth = 2678, kV3NamesTextBytes = 28;
// Status words of the open and the login.
inline constexpr uint16_t kV3MasterChanged = 0xC000, kV3SubstituteUser = 0xBFFE;

// The master-search callback of a shadow: candidate `index` of the master
// named `name` (whose identity words are given, or null in the second pass)
// goes into `path` (260 bytes); 0 delivers one.
using V3MasterProc = int32_t (*)(void* data, const uint32_t* identity, const char* name,
                                 int32_t index, char* path, int32_t request);

struct V3InfobaseState {
  V3DataFile file;
  std::unique_ptr<V3FileContainer> container;
  uint16_t kind = 0;                  // 1: a shadow
  V3InfobaseState* master = nullptr;  // a shadow's master, owned by the process's state list
  std::string client;
  V3PageRef language;  // root 8 (infobases)
  V3PageRef names;     // root 9 (infobases)
  uint16_t references = 0;
  uint32_t seen_counter = 0;  // the file's change counter at the last refresh

  // The state whose language and name table the engine uses.
  V3InfobaseState& owner() { return master != nullptr ? *master : *this; }
};

// The limit of open states of a process: its address space in units of
// 48 KB, at most 65535.
uint16_t V3Engine_StateLimit(uint64_t address_space);
// The states the process holds open, and a lower limit on them in place of
// the address space's (0 takes the address space's again): the seam through
// which tests reach the limit.
size_t V3Engine_StateCount();
void V3Engine_LimitStates(uint16_t limit);

// ---- Method blocks ----

struct V3SetUserBlock {
  V3MethodBlock head;
  const char* user;
  const char* password;
};
struct V3UserRightsBlock {
  V3MethodBlock head;
  const char* name;
  uint16_t kind;
  uint32_t rights;
  uint32_t group_rights;
};
// The walks over users and groups (0x903, 0x908): the callback gets the
// name (capitals restored), 1, the running index and the data.
inline constexpr uint16_t kV3IterateUsers = 0x903, kV3ReadUserGroup = 0x908;
using V3UserProc = int32_t (*)(const char* name, int32_t flag, int32_t index, void* data);
struct V3UserWalkBlock {  // 0x903
  V3MethodBlock head;
  const char* start;
  uint16_t kind;  // 0 every entry, 1 groups, 2 users
  const char* pattern;
  int16_t count;  // in and out
  uint16_t direction;
  V3UserProc callback;
  void* data;
};
struct V3UserGroupBlock {  // 0x908: a group's users, or a user's groups
  V3MethodBlock head;
  const char* name;
  uint16_t kind;
  V3UserProc callback;
  void* data;
};
struct V3PictureRecord {
  uint8_t* fold_map;  // 256 bytes
  void* months[2];    // not used
  char (*date)[kV3PictureTextBytes];
  char (*time)[kV3PictureTextBytes];
  char (*integer)[kV3PictureTextBytes];
  char (*decimal)[kV3PictureTextBytes];
  uint8_t* characters;  // 1536 bytes: five of each six-byte word-break entry
  char* owner_text;     // the name at 2622 (or 2594, 2650 as the next two words ask)
  uint16_t take_substitute, take_shadow_user;
  char* fourth;  // the name at 2678
};
struct V3InfobaseInfo {
  char* path;
  char* title;
  uint16_t access;
  uint32_t identity1, identity2, counter;
  uint16_t code_page;
  V3PictureRecord* pictures;
  uint32_t shadow;
  char* master_path;
};
struct V3InfoBlock {
  V3MethodBlock head;
  V3InfobaseInfo* info;
};
// The update scopes of an engine infobase: the open begins the first; 0xb06
// begins one more, 0xb02 ends one and, when none is left, begins one again.
// Both answer the depth. The files of a read-only infobase take no part:
// nothing is written in a scope.
struct V3ScopeBlock {
  V3MethodBlock head;
  uint16_t depth;  // out
};
struct V3ValueBlock {  // 0xb05 (text), 0xb0b (212 bytes), 0xb0f (u32), 0xb10 (u16), 0xb11 (16
                       // bytes)
  V3MethodBlock head;
  void* out;
};

// The level walk (0x602) over every level in level order: the callback gets
// each level's name, id, running index and the data; a non-zero answer ends
// the walk. Start text, pattern, position count and direction are kept for
// the walks of the definitions; this system walks every level forward.
using V3LevelProc = int32_t (*)(const char* name, uint32_t id, int32_t index, void* data);
struct V3LevelWalkBlock {
  V3MethodBlock head;
  const char* start;
  const char* pattern;
  int16_t count;
  uint16_t direction;
  V3LevelProc callback;
  void* data;
};

// The access word of an open: 0x01000000, with 0x030000 when either rights
// word has bit 1 and 0x040000 when either has bit 2; without an answer to
// the rights call (`answered` false) nothing beyond reading is granted.
uint32_t V3Access_Word(bool answered, uint32_t rights, uint32_t group_rights);

// The engine's open methods (273, 274 after its existence test, 288): open
// the file set read only as one engine infobase, log the user in, and put
// the new infobase handle into the block. The close method (272).
void V3Engine_OpenInfobase(V3OpenBlock& block);
uint16_t V3Engine_CloseInfobase(V3MethodBlock& block);

// ---- Resources (class 8) ----

// Frees the objects still open on an infobase that closes: their streams
// read the infobase's files, which the close lets go.
void V3Resources_CloseAll(const V3Infobase& infobase);

inline constexpr uint16_t kV3CloseObject = 0x800, kV3FindObject = 0x802, kV3ObjectInfo = 0x803,
                          kV3IterateObjects = 0x804, kV3ObjectNameById = 0x806, kV3OpenObject = 0x808,
                          kV3ReadObject = 0x809, kV3SeekObject = 0x80b, kV3ResourceById = 0x80c;
// The resource walk: the callback gets the name, the type, the id, the
// running index and the data.
using V3ObjectProc = int32_t (*)(const char* name, uint16_t type, uint32_t id, int32_t index, void* data);
struct V3ObjectWalkBlock {  // 0x804
  V3MethodBlock head;
  const char* start;
  const char* pattern;
  uint16_t type;  // 0: every type
  int16_t count;  // in and out
  uint16_t direction;
  V3ObjectProc callback;
  void* data;
};
struct V3ObjectNameBlock {  // 0x806
  V3MethodBlock head;
  uint32_t id;
  char* name;  // 128 bytes, or null
  uint16_t type;
};
struct V3ResourceSizeBlock {  // 0x80c
  V3MethodBlock head;
  uint32_t id;
  uint32_t size;  // out
};
struct V3FindObjectBlock {
  V3MethodBlock head;
  const char* name;
  uint16_t type;
  uint32_t id;  // out
};
struct V3ObjectInfoBlock {
  V3MethodBlock head;
  uint32_t id;
  uint32_t size;    // out
  uint32_t packed;  // out: the compression flag
};
struct V3OpenObjectBlock {
  V3MethodBlock head;
  void* object;  // out: the object handle
  uint32_t id;
  uint16_t mode;  // 0 or 2
  uint32_t size;  // out
};
struct V3ReadObjectBlock {  // head.handle: the object handle
  V3MethodBlock head;
  void* buffer;
  uint16_t count;  // in and out
};
struct V3SeekObjectBlock {  // head.handle: the object handle
  V3MethodBlock head;
  uint32_t offset;  // in and out
  uint16_t origin;  // 0 start, 1 position, 2 back from the end mark
};

// The level ids of an infobase in level order (0 after the last), and the
// change count they were built at.
inline constexpr size_t kV3LevelTableSize = 255;
struct V3LevelTable {
  uint32_t ids[kV3LevelTableSize] = {};
  uint16_t generation = 0;
};

// The file slots of an engine infobase as its method families see them.
class V3InfobaseFiles {
 public:
  virtual ~V3InfobaseFiles() = default;
  virtual int newest() = 0;  // the newest slot: 1 for a shadow, else 0
  virtual V3PageContainer& container(int slot) = 0;
  virtual V3Lang lang() = 0;
  // Moves (from 1, wrapping at 16 bits) each time a refresh finds that
  // another program saved one of the files; caches compare it with theirs.
  virtual uint16_t change_count() = 0;
  virtual V3LevelTable& level_table() = 0;
};
V3InfobaseFiles& V3Infobase_Files(V3Infobase& infobase);
// Puts the resource methods in the engine's tables.
void V3Resources_Register();

// Puts the record methods (class 7) in the engine's tables.
void V3Records_Register();

}  // namespace kelto::legacy
