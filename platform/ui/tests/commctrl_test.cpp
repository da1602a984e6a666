// Common controls: tooltips (tools, subclassed and relayed mouse input, the
// tip placed through WM_WINDOWPOSCHANGING, callback texts) and the header
// control (items, layout, divider tracking and its notifications, clicks).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui::testing {
namespace {

// Drives the common controls with window messages and synthetic Qt mouse and key events, then
// checks their answers, their pixels and what they tell their parent. Apart from the image list
// test, which works on bitmaps alone, a test makes a top window, puts a control in it, hooks the
// parent's WM_NOTIFY with On, sends input and calls Drain so that queued events run before the
// checks. Notification codes and tracked widths pile up in the fixture until a test clears them.
// Handlers sit in the shared Recorder, so tests whose handlers hold references to locals empty it
// before they return.
class CommCtrlTest : public UiTest {
 protected:
  // WM_NOTIFY of the parent: its code, kept as it arrives (the record does
  // not outlive the message).
  void HearNotifications(HWND parent, std::function<LRESULT(const NMHDR*)> answer = nullptr) {
    // The lambda keeps its own copy of answer, so a temporary may be passed in. pitem is read only
    // for the three tracking codes, because other notifications may carry a different record
    // behind the same header. Hooking the same parent again puts the new handler in place of the
    // old one, which the divider test uses to change the answer midway.
    On(parent, WM_NOTIFY, [this, answer](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
      const auto* nm = reinterpret_cast<const NMHDR*>(l);
      codes_.push_back(nm->code);
      if (nm->code == HDN_TRACK || nm->code == HDN_ENDTRACK || nm->code == HDN_BEGINTRACK) {
        widths_.push_back(reinterpret_cast<const NMHEADER*>(l)->pitem->cxy);
      }
      return answer ? answer(nm) : 0;
    });
  }
  // Codes in order of arrival, from the moment HearNotifications is called. Nothing empties the
  // list by itself, so a later check sees the earlier codes too unless the test clears it.
  std::vector<UINT> codes_;
  // Item widths at the start, the steps and the end of a divider drag. It has fewer entries than
  // codes_ and does not line up with it index by index.
  std::vector<int> widths_;

  // Hovering: no button changed and none held. The point is in the top window's coordinates even
  // when a child is the target, so a child at (10, 10) sees (30, 15) as (20, 5).
  static void Move(HWND top, QPoint p) {
    MouseEvent(top, QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton);
  }
  static void Press(HWND top, QPoint p) {
    MouseEvent(top, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
  }
  // In Qt a move names no changed button; the drag shows only in the held buttons. Passing
  // LeftButton as the changed one would not look like a real move.
  static void Drag(HWND top, QPoint p) {
    MouseEvent(top, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
  }
  // The released button is named as the changed one but is already gone from the held ones, as Qt
  // reports a release.
  static void Release(HWND top, QPoint p) {
    MouseEvent(top, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
  }
};

// Gives a tooltip owned by `owner` that needs no waiting: with the initial delay at zero a tip is
// up as soon as the mouse message has been handled. A failed creation is only recorded, and the
// null handle still goes back to the caller.
HWND MakeTip(HWND owner, DWORD style = TTS_ALWAYSTIP | TTS_NOPREFIX) {
  HWND tip = CreateWindowEx(0, TOOLTIPS_CLASS, nullptr, style, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr, nullptr);
  EXPECT_NE(tip, nullptr);
  SendMessage(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 0);  // show at once: no timer in the test
  return tip;
}

// Fills the record both for adding a tool and for asking about one. When asking, hwnd and id name
// the tool and `text` is the buffer that takes the answer; when adding, it may also be
// LPSTR_TEXTCALLBACK or a resource number in pointer form. The cast is there because the field is
// not const, so a literal may be passed only where the control just reads it.
TOOLINFO Tool(HWND hwnd, UINT_PTR id, RECT r, const char* text, UINT flags = TTF_SUBCLASS) {
  TOOLINFO ti{};
  ti.cbSize = sizeof ti;
  ti.uFlags = flags;
  ti.hwnd = hwnd;
  ti.uId = id;
  ti.rect = r;
  ti.lpszText = const_cast<char*>(text);
  return ti;
}

// The tip's procedure before the test's subclass, and where the subclass
// puts the tip.
WNDPROC g_tip_proc = nullptr;
// A negative x means the tip is left where the control puts it. It is a global because a plain
// window procedure cannot capture anything, so its value outlives a test and has to be set before
// use.
POINT g_place{-1, -1};
// Stands in front of the tooltip's own procedure and changes the proposed place before the move
// happens. Everything except the hit test goes on to g_tip_proc, which must hold the earlier
// procedure by then.
LRESULT PlaceTip(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The tip lets the mouse through to the window under it. Otherwise a tip placed under the
  // pointer would take the mouse from its own tool.
  if (message == WM_NCHITTEST) return HTTRANSPARENT;
  if (message == WM_WINDOWPOSCHANGING) {
    auto* pos = reinterpret_cast<WINDOWPOS*>(lparam);
    // With SWP_NOMOVE the x and y fields mean nothing, so they are left alone for calls that only
    // size, show or hide the tip.
    if (!(pos->flags & SWP_NOMOVE) && g_place.x >= 0) {
      pos->x = g_place.x;
      pos->y = g_place.y;
    }
  }
  return CallWindowProc(g_tip_proc, hwnd, message, wparam, lparam);
}

// The tool is the strip from (0, 0) to (200, 20) in a child whose corner is at (10, 10) in the top
// window. So (30, 15) is child point (20, 5), inside the tool, and (30, 60) is (20, 50), below it
// but still in the child. The test goes in, out, in again and presses, and checks the tip after
// each.
TEST_F(CommCtrlTest, ASubclassedToolShowsItsTipWhereTheTipsSubclassPutsItAndHidesOnLeaving) {
  HWND top = Make();
  HWND child = Make(WS_CHILD | WS_VISIBLE, top, kClass, {10, 10, 210, 110});
  // Kept to show both ends of the subclassing: the procedure must differ once a TTF_SUBCLASS tool
  // is added and be this one again after the last tool goes.
  const LONG_PTR child_proc = GetWindowLongPtr(child, GWLP_WNDPROC);
  HWND tip = MakeTip(top);
  made_.push_back(tip);
  EXPECT_TRUE(GetWindowLongPtr(tip, GWL_STYLE) & WS_POPUP);
  g_tip_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(tip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PlaceTip)));
  // Placing is off for the first showing, so the control's own choice of position can be measured.
  g_place = POINT{-1, -1};
  HearNotifications(child);

  TOOLINFO line = Tool(child, 7, {0, 0, 200, 20}, "A line too long for its window");
  ASSERT_TRUE(SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&line)));
  EXPECT_EQ(SendMessage(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  EXPECT_NE(GetWindowLongPtr(child, GWLP_WNDPROC), child_proc);  // the tooltip watches it

  // Into the tool: the tip shows under the pointer, sized to its text.
  Move(top, QPoint(30, 15));
  Drain();
  ASSERT_TRUE(IsWindowVisible(tip));
  POINT cursor;
  // The expected place comes from the cursor as it is now, not from fixed numbers: the tip's left
  // edge is at the pointer and its top 20 pixels lower.
  GetCursorPos(&cursor);
  RECT r;
  GetWindowRect(tip, &r);
  EXPECT_EQ(r.left, cursor.x);
  EXPECT_EQ(r.top, cursor.y + 20);
  HDC dc = GetDC(tip);
  // A fresh device context has another font selected. The text must be measured in the font the
  // tip uses, or the width of text plus 10 pixels would not match.
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SIZE text;
  const char* words = "A line too long for its window";
  GetTextExtentPoint(dc, words, static_cast<int>(std::strlen(words)), &text);
  ReleaseDC(tip, dc);
  EXPECT_EQ(r.right - r.left, text.cx + 10);
  EXPECT_EQ(codes_, (std::vector<UINT>{TTN_SHOW}));
  char buffer[80] = {};
  // This record is a question: hwnd and id are filled in, the rectangle is empty, and the tool's
  // text is written into buffer.
  TOOLINFO got = Tool(child, 7, {}, buffer);
  EXPECT_TRUE(SendMessage(tip, TTM_GETCURRENTTOOL, 0, reinterpret_cast<LPARAM>(&got)));
  EXPECT_STREQ(buffer, words);

  // Out of the tool: hidden.
  Move(top, QPoint(30, 60));
  Drain();
  EXPECT_FALSE(IsWindowVisible(tip));
  // TTN_SHOW is still there from the first showing, since codes_ was not cleared; only TTN_POP is
  // new.
  EXPECT_EQ(codes_, (std::vector<UINT>{TTN_SHOW, TTN_POP}));

  // Back in, with the subclass placing the tip: the tip goes where it says.
  g_place = POINT{400, 300};
  // Child point (30, 2), back inside the strip. Having left the tool before, the mouse counts as
  // entering it again, which brings the tip up a second time.
  Move(top, QPoint(40, 12));
  Drain();
  GetWindowRect(tip, &r);
  EXPECT_TRUE(IsWindowVisible(tip));
  EXPECT_EQ(r.left, 400);
  EXPECT_EQ(r.top, 300);

  // A press hides it, and it stays hidden while the mouse stays in the tool.
  Press(top, QPoint(40, 12));
  Release(top, QPoint(40, 12));
  // Child point (35, 2) is in the same tool, so this move is no new entry and must not bring the
  // tip back.
  Move(top, QPoint(45, 12));
  Drain();
  EXPECT_FALSE(IsWindowVisible(tip));

  // Removing the last tool gives the window its procedure back.
  SendMessage(tip, TTM_DELTOOL, 0, reinterpret_cast<LPARAM>(&line));
  EXPECT_EQ(SendMessage(tip, TTM_GETTOOLCOUNT, 0, 0), 0);
  EXPECT_EQ(GetWindowLongPtr(child, GWLP_WNDPROC), child_proc);
}

// These tools have no TTF_SUBCLASS, so the tooltip learns of the mouse only from messages the test
// hands it with TTM_RELAYEVENT. Two tools side by side and an empty stretch beyond them give the
// three cases: first tool, second tool, none.
TEST_F(CommCtrlTest, RelayedToolsAskForCallbackTextsAndNewRectanglesMoveThem) {
  HWND top = Make();
  HWND tip = MakeTip(top, TTS_ALWAYSTIP);
  made_.push_back(tip);
  // The message's WPARAM is the tool's id, so tool 1 answers "Tool &1". The handler captures
  // nothing and may therefore outlive the test's locals.
  On(top, WM_NOTIFY, [](HWND, UINT, WPARAM w, LPARAM l) -> LRESULT {
    auto* info = reinterpret_cast<NMTTDISPINFO*>(l);
    if (info->hdr.code == TTN_NEEDTEXT) std::snprintf(info->szText, 80, "Tool &%d", int(w));
    return 0;
  });
  TOOLINFO a = Tool(top, 1, {0, 0, 50, 50}, LPSTR_TEXTCALLBACK, 0);
  TOOLINFO b = Tool(top, 2, {50, 0, 100, 50}, "Second");
  // Tool sets TTF_SUBCLASS unless told otherwise. It is taken off here, or the check near the end
  // that top keeps its procedure would fail.
  b.uFlags = 0;
  SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&a));
  SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&b));
  const LONG_PTR proc = GetWindowLongPtr(top, GWLP_WNDPROC);
  // Moves the cursor as well as sending the message: the tool is found from the point in the
  // message, while a tip is placed from the cursor.
  auto relay = [&](int x, int y) {
    MSG m{top, WM_MOUSEMOVE, 0, MAKELPARAM(x, y), 0, {}};
    SetCursorPos(x, y);
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  };
  char text[80];
  // Gives the id of the tool now under the mouse as text, or an empty string when there is none,
  // so one comparison covers both.
  auto current = [&]() -> std::string {
    text[0] = '\0';
    TOOLINFO got = Tool(top, 0, {}, text);
    if (!SendMessage(tip, TTM_GETCURRENTTOOL, 0, reinterpret_cast<LPARAM>(&got))) return "";
    return std::to_string(got.uId);
  };
  relay(10, 10);
  EXPECT_TRUE(IsWindowVisible(tip));
  EXPECT_EQ(current(), "1");
  relay(60, 10);
  EXPECT_EQ(current(), "2");
  relay(150, 10);
  EXPECT_EQ(current(), "");
  EXPECT_FALSE(IsWindowVisible(tip));
  // The second tool moves under the point.
  b.rect = RECT{100, 0, 200, 50};
  // The tool to change is found by its hwnd and id, and only its rectangle is replaced. x = 150
  // belonged to no tool a moment ago and now lies between 100 and 200.
  SendMessage(tip, TTM_NEWTOOLRECT, 0, reinterpret_cast<LPARAM>(&b));
  relay(150, 20);
  EXPECT_EQ(current(), "2");
  // The callback text had its prefix taken out (no TTS_NOPREFIX): hit test
  // and text of the first tool.
  TTHITTESTINFO hit{};
  hit.hwnd = top;
  // The point is in client coordinates of hit.hwnd. A hit test answers from the rectangles and
  // needs no earlier mouse message.
  hit.pt = POINT{5, 5};
  hit.ti.cbSize = sizeof(TOOLINFO);
  EXPECT_TRUE(SendMessage(tip, TTM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
  EXPECT_EQ(hit.ti.uId, 1u);
  relay(5, 5);
  EXPECT_EQ(current(), "1");
  EXPECT_EQ(GetWindowLongPtr(top, GWLP_WNDPROC), proc);  // relayed tools subclass nothing
  // A short record is refused.
  TOOLINFO small = Tool(top, 3, {0, 0, 1, 1}, "x");
  // cbSize tells the control how much of the record it may read. A size too small for the fields
  // makes the add fail instead of having them read past the stated end.
  small.cbSize = 20;
  EXPECT_FALSE(SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&small)));
}

