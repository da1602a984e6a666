// DDE between windows of this and other processes: global atoms, the raw DDE
// messages (WM_DDE_*) with their packed lParams, the DDEML-style client the
// help launchers use, and the services that reach another process's windows:
// FindWindow, SetForegroundWindow and WaitForInputIdle.
//
// Reach. A thread's windows are reachable from other processes of the same
// user once the thread has added a global atom through this header or
// initialised DDEML (whichever comes first makes it the process's DDE thread;
// sys/dde_transport.h says where the sockets live and who may connect).
// Other processes' windows appear here as partner windows: hidden windows of
// the DDE thread that stand for a window of another process, so that a
// window procedure posts to them and compares their handles as it would the
// real ones. A partner window is destroyed when its process's connection
// ends; its conversations then get WM_DDE_TERMINATE from it.
//
// What crosses. The messages WM_DDE_INITIATE, WM_DDE_ACK, WM_DDE_EXECUTE and
// WM_DDE_TERMINATE: atoms by their names (the receiver gets atoms of its own
// table) and the command handle of an execute by its bytes (the receiver
// gets a copy of its own, which it must not free; the acknowledgement that
// names it frees it). An initiate reaches every top-level window of the DDE
// thread of each process, as the system's broadcast would.
#pragma once

#include <cstdint>

#include "platform/sys/atoms.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;

// ---------------------------------------------------------------------------
// Global atoms (sys/atoms.h), which also make the calling thread the
// process's DDE thread when none is yet.

ATOM GlobalAddAtom(const char* name);
ATOM GlobalFindAtom(const char* name);
ATOM GlobalDeleteAtom(ATOM atom);
UINT GlobalGetAtomName(ATOM atom, char* buffer, int size);
inline const char* MAKEINTATOM(ATOM atom) { return sys::MakeIntAtom(atom); }

// ---------------------------------------------------------------------------
// Raw DDE messages. Stored values: the numbers are the system's.

inline constexpr UINT WM_DDE_FIRST = 0x03E0;
inline constexpr UINT WM_DDE_INITIATE = 0x03E0;   // wParam client, lParam MAKELPARAM(app, topic)
inline constexpr UINT WM_DDE_TERMINATE = 0x03E1;  // wParam sender, lParam 0
inline constexpr UINT WM_DDE_ADVISE = 0x03E2;
inline constexpr UINT WM_DDE_UNADVISE = 0x03E3;
inline constexpr UINT WM_DDE_ACK = 0x03E4;  // to an initiate: MAKELPARAM(app, topic); else packed
inline constexpr UINT WM_DDE_DATA = 0x03E5;
inline constexpr UINT WM_DDE_REQUEST = 0x03E6;
inline constexpr UINT WM_DDE_POKE = 0x03E7;
inline constexpr UINT WM_DDE_EXECUTE = 0x03E8;  // wParam client, lParam the command handle
inline constexpr UINT WM_DDE_LAST = 0x03E8;

// The status word of an acknowledgement.
inline constexpr WORD DDE_FACK = 0x8000;
inline constexpr WORD DDE_FBUSY = 0x4000;

// Two values in one lParam, for the messages that carry more than a 64-bit
// machine's lParam halves hold (WM_DDE_ACK but to an initiate, WM_DDE_DATA,
// WM_DDE_POKE, WM_DDE_ADVISE): a packed lParam is a handle to a small record
// that the receiver frees (FreeDDElParam) or reuses for its answer.
// WM_DDE_EXECUTE carries its command handle as the lParam itself
// (UnpackDDElParam gives 0 and it); the other messages pack two words.
LPARAM PackDDElParam(UINT message, UINT_PTR low, UINT_PTR high);
BOOL UnpackDDElParam(UINT message, LPARAM lparam, UINT_PTR* low, UINT_PTR* high);
BOOL FreeDDElParam(UINT message, LPARAM lparam);
LPARAM ReuseDDElParam(LPARAM lparam, UINT message_in, UINT message_out, UINT_PTR low,
                      UINT_PTR high);

// ---------------------------------------------------------------------------
// Other processes' windows.

// The first top-level window whose class (null: any) and title (null: any)
// equal the given ones without regard to case: this thread's windows first,
// then those of other processes' DDE threads (a partner window). Null with
// ERROR_FILE_NOT_FOUND when there is none.
HWND FindWindow(const char* class_name, const char* title);
// The same with a title that begins with `prefix`, compared with case (the
// single-instance search of the viewer's frame).
HWND FindWindowWithTitlePrefix(const char* class_name, const char* prefix);
// A top-level window of another process as FindWindow found it (a partner
// window): its class and title as its process answered; FALSE for a window
// of this process.
BOOL GetPartnerWindowInfo(HWND partner, char* class_name, int class_size, char* title,
                          int title_size, DWORD* process_id);

// SetForegroundWindow of a partner window asks its process to make the
// window the foreground window, and this thread then has no active window.

// Waits until process `process_id` is idle in its message loop: its DDE
// thread answers from there. 0 when it did within `ms` (kInfinite: no limit),
// WAIT_TIMEOUT when not (a process that serves no DDE never answers),
// WAIT_FAILED when the process has ended.
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
DWORD WaitForInputIdle(DWORD process_id, DWORD ms);

// ---------------------------------------------------------------------------
// The DDEML-style client: conversations made by DdeConnect over raw DDE, and
// execute transactions. Server transactions, advise loops, request and poke
// are not offered. Every call is made on the thread that initialised the
// instance, which pumps its messages while a call waits.

struct HCONV__;
using HCONV = HCONV__*;
struct HSZ__;
using HSZ = HSZ__*;  // a string handle: an atom of the name
struct HDDEDATA__;
using HDDEDATA = HDDEDATA__*;
using PFNCALLBACK = HDDEDATA (*)(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2,
                                 HDDEDATA data, ULONG_PTR data1, ULONG_PTR data2);

