// KtSrv3's definitions: character and paragraph styles, levels, fields,
// named items (groups, bookmarks, destinations), the infobase's properties,
// and the walks of Srv_Iterate. A 3.x infobase keeps most definitions as
// class items of the engine and their formats in small stored objects; the
// formats are converted here into the 4.x records (68-byte character style,
// 448-byte paragraph format, 24-byte level format).
//
// Locations 5830-5869.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/text/text_records.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/ktsrv3/objects.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_style_forms.h"

namespace kelto::legacy {

namespace {

// Object types of the stored definitions.
constexpr uint16_t kTypeCharStyle = 18, kTypeLinkStyle = 19, kTypeParaStyle = 17, kTypeLevelStyle = 16,
                   kTypeFieldStyle = 20, kTypeHighlighterStyle = 21, kTypeBookmark = 34, kTypeDestination = 33,
                   kTypeProperty = 2;

// The `where` number is the location reported with the error. Each check passes its own, so one
// message can still be traced to the test that raised it.
[[noreturn]] void BadData(uint32_t where) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, where, kMsgInvalidData);
}
// For stored data too short to decode. DeliverProperty recognises this message id and rethrows it
// even in a quiet read, so changing the message here changes what a quiet read lets through.
[[noreturn]] void ShortData(uint32_t where) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, where, kV3MsgBadResourceSize);
}
// Raised when a walk yields no item to report, and for a property or property owner that is not
// served here.
[[noreturn]] void EndOfData(uint32_t where) {
  srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, where, kMsgEndOfData);
}

// Called after the reads have succeeded, so a call that raises leaves the caller's counter
// untouched. A null `cc` means the caller does not want it.
void FillCounter(InfobaseHandle& handle, uint32_t* cc) {
  const uint32_t counter = ChangeCounter(handle.engine);
  if (cc != nullptr) *cc = counter;
}

// A 3.x id fills the first of the four words and the rest are zero. In the other direction the
// exports read `w[0]` and ignore the other three.
api::tagNFOID IdOf(uint32_t id) { return api::tagNFOID{{id, 0, 0, 0}}; }

// The caller's buffer must hold kSrvNameBytes. A longer name is cut to kSrvNameBytes - 1
// characters and still terminated, and a null buffer skips the copy.
void CopyName(char* out, const std::string& name) {
  if (out == nullptr) return;
  std::snprintf(out, api::kSrvNameBytes, "%s", name.c_str());
}

// ---- Engine look-ups ----

uint32_t ItemId(InfobaseHandle& handle, const char* name, uint16_t kind) {
  V3ItemIdBlock b{};
  // A null name goes to the engine as an empty string. ValuesOwner also passes an empty name on
  // purpose, to find a class by its kind alone.
  b.name = name == nullptr ? "" : name;
  b.kind = kind;
  Engine(kV3ItemIdByName, b, handle.engine, 5830);
  return b.id;
}

std::string ItemName(InfobaseHandle& handle, uint32_t id) {
  // The engine writes the name into this local buffer through the block, so the buffer must stay
  // in scope until the string is built from it. Zeroing it makes an unwritten name read as empty.
  char name[kV3ItemNameRoom] = {};
  V3ItemNameBlock b{};
  b.id = id;
  b.name = name;
  Engine(kV3ItemNameById, b, handle.engine, 5831);
  return name;
}

std::string LevelName(InfobaseHandle& handle, uint32_t id) {
  char name[kV3ItemNameRoom] = {};
  V3LevelNameBlock b{};
  b.id = id;
  b.name = name;
  Engine(kV3LevelNameById, b, handle.engine, 5832);
  return name;
}

uint32_t LevelId(InfobaseHandle& handle, const char* name) {
  V3LevelIdBlock b{};
  b.name = name == nullptr ? "" : name;
  Engine(kV3LevelIdByName, b, handle.engine, 5833);
  return b.id;
}

// The data of the object of a type named by an id in decimal.
std::vector<uint8_t> NamedByIdData(InfobaseHandle& handle, uint16_t type, uint32_t id, size_t count) {
  // These style objects are tied to their item by name: the format of item 42 is stored in the
  // object called "42" of the given type.
  const std::string name = std::to_string(id);
  return V3Objects_ReadData(handle, V3Objects_Id(handle, name.c_str(), type), count);
}

}  // namespace

