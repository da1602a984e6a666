// The Document window under the offscreen platform: created, sized,
// focused and destroyed; keys, batched typing and clicks reaching the host
// in the order they came.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "controls/document/document.h"
#include "controls/tests/toolkit.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ui;

struct Event {
  int32_t code;
  intptr_t a, b;
  std::string text;  // event 14's bytes; "vk,down,repeat" for 13 and 15
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.code << " " << e.a << " " << e.b << " '" << e.text << "'}";
}

std::vector<Event> g_events;

intptr_t Record(intptr_t user, int32_t code, intptr_t a, intptr_t b) {
  EXPECT_EQ(user, 77);
  Event e{code, a, b, {}};
  if (code == kDocEventChars) {
    e.text.assign(reinterpret_cast<const char*>(a), static_cast<size_t>(b));
    e.a = 0;
  } else if (code == kDocEventKeyDown || code == kDocEventKeyUp) {
    const auto* k = reinterpret_cast<const DocKeyData*>(a);
    e.text = std::to_string(k->virtual_key) + "," + std::to_string(k->down) + "," + std::to_string(k->repeat);
    e.a = 0;
  }
  g_events.push_back(e);
  return 0;
}

class DocumentWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartToolkit();  // a Document measures its font as it is made
    ASSERT_TRUE(Document_RegisterClass(nullptr));
  }
  static void TearDownTestSuite() { Document_UnregisterClass(nullptr); }
  void SetUp() override { g_events.clear(); }
  void TearDown() override {
    if (doc_ && IsWindow(doc_)) DestroyWindow(doc_);
    Drain();
  }
  HWND Make(DWORD style) {
    doc_ = CreateWindowEx(0, kDocumentClass, "doc", style, 10, 10, 300, 200, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(doc_, nullptr);
    return doc_;
  }
  static void Drain() {
    MSG m;
    for (int i = 0; i < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessage(&m);
  }
  HWND doc_ = nullptr;
};

TEST_F(DocumentWindowTest, CreatedSizedFocusedAndDestroyed) {
  HWND hwnd = Make(WS_OVERLAPPEDWINDOW | WS_VSCROLL | WS_VISIBLE);
  DocumentInstance* doc = Doc_Instance(hwnd);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->window, hwnd);
  ASSERT_NE(doc->pool, nullptr);
  EXPECT_EQ(doc->zoom, 120);
  EXPECT_EQ(doc->zoomed_ppi_x, doc->ppi_x * 120 / 100);
  EXPECT_EQ(doc->zoomed_ppi_y, doc->ppi_y * 120 / 100);
  EXPECT_EQ(doc->gutter, doc->ppi_x / 4);
  EXPECT_EQ(doc->scroll_step_y, doc->zoomed_ppi_y / 8);
  EXPECT_EQ(doc->dc_uses, 0);  // the DC was given back
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(doc->client_width, client.right);
  EXPECT_EQ(doc->client_height, client.bottom);
  int low = -1, high = -1;
  ASSERT_TRUE(GetScrollRange(hwnd, SB_VERT, &low, &high));
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 0x4000);

  // The handler hears the ranges and positions at once.
  Document_SetEventHandler(hwnd, Record, 77);
  EXPECT_EQ(g_events, (std::vector<Event>{{5, 0, 0x4000, ""}, {7, 0, 0, ""}, {11, 0, 0, ""},
                                          {8, 0, 0x4000, ""}, {10, 0, 0, ""}, {12, 0, 0, ""}}));
  ControlEventHandler installed = nullptr;
  EXPECT_EQ(Document_GetEventHandler(hwnd, &installed), 77);
  EXPECT_EQ(installed, &Record);

  // Sized: the client size and the view follow.
  MoveWindow(hwnd, 10, 10, 500, 400, TRUE);
  Drain();
  GetClientRect(hwnd, &client);
  EXPECT_EQ(doc->client_width, client.right);
  EXPECT_EQ(doc->client_height, client.bottom);
  EXPECT_EQ(doc->view.right - doc->view.left, client.right);
  EXPECT_EQ(doc->view.bottom - doc->view.top, client.bottom);

  // Focus: the caret at the start of the empty record, events 1 and 2 (the
  // window took the focus when it was made).
  SetFocus(nullptr);
  g_events.clear();
  SetFocus(hwnd);
  EXPECT_TRUE(doc->state & kDocFocused);
  POINT caret{};
  GetCaretPos(&caret);
  EXPECT_EQ(caret.x, doc->gutter);
  EXPECT_EQ(caret.y, 0);
  SetFocus(nullptr);
  EXPECT_FALSE(doc->state & kDocFocused);
  EXPECT_EQ(g_events, (std::vector<Event>{{1, 0, 0, ""}, {2, 0, 0, ""}}));
  EXPECT_EQ(SendMessage(hwnd, WM_GETDLGCODE, 0, 0), 4);

  // Painted: the whole client area in the window colour.
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
  PixelView view{};
  ASSERT_TRUE(GetWindowPixels(hwnd, &view));
  const COLORREF window = GetSysColor(COLOR_WINDOW);
  const uint32_t want = 0xFF000000u | (GetRValue(window) << 16) | (GetGValue(window) << 8) | GetBValue(window);
  int wrong = 0;
  for (int y = view.client.top; y < view.client.bottom; ++y)
    for (int x = view.client.left; x < view.client.right; ++x)
      wrong += view.pixels[y * view.stride + x] != want;
  EXPECT_EQ(wrong, 0);

  DestroyWindow(hwnd);
  EXPECT_FALSE(IsWindow(hwnd));
  doc_ = nullptr;
}

