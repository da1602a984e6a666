// Resources: the texts, tables, bitmaps, menus, accelerators, dialog templates
// and version data that a module loads by type and number or name. They are
// written as readable sources beside the module's code, compiled at build time
// by kelto_rc into one table that the module's shared object exports as the C
// symbol KeltoResourceTable, and found here as the system's resource calls
// find them.
//
// Attaching resources to a target (CMake, platform/resources/CMakeLists.txt):
//     kelto_resources(<target> <source.rc>...)
//
// Source syntax (UTF-8 text; texts are stored as 1252). One statement per
// line; "//" and "#" start a comment; numbers are decimal or 0x hex; a name is
// a word that is not a number (compared without regard to case) or a quoted
// text; texts take the escapes \n \r \t \0 \\ \" and \xHH (one 1252 byte).
//     LANGUAGE <primary> <sub>          language of the resources that follow
//     STRINGTABLE ... END               lines  <id> "<text>"
//     RCDATA <id|name> ... END          raw data, lines of items:
//                                         "text" (its bytes, no NUL added)
//                                         u8|u16|u32|i16|i32 <n>...  (little-endian)
//                                         hex <hex digits, spaces allowed>
//                                         file "<path>"  (the file's bytes)
//     RESOURCE <type id|name> <id|name> ... END   the same, of any type
//     BITMAP <id|name> "<file.png>"     stored as a device-independent bitmap
//     ICON <id|name> "<file.ico|file.png>"  an icon group: one RT_ICON per
//                                       image of the file, numbered from 1 in
//                                       the module, and their RT_GROUP_ICON
//     MENU <id|name> ... END            POPUP "<text>" [, flags] ... END
//                                       MENUITEM "<text>", <id> [, flags]
//                                       MENUITEM SEPARATOR
//                                       flags: GRAYED INACTIVE CHECKED
//                                       MENUBREAK MENUBARBREAK HELP
//     ACCELERATORS <id|name> ... END    lines  <key>, <command> [, flags]
//                                       key: "A", "^A" (control), VK_ name or number
//                                       flags: VIRTKEY NOINVERT SHIFT CONTROL ALT
//     DIALOG <id|name> <x>, <y>, <cx>, <cy>   then, before BEGIN:
//                                       STYLE <flags> | CAPTION "<text>" |
//                                       FONT <points>, "<face>" | CLASS "<name>" |
//                                       MENU <id|name>
//       BEGIN ... END                   CONTROL "<text>", <id>, "<class>", <style>,
//                                         <x>, <y>, <cx>, <cy>
//                                       and LTEXT CTEXT RTEXT PUSHBUTTON
//                                       DEFPUSHBUTTON GROUPBOX AUTOCHECKBOX
//                                       AUTORADIOBUTTON "<text>", <id>, <x>, <y>,
//                                         <cx>, <cy> [, <style>]
//                                       EDITTEXT LISTBOX COMBOBOX <id>, <x>, <y>,
//                                         <cx>, <cy> [, <style>]
//                                       styles: numbers and WS_ DS_ BS_ ES_ SS_
//                                       LBS_ CBS_ names joined by "|"
//     VERSION ... END                   FILEVERSION a,b,c,d | PRODUCTVERSION a,b,c,d |
//                                       BLOCK "<langcp>" ... END (e.g. "040904E4")
//                                         with lines  VALUE "<name>", "<text>"
//
// Stored forms (read by other deliverables and by the window layer: they
// cannot be changed without a compatibility break):
// - string: the 1252 text without NUL (size = length; the table keeps a NUL
//   after it), one resource of type RT_STRING per id.
// - bitmap: BITMAPINFOHEADER (40 bytes), then bottom-up rows of BGR (24-bit,
//   opaque images) or BGRA (32-bit, images with transparency), each row padded
//   to 4 bytes.
// - icon image (RT_ICON): as an .ico file keeps its images: a
//   BITMAPINFOHEADER whose height is twice the image's, the colour table, the
//   XOR rows, then the 1-bit AND rows (1 transparent), all bottom-up; or a
//   PNG image.
// - icon group (RT_GROUP_ICON): u16 0, u16 1, u16 count, then per image u8
//   width, u8 height (0 for 256), u8 colours, u8 0, u16 planes, u16 bits per
//   pixel, u32 bytes, u16 the RT_ICON id. The groups are also in the ELF
//   section ".kelto_icons" of the module file (see IconSectionGroup below),
//   for ExtractIcon to read without loading the module.
// - menu: the classic menu template: u16 0, u16 0, then per item u16 flags
//   (0x10 popup, 0x80 last of its level), u16 id (not for popups), the text as
//   16-bit characters (each 1252 byte zero-extended) with a 0; a popup's items
//   follow it.
// - accelerators: 8-byte entries (u16 flags, u16 key, u16 command, u16 0); the
//   last entry has flag 0x80.
// - dialog: the classic in-memory dialog template, the same form that code
//   building dialogs at run time writes: u32 style, u32 0, u16 count, i16 x, y,
//   cx, cy, menu, class and title as 16-bit strings (1252 bytes
//   zero-extended; a menu given by number is 0xFFFF and the number), with
//   DS_SETFONT u16 points and the face; each item on a 4-byte boundary: u32
//   style, u32 0, i16 x, y, cx, cy, u16 id, class and title as 16-bit
//   strings, u16 0.
// - version data: see VersionInfo below; type RT_VERSION, number 1, and the
//   same bytes in the ELF section ".kelto_version" of the module file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/module.h"