namespace {

// Reads a little-endian number, so bytes 10 02 00 00 (hex) give 0x210, or 528. Fewer than four
// bytes left at `at` gives 0 instead of reading past the end. The top byte is widened before its
// shift because an int could not hold a value of 0x80 or more moved up by 24 bits.
uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
  if (at + 4 > d.size()) return 0;
  return static_cast<uint32_t>(d[at] | (d[at + 1] << 8) | (d[at + 2] << 16)) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// The returned function keeps a reference to the handle, so it may be used only while the handle
// lives. The callers here pass it straight into a conversion. Names are cut to 31 characters.
V3FontNamer Namer(InfobaseHandle& handle) {
  return [&handle](uint32_t id) {
    std::string name = V3Objects_Name(handle, id);
    if (name.size() > 31) name.resize(31);
    return name;
  };
}

// Each record begins with a 32-bit size that the caller fills in before the call, such as 68 for a
// character style. A null record is refused too, so code after this check can write to the record
// freely.
void CheckSize(const void* record, uint32_t size, uint32_t where) {
  if (record == nullptr || *static_cast<const uint32_t*>(record) != size) BadData(where);
}

// The character style of a kind (1 a highlighter class item, 2 a character
// style object, others a link style object) by id.
void ReadCharStyle(InfobaseHandle& handle, int32_t kind, uint32_t id, text::CharStyleRecord* style) {
  CheckSize(style, sizeof *style, 5834);
  const std::vector<uint8_t> data =
      kind == 1 ? NamedByIdData(handle, kTypeHighlighterStyle, id, 51) : V3Objects_ReadData(handle, id, 51);
  // At least 21 bytes must be present before the conversion runs, and the record is not written
  // until this test has passed.
  if (data.size() <= 20) ShortData(5835);
  V3Style_FormA(data, Namer(handle), *style);
}

// Any kind other than 2 counts as a link style. Kind 1 is a class item and not an object, so
// callers must sort it out before they come here.
uint16_t StyleType(int32_t kind) { return kind == 2 ? kTypeCharStyle : kTypeLinkStyle; }

// A paragraph style's or a level's three records from its stored data.
void ReadFormats(InfobaseHandle& handle, const std::vector<uint8_t>& data, api::LevelFormatRecord* level,
                 text::ParaFormatRecord* para, text::CharStyleRecord* style) {
  // The character part is taken from the first 19 bytes at most, and the minimum keeps the span
  // inside shorter data. The paragraph conversion below gets the whole data.
  V3Style_FormB(std::span<const uint8_t>(data).first(std::min<size_t>(data.size(), 19)), Namer(handle), *style);
  V3Style_Paragraph(data, *para);
  *level = api::LevelFormatRecord{};
  // The assignment above resets the whole record, so the size is put back for a caller that hands
  // the same record in again. A paragraph style leaves the level at these defaults, while
  // ReadLevelFormats fills in more afterwards.
  level->size = sizeof *level;
}

void CheckFormatSizes(const api::LevelFormatRecord* level, const text::ParaFormatRecord* para,
                      const text::CharStyleRecord* style) {
  // All three records are mandatory, unlike the name, id and depth outputs, which may be null. The
  // exports run this before their look-ups so that a bad record is refused before the engine is
  // asked or a name is copied.
  CheckSize(level, sizeof *level, 5836);
  CheckSize(para, sizeof *para, 5836);
  CheckSize(style, sizeof *style, 5836);
}

void ReadParaStyle(InfobaseHandle& handle, uint32_t id, api::LevelFormatRecord* level, text::ParaFormatRecord* para,
                   text::CharStyleRecord* style) {
  CheckFormatSizes(level, para, style);
  const std::vector<uint8_t> data = V3Objects_ReadData(handle, id, 262);
  // A paragraph style needs at least 181 bytes. A level needs 185, because four more bytes with an
  // id follow at offset 181.
  if (data.size() <= 180) ShortData(5837);
  ReadFormats(handle, data, level, para, style);
}

void ReadLevelFormats(InfobaseHandle& handle, uint32_t id, int32_t* depth, api::LevelFormatRecord* level,
                      text::ParaFormatRecord* para, text::CharStyleRecord* style) {
  CheckFormatSizes(level, para, style);
  // Looked up before any record is written, and also when the caller passes no `depth`.
  const uint32_t d = DepthOf(handle, id);
  const std::vector<uint8_t> data = NamedByIdData(handle, kTypeLevelStyle, id, 262);
  if (data.size() < 185) ShortData(5838);
  ReadFormats(handle, data, level, para, style);
  // These two must come after ReadFormats, which resets the level record. The id is in bytes 181
  // to 184, which is why the test above asks for 185 bytes.
  level->value = 1;
  level->id.w[0] = U32(data, 181);
  if (depth != nullptr) *depth = static_cast<int32_t>(d);
}

// A field's type, attributes and (with a record) character style.
void ReadFieldParts(InfobaseHandle& handle, uint32_t id, int32_t* type, int32_t* options,
                    text::CharStyleRecord* style, int32_t* value) {
  if (style != nullptr) CheckSize(style, sizeof *style, 5839);
  // As with levels and highlighters, the style object is named by the field's id in decimal. Its
  // data is read only when a style record was passed.
  const uint32_t style_id = V3Objects_Id(handle, std::to_string(id).c_str(), kTypeFieldStyle);
  if (style != nullptr) {
    const std::vector<uint8_t> data = V3Objects_ReadData(handle, style_id, 51);
    if (data.size() <= 20) ShortData(5840);
    V3Style_FormA(data, Namer(handle), *style);
  }
  V3ReadItemBlock b{};
  b.id = id;
  Engine(kV3ReadItemById, b, handle.engine, 5841);
  const uint8_t f = static_cast<uint8_t>(b.second);
  if (type != nullptr) *type = b.type;
  // The low four bits are rearranged, two of them inverted: bit 4 clear gives 1, bit 8 set gives
  // 2, bit 1 clear gives 4 and bit 2 set gives 8. So 0 becomes 5 (1 + 4), 5 becomes 0 and 15
  // becomes 10 (2 + 8).
  if (options != nullptr) {
    *options = ((f & 4) == 0 ? 1 : 0) | ((f & 8) != 0 ? 2 : 0) | ((f & 1) == 0 ? 4 : 0) | ((f & 2) != 0 ? 8 : 0);
  }
  // Every field reports picture 0, which agrees with Srv_GetFieldPictures answering with a single
  // empty picture.
  if (value != nullptr) *value = 0;
}

// ---- Properties ----

struct Property {
  const char* name;
  int32_t walk_flags;  // the flags Srv_Iterate gives it
};
// In the order they are delivered.
constexpr Property kProperties[] = {{"TTL", 4}, {"ATH", 0}, {"SBJ", 0}, {"ABS", 3},
                                    {"CMM", 0}, {"QRY", 0}, {"TPG", 0}};

std::string Title(InfobaseHandle& handle) {
  char title[129] = {};
  V3InfobaseInfo info{};
  info.title = title;
  V3InfoBlock block{};
  block.info = &info;
  Engine(kV3InfobaseInfo, block, handle.engine, 5842);
  return title;
}

// A text property's value from its object of type 2 (empty when missing).
std::string TextProperty(InfobaseHandle& handle, const char* object, size_t room) {
  uint32_t id = 0;
  // A missing object is an ordinary case and gives an empty value, not an error. An error while
  // reading an object that exists still reaches the caller.
  if (!V3Objects_Find(handle, object, kTypeProperty, id)) return "";
  const std::vector<uint8_t> data = V3Objects_ReadData(handle, id, room);
  std::string text(data.begin(), data.end());
  // The value ends at the first zero byte, and data without one is used whole: the bytes "Ann", 0,
  // "xy" give "Ann".
  return text.substr(0, text.find('\0'));
}

// Delivers one property of the infobase; `quiet` ignores read errors (a
// title that cannot be read is left out, a title page delivered as zeros).
void DeliverProperty(InfobaseHandle& handle, const char* name, const api::tagNFOID* owner,
                     const std::function<void(const char*, const void*, int32_t)>& deliver, bool quiet) {
  const std::string n = name;
  if (n == "TPG") {
    api::tagNFOID page{};
    try {
      uint32_t id = 0;
      if (V3Objects_Find(handle, "Title Page", kTypeProperty, id)) {
        const std::vector<uint8_t> data = V3Objects_ReadData(handle, id, 8);
        if (data.size() < 8) ShortData(5843);  // raised even when quiet
        // The title page's id is the second 32-bit word of the object, bytes 4 to 7. An infobase
        // without the object keeps the zero id and still gets its delivery.
        page.w[0] = U32(data, 4);
      }
    } catch (const srv::ServerError& e) {
      if (!quiet || e.message_id() == kV3MsgBadResourceSize) throw;
      page = {};
    }
    // Delivery stays outside the try block on purpose. The callback's wrapper raises when the
    // client has closed the infobase, and a quiet read would otherwise swallow that error and go
    // on with a dead handle.
    deliver(name, &page, sizeof page);
    return;
  }
  std::string value;
  try {
    if (n == "TTL") {
      value = Title(handle);
    } else if (n == "ATH") {
      value = TextProperty(handle, "Author", 128);
    } else {
      // Any name not matched falls through to "Query", so callers must pass a name that IsProperty
      // accepts or that comes from kProperties.
      const char* object = n == "SBJ" ? "Subject" : n == "ABS" ? "Abstract" : n == "CMM" ? "Comment" : "Query";
      value = TextProperty(handle, object, 4096);
    }
  } catch (const srv::ServerError&) {
    if (!quiet) throw;
    // In a quiet read a failed title is not delivered at all, while the other text properties are
    // delivered empty.
    if (n == "TTL") return;
    value.clear();
  }
  (void)owner;
  // The length leaves out the terminating zero, so "Ann" is delivered with 3. The HND property in
  // Srv_ReadProperty counts its terminator.
  deliver(name, value.c_str(), static_cast<int32_t>(value.size()));
}

bool IsProperty(const char* name) {
  if (name == nullptr) return false;
  for (const Property& p : kProperties) {
    if (std::strcmp(p.name, name) == 0) return true;
  }
  return false;
}

// ---- Walks ----

// Holds one item back so that the last one can be flagged; see Srv_Iterate.
class Collector {
 public:
  Collector(api::SrvWalkProc proc, void* data, int32_t skip, bool forward)
      : proc_(proc), data_(data), skip_(skip), forward_(forward) {}

