// A server plug for the manager's tests: an in-memory server with canned
// infobases and pages, loaded by name through the registry like a real plug.
// It builds in the server shell, so its errors travel as a real server's do.
//
// Built twice, as FakePlugA (serving the local server part "<.//>") and
// FakePlugB (serving "<fakeb//>"). Environment of the test process:
//   KELTO_FAKEPLUG_LOG   a file to which each Srv_Initialize, Srv_Terminate,
//                        Srv_CreateSession and Srv_DestroySession appends
//                        "<plug> init|term|session|endsession <pid>"
//   KELTO_FAKEPLUG_FAIL  the name of a plug whose Srv_Initialize fails
//   KELTO_FAKEPLUG_THROW the name of a plug whose Srv_Initialize lets its
//                        error escape as an exception (a plug that is built
//                        without the frame around an entry point)
//
// Canned infobases (the path after the server part):
//   "canned.nfo"      three records of plain text, one page of all of them
//   "second.nfo"      one record, of the same language as canned.nfo
//   "nolang.nfo"      one record, naming a language module that does not exist
//   "pathlang.nfo"    one record, naming its language module by a path
// Every canned infobase holds objects: 10.0.0.0 and 13.0.0.0 of the
// handler "Pictures" and 11.0.0.0 of the handler "Hypergraphic" (their
// "HND" property); 12.0.0.0 has no properties.
//   "deep-error.nfo"  fails to open from deep inside the open
//   "noinfo.nfo"      one record; it cannot be described (Srv_GetInfo: 6)
//   "model.nfo"       four records; reading the third (index 2) fails with
//                     a server error whose text holds a line break; its
//                     property "WPD" names object 10.0.0.0 with options 1
//
// Every call reports the plug's change counter (FakePlug_SetCounter moves
// it, as another user's commit would; Srv_Commit adds one). A query change
// tells 1, then 3 with the level 7.0.0.0, then 0 with the text's length as
// the count, asked again while the answer is 1, and resets every page of
// the binder (page event 2). An asynchronous query's worker thread tells
// each text it is given as 1 three times, 3 and 0; ending it with 0 makes
// the newest text the binder's query and resets the pages; the text "fail"
// does not start, and a query whose newest text is "endfail" stops its
// worker at the end but reports a failure (as a query found to be in error
// at its end does).
// FakePlug_ServerCalls counts the calls of Srv_GetCount, Srv_GetLocation,
// Srv_GetRecordID and Srv_ReadPageRecords.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "lib/srvutil/server_name.h"
#include "lib/text/text_encoder.h"
#include "platform/sys/module.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"

#ifndef FAKEPLUG_NAME
#define FAKEPLUG_NAME "FakePlug"
#endif
#ifndef FAKEPLUG_SERVER
#define FAKEPLUG_SERVER "."
#endif

