// The toolkit side: one QWidget per shown top-level window. Child windows are
// this layer's own records, not widgets: the top-level widget shows their
// backing images composed in z-order, and input is routed to them by this
// layer's hit test, capture and focus, which must follow the system's rules
// (capture wins over position, WM_NCHITTEST decides, disabled windows pass
// clicks to their parent), rules that widgets of their own would fight with
// the toolkit's focus and mouse grabs.

#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include "platform/sys/text1252.h"
#include "platform/sys/thread_queue.h"
#include "platform/sys/ticks.h"
#include "platform/ui/src/icon_internal.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/src/menu_internal.h"

namespace kelto::ui {

// Translates between toolkit events and window records: paint events draw a record's tree of
// images, input events become MouseInput and KeyInput calls, and geometry or close requests go
// back to the window code. A record and its widget point at each other, and DestroyWidget cuts
// both pointers before the widget goes, so the event entry points test window_ for null. Window
// procedures run inside these handlers and may destroy the window being served;
// State().qt_event_depth counts the nesting, and while it is above zero a dead widget waits in a
// list instead of being deleted. QtWait lets the toolkit deliver events, and the Sync functions
// push a record's state out to its widget.
class TopWidget : public QWidget {
 public:
  explicit TopWidget(Window* w) : window_(w) {
    // Promises the toolkit that paintEvent covers the exposed area itself, so nothing is cleared
    // beforehand and repaints do not flicker.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, moves would arrive only while a button is held, and hover and cursor
    // handling would see nothing.
    setMouseTracking(true);
    // With input methods off, typed text comes in through QKeyEvent, which is what Key reads.
    setAttribute(Qt::WA_InputMethodEnabled, false);
  }

  Window* window_;
  bool syncing_ = false;  // geometry set by this layer, not by the desktop

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent*) override { FromDesktop(); }
  void moveEvent(QMoveEvent*) override { FromDesktop(); }
  void closeEvent(QCloseEvent* e) override;

 private:
  void FromDesktop();
  void Mouse(QMouseEvent* e, UINT message);
  void Key(QKeyEvent* e, bool down);
};