  // An item the engine reported with its running index; non-zero ends the
  // engine's walk.
  int32_t Report(const char* name, int32_t index) {
    // Index 0 is the entry the caller asked to start at. The first report decides the edge flag:
    // if its index equals the skip value, an entry lies before the start, so it is dropped and no
    // later item gets the flag. With `skip_` at -1, a first report of -1 is dropped, while a first
    // report of 0 is kept and flagged as the edge.
    int32_t flags = index == 0 ? api::kSrvWalkAtStart : 0;
    if (!seen_) {
      seen_ = true;
      if (index == skip_) return 0;
      // A backward walk begins at the far end of the list, so its first item is the list's last
      // one.
      flags |= forward_ ? api::kSrvWalkFirst : api::kSrvWalkLast;
    }
    if (held_) {
      // The two callbacks answer in opposite senses: the client returns 0 to stop, and the engine
      // is told to stop by a non-zero value. The new item is discarded then, and `stopped_` keeps
      // Finish from delivering anything more.
      if (proc_ == nullptr || proc_(data_, held_flags_, held_name_.c_str()) == 0) {
        stopped_ = true;
        held_ = false;
        return 1;
      }
    }
    held_ = true;
    held_flags_ = flags;
    // The name is copied because it is delivered on the next report or in Finish, after this call
    // from the engine has returned.
    held_name_ = name;
    return 0;
  }