namespace kelto::testing {

namespace {

using namespace kelto::api;

constexpr ShellDefinition kDefinition{nullptr, nullptr, nullptr};
const bool g_defined = Shell_Define(&kDefinition);

struct CannedRecord {
  text::tagNFOID id;
  std::vector<std::string> paragraphs;  // each ends in a paragraph end
  bool fails = false;                   // reading it throws a server error
};

struct CannedInfobase {
  const char* name;
  std::vector<CannedRecord> records;
  const char* language = "ENU";     // the language identifier ("plid")
  const char* module = "IbxEnu4";   // the language module's base name
  uint32_t lcid = 1033;
};

const std::vector<CannedInfobase>& Canned() {
  static const std::vector<CannedInfobase> canned = {
      {"canned.nfo",
       {{{{1, 0, 0, 0}}, {"Kelto canned record one."}},
        {{{2, 0, 0, 0}}, {"Second record,", "in two paragraphs."}},
        {{{3, 0, 0, 0}}, {"Third."}}}},
      {"second.nfo", {{{{1, 0, 0, 0}}, {"Another infobase of the same language."}}}},
      {"noinfo.nfo", {{{{1, 0, 0, 0}}, {"It cannot be described."}}}},
      {"nolang.nfo", {{{{1, 0, 0, 0}}, {"Its language module is missing."}}}, "XYZ", "IbxXyz4", 9999},
      {"pathlang.nfo", {{{{1, 0, 0, 0}}, {"Its language module is named by a path."}}}, "PTH", "./IbxEnu4", 1033},
      {"model.nfo",
       {{{{1, 0, 0, 0}}, {"One."}},
        {{{2, 0, 0, 0}}, {"Two."}},
        {{{3, 0, 0, 0}}, {}, true},
        {{{4, 0, 0, 0}}, {"Four."}}}},
  };
  return canned;
}

struct FakeSession {
  std::vector<SrvInfobase> infobases;
};
struct FakeInfobase {
  FakeSession* session = nullptr;
  const CannedInfobase* canned = nullptr;
  void* client = nullptr;
};
std::atomic<uint32_t> g_counter{1};  // the change counter every call reports
std::atomic<int32_t> g_calls{0};     // the counted page calls

// An asynchronous query's worker: tells each text it is given.
struct FakeAsync {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::string> texts;  // under lock: given, not yet told
  bool stop = false;              // under lock
  std::string newest;             // under lock
  std::thread worker;

  void Run(SrvQueryProc proc, void* data) {
    static const tagNFOID kLevel{{7, 0, 0, 0}};
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [&] { return stop || !texts.empty(); });
        if (stop) return;
        text = texts.front();
        texts.pop_front();
      }
      for (int step = 0; step < 3; ++step) proc(data, 1, step);
      proc(data, 3, reinterpret_cast<intptr_t>(&kLevel));
      proc(data, 0, static_cast<intptr_t>(text.size()));
    }
  }
};

struct FakeBinder {
  FakeInfobase* infobase = nullptr;
  std::vector<SrvPage> pages;
  SrvPageProc page_proc = nullptr;
  void* page_data = nullptr;
  std::string query;
  std::unique_ptr<FakeAsync> async;
};

void ResetPages(FakeBinder& binder) {
  if (binder.page_proc == nullptr) return;
  for (SrvPage page : binder.pages) binder.page_proc(binder.page_data, page, kSrvPageReset, 0, 0);
}

void StopAsync(FakeBinder& binder) {
  if (binder.async == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(binder.async->lock);
    binder.async->stop = true;
  }
  binder.async->wake.notify_all();
  binder.async->worker.join();
  binder.async.reset();
  if (ShellProcess* process = Shell_Process()) process->flags.fetch_and(~kSrvProcQueryRunning);
}
struct FakePage {
  FakeBinder* binder = nullptr;
};

void Log(const char* what) {
  const char* path = std::getenv("KELTO_FAKEPLUG_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s %d\n", FAKEPLUG_NAME, what, int(getpid()));
    std::fclose(f);
  }
}

std::string_view PathOf(const char* locator) { return srv::ServerName_Parse(locator).rest; }

// The open of the damaged infobase fails three calls down, as a read of the
// real server would.
[[noreturn]] void ReadHeader(std::string_view file) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 900, kMsgReadFailed, 4096, 0u, 0u,
                         file);
}
[[noreturn]] void CheckHeader(std::string_view file) { ReadHeader(file); }
[[noreturn]] void OpenFile(std::string_view file) { CheckHeader(file); }

struct PieceSink {
  text::RecordTextSink sink;
  SrvRecordTextProc proc;
  void* data;
  int32_t index;
  static int Write(text::RecordTextSink* s, const uint8_t* bytes, int32_t count) {
    auto* self = reinterpret_cast<PieceSink*>(s);
    return self->proc(self->data, self->index, bytes, count) != 0;
  }
};

