// DDE over the transport of platform/sys: partner windows that stand for
// other processes' windows, the delivery of frames to this process's windows,
// the packed lParams, FindWindow, WaitForInputIdle and the DDEML-style
// client. Everything here but the packed-lParam table runs on the process's
// DDE thread (the endpoint's home thread).

#include "platform/ui/dde.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sys/dde_transport.h"
#include "platform/sys/last_error.h"
#include "platform/sys/shell_exec.h"
#include "platform/sys/text1252.h"
#include "platform/sys/thread_queue.h"
#include "platform/sys/ticks.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

constexpr char kPartnerClass[] = "Kelto DDE Partner";
constexpr char kClientClass[] = "Kelto DDEML Client";
constexpr UINT kLeaveForeground = WM_USER + 1;  // a partner window gives the activation up

// Milliseconds, and one allowance for the whole initiate: DdeConnect asks all the processes first
// and then waits for them together.
constexpr uint32_t kInitiateWaitMs = 2000;  // for every process to have seen an initiate
// Spent on one process after another, so three silent processes can hold FindTop for about three
// seconds.
constexpr uint32_t kFindWaitMs = 1000;      // for each process's answer to a find
constexpr uint32_t kTerminateWaitMs = 1000;  // for the partner's answer to a terminate

// One window of another process, as a window here.
struct Partner {
  // Together with `remote` this is the key of the window in DdeState::by_remote. Both are set once
  // in PartnerFor and must not change afterwards, because EndConnection erases the reverse entry
  // by them.
  uint64_t connection = 0;
  uint64_t remote = 0;           // the window's number in its process
  uint32_t initiating = 0;       // serial of the initiate from it being delivered now, 0 none
  // Filled by acknowledgements and executes in both directions, and read when the connection
  // closes, so that each of these windows is told.
  std::set<HWND> conversations;  // windows here that it has talked with
  // Copies of its execute commands handed to windows here, with the handle
  // they have in its process; an acknowledgement that names one frees it.
  std::map<HGLOBAL, uint64_t> copies;
  // Our command handles it holds: only these may come back in its
  // acknowledgements (any other number from the wire is no handle of ours).
  std::set<uint64_t> sent;
  std::string class_name;  // as its process answered a find
  std::string title;
};

// A request that waits for its reply, kept under its serial. `done` is set by the reply and also
// by a closed connection; in the second case `found` stays 0, which a find reads as no match.
struct Pending {
  bool done = false;
  uint64_t found = 0;  // a find's window
  std::string class_name;
  std::string title;
};

// State of the DDE thread. No lock guards it, so it must not be touched from another thread.
// `partners` and `by_remote` mirror each other and have to change together: PartnerFor adds to
// both, EndConnection removes from both.
struct DdeState {
  bool classes = false;
  std::map<HWND, Partner> partners;
  std::map<std::pair<uint64_t, uint64_t>, HWND> by_remote;
  // Filled by ConnectionTo alone. A missing entry also tells WaitForInputIdle that the connection
  // closed during its wait.
  std::map<uint32_t, uint64_t> connections;  // our connection to each process
  // Lets EndConnection finish waits that can get no answer any more, and lets Receive refuse an
  // initiate acknowledgement whose serial was not asked on that connection.
  std::map<uint64_t, std::set<uint32_t>> waiting;  // serials that wait on each connection
  std::map<uint32_t, Pending> pending;
  uint32_t next_serial = 1;
};

// Allocated on first use and never deleted, so that nothing running during process exit finds it
// destroyed.
DdeState& S() {
  static auto* state = new DdeState();
  return *state;
}

