// The memory pools, lists and trees of the user-interface utility library.
//
// Every control instance keeps its records in a pool of its own and
// destroys the pool with its window, which frees everything at once. A pool
// takes memory from the system in global blocks and hands out variable-sized
// blocks from them, found by next fit over a ring of free blocks and merged
// with their free neighbours through boundary tags. A request larger than
// the pool's block size gets a global block of its own.
//
// On a 64-bit machine the links and the owning pool are pointer-sized, and
// every block keeps its data 8-byte aligned so that callers may put any
// record there; the tag rules are the system's, in these sizes:
//   small block:  start tag (u16, in an 8-byte slot), then in use the owning
//                 pool (8 bytes) and the data, free the next and previous
//                 links of the free ring (8 bytes each); the end tag (u16)
//                 in the block's last two bytes, in an 8-byte slot. Block
//                 sizes are multiples of 8: a request needs its size rounded
//                 up to 8 plus kPoolSmallOverhead, at least kPoolMinBlock.
//   tags:         bits 0-13 the block's size, bit 14 first (start tag) or
//                 last (end tag) block of its global block, bit 15 in use.
//   large block:  a global block of its own: ring links (16 bytes), a start
//                 tag of size 0 with bit 15 (8-byte slot), the owning pool,
//                 then the data.
// A global block holds its ring links and one run of block size +
// kPoolSmallOverhead bytes, so a request of exactly the block size fills
// one whole global block. Nothing here locks: pools are used on the
// user-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::uiutil {

// ---- Sizes ----
inline constexpr uint16_t kPoolDefaultBlockSize = 8176;  // block size of Pool_Create(0)
inline constexpr size_t kPoolSmallOverhead = 24;         // start slot, owner, end slot
inline constexpr size_t kPoolMinBlock = 32;              // a free block's tags and links
inline constexpr size_t kPoolLargeOverhead = 32;         // ring, start slot, owner
// The 14-bit size of a tag bounds a small block to 16383 bytes.
inline constexpr uint16_t kPoolMaxBlockSize = 16352;

struct PoolGlobal;
struct PoolFree;

// A pool: the handle a caller holds, itself a block of the default pool.
struct Pool {
  uint16_t block_size = kPoolDefaultBlockSize;  // usable size of one global block
  PoolGlobal* globals = nullptr;                // head of the ring of global blocks
  PoolFree* free_ring = nullptr;                // roving head of the free ring
};

// ---- Functions used to make and drop pools ----
// A new pool (0: the default block size, 8176), null when memory is short
// or the size is above kPoolMaxBlockSize or not a multiple of 8.
Pool* Pool_Create(uint16_t block_size);
// Frees every global block of the pool, whatever is still in use, then the
// pool record itself.
void Pool_Destroy(Pool* pool);
// The library's default pool (never destroyed).
Pool* Pool_Default();

// ---- Functions used to allocate ----
// Data of `size` bytes (null pool: the default pool), null when memory is
// short.
void* Pool_Alloc(Pool* pool, size_t size);
// The block resized; null when memory is short, the old block then intact.
void* Pool_Realloc(void* data, size_t size);
// Returns the block to the pool it came from. Null is not accepted.
void Pool_Free(void* data);
// The usable size of a block (for tests and Pool_Realloc's copy).
size_t Pool_UsableSize(const void* data);
void* Mem_New(size_t size);
void Mem_Delete(void* data);

// What a pool holds, for tests: its global blocks, its free blocks.
size_t Pool_GlobalCount(const Pool* pool);
size_t Pool_FreeCount(const Pool* pool);
// Checks every tag, neighbour and ring link; false at the first fault.
bool Pool_Check(const Pool* pool);

// ---- Lists ----
// Nodes are embedded in their owners' records; the list owns none.
struct ListNode {
  ListNode* next = nullptr;
  ListNode* prev = nullptr;
};
struct List {
  ListNode* first = nullptr;
  ListNode* last = nullptr;
};
// Links `node` after `after`, at the head when `after` is null.
void List_InsertAfter(List* list, ListNode* after, ListNode* node);
// Unlinks the node; its own links are left as they were.
void List_Remove(List* list, ListNode* node);
int List_Count(const List* list);
// Moves `node` (not the first) and every node after it into the empty list
// `other`.
void List_SplitAt(List* list, ListNode* node, List* other);
// Appends the nodes of `other` (both non-empty) and leaves it empty.
void List_AppendList(List* list, List* other);

// ---- Trees (top-down splay trees) ----
// Keys are pointer-sized: a value or a pointer, handed to the comparison
// unchanged.
using TreeCompareProc = int (*)(uintptr_t key, uintptr_t node_key, uintptr_t user);
struct TreeNode {
  TreeNode* left = nullptr;
  TreeNode* right = nullptr;
  uintptr_t key = 0;
};
struct Tree {
  TreeNode* root = nullptr;
  TreeCompareProc compare = nullptr;
  uintptr_t user = 0;  // handed to every comparison
};
using TreeWalkProc = int (*)(TreeNode* node, uintptr_t user);

void Tree_Init(Tree* tree, TreeCompareProc compare, uintptr_t user);
// 1 when inserted; 0 when an equal key is there (the tree splayed for it).
int Tree_Insert(Tree* tree, TreeNode* node);
// The node of an equal key, splayed to the root; null (the tree unchanged)
// when there is none, the key is 0 or the tree is empty.
TreeNode* Tree_Find(Tree* tree, uintptr_t key);
// Children before their parent (left, right, node); a 0 answer ends it.
// Answers 0 when the walk was ended, else 1.
int Tree_Walk(Tree* tree, TreeWalkProc callback, uintptr_t user);

}  // namespace kelto::uiutil