void SendRecord(const CannedRecord& record, int32_t index, SrvRecordTextProc proc, void* data) {
  if (record.fails)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 901, "The record is damaged.\r\nRebuild the infobase.");
  PieceSink sink{{&PieceSink::Write}, proc, data, index};
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, true);
  encoder.Put(text::kFifRecordId, reinterpret_cast<intptr_t>(&record.id), 0);
  for (const std::string& text : record.paragraphs) {
    encoder.Put(text::kFifText, reinterpret_cast<intptr_t>(text.data()), intptr_t(text.size()));
    encoder.Put(text::kFifParaEnd, 0, 0);
  }
  encoder.Destroy();
  if (proc(data, index, nullptr, 0) == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 901, kMsgCanceled);
}

}  // namespace

}  // namespace kelto::testing

using namespace kelto;
using namespace kelto::api;
using namespace kelto::testing;

SYS_PROCESS_DETACH(FakePlugDetach) { Shell_ProcessDetach(); }

extern "C" {

// Test control: sets or clears the query-running flag, as an asynchronous
// query of the server would.
[[gnu::visibility("default")]] void FakePlug_SetQueryRunning(int32_t on) {
  if (ShellProcess* process = Shell_Process()) {
    if (on)
      process->flags.fetch_or(kSrvProcQueryRunning);
    else
      process->flags.fetch_and(~kSrvProcQueryRunning);
  }
}

[[gnu::visibility("default")]] void FakePlug_SetCounter(uint32_t counter) { g_counter = counter; }
[[gnu::visibility("default")]] int32_t FakePlug_ServerCalls() { return g_calls.load(); }

int32_t Srv_Initialize(uint32_t language, char* err) {
  const char* fail = std::getenv("KELTO_FAKEPLUG_FAIL");
  const char* escape = std::getenv("KELTO_FAKEPLUG_THROW");
  if (escape != nullptr && std::strcmp(escape, FAKEPLUG_NAME) == 0)
    srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 905, kMsgPlugFailed,
                           FAKEPLUG_NAME);
  int32_t result = Shell_Initialize(language, err);
  if (result != 0) return result;
  if (fail != nullptr && std::strcmp(fail, FAKEPLUG_NAME) == 0) {
    result = Srv_Frame(err, [] {
      srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 902, kMsgPlugFailed,
                             FAKEPLUG_NAME);
    });
    Shell_Terminate();
    return result;
  }
  Log("init");
  return 0;
}

void Srv_Terminate() {
  Log("term");
  Shell_Terminate();
}

int32_t Srv_GetFullServerName(const char* name, char* out) {
  static const std::string kPart = std::string("<") + FAKEPLUG_SERVER + "//>";
  if (name == nullptr || std::string_view(name).substr(0, kPart.size()) != kPart)
    return srv::kErrNotFound;
  if (out != nullptr)
    srv::ServerName_Build(FAKEPLUG_SERVER, "", "", "", std::span<char>(out, kSrvServerNameBytes));
  return 0;
}

int32_t Srv_CreateSession(void*, void*, void*, SrvSession* session, char* err) {
  return Srv_Frame(err, [&] {
    auto object = std::make_unique<FakeSession>();
    *session = Shell_NewHandle<SrvSession>(SrvHandleKind::kSession, object.get());
    object.release();
    Log("session");
  });
}

void Srv_DestroySession(SrvSession session) {
  Srv_QuietFrame([&] {
    auto* object = static_cast<FakeSession*>(Shell_FindObject(session, SrvHandleKind::kSession));
    if (object == nullptr) return;
    std::vector<SrvInfobase> open = object->infobases;
    for (SrvInfobase infobase : open) Srv_CloseInfobase(infobase);
    Shell_EndHandle(session);
    delete object;
    Log("endsession");
  });
}