// A text can be a number in a module's string table instead of a pointer. The test covers both
// ways in, a number in the tool itself and a number answered to TTN_NEEDTEXT, and then a number
// the table does not have.
TEST_F(CommCtrlTest, ATipsTextGivenByItsNumberInAModulesTableIsLoadedFromThere) {
  // A module handle here is the address of that module's resource table. The const is cast away
  // only because the handle type has none.
  const auto module = reinterpret_cast<HINSTANCE>(const_cast<res::ResourceTable*>(res::ThisModuleResources()));
  HWND top = Make();
  HWND tip = MakeTip(top);
  made_.push_back(tip);
  // A tool's own text by number, and callback answers by number: one the
  // table has, one it lacks (no tip).
  TOOLINFO fixed = Tool(top, 1, {0, 0, 50, 50}, MAKEINTRESOURCE(300), 0);
  // The number means something only together with the module it is looked up in, so hinst is
  // needed beside it.
  fixed.hinst = module;
  ASSERT_TRUE(SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&fixed)));
  char text[80] = {};
  TOOLINFO got = Tool(top, 1, {}, text, 0);
  ASSERT_TRUE(SendMessage(tip, TTM_GETTEXT, 0, reinterpret_cast<LPARAM>(&got)));
  // The ampersand is still in the text because MakeTip's default style includes TTS_NOPREFIX.
  EXPECT_STREQ(text, "From the &table");

  int answer = 300;
  // answer is captured by reference, so changing the local later changes what the next question
  // gets.
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    auto* info = reinterpret_cast<NMTTDISPINFO*>(l);
    if (info->hdr.code == TTN_NEEDTEXT) {
      // Pointing lpszText at a number instead of writing into szText tells the tooltip to load the
      // string from hinst.
      info->lpszText = const_cast<char*>(MAKEINTRESOURCE(answer));
      info->hinst = module;
    }
    return 0;
  });
  TOOLINFO asked = Tool(top, 2, {50, 0, 100, 50}, LPSTR_TEXTCALLBACK, 0);
  ASSERT_TRUE(SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&asked)));
  auto relay = [&](int x, int y) {
    MSG m{top, WM_MOUSEMOVE, 0, MAKELPARAM(x, y), 0, {}};
    SetCursorPos(x, y);
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  };
  relay(60, 10);
  EXPECT_TRUE(IsWindowVisible(tip));
  // The mouse has to leave first. Going from (60, 10) to (60, 10) again would be no new entry, and
  // the changed answer might not be asked for.
  relay(150, 10);
  EXPECT_FALSE(IsWindowVisible(tip));
  answer = 999;
  relay(60, 10);
  EXPECT_FALSE(IsWindowVisible(tip));
  Recorder::Get().handlers.clear();  // they see this test's locals
}

// The header starts with no size and hidden, since WS_VISIBLE is left out. A test that needs it on
// screen sizes and shows it with SetWindowPos.
HWND MakeHeader(HWND parent, DWORD style = HDS_BUTTONS) {
  HWND h = CreateWindowEx(0, WC_HEADER, nullptr, WS_CHILD | style, 0, 0, 0, 0, parent,
                          reinterpret_cast<HMENU>(100), nullptr, nullptr);
  EXPECT_NE(h, nullptr);
  return h;
}

// The mask names the fields the control may read, so one left out of it would be ignored even if
// set. An index past the end appends.
void Insert(HWND header, int at, int width, const char* text) {
  HDITEM item{};
  item.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT;
  item.cxy = width;
  item.pszText = const_cast<char*>(text);
  item.fmt = HDF_STRING | HDF_LEFT;
  SendMessage(header, HDM_INSERTITEM, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&item));
}

// Asks for the width alone, so no text buffer has to be supplied.
int WidthOf(HWND header, int item) {
  HDITEM got{};
  got.mask = HDI_WIDTH;
  SendMessage(header, HDM_GETITEM, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&got));
  return got.cxy;
}

