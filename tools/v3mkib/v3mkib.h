// The fixture writer of 3.x infobases: builds 3.x files from a readable
// description through the engine's own write paths (header creation, a
// create-mode data file and its container, B-tree insertion, chains, the name
// table). No 3.x file exists here, so every test, fuzz seed and benchmark of
// the 3.x server reads files made by this writer. The constants the format
// leaves to an implementation are those of server/legacy/v3_choices.h.
//
// What the writer puts in a file:
//   - records of the fixture layout (a text key of up to 31 characters, a
//     signed number key, a 32-bit value) in B-trees under chosen root ids;
//   - chains of record type 1, each listed in the chain tree (root id 7,
//     kV3FixtureChainLayout: the chain's ordinal from 0 and its location);
//   - a name table (root 9) with the identity character table;
//   - with `infobase`, what the 3.x server's open reads: the language page
//     of the test language module (root 8), the name table's word breaks
//     and security names, the user "Guest" and the reserved class items,
//     so that the file opens as an infobase (a minor-16 one is sealed with
//     the key the engine opens it with).
//
// Description: one statement per line; '#' starts a comment; words are
// separated by blanks, and a word in double quotes may hold blanks.
//   minor 10|14|15|16        variant 0|1        title <text>       client <text>
//   record <root> <text> <number> <value>
//   sequence <root> <count>  records "" 0 .. count - 1 with value = number
//   chain <text>             a chain holding the text
//   chainbytes <count> <seed>  a chain of count pattern bytes
//   names <name> ...
//   infobase
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_file_container.h"
#include "server/legacy/v3_layout.h"

namespace kelto::tools {

// Root ids and layouts of what the writer stores.
inline constexpr uint16_t kV3FixtureChainTree = 30;
inline constexpr uint32_t kV3FixtureChainType = 1;
extern const legacy::V3LayoutPair kV3FixtureLayout[];       // N at 8 (32), L at 40, l at 44
extern const legacy::V3LayoutPair kV3FixtureChainLayout[];  // L at 8, R at 12

legacy::V3Record V3Fixture_Record(std::string_view text, int32_t number, uint32_t value);

class V3FixtureWriter {
 public:
  V3FixtureWriter() = default;
  ~V3FixtureWriter();  // an uncommitted file is removed
  V3FixtureWriter(const V3FixtureWriter&) = delete;
  V3FixtureWriter& operator=(const V3FixtureWriter&) = delete;

  // Creates the file (mode 3) and opens the save level everything goes into.
  // A file for the 3.x server's engine takes the masking key the engine
  // opens minor-16 files with (0) in place of kV3OpenerKey.
  void Create(const std::string& path, const legacy::V3CreateOptions& options, bool engine_key = false);
  void AddRecord(uint16_t root, std::string_view text, int32_t number, uint32_t value);
  // Records "" 0 .. count - 1, in key order.
  void AddSequence(uint16_t root, uint32_t count);
  // A chain; answers its location.
  legacy::V3Location AddChain(std::span<const uint8_t> data);
  void AddNames(const std::vector<std::string>& names);
  // What an open of the 3.x server needs (after any names).
  void AddInfobaseParts(uint16_t minor);
  // Saves and closes the file.
  void Commit();

  legacy::V3FileContainer& container() { return *container_; }

 private:
  std::unique_ptr<legacy::V3DataFile> file_;
  std::unique_ptr<legacy::V3FileContainer> container_;
  uint32_t chains_ = 0;  // chains written
};

// Builds the infobase the description describes at `path`. A bad description
// raises std::invalid_argument naming its line.
void V3Mkib_Build(std::string_view description, const std::string& path);

// The pattern bytes of `chainbytes` (also used by tests that check them).
std::vector<uint8_t> V3Fixture_Pattern(size_t count, uint32_t seed);

}  // namespace kelto::tools
