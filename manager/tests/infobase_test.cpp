/*
 * Drives the manager's Nfo_ calls end to end against the fake plugs and checks results, error
 * texts, handles and plug logs. A typical test opens an infobase on session_, creates a binder
 * with one page, reads through the page and closes again. Record text comes back through a
 * callback into Elements, which turns the stream into comparable lines. Expected records and
 * message numbers such as 903 come from the fake plug's canned data, so changes there must be
 * matched here. The life cycle test registers its own plugs and starts and stops the manager
 * itself, because it compares the whole log.
 */
#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

#include "manager/tests/manager_fixture.h"
#include "platform/sys/module.h"

namespace kelto::mgr {
namespace {

// The elements a page hands out, one line each: "code" or "code:text".
struct Elements {
  std::vector<std::string> lines;
  int stop_after = -1;  // answer 0 after this many elements

  // Static so that it can be passed as a plain callback; self_data is the Elements object given to
  // the read call. What ptr means depends on the code: characters of length len for text, a
  // tagNFOID for a record id. For other codes ptr and len are left alone.
  static int Take(void* self_data, int32_t code, intptr_t ptr, intptr_t len) {
    auto& self = *static_cast<Elements*>(self_data);
    std::string line = std::to_string(code);
    if (code == text::kFifText)
      line += ":" + std::string(reinterpret_cast<const char*>(ptr), size_t(len));
    if (code == text::kFifRecordId)
      line += ":" + std::to_string(reinterpret_cast<const tagNFOID*>(ptr)->w[0]);
    self.lines.push_back(line);
    // The element is stored before the limit is tested, so the one that gets the zero answer is
    // kept. With stop_after 2 the sizes 1 and 2 give the answers 1 and 0, leaving two lines.
    return self.stop_after < 0 || int(self.lines.size()) < self.stop_after;
  }
};

// A failed call marks the test as failed but does not end it; the zeroed buffer keeps the returned
// string well defined.
std::string Uil(NfoInfobase infobase) {
  char text[kNfoLocatorBytes] = {};
  EXPECT_EQ(Nfo_GetUILA(infobase, text), 0) << Nfo_GetErrorA();
  return text;
}

TEST_F(ManagerSessionTest, ACannedInfobaseReadsAsElementStreams) {
  NfoInfobase infobase = nullptr;
  ASSERT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &infobase), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Nfo_GetInfobaseSession(infobase), session_);
  const char* descriptions[] = {"[include:[universe][fulltext]]"};
  NfoPage page = nullptr;
  NfoBinder binder = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(infobase, nullptr, 1, descriptions, &page, &binder), 0)
      << Nfo_GetErrorA();
  NfoCountRecord count{};
  count.size = sizeof count;
  ASSERT_EQ(Nfo_GetCount(page, &count), 0) << Nfo_GetErrorA();
  EXPECT_EQ(count.records, 3u);

  Elements all;
  // Each paragraph gives a "6" line and a "9", and a single "0" closes the record. Record two has
  // two paragraphs, so two such pairs stand before its "0".
  ASSERT_EQ(Nfo_ReadPageRecordsA(page, 0, 3, &Elements::Take, &all), 0) << Nfo_GetErrorA();
  EXPECT_EQ(all.lines, (std::vector<std::string>{"2:1", "6:Kelto canned record one.", "9", "0",  //
                                                 "2:2", "6:Second record,", "9",
                                                 "6:in two paragraphs.", "9", "0",  //
                                                 "2:3", "6:Third.", "9", "0"}));

  Elements one;
  // The position counts from zero while the ids start at 1, so position 2 is the record with id 3.
  ASSERT_EQ(Nfo_ReadPageRecordsA(page, 2, 1, &Elements::Take, &one), 0);
  EXPECT_EQ(one.lines, (std::vector<std::string>{"2:3", "6:Third.", "9", "0"}));

  // A zero answer stops the replay; that is no failure.
  Elements stopped;
  stopped.stop_after = 2;
  EXPECT_EQ(Nfo_ReadPageRecordsA(page, 0, 3, &Elements::Take, &stopped), 0);
  EXPECT_EQ(stopped.lines.size(), 2u);

  Elements past;
  // Position 3 equals the record count, the first value out of range. The fake plug refuses it
  // before it sends any text, so the callback must not run.
  EXPECT_EQ(Nfo_ReadPageRecordsA(page, 3, 1, &Elements::Take, &past), 2);
  EXPECT_TRUE(std::string(Nfo_GetErrorA()).starts_with("End of data.")) << Nfo_GetErrorA();
  EXPECT_TRUE(past.lines.empty());
  Nfo_DestroyBinder(binder);
  Nfo_CloseInfobase(infobase);
}

