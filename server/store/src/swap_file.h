// The process's swap file of the page cache (internal to the cache): a plain
// array of 4096-byte slots, "IbxSwp??.???" in the swap path, kept in a word of
// the per-process state and deleted when the process detaches.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::store {

// The folder of swap files, ending in "/" unless empty (the current folder).
void SwapFile_SetPath(std::string path);
// Whether the calling process has its swap file open.
bool SwapFile_Ready();
// Moves one page to or from the slot at `offset`; raise the messages of the
// exact transfers (115, 114).
void SwapFile_Write(uint64_t offset, const uint8_t* page);
void SwapFile_Read(uint64_t offset, uint8_t* page);
// Raises class 1, message 110, with the swap file's name.
[[noreturn]] void SwapFile_RaiseCannotOpen(uint32_t location);

}  // namespace kelto::store