TEST_F(CommCtrlTest, HeaderItemsLayOutAndKeepTheirFields) {
  HWND top = Make();
  HWND header = MakeHeader(top);
  Insert(header, 0, 50, "Weight");
  Insert(header, 5, 80, "Heading");  // past the end: appended
  // Index 1 is taken by "Heading", which moves to 2. The order becomes Weight, Field, Heading with
  // widths 50, 60 and 80, so the right edges used below are 50, 110 and 190.
  Insert(header, 1, 60, "Field");
  EXPECT_EQ(SendMessage(header, HDM_GETITEMCOUNT, 0, 0), 3);
  char text[5];
  HDITEM got{};
  got.mask = HDI_TEXT | HDI_WIDTH;
  got.pszText = text;
  // The size counts the closing zero: five bytes hold four characters, so "Heading" comes back as
  // "Head".
  got.cchTextMax = sizeof text;
  ASSERT_TRUE(SendMessage(header, HDM_GETITEM, 2, reinterpret_cast<LPARAM>(&got)));
  EXPECT_STREQ(text, "Head");  // cut to the buffer
  EXPECT_EQ(got.cxy, 80);
  // With three items the last index is 2, so the count itself is already refused.
  EXPECT_FALSE(SendMessage(header, HDM_GETITEM, 3, reinterpret_cast<LPARAM>(&got)));

  // The layout takes the font's height off the top of the rectangle.
  RECT client{0, 0, 300, 200};
  WINDOWPOS pos{};
  // The record only points at the two others. The control writes its proposed place into pos and
  // takes the same height off the top of client.
  HDLAYOUT layout{&client, &pos};
  ASSERT_TRUE(SendMessage(header, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout)));
  HDC dc = GetDC(header);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  ReleaseDC(header, dc);
  // The height follows the font, so the test measures the font too; the control adds 6 pixels to
  // it.
  EXPECT_EQ(pos.cy, tm.tmHeight + 6);
  EXPECT_EQ(pos.cx, 300);
  EXPECT_EQ(client.top, pos.cy);
  // HDM_LAYOUT only works the place out. Applying it is the caller's step, and without it the
  // header would keep its zero size for the rectangle and hit tests.
  SetWindowPos(header, pos.hwndInsertAfter, pos.x, pos.y, pos.cx, pos.cy,
               pos.flags | SWP_SHOWWINDOW);

  RECT r;
  ASSERT_TRUE(SendMessage(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.right, 110);
  struct Case {
    int x;
    UINT flags;
    int item;
  };
  // The edges are 50, 110 and 190. A divider is caught on both sides: 47 is 3 pixels left of item
  // 0's edge and 113 is 3 right of item 1's, though it lies over item 2. 250 is past the last edge
  // and gives no item, hence -1.
  const Case cases[] = {{20, HHT_ONHEADER, 0}, {47, HHT_ONDIVIDER, 0}, {113, HHT_ONDIVIDER, 1},
                        {150, HHT_ONHEADER, 2}, {250, HHT_TORIGHT, -1}};
  for (const Case& c : cases) {
    HDHITTESTINFO hit{{c.x, 5}, 0, 0};
    EXPECT_EQ(SendMessage(header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), c.item) << c.x;
    EXPECT_EQ(hit.flags, c.flags) << c.x;
  }
  EXPECT_TRUE(SendMessage(header, HDM_DELETEITEM, 0, 0));
  // The items after a deleted one move down, so index 0 is now "Field", 60 wide.
  EXPECT_EQ(WidthOf(header, 0), 60);
}

// Plays three drags: one that is carried through, one the parent refuses and one cut off in the
// middle. The header is at the top window's corner, so mouse points and header positions are the
// same numbers.
TEST_F(CommCtrlTest, DraggingADividerTracksThenGivesTheItemItsNewWidth) {
  HWND top = Make();
  HWND header = MakeHeader(top);
  SetWindowPos(header, nullptr, 0, 0, 300, 20, SWP_NOZORDER | SWP_SHOWWINDOW);
  Insert(header, 0, 50, "A");
  Insert(header, 1, 60, "B");
  Insert(header, 2, 0, "C");  // dragged shut: its divider is the one found at 110
  HearNotifications(top);

  // Press 2 pixels left of the divider at 110: the item's edge follows the
  // mouse with that offset.
  Press(top, QPoint(108, 10));
  // The width is the starting one plus the distance from the press: 128 - 108 gives 20 for an item
  // that started at 0. The next step to 138 gives 30.
  Drag(top, QPoint(128, 10));
  Drain();  // moves waiting together are taken as one
  Drag(top, QPoint(138, 10));
  Release(top, QPoint(138, 10));
  Drain();
  // The item gets its width only after the drag has ended: HDN_ENDTRACK comes first, then the pair
  // around the actual change.
  EXPECT_EQ(codes_, (std::vector<UINT>{HDN_BEGINTRACK, HDN_TRACK, HDN_TRACK, HDN_ENDTRACK,
                                       HDN_ITEMCHANGING, HDN_ITEMCHANGED}));
  // One width for each tracking code in turn: 0 at the start, 20 and 30 while moving, and 30 again
  // at the end.
  EXPECT_EQ(widths_, (std::vector<int>{0, 20, 30, 30}));
  EXPECT_EQ(WidthOf(header, 2), 30);
  EXPECT_EQ(WidthOf(header, 1), 60);
  // The header takes the mouse for the length of a drag and has to give it back, or later clicks
  // would keep going to it.
  EXPECT_EQ(GetCapture(), nullptr);

  // A parent that refuses the drag keeps the width; a click on an item is a
  // click.
  codes_.clear();
  // A nonzero answer to HDN_BEGINTRACK refuses the drag; the comparison gives 1 for that code and
  // 0 for the others.
  HearNotifications(top, [](const NMHDR* nm) -> LRESULT { return nm->code == HDN_BEGINTRACK; });
  Press(top, QPoint(50, 10));
  Drag(top, QPoint(90, 10));
  Release(top, QPoint(90, 10));
  Click(top, QPoint(20, 10));
  Drain();
  // The refused drag leaves only its opening question, with no step, end or change. The click at
  // 20 is well away from the edge at 50 and so counts as one on item 0.
  EXPECT_EQ(codes_, (std::vector<UINT>{HDN_BEGINTRACK, HDN_ITEMCLICK}));
  EXPECT_EQ(WidthOf(header, 0), 50);

  // A drag cut short by the loss of the mouse still ends, unapplied.
  codes_.clear();
  // The handler without an answer goes back in, since the refusing one would stop the next drag at
  // its start.
  HearNotifications(top);
  Press(top, QPoint(50, 10));
  Drag(top, QPoint(70, 10));
  Drain();
  // Asks the window to give up whatever mode it is in, here the drag with the button still down.
  // The parent gets HDN_ENDTRACK so it can tidy up, but no change follows and the width stays 50.
  SendMessage(header, WM_CANCELMODE, 0, 0);
  EXPECT_EQ(codes_, (std::vector<UINT>{HDN_BEGINTRACK, HDN_TRACK, HDN_ENDTRACK}));
  EXPECT_EQ(WidthOf(header, 0), 50);
}

// Follows the bar from its place along the parent's bottom, through the parent growing, to its
// division into parts and its simple mode.
TEST_F(CommCtrlTest, AStatusWindowSitsAlongItsParentsBottomInParts) {
  HWND top = Make();
  HWND bar = CreateStatusWindow(WS_CHILD | WS_VISIBLE, "Ready", top, 9);
  ASSERT_NE(bar, nullptr);
  RECT client, r;
  GetClientRect(top, &client);
  GetWindowRect(bar, &r);
  // GetWindowRect answers in screen coordinates, so the corner is converted before it is compared
  // with the parent's client area.
  POINT p{r.left, r.top};
  ScreenToClient(top, &p);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y + (r.bottom - r.top), client.bottom);
  EXPECT_EQ(r.right - r.left, client.right);
  // The parent grows: passing its WM_SIZE on places the bar again.
  SetWindowPos(top, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
  // The size in the message is zero, yet the bar ends up along the new bottom: it measures the
  // parent itself and uses WM_SIZE only as the signal.
  SendMessage(bar, WM_SIZE, 0, 0);
  GetClientRect(top, &client);
  GetWindowRect(bar, &r);
  p = POINT{r.left, r.top};
  ScreenToClient(top, &p);
  EXPECT_EQ(p.y + (r.bottom - r.top), client.bottom);
  EXPECT_EQ(r.right - r.left, client.right);

  // Right edges of the parts, not widths: the parts run 0 to 100, 100 to 200, and from 200 on. -1
  // stretches the last one to the bar's end.
  const int rights[] = {100, 200, -1};
  EXPECT_TRUE(SendMessage(bar, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(rights)));
  // The part number and the drawing style share the WPARAM: part 1, drawn popped out.
  EXPECT_TRUE(SendMessage(bar, SB_SETTEXT, 1 | SBT_POPOUT, reinterpret_cast<LPARAM>("Record 12")));
  // Three parts have the numbers 0 to 2, so 3 is refused.
  EXPECT_FALSE(SendMessage(bar, SB_SETTEXT, 3, reinterpret_cast<LPARAM>("none")));
  char text[32];
  const LRESULT got = SendMessage(bar, SB_GETTEXT, 1, reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ(text, "Record 12");
  // The answer packs the text's length in the low word and its style in the high one; "Record 12"
  // has 9 characters.
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(got)), 9);
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(got)), SBT_POPOUT);
  int back[3];
  EXPECT_EQ(SendMessage(bar, SB_GETPARTS, 3, reinterpret_cast<LPARAM>(back)), 3);
  EXPECT_EQ(back[1], 200);
  RECT part;
  ASSERT_TRUE(SendMessage(bar, SB_GETRECT, 2, reinterpret_cast<LPARAM>(&part)));
  // The -1 edge has been worked out to a real position by the time the rectangle is asked for.
  EXPECT_EQ(part.right, client.right);
  // Simple mode shows its own text and keeps the parts' for later.
  SendMessage(bar, SB_SIMPLE, TRUE, 0);
  // SB_SIMPLEID stands in for a part number and names the simple mode's own text, so part 1 is not
  // overwritten.
  SendMessage(bar, SB_SETTEXT, SB_SIMPLEID, reinterpret_cast<LPARAM>("Opens the infobase"));
  EXPECT_TRUE(SendMessage(bar, SB_ISSIMPLE, 0, 0));
  SendMessage(bar, SB_SIMPLE, FALSE, 0);
  SendMessage(bar, SB_GETTEXT, 1, reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ(text, "Record 12");
}