int32_t Srv_OpenInfobase(SrvSession session, const char* file, SrvOpenOptions*, void* client,
                         SrvOpenProc, void*, uint32_t* access, SrvInfobase* infobase, uint32_t* cc,
                         char* err) {
  return Srv_Frame(err, [&] {
    auto* s = Shell_Object<FakeSession>(session, SrvHandleKind::kSession);
    std::string_view path = PathOf(file);
    if (path == "deep-error.nfo") OpenFile(path);
    const CannedInfobase* canned = nullptr;
    for (const CannedInfobase& c : Canned())
      if (path == c.name) canned = &c;
    if (canned == nullptr)
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 903, kMsgCannotOpen, path);
    auto object = std::make_unique<FakeInfobase>();
    object->session = s;
    object->canned = canned;
    object->client = client;
    *infobase = Shell_NewHandle<SrvInfobase>(SrvHandleKind::kInfobase, object.get());
    s->infobases.push_back(*infobase);
    object.release();
    if (access != nullptr) *access = kSrvAccessTag | 0x70000;
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_OpenInfobaseEx(SrvSession session, const char* file, SrvOpenOptions* options,
                           void* client, SrvOpenProc proc, void* data, uint32_t* access,
                           SrvInfobase* infobase, void*, uint32_t* cc, char* err) {
  return Srv_OpenInfobase(session, file, options, client, proc, data, access, infobase, cc, err);
}

int32_t Srv_GetInfo(SrvInfobase infobase, SrvInfoRecord* info, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    auto* ib = Shell_Object<FakeInfobase>(infobase, SrvHandleKind::kInfobase);
    if (std::string_view(ib->canned->name) == "noinfo.nfo")
      srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 911, kMsgNotImplemented);
    SrvInfoRecord r{};
    r.size = sizeof r;
    r.format = 1024;
    std::snprintf(r.file_name, sizeof r.file_name, "%s", ib->canned->name);
    std::snprintf(r.module_name, sizeof r.module_name, "%s", ib->canned->module);
    r.lcid = ib->canned->lcid;
    r.code_page = 1252;
    *info = r;
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_GetOptions(SrvInfobase infobase, SrvCreateOptions* create, SrvOpenOptions* open, uint32_t* cc,
                       char* err) {
  return Srv_Frame(err, [&] {
    auto* ib = Shell_Object<FakeInfobase>(infobase, SrvHandleKind::kInfobase);
    if (create != nullptr) {
      const uint32_t size = create->size;
      std::memset(create, 0, sizeof *create);
      create->size = size;
      std::snprintf(create->language, sizeof create->language, "%s", ib->canned->language);
    }
    if (open != nullptr) {
      const uint32_t size = open->size;
      std::memset(open, 0, sizeof *open);
      open->size = size;
    }
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_ReadProperty(SrvInfobase infobase, const tagNFOID* owner, int32_t kind, const char* name,
                         SrvPropertyProc proc, void* data, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    const char* value = nullptr;
    auto* ib = Shell_Object<FakeInfobase>(infobase, SrvHandleKind::kInfobase);
    if (kind == 0 && std::string_view(name) == "WPD" && std::string_view(ib->canned->name) == "model.nfo") {
      static const uint32_t wallpaper[5] = {10, 0, 0, 0, 1};  // object id, options
      proc(data, owner, kind, name, reinterpret_cast<const char*>(wallpaper), int32_t(sizeof wallpaper));
      if (cc != nullptr) *cc = g_counter;
      return;
    }
    if (kind == 1 && owner != nullptr && std::string_view(name) == "HND") {
      if (owner->w[0] == 10 || owner->w[0] == 13) value = "Pictures";
      if (owner->w[0] == 11) value = "Hypergraphic";
    }
    if (value == nullptr)
      srv::ServerError_ThrowText(srv::kErrEndOfData, srv::kNoSysError, 904, "The property could not be found.");
    proc(data, owner, kind, name, value, static_cast<int32_t>(std::strlen(value)));
    if (cc != nullptr) *cc = g_counter;
  });
}

void* Srv_GetClientParam(SrvInfobase infobase) {
  auto* object = static_cast<FakeInfobase*>(Shell_FindObject(infobase, SrvHandleKind::kInfobase));
  return object != nullptr ? object->client : nullptr;
}

void Srv_CloseInfobase(SrvInfobase infobase) {
  Srv_QuietFrame([&] {
    auto* object = static_cast<FakeInfobase*>(Shell_FindObject(infobase, SrvHandleKind::kInfobase));
    if (object == nullptr) return;
    auto& list = object->session->infobases;
    std::erase(list, infobase);
    Shell_EndHandle(infobase);
    delete object;
  });
}

int32_t Srv_CreateBinder(SrvInfobase infobase, const char* query, int32_t count, const char* const*,
                         SrvPageProc page_proc, void* page_data, SrvPage* pages, SrvBinder* binder, uint32_t* cc,
                         char* err) {
  return Srv_Frame(err, [&] {
    auto* ib = Shell_Object<FakeInfobase>(infobase, SrvHandleKind::kInfobase);
    auto object = std::make_unique<FakeBinder>();
    object->infobase = ib;
    object->page_proc = page_proc;
    object->page_data = page_data;
    object->query = query != nullptr ? query : "";
    for (int32_t i = 0; i < count; ++i) {
      auto* page = new FakePage{object.get()};
      pages[i] = Shell_NewHandle<SrvPage>(SrvHandleKind::kPage, page);
      object->pages.push_back(pages[i]);
    }
    *binder = Shell_NewHandle<SrvBinder>(SrvHandleKind::kBinder, object.release());
    if (cc != nullptr) *cc = g_counter;
  });
}

void Srv_DestroyBinder(SrvBinder binder) {
  Srv_QuietFrame([&] {
    auto* object = static_cast<FakeBinder*>(Shell_FindObject(binder, SrvHandleKind::kBinder));
    if (object == nullptr) return;
    StopAsync(*object);
    for (SrvPage page : object->pages) {
      delete static_cast<FakePage*>(Shell_FindObject(page, SrvHandleKind::kPage));
      Shell_EndHandle(page);
    }
    Shell_EndHandle(binder);
    delete object;
  });
}

int32_t Srv_RemovePage(SrvPage page, void*, char* err) {
  return Srv_Frame(err, [&] {
    auto* p = Shell_Object<FakePage>(page, SrvHandleKind::kPage);
    std::erase(p->binder->pages, page);
    Shell_EndHandle(page);
    delete p;
  });
}

int32_t Srv_GetCount(SrvPage page, SrvCountRecord* count, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    ++g_calls;
    auto* p = Shell_Object<FakePage>(page, SrvHandleKind::kPage);
    uint32_t n = uint32_t(p->binder->infobase->canned->records.size());
    *count = SrvCountRecord{};
    count->size = sizeof(SrvCountRecord);
    count->records = n;
    count->total = n;
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_ReadPageRecords(SrvPage page, int32_t first, int32_t count, void*,
                            SrvRecordTextProc proc, void* data, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    ++g_calls;
    auto* p = Shell_Object<FakePage>(page, SrvHandleKind::kPage);
    const auto& records = p->binder->infobase->canned->records;
    if (first < 0 || size_t(first) >= records.size())
      srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, 904, kMsgEndOfData);
    size_t end = std::min(records.size(), size_t(first) + size_t(std::max(count, 0)));
    for (size_t i = size_t(first); i < end; ++i) SendRecord(records[i], int32_t(i), proc, data);
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_GetRecordID(SrvPage page, int32_t index, tagNFOID* id, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    ++g_calls;
    auto* p = Shell_Object<FakePage>(page, SrvHandleKind::kPage);
    const auto& records = p->binder->infobase->canned->records;
    if (index < 0 || size_t(index) >= records.size())
      srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, 906, kMsgEndOfData);
    *id = records[size_t(index)].id;
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_GetLocation(SrvPage page, int32_t index, SrvLocationRecord* location, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    ++g_calls;
    Shell_Object<FakePage>(page, SrvHandleKind::kPage);
    *location = SrvLocationRecord{};
    location->size = sizeof *location;
    location->record = uint32_t(index);
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_RefreshInfobase(SrvInfobase infobase, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    Shell_Object<FakeInfobase>(infobase, SrvHandleKind::kInfobase);
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_Commit(SrvInfobase infobase, SrvProgressProc, void*, uint32_t* cc, char* err) {
  return Srv_Frame(err, [&] {
    Shell_Object<FakeInfobase>(infobase, SrvHandleKind::kInfobase);
    if (cc != nullptr) *cc = ++g_counter;
  });
}

int32_t Srv_ChangeQuery(SrvBinder binder, const char* text, SrvQueryProc proc, void* data, uint32_t* cc,
                        char* err) {
  return Srv_Frame(err, [&] {
    auto* b = Shell_Object<FakeBinder>(binder, SrvHandleKind::kBinder);
    const std::string query = text != nullptr ? text : "";
    if (proc != nullptr) {
      static const tagNFOID kLevel{{7, 0, 0, 0}};
      proc(data, 1, 0);
      proc(data, 3, reinterpret_cast<intptr_t>(&kLevel));
      int32_t answer = 1;
      while (answer == 1) answer = proc(data, 0, static_cast<intptr_t>(query.size()));
      if (answer != 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 907, kMsgCanceled);
    }
    b->query = query;
    ResetPages(*b);
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_BeginAsyncQuery(SrvBinder binder, const char* text, SrvQueryProc proc, void* data, uint32_t* cc,
                            char* err) {
  return Srv_Frame(err, [&] {
    auto* b = Shell_Object<FakeBinder>(binder, SrvHandleKind::kBinder);
    if (text != nullptr && std::string_view(text) == "fail")
      srv::ServerError_Throw(srv::kErrNotSupported, srv::kNoSysError, 910, kMsgNotImplemented);
    b->async = std::make_unique<FakeAsync>();
    b->async->newest = text != nullptr ? text : "";
    b->async->texts.push_back(b->async->newest);
    b->async->worker = std::thread([async = b->async.get(), proc, data] { async->Run(proc, data); });
    Shell_Process()->flags.fetch_or(kSrvProcQueryRunning);
    if (cc != nullptr) *cc = g_counter;
  });
}

int32_t Srv_UpdateAsyncQuery(SrvBinder binder, const char* text, uint32_t* cc, char* err) {
  FrameRules rules;
  rules.refuse_while_query = false;
  return Srv_Frame(
      err,
      [&] {
        auto* b = Shell_Object<FakeBinder>(binder, SrvHandleKind::kBinder);
        if (b->async == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 908, kMsgInvalidArgument);
        {
          std::lock_guard<std::mutex> hold(b->async->lock);
          b->async->newest = text != nullptr ? text : "";
          b->async->texts.push_back(b->async->newest);
        }
        b->async->wake.notify_all();
        if (cc != nullptr) *cc = g_counter;
      },
      rules);
}

int32_t Srv_EndAsyncQuery(SrvBinder binder, int32_t cancel, uint32_t* cc, char* err) {
  FrameRules rules;
  rules.refuse_while_query = false;
  return Srv_Frame(
      err,
      [&] {
        auto* b = Shell_Object<FakeBinder>(binder, SrvHandleKind::kBinder);
        if (b->async == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 909, kMsgInvalidArgument);
        const std::string newest = b->async->newest;
        StopAsync(*b);
        if (newest == "endfail")
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 912, kMsgInvalidData);
        if (cancel == 0) {
          b->query = newest;
          ResetPages(*b);
        }
        if (cc != nullptr) *cc = g_counter;
      },
      rules);
}

}  // extern "C"
