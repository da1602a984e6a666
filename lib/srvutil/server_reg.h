// Registry access for the servers, over the project's registry store. Every
// key path and key name passes through ServerReg_EscapeName first, so that
// any text can be a key name; names read back are unescaped. Values are the
// older kind: "the value" of a name is the default value of the subkey of
// that name. Where both roots are asked for, the user's (HKEY_CURRENT_USER)
// comes before the machine's (HKEY_LOCAL_MACHINE).
//
// These functions answer 0 on failure and raise nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/registry/registry.h"

namespace kelto::srv {

// Root flags (values seen by callers).
inline constexpr uint32_t kRegUser = 1;     // HKEY_CURRENT_USER
inline constexpr uint32_t kRegMachine = 2;  // HKEY_LOCAL_MACHINE
inline constexpr uint32_t kRegBoth = 3;

// Size of the buffers that hold one escaped name or path.
inline constexpr size_t kRegNameBytes = 256;

// ---- Names ----

// Escapes `text` into the buffer (normally 256 bytes); the escaped name is cut
// before a character whose escape would not fit, and always terminated.
//   below 32 -> "#2" + (c + 32)    128-159 -> "#4" + (c - 94)
//   from 160 -> "#3" + (c - 127)   space -> "_"   "#" -> "##"
//   "*" -> "#0"   "?" -> "#1"   "_" -> "#_"
void ServerReg_EscapeName(std::string_view text, std::span<char> buffer);
// Reverses the escaping; "#" before any other character gives "#" alone.
void RegKey_Unescape(std::string_view text, std::span<char> buffer);

// ---- Values ----

// Reads the value of `name` under `path` (the user's root first, with
// kRegUser, then the machine's, with kRegMachine). `size` holds the buffer's
// size and becomes the value's size with its NUL. 1 when read.
int ServerReg_QueryValue(uint32_t flags, std::string_view path, std::string_view name,
                         char* buffer, uint32_t* size);
// Writes `text` as the value of `name` under `path`, creating the path. The
// root is the user's with kRegUser, else the machine's; with kRegBoth an
// existing machine path is used when the user's is missing, and the user's
// root takes a path that the machine's cannot. 1 when written.
int ServerReg_SetValue(uint32_t flags, std::string_view path, std::string_view name,
                       std::string_view text);
// Deletes the subkey `name` of `path`, with its tree, under each root named by
// the flags. 1 when any root's deletion succeeded.
int ServerReg_DeleteKey(uint32_t flags, std::string_view path, std::string_view name);
// Deletes every subkey of the open key, depth first.
void ServerReg_DeleteTree(reg::HKEY key);

// ---- Enumeration ----

struct RegEnumRecord;

// Walks the subkeys of a path: the user's subkeys first, then the machine's
// that the user does not have. The loop is
//   RegEnum_Open(...); while (RegEnum_Current(...)) { ...; RegEnum_Next(...); }
//   RegEnum_Close(...);
struct RegEnum {
  RegEnumRecord* record = nullptr;  // from the default pool; owned, freed by RegEnum_Close
};

void RegEnum_Init(RegEnum* e);
// Opens the path under the roots named by the flags.
void RegEnum_Open(RegEnum* e, uint32_t flags, std::string_view path);
// The current subkey's unescaped name and, when a value buffer is given, its
// value (empty when unreadable). 0 when there is no current subkey, and also
// when its value was asked for and is unreadable (the name is given all the
// same), so that a caller's loop ends at a subkey without a value.
int RegEnum_Current(RegEnum* e, std::span<char> name, std::span<char> value = {});
void RegEnum_Next(RegEnum* e);
void RegEnum_Close(RegEnum* e);

}  // namespace kelto::srv
