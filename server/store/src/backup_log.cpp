// The backup log. Locations 2400-2419.
#include "server/store/backup_log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/srvutil/paths.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/file.h"
#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"

namespace kelto::store {

namespace {

constexpr size_t kMaxNameChars = 259;
constexpr int kAppendTries = 12;

using sys::Get16;
using sys::Get32;
using sys::Put16;
using sys::Put32;

// The name with its digit positions: the first six '?' of the name, set to
// '0', in the order they stand (the last one holds the units).
struct NumberedName {
  std::string text;
  std::vector<size_t> digits;  // offsets of the digit positions in text

  explicit NumberedName(std::string_view name) : text(name.substr(0, kMaxNameChars)) {
    for (size_t i = 0; i < text.size() && digits.size() < kBackupDigitPositions; ++i) {
      if (text[i] == '?') {
        digits.push_back(i);
        text[i] = '0';
      }
    }
  }

  // Writes the number's decimal digits into the positions, the units last;
  // digits beyond the first position are dropped.
  void Set(uint32_t number) {
    for (size_t k = digits.size(); k-- > 0;) {
      text[digits[k]] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
  }

  // Counts the positions up by one like an odometer; false when every
  // position rolled over (or there is none).
  bool Next() {
    for (size_t k = digits.size(); k-- > 0;) {
      char& c = text[digits[k]];
      if (c != '9') {
        ++c;
        return true;
      }
      c = '0';
    }
    return false;
  }

  uint32_t Number() const {
    uint32_t n = 0;
    for (size_t offset : digits) n = n * 10 + static_cast<uint32_t>(text[offset] - '0');
    return n;
  }
};

// The 100-byte header of a log of the infobase `identity` and the slot.
std::array<uint8_t, kBackupHeaderBytes> MakeHeader(std::span<const uint8_t, 16> identity,
                                                   uint16_t slot) {
  std::array<uint8_t, kBackupHeaderBytes> header{};
  // The family's text line with the 8-letter kind word fills the 80 bytes
  // exactly; the end-of-text mark then takes the carriage return's place.
  char line[kBannerBytes + 1];
  std::snprintf(line, sizeof(line), "%s%c%s%s %08x%08x\r\n", kBannerSignature, kBannerDigit,
                kBannerFixedText, kBackupKindWord, Get32(identity.data() + 12),
                Get32(identity.data() + 8));
  static_assert(sizeof(kBannerSignature) - 1 + 1 + sizeof(kBannerFixedText) - 1 +
                    sizeof(kBackupKindWord) - 1 + 1 + 16 + 2 ==
                kBannerBytes);
  std::memcpy(header.data(), line, kBannerBytes);
  header[78] = 0x1A;
  header[79] = '\n';
  std::memcpy(header.data() + 80, identity.data(), 16);
  Put16(header.data() + 96, slot);
  return header;
}

void WriteHeader(BackupLog& log, std::span<const uint8_t, 16> identity, uint16_t slot) {
  const auto header = MakeHeader(identity, slot);
  srv::ServerFile_WriteExact(log.file, 0, header);
  // The header, and the folder entry of a new log, are on the disk before
  // the log's number goes into the user's slot.
  if (!srv::ServerFile_Flush(log.file))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2400, kMsgBackupFlush, log.file.name);
}

}  // namespace

std::string BackupLog_NameFromMask(std::string_view mask, std::string_view infobase_path) {
  const srv::ServerPathParts parts = srv::ServerPath_Split(infobase_path);
  const std::string_view without_extension = infobase_path.substr(0, parts.ext_start);
  return srv::ServerPath_Resolve(mask, parts.ext_length ? without_extension : infobase_path);
}

void BackupLog_Open(BackupLog& log, std::string_view name, uint32_t* log_number, uint16_t slot,
                    std::span<const uint8_t, 16> identity) {
  srv::ServerFile_Close(log.file);
  NumberedName numbered(name);
  log.flushed = true;
  log.write_position = 0;
  if (*log_number == kNoBackupLog) {
    // The slot entry keeps the number in one byte with 255 for "none", so
    // only 0 to 254 can be used. A user that cannot have a log cannot edit:
    // its save could not be rolled back.
    for (;;) {
      if (srv::ServerFile_Open(log.file, kBackupCreateFlags, numbered.text) == 0) break;
      if (!numbered.Next() || numbered.Number() > kMaxBackupLogNumber)
        srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2401, kMsgBackupNoName, std::string(name));
    }
    try {
      WriteHeader(log, identity, slot);
    } catch (...) {
      srv::ServerFile_Close(log.file);
      sys::DeleteFile(numbered.text);
      throw;
    }
    *log_number = numbered.Number();
  } else {
    numbered.Set(*log_number);
    if (srv::ServerFile_Open(log.file, kBackupOpenFlags, numbered.text) != 0)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2402, kMsgBackupMissing, numbered.text);
    if (srv::ServerFile_GetSizeExact(log.file) == 0) {
      WriteHeader(log, identity, slot);
    } else {
      std::array<uint8_t, kBackupHeaderBytes> header{};
      const bool whole = srv::ServerFile_Read(log.file, 0, header) == header.size();
      if (!whole || std::memcmp(header.data() + 80, identity.data(), 16) != 0 ||
          Get16(header.data() + 96) != slot) {
        const std::string text = log.file.name;
        srv::ServerFile_Close(log.file);
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2403, kMsgBackupForeign, text);
      }
    }
  }
  log.write_position = srv::ServerFile_GetSizeExact(log.file);
}

