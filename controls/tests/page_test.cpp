// A Document attached to a binder page of the manager (its fake plug
// serves the records): the manager calls of attaching and detaching in
// their order, failures that leave the window detached, the page's events
// shifting the loaded records' indices, the page description, the record
// set mode, and scrolling from outside.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/core/lang_service.h"
#include "controls/core/library.h"
#include "controls/document/doc_page.h"
#include "controls/tests/doc_fixture.h"
#include "lib/uiutil/uiutil.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ctl::testing;
using namespace kelto::ui;

// The manager calls the Document makes, logged; the page's counts and
// records come from the real manager and its fake plug.
struct FakeManager {
  std::vector<std::string> log;
  mgr::NfoInfobase infobase = nullptr;  // what the page's infobase is
  int32_t fail_page_events = 0;
  int32_t count_override = -1;  // a page count in place of the plug's
  DocPageEventProc page_handler = nullptr;
  void* page_data = nullptr;
  std::string changed;  // the description last sent
};
FakeManager* g_fake = nullptr;
int g_token_ib = 0, g_token_page = 0;

const DocPageCalls kLogged{
    [](mgr::NfoPage) {
      g_fake->log.push_back("page infobase");
      return g_fake->infobase;
    },
    [](mgr::NfoInfobase, uint32_t mask, DocInfobaseEventProc, void*, void** reg) {
      g_fake->log.push_back(mask == 0xFFFFFFFF ? "register infobase events" : "register some events");
      *reg = &g_token_ib;
      return int32_t{0};
    },
    [](void* reg) { g_fake->log.push_back(reg == &g_token_ib ? "unregister infobase events" : "unregister ?"); },
    [](mgr::NfoPage, DocPageEventProc handler, void* data, void** reg) {
      g_fake->log.push_back("register page events");
      if (g_fake->fail_page_events) return g_fake->fail_page_events;
      g_fake->page_handler = handler;
      g_fake->page_data = data;
      *reg = &g_token_page;
      return int32_t{0};
    },
    [](void* reg) {
      g_fake->log.push_back(reg == &g_token_page ? "unregister page events" : "unregister ?");
      g_fake->page_handler = nullptr;
    },
    [](mgr::NfoPage page, mgr::NfoCountRecord* count) {
      g_fake->log.push_back("count " + std::to_string(count->size));
      const int32_t rc = Nfo_GetCount(page, count);
      if (rc == 0 && g_fake->count_override >= 0) count->records = static_cast<uint32_t>(g_fake->count_override);
      return rc;
    },
    [](mgr::NfoPage, const char* description) {
      g_fake->changed = description;
      return int32_t{0};
    },
};

class PageTest : public DocFixture {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\ClientPlugs", "1:Fake A", "FakePlugA"));
    uiutil::UiLib_AttachLibrary();
    resources_ = sys::LoadModule("KtcENU4.dll");
    uiutil::UiLib_SetResourceModule(resources_);
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0);
    LangService_InitList();
    g_fake = &fake_;
    Doc_SetPageCalls(&kLogged);
    DocFixture::SetUp();
    Doc_ReleaseDC(*doc_);  // the exports take the DC themselves
    doc_->view = {0, 0, kWidth, kHeight};
    doc_->client_width = kWidth;
    doc_->client_height = kHeight;
  }
  void TearDown() override {
    Document_SetBinderPage(hwnd_, nullptr);
    DocFixture::TearDown();
    for (auto& [binder, ib] : opened_) {
      Nfo_DestroyBinder(binder);
      Nfo_CloseInfobase(ib);
    }
    Doc_SetPageCalls(nullptr);
    g_fake = nullptr;
    LangService_ReleaseAll();
    Nfo_DestroySession(session_);
    Nfo_Terminate();
    uiutil::UiLib_SetResourceModule(nullptr);
    uiutil::UiLib_DetachLibrary();
    sys::FreeModule(resources_);
  }
  mgr::NfoPage OpenPage(const char* name) {
    mgr::NfoInfobase ib = nullptr;
    EXPECT_EQ(Nfo_OpenInfobaseA(session_, name, nullptr, &ib), 0) << Nfo_GetErrorA();
    const char* description = "";
    mgr::NfoPage page = nullptr;
    mgr::NfoBinder binder = nullptr;
    EXPECT_EQ(Nfo_CreateBinderA(ib, "", 1, &description, &page, &binder), 0) << Nfo_GetErrorA();
    opened_.push_back({binder, ib});
    fake_.infobase = ib;
    return page;
  }
  std::vector<uint32_t> Indices() const {
    std::vector<uint32_t> v;
    for (const auto& r : doc_->records) v.push_back(r->page_index);
    return v;
  }
  void Fire(int32_t event, int32_t a, int32_t b) {
    ASSERT_NE(fake_.page_handler, nullptr);
    fake_.page_handler(fake_.page_data, event, a, b);
  }
  static void Drain() {
    MSG m;
    for (int i = 0; i < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessage(&m);
  }

  kelto::testing::TempDir dir_{"kelto_page"};
  kelto::testing::ScopedEnv env_;
  sys::ModuleHandle resources_ = nullptr;
  mgr::NfoSession session_ = nullptr;
  std::vector<std::pair<mgr::NfoBinder, mgr::NfoInfobase>> opened_;
  FakeManager fake_;
};

