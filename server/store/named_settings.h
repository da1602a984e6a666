// Named settings: small values every container keeps by name, each stored as
// an item of kind 14 ("Registry") in B-tree 16, keyed by its name (at most
// 127 characters), with the value in the item's variant field. A setting is
// read and written in one container; reads may go on down the chain.
//
// Stored forms of the value (cannot be changed without a compatibility
// break):
//   tag 4   a u32 number;
//   tag 52  counted bytes inline (values of at most 511 bytes);
//   tag 23  the reference of a stream of type 7 ("Registry") holding the
//           bytes (values of 512 bytes or more).
//
// None of these takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/store/container.h"

namespace kelto::store {

// ---- Names of the settings (stored) ----
inline constexpr char kSettingMaxTumbler[] = "_MaxTumbler";     // number: where new record positions start
inline constexpr char kSettingCompression[] = "__Compression";  // number: 0 stored, 1 compressed, 2 with the preset
inline constexpr char kSettingHeading[] = "_Heading";           // text without a terminating zero
inline constexpr char kSettingLanguageId[] = "plid";            // text: the language module's identifier
inline constexpr char kSettingLanguageFile[] = "plf";           // text: the language module's file
inline constexpr char kSettingSaveDate[] = "ird";               // text: date and time of the last save
inline constexpr char kSettingShadowMaster[] = "psd";           // 652 bytes: a shadow's master (ShadowMaster)
inline constexpr char kSettingPageWrites[] = "pwc";             // 64-bit stream varint: the page-write count
inline constexpr char kSettingCommitLine[] = "__pflu";          // text: the commit log line
inline constexpr char kSettingPartitionLevel[] = "idp";         // 16 bytes: the default partition level

inline constexpr size_t kSettingNameMax = 127;   // characters of a name
inline constexpr size_t kSettingInlineMax = 511;  // longest value stored inline
inline constexpr uint16_t kSettingTagNumber = 4;
inline constexpr uint16_t kSettingTagStream = 23;  // stream reference of type 7
inline constexpr uint16_t kSettingTagBytes = 52;

// ---- Change counts ----
// A value read from a setting stays what a new read would give while the
// count of its name is unchanged (in this process: another user's commit
// shows in the file's commit count instead). The count moves on with every
// write of a setting of that name, or of a name that shares its counter,
// in any container, and with every rollback of a level, every refresh of a
// container and every setting written as a plain item (all names at once).
// A reader that keeps a setting's value (the compression mode, the default
// partition level) keeps the count beside it and reads again when it
// differs.
uint64_t Settings_ChangeCount(std::string_view name);
// A setting of that name was written (named_settings' own writers call it).
void Settings_NoteWrite(std::string_view name);
// Every setting may read otherwise: a level was rolled back, pages were
// read afresh, a setting was written as an item.
void Settings_NoteAllChanged();

// ---- Reading and writing ----

// Stores the value in this container: inline below 512 bytes, otherwise in a
// new "Registry" stream (the stream of a value it replaces in this container
// is released).
void Container_WriteItem(Container& c, std::string_view name, std::span<const uint8_t> bytes);
inline void Container_WriteText(Container& c, std::string_view name, std::string_view text) {
  Container_WriteItem(c, name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Reads the value into the buffer, at most its size. Answers the stored
// length of an inline value (also when it is larger than the buffer), the
// bytes read of a stream value, and 0 for a number, a missing or deleted
// setting. With `search_below`, a setting this container has no entry for
// is read from the next container down (that one only); one deleted here is
// gone, whatever the containers below hold (a marker that hides only the
// next container's entry sends the read to the one after it).
uint32_t Container_ReadItem(Container& c, std::string_view name, std::span<uint8_t> buffer, bool search_below);
// A text setting whole (inline or in a stream), "" when there is none.
std::string Container_ReadText(Container& c, std::string_view name, bool search_below);
void Container_WriteNumber(Container& c, std::string_view name, uint32_t value);
// True with the value when the setting is a number. With `search_below`, a
// setting missing here is looked for down the chain, as far as a deletion
// that hides it.
bool Container_ReadNumber(Container& c, std::string_view name, uint32_t* value, bool search_below);
// Writes the number one more than Container_ReadNumber(c, name, .., true)
// reads (0 when it reads none) and returns it. When this container holds
// no visible entry for the name, the write is its only descent here.
uint32_t Container_CountUp(Container& c, std::string_view name);
// Marks the setting deleted in this container; its value in the containers
// below is hidden from reads that do not search below.
void Container_RemoveNamed(Container& c, std::string_view name);

// ---- Settings with a layout ----

// "psd" (652 bytes): a shadow's master as of the shadow's making or last
// reconcile.
struct ShadowMaster {
  uint8_t unique_id[8] = {};    // offset 0: the master's unique identifier
  uint32_t change_count = 0;    // offset 8: the master's global change counter
  std::string path;             // offset 12: full path, 512 bytes with its NUL
  std::string title;            // offset 524: title, 128 bytes with its NUL
};
inline constexpr size_t kShadowMasterBytes = 652;
void ShadowMaster_Write(Container& c, const ShadowMaster& master);
// False when the container (and, searching below, the next one) has none.
bool ShadowMaster_Read(Container& c, ShadowMaster* master, bool search_below);

// "__pflu": "\r\n<user>(<slot>):<change count>\r\n", written by a commit that
// writes pages, in the container being committed.
void Container_WriteCommitLine(Container& c, std::string_view user, uint32_t slot, uint32_t change_count);

// "pwc" as stored: one 64-bit stream varint; a missing setting is 0.
uint64_t Setting_ReadPageWrites(Container& c);
void Setting_WritePageWrites(Container& c, uint64_t count);

}  // namespace kelto::store
