// Intrusive circular lists: a head (next, previous) and a count; an empty
// list points to itself. Nodes begin with next and previous and are not
// owned by the list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::srv {

struct ListNode {
  ListNode* next;  // next node, or the head after the last
  ListNode* prev;  // previous node, or the head before the first
};

struct NodeList {
  ListNode head;     // next: first node, prev: last node
  size_t count = 0;  // nodes in the list
};

void NodeList_Init(NodeList* list);
// Links the node at the end.
void NodeList_Append(NodeList* list, ListNode* node);
// Unlinks the node and lowers the count.
void NodeList_Remove(NodeList* list, ListNode* node);

// 0 when the node is the one looked for.
using ListMatchFn = int (*)(const ListNode* node, void* argument);
// The first node of the circular list `head` for which the callback answers
// 0, else null.
ListNode* List_FindIf(ListNode* head, ListMatchFn match, void* argument);

}  // namespace kelto::srv