// Compares byte by byte after Windows-1252 upper-casing. The length test comes first and also
// keeps both indexes in range.
bool SameText(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (sys::Upper1252(static_cast<unsigned char>(a[i])) !=
        sys::Upper1252(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A title against a wanted one: equal without regard to case, or (with
// kDdeFindTitlePrefix) beginning with it, with case.
bool TitleMatches(const char* title, const std::string& wanted, uint16_t flags) {
  // Only wanted.size() bytes are compared: "Note" accepts "Notebook" but not "notebook", and an
  // empty prefix accepts any title.
  if (flags & sys::kDdeFindTitlePrefix) return std::strncmp(title, wanted.c_str(), wanted.size()) == 0;
  return SameText(wanted, title);
}

// The handle value serves both as the window's number on the wire and as the wParam of a DDE
// message. LocalTarget turns such a number back into a window.
uint64_t WireId(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

LRESULT PartnerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT ClientProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

void RegisterClasses() {
  DdeState& s = S();
  if (s.classes) return;
  s.classes = true;
  WNDCLASS wc{};
  wc.lpfnWndProc = &PartnerProc;
  wc.lpszClassName = kPartnerClass;
  RegisterClass(&wc);
  wc.lpfnWndProc = &ClientProc;
  wc.lpszClassName = kClientClass;
  RegisterClass(&wc);
}

HWND MakeHidden(const char* class_name) {
  RegisterClasses();
  return CreateWindowEx(0, class_name, "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                        nullptr);
}

// Also the test for whether a window stands for another process: null means that it does not. The
// pointer dies with the map entry, so it has to be fetched again after anything that may run
// messages.
Partner* PartnerOf(HWND hwnd) {
  auto it = S().partners.find(hwnd);
  return it == S().partners.end() ? nullptr : &it->second;
}

// Gives one window per (connection, remote) pair, made on first use and kept until the connection
// ends. Repeated frames from one remote window therefore carry the same HWND here, which is how
// receivers tell their conversations apart. Null when the window cannot be created.
HWND PartnerFor(uint64_t connection, uint64_t remote) {
  DdeState& s = S();
  if (auto it = s.by_remote.find({connection, remote}); it != s.by_remote.end()) return it->second;
  HWND hwnd = MakeHidden(kPartnerClass);
  if (hwnd == nullptr) return nullptr;
  Partner p;
  p.connection = connection;
  p.remote = remote;
  // Entered once the window exists. Messages that reach PartnerProc during creation find no entry
  // and fall through to DefWindowProc.
  s.partners.emplace(hwnd, std::move(p));
  s.by_remote[{connection, remote}] = hwnd;
  return hwnd;
}

// A window of this thread that a frame names as its receiver, or null.
HWND LocalTarget(uint64_t id) {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
  Window* w = Raw(hwnd);
  // The number comes from another process, so it has to name a live window here. Partners are
  // refused too, or a frame that names one would be relayed onward to a third process.
  if (w == nullptr || w->dead || PartnerOf(hwnd) != nullptr) return nullptr;
  return hwnd;
}

// The top-level windows that a broadcast reaches: this thread's, without
// message-only windows (partners and DDEML clients among them).
std::vector<HWND> BroadcastTargets() {
  // A copy of the handles, because the handlers that a broadcast runs may create or destroy
  // windows. Those who send to the list test IsWindow before each send.
  std::vector<HWND> out;
  for (Window* top : State().top_levels) {
    if (!top->message_only && !top->dead) out.push_back(top->handle);
  }
  return out;
}

bool Send(uint64_t connection, sys::DdeFrame frame) {
  return sys::DdeEndpoint_Send(connection, frame);
}

// Enough for kDdeInitiateDone and kDdePong, which the asking side matches by serial alone.
void Reply(uint64_t connection, uint16_t kind, uint32_t serial, uint64_t to) {
  sys::DdeFrame f;
  f.message = kind;
  f.serial = serial;
  f.to = to;
  Send(connection, std::move(f));
}

// Clears what hangs on one connection: first the process entry, so that ConnectionTo connects
// anew, then the waits, so that their loops end now instead of at the time-out, and last the
// partner windows.
void EndConnection(uint64_t connection) {
  DdeState& s = S();
  for (auto it = s.connections.begin(); it != s.connections.end();) {
    it = it->second == connection ? s.connections.erase(it) : std::next(it);
  }
  if (auto w = s.waiting.find(connection); w != s.waiting.end()) {
    for (uint32_t serial : w->second) {
      if (auto p = s.pending.find(serial); p != s.pending.end()) p->second.done = true;
    }
    s.waiting.erase(w);
  }
  // Collected first, because the loop that follows erases from the map being walked here.
  std::vector<HWND> gone;
  for (auto& [hwnd, p] : s.partners) {
    if (p.connection == connection) gone.push_back(hwnd);
  }
  for (HWND hwnd : gone) {
    Partner& p = s.partners[hwnd];
    // Its conversations end as they would if it had terminated them.
    for (HWND local : p.conversations) PostMessage(local, WM_DDE_TERMINATE, WireId(hwnd), 0);
    for (auto& [copy, remote] : p.copies) GlobalFree(copy);
    s.by_remote.erase({p.connection, p.remote});
    // The entry goes before the window, so messages sent during DestroyWindow find no partner and
    // nothing is relayed on the closed connection. `p` refers to freed memory from here on.
    s.partners.erase(hwnd);
    DestroyWindow(hwnd);
  }
}

// Frame handler registered by EnsureEndpoint. Executes, terminates and ordinary acknowledgements
// become posted messages, while an initiate and its acknowledgements are sent, so that they are
// finished before the next frame is handled. A frame for a window that is gone is dropped without
// an answer.
void Receive(void*, uint64_t connection, const sys::DdeFrame& f) {
  DdeState& s = S();
  if (f.message == sys::kDdeClosed) {
    EndConnection(connection);
    return;
  }
  switch (f.message) {
    case WM_DDE_INITIATE: {
      HWND partner = PartnerFor(connection, f.from);
      if (partner == nullptr) break;
      // An empty name becomes atom 0, the DDE wildcard that matches any application or topic.
      const ATOM app = f.name1.empty() ? 0 : GlobalAddAtom(f.name1.c_str());
      const ATOM topic = f.name2.empty() ? 0 : GlobalAddAtom(f.name2.c_str());
      // Tells PartnerProc that a WM_DDE_ACK arriving now answers this initiate. Since the initiate
      // goes out by SendMessage, an answer sent from within a handler arrives while the serial is
      // still set.
      PartnerOf(partner)->initiating = f.serial;
      for (HWND top : BroadcastTargets()) {
        if (IsWindow(top))
          SendMessage(top, WM_DDE_INITIATE, WireId(partner), MAKELPARAM(app, topic));
      }
      // Looked up again, because a handler may have run messages that closed the connection and
      // removed the partner.
      if (Partner* p = PartnerOf(partner)) p->initiating = 0;
      if (app != 0) GlobalDeleteAtom(app);
      if (topic != 0) GlobalDeleteAtom(topic);
      // Goes out whether or not a window answered. It tells the asking process that no more
      // answers will follow, so it need not wait out its time limit.
      Reply(connection, sys::kDdeInitiateDone, f.serial, f.from);
      break;
    }
    case WM_DDE_ACK: {
      HWND target = LocalTarget(f.to);
      // The target is tested before PartnerFor, so that a frame for a vanished window does not
      // create a partner window.
      HWND partner = target != nullptr ? PartnerFor(connection, f.from) : nullptr;
      if (partner == nullptr) break;
      Partner* p = PartnerOf(partner);
      p->conversations.insert(target);
      if (f.serial != 0) {
        // To an initiate: only one of ours that still waits for answers on
        // this connection (a made-up one would hand a window atoms that it
        // never deletes). The atoms are the receiver's to delete.
        auto w = s.waiting.find(connection);
        if (w == s.waiting.end() || w->second.count(f.serial) == 0) break;
        const ATOM app = f.name1.empty() ? 0 : GlobalAddAtom(f.name1.c_str());
        const ATOM topic = f.name2.empty() ? 0 : GlobalAddAtom(f.name2.c_str());
        SendMessage(target, WM_DDE_ACK, WireId(partner), MAKELPARAM(app, topic));
        break;
      }
      uint64_t handle = 0;
      // The erase both checks the handle and uses it up. If `sent` holds 0x40, the first
      // acknowledgement of 0x40 passes it on, and a repeat reaches the target with handle 0, which
      // frees nothing.
      if (p->sent.erase(f.handle) != 0) handle = f.handle;
      PostMessage(target, WM_DDE_ACK, WireId(partner),
                  PackDDElParam(WM_DDE_ACK, f.status, static_cast<UINT_PTR>(handle)));
      break;
    }
    case WM_DDE_EXECUTE: {
      HWND target = LocalTarget(f.to);
      HWND partner = target != nullptr ? PartnerFor(connection, f.from) : nullptr;
      if (partner == nullptr) break;
      // One byte more than came, zero-filled: the command is always ended.
      HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, f.data.size() + 1);
      if (copy == nullptr) break;
      if (!f.data.empty()) std::memcpy(GlobalLock(copy), f.data.data(), f.data.size());
      GlobalUnlock(copy);
      Partner* p = PartnerOf(partner);
      p->conversations.insert(target);
      // Remembers the sender's own handle for this copy. When the target acknowledges with the
      // copy, PartnerProc finds it here, returns the sender's number and frees the copy.
      p->copies[copy] = f.handle;
      // If the message is not queued, no acknowledgement will ever name the copy, so it has to be
      // freed here.
      if (!PostMessage(target, WM_DDE_EXECUTE, WireId(partner), reinterpret_cast<LPARAM>(copy))) {
        p->copies.erase(copy);
        GlobalFree(copy);
      }
      break;
    }
    case WM_DDE_TERMINATE: {
      HWND target = LocalTarget(f.to);
      HWND partner = target != nullptr ? PartnerFor(connection, f.from) : nullptr;
      if (partner == nullptr) break;
      // Forgotten before the message is posted, so that a later close of the connection does not
      // post a second terminate for the same conversation.
      PartnerOf(partner)->conversations.erase(target);
      PostMessage(target, WM_DDE_TERMINATE, WireId(partner), 0);
      break;
    }
    case sys::kDdeInitiateDone:
    case sys::kDdePong:
    case sys::kDdeFound: {
      // All three replies finish a request by serial. A serial that is no longer pending, such as
      // that of a find that timed out, is ignored.
      auto it = s.pending.find(f.serial);
      if (it == s.pending.end()) break;
      it->second.done = true;
      it->second.found = f.message == sys::kDdeFound ? f.from : 0;
      it->second.class_name = f.name1;
      it->second.title = f.name2;
      // The serial is answered, so from here on further initiate acknowledgements that carry it
      // are refused.
      if (auto w = s.waiting.find(connection); w != s.waiting.end()) w->second.erase(f.serial);
      break;
    }
    case sys::kDdeFind: {
      // An answer goes out even when nothing matches, so that the asker need not wait for its
      // time-out. The first window to pass the requested tests wins; with neither flag set, that
      // is the first top-level window.
      sys::DdeFrame answer;
      answer.message = sys::kDdeFound;
      answer.serial = f.serial;
      char class_name[256], title[256];
      for (HWND top : BroadcastTargets()) {
        GetClassName(top, class_name, sizeof class_name);
        GetWindowText(top, title, sizeof title);
        if ((f.status & sys::kDdeFindClass) && !SameText(f.name1, class_name)) continue;
        if ((f.status & sys::kDdeFindTitle) && !TitleMatches(title, f.name2, f.status)) continue;
        answer.from = WireId(top);
        answer.name1 = class_name;
        answer.name2 = title;
        break;
      }
      Send(connection, std::move(answer));
      break;
    }
    case sys::kDdePing:
      Reply(connection, sys::kDdePong, f.serial, 0);
      break;
    // Comes from the WM_ACTIVATE of the partner window that stands for this target in the other
    // process.
    case sys::kDdeForeground:
      if (HWND target = LocalTarget(f.to)) SetForegroundWindow(target);
      break;
    default:
      break;  // other DDE messages are not carried
  }
}

// Makes the calling thread the process's DDE thread when none is yet.
bool EnsureEndpoint() {
  if (sys::DdeEndpoint_IsHome()) return true;
  State();  // the thread's queue, which drains the relay
  return sys::DdeEndpoint_Start(&Receive, nullptr);
}

// Returns 0 when no connection can be made. The failure is not remembered, which lets
// WaitForInputIdle try again in each round until the process listens.
uint64_t ConnectionTo(uint32_t pid) {
  DdeState& s = S();
  if (auto it = s.connections.find(pid); it != s.connections.end()) return it->second;
  const uint64_t c = sys::DdeEndpoint_Connect(pid);
  if (c != 0) s.connections[pid] = c;
  return c;
}

// Has to be called before the frame is sent, so that the answer finds its entry. Each call needs a
// matching TakePending, also after a time-out or a failed send, or the entry stays behind.
uint32_t NewPending(uint64_t connection) {
  DdeState& s = S();
  uint32_t serial = s.next_serial++;
  // Serial 0 means "not an initiate" in an acknowledgement and "none" in Partner::initiating, so
  // the call after 0xFFFFFFFF skips it and returns 1.
  if (serial == 0) serial = s.next_serial++;
  s.pending[serial] = Pending{};
  s.waiting[connection].insert(serial);
  return serial;
}

// Runs the thread's messages until `done` answers true or `ms` have passed;
// false on the time-out. A WM_QUIT is put back for the outer loop and ends
// the wait.
template <typename Done>
bool PumpUntil(Done done, uint32_t ms) {
  const uint32_t start = sys::GetTickCount();
  for (;;) {
    // Tested before any message is taken, so a condition that already holds ends the wait even
    // with `ms` 0.
    if (done()) return true;
    MSG msg;
    bool any = false;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      any = true;
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        // Returns right after the quit is put back; another round would only fetch it again.
        return done();
      }
      TranslateMessage(&msg);
      DispatchMessage(&msg);
      if (done()) return true;
    }
    // The unsigned difference stays right when the tick count wraps: start 0xFFFFFFF0 and now 0x10
    // give 0x20, that is 32 ms.
    const uint32_t spent = sys::GetTickCount() - start;
    if (ms != sys::kInfinite && spent >= ms) return done();
    if (!any) {
      // Sleeps only when a round found no message, and wakes for either the thread's relay or its
      // window queue. The 5 ms limit makes sure that the condition and the deadline are looked at
      // again when neither descriptor stirs.
      pollfd fds[2] = {{sys::ThreadQueue_WakeFd(), POLLIN, 0}, {CurrentQueue()->fd, POLLIN, 0}};
      poll(fds, 2, 5);
    }
  }
}

// True does not prove an answer: a closed connection and a missing entry also end the wait.
// Callers look at the Pending they take, or at the connection, to tell these apart.
bool WaitPending(uint32_t serial, uint32_t ms) {
  return PumpUntil(
      [&] {
        auto it = S().pending.find(serial);
        return it == S().pending.end() || it->second.done;
      },
      ms);
}

// Ends a request whatever its outcome. An unknown serial yields a default Pending with `found` 0.
// Each connection's set is searched, since only the serial is given.
Pending TakePending(uint32_t serial) {
  DdeState& s = S();
  Pending p = s.pending[serial];
  s.pending.erase(serial);
  for (auto& [c, serials] : s.waiting) serials.erase(serial);
  return p;
}

// ---------------------------------------------------------------------------
// Partner windows: what is posted or sent to one goes to its process.

LRESULT PartnerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Partner* p = PartnerOf(hwnd);
  if (p == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  HWND sender = reinterpret_cast<HWND>(wparam);
  // Addressed in advance for the DDE messages, whose wParam is the sending window. For other
  // messages the frame is changed first or not sent at all.
  sys::DdeFrame f;
  f.message = static_cast<uint16_t>(message);
  f.from = WireId(sender);
  f.to = p->remote;
  switch (message) {
    case WM_DDE_ACK:
      // The lParam has two layouts: an atom pair when answering an initiate, a packed handle
      // otherwise. Only `initiating` tells which one this is.
      if (p->initiating != 0) {
        // Answering its initiate: the atoms were made for the receiver,
        // which gets its own; ours go.
        const ATOM app = LOWORD(static_cast<uintptr_t>(lparam));
        const ATOM topic = HIWORD(static_cast<uintptr_t>(lparam));
        f.serial = p->initiating;
        // Atoms mean nothing to the receiver as numbers, so the names travel as text and Receive
        // makes atoms of them again. They have to be read before the deletes, which may drop the
        // last reference.
        f.name1 = sys::AtomName(app);
        f.name2 = sys::AtomName(topic);
        if (app != 0) GlobalDeleteAtom(app);
        if (topic != 0) GlobalDeleteAtom(topic);
      } else {
        UINT_PTR status = 0, handle = 0;
        // Read before FreeDDElParam, which removes the pair from the table.
        UnpackDDElParam(WM_DDE_ACK, lparam, &status, &handle);
        FreeDDElParam(WM_DDE_ACK, lparam);
        f.status = static_cast<uint16_t>(status);
        HGLOBAL copy = reinterpret_cast<HGLOBAL>(handle);
        // Only a copy that was handed out here is translated. If the sender's block 0x50 arrived
        // as copy 0x90, an acknowledgement of 0x90 sends back 0x50; any other local handle is left
        // out of the frame.
        if (auto it = p->copies.find(copy); it != p->copies.end()) {
          f.handle = it->second;
          p->copies.erase(it);
          GlobalFree(copy);
        }
      }
      p->conversations.insert(sender);
      Send(p->connection, std::move(f));
      return 0;
    case WM_DDE_EXECUTE: {
      HGLOBAL commands = reinterpret_cast<HGLOBAL>(lparam);
      const size_t size = GlobalSize(commands);
      const auto* bytes = static_cast<const uint8_t*>(GlobalLock(commands));
      if (bytes == nullptr || size > sys::kDdeMaxData) {
        // Not carried (no block, or more than a frame holds): refused at once,
        // with the handle back to the sender, which frees it.
        if (bytes != nullptr) GlobalUnlock(commands);
        PostMessage(sender, WM_DDE_ACK, WireId(hwnd),
                    PackDDElParam(WM_DDE_ACK, 0, reinterpret_cast<UINT_PTR>(commands)));
        return 0;
      }
      f.data.assign(bytes, bytes + size);
      GlobalUnlock(commands);
      // Only the bytes travel. The block stays allocated in this process, and its handle goes
      // along as a plain number for the acknowledgement to bring back.
      f.handle = reinterpret_cast<uintptr_t>(commands);
      p->sent.insert(f.handle);
      p->conversations.insert(sender);
      Send(p->connection, std::move(f));
      return 0;
    }
    case WM_DDE_TERMINATE:
      p->conversations.erase(sender);
      Send(p->connection, std::move(f));
      return 0;
    case WM_ACTIVATE:
      // SetForegroundWindow of a partner: the window of its process comes
      // forward, and this thread keeps no active window.
      if (LOWORD(wparam) != WA_INACTIVE) {
        f.message = sys::kDdeForeground;
        f.from = 0;
        Send(p->connection, std::move(f));
        // Posted, so that the activation in progress is finished before it is undone.
        PostMessage(hwnd, kLeaveForeground, 0, 0);
      }
      return 0;
    case kLeaveForeground:
      // Another window may have become active since the message was posted, and that one keeps the
      // activation.
      if (GetActiveWindow() == hwnd) SetActiveWindow(nullptr);
      return 0;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

// ---------------------------------------------------------------------------
// Packed lParams.

std::mutex g_packed_mutex;
// The two values behind each packed lParam. Entries live from PackDDElParam to FreeDDElParam, so
// the receiver of a packed message has to free it even if it ignores the message. Callers hold
// g_packed_mutex.
std::map<LPARAM, std::pair<UINT_PTR, UINT_PTR>>& Packed() {
  static auto* packed = new std::map<LPARAM, std::pair<UINT_PTR, UINT_PTR>>();
  return *packed;
}
LPARAM g_next_packed = 0;

// WM_DDE_EXECUTE is absent because its lParam is the bare command handle.
bool IsPackedMessage(UINT message) {
  return message == WM_DDE_ACK || message == WM_DDE_ADVISE || message == WM_DDE_DATA ||
         message == WM_DDE_POKE;
}

// ---------------------------------------------------------------------------
// The DDEML client.

struct Conversation;

struct Instance {
  DWORD id = 0;
  PFNCALLBACK callback = nullptr;
  DWORD commands = 0;
  UINT last_error = 0;
  // Not owned here; Conversations() owns the objects. EndConversation takes a conversation off
  // this list before deleting it.
  std::vector<Conversation*> conversations;
};

// Progress of one client conversation. ClientProc sets the flags as messages arrive, and
// DdeConnect, DdeClientTransaction and EndConversation run messages until the flag or field they
// wait for has changed.
struct Conversation {
  Instance* instance = nullptr;
  HWND client = nullptr;   // our window
  HWND server = nullptr;   // the partner's window (a partner window for another process)
  ATOM service = 0;        // references held for the conversation
  ATOM topic = 0;
  bool initiating = false;
  bool terminated = false;  // the partner ended it
  bool terminating = false;  // we asked it to end
  bool answered = false;     // its terminate came
  // At most one at a time: DdeClientTransaction answers DMLERR_BUSY while this is set.
  HGLOBAL outstanding = nullptr;  // the execute waiting for its acknowledgement
  bool acked = false;
  WORD status = 0;
  std::vector<HGLOBAL> abandoned;  // executes whose wait timed out
};

std::map<DWORD, std::unique_ptr<Instance>>& Instances() {
  static auto* instances = new std::map<DWORD, std::unique_ptr<Instance>>();
  return *instances;
}
std::map<HCONV, std::unique_ptr<Conversation>>& Conversations() {
  static auto* conversations = new std::map<HCONV, std::unique_ptr<Conversation>>();
  return *conversations;
}
DWORD g_next_instance = 1;
uintptr_t g_next_conv = 1;

Instance* FindInstance(DWORD id) {
  auto it = Instances().find(id);
  return it == Instances().end() ? nullptr : it->second.get();
}

// Code that has run messages fetches its conversation again through this, because a handler may
// have ended it in the meantime.
Conversation* FindConv(HCONV conv) {
  auto it = Conversations().find(conv);
  return it == Conversations().end() ? nullptr : it->second.get();
}

// Null for a client window whose conversation is not yet entered, as during its creation in
// DdeConnect; ClientProc then falls back to DefWindowProc.
Conversation* ConvOfWindow(HWND hwnd, HCONV* handle) {
  for (auto& [h, c] : Conversations()) {
    if (c->client == hwnd) {
      if (handle != nullptr) *handle = h;
      return c.get();
    }
  }
  return nullptr;
}

// Frees a block only if the conversation has it on record, and strikes it off in the same step. A
// second acknowledgement of one handle, or one that names a foreign handle, therefore frees
// nothing.
void FreeIfOurs(Conversation* c, HGLOBAL h) {
  if (h == nullptr) return;
  if (h == c->outstanding) {
    c->outstanding = nullptr;
    GlobalFree(h);
    return;
  }
  auto it = std::find(c->abandoned.begin(), c->abandoned.end(), h);
  if (it != c->abandoned.end()) {
    c->abandoned.erase(it);
    GlobalFree(h);
  }
}

LRESULT ClientProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  HCONV handle = nullptr;
  Conversation* c = ConvOfWindow(hwnd, &handle);
  if (c == nullptr) return DefWindowProc(hwnd, message, wparam, lparam);
  HWND from = reinterpret_cast<HWND>(wparam);
  switch (message) {
    case WM_DDE_ACK:
      if (c->initiating) {
        // The atoms in the answer are the receiver's to delete. The conversation holds references
        // of its own, so these can go at once.
        const ATOM app = LOWORD(static_cast<uintptr_t>(lparam));
        const ATOM topic = HIWORD(static_cast<uintptr_t>(lparam));
        if (app != 0) GlobalDeleteAtom(app);
        if (topic != 0) GlobalDeleteAtom(topic);
        // The first window to answer becomes the server. A repeated answer from it changes
        // nothing.
        if (c->server == nullptr) {
          c->server = from;
        } else if (from != c->server) {
          PostMessage(from, WM_DDE_TERMINATE, WireId(hwnd), 0);  // one partner is enough
        }
        return 0;
      }
      if (from == c->server) {
        UINT_PTR status = 0, h = 0;
        UnpackDDElParam(WM_DDE_ACK, lparam, &status, &h);
        FreeDDElParam(WM_DDE_ACK, lparam);
        // A late acknowledgement must not complete the current execute. With 0x80 outstanding and
        // 0x60 abandoned, one that names 0x60 leaves `acked` and `status` alone, and 0x60 is
        // merely freed below.
        if (reinterpret_cast<HGLOBAL>(h) == c->outstanding && h != 0) {
          c->acked = true;
          c->status = static_cast<WORD>(status);
        }
        // For the current execute this also clears `outstanding`, which allows the next
        // transaction.
        FreeIfOurs(c, reinterpret_cast<HGLOBAL>(h));
      } else {
        // Not from our server: only the packed pair is released, and the handle in it is left
        // alone.
        FreeDDElParam(WM_DDE_ACK, lparam);
      }
      return 0;
    case WM_DDE_TERMINATE:
      // For instance the reply of a surplus server that was turned away during the connect.
      if (from != c->server) return 0;
      // This is the reply to our own terminate. Answering it would start another exchange, so it
      // is only noted for EndConversation.
      if (c->terminating) {
        c->answered = true;
        return 0;
      }
      if (c->terminated) return 0;
      // Makes EndConversation skip its handshake later, since the terminate posted next already
      // completes it.
      c->terminated = true;
      PostMessage(from, WM_DDE_TERMINATE, WireId(hwnd), 0);
      // The callback comes last because it may call DdeDisconnect on this very handle, after which
      // `c` no longer exists.
      if (c->instance->callback != nullptr && !(c->instance->commands & CBF_SKIP_DISCONNECTS)) {
        c->instance->callback(XTYP_DISCONNECT, 0, handle, nullptr, nullptr, nullptr, 0, 0);
      }
      return 0;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

// A string handle is the atom itself widened to pointer size, so atom 0 and the null handle are
// the same.
HSZ ToHsz(ATOM atom) { return reinterpret_cast<HSZ>(static_cast<uintptr_t>(atom)); }
ATOM FromHsz(HSZ hsz) { return static_cast<ATOM>(reinterpret_cast<uintptr_t>(hsz)); }

// Conversations are deleted here and nowhere else. The wait for the partner's terminate runs
// messages, so Conversation pointers that a caller held before the call are stale after it.
void EndConversation(HCONV handle) {
  Conversation* c = FindConv(handle);
  if (c == nullptr) return;
  // The handshake is skipped when the partner has already ended the conversation, when no server
  // was found, or when its window is gone.
  if (!c->terminated && c->server != nullptr && IsWindow(c->server)) {
    c->terminating = true;
    if (PostMessage(c->server, WM_DDE_TERMINATE, WireId(c->client), 0)) {
      // The handle is tested first, because a handler run by this wait may end the same
      // conversation, and `c` would then point to freed memory. The lookup after the wait is
      // needed for the same reason.
      PumpUntil([&] { return FindConv(handle) == nullptr || c->answered || !IsWindow(c->server); },
                kTerminateWaitMs);
    }
  }
  c = FindConv(handle);
  if (c == nullptr) return;
  // The partner has let go of our commands (a partner of this process works
  // on them in place; one of another process on a copy).
  if (c->outstanding != nullptr) GlobalFree(c->outstanding);
  for (HGLOBAL h : c->abandoned) GlobalFree(h);
  DestroyWindow(c->client);
  if (c->service != 0) GlobalDeleteAtom(c->service);
  if (c->topic != 0) GlobalDeleteAtom(c->topic);
  // Taken off the list while `c` still exists; the map erase that follows deletes it, and
  // DdeUninitialize would otherwise meet a dead pointer.
  auto& list = c->instance->conversations;
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  Conversations().erase(handle);
}

}  // namespace

// ---------------------------------------------------------------------------
// Atoms.

ATOM GlobalAddAtom(const char* name) {
  // Makes the calling thread the DDE thread when there is none, so that a program whose first step
  // is an atom can already receive initiates. A failed start does not keep the atom from being
  // added.
  EnsureEndpoint();
  return sys::GlobalAddAtom(name);
}
ATOM GlobalFindAtom(const char* name) { return sys::GlobalFindAtom(name); }
ATOM GlobalDeleteAtom(ATOM atom) { return sys::GlobalDeleteAtom(atom); }
UINT GlobalGetAtomName(ATOM atom, char* buffer, int size) {
  return sys::GlobalGetAtomName(atom, buffer, size);
}

// ---------------------------------------------------------------------------
// Packed lParams.

LPARAM PackDDElParam(UINT message, UINT_PTR low, UINT_PTR high) {
  // The layout depends on the message: the bare handle for an execute (`low` is dropped), a table
  // handle for the packed messages, two 16-bit words for the rest. Unpacking needs the same
  // message, since the number alone does not show its layout.
  if (message == WM_DDE_EXECUTE) return static_cast<LPARAM>(high);
  if (!IsPackedMessage(message))
    return MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high));
  // Covers the counter as well as the table, so that two threads cannot get the same number.
  std::lock_guard<std::mutex> lock(g_packed_mutex);
  // Numbers far from any address or atom pair, never reused.
  const LPARAM handle = (LPARAM{0x5DDE} << 44) + (++g_next_packed << 4);
  Packed()[handle] = {low, high};
  return handle;
}

// Leaves the entry in place, so a pair can be read repeatedly until it is freed. An unknown handle
// gives FALSE, and both outputs are still written, as 0.
BOOL UnpackDDElParam(UINT message, LPARAM lparam, UINT_PTR* low, UINT_PTR* high) {
  UINT_PTR lo = 0, hi = 0;
  BOOL ok = TRUE;
  if (message == WM_DDE_EXECUTE) {
    hi = static_cast<UINT_PTR>(lparam);
  } else if (!IsPackedMessage(message)) {
    lo = LOWORD(static_cast<uintptr_t>(lparam));
    hi = HIWORD(static_cast<uintptr_t>(lparam));
  } else {
    std::lock_guard<std::mutex> lock(g_packed_mutex);
    auto it = Packed().find(lparam);
    if (it == Packed().end()) {
      ok = FALSE;
    } else {
      lo = it->second.first;
      hi = it->second.second;
    }
  }
  if (low != nullptr) *low = lo;
  if (high != nullptr) *high = hi;
  return ok;
}

// Drops only the table entry; a memory block named in the pair is still the caller's. TRUE for
// messages that have no entry, FALSE for a packed handle that is unknown or already freed.
BOOL FreeDDElParam(UINT message, LPARAM lparam) {
  if (!IsPackedMessage(message)) return TRUE;
  std::lock_guard<std::mutex> lock(g_packed_mutex);
  return Packed().erase(lparam) != 0 ? TRUE : FALSE;
}

// For packed messages the result is a new number, so the caller has to use the returned value.
// Whatever is needed from the old pair must be unpacked first.
LPARAM ReuseDDElParam(LPARAM lparam, UINT message_in, UINT message_out, UINT_PTR low,
                      UINT_PTR high) {
  FreeDDElParam(message_in, lparam);
  return PackDDElParam(message_out, low, high);
}

// ---------------------------------------------------------------------------
// Other processes' windows.

namespace {

// Looks at this thread's windows first and then asks the other processes one by one, stopping at
// the first match. A null class or title is not compared. A match elsewhere comes back as its
// partner window, to which DDE messages can be posted as usual.
HWND FindTop(const char* class_name, const char* title, bool prefix) {
  const uint16_t title_flags = title == nullptr ? 0
                               : prefix        ? sys::kDdeFindTitle | sys::kDdeFindTitlePrefix
                                               : sys::kDdeFindTitle;
  char c[256], t[256];
  for (HWND top : BroadcastTargets()) {
    GetClassName(top, c, sizeof c);
    GetWindowText(top, t, sizeof t);
    if (class_name != nullptr && !SameText(c, class_name)) continue;
    if (title != nullptr && !TitleMatches(t, title, title_flags)) continue;
    return top;
  }
  if (EnsureEndpoint()) {
    for (uint32_t pid : sys::DdeEndpoint_Peers()) {
      const uint64_t connection = ConnectionTo(pid);
      if (connection == 0) continue;
      const uint32_t serial = NewPending(connection);
      sys::DdeFrame f;
      f.message = sys::kDdeFind;
      f.serial = serial;
      if (class_name != nullptr) {
        f.status |= sys::kDdeFindClass;
        f.name1 = class_name;
      }
      if (title != nullptr) {
        f.status |= title_flags;
        f.name2 = title;
      }
      // A frame that could not be sent is not waited for. TakePending follows in either case, to
      // clear the serial, and then reports no window.
      if (Send(connection, std::move(f))) WaitPending(serial, kFindWaitMs);
      Pending answer = TakePending(serial);
      if (answer.found == 0) continue;
      HWND partner = PartnerFor(connection, answer.found);
      if (partner == nullptr) continue;
      Partner* p = PartnerOf(partner);
      // Written on each find, because the partner window is reused and its title may have changed
      // since.
      p->class_name = answer.class_name;
      p->title = answer.title;
      return partner;
    }
  }
  sys::SetLastError(sys::kErrorFileNotFound);
  return nullptr;
}

}  // namespace

HWND FindWindow(const char* class_name, const char* title) {
  return FindTop(class_name, title, false);
}

HWND FindWindowWithTitlePrefix(const char* class_name, const char* prefix) {
  return FindTop(class_name, prefix, true);
}

BOOL GetPartnerWindowInfo(HWND partner, char* class_name, int class_size, char* title,
                          int title_size, DWORD* process_id) {
  // Reports what the last find recorded and does not ask the process again. A partner known only
  // from DDE messages has empty names.
  Partner* p = PartnerOf(partner);
  if (p == nullptr) return FALSE;
  auto copy = [](const std::string& text, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    // Cuts the text to size - 1 bytes and ends it: "Notes" into 4 bytes gives "Not".
    std::snprintf(out, static_cast<size_t>(size), "%s", text.c_str());
  };
  copy(p->class_name, class_name, class_size);
  copy(p->title, title, title_size);
  if (process_id != nullptr) *process_id = sys::DdeEndpoint_PeerProcess(p->connection);
  return TRUE;
}

// A process counts as idle once it answers a ping, which takes a running endpoint and a DDE thread
// that handles its frames.
DWORD WaitForInputIdle(DWORD process_id, DWORD ms) {
  if (!EnsureEndpoint()) return WAIT_FAILED;
  const uint32_t start = sys::GetTickCount();
  auto left = [&]() -> uint32_t {
    if (ms == sys::kInfinite) return sys::kInfinite;
    const uint32_t spent = sys::GetTickCount() - start;
    // Stops at 0 instead of wrapping: with `ms` 100, 30 ms spent leave 70, and 130 ms spent leave
    // 0.
    return spent >= ms ? 0 : ms - spent;
  };
  for (;;) {
    if (!sys::ProcessRuns(process_id)) return WAIT_FAILED;  // ended (a zombie counts as ended)
    if (const uint64_t connection = ConnectionTo(process_id); connection != 0) {
      const uint32_t serial = NewPending(connection);
      sys::DdeFrame f;
      f.message = sys::kDdePing;
      f.serial = serial;
      const bool sent = Send(connection, std::move(f));
      bool answered = sent && WaitPending(serial, left());
      // A closed connection also marks the wait as done, so the answer counts only while the
      // process is still listed.
      const bool closed = !S().connections.count(process_id);
      answered = answered && !closed;
      TakePending(serial);
      if (answered) return 0;
    }
    if (left() == 0) return WAIT_TIMEOUT;
    // Not listening yet: look again shortly, running our own messages.
    const uint32_t pause = std::min<uint32_t>(left(), 20);
    PumpUntil([] { return false; }, pause);
  }
}

// ---------------------------------------------------------------------------
// DDEML.

UINT DdeInitialize(DWORD* instance, PFNCALLBACK callback, DWORD commands, DWORD) {
  // The caller has to set *instance to 0 first; passing an existing id to change its settings is
  // refused.
  if (instance == nullptr || *instance != 0) return DMLERR_INVALIDPARAMETER;
  EnsureEndpoint();  // without it only this process's windows answer
  auto inst = std::make_unique<Instance>();
  inst->id = g_next_instance++;
  inst->callback = callback;
  inst->commands = commands;
  *instance = inst->id;
  Instances().emplace(inst->id, std::move(inst));
  return DMLERR_NO_ERROR;
}

BOOL DdeUninitialize(DWORD instance) {
  Instance* inst = FindInstance(instance);
  if (inst == nullptr) return FALSE;
  // Each EndConversation shortens the list, which is what ends the loop. The list holds pointers
  // only, so the handle has to be searched for.
  while (!inst->conversations.empty()) {
    Conversation* c = inst->conversations.back();
    HCONV handle = nullptr;
    for (auto& [h, conv] : Conversations()) {
      if (conv.get() == c) handle = h;
    }
    // A pointer without a map entry cannot be ended by handle; it is dropped so that the loop
    // still advances.
    if (handle == nullptr) {
      inst->conversations.pop_back();
      continue;
    }
    EndConversation(handle);
  }
  Instances().erase(instance);
  return TRUE;
}

UINT DdeGetLastError(DWORD instance) {
  Instance* inst = FindInstance(instance);
  if (inst == nullptr) return DMLERR_DLL_NOT_INITIALIZED;
  const UINT e = inst->last_error;
  // Reading the error clears it, so a second call returns DMLERR_NO_ERROR until something else
  // fails.
  inst->last_error = DMLERR_NO_ERROR;
  return e;
}

HSZ DdeCreateStringHandle(DWORD instance, const char* text, int) {
  Instance* inst = FindInstance(instance);
  if (inst == nullptr) return nullptr;
  if (text == nullptr || text[0] == '\0') {
    inst->last_error = DMLERR_INVALIDPARAMETER;
    return nullptr;
  }
  // Each call adds a reference to the atom, so a text created twice has to be freed twice.
  const ATOM atom = GlobalAddAtom(text);
  if (atom == 0) inst->last_error = DMLERR_INVALIDPARAMETER;
  return ToHsz(atom);
}

BOOL DdeFreeStringHandle(DWORD instance, HSZ hsz) {
  if (FindInstance(instance) == nullptr || hsz == nullptr) return FALSE;
  // GlobalDeleteAtom returns 0 for success, hence the inverted test.
  return GlobalDeleteAtom(FromHsz(hsz)) == 0 ? TRUE : FALSE;
}

DWORD DdeQueryString(DWORD instance, HSZ hsz, char* buffer, DWORD size, int) {
  if (FindInstance(instance) == nullptr) return 0;
  const std::string name = sys::AtomName(FromHsz(hsz));
  // A null buffer asks for the length, which does not count the terminator: the caller needs one
  // byte more.
  if (buffer == nullptr) return static_cast<DWORD>(name.size());
  if (size == 0) return 0;
  // Leaves room for the terminator: "Topic" with size 4 copies "Top" and returns 3.
  const size_t n = std::min<size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, const CONVCONTEXT*) {
  Instance* inst = FindInstance(instance);
  if (inst == nullptr) return nullptr;
  const ATOM app = FromHsz(service), top = FromHsz(topic);
  auto conv = std::make_unique<Conversation>();
  Conversation* c = conv.get();
  c->instance = inst;
  c->client = MakeHidden(kClientClass);
  if (c->client == nullptr) {
    inst->last_error = DMLERR_SYS_ERROR;
    return nullptr;
  }
  // References of the conversation's own, so that the string handles may go.
  c->service = app != 0 ? sys::GlobalAddAtom(sys::AtomName(app).c_str()) : 0;
  c->topic = top != 0 ? sys::GlobalAddAtom(sys::AtomName(top).c_str()) : 0;
  // The counter starts at 1 and is shifted, giving 0x10, 0x20 and so on. No handle is null, and
  // one from an ended conversation finds nothing in FindConv.
  const HCONV handle = reinterpret_cast<HCONV>(g_next_conv++ << 4);
  // Entered before the broadcast, because servers answer from within SendMessage and ClientProc
  // finds the conversation by its window. `initiating` has to be set by then too, or an atom pair
  // would be read as a packed handle.
  Conversations().emplace(handle, std::move(conv));
  inst->conversations.push_back(c);
  c->initiating = true;
  for (HWND target : BroadcastTargets()) {
    if (IsWindow(target))
      SendMessage(target, WM_DDE_INITIATE, WireId(c->client), MAKELPARAM(app, top));
  }
  if (sys::DdeEndpoint_IsHome()) {
    std::vector<uint32_t> serials;
    // All processes are asked before any is waited for, so slow ones overlap instead of adding up.
    for (uint32_t pid : sys::DdeEndpoint_Peers()) {
      const uint64_t connection = ConnectionTo(pid);
      if (connection == 0) continue;
      const uint32_t serial = NewPending(connection);
      sys::DdeFrame f;
      f.message = WM_DDE_INITIATE;
      f.from = WireId(c->client);
      f.serial = serial;
      f.name1 = sys::AtomName(app);
      f.name2 = sys::AtomName(top);
      if (Send(connection, std::move(f))) {
        serials.push_back(serial);
      } else {
        TakePending(serial);
      }
    }
    // Acknowledgements reach the client window through Receive during this wait, and the
    // kDdeInitiateDone of each process completes its serial. A process that closes its connection
    // counts as done too.
    PumpUntil(
        [&] {
          for (uint32_t s : serials) {
            auto it = S().pending.find(s);
            if (it != S().pending.end() && !it->second.done) return false;
          }
          return true;
        },
        kInitiateWaitMs);
    // Withdraws the serials, after which Receive drops acknowledgements that come too late for
    // this connect.
    for (uint32_t s : serials) TakePending(s);
  }
  c = FindConv(handle);
  if (c == nullptr) return nullptr;
  c->initiating = false;
  // Nobody answered, or the server that did has already ended the conversation. EndConversation
  // then releases the window and the atom references.
  if (c->server == nullptr || c->terminated) {
    EndConversation(handle);
    inst->last_error = DMLERR_NO_CONV_ESTABLISHED;
    return nullptr;
  }
  return handle;
}

BOOL DdeDisconnect(HCONV conv) {
  if (FindConv(conv) == nullptr) return FALSE;
  EndConversation(conv);
  return TRUE;
}

UINT DdeQueryConvInfo(HCONV conv, DWORD, CONVINFO* info) {
  Conversation* c = FindConv(conv);
  // The caller has to fill in `cb`. A smaller structure is refused, because the whole CONVINFO is
  // written at the end.
  if (c == nullptr || info == nullptr || info->cb < sizeof(CONVINFO)) return 0;
  if (c->terminated || c->server == nullptr || !IsWindow(c->server)) {
    c->instance->last_error = DMLERR_NO_CONV_ESTABLISHED;
    return 0;
  }
  CONVINFO out{};
  out.cb = sizeof(CONVINFO);
  // Both service fields give the requested name, since the name in the server's answer is not
  // kept.
  out.hszSvcPartner = ToHsz(c->service);
  out.hszServiceReq = ToHsz(c->service);
  out.hszTopic = ToHsz(c->topic);
  // A server without a partner entry is a window of this process, which is what ST_ISLOCAL
  // reports.
  out.wStatus = ST_CONNECTED | ST_CLIENT | (PartnerOf(c->server) == nullptr ? ST_ISLOCAL : 0);
  out.wConvst = XST_CONNECTED;
  out.wLastError = c->instance->last_error;
  out.ConvCtxt.cb = sizeof(CONVCONTEXT);
  out.ConvCtxt.iCodePage = CP_WINANSI;
  out.hwnd = c->client;
  out.hwndPartner = c->server;
  *info = out;
  return sizeof(CONVINFO);
}

HDDEDATA DdeClientTransaction(const BYTE* data, DWORD size, HCONV conv, HSZ, UINT, UINT type,
                              DWORD timeout, DWORD* result) {
  Conversation* c = FindConv(conv);
  if (c == nullptr) return nullptr;
  Instance* inst = c->instance;
  // Only synchronous executes are carried out. When one is already outstanding, DMLERR_BUSY takes
  // precedence over a bad parameter.
  if (type != XTYP_EXECUTE || timeout == TIMEOUT_ASYNC || (data == nullptr && size != 0) ||
      c->outstanding != nullptr) {
    inst->last_error = c->outstanding != nullptr ? DMLERR_BUSY : DMLERR_INVALIDPARAMETER;
    return nullptr;
  }
  if (c->terminated || !IsWindow(c->server)) {
    inst->last_error = DMLERR_NO_CONV_ESTABLISHED;
    return nullptr;
  }
  HGLOBAL commands = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size);
  if (commands == nullptr) {
    inst->last_error = DMLERR_MEMORY_ERROR;
    return nullptr;
  }
  if (size != 0) std::memcpy(GlobalLock(commands), data, size);
  GlobalUnlock(commands);
  // Recorded before the message goes out, because ClientProc accepts an acknowledgement only for
  // the handle found here. A failed post takes it back.
  c->outstanding = commands;
  c->acked = false;
  if (!PostMessage(c->server, WM_DDE_EXECUTE, WireId(c->client),
                   PackDDElParam(WM_DDE_EXECUTE, 0, reinterpret_cast<UINT_PTR>(commands)))) {
    c->outstanding = nullptr;
    GlobalFree(commands);
    inst->last_error = DMLERR_POSTMSG_FAILED;
    return nullptr;
  }
  PumpUntil(
      [&] {
        Conversation* now = FindConv(conv);
        return now == nullptr || now->acked || now->terminated || !IsWindow(now->server);
      },
      timeout);
  c = FindConv(conv);
  if (c == nullptr) {
    inst->last_error = DMLERR_NO_CONV_ESTABLISHED;
    return nullptr;
  }
  if (!c->acked) {
    // The acknowledgement may still come; the handle is freed then, or when
    // the conversation ends.
    if (c->outstanding != nullptr) c->abandoned.push_back(c->outstanding);
    c->outstanding = nullptr;
    inst->last_error = c->terminated || !IsWindow(c->server) ? DMLERR_NO_CONV_ESTABLISHED
                                                              : DMLERR_EXECACKTIMEOUT;
    return nullptr;
  }
  // ClientProc has already freed the block and cleared `outstanding` along with setting `acked`,
  // so nothing is left to release.
  c->acked = false;
  // Stored before the DDE_FACK test, so the caller can read the server's status after a refusal as
  // well.
  if (result != nullptr) *result = c->status;
  if (!(c->status & DDE_FACK)) {
    inst->last_error = DMLERR_NOTPROCESSED;
    return nullptr;
  }
  // An execute yields no data, so this is the plain value TRUE and must not be used as a data
  // handle.
  return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(TRUE));
}

}  // namespace kelto::ui
