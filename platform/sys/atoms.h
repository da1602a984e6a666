// Global atoms: 16-bit numbers that stand for short names, compared without
// regard to case (by the 1252 rules), as the system's DDE code uses them.
//
// Numbers. 1 to 0xBFFF are integer atoms (a name "#123", or the number itself
// given as MAKEINTATOM); they need no table entry and are never deleted.
// 0xC000 to 0xFFFF are string atoms with a reference count: every add of a
// name raises it, every delete lowers it, and the atom goes with the last
// reference. 0 is no atom: no call finds or deletes it, and it matches
// nothing (a zero atom is never a wildcard).
//
// Scope. The table is the process's. An atom crosses to another process only
// by its name: the DDE transport carries names, and the receiving side adds
// them to its own table, so that every atom a window receives is one of its
// own process's atoms, good for GlobalGetAtomName and GlobalDeleteAtom there.
// Calls may come from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::sys {

using Atom = uint16_t;

inline constexpr Atom kMaxIntAtom = 0xBFFF;
inline constexpr size_t kMaxAtomName = 255;  // characters of a string atom's name

// An integer atom given where a name is expected, as the system's
// MAKEINTATOM makes it: a "pointer" below 0x10000.
inline const char* MakeIntAtom(Atom atom) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(atom));
}

// ---- Functions used to add, find and delete atoms ----

// Adds a reference to the name's atom, making it when it is new. 0 with
// kErrorInvalidParameter for an empty name, a name longer than kMaxAtomName
// or an integer atom 0 or above kMaxIntAtom; kErrorNotEnoughMemory when the
// table is full.
Atom GlobalAddAtom(const char* name);
// The name's atom without adding a reference; 0 with kErrorFileNotFound when
// there is none.
Atom GlobalFindAtom(const char* name);
// Drops one reference: 0 when done (integer atoms always), else the atom
// itself with kErrorInvalidHandle (an atom that does not exist).
Atom GlobalDeleteAtom(Atom atom);
// Copies the atom's name (as first added; "#n" for an integer atom) cut to
// size - 1 characters; answers the characters copied, 0 with the last error
// set for an unknown atom or a buffer of no size.
uint32_t GlobalGetAtomName(Atom atom, char* buffer, int size);

// The atom's name, empty for an unknown atom or 0.
std::string AtomName(Atom atom);

}  // namespace kelto::sys