void BackupLog_Append(BackupLog& log, uint16_t kind, uint32_t value, std::span<const uint8_t> data) {
  if (data.size() > kBackupMaxData)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2404,
                          "A backup entry of %1!lu! bytes is longer than a page.",
                          static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> entry(kBackupEntryHeadBytes + data.size());
  Put16(entry.data(), kind);
  Put32(entry.data() + 4, value);
  Put16(entry.data() + 8, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(entry.data() + kBackupEntryHeadBytes, data.data(), data.size());
  const uint64_t end = log.write_position + entry.size();
  for (int attempt = 1;; ++attempt) {
    try {
      // The file is lengthened first, so that a full volume shows before any
      // of the entry is written.
      if (srv::ServerFile_GetSizeExact(log.file) < end) srv::ServerFile_SetSizeExact(log.file, end);
      srv::ServerFile_WriteExact(log.file, log.write_position, entry);
      break;
    } catch (const srv::ServerError&) {
      if (attempt == kAppendTries) throw;
    }
  }
  log.write_position = end;
  log.flushed = false;
}

void BackupLog_Flush(BackupLog& log) {
  if (log.flushed) return;
  if (!srv::ServerFile_Flush(log.file))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2405, kMsgBackupFlush, log.file.name);
  log.flushed = true;
}

void BackupLog_Read(BackupLog& log, uint64_t start, BackupEntrySink& sink, uint16_t lowest,
                    uint16_t highest) {
  auto buffer = std::make_unique<uint8_t[]>(kBackupMaxData);  // zeroed
  uint64_t position = start;
  // Only whole entries count: an entry that runs past the write position was
  // cut short when its writer died, and nothing of it is handed out.
  while (position + kBackupEntryHeadBytes <= log.write_position) {
    uint8_t head[kBackupEntryHeadBytes];
    srv::ServerFile_ReadExact(log.file, position, head);
    const uint16_t kind = Get16(head);
    const uint32_t value = Get32(head + 4);
    const size_t length = Get16(head + 8);
    if (length > kBackupMaxData)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2406, kMsgBadBackup, log.file.name);
    const uint64_t data_at = position + kBackupEntryHeadBytes;
    if (data_at + length > log.write_position) break;
    if (kind >= lowest && kind <= highest) {
      std::span<uint8_t> data(buffer.get(), length);
      if (length != 0) srv::ServerFile_ReadExact(log.file, data_at, data);
      sink.Entry(kind, value, data);
    }
    position = data_at + length;
  }
}

void BackupLog_Truncate(BackupLog& log, uint64_t position) {
  if (srv::ServerFile_GetSizeExact(log.file) > position) srv::ServerFile_SetSizeExact(log.file, position);
  log.write_position = position;
}

void BackupLog_Close(BackupLog& log, bool delete_file) {
  const std::string name = log.file.name;
  srv::ServerFile_Close(log.file);
  log.write_position = 0;
  log.flushed = true;
  if (delete_file && !name.empty()) sys::DeleteFile(name);
}

void BackupLog::Append(uint32_t kind, uint32_t value, std::span<const uint8_t> data) {
  BackupLog_Append(*this, static_cast<uint16_t>(kind), value, data);
}

void BackupLog::CutBack(uint64_t position) { BackupLog_Truncate(*this, position); }

}  // namespace kelto::store