  // Must run once after the engine's walk, or the final item is lost. A walk the client stopped
  // ends quietly. A walk that reported nothing, or only the dropped entry, raises end of data.
  void Finish(uint32_t where) {
    if (stopped_) return;
    if (!held_) EndOfData(where);
    // A sole item gets this flag on top of the one from Report, so it can be marked as both first
    // and last.
    held_flags_ |= forward_ ? api::kSrvWalkLast : api::kSrvWalkFirst;
    held_ = false;
    if (proc_ != nullptr) proc_(data_, held_flags_, held_name_.c_str());
  }

 private:
  api::SrvWalkProc proc_;
  void* data_;
  int32_t skip_;
  bool forward_;
  // `seen_` is set by the first report even if that entry is dropped, and `held_` means an item is
  // waiting for delivery.
  bool seen_ = false, held_ = false, stopped_ = false;
  int32_t held_flags_ = 0;
  std::string held_name_;
};

struct WalkArgs {
  const char* start = nullptr;  // null: none
  const char* pattern = nullptr;
  // Signed and 16 bits wide like the engine's own count. Srv_Iterate makes it negative for a
  // forward walk and positive for a backward one.
  int16_t count = 0;
  uint16_t direction = 0;
};

// This and the next two functions adapt the engine's three callback shapes to the one Collector,
// which travels in the block's `data` pointer. The engine call must therefore finish before the
// Collector goes out of scope.
int32_t ReportItem(const char* name, int32_t, uint32_t, int32_t index, void* data) {
  return static_cast<Collector*>(data)->Report(name, index);
}
int32_t ReportObject(const char* name, uint16_t, uint32_t, int32_t index, void* data) {
  return static_cast<Collector*>(data)->Report(name, index);
}
int32_t ReportValue(const char* text, int32_t index, void* data) {
  return static_cast<Collector*>(data)->Report(text, index);
}

void WalkClassItems(InfobaseHandle& handle, const WalkArgs& a, uint16_t kind, uint16_t filter, Collector& c) {
  V3ClassListBlock b{};
  b.start = a.start;
  b.pattern = a.pattern;
  b.filter = filter;
  b.kind = kind;
  b.count = a.count;
  b.direction = a.direction;
  b.callback = &ReportItem;
  b.data = &c;
  Engine(kV3IterateClassList, b, handle.engine, 5844);
}

void WalkObjects(InfobaseHandle& handle, const WalkArgs& a, uint16_t type, Collector& c) {
  V3ObjectWalkBlock b{};
  b.start = a.start;
  b.pattern = a.pattern;
  b.type = type;
  b.count = a.count;
  b.direction = a.direction;
  b.callback = &ReportObject;
  b.data = &c;
  Engine(kV3IterateObjects, b, handle.engine, 5845);
}

// `field` is the id whose values are walked. For headings it is a level's id, used with the other
// engine method.
void WalkValues(InfobaseHandle& handle, uint16_t method, uint32_t field, const WalkArgs& a, Collector& c) {
  V3FieldValuesBlock b{};
  b.field = field;
  b.start = a.start;
  b.pattern = a.pattern;
  b.count = a.count;
  b.direction = a.direction;
  b.callback = &ReportValue;
  b.data = &c;
  Engine(method, b, handle.engine, 5846);
}

// The values walk of a named field or highlighter: a name that begins with
// byte 2 names the popup class ("\x02popup") or the note class.
uint32_t ValuesOwner(InfobaseHandle& handle, const char* name, uint16_t kind) {
  if (name != nullptr && name[0] == 2) {
    // After byte 2, any text other than "popup" selects the note class. The class is found by kind
    // with an empty name.
    return ItemId(handle, "", std::strcmp(name + 1, "popup") == 0 ? kV3KindPopupClass : kV3KindNoteClass);
  }
  return ItemId(handle, name, kind);
}

// The levels, collected with their flags, the normal level (id 0) then put
// deepest as the level table orders them.
void WalkLevels(InfobaseHandle& handle, const WalkArgs& a, int32_t skip, bool forward, api::SrvWalkProc proc,
                void* data) {
  // The whole walk is gathered before the client sees an item, since the normal level may have to
  // move from one end to the other. A client that stops early therefore does not shorten the
  // engine's walk.
  struct Level {
    std::string name;
    uint32_t id;
    int32_t flags;
  };
  struct Collect {
    std::vector<Level> levels;
    int32_t skip;
    bool forward;
    bool seen = false;
  } collect{{}, skip, forward};
  V3LevelWalkBlock b{};
  b.start = a.start;
  b.pattern = a.pattern;
  b.count = a.count;
  b.direction = a.direction;
  b.data = &collect;
  b.callback = [](const char* name, uint32_t id, int32_t index, void* d) -> int32_t {
    auto& c = *static_cast<Collect*>(d);
    int32_t flags = index == 0 ? api::kSrvWalkAtStart : 0;
    if (!c.seen) {
      c.seen = true;
      // The same rule as in Collector::Report: the entry before the start is dropped, and its
      // presence means the start is not at the edge.
      if (index == c.skip) return 0;
      flags |= c.forward ? api::kSrvWalkFirst : api::kSrvWalkLast;
    }
    c.levels.push_back({name, id, flags});
    return 0;
  };
  Engine(kV3IterateLevels, b, handle.engine, 5847);
  std::vector<Level>& levels = collect.levels;
  if (levels.empty()) EndOfData(5848);
  if (levels.size() > 1) {
    size_t moved = SIZE_MAX;
    // The normal level found at the end goes to the front. A backward walk reporting A (last), B,
    // normal becomes normal (last), A, B (first), so A must give up its flag here.
    if (levels.back().id == 0) {
      levels.front().flags &= ~api::kSrvWalkLast;
      Level normal = levels.back();
      levels.pop_back();
      levels.insert(levels.begin(), normal);
      // Here the normal level came first and goes to the end: normal (first), A, B becomes A
      // (first), B, normal (last).
      moved = 0;
    } else if (levels.front().id == 0) {
      Level normal = levels.front();
      levels.erase(levels.begin());
      levels.push_back(normal);
      moved = levels.size() - 1;
    }
    if (moved != SIZE_MAX) {
      // The moved level trades its first flag for the last one, and the level now at the opposite
      // end becomes the first. The at-start flag stays with its own item, since it marks the
      // requested start and not a position.
      levels[moved].flags = (levels[moved].flags & ~api::kSrvWalkFirst) | api::kSrvWalkLast;
      levels[moved == 0 ? levels.size() - 1 : 0].flags |= api::kSrvWalkFirst;
    }
  }
  for (const Level& l : levels) {
    if (proc == nullptr || proc(data, l.flags, l.name.c_str()) == 0) return;
  }
}

// The client's walk callback, which may close the infobase it walks: the
// walk then stops at once (the caller looks the infobase up again after the
// walk, which raises the invalid handle's error).
struct GuardedWalk {
  api::SrvWalkProc proc;
  void* data;
  api::SrvInfobase infobase;
  // Has the shape of a walk callback, with the GuardedWalk itself passed as the data pointer.
  // Srv_Iterate installs it only for a non-null client callback, so `g.proc` can be called without
  // a test.
  static int32_t Call(void* self, int32_t flags, const char* name) {
    auto& g = *static_cast<GuardedWalk*>(self);
    const int32_t answer = g.proc(g.data, flags, name);
    // An answer of 0 stops the walk, whatever the client returned, once its handle no longer
    // resolves.
    return api::Shell_FindObject(g.infobase, api::SrvHandleKind::kInfobase) == nullptr ? 0 : answer;
  }
};

// "%d %lu:%lu:%lu:%lu": the owner kind and id of a property walk.
int32_t PropertyOwnerKind(const char* name) {
  int kind = -1;
  unsigned long w[4] = {};
  // The kind alone is enough: "0" gives 0 and "1 528:0:0:0" gives 1. The id words are parsed and
  // dropped. A null or unreadable name gives -1, which the walk reports as end of data.
  if (name == nullptr || std::sscanf(name, "%d %lu:%lu:%lu:%lu", &kind, &w[0], &w[1], &w[2], &w[3]) < 1) return -1;
  return kind;
}

// The frame of a definition read: refused while a query runs (or, for the
// level reads clients make from their own walks, run under the engine lock),
// the infobase looked up, `body` run on it, and the change counter given back.
template <typename Body>
int32_t ReadDefinition(api::SrvInfobase infobase, uint32_t* cc, char* err, Body body) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        InfobaseHandle& handle = InfobaseOf(infobase);
        body(handle);
        // The handle is used again after `body`, so a body that calls back into the client must
        // first make sure the infobase is still open, as the one in Srv_ReadProperty does.
        FillCounter(handle, cc);
      },
      Unrefused());
}