namespace {

std::vector<TopWidget*> g_graveyard;  // widgets to delete once no toolkit event is being delivered
QSocketNotifier* g_queue_notifier = nullptr;
QSocketNotifier* g_relay_notifier = nullptr;
// Its timeout is connected to nothing: firing is enough to end the toolkit's wait in QtWait.
QTimer* g_wait_timer = nullptr;
QTimer* g_blink_timer = nullptr;

// Buttons are a separate argument because key events carry none: Key passes Qt::NoButton and gets
// modifier bits alone.
uint32_t ModsOf(Qt::KeyboardModifiers m, Qt::MouseButtons b) {
  uint32_t mods = 0;
  if (m & Qt::ShiftModifier) mods |= kModShift;
  if (m & Qt::ControlModifier) mods |= kModControl;
  if (m & Qt::AltModifier) mods |= kModAlt;
  if (b & Qt::LeftButton) mods |= kModLButton;
  if (b & Qt::RightButton) mods |= kModRButton;
  if (b & Qt::MiddleButton) mods |= kModMButton;
  return mods;
}

// The virtual key of a toolkit key on the US layout.
int VirtualKeyOf(int key, bool keypad) {
  // Letters and digits run consecutively in both numberings, so an offset converts them: Key_C
  // gives 'A' + 2, which is 'C'; Key_5 gives '5' from the main row and VK_NUMPAD0 + 5 from the
  // keypad.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9)
    return keypad ? VK_NUMPAD0 + (key - Qt::Key_0) : '0' + (key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Escape:
      return VK_ESCAPE;
    // Shift+Tab arrives as Backtab; the Shift itself travels in the modifier bits, so both map to
    // the one key.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Insert:
      return VK_INSERT;
    case Qt::Key_Delete:
      return VK_DELETE;
    case Qt::Key_Pause:
      return VK_PAUSE;
    case Qt::Key_Print:
      return VK_SNAPSHOT;
    case Qt::Key_Clear:
      return VK_CLEAR;
    case Qt::Key_Home:
      return VK_HOME;
    case Qt::Key_End:
      return VK_END;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_PageUp:
      return VK_PRIOR;
    case Qt::Key_PageDown:
      return VK_NEXT;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
      return VK_MENU;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
      return VK_LWIN;
    case Qt::Key_Super_R:
      return VK_RWIN;
    case Qt::Key_Menu:
      return VK_APPS;
    case Qt::Key_CapsLock:
      return VK_CAPITAL;
    case Qt::Key_NumLock:
      return VK_NUMLOCK;
    case Qt::Key_ScrollLock:
      return VK_SCROLL;
    case Qt::Key_Help:
      return VK_HELP;
    case Qt::Key_Space:
      return VK_SPACE;
    // A symbol names a different physical key on each block: on the main block the asterisk is
    // Shift+8, so the answer there is the 8 key.
    case Qt::Key_Asterisk:
      return keypad ? VK_MULTIPLY : '8';
    // On the main block plus is the shifted equals key, so Key_Plus and Key_Equal share a virtual
    // key.
    case Qt::Key_Plus:
      return keypad ? VK_ADD : VK_OEM_PLUS;
    case Qt::Key_Minus:
      return keypad ? VK_SUBTRACT : VK_OEM_MINUS;
    case Qt::Key_Period:
      return keypad ? VK_DECIMAL : VK_OEM_PERIOD;
    case Qt::Key_Slash:
      return keypad ? VK_DIVIDE : VK_OEM_2;
    case Qt::Key_Semicolon:
    case Qt::Key_Colon:
      return VK_OEM_1;
    case Qt::Key_Equal:
      return VK_OEM_PLUS;
    case Qt::Key_Comma:
    case Qt::Key_Less:
      return VK_OEM_COMMA;
    case Qt::Key_Underscore:
      return VK_OEM_MINUS;
    case Qt::Key_Greater:
      return VK_OEM_PERIOD;
    case Qt::Key_Question:
      return VK_OEM_2;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde:
      return VK_OEM_3;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft:
      return VK_OEM_4;
    case Qt::Key_Backslash:
    case Qt::Key_Bar:
      return VK_OEM_5;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight:
      return VK_OEM_6;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl:
      return VK_OEM_7;
    // Shifted digits of the US layout arrive as their symbols.
    case Qt::Key_Exclam:
      return '1';
    case Qt::Key_At:
      return '2';
    case Qt::Key_NumberSign:
      return '3';
    case Qt::Key_Dollar:
      return '4';
    case Qt::Key_Percent:
      return '5';
    case Qt::Key_AsciiCircum:
      return '6';
    case Qt::Key_Ampersand:
      return '7';
    case Qt::Key_ParenLeft:
      return '9';
    case Qt::Key_ParenRight:
      return '0';
  }
  // Zero tells Key that no virtual key fits; it then falls back on the event's text, if there is
  // some.
  return 0;
}

// Draws w's image at origin, then recurses into its children. The clip shrinks on the way down: a
// window shows only inside its parent's client area, and a hidden or fully clipped window drops
// its whole subtree.
void DrawTree(QPainter& p, Window* w, QPoint origin, const QRect& clip) {
  if (!(w->style & WS_VISIBLE)) return;
  const QRect area(origin, w->image.size());
  const QRect visible = area.intersected(clip);
  if (visible.isEmpty()) return;
  // This replaces the painter's clip rather than narrowing it, so the recursion needs no save and
  // restore; whoever draws after DrawTree must set a clip of its own.
  p.setClipRect(visible);
  p.drawImage(origin, w->image);
  const QRect client(origin.x() + w->client.left, origin.y() + w->client.top,
                     w->client.right - w->client.left, w->client.bottom - w->client.top);
  const QRect child_clip = client.intersected(visible);
  // Children are kept topmost first: draw from the bottom up, those with
  // WS_EX_TRANSPARENT (a group box around its buttons) under all the others.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
      Window* c = *it;
      if (((c->ex_style & WS_EX_TRANSPARENT) != 0) != (pass == 0)) continue;
      DrawTree(p, c, QPoint(client.x() + c->rect.left, client.y() + c->rect.top), child_clip);
    }
  }
}

TopWidget* WidgetOfCaret() {
  Window* w = Raw(State().caret.hwnd);
  Window* top = w ? TopOf(w) : nullptr;
  return top ? top->widget : nullptr;
}

// The active window may be null or a widget of another type; dynamic_cast gives null for both and
// the answer is then false.
bool TakesNoActivation(QWidget* widget) {
  auto* top = dynamic_cast<TopWidget*>(widget);
  return top != nullptr && top->window_ != nullptr && (top->window_->ex_style & WS_EX_NOACTIVATE);
}

