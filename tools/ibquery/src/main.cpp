// ibquery: answers queries on an infobase through the manager.
//
//   ibquery [--hits N] INFOBASE [QUERY...]
//
// INFOBASE is a file name, a locator, a link file or a name the front finds
// (search folders, name maps). Queries are in the servers' query language
// (a word, "[approxphrase: living water]", "[and: faith hope]",
// "[field,Verse:35]"); without any, a few sample queries are answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "manager/ibxmgr.h"
#include "platform/sys/text1252.h"
#include "tools/ibquery/ibquery.h"

namespace {

// A word, a phrase, words in one record, and a word in a field's value.
const char* const kSampleQueries[] = {
    "charity",
    "[approxphrase: living water]",
    "[and: faith hope charity]",
    "[and: wept [field,Verse:35]]",
};

int Usage() {
  std::fputs("usage: ibquery [--hits N] INFOBASE [QUERY...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  int32_t shown = 3;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--hits") == 0) {
    shown = std::atoi(argv[arg + 1]);
    if (shown < 0) return Usage();
    arg += 2;
  }
  if (arg >= argc) return Usage();
  const std::string name = argv[arg++];
  std::vector<std::string> queries(argv + arg, argv + argc);
  if (queries.empty()) queries.assign(std::begin(kSampleQueries), std::end(kSampleQueries));

  const auto start = std::chrono::steady_clock::now();
  if (Nfo_Initialize(1033) != 0) {
    std::fprintf(stderr, "ibquery: the manager did not start: %s\n",
                 sys::Utf8From1252(Nfo_GetErrorA()).c_str());
    return 1;
  }
  int status = 0;
  mgr::NfoSession session = nullptr;
  mgr::NfoInfobase infobase = nullptr;
  if (Nfo_CreateSession(&session) != 0 ||
      Nfo_OpenInfobaseA(session, sys::Cp1252FromUtf8(name).c_str(), nullptr, &infobase) != 0) {
    std::fprintf(stderr, "ibquery: %s: %s\n", name.c_str(),
                 sys::Utf8From1252(Nfo_GetErrorA()).c_str());
    status = 1;
  } else {
    int32_t counted = 0;
    const uint32_t records = tools::Ibq_RecordCount(infobase, &counted);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (counted != 0)
      std::printf("%s: opened in %.0f ms\n", name.c_str(), ms);
    else
      std::printf("%s: %u records, opened in %.0f ms\n", name.c_str(), records, ms);
    for (const std::string& query : queries) {
      const tools::IbqAnswer answer = tools::Ibq_Answer(infobase, query, shown);
      std::fputs(tools::Ibq_Format(answer).c_str(), stdout);
      if (answer.result != 0) status = 1;
    }
    Nfo_CloseInfobase(infobase);
  }
  if (session != nullptr) Nfo_DestroySession(session);
  Nfo_Terminate();
  return status;
}
