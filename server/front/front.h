// The local server front IbxSrv4: the server plug that the manager loads by
// default. It exports the whole server interface (srv_api.h) and stands for
// every server registered under "SOFTWARE\Kelto\4\Server\Servers":
//
// - Servers. The values of that key, in ascending value-name order ("1:"
//   before "2:"), data = the module's name; with none registered, KtSrv4 and
//   KtSrv3 in that order. They are loaded, bound and initialised with the
//   front's language when a name is first resolved, and terminated and
//   unloaded by the last Srv_Terminate of the front. A server that cannot be
//   loaded is passed over; its failure is reported when no server is left.
// - Names. Every file name a client gives is resolved by name_resolver.h.
// - Choice. A file goes to the first server whose Srv_GetFileVersion answers
//   a version (0x300 or above) for it; with none, the first server's failure
//   is passed on. A create goes to the first server that does not answer
//   class 6 (a name without an extension gets ".nfo", ".sdw" for a shadow).
// - Handles. Every handle the front gives out wraps one of a server's and
//   carries its kind and its server; a front session owns one session per
//   server, made when first needed. Closing an infobase or destroying a
//   binder or session ends the handles of what the server freed with it.
// - Callbacks. A binder's page callback reaches the client through a
//   trampoline that gives the client the front's page handles (a page the
//   server reports before Srv_CreateBinder returns gets its handle then);
//   an open's master search tries the front's resolution of the master's
//   name first, then the client's own callback.
// - Errors. A server's class and text pass through unchanged.
#pragma once

namespace kelto::front {

inline constexpr char kServersKey[] = "SOFTWARE\\Kelto\\4\\Server\\Servers";
inline constexpr char kClientPlugsKey[] = "SOFTWARE\\Kelto\\4\\Server\\ClientPlugs";
// The front's registration as the manager's plug (DllRegisterServer).
inline constexpr char kPlugValue[] = "1:Kelto Local Server";

// The lowest version that a server's Srv_GetFileVersion answers for a file
// it serves; anything below is an error class.
inline constexpr int kLowestFileVersion = 0x300;

}  // namespace kelto::front
