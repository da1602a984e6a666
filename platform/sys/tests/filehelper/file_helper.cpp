// A second process for the file tests. It reads one command per line from
// standard input and answers each with one line on standard output: "ok"
// (with a result after a space where there is one) or "err N" with the
// Windows error code. Handles are numbered slots 0-7.
//
//   open SLOT PATH ACCESS SHARE DISPOSITION
//        ACCESS r | w | rw; SHARE - | r | w | rw;
//        DISPOSITION existing | new | always | openalways | truncate
//   close SLOT
//   lock SLOT OFFSET LENGTH         unlock SLOT OFFSET LENGTH
//   trylock SLOT OFFSET LENGTH COUNT
//        locks and unlocks the range COUNT times; answers "ok REFUSED" with
//        the number of locks that were refused
//   read SLOT OFFSET LENGTH         answers "ok TEXT" with the bytes read
//   write SLOT OFFSET TEXT
//   delete PATH                     move FROM TO REPLACE(0|1)
//   tryopen COUNT PATH ACCESS SHARE DISPOSITION
//        opens and closes COUNT times; answers "ok REFUSED" with the number
//        of opens that failed
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sys/file.h"
#include "platform/sys/last_error.h"

namespace kelto::sys {

namespace {

uint32_t Access(const std::string& text) {
  return (text.find('r') != std::string::npos ? sys::kFileRead : 0) |
         (text.find('w') != std::string::npos ? sys::kFileWrite : 0);
}

uint32_t Share(const std::string& text) {
  return (text.find('r') != std::string::npos ? sys::kShareRead : 0) |
         (text.find('w') != std::string::npos ? sys::kShareWrite : 0);
}

sys::FileDisposition Disposition(const std::string& text) {
  if (text == "new") return sys::FileDisposition::kCreateNew;
  if (text == "always") return sys::FileDisposition::kCreateAlways;
  if (text == "openalways") return sys::FileDisposition::kOpenAlways;
  if (text == "truncate") return sys::FileDisposition::kTruncateExisting;
  return sys::FileDisposition::kOpenExisting;
}

// Reads "PATH ACCESS SHARE DISPOSITION".
sys::FileOpenOptions ReadOpen(std::istream& in, std::string& path) {
  std::string access, share, disposition;
  in >> path >> access >> share >> disposition;
  sys::FileOpenOptions options;
  options.access = Access(access);
  options.share = Share(share);
  options.disposition = Disposition(disposition);
  return options;
}

std::string Answer(bool ok, const std::string& result = "") {
  if (!ok) return "err " + std::to_string(sys::GetLastError());
  return result.empty() ? "ok" : "ok " + result;
}

}  // namespace

}  // namespace kelto::sys

int main() {
  using namespace kelto;
  using namespace kelto::sys;
  std::vector<std::unique_ptr<sys::File>> slots;
  for (int i = 0; i < 8; ++i) slots.push_back(std::make_unique<sys::File>());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string answer = "err 87";
    size_t slot = 0;
    uint64_t a = 0, b = 0;
    if (command == "open") {
      std::string path;
      in >> slot;
      sys::FileOpenOptions options = ReadOpen(in, path);
      if (slot < slots.size()) answer = Answer(slots[slot]->Open(path, options) == 0);
    } else if (command == "tryopen") {
      std::string path;
      in >> a;
      sys::FileOpenOptions options = ReadOpen(in, path);
      uint64_t refused = 0;
      sys::File file;
      for (uint64_t i = 0; i < a; ++i) refused += file.Open(path, options) != 0 ? 1 : 0;
      file.Close();
      answer = Answer(true, std::to_string(refused));
    } else if (command == "close" && (in >> slot) && slot < slots.size()) {
      slots[slot]->Close();
      answer = "ok";
    } else if (command == "lock" && (in >> slot >> a >> b) && slot < slots.size()) {
      answer = Answer(slots[slot]->Lock(a, b));
    } else if (command == "trylock" && (in >> slot >> a >> b) && slot < slots.size()) {
      uint64_t count = 0, refused = 0;
      in >> count;
      for (uint64_t i = 0; i < count; ++i) {
        if (!slots[slot]->Lock(a, b)) {
          ++refused;
        } else if (!slots[slot]->Unlock(a, b)) {
          break;
        }
      }
      answer = Answer(true, std::to_string(refused));
    } else if (command == "unlock" && (in >> slot >> a >> b) && slot < slots.size()) {
      answer = Answer(slots[slot]->Unlock(a, b));
    } else if (command == "read" && (in >> slot >> a >> b) && slot < slots.size() && b <= 4096) {
      std::string data(static_cast<size_t>(b), '\0');
      size_t done = 0;
      bool ok = slots[slot]->ReadAt(
          a, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()), done);
      data.resize(done);
      answer = Answer(ok, data);
    } else if (command == "write" && (in >> slot >> a) && slot < slots.size()) {
      std::string data;
      in >> data;
      size_t done = 0;
      answer = Answer(slots[slot]->WriteAt(
          a, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
          done));
    } else if (command == "delete") {
      std::string path;
      in >> path;
      answer = Answer(sys::DeleteFile(path));
    } else if (command == "move") {
      std::string from, to;
      int replace = 0;
      in >> from >> to >> replace;
      answer = Answer(sys::MoveFile(from, to, replace != 0));
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