TEST_F(ManagerTest, ServerSessionsComeAtFirstUseStayForReopensAndGoWhenEmptyOrAtTheEnd) {
  RegisterPlugs({{"1:Fake A", "FakePlugA"}, {"2:Fake B", "FakePlugB"}});
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  NfoSession session = nullptr;
  ASSERT_EQ(Nfo_CreateSession(&session), 0);
  NfoInfobase a = nullptr, b = nullptr;
  ASSERT_EQ(Nfo_OpenInfobaseA(session, "canned.nfo", nullptr, &a), 0) << Nfo_GetErrorA();
  ASSERT_EQ(Nfo_OpenInfobaseA(session, "canned.nfo", nullptr, &b), 0);  // the same server session
  Nfo_CloseInfobase(a);
  Nfo_CloseInfobase(b);
  // An empty server session of the plug being opened on is taken again, not
  // released and made anew.
  ASSERT_EQ(Nfo_OpenInfobaseA(session, "canned.nfo", nullptr, &a), 0) << Nfo_GetErrorA();
  Nfo_CloseInfobase(a);
  // The next lookup of another plug releases the empty server session.
  ASSERT_EQ(Nfo_OpenInfobaseA(session, "<fakeb//>canned.nfo", nullptr, &b), 0) << Nfo_GetErrorA();
  // The last stop destroys the session with what it holds, then the plugs.
  Nfo_Terminate();
  // b was left open on purpose: the stop has to end its handle, and validating it afterwards must
  // answer 0.
  EXPECT_EQ(Nfo_Validate(b), 0);
  // Three opens on FakePlugA leave one session line. FakePlugB's session line comes after
  // FakePlugA's endsession, so its server session was not made in advance. The plugs stop in the
  // reverse order of their start.
  EXPECT_EQ(Log(),
            (std::vector<std::string>{Line("FakePlugA", "init"), Line("FakePlugB", "init"),
                                      Line("FakePlugA", "session"), Line("FakePlugA", "endsession"),
                                      Line("FakePlugB", "session"), Line("FakePlugB", "endsession"),
                                      Line("FakePlugB", "term"), Line("FakePlugA", "term")}));
}

TEST_F(ManagerSessionTest, AnErrorRaisedDeepInTheServerReachesTheLastError) {
  NfoInfobase infobase = nullptr;
  // The fake throws message 900 three calls down with the arguments 4096, 0, 0 and the path. They
  // reappear in the text below, whose last pair is the message number and the returned code.
  EXPECT_EQ(Nfo_OpenInfobaseA(session_, "deep-error.nfo", nullptr, &infobase), 1);
  EXPECT_STREQ(Nfo_GetErrorA(),
               "An error occurred while reading 4096 bytes at 0:0 in 'deep-error.nfo'.\n\n(900,1)");
  EXPECT_EQ(Nfo_OpenInfobaseA(session_, "missing.nfo", nullptr, &infobase), 5);
  EXPECT_STREQ(Nfo_GetErrorA(), "'missing.nfo' could not be opened.\n\n(903,5)");
}