TEST_F(CommCtrlTest, ProgressBarsKeepTheirPositionInTheRangeAndStepAround) {
  HWND top = Make();
  HWND bar = CreateWindowEx(0, PROGRESS_CLASS, nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 200, 16, top,
                            nullptr, nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  // The answer is the range before the call, which shows that a new bar starts with 0 to 100.
  EXPECT_EQ(SendMessage(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 50)), MAKELPARAM(0, 100));
  EXPECT_EQ(SendMessage(bar, PBM_SETPOS, 30, 0), 0);
  EXPECT_EQ(SendMessage(bar, PBM_SETPOS, 80, 0), 30);  // answers the old one
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 50);    // kept inside the range
  SendMessage(bar, PBM_SETSTEP, 20, 0);
  SendMessage(bar, PBM_STEPIT, 0, 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 20);  // past the end: around from the start
  // 20 - 30 is -10, which is held at 0. A delta stops at the range's end, unlike PBM_STEPIT, which
  // goes around.
  SendMessage(bar, PBM_DELTAPOS, static_cast<WPARAM>(-30), 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 0);
  // FALSE asks for the upper limit; TRUE would ask for the lower one.
  EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, FALSE, 0), 50);
  // Half way: the left half of the bar is filled.
  SendMessage(bar, PBM_SETPOS, 25, 0);
  // Paints at once, so the pixels read next show the new position and not an older drawing.
  UpdateWindow(bar);
  HDC dc = GetDC(bar);
  // Position 25 of 50 fills 100 of the bar's 200 pixels: x = 5 lies in the filled half and 150 in
  // the empty one. y = 8 is the middle of the 16-pixel height.
  EXPECT_EQ(GetPixel(dc, 5, 8), GetSysColor(COLOR_HIGHLIGHT));
  EXPECT_EQ(GetPixel(dc, 150, 8), GetSysColor(COLOR_BTNFACE));
  ReleaseDC(bar, dc);
}

// Pushes positions and deltas to the ends of int, where adding them in 32 bits would overflow and
// could turn large into negative. The results must still lie in the range.
TEST_F(CommCtrlTest, ProgressAndUpDownSumsPastTheIntsEndsStayInTheirRange) {
  HWND top = Make();
  HWND bar = CreateWindowEx(0, PROGRESS_CLASS, nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 200, 16, top,
                            nullptr, nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  const int most = std::numeric_limits<int>::max();
  SendMessage(bar, PBM_SETRANGE32, static_cast<WPARAM>(most - 10), most);
  SendMessage(bar, PBM_SETPOS, static_cast<WPARAM>(most - 1), 0);
  // 100 on top of most - 1 is past the largest int, so the position has to stop at most.
  SendMessage(bar, PBM_DELTAPOS, 100, 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), most);
  SendMessage(bar, PBM_SETSTEP, static_cast<WPARAM>(most), 0);
  SendMessage(bar, PBM_STEPIT, 0, 0);
  EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), most);

  // The parent turns a step into the largest delta; the buddy holds a
  // number past an int.
  HWND edit = CreateWindowEx(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 40, 100, 20, top,
                             reinterpret_cast<HMENU>(1), nullptr, nullptr);
  // UDS_ARROWKEYS makes the up-down watch the buddy's keys, which is why the keys below are sent
  // to the edit. UDS_NOTHOUSANDS keeps separators out, so the text can be compared with to_string.
  HWND spin = CreateWindowEx(0, UPDOWN_CLASS, nullptr,
                             WS_CHILD | WS_VISIBLE | UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_NOTHOUSANDS |
                                 UDS_ARROWKEYS,
                             0, 0, 16, 20, top, reinterpret_cast<HMENU>(2), nullptr, nullptr);
  ASSERT_NE(spin, nullptr);
  SendMessage(spin, UDM_SETRANGE32, 0, static_cast<LPARAM>(most));
  SetWindowText(edit, std::to_string(most - 1).c_str());
  // The parent may rewrite iDelta before it is applied. A step of 1 becomes the largest int and a
  // step of -1 the smallest, so the sign survives and the size is extreme.
  On(top, WM_NOTIFY, [](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    auto* nm = reinterpret_cast<NMUPDOWN*>(l);
    if (nm->hdr.code == UDN_DELTAPOS)
      nm->iDelta = nm->iDelta > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
    return 0;
  });
  char text[32];
  // The step starts from the number in the edit: most - 1 plus most does not fit an int and ends
  // at the upper limit, most.
  SendMessage(edit, WM_KEYDOWN, VK_UP, 0);
  GetWindowText(edit, text, sizeof text);
  EXPECT_EQ(std::string(text), std::to_string(most));
  // most plus the smallest int is -1, which the range lifts to 0.
  SendMessage(edit, WM_KEYDOWN, VK_DOWN, 0);
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ(text, "0");
  // Not read as a number: the position kept (0) cannot go lower.
  SetWindowText(edit, "99999999999");
  SendMessage(edit, WM_KEYDOWN, VK_DOWN, 0);
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ(text, "99999999999");
  Recorder::Get().handlers.clear();
}

// Shows the order of a step: the parent is asked with UDN_DELTAPOS, and only if it does not refuse
// do the position and the buddy's text change.
TEST_F(CommCtrlTest, AnUpDownStepsItsBuddysNumberAskingItsParentFirst) {
  HWND top = Make();
  HWND edit = CreateWindowEx(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10, 100, 20, top,
                             reinterpret_cast<HMENU>(1), nullptr, nullptr);
  HWND spin = CreateWindowEx(0, UPDOWN_CLASS, nullptr,
                             WS_CHILD | WS_VISIBLE | UDS_AUTOBUDDY | UDS_SETBUDDYINT |
                                 UDS_ALIGNRIGHT | UDS_ARROWKEYS,
                             0, 0, 16, 20, top, reinterpret_cast<HMENU>(2), nullptr, nullptr);
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(reinterpret_cast<HWND>(SendMessage(spin, UDM_GETBUDDY, 0, 0)), edit);
  RECT e, s;
  GetWindowRect(edit, &e);
  GetWindowRect(spin, &s);
  EXPECT_EQ(e.right, s.left);  // beside its buddy, which gave up the room
  // The edit was made 100 wide and gave 16 pixels to the up-down.
  EXPECT_EQ(e.right - e.left, 84);
  SendMessage(spin, UDM_SETRANGE32, 0, 2000);
  // UDS_SETBUDDYINT writes the position into the edit, so the edit's text shows whether it
  // arrived.
  SendMessage(spin, UDM_SETPOS, 0, 998);
  char text[32];
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ(text, "998");
  std::vector<int> deltas;
  bool refuse = false;
  // Deltas are noted before the answer is given, so refused steps are listed too. A nonzero answer
  // stops the step.
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    const auto* nm = reinterpret_cast<const NMUPDOWN*>(l);
    if (nm->hdr.code != UDN_DELTAPOS) return 0;
    deltas.push_back(nm->iDelta);
    return refuse;
  });
  // The upper arrow, twice; then the Up key in the buddy.
  auto click = [&](bool upper) {
    RECT r;
    GetWindowRect(spin, &r);
    POINT p{(r.left + r.right) / 2, upper ? r.top + 3 : r.bottom - 3};
    ScreenToClient(top, &p);
    Click(top, QPoint(p.x, p.y));
    Drain();
  };
  click(true);
  click(true);
  SendMessage(edit, WM_KEYDOWN, VK_UP, 0);
  GetWindowText(edit, text, sizeof text);
  // 998 and three steps. UDS_NOTHOUSANDS is not set here, so the text has a separator, and the
  // third step had to read "1,000" back as a number.
  EXPECT_STREQ(text, "1,001");
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(SendMessage(spin, UDM_GETPOS, 0, 0))), 1001);
  refuse = true;
  click(false);
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ(text, "1,001");
  EXPECT_EQ(deltas, (std::vector<int>{1, 1, 1, -1}));
  // A buddy whose text is no number: the position is reported in error.
  SetWindowText(edit, "many");
  // The low word carries the position and the high word tells whether reading the buddy failed.
  EXPECT_NE(HIWORD(static_cast<uintptr_t>(SendMessage(spin, UDM_GETPOS, 0, 0))), 0);
  // Destroying the up-down gives the buddy its procedure back.
  const LONG_PTR subclassed = GetWindowLongPtr(edit, GWLP_WNDPROC);
  DestroyWindow(spin);
  EXPECT_NE(GetWindowLongPtr(edit, GWLP_WNDPROC), subclassed);
  Recorder::Get().handlers.clear();  // they see this test's locals
}

