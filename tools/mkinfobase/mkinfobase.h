// The infobase builder: makes an infobase from a readable description,
// written through the server interface as any client writes it (levels,
// fields and groups added to the new infobase, then one record after
// another, encoded
// by the record-text codec and committed in batches).
//
// The description is UTF-8 text (kept as 1252 inside), one statement a line;
// '#' at the start of a line makes it a comment, blank lines are skipped.
// The statements and the inline markup are listed by Mk_Usage (the
// command's --help). The whole description is read and checked before the
// file is made, so that a mistake in it leaves no file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "server/api/srv_api.h"

namespace kelto::tools {

// A line of a record's body.
struct MkLine {
  enum Kind { kText, kHeading, kTable, kRow, kEnd } kind = kText;
  std::string text;  // inline markup (1252), for text, heading and row lines
  int line = 0;      // its number in the description
};

struct MkRecord {
  std::string level;  // empty: a record without a level
  std::vector<std::string> groups;  // the groups it joins, as defined
  std::vector<MkLine> body;
  int line = 0;
};

struct MkField {
  std::string name;
  int32_t type = 1;  // 1 text, 2 long, 3 double, 4 date, 5 time
};

struct MkDescription {
  std::string language;                // the language module's name; empty: the default
  uint32_t compression = 2;            // 0 none, 1 good, 2 better
  std::vector<std::string> levels;     // outermost first
  std::vector<MkField> fields;
  std::vector<std::string> groups;     // in the order defined
  std::vector<MkRecord> records;
};

// The --help text.
const char* Mk_Usage();

// Reads and checks a description. A mistake raises std::runtime_error with
// "line N: what is wrong".
MkDescription Mk_Parse(std::istream& in);

// Encodes one record's body as stored record text, the level given as the
// page-only level item that the server takes it from, its groups as its
// group list. `field_id` gives a field's identifier by name, `group_id` a
// group's (declared names only: Mk_Parse checks them; without `group_id`
// the record's groups are left out). Raises std::runtime_error for a
// mistake in the inline markup.
std::vector<uint8_t> Mk_EncodeRecord(const MkRecord& record, const text::tagNFOID& level,
                                     const std::function<text::tagNFOID(const std::string&)>& field_id,
                                     const std::function<text::tagNFOID(const std::string&)>& group_id = {});

// Makes the infobase at `path` through the bound server interface (which
// must be initialised): a failure raises std::runtime_error with the
// server's message, and the unfinished file is removed. The records are
// committed every `commit_every` records (0: once, at the end); `progress`
// (may be empty) is told the number of records written after each commit.
void Mk_Build(const api::SrvApi& api, const MkDescription& description, const std::string& path,
              const std::function<void(size_t)>& progress = {}, size_t commit_every = 4000);

}  // namespace kelto::tools