TEST_F(ManagerSessionTest, TheServerPartChoosesThePlug) {
  struct Case {
    const char* name;
    int32_t result;
    const char* locator;  // Nfo_GetUILA after the open
  } cases[] = {
      {"canned.nfo", 0, "<.//>canned.nfo"},  // no server part: the local one
      {"<.//>canned.nfo", 0, "<.//>canned.nfo"},
      {"<fakeb//>canned.nfo", 0, "<fakeb//>canned.nfo"},  // the second plug's part
      {"<elsewhere//>canned.nfo", 5, nullptr},            // no plug serves it
      {"<.>canned.nfo", 5, nullptr},                      // only "<.//>" is the local server
      {"<./x/>canned.nfo", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NfoInfobase infobase = nullptr;
    // An assertion here ends the whole loop, so cases after the first wrong result are not tried.
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, c.name, nullptr, &infobase), c.result) << Nfo_GetErrorA();
    if (c.result == 0) {
      EXPECT_EQ(Uil(infobase), c.locator);
      Nfo_CloseInfobase(infobase);
    } else {
      // A missing infobase also returns 5, but with the plug's message 903. The text shows that
      // the locator was refused because of its server part and not for its path.
      EXPECT_STREQ(Nfo_GetErrorA(),
                   "This part of the server is currently unavailable.\n\n(7050,5)");
    }
  }
}

TEST_F(ManagerSessionTest, LinkFilesAreReplacedByTheirLocators) {
  auto write = [&](const char* name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the path is returned. Binary mode keeps the line ends exactly as given.
    std::ofstream((dir_ / name).string(), std::ios::binary) << text;
    return (dir_ / name).string();
  };
  // The capitals in the extension and the mixed case of the marker are deliberate: neither may
  // stop the link from being recognised.
  std::string inner = write("inner.NFL", "[Uil]\r\n<fakeb//>canned.nfo\r\n");
  // Covers a comment line before the marker, blanks after it, empty and blank lines, and spaces
  // around the locator. The target is itself a link, so it must be followed twice.
  std::string outer =
      write("outer.nfl", "; a link to a link\r\n[UIL]   \r\n\r\n  \t\r\n   " + inner + "  \r\n");
  std::string broken = write("broken.nfl", "no marker here\r\n");
  // A lone CR ends a line too, and a NUL ends the text.
  std::string bare_cr = write("bare.nfl", std::string("[UIL]\r<fakeb//>canned.nfo\rrest\n", 31));
  // The length must be given, since a string built from the bare literal would end at the NUL. It
  // is 6 for the marker line, 19 for the locator and 6 for the rest, 31 in all.
  std::string nul = write("nul.nfl", std::string("[UIL]\n<fakeb//>canned.nfo\0more\n", 31));
  NfoInfobase infobase = nullptr;
  ASSERT_EQ(Nfo_OpenInfobaseA(session_, outer.c_str(), nullptr, &infobase), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Uil(infobase), "<fakeb//>canned.nfo");
  Nfo_CloseInfobase(infobase);
  for (const std::string& link : {bare_cr, nul}) {
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, link.c_str(), nullptr, &infobase), 0)
        << link << Nfo_GetErrorA();
    EXPECT_EQ(Uil(infobase), "<fakeb//>canned.nfo") << link;
    Nfo_CloseInfobase(infobase);
  }
  // A file without a locator is no link: the name goes to the plug as it is.
  EXPECT_EQ(Nfo_OpenInfobaseA(session_, broken.c_str(), nullptr, &infobase), 5);
  // Message 903 is the fake plug's own and quotes the path it was given, which proves that the
  // link's name reached it unchanged.
  EXPECT_STREQ(Nfo_GetErrorA(), ("'" + broken + "' could not be opened.\n\n(903,5)").c_str());
}