// Does nothing while a toolkit event is being delivered, because a widget in the list may still
// have its own handler on the stack.
void FlushGraveyard() {
  if (State().qt_event_depth > 0) return;
  std::vector<TopWidget*> dead;
  // Emptying the shared list first means that a widget added while these are deleted goes into a
  // fresh list, not one being iterated.
  dead.swap(g_graveyard);
  for (TopWidget* widget : dead) delete widget;
}

}  // namespace

bool TopWidget::event(QEvent* e) {
  ThreadState& st = State();
  ++st.qt_event_depth;
  bool handled = true;
  // Holds the record for the whole event, since a window procedure called below may destroy the
  // window. A window already dead gets the toolkit's default handling.
  auto keep = window_ ? Get(window_->handle) : nullptr;
  if (!keep || keep->dead) {
    handled = QWidget::event(e);
  } else {
    switch (e->type()) {
      case QEvent::KeyPress:
        Key(static_cast<QKeyEvent*>(e), true);
        break;
      case QEvent::KeyRelease:
        Key(static_cast<QKeyEvent*>(e), false);
        break;
      case QEvent::MouseButtonPress:
      // The second press of a double click is passed on as an ordinary button-down message.
      case QEvent::MouseButtonDblClick: {
        auto* m = static_cast<QMouseEvent*>(e);
        Mouse(m, m->button() == Qt::RightButton    ? WM_RBUTTONDOWN
                 : m->button() == Qt::MiddleButton ? WM_MBUTTONDOWN
                                                   : WM_LBUTTONDOWN);
        break;
      }
      case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        Mouse(m, m->button() == Qt::RightButton    ? WM_RBUTTONUP
                 : m->button() == Qt::MiddleButton ? WM_MBUTTONUP
                                                   : WM_LBUTTONUP);
        break;
      }
      case QEvent::MouseMove:
        Mouse(static_cast<QMouseEvent*>(e), WM_MOUSEMOVE);
        break;
      case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(e);
        const QPoint p = wheel->position().toPoint();
        // The toolkit reports 120 per notch of an ordinary wheel, which is also the system's unit,
        // so the delta needs no scaling.
        MouseInput(window_, WM_MOUSEWHEEL, POINT{p.x(), p.y()},
                   ModsOf(wheel->modifiers(), wheel->buttons()), wheel->angleDelta().y());
        break;
      }
      case QEvent::WindowActivate:
        // Matches the flags chosen in CreateWidget: a window that refuses activation must not
        // become the active one, even if the desktop activates it.
        if (!(window_->ex_style & WS_EX_NOACTIVATE)) Activated(window_);
        break;
      case QEvent::WindowDeactivate:
        // A window shown without activation (an open menu) that the desktop
        // made active anyway takes nothing from this one.
        if (!TakesNoActivation(QApplication::activeWindow())) Deactivated(window_);
        break;
      default:
        handled = QWidget::event(e);
    }
  }
  --st.qt_event_depth;
  return handled;
}

void TopWidget::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  // The widget can outlive its record while it waits for deletion; having promised opaque
  // painting, it still has to fill itself.
  if (window_ == nullptr) {
    p.fillRect(rect(), Qt::white);
    return;
  }
  DrawTree(p, window_, QPoint(0, 0), e->rect());
  // The caret, inverted over what the images show.
  const Caret& caret = State().caret;
  Window* cw = Raw(caret.hwnd);
  // The caret is not part of the stored images, so hiding it or blinking it off needs just a
  // repaint. It is drawn by the widget whose tree holds the caret's window.
  if (cw != nullptr && TopOf(cw) == window_ && caret.hide == 0 && caret.on && IsVisibleChain(cw)) {
    const POINT o = ClientOrigin(cw);
    const POINT top = WindowOrigin(window_);
    // Both origins are screen positions, so their difference is widget-relative: with the client
    // at (130, 90), the top-level window at (100, 50) and the caret at (5, 2), the bar starts at
    // (35, 42).
    QRect r(o.x - top.x + caret.pos.x, o.y - top.y + caret.pos.y, caret.width, caret.height);
    const QRect client(o.x - top.x, o.y - top.y, cw->client.right - cw->client.left,
                       cw->client.bottom - cw->client.top);
    // Replaces the clip left over from DrawTree and keeps a caret near the edge from spilling out
    // of its window's client area.
    p.setClipRect(client.intersected(e->rect()));
    // XOR with white flips the colour bits, so the caret shows on light and dark backgrounds
    // alike.
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.fillRect(r, Qt::white);
  }
}