template <typename Body>
int32_t ReadDefinitionUnderLock(api::SrvInfobase infobase, uint32_t* cc, char* err, Body body) {
  return api::Srv_Frame(
      err,
      [&] {
        // The mutex is recursive, so a client callback running inside Srv_Iterate, which already
        // holds it, can make these calls on the same thread without blocking itself.
        const std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
        InfobaseHandle& handle = InfobaseOf(infobase);
        body(handle);
        FillCounter(handle, cc);
      },
      Unrefused());
}

}  // namespace

}  // namespace kelto::legacy

using namespace kelto;
using namespace kelto::legacy;

extern "C" {

int32_t Srv_ReadStyleName(api::SrvInfobase infobase, int32_t kind, const char* name, api::tagNFOID* id,
                          text::CharStyleRecord* style, uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    // Highlighters are class items and the other kinds are stored objects, so the two id spaces
    // differ and `kind` must be the same here and in ReadCharStyle.
    const uint32_t found = kind == 1 ? ItemId(handle, name, kV3KindHighlighter)
                                     : V3Objects_Id(handle, name, StyleType(kind));
    ReadCharStyle(handle, kind, found, style);
    if (id != nullptr) *id = IdOf(found);
  });
}

int32_t Srv_ReadStyle(api::SrvInfobase infobase, int32_t kind, const api::tagNFOID* id, char* name,
                      text::CharStyleRecord* style, uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    if (id == nullptr) BadData(5849);
    // The name is copied before the style is read, so the caller's buffer may already be filled
    // when the call fails on the style.
    CopyName(name, kind == 1 ? ItemName(handle, id->w[0]) : V3Objects_Name(handle, id->w[0]));
    ReadCharStyle(handle, kind, id->w[0], style);
  });
}

