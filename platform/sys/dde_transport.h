// The DDE transport: frames between the processes of one user over Unix
// stream sockets, for the window layer's DDE messages, its FindWindow and
// SetForegroundWindow across processes and its WaitForInputIdle. It knows no
// windows: a frame names the sender's and the receiver's windows by numbers
// that only the window layer gives meaning to.
//
// Where. Every process that serves listens on "dde-<pid>" in the user's
// runtime folder: "kelto" under $XDG_RUNTIME_DIR, else "kelto-<uid>" under
// the temporary folder ($TMPDIR, else /tmp). The folder is made with mode
// 0700 and used only while it is a real folder (no symbolic link) owned by
// the user with no access for anyone else.
//
// Who. Both ends of every connection check the peer's credentials on the
// socket (SO_PEERCRED): a peer of another user is refused and never heard.
//
// Threads. The endpoint belongs to the thread that started it (its home
// thread): frames arrive there through the relay queue (thread_queue.h),
// which every message loop of the window layer drains, so the receiver
// runs inside that thread's message loop. Sending works from the home thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelto::sys {

// ---- The wire ----

// Frame kinds besides the DDE message numbers (0x3E0 to 0x3E8), which frames
// carry as they are. Both ends are built from the same sources, so the wire
// carries no version; the numbers still must not collide with DDE messages.
inline constexpr uint16_t kDdeInitiateDone = 0x7001;  // every window has seen the initiate
inline constexpr uint16_t kDdeFind = 0x7002;          // find a top-level window: name1 class, name2 title
inline constexpr uint16_t kDdeFound = 0x7003;         // the answer: `from` the window, 0 none
inline constexpr uint16_t kDdePing = 0x7004;          // answered by kDdePong from the message loop
inline constexpr uint16_t kDdePong = 0x7005;
inline constexpr uint16_t kDdeForeground = 0x7006;    // make window `to` the foreground window
inline constexpr uint16_t kDdeClosed = 0x7FFF;        // never on the wire: the connection ended

// Flags of a find (status): which names are given.
inline constexpr uint16_t kDdeFindClass = 1;
inline constexpr uint16_t kDdeFindTitle = 2;
inline constexpr uint16_t kDdeFindTitlePrefix = 4;  // the title begins with name2 (with case)

inline constexpr size_t kDdeMaxData = 1 << 20;     // bytes of one frame's data
inline constexpr size_t kDdeHeaderSize = 4 + 38;  // length word and the fixed fields

struct DdeFrame {
  uint16_t message = 0;   // a WM_DDE_ number or one of the kinds above
  uint16_t status = 0;    // an acknowledgement's status word; a find's flags
  uint64_t from = 0;      // the sender's window, 0 for none
  uint64_t to = 0;        // the receiver's window, 0 for every top-level window
  uint64_t handle = 0;    // the sender's data handle the frame carries or answers
  uint32_t serial = 0;    // pairs a request with its answers
  std::string name1;      // first atom's name (application, item) or class
  std::string name2;      // second atom's name (topic) or title
  std::vector<uint8_t> data;  // the data handle's bytes
};

// Layout: u32 length of what follows, u16 message, u16 status, u64 from,
// u64 to, u64 handle, u32 serial, u8 length and bytes of name1, u8 length
// and bytes of name2, u32 length and bytes of data; little-endian. Names are
// cut to 255 bytes, data must fit kDdeMaxData (EncodeDdeFrame answers an
// empty vector otherwise).
std::vector<uint8_t> EncodeDdeFrame(const DdeFrame& frame);

enum class DdeDecode {
  kFrame,     // *frame holds one frame, *used the bytes it took
  kNeedMore,  // the bytes are the start of a frame
  kBad,       // the bytes are no frame: the connection is dropped
};
DdeDecode DecodeDdeFrame(std::span<const uint8_t> bytes, DdeFrame* frame, size_t* used);

// ---- The runtime folder ----

// The folder, made when missing; empty with kErrorAccessDenied when it is not
// safe (another owner, access for others, a link, not a folder), or with the
// error of a failed mkdir.
std::string DdeRuntimeFolder();

// ---- The endpoint ----

// Called on the home thread for each frame that arrives, and with a frame of
// kind kDdeClosed when a connection has ended.
using DdeReceiver = void (*)(void* data, uint64_t connection, const DdeFrame& frame);

// Starts the process's endpoint on the calling thread: listens, and delivers
// what arrives to the receiver. True when it runs (started now, or before on
// this thread); false with the last error set when the folder is unsafe or
// the socket cannot be made, or kErrorAccessDenied when another thread of
// the process owns the endpoint.
bool DdeEndpoint_Start(DdeReceiver receiver, void* data);
// Whether the endpoint runs, and on the calling thread.
bool DdeEndpoint_IsHome();

// The processes whose endpoint sockets the folder holds, this one left out.
std::vector<uint32_t> DdeEndpoint_Peers();
// A connection to the endpoint of process `pid` (a new one each call), or 0
// with the last error set: kErrorFileNotFound when it does not listen (a
// socket left by a process that has ended is removed), kErrorAccessDenied
// when its credentials are another user's, kWaitTimeout when it listens but
// takes no connection within a few seconds. From the home thread.
uint64_t DdeEndpoint_Connect(uint32_t pid);
// Sends a frame; false with the last error set when the connection is gone,
// or kWaitTimeout when the peer has read nothing for a few seconds (the
// connection then ends, and the receiver gets its kDdeClosed).
bool DdeEndpoint_Send(uint64_t connection, const DdeFrame& frame);
// Ends a connection (the peer sees kDdeClosed); no kDdeClosed comes here.
void DdeEndpoint_Close(uint64_t connection);
// The process at the other end, 0 for an unknown connection.
uint32_t DdeEndpoint_PeerProcess(uint64_t connection);

// For tests: reads a connected socket's peer user and process. The default
// asks SO_PEERCRED; null puts it back.
using DdePeerCredentials = bool (*)(int fd, uint32_t* uid, uint32_t* pid);
void DdeEndpoint_SetCredentialReader(DdePeerCredentials reader);

}  // namespace kelto::sys
