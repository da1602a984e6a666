// A process of its own for the KtSrv3 tests that need the server loaded from
// a folder they made (the dictionaries sit beside the language module the
// server loads from its own folder) and opened once per process:
//
//   legacy_ktsrv3_helper MODULE INFOBASE
//
// loads the server from the path MODULE, initialises it, creates a session,
// opens INFOBASE and prints "ready" (or "error CLASS TEXT" and ends). Then
// it answers each line of its input with one line:
//
//   query TEXT   the query set on a binder of one page of its hit records
//                (Srv_ChangeQuery), answered with
//                "N: W W ..." the page's record count and the highlighted
//                words of its hit records in record order, and "[error:
//                TEXT]" for an error node of its query map; or "error CLASS
//                TEXT" when a call fails;
//   second       opens a second session and the infobase in it, ends the
//                first, and goes on with the second ("ok");
//   restart      closes everything, terminates the server, and initialises
//                it again with a new session ("ok");
//   race TEXT    closes everything, terminates the server and initialises
//                it again; then two threads at once each create a session
//                (the first of the process opens the dictionaries), open
//                the infobase and answer the query TEXT, and end their
//                session: "ANSWER | ANSWER". A new session goes on.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "testing/text_test_util.h"

namespace {

using namespace kelto;
using namespace kelto::api;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

struct Server {
  SrvApi api{};
  SrvSession session = nullptr;
  SrvInfobase infobase = nullptr;
  std::string path;
  char err[kSrvErrorBytes] = {};

  std::string Error(int32_t result) const {
    std::string text = err;
    return "error " + std::to_string(result) + " " + text.substr(0, text.find("\n\n"));
  }
  // "" or the error line.
  std::string Start() {
    int32_t r = api.Srv_Initialize(1033, err);
    if (r != 0) return Error(r);
    return Connect();
  }
  std::string Connect() {
    SrvSession made = nullptr;
    int32_t r = api.Srv_CreateSession(nullptr, nullptr, nullptr, &made, err);
    if (r != 0) return Error(r);
    SrvInfobase opened = nullptr;
    uint32_t access = 0, cc = 0;
    r = api.Srv_OpenInfobaseEx(made, path.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &opened, nullptr,
                               &cc, err);
    if (r != 0) {
      api.Srv_DestroySession(made);
      return Error(r);
    }
    if (session != nullptr) api.Srv_DestroySession(session);
    session = made;
    infobase = opened;
    return "";
  }
  void Stop() {
    if (session != nullptr) api.Srv_DestroySession(session);
    session = nullptr;
    infobase = nullptr;
    api.Srv_Terminate();
  }

  std::string Query(const std::string& text) {
    const char* description = "[include:[hitrecords][fulltext][highlight]]";
    SrvPage page = nullptr;
    SrvBinder binder = nullptr;
    uint32_t cc = 0;
    int32_t r = api.Srv_CreateBinder(infobase, "", 1, &description, nullptr, nullptr, &page, &binder, &cc, err);
    if (r != 0) return Error(r);
    std::string answer;
    r = api.Srv_ChangeQuery(binder, text.c_str(), nullptr, nullptr, &cc, err);
    if (r != 0) {
      answer = Error(r);
      api.Srv_DestroyBinder(binder);
      return answer;
    }
    SrvCountRecord count{};
    count.size = sizeof count;
    r = api.Srv_GetCount(page, &count, &cc, err);
    if (r == 0) {
      struct Collected {
        std::vector<std::vector<uint8_t>> records;
        int32_t last = -1;
      } c;
      auto take = [](void* data, int32_t index, const uint8_t* bytes, int32_t n) -> int32_t {
        auto& self = *static_cast<Collected*>(data);
        if (index != self.last) {
          self.records.emplace_back();
          self.last = index;
        }
        if (bytes != nullptr) self.records.back().insert(self.records.back().end(), bytes, bytes + n);
        return 1;
      };
      if (count.records > 0)
        r = api.Srv_ReadPageRecords(page, 0, static_cast<int32_t>(count.records), nullptr, take, &c, &cc, err);
      if (r == 0) {
        answer = std::to_string(count.records) + ":";
        // The text between a highlight's on (4(1)) and off (4(0)) toggles.
        for (const auto& record : c.records) {
          const std::string elements = text::text_test::ToString(text::text_test::Decode(record));
          for (size_t at = elements.find("4(1) 6("); at != std::string::npos; at = elements.find("4(1) 6(", at)) {
            at += 7;
            const size_t end = elements.find(") 4(0)", at);
            if (end == std::string::npos) break;
            answer += " " + elements.substr(at, end - at);
          }
        }
      }
    }
    // A query the parser could not take ends in an error node, which the
    // query map shows (kind 0).
    if (r == 0) {
      auto map = [](void* data, int32_t kind, int32_t, const char* node, int32_t) -> int32_t {
        if (kind == 0) *static_cast<std::string*>(data) += std::string(" [error: ") + node + "]";
        return 1;
      };
      r = api.Srv_EnumQueryMap(binder, map, &answer, &cc, err);
    }
    if (r != 0) answer = Error(r);
    api.Srv_DestroyBinder(binder);
    return answer;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("error 1 usage: legacy_ktsrv3_helper MODULE INFOBASE\n");
    return 1;
  }
  sys::ModuleHandle module = sys::LoadModule(argv[1]);
  if (module == nullptr) {
    std::printf("error 11 %s could not be loaded\n", argv[1]);
    return 1;
  }
  Server server;
  server.path = argv[2];
  if (const char* missing = SrvApi_Bind(&server.api, &Lookup, module)) {
    std::printf("error 11 %s\n", missing);
    return 1;
  }
  std::string failed = server.Start();
  std::printf("%s\n", failed.empty() ? "ready" : failed.c_str());
  std::fflush(stdout);
  if (!failed.empty()) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string answer;
    if (line.rfind("query ", 0) == 0) {
      answer = server.Query(line.substr(6));
    } else if (line == "second") {
      answer = server.Connect();
    } else if (line == "restart") {
      server.Stop();
      answer = server.Start();
    } else if (line.rfind("race ", 0) == 0) {
      server.Stop();
      const int32_t r = server.api.Srv_Initialize(1033, server.err);
      if (r != 0) {
        answer = server.Error(r);
      } else {
        Server racers[2] = {server, server};
        std::string answers[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
          threads.emplace_back([&, i] {
            Server& s = racers[i];
            answers[i] = s.Connect();
            if (answers[i].empty()) answers[i] = s.Query(line.substr(5));
            s.api.Srv_DestroySession(s.session);
          });
        }
        for (std::thread& t : threads) t.join();
        answer = answers[0] + " | " + answers[1];
        const std::string failed = server.Connect();
        if (!failed.empty()) answer = failed;
      }
    } else {
      answer = "error 1 unknown command";
    }
    std::printf("%s\n", answer.empty() ? "ok" : answer.c_str());
    std::fflush(stdout);
  }
  server.Stop();
  sys::FreeModule(module);
  return 0;
}