int32_t Srv_ReadParaStyleName(api::SrvInfobase infobase, const char* name, api::tagNFOID* id,
                              api::LevelFormatRecord* level, text::ParaFormatRecord* para,
                              text::CharStyleRecord* style, uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    CheckFormatSizes(level, para, style);
    const uint32_t found = V3Objects_Id(handle, name, kTypeParaStyle);
    ReadParaStyle(handle, found, level, para, style);
    // The id is stored last, so a failed read leaves the caller's id as it was.
    if (id != nullptr) *id = IdOf(found);
  });
}

int32_t Srv_ReadParaStyle(api::SrvInfobase infobase, const api::tagNFOID* id, char* name,
                          api::LevelFormatRecord* level, text::ParaFormatRecord* para, text::CharStyleRecord* style,
                          uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    if (id == nullptr) BadData(5850);
    CheckFormatSizes(level, para, style);
    CopyName(name, V3Objects_Name(handle, id->w[0]));
    ReadParaStyle(handle, id->w[0], level, para, style);
  });
}

// The two level calls by name and by depth are made from walks of the
// client's own: they run under the engine lock instead of being refused
// while a query runs.
int32_t Srv_ReadLevelName(api::SrvInfobase infobase, const char* name, api::tagNFOID* id, int32_t* depth,
                          api::LevelFormatRecord* level, text::ParaFormatRecord* para, text::CharStyleRecord* style,
                          uint32_t* cc, char* err) {
  return ReadDefinitionUnderLock(infobase, cc, err, [&](InfobaseHandle& handle) {
    CheckFormatSizes(level, para, style);
    const uint32_t found = LevelId(handle, name);
    ReadLevelFormats(handle, found, depth, level, para, style);
    if (id != nullptr) *id = IdOf(found);
  });
}

int32_t Srv_ReadLevelDepth(api::SrvInfobase infobase, int32_t depth, char* name, api::tagNFOID* id,
                           api::LevelFormatRecord* level, text::ParaFormatRecord* para, text::CharStyleRecord* style,
                           uint32_t* cc, char* err) {
  return ReadDefinitionUnderLock(infobase, cc, err, [&](InfobaseHandle& handle) {
    CheckFormatSizes(level, para, style);
    // The depth is taken as unsigned, so -1 becomes 4294967295. No range check is made here, and
    // the value goes to LevelOfDepth as it is.
    const uint32_t found = LevelOfDepth(handle, static_cast<uint32_t>(depth));
    CopyName(name, LevelName(handle, found));
    ReadLevelFormats(handle, found, nullptr, level, para, style);
    if (id != nullptr) *id = IdOf(found);
  });
}

int32_t Srv_ReadLevel(api::SrvInfobase infobase, const api::tagNFOID* id, char* name, int32_t* depth,
                      api::LevelFormatRecord* level, text::ParaFormatRecord* para, text::CharStyleRecord* style,
                      uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    if (id == nullptr) BadData(5851);
    CheckFormatSizes(level, para, style);
    CopyName(name, LevelName(handle, id->w[0]));
    ReadLevelFormats(handle, id->w[0], depth, level, para, style);
  });
}

