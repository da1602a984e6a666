// A second process for the multi-user tests. It reads one command per line
// from standard input and answers each with one line on standard output:
// "ok" (with a result after a space where there is one) or "err N" with the
// message id of the server error.
//
//   open PATH MODE          opens the infobase in the open mode
//   take NAME               takes a user slot; answers "ok SLOT"
//   free SLOT               frees it
//   enter SLOT              waits in the save queue until the slot may save
//   leave SLOT              leaves the save queue
//   hold SLOT MS            enters the queue, answers, and leaves it after MS
//   save SLOT PAGE BYTE     starts a save and stops in its middle: the slot
//                           gets a backup log and stage 3, the page's
//                           before-image is logged and flushed, and the
//                           page's byte 100 takes the value in the file
//   lockchange              opens the lock-control file for a change and ends it
//   lockkeep                opens it for a change and keeps it open
//   lockend                 ends the change kept open
//   release MODE            releases the open of that mode
//   rawopen PATH            opens a file and keeps it open (no infobase)
//   lockfor OFFSET LEN MS   locks the range of the infobase, answers, and
//                           unlocks it after MS
//   opensecure PATH MODE PHRASE
//                           opens the infobase in the open mode with the
//                           pass phrase ("-": none)
//   rekey OLD NEW           changes the pass phrase
//   rekeyhold OLD NEW       changes the pass phrase, but stops before the
//                           new block is written: answers "ok held" there
//                           and goes on when the next line comes, then
//                           answers again
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/file.h"
#include "server/store/backup_log.h"
#include "server/store/lock_control_file.h"
#include "server/store/shared_file.h"
#include "server/store/user_slots.h"

namespace {

using namespace kelto;
using namespace kelto::store;

void Save(SharedInfobaseFile& f, uint32_t slot, uint32_t page_number, int value) {
  std::string mask;
  IbFile_GetControlFilePaths(f, nullptr, &mask);
  std::array<uint8_t, kIdBytes> id_block;
  IbFile_ReadIdBlock(f.part(), id_block);
  static BackupLog log;  // left open: the process is killed in the middle of its save
  uint32_t number = kNoBackupLog;
  BackupLog_Open(log, BackupLog_NameFromMask(mask, f.part().file.name), &number,
                 static_cast<uint16_t>(slot), std::span<const uint8_t, 16>(id_block.data(), 16));
  const uint32_t stage = kStageSaving;
  IbFile_WriteUserSlot(f, slot, &number, nullptr, &stage);
  std::array<uint8_t, kPageBytes> page;
  IbFile_ReadPageRaw(f.part(), page_number, page);
  BackupLog_Append(log, kJournalPage, page_number, page);
  BackupLog_Flush(log);
  page[100] = static_cast<uint8_t>(value);
  InfobaseFile_WritePage(f, page_number, page);
}

// Stops a pass-phrase change before it writes its block, until the test
// sends a line.
void HoldChange(const char*) {
  std::cout << "ok held" << std::endl;
  std::string go;
  std::getline(std::cin, go);
}

}  // namespace

int main() {
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  SharedInfobaseFile* file = nullptr;
  std::unique_ptr<sys::File> raw;
  std::unique_ptr<LockControlChange> kept;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string answer = "ok";
    uint32_t a = 0, b = 0, c = 0;
    try {
      if (command == "open") {
        std::string path;
        in >> path >> a;
        file = IbFile_OpenByName(path, kKindInfobase, static_cast<OpenMode>(a));
      } else if (command == "take") {
        std::string name;
        in >> name;
        answer += " " + std::to_string(IbFile_TakeUserSlot(*file, name));
      } else if (command == "free" && (in >> a)) {
        IbFile_UnlockSlot(*file, a);
      } else if (command == "enter" && (in >> a)) {
        IbFile_EnterSaveQueue(*file, a);
      } else if (command == "leave" && (in >> a)) {
        IbFile_LeaveSaveQueue(*file, a);
      } else if (command == "hold" && (in >> a >> b)) {
        IbFile_EnterSaveQueue(*file, a);
        std::cout << "ok" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(b));
        IbFile_LeaveSaveQueue(*file, a);
        continue;
      } else if (command == "save" && (in >> a >> b >> c)) {
        Save(*file, a, b, static_cast<int>(c));
      } else if (command == "lockchange") {
        LockControlChange change;
        change.Begin(*file);
        if (!change.file()) answer = "err 0";
        change.End();
      } else if (command == "lockkeep") {
        kept = std::make_unique<LockControlChange>();
        kept->Begin(*file);
      } else if (command == "lockend") {
        if (kept) kept->End();
        kept.reset();
      } else if (command == "release" && (in >> a)) {
        IbFile_Release(*file, static_cast<OpenMode>(a));
        file = nullptr;
      } else if (command == "lockfor" && (in >> a >> b >> c)) {
        IbFile_LockRange(file->part(), a, b);
        std::cout << "ok" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(c));
        IbFile_UnlockRange(file->part(), a, b);
        continue;
      } else if (command == "opensecure") {
        std::string path, phrase;
        in >> path >> a >> phrase;
        const SecurityRecord record{0, phrase == "-" ? std::string_view() : std::string_view(phrase)};
        file = IbFile_OpenByName(path, kKindInfobase, static_cast<OpenMode>(a), &record);
      } else if (command == "rekey" || command == "rekeyhold") {
        std::string old_phrase, new_phrase;
        in >> old_phrase >> new_phrase;
        IbFile_SetPassPhraseHook(command == "rekeyhold" ? &HoldChange : nullptr);
        IbFile_ChangePassPhrase(file->part(), old_phrase, new_phrase);
        IbFile_SetPassPhraseHook(nullptr);
      } else if (command == "rawopen" || command == "rawwrite") {
        // rawwrite holds the file as a writer would: an exclusive user's
        // open of it waits.
        std::string path;
        in >> path;
        raw = std::make_unique<sys::File>();
        sys::FileOpenOptions options;
        options.access = command == "rawwrite" ? sys::kFileRead | sys::kFileWrite : sys::kFileRead;
        if (raw->Open(path, options) != 0) answer = "err 0";
      } else if (command == "rawdrop") {
        // Closes what rawopen opened and deletes the file, as its last user
        // would.
        std::string path;
        in >> path;
        raw.reset();
        if (!sys::DeleteFile(path)) answer = "err 0";
      } else {
        answer = "err 87";
      }
    } catch (const srv::ServerError& e) {
      answer = "err " + std::to_string(e.message_id());
    }
    std::cout << answer << std::endl;
  }
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  return 0;
}