TEST_F(DocumentWindowTest, QueuedCharactersArriveAsOneBatch) {
  HWND hwnd = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  Document_SetEventHandler(hwnd, Record, 77);
  struct Case {
    std::vector<std::pair<char, int>> chars;  // character, repeat count
    std::vector<std::string> batches;
  } cases[] = {
      {{{'a', 1}, {'b', 1}, {'c', 1}}, {"abc"}},
      {{{'x', 3}, {'\x01', 1}, {'\t', 1}}, {"xxx\t"}},  // repeats; control bytes but tab dropped
      {{{'a', 1}, {'\b', 1}, {'b', 1}}, {"a", "\b", "b"}},  // a backspace reports, then itself
  };
  for (const Case& c : cases) {
    g_events.clear();
    for (const auto& [ch, repeat] : c.chars)
      PostMessage(hwnd, WM_CHAR, static_cast<unsigned char>(ch), MAKELPARAM(repeat, 0));
    Drain();
    std::vector<std::string> got;
    for (const Event& e : g_events) {
      EXPECT_EQ(e.code, kDocEventChars);
      got.push_back(e.text);
    }
    EXPECT_EQ(got, c.batches);
  }
  // A batch fills at 128 bytes.
  g_events.clear();
  PostMessage(hwnd, WM_CHAR, 'z', MAKELPARAM(130, 0));
  Drain();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].text, std::string(128, 'z'));
  EXPECT_EQ(g_events[1].text, "zz");
}

TEST_F(DocumentWindowTest, KeysCharactersAndClicksReachTheHostInOrder) {
  HWND hwnd = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  Document_SetEventHandler(hwnd, Record, 77);
  SetFocus(nullptr);  // so that the click takes it
  g_events.clear();
  PostMessage(hwnd, WM_KEYDOWN, 'A', MAKELPARAM(1, 30));
  PostMessage(hwnd, WM_CHAR, 'a', MAKELPARAM(1, 30));
  PostMessage(hwnd, WM_CHAR, 'b', MAKELPARAM(1, 48));
  PostMessage(hwnd, WM_KEYUP, 'A', MAKELPARAM(1, 30));
  PostMessage(hwnd, WM_CHAR, 'c', MAKELPARAM(1, 46));
  PostMessage(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 20));
  PostMessage(hwnd, WM_CHAR, 'd', MAKELPARAM(1, 32));  // typed while the button is down
  PostMessage(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(40, 20));
  PostMessage(hwnd, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(40, 20));
  Drain();
  EXPECT_EQ(g_events, (std::vector<Event>{{13, 0, 0, "65,1,1"},
                                          {14, 0, 2, "ab"},
                                          {15, 0, 0, "65,0,1"},
                                          {14, 0, 1, "c"},
                                          {1, 0, 0, ""},  // the button takes the focus
                                          {14, 0, 1, "d"},
                                          {3, 0, 0, ""},
                                          {4, 0, static_cast<intptr_t>(MK_LBUTTON), ""}}));
  DocumentInstance* doc = Doc_Instance(hwnd);
  EXPECT_FALSE(doc->state & kDocDragging);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_FALSE(doc->display & kDocKeyHeld);
}

// A reader of no text at all: Nfo_ReadFif answers it as damaged or empty
// text, and either way the view holds one record made from it.
struct EmptyReader {
  mgr::NfoFifReader reader{[](mgr::NfoFifReader*, uint8_t*, int32_t) { return int32_t{0}; }};
};

TEST_F(DocumentWindowTest, AWindowWithoutAPageShowsOneEmptyRecordUntilStoredTextReplacesIt) {
  HWND hwnd = Make(WS_OVERLAPPEDWINDOW);
  DocumentInstance* doc = Doc_Instance(hwnd);
  ASSERT_EQ(doc->records.size(), 1u);
  DocRecord* empty = doc->records.front().get();
  EXPECT_EQ(empty->Text(), "\x0c");
  EXPECT_EQ(doc->first_visible, empty);
  // The empty record was laid out in the library's default format.
  ASSERT_NE(doc->fonts.current, nullptr);
  EXPECT_EQ(doc->fonts.current->format.point_size, 200);
  EXPECT_TRUE(empty->flags & kRecLaidOut);
  EXPECT_GT(empty->height, 0);

  EmptyReader reader;
  EXPECT_EQ(Document_SetFif(hwnd, &reader.reader), kCtlOk);
  ASSERT_EQ(doc->records.size(), 1u);
  EXPECT_EQ(doc->records.front()->page_index, 0u);
  EXPECT_EQ(doc->first_visible, doc->records.front().get());
  EXPECT_EQ(doc->dc_uses, 0);
  EXPECT_EQ(Document_SetFif(hwnd, nullptr), kCtlFailed);
}

}  // namespace
}  // namespace kelto::ctl