int32_t Srv_ReadFieldName(api::SrvInfobase infobase, const char* name, api::tagNFOID* id, int32_t* type,
                          int32_t* options, text::CharStyleRecord* style, int32_t* picture, uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    const uint32_t found = ItemId(handle, name, kV3KindField);
    ReadFieldParts(handle, found, type, options, style, picture);
    if (id != nullptr) *id = IdOf(found);
  });
}

int32_t Srv_ReadField(api::SrvInfobase infobase, const api::tagNFOID* id, char* name, int32_t* type,
                      int32_t* options, text::CharStyleRecord* style, int32_t* picture, uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    if (id == nullptr) BadData(5852);
    CopyName(name, ItemName(handle, id->w[0]));
    ReadFieldParts(handle, id->w[0], type, options, style, picture);
  });
}

int32_t Srv_GetFieldPictures(api::SrvInfobase infobase, int32_t, char* text, int32_t, int32_t* count, void*,
                             char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        // Called for its check alone: an invalid infobase handle raises here before any output is
        // written.
        InfobaseOf(infobase);
        if (text != nullptr) text[0] = '\0';
        if (count != nullptr) *count = 1;
      },
      Unrefused());
}

int32_t Srv_GetItemID(api::SrvInfobase infobase, int32_t type, const char* name, api::tagNFOID* id, uint32_t* cc,
                      char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        InfobaseHandle& handle = InfobaseOf(infobase);
        if (id == nullptr) BadData(5853);
        *id = IdOf(0);
        // The id was zeroed above, so a type not handled here succeeds with a zero id. The change
        // counter is filled for groups and left alone for the other types.
        if (type == api::kSrvTypeGroup) {
          *id = IdOf(ItemId(handle, name, 1));
          FillCounter(handle, cc);
        } else if (type == api::kSrvTypeBookmark || type == api::kSrvTypeDestination) {
          *id = IdOf(V3Objects_Id(handle, name, type == api::kSrvTypeBookmark ? kTypeBookmark : kTypeDestination));
        }
      },
      Unrefused());
}

int32_t Srv_GetItemName(api::SrvInfobase infobase, int32_t type, const api::tagNFOID* id, char* name, uint32_t* cc,
                        char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        InfobaseHandle& handle = InfobaseOf(infobase);
        if (id == nullptr) BadData(5854);
        // A type not handled here succeeds and leaves `name` untouched. As in Srv_GetItemID, only
        // groups fill the change counter.
        if (type == api::kSrvTypeGroup) {
          CopyName(name, ItemName(handle, id->w[0]));
          FillCounter(handle, cc);
        } else if (type == api::kSrvTypeBookmark || type == api::kSrvTypeDestination) {
          CopyName(name, V3Objects_Name(handle, id->w[0]));
        }
      },
      Unrefused());
}

int32_t Srv_ReadProperty(api::SrvInfobase infobase, const api::tagNFOID* owner, int32_t kind, const char* name,
                         api::SrvPropertyProc proc, void* data, uint32_t* cc, char* err) {
  return ReadDefinition(infobase, cc, err, [&](InfobaseHandle& handle) {
    // The callback may close the infobase: it is looked up again after
    // each call, before the next property is read from it.
    auto deliver = [&](const char* property, const void* value, int32_t length) {
      if (proc == nullptr) return;
      proc(data, owner, kind, property, value, length);
      // The result is not needed: the look-up raises if the callback closed the infobase, which
      // ends the call before `handle` is used again.
      InfobaseOf(infobase);
    };
    if (kind == 1 && name != nullptr && std::strcmp(name, "HND") == 0) {
      if (owner == nullptr) BadData(5855);
      uint16_t code = 0;
      // Called for the type code it stores in `code`; the name it returns is dropped.
      V3Objects_Name(handle, owner->w[0], &code);
      const std::string type = V3ObjectType_Name(infobase, handle, code);
      deliver("HND", type.c_str(), static_cast<int32_t>(type.size() + 1));
    } else if (kind == 0 && IsProperty(name)) {
      // The requested property comes first and its errors reach the caller. The others follow
      // quietly in table order, so asking for SBJ delivers SBJ, TTL, ATH, ABS, CMM, QRY, TPG.
      DeliverProperty(handle, name, owner, deliver, false);
      for (const Property& p : kProperties) {
        if (std::strcmp(p.name, name) != 0) DeliverProperty(handle, p.name, owner, deliver, true);
      }
    } else {
      EndOfData(5856);
    }
  });
}