// Builds a strip with known colours, takes it into a list and draws single images onto a white
// target, so each expected pixel can be worked out from the coordinates.
TEST_F(CommCtrlTest, ImageListsKeepTheirImagesMasksAndDrawOverWhatIsThere) {
  // A strip of three 4 by 2 images: red, green, and blue with a magenta
  // corner that the mask colour makes transparent.
  HDC mem = CreateCompatibleDC(nullptr);
  HBITMAP strip = CreateBitmap(12, 2, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(mem, strip);
  const COLORREF colours[3] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)};
  for (int i = 0; i < 3; ++i) {
    RECT r{4 * i, 0, 4 * i + 4, 2};
    HBRUSH b = CreateSolidBrush(colours[i]);
    FillRect(mem, &r, b);
    DeleteObject(b);
  }
  // (8, 0) is the top left pixel of the third image, which covers x from 8 to 11.
  SetPixel(mem, 8, 0, RGB(255, 0, 255));
  // The strip is taken out of the device context before the list reads it, since a bitmap can be
  // selected into only one at a time.
  SelectObject(mem, old);
  HIMAGELIST list = ImageList_Create(4, 2, ILC_COLOR32 | ILC_MASK, 3, 1);
  ASSERT_NE(list, nullptr);
  // The answer is the index of the first image added. The strip is 12 wide and an image 4, so one
  // call adds three; the second call therefore answers 3.
  EXPECT_EQ(ImageList_AddMasked(list, strip, RGB(255, 0, 255)), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 3);
  EXPECT_EQ(ImageList_AddMasked(list, strip, RGB(255, 0, 255)), 3);
  EXPECT_TRUE(ImageList_Remove(list, 3));
  // Six images less the one removed.
  EXPECT_EQ(ImageList_GetImageCount(list), 5);
  int cx = 0, cy = 0;
  EXPECT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
  EXPECT_EQ(cx, 4);
  EXPECT_EQ(cy, 2);

  HBITMAP target = CreateBitmap(8, 4, 1, 32, nullptr);
  old = SelectObject(mem, target);
  RECT all{0, 0, 8, 4};
  FillRect(mem, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  // Image 2 goes to (1, 1), so its magenta corner lands on target pixel (1, 1) and its blue starts
  // at (2, 1). Column 0 stays outside and shows that nothing is drawn there.
  EXPECT_TRUE(ImageList_Draw(list, 2, mem, 1, 1, ILD_TRANSPARENT));
  EXPECT_EQ(GetPixel(mem, 1, 1), RGB(255, 255, 255));  // the transparent corner
  EXPECT_EQ(GetPixel(mem, 2, 1), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(mem, 0, 1), RGB(255, 255, 255));  // outside the image
  // With a background colour and no ILD_TRANSPARENT the corner takes it.
  ImageList_SetBkColor(list, RGB(10, 20, 30));
  EXPECT_TRUE(ImageList_Draw(list, 2, mem, 1, 1, ILD_NORMAL));
  EXPECT_EQ(GetPixel(mem, 1, 1), RGB(10, 20, 30));
  // Draws the mask in place of the picture: white where the image is transparent, black where it
  // is solid.
  EXPECT_TRUE(ImageList_Draw(list, 2, mem, 1, 1, ILD_MASK));
  EXPECT_EQ(GetPixel(mem, 1, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(mem, 2, 1), RGB(0, 0, 0));
  // The list holds five images, so index 9 is refused.
  EXPECT_FALSE(ImageList_Draw(list, 9, mem, 0, 0, ILD_NORMAL));
  // The target must be out of the device context before it can be deleted.
  SelectObject(mem, old);
  DeleteObject(target);
  DeleteObject(strip);
  DeleteDC(mem);
  EXPECT_TRUE(ImageList_Destroy(list));
  // An image without width makes no list.
  EXPECT_EQ(ImageList_Create(0, 2, ILC_COLOR32, 1, 1), nullptr);
}

TEST_F(CommCtrlTest, AHotkeyControlKeepsTheCombinationTypedAndItsRules) {
  HWND top = Make();
  HWND hotkey = CreateWindowEx(0, HOTKEY_CLASS, nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 150, 20, top,
                               reinterpret_cast<HMENU>(4), nullptr, nullptr);
  ASSERT_NE(hotkey, nullptr);
  SetFocus(hotkey);
  // Each event carries the modifiers as they stand at that moment: they build up on the way down
  // and fall away on the way up. The combination has to survive the releases, since it is read
  // after them.
  KeyEvent(top, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, "");
  KeyEvent(top, QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier, "");
  KeyEvent(top, QEvent::KeyPress, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier, "");
  KeyEvent(top, QEvent::KeyRelease, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier, "");
  KeyEvent(top, QEvent::KeyRelease, Qt::Key_Shift, Qt::ControlModifier, "");
  KeyEvent(top, QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, "");
  Drain();
  // The key is in the low byte and the modifiers in the byte above. VK_F1 + 4 is F5, as the
  // function keys are numbered in a row.
  EXPECT_EQ(SendMessage(hotkey, HKM_GETHOTKEY, 0, 0), (VK_F1 + 4) | ((HOTKEYF_CONTROL | HOTKEYF_SHIFT) << 8));
  char text[32];
  GetWindowText(hotkey, text, sizeof text);
  EXPECT_STREQ(text, "Ctrl + Shift + F5");
  // A bare letter is not allowed: it becomes Alt and the letter.
  SendMessage(hotkey, HKM_SETRULES, HKCOMB_NONE | HKCOMB_S, HOTKEYF_ALT);
  KeyEvent(top, QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, "k");
  KeyEvent(top, QEvent::KeyRelease, Qt::Key_K, Qt::NoModifier, "k");
  Drain();
  EXPECT_EQ(SendMessage(hotkey, HKM_GETHOTKEY, 0, 0), 'K' | (HOTKEYF_ALT << 8));
  GetWindowText(hotkey, text, sizeof text);
  EXPECT_STREQ(text, "Alt + K");
  // A zero key with no modifiers empties the control, which it shows as "None".
  SendMessage(hotkey, HKM_SETHOTKEY, 0, 0);
  GetWindowText(hotkey, text, sizeof text);
  EXPECT_STREQ(text, "None");
}

// Advances the animation by sending WM_TIMER directly, so frames are counted in messages and not
// in elapsed time.
TEST_F(CommCtrlTest, AnAnimationPlaysItsFramesTheTimesAskedAndTellsItsParent) {
  HWND top = Make();
  HWND anim = CreateWindowEx(0, ANIMATE_CLASS, nullptr, WS_CHILD | WS_VISIBLE | ACS_CENTER, 10, 10, 40, 40,
                             top, reinterpret_cast<HMENU>(5), nullptr, nullptr);
  ASSERT_NE(anim, nullptr);
  EXPECT_FALSE(SendMessage(anim, ACM_PLAY, 1, MAKELPARAM(0, 0xFFFF)));  // nothing open
  EXPECT_TRUE(SendMessage(anim, ACM_OPEN, 0, 105));
  // Drops whatever was recorded during creation and opening, so only the notes of this playing are
  // counted.
  Recorder::Get().seen.clear();
  // Twice through frames 2 to 4: two frames a pass after the first shown.
  EXPECT_TRUE(SendMessage(anim, ACM_PLAY, 2, MAKELPARAM(2, 4)));
  int ticks = 0;
  // Looks for the stop note in what the parent has received: the control's id, 5, in the low word
  // and the note in the high one.
  auto stopped = [&] {
    for (const Seen& s : Recorder::Get().seen) {
      if (s.message == WM_COMMAND && LOWORD(s.wparam) == 5 && HIWORD(s.wparam) == ACN_STOP) return true;
    }
    return false;
  };
  // The limit of 20 keeps the test from looping for ever if the stop note does not come.
  while (!stopped() && ticks < 20) {
    SendMessage(anim, WM_TIMER, 1, 0);
    ++ticks;
  }
  EXPECT_EQ(ticks, 5);  // 2 -> 3 -> 4, around to 2 -> 3 -> 4
  std::vector<WORD> notes;
  for (const Seen& s : Recorder::Get().seen) {
    if (s.message == WM_COMMAND && LOWORD(s.wparam) == 5) notes.push_back(HIWORD(s.wparam));
  }
  // One start and one stop for the whole playing, not one pair for each pass.
  EXPECT_EQ(notes, (std::vector<WORD>{ACN_START, ACN_STOP}));
  // For ever, until stopped.
  Recorder::Get().seen.clear();
  // A count of -1 repeats without end, and 0xFFFF as the last frame means the end of the clip. The
  // 30 ticks that follow must therefore bring no stop note.
  SendMessage(anim, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
  for (int i = 0; i < 30; ++i) SendMessage(anim, WM_TIMER, 1, 0);
  EXPECT_FALSE(stopped());
  SendMessage(anim, ACM_STOP, 0, 0);
  EXPECT_TRUE(stopped());
}

TEST_F(CommCtrlTest, AToolbarLaysOutItsButtonsClicksThemAndAsksItsParentForTips) {
  HWND top = Make();
  HWND bar = CreateWindowEx(0, TOOLBARCLASSNAME, nullptr, WS_CHILD | WS_VISIBLE | TBSTYLE_TOOLTIPS, 0, 0,
                            0, 0, top, reinterpret_cast<HMENU>(6), nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  // The bar has to know the size of the caller's button record before buttons are added, as the
  // array is walked by that size.
  SendMessage(bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  // Three 16 by 15 images: red, green, blue.
  HDC mem = CreateCompatibleDC(nullptr);
  HBITMAP strip = CreateBitmap(48, 15, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(mem, strip);
  const COLORREF colours[3] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)};
  for (int i = 0; i < 3; ++i) {
    RECT r{16 * i, 0, 16 * i + 16, 15};
    HBRUSH b = CreateSolidBrush(colours[i]);
    FillRect(mem, &r, b);
    DeleteObject(b);
  }
  SelectObject(mem, old);
  DeleteDC(mem);
  // With no module given, the second field is a bitmap handle and not a resource number. The strip
  // is deleted only after the bar is destroyed.
  TBADDBITMAP add{nullptr, reinterpret_cast<UINT_PTR>(strip)};
  EXPECT_EQ(SendMessage(bar, TB_ADDBITMAP, 3, reinterpret_cast<LPARAM>(&add)), 0);
  // The fields used are image, command, state and style. The separator takes up index 1, so
  // command 102 is at index 2, and 105 starts without TBSTATE_ENABLED. 103 and 104 stand next to
  // each other and form one group.
  const TBBUTTON buttons[] = {
      {0, 101, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0},
      {0, 0, TBSTATE_ENABLED, TBSTYLE_SEP, {}, 0, 0},
      {1, 102, TBSTATE_ENABLED, TBSTYLE_CHECK, {}, 0, 0},
      {2, 103, TBSTATE_ENABLED, TBSTYLE_CHECKGROUP, {}, 0, 0},
      {0, 104, TBSTATE_ENABLED, TBSTYLE_CHECKGROUP, {}, 0, 0},
      {1, 105, 0, TBSTYLE_BUTTON, {}, 0, 0},
  };
  ASSERT_TRUE(SendMessage(bar, TB_ADDBUTTONS, 6, reinterpret_cast<LPARAM>(buttons)));
  EXPECT_EQ(SendMessage(bar, TB_BUTTONCOUNT, 0, 0), 6);
  EXPECT_EQ(SendMessage(bar, TB_COMMANDTOINDEX, 103, 0), 3);
  // 23 by 21 buttons, an 8-pixel separator, along the parent's top.
  RECT r;
  ASSERT_TRUE(SendMessage(bar, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.right - r.left, 23);
  EXPECT_EQ(r.bottom - r.top, 21);
  ASSERT_TRUE(SendMessage(bar, TB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r)));
  // One button of 23 pixels and the separator of 8 come before it, so it starts at 31.
  EXPECT_EQ(r.left, 23 + 8);
  RECT placed, client;
  GetWindowRect(bar, &placed);
  GetClientRect(top, &client);
  EXPECT_EQ(placed.right - placed.left, client.right);
  POINT origin{placed.left, placed.top};
  ScreenToClient(top, &origin);
  EXPECT_EQ(origin.y, 0);
  // The first button shows its image.
  UpdateWindow(bar);
  HDC dc = GetDC(bar);
  ASSERT_TRUE(SendMessage(bar, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)));
  // The centre of the first button falls inside image 0, which is red all over.
  EXPECT_EQ(GetPixel(dc, (r.left + r.right) / 2, (r.top + r.bottom) / 2), RGB(255, 0, 0));
  ReleaseDC(bar, dc);

  // Item rectangles are in the bar's coordinates, and Click wants the top window's, so the centre
  // goes through the screen.
  auto click = [&](int index) {
    RECT b;
    SendMessage(bar, TB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&b));
    POINT p{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
    ClientToScreen(bar, &p);
    ScreenToClient(top, &p);
    Click(top, QPoint(p.x, p.y));
    Drain();
  };
  Recorder::Get().seen.clear();
  // 104 is clicked twice to see whether a second click lets a group's button up, and the disabled
  // 105 to see that it sends no command.
  for (int index : {0, 2, 3, 4, 4, 5}) click(index);
  std::vector<int> commands;
  for (const Seen& s : Recorder::Get().seen) {
    if (s.message == WM_COMMAND && s.hwnd == top) commands.push_back(LOWORD(s.wparam));
  }
  EXPECT_EQ(commands, (std::vector<int>{101, 102, 103, 104, 104}));  // 105 is disabled
  // 102 checks by itself and was clicked once. Clicking 104 let 103 up, because a group keeps one
  // button down.
  EXPECT_TRUE(SendMessage(bar, TB_ISBUTTONCHECKED, 102, 0));
  EXPECT_FALSE(SendMessage(bar, TB_ISBUTTONCHECKED, 103, 0));
  EXPECT_TRUE(SendMessage(bar, TB_ISBUTTONCHECKED, 104, 0));  // a group's button stays checked
  EXPECT_TRUE(SendMessage(bar, TB_ENABLEBUTTON, 105, TRUE));
  EXPECT_EQ(SendMessage(bar, TB_GETSTATE, 105, 0), TBSTATE_ENABLED);

  // The button's tip: its text comes from the parent, by command.
  HWND tip = reinterpret_cast<HWND>(SendMessage(bar, TB_GETTOOLTIPS, 0, 0));
  ASSERT_NE(tip, nullptr);
  SendMessage(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 0);
  UINT_PTR asked = 0;
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    auto* info = reinterpret_cast<NMTTDISPINFO*>(l);
    if (info->hdr.code != TTN_NEEDTEXT) return 0;
    // The tool's id is the button's command, so the parent can choose the text without knowing the
    // button's index.
    asked = info->hdr.idFrom;
    std::snprintf(info->szText, sizeof info->szText, "Open an infobase");
    return 0;
  });
  SendMessage(bar, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
  POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  ClientToScreen(bar, &p);
  ScreenToClient(top, &p);
  Move(top, QPoint(p.x, p.y));
  Drain();
  EXPECT_EQ(asked, 101u);
  EXPECT_TRUE(IsWindowVisible(tip));
  DestroyWindow(bar);
  // The bar made the tip for itself because of TBSTYLE_TOOLTIPS, and it takes the tip along when
  // it is destroyed.
  EXPECT_FALSE(IsWindow(tip));
  DeleteObject(strip);
  Recorder::Get().handlers.clear();  // they see this test's locals
}

TEST_F(CommCtrlTest, AReportListViewKeepsRowsUnderItsColumnsAndNotifiesSelections) {
  HWND top = Make();
  HWND list = CreateWindowEx(0, WC_LISTVIEW, nullptr, WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL,
                             10, 10, 280, 150, top, reinterpret_cast<HMENU>(186), nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  const char* titles[] = {"Kind", "Detail", "Infobase"};
  const int widths[] = {75, 150, 75};
  for (int i = 0; i < 3; ++i) {
    LVCOLUMN c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    c.pszText = const_cast<char*>(titles[i]);
    c.cx = widths[i];
    c.iSubItem = i;
    EXPECT_EQ(SendMessage(list, LVM_INSERTCOLUMN, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&c)), i);
  }
  HWND header = reinterpret_cast<HWND>(SendMessage(list, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(SendMessage(header, HDM_GETITEMCOUNT, 0, 0), 3);
  for (int row = 0; row < 3; ++row) {
    // This string lives for one pass of the loop, while "Query 1" is read back after it. The list
    // therefore has to keep its own copy of the text.
    const std::string kind = "Query " + std::to_string(row);
    LVITEM item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = row;
    item.pszText = const_cast<char*>(kind.c_str());
    item.lParam = 100 + row;
    EXPECT_EQ(SendMessage(list, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&item)), row);
    LVITEM sub{};
    // LVM_SETITEMTEXT takes the row in the WPARAM, so the record names only the column. Column 1
    // is left without text.
    sub.iSubItem = 2;
    sub.pszText = const_cast<char*>("Bible.nfo");
    EXPECT_TRUE(SendMessage(list, LVM_SETITEMTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub)));
  }
  char text[32];
  LVITEM get{};
  get.iSubItem = 2;
  get.pszText = text;
  get.cchTextMax = sizeof text;
  SendMessage(list, LVM_GETITEMTEXT, 1, reinterpret_cast<LPARAM>(&get));
  EXPECT_STREQ(text, "Bible.nfo");
  // Sub-item 0 is the row's own text, given when it was inserted.
  get.iSubItem = 0;
  SendMessage(list, LVM_GETITEMTEXT, 1, reinterpret_cast<LPARAM>(&get));
  EXPECT_STREQ(text, "Query 1");

  std::vector<std::pair<int, UINT>> changes;  // (row, new state)
  std::vector<UINT> codes;
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    const auto* nm = reinterpret_cast<const NMLISTVIEW*>(l);
    // Other controls' notifications reach the same parent, so the sender is checked first. Only
    // the common header is read until the code shows that the item fields are there.
    if (nm->hdr.hwndFrom != list) return 0;
    codes.push_back(nm->hdr.code);
    if (nm->hdr.code == LVN_ITEMCHANGED) changes.push_back({nm->iItem, nm->uNewState});
    return 0;
  });
  RECT r;
  ASSERT_TRUE(SendMessage(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r)));
  RECT head;
  GetWindowRect(header, &head);
  // Row 1 starts one header height and one row height down: row 0 lies between it and the header.
  EXPECT_EQ(r.top, head.bottom - head.top + (r.bottom - r.top));  // under the header, second row
  POINT p{20, (r.top + r.bottom) / 2};
  ClientToScreen(list, &p);
  ScreenToClient(top, &p);
  Click(top, QPoint(p.x, p.y));
  Drain();
  EXPECT_EQ(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
  SendMessage(list, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 2);
  EXPECT_EQ(SendMessage(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);  // single selection
  // The click gives row 1 both states at once. The Down key then takes them off one by one,
  // selection first and then focus, before row 2 gets both, so two rows are not selected at the
  // same time.
  EXPECT_EQ(changes, (std::vector<std::pair<int, UINT>>{{1, LVIS_SELECTED | LVIS_FOCUSED},
                                                        {1, LVIS_FOCUSED},
                                                        {1, 0},
                                                        {2, LVIS_SELECTED | LVIS_FOCUSED}}));
  EXPECT_NE(std::find(codes.begin(), codes.end(), NM_CLICK), codes.end());
  // A column made wider through its header.
  HDITEM wide{};
  wide.mask = HDI_WIDTH;
  wide.cxy = 120;
  SendMessage(header, HDM_SETITEM, 0, reinterpret_cast<LPARAM>(&wide));
  // The width was set on the header alone, yet the list answers 120: the two share the column
  // widths.
  EXPECT_EQ(SendMessage(list, LVM_GETCOLUMNWIDTH, 0, 0), 120);
  EXPECT_TRUE(SendMessage(list, LVM_DELETEITEM, 0, 0));
  EXPECT_EQ(SendMessage(list, LVM_GETITEMCOUNT, 0, 0), 2);
  // The selected row was 2; with row 0 gone it is row 1, so the selection goes with the row and
  // not with the index.
  EXPECT_EQ(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
  // The handler sees this test's locals: gone before the windows are.
  Recorder::Get().handlers.clear();
}

TEST_F(CommCtrlTest, ATreeViewExpandsSelectsAndAsksItsParentFirst) {
  HWND top = Make();
  HWND tree = CreateWindowEx(0, WC_TREEVIEW, nullptr,
                             WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT, 10, 10,
                             200, 180, top, reinterpret_cast<HMENU>(7), nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  // Gives the new item's handle, which later calls need as parent or target. Items go last among
  // their siblings unless another place is passed.
  auto insert = [&](HTREEITEM parent, const char* text, HTREEITEM after = TVI_LAST) {
    TVINSERTSTRUCT ins{};
    ins.hParent = parent;
    ins.hInsertAfter = after;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = const_cast<char*>(text);
    return reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)));
  };
  HTREEITEM books = insert(TVI_ROOT, "Books");
  HTREEITEM genesis = insert(books, "Genesis", TVI_SORT);
  HTREEITEM exodus = insert(books, "exodus", TVI_SORT);  // sorts before Genesis without regard to case
  HTREEITEM maps = insert(TVI_ROOT, "Maps");
  ASSERT_NE(genesis, nullptr);
  EXPECT_EQ(SendMessage(tree, TVM_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(books))), exodus);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(books))), maps);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(genesis))), books);

  std::vector<UINT> codes;
  bool refuse_expand = true;
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    const auto* nm = reinterpret_cast<const NMHDR*>(l);
    if (nm->hwndFrom != tree) return 0;
    codes.push_back(nm->code);
    // Refuses the first opening only and then lowers the flag, so the same key succeeds the second
    // time.
    if (nm->code == TVN_ITEMEXPANDING && refuse_expand) {
      refuse_expand = false;
      return TRUE;
    }
    return 0;
  });
  SetFocus(tree);
  // Taking the focus may itself notify the parent, so the list is emptied before the keys are
  // sent.
  codes.clear();
  SendMessage(tree, WM_KEYDOWN, VK_DOWN, 0);   // nothing selected: the first item
  SendMessage(tree, WM_KEYDOWN, VK_RIGHT, 0);  // refused by the parent
  // A closed item's children are not among the visible ones, so what follows "Books" must not be
  // "exodus" yet.
  EXPECT_FALSE(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXTVISIBLE, reinterpret_cast<LPARAM>(books)) ==
               reinterpret_cast<LRESULT>(exodus));
  SendMessage(tree, WM_KEYDOWN, VK_RIGHT, 0);  // opens
  SendMessage(tree, WM_KEYDOWN, VK_DOWN, 0);   // into it
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)), exodus);
  // Down selects "Books" with two codes, the refused Right leaves a lone TVN_ITEMEXPANDING, the
  // accepted one gives the pair, and the last Down selects "exodus" with two more.
  EXPECT_EQ(codes, (std::vector<UINT>{TVN_SELCHANGING, TVN_SELCHANGED, TVN_ITEMEXPANDING, TVN_ITEMEXPANDING,
                                      TVN_ITEMEXPANDED, TVN_SELCHANGING, TVN_SELCHANGED}));
  // Closing the item around the selection moves the selection to it.
  EXPECT_TRUE(SendMessage(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(books)));
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)), books);
  // A click on the second row selects it.
  RECT r{};
  *reinterpret_cast<HTREEITEM*>(&r) = maps;
  // The item's handle is passed in the first bytes of the rectangle that takes the answer, so it
  // has to be written there before each call. TRUE asks for the text's rectangle and not the whole
  // row's.
  ASSERT_TRUE(SendMessage(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r)));
  POINT p{r.left + 8, (r.top + r.bottom) / 2};
  ClientToScreen(tree, &p);
  ScreenToClient(top, &p);
  Click(top, QPoint(p.x, p.y));
  Drain();
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)), maps);
  char text[16];
  TVITEM item{};
  item.mask = TVIF_TEXT | TVIF_STATE;
  item.hItem = maps;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  // Only the state bits named here come back, so the comparison is not disturbed by others the
  // item may have.
  item.stateMask = TVIS_SELECTED;
  ASSERT_TRUE(SendMessage(tree, TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_STREQ(text, "Maps");
  EXPECT_EQ(item.state, TVIS_SELECTED);
  EXPECT_TRUE(SendMessage(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(books)));
  // "Books" takes its two children with it: four items less three.
  EXPECT_EQ(SendMessage(tree, TVM_GETCOUNT, 0, 0), 1);
  Recorder::Get().handlers.clear();  // they see this test's locals
}

TEST_F(CommCtrlTest, ToolbarAndListViewIndexesFromACallerAreCheckedAsTheyAreUsed) {
  HWND top = Make();
  HWND bar = CreateWindowEx(0, TOOLBARCLASSNAME, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, top,
                            reinterpret_cast<HMENU>(6), nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  SendMessage(bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  const TBBUTTON buttons[] = {{0, 101, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0},
                              {1, 102, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0}};
  ASSERT_TRUE(SendMessage(bar, TB_ADDBUTTONS, 2, reinterpret_cast<LPARAM>(buttons)));
  // An index is an int: the low 32 bits of the WPARAM, checked and used alike.
  const WPARAM high = WPARAM{1} << 32;
  TBBUTTON got{};
  // The low half of the WPARAM is 1, the second button, whose command is 102.
  ASSERT_TRUE(SendMessage(bar, TB_GETBUTTON, high | 1, reinterpret_cast<LPARAM>(&got)));
  EXPECT_EQ(got.idCommand, 102);
  // The low half is 2, equal to the number of buttons and so one too far.
  EXPECT_FALSE(SendMessage(bar, TB_GETBUTTON, high | 2, reinterpret_cast<LPARAM>(&got)));
  EXPECT_TRUE(SendMessage(bar, TB_DELETEBUTTON, high, 0));
  EXPECT_EQ(SendMessage(bar, TB_BUTTONCOUNT, 0, 0), 1);
  // The button at 0 was deleted, so 102 has moved into its place.
  EXPECT_EQ(SendMessage(bar, TB_COMMANDTOINDEX, 102, 0), 0);

  // A row's sub-items stop at its columns: one far past them is refused,
  // not made room for.
  HWND list = CreateWindowEx(0, WC_LISTVIEW, nullptr, WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 40, 280, 150,
                             top, reinterpret_cast<HMENU>(7), nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 2; ++i) {
    LVCOLUMN c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH;
    c.pszText = const_cast<char*>("column");
    c.cx = 80;
    SendMessage(list, LVM_INSERTCOLUMN, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&c));
  }
  LVITEM row{};
  row.mask = LVIF_TEXT;
  row.pszText = const_cast<char*>("row");
  ASSERT_EQ(SendMessage(list, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&row)), 0);
  // With two columns, 2 is the first sub-item too far. 1 << 20 would need a very large row if room
  // were made, and for the largest int even adding one would overflow.
  for (int sub : {2, 1 << 20, 0x7FFFFFFF}) {
    LVITEM set{};
    set.iSubItem = sub;
    set.pszText = const_cast<char*>("far");
    EXPECT_FALSE(SendMessage(list, LVM_SETITEMTEXT, 0, reinterpret_cast<LPARAM>(&set))) << sub;
  }
  LVITEM set{};
  set.iSubItem = 1;
  set.pszText = const_cast<char*>("near");
  EXPECT_TRUE(SendMessage(list, LVM_SETITEMTEXT, 0, reinterpret_cast<LPARAM>(&set)));
  char text[16] = {};
  LVITEM get{};
  get.iSubItem = 1;
  get.pszText = text;
  get.cchTextMax = sizeof text;
  // The answer is the length of the text, without the closing zero.
  EXPECT_EQ(SendMessage(list, LVM_GETITEMTEXT, 0, reinterpret_cast<LPARAM>(&get)), 4);
  EXPECT_STREQ(text, "near");
}

// A parent often keeps something of its own behind lParam and can free it only if told of each
// item. Here destroying the parent takes the controls along, and the notes still have to arrive.
TEST_F(CommCtrlTest, TreeAndListViewsDestroyedTellTheirParentOfEveryItemSoItsDataIsFreed) {
  HWND top = Make();
  HWND tree = CreateWindowEx(0, WC_TREEVIEW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, top,
                             reinterpret_cast<HMENU>(7), nullptr, nullptr);
  HWND list = CreateWindowEx(0, WC_LISTVIEW, nullptr, WS_CHILD | WS_VISIBLE | LVS_REPORT, 100, 0, 100, 100,
                             top, reinterpret_cast<HMENU>(8), nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(list, nullptr);
  // Each item holds a number the parent "frees" when told of its deletion.
  std::vector<LPARAM> freed;
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    const auto* nm = reinterpret_cast<const NMHDR*>(l);
    // The two controls carry the value in different places: the tree in itemOld, the list in the
    // record itself.
    if (nm->code == TVN_DELETEITEM) freed.push_back(reinterpret_cast<const NMTREEVIEW*>(l)->itemOld.lParam);
    if (nm->code == LVN_DELETEITEM) freed.push_back(reinterpret_cast<const NMLISTVIEW*>(l)->lParam);
    return 0;
  });
  TVINSERTSTRUCT ins{};
  ins.hParent = TVI_ROOT;
  ins.hInsertAfter = TVI_LAST;
  ins.item.mask = TVIF_TEXT | TVIF_PARAM;
  ins.item.pszText = const_cast<char*>("parent");
  ins.item.lParam = 1;
  // The first insert runs with the root as parent, and its answer becomes the parent for the
  // second. Item 2 is thus a child, which shows that nested items are reported too.
  ins.hParent = reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)));
  ins.item.lParam = 2;
  SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins));
  LVITEM row{};
  row.mask = LVIF_TEXT | LVIF_PARAM;
  row.pszText = const_cast<char*>("row");
  row.lParam = 3;
  SendMessage(list, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&row));
  DestroyWindow(top);
  // Sorted because which control goes first does not matter; a number told twice would still show
  // as an extra entry.
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<LPARAM>{1, 2, 3}));
  Recorder::Get().handlers.clear();  // they see this test's locals
}