void TopWidget::closeEvent(QCloseEvent* e) {
  // The toolkit must not close the widget by itself: WM_CLOSE lets the window procedure decide,
  // and the widget goes when DestroyWindow reaches DestroyWidget.
  e->ignore();
  if (window_ == nullptr) return;
  // The WM_CLOSE handler often destroys this very window; the raised depth sends the widget to the
  // graveyard instead of deleting it under this method.
  ++State().qt_event_depth;
  if (!(window_->cls->wc.style & CS_NOCLOSE)) SendMessage(window_->handle, WM_CLOSE, 0, 0);
  --State().qt_event_depth;
}

void TopWidget::FromDesktop() {
  // While syncing_ is set the change came from SyncWidgetGeometry, and the record already holds
  // it; passing it back would send a second round of position messages.
  if (syncing_ || window_ == nullptr) return;
  ++State().qt_event_depth;
  const QRect g = geometry();
  // RECT edges are exclusive, so they are built from x plus width; QRect::right() is one less.
  GeometryFromDesktop(window_, RECT{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()});
  --State().qt_event_depth;
}

void TopWidget::Mouse(QMouseEvent* e, UINT message) {
  const QPoint p = e->position().toPoint();
  MouseInput(window_, message, POINT{p.x(), p.y()}, ModsOf(e->modifiers(), e->buttons()), 0);
}

void TopWidget::Key(QKeyEvent* e, bool down) {
  const bool keypad = e->modifiers() & Qt::KeypadModifier;
  int vk = VirtualKeyOf(e->key(), keypad);
  const QString text = e->text();
  // A character with no virtual key of its own still gets through: an accented letter goes out as
  // VK_PACKET with its code page 1252 byte in chars. A key with neither virtual key nor text is
  // dropped.
  if (vk == 0 && !text.isEmpty()) vk = VK_PACKET;
  if (vk == 0) return;
  std::string chars;
  // Characters go with the press alone; a release carries none, or each letter would be typed
  // twice.
  if (down && !text.isEmpty()) {
    chars = sys::Cp1252FromUtf8(text.toUtf8().toStdString());
    // The toolkit gives Delete a character; the system's Delete key types none.
    if (vk == VK_DELETE) chars.clear();
  }
  // The main Return and the keypad's Enter share VK_RETURN, so the fourth argument is what tells
  // them apart.
  KeyInput(window_, down, vk, keypad && vk == VK_RETURN, e->isAutoRepeat(),
           ModsOf(e->modifiers(), Qt::NoButton), chars);
}

// ---------------------------------------------------------------------------

bool IsGuiThread() {
  // On Linux the process id equals the thread id of the main thread. The answer is computed once
  // per thread and cached.
  static thread_local const bool main_thread = gettid() == getpid();
  if (!main_thread) return false;
  QCoreApplication* app = QCoreApplication::instance();
  // Before an application exists the main thread counts as the GUI thread, so that it may create
  // one; afterwards the application's own thread decides.
  return app == nullptr || app->thread() == QThread::currentThread();
}

void EnsureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  // QApplication keeps references to argc and argv for its whole life, so they must be static, not
  // locals.
  static int argc = 1;
  static char arg0[] = "kelto";
  static char* argv[] = {arg0, nullptr};
  auto* app = new QApplication(argc, argv);
  // Otherwise the toolkit would ask its loop to quit when the last widget closes, a decision that
  // belongs to the program's own message loop.
  app->setQuitOnLastWindowClosed(false);
}

namespace {

void EnsureNotifiers() {
  if (g_queue_notifier != nullptr) return;
  EnsureApplication();
  // The notifiers only wake the toolkit's wait; the loop itself drains the
  // descriptors and looks at the queues.
  g_queue_notifier = new QSocketNotifier(CurrentQueue()->fd, QSocketNotifier::Read);
  g_relay_notifier = new QSocketNotifier(sys::ThreadQueue_WakeFd(), QSocketNotifier::Read);
  QObject::connect(g_queue_notifier, &QSocketNotifier::activated, [] { CurrentQueue()->Drain(); });
  QObject::connect(g_relay_notifier, &QSocketNotifier::activated, [] { sys::ThreadQueue_Pump(); });
  g_wait_timer = new QTimer();
  g_wait_timer->setSingleShot(true);
  g_blink_timer = new QTimer();
  QObject::connect(g_blink_timer, &QTimer::timeout, [] {
    Caret& caret = State().caret;
    // A hidden caret or none leaves the state alone; otherwise a tick flips it and repaints the
    // one widget that shows it.
    if (caret.hwnd == nullptr || caret.hide != 0) return;
    caret.on = !caret.on;
    if (TopWidget* widget = WidgetOfCaret()) widget->update();
  });
}

}  // namespace