int32_t Srv_Iterate(api::SrvInfobase infobase, int32_t type, const char* name, const char* pattern, const char* start,
                    int32_t count, int32_t direction, api::SrvWalkProc proc, void* data, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        // The walks run under the engine lock, which the query worker takes:
        // they are not refused while a query runs.
        const std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
        InfobaseHandle& handle = InfobaseOf(infobase);
        if (type == api::kSrvTypeChildren) {
          srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 5857, kMsgNotImplemented);
        }
        // Takes the client's own callback and data before both variables are redirected to the
        // guard below. It lives in this frame, which outlasts every walk started here.
        GuardedWalk guarded{proc, data, infobase};
        if (proc != nullptr) {
          proc = &GuardedWalk::Call;
          data = &guarded;
        }
        const bool forward = direction != 0;
        // The engine moves count + 1 entries against the walk's direction
        // before it reports: the entry before the start tells whether the
        // start is the first, and is dropped (the skip value).
        // The engine's count is 16-bit: a caller's count beyond it asks for
        // as many as it holds (worked out wide, as -count and count + 1
        // overflow at the ends of the caller's range).
        const auto engine_count = [](int64_t n) {
          return static_cast<int16_t>(std::clamp<int64_t>(n, INT16_MIN, INT16_MAX));
        };
        // For a count of 5 this is -6 forward and 6 backward. A forward count of 40000 gives
        // -40001, which is held at -32768.
        const int32_t skip = engine_count(forward ? -int64_t{count} - 1 : int64_t{count} + 1);
        WalkArgs a;
        a.pattern = pattern;
        a.direction = forward ? 1 : 0;
        // An empty start string counts as no start. The engine then gets the plain count, without
        // the extra entry that tests for a predecessor.
        const bool has_start = start != nullptr && start[0] != '\0';
        if (has_start) {
          a.start = start;
          a.count = static_cast<int16_t>(skip);
        } else {
          a.count = engine_count(forward ? -int64_t{count} : int64_t{count});
        }
        if (type == api::kSrvTypeLevel) {
          WalkLevels(handle, a, skip, forward, proc, data);
          // The callbacks may have closed the infobase, so the handle is looked up afresh instead
          // of reusing `handle`.
          FillCounter(InfobaseOf(infobase), cc);
          return;
        }
        Collector c(proc, data, skip, forward);
        switch (type) {
          // Highlighters are the one class walk made with filter 1. Groups use kind 1, the same
          // value Srv_GetItemID looks them up with.
          case api::kSrvTypeHighlighter: WalkClassItems(handle, a, kV3KindHighlighter, 1, c); break;
          case api::kSrvTypeCharStyle: WalkObjects(handle, a, kTypeCharStyle, c); break;
          case api::kSrvTypeLinkStyle: WalkObjects(handle, a, kTypeLinkStyle, c); break;
          case api::kSrvTypeParaStyle: WalkObjects(handle, a, kTypeParaStyle, c); break;
          case api::kSrvTypeField: WalkClassItems(handle, a, kV3KindField, 0, c); break;
          case api::kSrvTypeGroup: WalkClassItems(handle, a, 1, 0, c); break;
          case api::kSrvTypeBookmark: WalkObjects(handle, a, kTypeBookmark, c); break;
          case api::kSrvTypeDestination: WalkObjects(handle, a, kTypeDestination, c); break;
          case api::kSrvTypeFieldTerm:
            WalkValues(handle, kV3IterateFieldValues, ValuesOwner(handle, name, kV3KindField), a, c);
            break;
          case api::kSrvTypeHighlighterTerm:
            WalkValues(handle, kV3IterateFieldValues, ValuesOwner(handle, name, kV3KindHighlighter), a, c);
            break;
          case api::kSrvTypeTerm: WalkValues(handle, kV3IterateFieldValues, handle.classes[0], a, c); break;
          case api::kSrvTypeObject: WalkObjects(handle, a, V3ObjectType_Code(infobase, handle, name), c); break;
          case api::kSrvTypeHeading:
            // For headings `name` is a level's name, and the walk goes over that level's terms.
            WalkValues(handle, kV3IterateFieldTerms, LevelId(handle, name), a, c);
            break;
          case api::kSrvTypeProperty: {
            const int32_t owner = PropertyOwnerKind(name);
            if (owner == 1) {
              // An object has this one property, so its flags are 7, the opening 3 and the closing
              // 4 of the list below combined.
              if (proc != nullptr) proc(data, 7, "HND");
            } else if (owner == 0) {
              // The walk goes in alphabetical order, unlike kProperties, which keeps the delivery
              // order. The flags belong to the ends: ABS opens with 3 and TTL closes with 4, so a
              // change of order must move them too.
              static constexpr Property kWalk[] = {{"ABS", 3}, {"ATH", 0}, {"CMM", 0}, {"QRY", 0},
                                                   {"SBJ", 0}, {"TPG", 0}, {"TTL", 4}};
              for (const Property& p : kWalk) {
                if (proc == nullptr || proc(data, p.walk_flags, p.name) == 0) break;
              }
            } else {
              EndOfData(5858);
            }
            FillCounter(InfobaseOf(infobase), cc);
            return;
          }
          default: BadData(5859);
        }
        // Must come before Finish: if the client closed the infobase in its callback, this raises
        // the handle's error. Finish itself calls the client once more, which is why the handle is
        // looked up yet again for the counter.
        InfobaseOf(infobase);
        c.Finish(5860);
        FillCounter(InfobaseOf(infobase), cc);
      },
      Unrefused());
}

}  // extern "C"