namespace kelto::res {

// Resource types (stored numbers).
inline constexpr uint32_t RT_BITMAP = 2;
inline constexpr uint32_t RT_ICON = 3;
inline constexpr uint32_t RT_MENU = 4;
inline constexpr uint32_t RT_DIALOG = 5;
inline constexpr uint32_t RT_STRING = 6;
inline constexpr uint32_t RT_ACCELERATOR = 9;
inline constexpr uint32_t RT_RCDATA = 10;
inline constexpr uint32_t RT_GROUP_ICON = 14;
inline constexpr uint32_t RT_VERSION = 16;

// Errors left in the last-error word (sys::GetLastError).
inline constexpr uint32_t kErrorResourceDataNotFound = 1812;  // no resource table
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr uint32_t kErrorResourceNameNotFound = 1814;
inline constexpr uint32_t kErrorResourceLangNotFound = 1815;

// ---- The compiled table (written by kelto_rc; layout shared between
// deliverables: cannot be changed without a compatibility break) ----

struct ResourceEntry {
  uint32_t type_id;         // type number, or 0 when the type has a name
  const char* type_name;    // type name in capitals, or null
  uint32_t id;              // resource number, or 0 when it has a name
  const char* name;         // resource name in capitals, or null
  uint16_t language;        // language id, 0 neutral
  uint32_t size;            // bytes of data
  const unsigned char* data;  // the bytes (followed by a 0 byte)
};

inline constexpr uint32_t kResourceTableMagic = 0x3153524B;  // "KRS1"

// Entries sorted by type (numbers first, then names), then resource (numbers
// first, then names), then language; names compared as bytes.
struct ResourceTable {
  uint32_t magic;                  // kResourceTableMagic
  uint32_t count;                  // number of entries
  const ResourceEntry* entries;    // sorted as above
};

// A module as these functions see it: its table (null for a module without
// resources).
using HMODULE = const ResourceTable*;
using HRSRC = const ResourceEntry*;

// A type or resource given by number or by name, as the system passes them:
// a number, a name, a name "#<number>" that stands for the number, or a name
// pointer whose value is below 0x10000, which is a number.
class ResName {
 public:
  ResName(uint32_t id) : id_(id) {}  // NOLINT: numbers convert as the system's do
  ResName(const char* name);         // NOLINT
  uint32_t id() const { return id_; }
  const std::string& fold() const { return fold_; }

