// The side files of a 3.x infobase that writers keep: the backout log of a
// saving user (before-images of pages and of the state block, from which a
// rollback or a crash recovery restores the infobase) and the lock control
// file shared by every program that opens the infobase for shared update.
// Both lie beside the infobase, in its "lock" and "log" subfolders for minor
// versions 14 to 16 when those exist (found without regard to case), and are
// named from the infobase's short name.
//
// Backout log: 0 an 80-byte text line (the copyright line with the kind word
// "Log", zero-padded), 80 0x1A, 81 0, 82 the infobase's identity (8 bytes), 90
// the user slot (u16), 92 records {u16 type, u32 value, u16 length} and data.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server/legacy/v3_file.h"

namespace kelto::legacy {

inline constexpr uint64_t kV3LogStart = 92;
inline constexpr uint16_t kV3LogPage = 1, kV3LogState = 2;
inline constexpr uint16_t kV3LogHighest = 32;

// The infobase's file name cut to 8 characters and its extension to 3, with
// the characters the short form refuses replaced by '_'; `folder` keeps what
// comes before the name.
std::string V3Path_ShortName(std::string_view path, std::string* folder = nullptr);
// The subfolder `name` of `folder` found without regard to case, or empty.
std::string V3Path_FindSubfolder(const std::string& folder, std::string_view name);

class V3BackoutLog {
 public:
  // Creates a new numbered log for the infobase at `infobase_path` (minor
  // version `minor`); answers its number.
  uint32_t Create(std::string_view infobase_path, uint16_t minor, uint32_t slot, uint32_t identity1,
                  uint32_t identity2);
  // Opens the log of that number and checks that it names this infobase and
  // slot (4167 otherwise).
  void Open(std::string_view infobase_path, uint16_t minor, uint32_t number, uint32_t slot,
            uint32_t identity1, uint32_t identity2);
  void Append(uint16_t type, uint32_t value, std::span<const uint8_t> data);
  // Passes each record from `start` whose type lies in [lowest, highest].
  // A record that runs past the log's end ends the replay.
  void Replay(uint64_t start, uint16_t lowest, uint16_t highest,
              const std::function<void(uint16_t type, uint32_t value, std::span<const uint8_t> data)>& target);
  void Truncate(uint64_t position);
  void Flush() { file_.Flush(); }
  void Close(bool remove);
  uint64_t end() const { return end_; }
  const std::string& path() const { return file_.path(); }

 private:
  V3File file_;
  uint64_t end_ = 0;
};

}  // namespace kelto::legacy