TEST_F(PageTest, AttachingAndDetachingCallTheManagerInOrderAndShowThePagesRecords) {
  mgr::NfoPage page = OpenPage("canned.nfo");
  ASSERT_EQ(Document_SetBinderPage(hwnd_, page), kCtlOk) << KtCtrl_GetErrorA();
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"page infobase", "register infobase events",
                                                 "register page events", "count 36"}));
  EXPECT_EQ(Document_GetBinderPage(hwnd_), page);
  EXPECT_EQ(Document_GetInfobase(hwnd_), fake_.infobase);
  EXPECT_EQ(doc_->page_records, 3u);
  // The view holds every record of the short page, laid out one below the
  // other.
  ASSERT_EQ(Indices(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(doc_->records.front()->Text(), "Kelto canned record one.\x0e\x0c");
  int32_t top = 0;
  for (const auto& r : doc_->records) {
    EXPECT_TRUE(r->flags & kRecLaidOut);
    EXPECT_EQ(Doc_RecordTop(*doc_, *r), top);
    top += r->height;
  }
  EXPECT_EQ(doc_->dc_uses, 0);

  // Another page replaces it: the old registrations go first.
  fake_.log.clear();
  mgr::NfoPage second = OpenPage("second.nfo");
  ASSERT_EQ(Document_SetBinderPage(hwnd_, second), kCtlOk);
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"unregister infobase events", "unregister page events",
                                                 "page infobase", "register infobase events",
                                                 "register page events", "count 36"}));
  EXPECT_EQ(Indices(), (std::vector<uint32_t>{0}));

  fake_.log.clear();
  ASSERT_EQ(Document_SetBinderPage(hwnd_, nullptr), kCtlOk);
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"unregister infobase events", "unregister page events"}));
  EXPECT_EQ(Document_GetBinderPage(hwnd_), nullptr);
  ASSERT_EQ(doc_->records.size(), 1u);
  EXPECT_EQ(doc_->records.front()->Text(), "\x0c");
}

TEST_F(PageTest, AFailedAttachUndoesItsRegistrationsAndLeavesTheWindowDetached) {
  mgr::NfoPage page = OpenPage("canned.nfo");
  fake_.fail_page_events = 3;
  EXPECT_NE(Document_SetBinderPage(hwnd_, page), kCtlOk);
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"page infobase", "register infobase events",
                                                 "register page events", "unregister infobase events"}));
  EXPECT_EQ(Document_GetBinderPage(hwnd_), nullptr);
  EXPECT_EQ(Document_GetInfobase(hwnd_), nullptr);

  // An infobase whose language module is missing: message 125, nothing
  // attached, both registrations undone.
  fake_.fail_page_events = 0;
  fake_.log.clear();
  mgr::NfoPage nolang = OpenPage("nolang.nfo");
  EXPECT_EQ(Document_SetBinderPage(hwnd_, nolang), kCtlFailed);
  EXPECT_STREQ(KtCtrl_GetErrorA(), uiutil::Res_LoadString(125));
  EXPECT_EQ(Document_GetBinderPage(hwnd_), nullptr);
  EXPECT_EQ(fake_.log.back(), "unregister page events");
  ASSERT_EQ(doc_->records.size(), 1u);
}

