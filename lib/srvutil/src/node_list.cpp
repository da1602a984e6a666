/*
 * A circular doubly linked list whose head is a sentinel, so appending and removing need no test
 * for an empty list.
 */
#include "lib/srvutil/node_list.h"

namespace kelto::srv {

void NodeList_Init(NodeList* list) {
  list->head.next = list->head.prev = &list->head;
  list->count = 0;
}

void NodeList_Append(NodeList* list, ListNode* node) {
  node->prev = list->head.prev;
  node->next = &list->head;
  list->head.prev->next = node;
  list->head.prev = node;
  ++list->count;
}

void NodeList_Remove(NodeList* list, ListNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  // The removed node links to itself and no longer points into the list.
  node->next = node->prev = node;
  --list->count;
}

// A match is signalled by 0.
ListNode* List_FindIf(ListNode* head, ListMatchFn match, void* argument) {
  for (ListNode* n = head->next; n != head; n = n->next)
    if (match(n, argument) == 0) return n;
  return nullptr;
}

}  // namespace kelto::srv