// Transaction types.
inline constexpr UINT XCLASS_BOOL = 0x1000;
inline constexpr UINT XCLASS_DATA = 0x2000;
inline constexpr UINT XCLASS_FLAGS = 0x4000;
inline constexpr UINT XCLASS_NOTIFICATION = 0x8000;
inline constexpr UINT XTYPF_NOBLOCK = 0x0002;
inline constexpr UINT XTYP_EXECUTE = 0x0050 | XCLASS_FLAGS;
inline constexpr UINT XTYP_REQUEST = 0x00B0 | XCLASS_DATA;
inline constexpr UINT XTYP_POKE = 0x0090 | XCLASS_FLAGS;
inline constexpr UINT XTYP_DISCONNECT = 0x00C0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;

// DdeInitialize flags.
inline constexpr DWORD APPCLASS_STANDARD = 0x00000000;
inline constexpr DWORD APPCMD_CLIENTONLY = 0x00000010;
inline constexpr DWORD CBF_SKIP_CONNECT_CONFIRMS = 0x00040000;
inline constexpr DWORD CBF_SKIP_REGISTRATIONS = 0x00080000;
inline constexpr DWORD CBF_SKIP_UNREGISTRATIONS = 0x00100000;
inline constexpr DWORD CBF_SKIP_DISCONNECTS = 0x00200000;
inline constexpr DWORD CBF_SKIP_ALLNOTIFICATIONS = 0x003C0000;
inline constexpr DWORD CBF_FAIL_ALLSVRXACTIONS = 0x0003F000;

// Errors (DdeGetLastError).
inline constexpr UINT DMLERR_NO_ERROR = 0;
inline constexpr UINT DMLERR_BUSY = 0x4001;
inline constexpr UINT DMLERR_DLL_NOT_INITIALIZED = 0x4003;
inline constexpr UINT DMLERR_DLL_USAGE = 0x4004;
inline constexpr UINT DMLERR_EXECACKTIMEOUT = 0x4005;
inline constexpr UINT DMLERR_INVALIDPARAMETER = 0x4006;
inline constexpr UINT DMLERR_MEMORY_ERROR = 0x4008;
inline constexpr UINT DMLERR_NOTPROCESSED = 0x4009;
inline constexpr UINT DMLERR_NO_CONV_ESTABLISHED = 0x400A;
inline constexpr UINT DMLERR_POSTMSG_FAILED = 0x400C;
inline constexpr UINT DMLERR_SYS_ERROR = 0x400F;

inline constexpr int CP_WINANSI = 1004;
inline constexpr DWORD QID_SYNC = 0xFFFFFFFF;
inline constexpr DWORD TIMEOUT_ASYNC = 0xFFFFFFFF;

// Conversation states (CONVINFO).
inline constexpr UINT ST_CONNECTED = 0x0001;
inline constexpr UINT ST_ISLOCAL = 0x0004;
inline constexpr UINT ST_CLIENT = 0x0010;
inline constexpr UINT XST_CONNECTED = 2;

struct CONVCONTEXT {
  UINT cb;
  UINT wFlags;
  UINT wCountryID;
  int iCodePage;
  DWORD dwLangID;
  DWORD dwSecurity;
  DWORD qos[3];  // the security quality of service, unused
};

// Pointer-sized fields in the system's order; cb is sizeof(CONVINFO).
struct CONVINFO {
  DWORD cb;
  DWORD_PTR hUser;
  HCONV hConvPartner;
  HSZ hszSvcPartner;
  HSZ hszServiceReq;
  HSZ hszTopic;
  HSZ hszItem;
  UINT wFmt;
  UINT wType;
  UINT wStatus;
  UINT wConvst;
  UINT wLastError;
  void* hConvList;
  CONVCONTEXT ConvCtxt;
  HWND hwnd;
  HWND hwndPartner;
};

// *instance must be 0; gets the new instance. DMLERR_NO_ERROR or an error.
UINT DdeInitialize(DWORD* instance, PFNCALLBACK callback, DWORD commands, DWORD reserved);
BOOL DdeUninitialize(DWORD instance);
UINT DdeGetLastError(DWORD instance);  // and clears it

HSZ DdeCreateStringHandle(DWORD instance, const char* text, int code_page);
BOOL DdeFreeStringHandle(DWORD instance, HSZ hsz);
DWORD DdeQueryString(DWORD instance, HSZ hsz, char* buffer, DWORD size, int code_page);

// Initiates with every window that serves `service` and `topic` here and in
// the other processes; the first that acknowledges is the partner, the rest
// are terminated. Null with DMLERR_NO_CONV_ESTABLISHED when none answers.
HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, const CONVCONTEXT* context);
BOOL DdeDisconnect(HCONV conv);
// Bytes of *info filled (info->cb), 0 when the conversation is gone (its
// partner terminated it or its process ended) or info->cb is too small.
UINT DdeQueryConvInfo(HCONV conv, DWORD transaction, CONVINFO* info);
// XTYP_EXECUTE only: posts the data as the command and waits up to `timeout`
// ms for the acknowledgement. Non-null (TRUE) when the partner acknowledged
// positively, *result the status word; null with DMLERR_NOTPROCESSED for a
// negative acknowledgement, DMLERR_EXECACKTIMEOUT when none came in time,
// DMLERR_NO_CONV_ESTABLISHED when the conversation has ended.
HDDEDATA DdeClientTransaction(const BYTE* data, DWORD size, HCONV conv, HSZ item, UINT format,
                              UINT type, DWORD timeout, DWORD* result);

}  // namespace kelto::ui