 private:
  uint32_t id_ = 0;     // the number, or 0 for a name
  std::string fold_;    // the name in 1252 capitals
};

// ---- Functions used to reach a module's table ----

// The table of a module of the platform's module loader, or null (last error
// 1812) when it has no resources of its own.
HMODULE ModuleResources(sys::ModuleHandle module);

// ---- Functions used to find resources ----

// The resource of that type and number or name, in any language (a neutral
// one first, then US English, then the first listed); null with last error
// 1813 or 1814 when missing.
HRSRC FindResource(HMODULE module, ResName name, ResName type);
// The same in one language exactly; 1815 when only other languages have it.
HRSRC FindResourceEx(HMODULE module, ResName type, ResName name, uint16_t language);
uint32_t SizeofResource(HMODULE module, HRSRC resource);
// The resource's bytes; they stay valid while the module is loaded. (The
// system's load-then-lock pair is one step here.)
const void* LoadResource(HMODULE module, HRSRC resource);
inline const void* LockResource(const void* loaded) { return loaded; }
uint16_t ResourceLanguage(HRSRC resource);

// ---- Functions used to load strings ----

// Copies string id (cut to size - 1 characters) into buffer with a NUL and
// answers the number of characters copied. A missing string answers 0 with
// last error 1814; an empty one answers 0 with last error 0.
int LoadString(HMODULE module, uint32_t id, char* buffer, int size);
// The string itself, or null when missing.
const char* FindString(HMODULE module, uint32_t id, size_t* length = nullptr);

// The same calls on a module handle, as the system passes its instance
// handles.
inline HRSRC FindResource(sys::ModuleHandle m, ResName name, ResName type) {
  return FindResource(ModuleResources(m), std::move(name), std::move(type));
}
inline HRSRC FindResourceEx(sys::ModuleHandle m, ResName type, ResName name, uint16_t language) {
  return FindResourceEx(ModuleResources(m), std::move(type), std::move(name), language);
}
inline uint32_t SizeofResource(sys::ModuleHandle, HRSRC r) { return SizeofResource(HMODULE{}, r); }
inline const void* LoadResource(sys::ModuleHandle, HRSRC r) { return LoadResource(HMODULE{}, r); }
inline int LoadString(sys::ModuleHandle m, uint32_t id, char* buffer, int size) {
  HMODULE table = ModuleResources(m);
  if (!table && buffer && size > 0) buffer[0] = '\0';
  return table ? LoadString(table, id, buffer, size) : 0;
}
inline const char* FindString(sys::ModuleHandle m, uint32_t id, size_t* length = nullptr) {
  HMODULE table = ModuleResources(m);
  return table ? FindString(table, id, length) : nullptr;
}

// ---- Version data ----
//
// Stored form (little-endian): "KVR1", u16 file version[4], u16 product
// version[4], u16 count, then count texts, each three NUL-terminated 1252
// strings: block ("040904E4": language and code page in hex), name, value.
struct VersionInfo {
  struct Text {
    std::string block;  // language and code page, 8 hex digits
    std::string name;   // "FileDescription", "FileVersion", ...
    std::string value;
  };
  uint16_t file_version[4] = {0, 0, 0, 0};     // major, minor, build, revision
  uint16_t product_version[4] = {0, 0, 0, 0};
  std::vector<Text> texts;                     // in source order
};

// Parses stored version data; false when it is not sound.
bool ParseVersionInfo(std::span<const unsigned char> bytes, VersionInfo* info);

// Reads the version data of a module file without loading it. 0, or 2 when
// the file is missing, 11 when it is not an ELF file, 1813 when it has no
// version data, 13 when the data is damaged.
uint32_t GetFileVersionInfo(const char* path, VersionInfo* info);

// ---- Icons of a module file ----
//
// Stored form of the ".kelto_icons" section (little-endian): "KIC1", u16
// count, then per group in the table's order: u32 id (0 for a named group),
// u32 size, and the group as the bytes of an .ico file (u16 0, u16 1, u16
// count, 16-byte entries whose last word is the image's offset in those
// bytes, the images).
inline constexpr char kIconSectionName[] = ".kelto_icons";
struct IconSectionGroup {
  uint32_t id;
  const uint8_t* ico;  // inside the bytes parsed
  size_t size;
};
// False when the bytes are not a sound section (sizes past its end, a wrong
// magic); the groups' own bytes are checked by their reader.
bool ParseIconSection(const uint8_t* data, size_t size, std::vector<IconSectionGroup>* groups);
// The bytes of the section of that name in an ELF file, read without loading
// it; false when it has none, it is larger than `limit` or the file's headers
// do not hold together.
bool ReadElfSection(const char* path, const char* name, size_t limit, std::vector<uint8_t>* out);

// Looks up "\StringFileInfo\<block>\<name>" (without regard to case); false
// when there is no such text.
bool VerQueryValue(const VersionInfo& info, std::string_view path, std::string* value);

}  // namespace kelto::res

// The table of the module whose code refers to it: every module that has
// kelto_resources() defines this symbol for its own use (hidden, so each
// module reaches its own table).
extern "C" const kelto::res::ResourceTable kelto_module_resources __attribute__((visibility("hidden")));

namespace kelto::res {
inline HMODULE ThisModuleResources() { return &kelto_module_resources; }
}  // namespace kelto::res