TEST_F(ManagerSessionTest, HandlesThatAreNotLiveAreRefused) {
  NfoInfobase infobase = nullptr;
  ASSERT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &infobase), 0) << Nfo_GetErrorA();
  const char* descriptions[] = {""};
  NfoPage page = nullptr;
  NfoBinder binder = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(infobase, nullptr, 1, descriptions, &page, &binder), 0)
      << Nfo_GetErrorA();
  EXPECT_NE(Nfo_Validate(infobase), 0);
  EXPECT_EQ(Nfo_Validate(page), 0);  // a live handle of another kind

  NfoCountRecord count{};
  count.size = sizeof count;
  char uil[kNfoLocatorBytes];
  const std::string refused = "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(7002,1)";
  // Checks the code and the last error together; the 1 that ends the text is the same code.
  auto expect_refused = [&](int32_t result, const char* what) {
    EXPECT_EQ(result, 1) << what;
    EXPECT_EQ(Nfo_GetErrorA(), refused) << what;
  };
  // Foreign kinds and made-up values.
  expect_refused(Nfo_GetUILA(reinterpret_cast<NfoInfobase>(page), uil), "page as infobase");
  expect_refused(Nfo_GetCount(reinterpret_cast<NfoPage>(binder), &count), "binder as page");
  // This value was never handed out as a handle, so it has to be refused without being read
  // through as a pointer.
  expect_refused(Nfo_GetCount(reinterpret_cast<NfoPage>(uintptr_t(0x12345)), &count),
                 "made-up page");
  expect_refused(Nfo_GetUILA(nullptr, uil), "null infobase");
  // Stale handles of every kind: destroying a binder ends its pages, closing
  // an infobase its binders, destroying a session its infobases.
  Nfo_DestroyBinder(binder);
  expect_refused(Nfo_GetCount(page, &count), "page of a destroyed binder");
  Nfo_DestroyBinder(binder);  // twice: nothing
  const char* more[] = {""};
  NfoPage page2 = nullptr;
  NfoBinder binder2 = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(infobase, nullptr, 1, more, &page2, &binder2), 0);
  // binder2 and page2 are not destroyed first, so the check on page2 below tests that the close
  // reaches down through the binder.
  Nfo_CloseInfobase(infobase);
  EXPECT_EQ(Nfo_Validate(infobase), 0);
  expect_refused(Nfo_GetUILA(infobase, uil), "closed infobase");
  expect_refused(Nfo_GetCount(page2, &count), "page of a closed infobase");
  Nfo_CloseInfobase(infobase);

  NfoSession other = nullptr;
  ASSERT_EQ(Nfo_CreateSession(&other), 0);
  ASSERT_EQ(Nfo_OpenInfobaseA(other, "canned.nfo", nullptr, &infobase), 0);
  Nfo_DestroySession(other);
  EXPECT_EQ(Nfo_Validate(infobase), 0);
  // This call returns a handle and no error code, so a stale infobase shows as null.
  EXPECT_EQ(Nfo_GetInfobaseSession(infobase), nullptr);
  expect_refused(Nfo_OpenInfobaseA(other, "canned.nfo", nullptr, &infobase), "destroyed session");
  Nfo_DestroySession(other);
}

TEST_F(ManagerSessionTest, CallsAreRefusedWhileAnAsynchronousQueryExists) {
  NfoInfobase infobase = nullptr;
  ASSERT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &infobase), 0) << Nfo_GetErrorA();
  const char* descriptions[] = {""};
  NfoPage page = nullptr;
  NfoBinder binder = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(infobase, nullptr, 1, descriptions, &page, &binder), 0);
  // The plug the manager loaded, reached through the module loader.
  sys::ModuleHandle plug = sys::LoadModule("FakePlugA");
  ASSERT_NE(plug, nullptr);
  auto set_running = sys::BindExport<void (*)(int32_t)>(plug, "FakePlug_SetQueryRunning");
  ASSERT_NE(set_running, nullptr);
  // Sets just the flag in the plug; no worker or query is started. It works because this is the
  // same loaded module the manager uses, with the same process state.
  set_running(1);
  const std::string refused =
      "Access to server denied during interactive query.  Finish the current query and try "
      "again.\n\n(4011,3)";
  NfoCountRecord count{};
  count.size = sizeof count;
  EXPECT_EQ(Nfo_GetCount(page, &count), 3);
  EXPECT_EQ(Nfo_GetErrorA(), refused);
  NfoInfobase second = nullptr;
  // The flag belongs to the plug's process state and not to a binder, so an open that has nothing
  // to do with the page is refused as well.
  EXPECT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &second), 3);
  EXPECT_EQ(Nfo_GetErrorA(), refused);
  // Must come before the calls below, which would otherwise be refused too. The count that then
  // succeeds shows that a refusal leaves the page usable.
  set_running(0);
  EXPECT_EQ(Nfo_GetCount(page, &count), 0) << Nfo_GetErrorA();
  // Gives back the test's own load of the plug; set_running must not be called after this.
  sys::FreeModule(plug);
  Nfo_CloseInfobase(infobase);
}

}  // namespace
}  // namespace kelto::mgr