// The parent's handler runs in the middle of the tree's own work and may delete the very items it
// is busy with. Each case deletes at a different moment and checks the answer, the count and the
// selection afterwards.
TEST_F(CommCtrlTest, TreeItemsDeletedByTheParentDuringNotificationsAreNeverTouchedAgain) {
  HWND top = Make();
  HWND tree = CreateWindowEx(0, WC_TREEVIEW, nullptr, WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_LINESATROOT,
                             10, 10, 200, 180, top, reinterpret_cast<HMENU>(7), nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  auto insert = [&](HTREEITEM parent, const char* text) {
    TVINSERTSTRUCT ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = const_cast<char*>(text);
    return reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)));
  };
  auto del = [&](HTREEITEM item) { return SendMessage(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item)); };
  auto count = [&] { return SendMessage(tree, TVM_GETCOUNT, 0, 0); };
  auto caret = [&] { return reinterpret_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)); };

  // What the parent's handler does to the tree, by notification code.
  std::function<void(const NMTREEVIEW*)> on_note;
  std::vector<HTREEITEM> told_deleted;
  On(top, WM_NOTIFY, [&](HWND, UINT, WPARAM, LPARAM l) -> LRESULT {
    const auto* nm = reinterpret_cast<const NMTREEVIEW*>(l);
    if (nm->hdr.hwndFrom != tree) return 0;
    // Noted before on_note runs, because on_note may delete more items and bring the handler in
    // again from inside this call.
    if (nm->hdr.code == TVN_DELETEITEM) told_deleted.push_back(nm->itemOld.hItem);
    if (on_note) on_note(nm);
    return 0;
  });

  // The item about to be selected is deleted while the selection changes:
  // the selection stays where it was.
  HTREEITEM a = insert(TVI_ROOT, "a");
  HTREEITEM b = insert(TVI_ROOT, "b");
  on_note = [&](const NMTREEVIEW* nm) {
    if (nm->hdr.code == TVN_SELCHANGING && nm->itemNew.hItem == b) del(b);
  };
  // The item is gone by the time the tree would select it, so the call answers false. Nothing was
  // selected before, hence the null caret, and only "a" is left.
  EXPECT_FALSE(SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(b)));
  EXPECT_EQ(caret(), nullptr);
  EXPECT_EQ(count(), 1);

  // The item opening is deleted while it opens; a double click whose first
  // half deleted the item chosen.
  HTREEITEM c = insert(a, "c");
  on_note = [&](const NMTREEVIEW* nm) {
    if (nm->hdr.code == TVN_ITEMEXPANDING) del(a);
  };
  // Deleting "a" takes its child along, so the tree is empty when the expand call comes back and
  // has to report failure.
  EXPECT_FALSE(SendMessage(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a)));
  EXPECT_EQ(count(), 0);
  (void)c;

  // A handler told of a child's deletion deletes the child's parent, the
  // item itself, and the whole tree.
  for (int variant = 0; variant < 3; ++variant) {
    HTREEITEM p = insert(TVI_ROOT, "p");
    HTREEITEM q = insert(p, "q");
    HTREEITEM r = insert(q, "r");
    insert(TVI_ROOT, "s");
    told_deleted.clear();
    bool done = false;
    on_note = [&, variant](const NMTREEVIEW* nm) {
      // done keeps the case to one nested deletion, as the handler is entered again for the items
      // that deletion removes.
      if (done || nm->hdr.code != TVN_DELETEITEM || nm->itemOld.hItem != r) return;
      done = true;
      if (variant == 0) del(p);
      if (variant == 1) del(r);
      if (variant == 2) del(TVI_ROOT);
    };
    del(q);
    // Taken out before anything else is deleted: it refers to this pass's locals, which are gone
    // in the next one.
    on_note = nullptr;
    EXPECT_EQ(count(), variant == 0 ? 1 : variant == 1 ? 2 : 0) << variant;
    // Each item is told once.
    std::vector<HTREEITEM> once = told_deleted;
    // Sorting brings equal handles together, so adjacent_find sees a repeat wherever it was
    // reported.
    std::sort(once.begin(), once.end());
    EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << variant;
    // Empties the tree, so the next variant's count starts from nothing.
    del(TVI_ROOT);
  }

  // A handle kept after its item went is refused everywhere.
  HTREEITEM gone = insert(TVI_ROOT, "gone");
  HTREEITEM kept = insert(TVI_ROOT, "kept");
  ASSERT_TRUE(del(gone));
  TVITEM item{};
  item.mask = TVIF_PARAM;
  item.hItem = gone;
  // The old handle still has a value but names no item. The tree must find that out without
  // reading through it, in this and each of the calls that follow.
  EXPECT_FALSE(SendMessage(tree, TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_FALSE(SendMessage(tree, TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_FALSE(del(gone));
  EXPECT_FALSE(SendMessage(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(gone)));
  EXPECT_FALSE(SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(gone)));
  EXPECT_FALSE(SendMessage(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(gone)));
  EXPECT_FALSE(SendMessage(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(gone)));
  EXPECT_EQ(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(gone)), 0);
  TVINSERTSTRUCT ins{};
  ins.hParent = gone;
  ins.item.mask = TVIF_TEXT;
  ins.item.pszText = const_cast<char*>("orphan");
  EXPECT_EQ(SendMessage(tree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ins)), 0);
  // Only "kept" is there: the refused calls removed nothing, and the insert under the old handle
  // did not end up elsewhere in the tree.
  EXPECT_EQ(count(), 1);
  (void)kept;
  Recorder::Get().handlers.clear();  // they see this test's locals
}

}  // namespace
}  // namespace kelto::ui::testing
