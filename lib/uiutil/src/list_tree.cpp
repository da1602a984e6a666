// Lists and top-down splay trees.
#include "lib/uiutil/pool.h"

#include <vector>

namespace kelto::uiutil {

// ---- Lists ----

void List_InsertAfter(List* list, ListNode* after, ListNode* node) {
  if (!after) {
    node->prev = nullptr;
    node->next = list->first;
    if (list->first) list->first->prev = node;
    list->first = node;
    if (!list->last) list->last = node;
    return;
  }
  node->prev = after;
  node->next = after->next;
  if (after->next) after->next->prev = node;
  after->next = node;
  if (list->last == after) list->last = node;
}

void List_Remove(List* list, ListNode* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->last = node->prev;
}

int List_Count(const List* list) {
  int n = 0;
  for (const ListNode* p = list->first; p; p = p->next) ++n;
  return n;
}

void List_SplitAt(List* list, ListNode* node, List* other) {
  other->first = node;
  other->last = list->last;
  list->last = node->prev;
  node->prev->next = nullptr;
  node->prev = nullptr;
}

void List_AppendList(List* list, List* other) {
  list->last->next = other->first;
  other->first->prev = list->last;
  list->last = other->last;
  other->first = other->last = nullptr;
}

// ---- Trees ----

namespace {

// Top-down splay for `key`: the node reached becomes the root, with the
// nodes passed on the way hung on a left and a right assembly tree.
TreeNode* Splay(Tree* tree, TreeNode* t, uintptr_t key) {
  TreeNode assembly;  // its right holds the left tree, its left the right tree
  TreeNode* l = &assembly;
  TreeNode* r = &assembly;
  for (;;) {
    const int c = tree->compare(key, t->key, tree->user);
    if (c < 0) {
      if (!t->left) break;
      if (tree->compare(key, t->left->key, tree->user) < 0) {
        TreeNode* y = t->left;  // rotate right
        t->left = y->right;
        y->right = t;
        t = y;
        if (!t->left) break;
      }
      r->left = t;  // link right
      r = t;
      t = t->left;
    } else if (c > 0) {
      if (!t->right) break;
      if (tree->compare(key, t->right->key, tree->user) > 0) {
        TreeNode* y = t->right;  // rotate left
        t->right = y->left;
        y->left = t;
        t = y;
        if (!t->right) break;
      }
      l->right = t;  // link left
      l = t;
      t = t->right;
    } else {
      break;
    }
  }
  l->right = t->left;
  r->left = t->right;
  t->left = assembly.right;
  t->right = assembly.left;
  return t;
}

// Children before their parent (left subtree, right subtree, node). A tree
// can be one path as long as it has nodes (keys inserted in order leave it
// so), so the walk keeps its own stack instead of recursing. A node's
// children are read before its callback, so the callback may free it.
bool WalkFrom(TreeNode* root, TreeWalkProc callback, uintptr_t user) {
  struct Entry {
    TreeNode* node;
    bool expanded;
  };
  std::vector<Entry> stack;
  if (root) stack.push_back({root, false});
  while (!stack.empty()) {
    Entry& top = stack.back();
    if (!top.expanded) {
      top.expanded = true;
      TreeNode* left = top.node->left;
      TreeNode* right = top.node->right;
      if (right) stack.push_back({right, false});
      if (left) stack.push_back({left, false});
      continue;
    }
    TreeNode* n = top.node;
    stack.pop_back();
    if (callback(n, user) == 0) return false;
  }
  return true;
}

}  // namespace

void Tree_Init(Tree* tree, TreeCompareProc compare, uintptr_t user) {
  tree->root = nullptr;
  tree->compare = compare;
  tree->user = user;
}

int Tree_Insert(Tree* tree, TreeNode* node) {
  if (!tree->root) {
    node->left = node->right = nullptr;
    tree->root = node;
    return 1;
  }
  TreeNode* t = Splay(tree, tree->root, node->key);
  const int c = tree->compare(node->key, t->key, tree->user);
  if (c == 0) {
    tree->root = t;
    return 0;
  }
  if (c < 0) {
    node->left = t->left;
    node->right = t;
    t->left = nullptr;
  } else {
    node->right = t->right;
    node->left = t;
    t->right = nullptr;
  }
  tree->root = node;
  return 1;
}

TreeNode* Tree_Find(Tree* tree, uintptr_t key) {
  if (!tree->root || key == 0) return nullptr;
  for (TreeNode* n = tree->root; n;) {
    const int c = tree->compare(key, n->key, tree->user);
    if (c == 0) {
      tree->root = Splay(tree, tree->root, n->key);
      return tree->root;
    }
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

int Tree_Walk(Tree* tree, TreeWalkProc callback, uintptr_t user) {
  return WalkFrom(tree->root, callback, user) ? 1 : 0;
}

}  // namespace kelto::uiutil