// Lets the toolkit deliver its events, waiting up to ms for the first. Zero polls without
// blocking, and sys::kInfinite waits with no timer. Calls from other threads return at once.
void QtWait(uint32_t ms) {
  if (!IsGuiThread()) return;
  if (QCoreApplication::instance() == nullptr) {
    // A poll creates no application, so a program that has shown no window does not start the
    // toolkit just by checking its messages.
    if (ms == 0) return;
    EnsureApplication();
  }
  EnsureNotifiers();
  FlushGraveyard();
  if (ms == 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  } else {
    // The timer takes a signed int, so longer waits are cut to 0x7FFFFFFF milliseconds.
    if (ms != sys::kInfinite)
      g_wait_timer->start(static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // An event may have ended the wait early; a timer left running would wake a later wait for no
    // reason.
    g_wait_timer->stop();
  }
  // The events just delivered may have retired widgets. In a nested wait, inside an event handler,
  // the depth is still above zero and they stay listed until an outer call.
  FlushGraveyard();
}

void CreateWidget(Window* w) {
  // Safe to repeat: a window that has its widget keeps it. Message-only windows get none, nor do
  // windows shown from a thread other than the GUI thread.
  if (w->widget != nullptr || w->message_only || !IsGuiThread()) return;
  EnsureApplication();
  EnsureNotifiers();
  auto* widget = new TopWidget(w);
  Qt::WindowFlags flags = Qt::Window;
  // A popup with a caption (a dialog) gets the desktop's frame and title.
  if ((w->style & WS_POPUP) && (w->style & WS_CAPTION) != WS_CAPTION)
    flags = Qt::Window | Qt::FramelessWindowHint;
  // A captioned tool window's small caption and frame are drawn by this layer.
  if (DrawsOwnCaption(w)) flags = Qt::Window | Qt::FramelessWindowHint;
  // The two settings work together: one refuses focus later on, the other keeps the first show
  // from activating.
  if (w->ex_style & WS_EX_NOACTIVATE) {
    flags |= Qt::WindowDoesNotAcceptFocus;
    widget->setAttribute(Qt::WA_ShowWithoutActivating);
  }
  if (w->ex_style & WS_EX_TOOLWINDOW) flags |= Qt::Tool;
  if (w->ex_style & WS_EX_TOPMOST) flags |= Qt::WindowStaysOnTopHint;
  widget->setWindowFlags(flags);
  widget->setWindowTitle(QString::fromUtf8(sys::Utf8From1252(w->text)));
  // The Sync functions find the widget through the record, so the link must be set before they are
  // called.
  w->widget = widget;
  SyncWidgetGeometry(w);
  SyncWidgetIcon(w);  // icons given before the window was first shown
}

void DestroyWidget(Window* w) {
  TopWidget* widget = w->widget;
  if (widget == nullptr) return;
  // Both links are cut before hide(), which can deliver events at once; those events then find no
  // window and no procedure runs for a half-destroyed one.
  w->widget = nullptr;
  widget->window_ = nullptr;
  widget->hide();
  if (State().qt_event_depth > 0) {
    g_graveyard.push_back(widget);
  } else {
    delete widget;
  }
}

void SyncWidgetGeometry(Window* w) {
  if (w->widget == nullptr) return;
  w->widget->syncing_ = true;
  w->widget->setGeometry(w->rect.left, w->rect.top, w->rect.right - w->rect.left,
                         w->rect.bottom - w->rect.top);
  w->widget->syncing_ = false;
}

// Creates the widget on the first show, so a top-level window that stays hidden costs none. Hiding
// keeps the widget for the next show.
void SyncWidgetVisible(Window* w) {
  if (w->style & WS_VISIBLE) {
    CreateWidget(w);
    if (w->widget != nullptr) {
      w->widget->show();
      w->widget->update();
    }
  } else if (w->widget != nullptr) {
    w->widget->hide();
  }
}

void SyncWidgetTitle(Window* w) {
  if (w->widget != nullptr)
    w->widget->setWindowTitle(QString::fromUtf8(sys::Utf8From1252(w->text)));
}

void SyncWidgetCursor(HCURSOR cursor) {
  if (!IsGuiThread() || QCoreApplication::instance() == nullptr) return;
  // A cursor handle that matches no case below shows as the arrow, while a null handle hides the
  // pointer.
  Qt::CursorShape shape = Qt::ArrowCursor;
  switch (reinterpret_cast<uintptr_t>(cursor)) {
    case 0:
      shape = Qt::BlankCursor;
      break;
    case IDC_IBEAM:
      shape = Qt::IBeamCursor;
      break;
    case IDC_WAIT:
      shape = Qt::WaitCursor;
      break;
    case IDC_CROSS:
      shape = Qt::CrossCursor;
      break;
    case IDC_UPARROW:
      shape = Qt::UpArrowCursor;
      break;
    case IDC_SIZENWSE:
      shape = Qt::SizeFDiagCursor;
      break;
    case IDC_SIZENESW:
      shape = Qt::SizeBDiagCursor;
      break;
    case IDC_SIZEWE:
      shape = Qt::SizeHorCursor;
      break;
    case IDC_SIZENS:
      shape = Qt::SizeVerCursor;
      break;
    case IDC_SIZEALL:
      shape = Qt::SizeAllCursor;
      break;
    case IDC_NO:
      shape = Qt::ForbiddenCursor;
      break;
    case IDC_HAND:
      shape = Qt::PointingHandCursor;
      break;
    case IDC_APPSTARTING:
      shape = Qt::BusyCursor;
      break;
    case IDC_HELP:
      shape = Qt::WhatsThisCursor;
      break;
  }
  // Sets the shape on the widget under the pointer and leaves the others as they were.
  for (Window* top : State().top_levels) {
    if (top->widget != nullptr && top->widget->underMouse()) top->widget->setCursor(shape);
  }
}

void CaretChanged() {
  if (!IsGuiThread() || QCoreApplication::instance() == nullptr) return;
  EnsureNotifiers();
  const Caret& caret = State().caret;
  if (caret.hwnd != nullptr && caret.hide == 0) {
    const UINT blink = GetCaretBlinkTime();
    // Zero or 0xFFFFFFFF as the blink time means a caret that does not blink, so the timer stops.
    if (blink != 0 && blink != 0xFFFFFFFFu) {
      g_blink_timer->start(
          static_cast<int>(blink));  // a restart: the caret stays on for a whole period
    } else {
      g_blink_timer->stop();
    }
  } else {
    g_blink_timer->stop();
  }
  // The caret may have left one window for another, so the widgets of both need a repaint;
  // updating the whole list covers the old place too.
  for (Window* top : State().top_levels) {
    if (top->widget != nullptr) top->widget->update();
  }
}

// w must not be null. The checks before activateWindow and setFocus avoid asking for a state the
// widget already has.
void ActivateWidget(Window* w) {
  Window* top = TopOf(w);
  if (top->widget == nullptr || !top->widget->isVisible()) return;
  if (!top->widget->isActiveWindow()) top->widget->activateWindow();
  if (!top->widget->hasFocus()) top->widget->setFocus(Qt::OtherFocusReason);
}

void ScreenChanged(Window* w) {
  Window* top = TopOf(w);
  if (top != nullptr && top->widget != nullptr) top->widget->update();
}

QWidget* WidgetOf(HWND hwnd) {
  Window* w = Raw(hwnd);
  return w != nullptr ? w->widget : nullptr;
}

// Composes a window with its children as paintEvent would, but without the caret. A hidden window
// gives a black image of its size, and an unknown handle a null image.
QImage ComposedImage(HWND hwnd) {
  Window* w = Raw(hwnd);
  if (w == nullptr) return QImage();
  QImage out(w->image.size(), QImage::Format_RGB32);
  out.fill(0);
  QPainter p(&out);
  DrawTree(p, w, QPoint(0, 0), out.rect());
  return out;
}

bool CaretDrawnNow() {
  const Caret& caret = State().caret;
  return caret.hwnd != nullptr && caret.hide == 0 && caret.on;
}

}  // namespace kelto::ui