TEST_F(PageTest, PageEventsShiftTheLoadedRecordsIndices) {
  mgr::NfoPage page = OpenPage("canned.nfo");
  ASSERT_EQ(Document_SetBinderPage(hwnd_, page), kCtlOk);
  ASSERT_EQ(Indices(), (std::vector<uint32_t>{0, 1, 2}));
  const DocRecord* first = doc_->records.front().get();
  // Two records inserted before the first visible one: the loaded ones
  // move up by two and stay loaded.
  Fire(kPageInserted, 0, 2);
  EXPECT_EQ(Indices(), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(doc_->records.front().get(), first);
  EXPECT_EQ(doc_->page_records, 5u);
  // The two removed again: back where they were.
  Fire(kPageRemoved, 0, 2);
  EXPECT_EQ(Indices(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(doc_->page_records, 3u);
  // Every record removed: an empty page showing one empty record.
  Fire(kPageRemoved, 0, 3);
  EXPECT_TRUE(doc_->empty_page);
  EXPECT_EQ(doc_->page_records, 1u);
  ASSERT_EQ(doc_->records.size(), 1u);
  EXPECT_EQ(doc_->records.front()->Text(), "\x0c");
  // Records arriving in the empty page are read from it.
  Fire(kPageInserted, 0, 3);
  EXPECT_FALSE(doc_->empty_page);
  EXPECT_EQ(doc_->page_records, 3u);
  EXPECT_EQ(Indices(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(doc_->records.front()->Text(), "Kelto canned record one.\x0e\x0c");
  // A reset reads the count again; the page's destruction detaches.
  fake_.log.clear();
  Fire(kPageReset, 0, 0);
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"count 36"}));
  EXPECT_EQ(Indices(), (std::vector<uint32_t>{0, 1, 2}));
  fake_.log.clear();
  Fire(kPageDestroyed, 0, 0);
  EXPECT_EQ(Document_GetBinderPage(hwnd_), nullptr);
  EXPECT_EQ(fake_.log, (std::vector<std::string>{"unregister infobase events", "unregister page events"}));
}

TEST_F(PageTest, RemovingRecordsNothingHoldsDropsThemAndKeepsTheViewStill) {
  mgr::NfoPage page = OpenPage("canned.nfo");
  ASSERT_EQ(Document_SetBinderPage(hwnd_, page), kCtlOk);
  ASSERT_EQ(Indices(), (std::vector<uint32_t>{0, 1, 2}));
  // The view scrolled to the last record, the caret in it: the first two
  // are loaded above the view and nothing holds them.
  DocRecord* last = doc_->records.back().get();
  const int32_t top = Doc_RecordTop(*doc_, *last);
  doc_->view.top = top;
  doc_->view.bottom = top + kHeight;
  Doc_UpdateVisible(*doc_);
  doc_->caret_end = doc_->anchor_end = doc_->caret_record = last;
  ASSERT_EQ(doc_->first_visible, last);
  struct Case {
    int32_t index, count;
    std::vector<uint32_t> left;
  };
  // The middle one, then the first: each goes from the view, the shown
  // record keeps its place on screen and its index follows.
  for (const Case& c : {Case{1, 1, {0, 1}}, Case{0, 1, {0}}}) {
    Fire(kPageRemoved, c.index, c.count);
    EXPECT_EQ(Indices(), c.left) << c.index;
    EXPECT_EQ(doc_->records.back().get(), last);
    EXPECT_EQ(Doc_RecordTop(*doc_, *last), top) << c.index;
  }
  // An event for indices past the end removes nothing: the page keeps its
  // record and its count.
  Fire(kPageRemoved, 7, 3);
  EXPECT_EQ(Indices(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(Doc_RecordTop(*doc_, *last), top);
  EXPECT_EQ(doc_->page_records, 1u);
  EXPECT_FALSE(doc_->empty_page);
}

TEST_F(PageTest, TheDescriptionFollowsTheRecordSetMode) {
  const std::string whole = "[include:[partition][universe][fulltext][highlight][tag][isreconciled]]";
  char buffer[10];
  EXPECT_EQ(Document_GetBinderPageDescriptionA(hwnd_, sizeof buffer, buffer), int32_t(whole.size() + 1));
  EXPECT_EQ(std::string(buffer), whole.substr(0, 9));
  EXPECT_EQ(Document_GetBinderPageDescriptionA(hwnd_, 0, nullptr), int32_t(whole.size() + 1));

  mgr::NfoPage page = OpenPage("canned.nfo");
  ASSERT_EQ(Document_SetBinderPage(hwnd_, page), kCtlOk);
  // The current mode sends nothing; another sends its description.
  EXPECT_EQ(Document_SetViewRecords(hwnd_, 1), kCtlOk);
  EXPECT_TRUE(fake_.changed.empty());
  EXPECT_EQ(Document_SetViewRecords(hwnd_, 3), kCtlOk);
  EXPECT_EQ(fake_.changed, "[include:[partition][tagged][fulltext][highlight][tag][isreconciled]]");
  EXPECT_EQ(Document_GetViewRecords(hwnd_), 3);
  EXPECT_TRUE(doc_->display & kDocUpdate);  // restored
}

TEST_F(PageTest, ThumbPositionsGoToTheirRecordsAndStepsArePosted) {
  struct Case {
    int32_t records;
    int32_t position;
    uint32_t index;
  };
  for (const Case& c : {Case{10, 0x4000, 9}, Case{2, 0x2000, 0}, Case{2, 0x4000, 1}, Case{10, 0, 0}}) {
    fake_.count_override = c.records;
    mgr::NfoPage page = OpenPage("canned.nfo");
    ASSERT_EQ(Document_SetBinderPage(hwnd_, page), kCtlOk);
    Document_VScroll(hwnd_, 4, c.position);
    ASSERT_NE(doc_->caret_end, nullptr);
    EXPECT_EQ(doc_->caret_end->page_index, c.index) << c.records << " at " << c.position;
  }
  // A line step returns before the view moves; the posted message moves it.
  fake_.count_override = 10;
  ASSERT_EQ(Document_SetBinderPage(hwnd_, OpenPage("canned.nfo")), kCtlOk);
  Drain();
  const int32_t before = doc_->view.top;
  Document_VScroll(hwnd_, 1, 0);
  EXPECT_EQ(doc_->view.top, before);
  Drain();
  EXPECT_EQ(doc_->view.top, before + doc_->zoomed_ppi_y / 4);
}

std::vector<intptr_t> g_cursor_kinds;
intptr_t g_cursor_answer = 0;
intptr_t CursorHost(intptr_t, int32_t event, intptr_t a, intptr_t) {
  if (event == kDocEventSetCursor) g_cursor_kinds.push_back(a);
  return event == kDocEventSetCursor ? g_cursor_answer : 0;
}

TEST_F(PageTest, MouseMovesAskTheHostForTheCursorOverTextLinksAndElsewhere) {
  static LinkRecord link{};
  link.size = sizeof link;
  Doc_GetDC(*doc_);
  Add({Text("plain "), {kFifLink, reinterpret_cast<intptr_t>(&link), 0}, Text("linked"), {kFifLink, 0, 0}});
  Doc_ReleaseDC(*doc_);
  Document_SetEventHandler(hwnd_, CursorHost, 0);
  auto move = [&](int x, int y) {
    SendMessage(hwnd_, WM_MOUSEMOVE, 0, static_cast<LPARAM>((y << 16) | (x & 0xFFFF)));
  };
  const int32_t g = doc_->gutter;
  g_cursor_kinds.clear();
  Doc_GetDC(*doc_);
  const int32_t in_link = g + Width("plain li");
  Doc_ReleaseDC(*doc_);
  move(g + 2, 5);        // text
  move(in_link, 5);      // the link
  move(g + 2, 300);      // below the text
  EXPECT_EQ(g_cursor_kinds, (std::vector<intptr_t>{1, 3, 0}));
  // A host that answers keeps its own shape: the control sets none.
  g_cursor_answer = 1;
  move(in_link, 5);
  g_cursor_answer = 0;
  EXPECT_EQ(g_cursor_kinds.back(), 3);
  Document_SetEventHandler(hwnd_, nullptr, 0);
}

}  // namespace
}  // namespace kelto::ctl
