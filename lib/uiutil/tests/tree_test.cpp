// Lists by their links; the splay tree against std::map over random
// inserts and finds, with its order, its splaying and its walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/uiutil/pool.h"

namespace kelto::uiutil {
namespace {

struct Item {
  ListNode node;
  int value;
};

std::vector<int> Values(const List& l) {
  std::vector<int> out;
  for (const ListNode* n = l.first; n; n = n->next) out.push_back(reinterpret_cast<const Item*>(n)->value);
  // The backward links agree.
  std::vector<int> back;
  for (const ListNode* n = l.last; n; n = n->prev) back.insert(back.begin(), reinterpret_cast<const Item*>(n)->value);
  EXPECT_EQ(out, back);
  return out;
}

TEST(List, InsertRemoveSplitAndAppend) {
  Item items[6];
  for (int i = 0; i < 6; ++i) items[i].value = i;
  List a;
  List_InsertAfter(&a, nullptr, &items[1].node);
  List_InsertAfter(&a, nullptr, &items[0].node);  // at the head
  List_InsertAfter(&a, &items[1].node, &items[3].node);
  List_InsertAfter(&a, &items[1].node, &items[2].node);
  List_InsertAfter(&a, &items[3].node, &items[4].node);
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(List_Count(&a), 5);
  List_Remove(&a, &items[0].node);
  List_Remove(&a, &items[4].node);
  List_Remove(&a, &items[2].node);
  EXPECT_EQ(Values(a), (std::vector<int>{1, 3}));
  List_InsertAfter(&a, &items[3].node, &items[4].node);
  List_InsertAfter(&a, &items[4].node, &items[5].node);
  List b;
  List_SplitAt(&a, &items[4].node, &b);
  EXPECT_EQ(Values(a), (std::vector<int>{1, 3}));
  EXPECT_EQ(Values(b), (std::vector<int>{4, 5}));
  List_AppendList(&b, &a);
  EXPECT_EQ(Values(b), (std::vector<int>{4, 5, 1, 3}));
  EXPECT_EQ(List_Count(&a), 0);
  EXPECT_EQ(a.first, nullptr);
  EXPECT_EQ(a.last, nullptr);
}

int Compare(uintptr_t a, uintptr_t b, uintptr_t user) {
  ++*reinterpret_cast<int*>(user);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The tree's keys in order, checking the search-tree order on the way.
void InOrder(const TreeNode* n, std::vector<uintptr_t>* out) {
  if (!n) return;
  InOrder(n->left, out);
  out->push_back(n->key);
  InOrder(n->right, out);
}
// The shape as a pre-order list with 0 for a missing child.
void Shape(const TreeNode* n, std::vector<uintptr_t>* out) {
  if (!n) {
    out->push_back(0);
    return;
  }
  out->push_back(n->key);
  Shape(n->left, out);
  Shape(n->right, out);
}
std::vector<uintptr_t> Shape(const TreeNode* n) {
  std::vector<uintptr_t> out;
  Shape(n, &out);
  return out;
}

TEST(Tree, FollowsAMapOverRandomInsertsAndFinds) {
  std::mt19937 rng(41);
  int comparisons = 0;
  Tree tree;
  Tree_Init(&tree, Compare, reinterpret_cast<uintptr_t>(&comparisons));
  std::vector<TreeNode> nodes(4000);
  std::map<uintptr_t, TreeNode*> model;
  size_t used = 0;
  for (int step = 0; step < 20000; ++step) {
    const uintptr_t key = 1 + rng() % 3000;
    if (rng() % 2 && used < nodes.size()) {
      TreeNode* n = &nodes[used];
      n->key = key;
      const int inserted = Tree_Insert(&tree, n);
      const bool fresh = model.emplace(key, n).second;
      ASSERT_EQ(inserted, fresh ? 1 : 0);
      if (fresh) ++used;
      // Inserted or not, the key's node is the root now.
      ASSERT_EQ(tree.root, model[key]);
    } else {
      auto it = model.find(key);
      std::vector<uintptr_t> before;
      if (it == model.end() && step % 16 == 0) before = Shape(tree.root);
      TreeNode* found = Tree_Find(&tree, key);
      if (it == model.end()) {
        ASSERT_EQ(found, nullptr);
        if (!before.empty()) {
          ASSERT_EQ(Shape(tree.root), before);  // a miss changes nothing
        }
      } else {
        ASSERT_EQ(found, it->second);
        ASSERT_EQ(tree.root, found);  // splayed to the root
      }
    }
    if (step % 500 == 0) {
      std::vector<uintptr_t> keys;
      InOrder(tree.root, &keys);
      std::vector<uintptr_t> want;
      for (const auto& [k, n] : model) want.push_back(k);
      ASSERT_EQ(keys, want);
    }
  }
  // Splaying keeps the tree shallow on average: the comparisons stay far
  // below what a list would need.
  EXPECT_LT(comparisons, 20000 * 60);
  EXPECT_EQ(Tree_Find(&tree, 0), nullptr);
  Tree empty;
  Tree_Init(&empty, Compare, reinterpret_cast<uintptr_t>(&comparisons));
  EXPECT_EQ(Tree_Find(&empty, 5), nullptr);
}

TEST(Tree, WalkVisitsChildrenBeforeTheirParentAndStopsAtZero) {
  int comparisons = 0;
  Tree tree;
  Tree_Init(&tree, Compare, reinterpret_cast<uintptr_t>(&comparisons));
  TreeNode nodes[7];
  for (uintptr_t k : {4u, 2u, 6u, 1u, 3u, 5u, 7u}) {
    nodes[k - 1].key = k;
    Tree_Insert(&tree, &nodes[k - 1]);
  }
  struct Seen {
    std::vector<uintptr_t> keys;
    size_t stop_at = 100;
  };
  auto visit = [](TreeNode* n, uintptr_t user) -> int {
    auto* s = reinterpret_cast<Seen*>(user);
    s->keys.push_back(n->key);
    return s->keys.size() < s->stop_at ? 1 : 0;
  };
  Seen all;
  EXPECT_EQ(Tree_Walk(&tree, visit, reinterpret_cast<uintptr_t>(&all)), 1);
  ASSERT_EQ(all.keys.size(), 7u);
  // Post-order: every node comes after the nodes of its subtrees.
  std::function<void(const TreeNode*)> check = [&](const TreeNode* n) {
    if (!n) return;
    const auto at = [&](const TreeNode* m) { return std::find(all.keys.begin(), all.keys.end(), m->key); };
    if (n->left) {
      EXPECT_LT(at(n->left), at(n));
    }
    if (n->right) {
      EXPECT_LT(at(n->right), at(n));
    }
    if (n->left && n->right) {
      EXPECT_LT(at(n->left), at(n->right));
    }
    check(n->left);
    check(n->right);
  };
  check(tree.root);
  Seen first;
  first.stop_at = 1;
  EXPECT_EQ(Tree_Walk(&tree, visit, reinterpret_cast<uintptr_t>(&first)), 0);
  EXPECT_EQ(first.keys.size(), 1u);
}

// Keys inserted in order leave a splay tree one long path: the walk goes
// down it without a stack frame per node, and a callback may free the node
// it is given.
TEST(Tree, WalkOfAPathAsLongAsAMillionNodesVisitsEveryNode) {
  int comparisons = 0;
  Tree tree;
  Tree_Init(&tree, Compare, reinterpret_cast<uintptr_t>(&comparisons));
  constexpr size_t kCount = 1000000;
  std::vector<TreeNode> nodes(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    nodes[i].key = i + 1;
    ASSERT_EQ(Tree_Insert(&tree, &nodes[i]), 1);
  }
  auto visit = [](TreeNode* n, uintptr_t user) -> int {
    ++*reinterpret_cast<size_t*>(user);
    n->left = n->right = reinterpret_cast<TreeNode*>(uintptr_t{1});  // as a freed node may hold
    return 1;
  };
  size_t seen = 0;
  EXPECT_EQ(Tree_Walk(&tree, visit, reinterpret_cast<uintptr_t>(&seen)), 1);
  EXPECT_EQ(seen, kCount);
}

}  // namespace
}  // namespace kelto::uiutil
