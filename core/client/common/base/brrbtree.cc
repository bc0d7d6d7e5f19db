/*
 * Implements the red-black tree declared in brrbtree.h over nodes linked by left, right and parent
 * pointers. Every node is taken from and returned to the tree's allocator: malloc by default, or a
 * free-list pool threaded through the parent field. Insertion descends to a leaf, sending equal
 * keys right, links a red node and calls insertRepair. Removal unlinks the node, moving its
 * successor node into its place when it has two children, and calls removeRepair only when a black
 * node left its position. Lookups are lower-bound descents; in-order walks step with next and prev
 * along parent links, while the pre- and post-order walks recurse.
 */
#include "base/brrbtree.h"

#include <cstdlib>

namespace {

typedef brrbtree__node_s node_t;

// The data hint is ignored; a failed malloc yields null, which insert passes on to its caller.
node_t *heapAlloc(brrbtree__node_allocator_s *, void *) {
  return static_cast<node_t *>(malloc(sizeof(node_t)));
}
void heapRelease(brrbtree__node_allocator_s *, node_t *node) { free(node); }

// Its state stays null; this one instance serves every tree initialised without an allocator.
brrbtree__node_allocator_s g_heapAllocator = {heapAlloc, heapRelease, nullptr};

// The pool's free list is chained through the parent field.
node_t *poolAlloc(brrbtree__node_allocator_s *allocator, void *) {
  auto *node = static_cast<node_t *>(allocator->state);
  // The next free node becomes the head; an empty pool returns null and leaves the state null.
  if (node) allocator->state = node->parent;
  return node;
}
void poolRelease(brrbtree__node_allocator_s *allocator, node_t *node) {
  // Pushes the node back as the new head, overwriting its parent link, so a released node's fields
  // must not be read afterwards.
  node->parent = static_cast<node_t *>(allocator->state);
  allocator->state = node;
}

// Null children count as black, so the repairs can test missing nephews and uncles without
// separate null checks.
bool isRed(const node_t *node) { return node && node->color == BRRBTREE_RED; }

node_t *minimum(node_t *node) {
  while (node->left) node = node->left;
  return node;
}
node_t *maximum(node_t *node) {
  while (node->right) node = node->right;
  return node;
}

// Puts `with` where `node` hangs (the root, or a child link of its parent).
void replaceChild(brrbtree_t *tree, node_t *node, node_t *with) {
  node_t *parent = node->parent;
  if (!parent) {
    tree->root = with;
  } else if (parent->left == node) {
    parent->left = with;
  } else {
    parent->right = with;
  }
  // `with` may be null when a leaf is spliced out; only a real node gets its parent updated.
  if (with) with->parent = parent;
}

// x's right child y takes x's place and x becomes y's left child; y's old left subtree moves under
// x, so in-order sequence is unchanged. x must have a right child.
void rotateLeft(brrbtree_t *tree, node_t *x) {
  node_t *y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  replaceChild(tree, x, y);
  y->left = x;
  x->parent = y;
}

void rotateRight(brrbtree_t *tree, node_t *x) {
  node_t *y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  replaceChild(tree, x, y);
  y->right = x;
  x->parent = y;
}

void insertRepair(brrbtree_t *tree, node_t *node) {
  node_t *parent;
  // A red parent is never the root, since the root is kept black, so grand always exists inside
  // the loop.
  while ((parent = node->parent) && parent->color == BRRBTREE_RED) {
    node_t *grand = parent->parent;
    bool leftSide = parent == grand->left;
    node_t *uncle = leftSide ? grand->right : grand->left;
    // Red uncle: recolouring keeps black heights and moves the possible red-red conflict two
    // levels up to grand.
    if (isRed(uncle)) {
      parent->color = BRRBTREE_BLACK;
      uncle->color = BRRBTREE_BLACK;
      grand->color = BRRBTREE_RED;
      node = grand;
      continue;
    }
    if (leftSide) {
      // Inner grandchild: a first rotation turns it into an outer one; the old node now sits where
      // the parent was, so `parent` is reassigned for the recolouring below.
      if (node == parent->right) {
        rotateLeft(tree, parent);
        parent = node;
      }
      rotateRight(tree, grand);
    } else {
      if (node == parent->left) {
        rotateRight(tree, parent);
        parent = node;
      }
      rotateLeft(tree, grand);
    }
    // After the rotation `parent` occupies grand's old place; a black top with a red child grand
    // restores both properties, so no further pass is needed.
    parent->color = BRRBTREE_BLACK;
    grand->color = BRRBTREE_RED;
    break;
  }
  // Covers the case where recolouring left the root red.
  tree->root->color = BRRBTREE_BLACK;
}

// `node` (possibly null) carries an extra black; `parent` is its parent.
void removeRepair(brrbtree_t *tree, node_t *node, node_t *parent) {
  // The loop ends when the extra black reaches the root or lands on a red node, which the final
  // step simply blackens. `parent` is passed separately because `node` may be null.
  while (node != tree->root && !isRed(node)) {
    if (node == parent->left) {
      node_t *sibling = parent->right;
      // Red sibling: rotating at parent gives node a black sibling with the same parent, reducing
      // to the cases below.
      if (isRed(sibling)) {
        sibling->color = BRRBTREE_BLACK;
        parent->color = BRRBTREE_RED;
        rotateLeft(tree, parent);
        sibling = parent->right;
      }
      // Both nephews black: making the sibling red removes one black from its side too, so the
      // deficit moves up to parent.
      if (!isRed(sibling->left) && !isRed(sibling->right)) {
        sibling->color = BRRBTREE_RED;
        node = parent;
        parent = node->parent;
        continue;
      }
      // Far nephew black, near nephew red: rotating at sibling makes the red one the new sibling
      // with a red far child.
      if (!isRed(sibling->right)) {
        sibling->left->color = BRRBTREE_BLACK;
        sibling->color = BRRBTREE_RED;
        rotateRight(tree, sibling);
        sibling = parent->right;
      }
      // Final case: the sibling takes parent's colour and the rotation at parent adds a black on
      // node's side, settling the deficit.
      sibling->color = parent->color;
      parent->color = BRRBTREE_BLACK;
      sibling->right->color = BRRBTREE_BLACK;
      rotateLeft(tree, parent);
    } else {
      // Mirror of the branch above with left and right swapped.
      node_t *sibling = parent->left;
      if (isRed(sibling)) {
        sibling->color = BRRBTREE_BLACK;
        parent->color = BRRBTREE_RED;
        rotateRight(tree, parent);
        sibling = parent->left;
      }
      if (!isRed(sibling->left) && !isRed(sibling->right)) {
        sibling->color = BRRBTREE_RED;
        node = parent;
        parent = node->parent;
        continue;
      }
      if (!isRed(sibling->left)) {
        sibling->right->color = BRRBTREE_BLACK;
        sibling->color = BRRBTREE_RED;
        rotateLeft(tree, sibling);
        sibling = parent->left;
      }
      sibling->color = parent->color;
      parent->color = BRRBTREE_BLACK;
      sibling->left->color = BRRBTREE_BLACK;
      rotateRight(tree, parent);
    }
    // Setting node to the root ends the loop; the root is then blackened.
    node = tree->root;
  }
  if (node) node->color = BRRBTREE_BLACK;
}

void preorder(brrbtree_t *tree, node_t *node, bool reverse, brrbtree__traverse_f callback,
              void *user) {
  if (!node) return;
  // The children are read before the callback runs. `reverse` swaps which child goes first, so
  // keys inserted 2, 1, 3 come out 2, 1, 3 or 2, 3, 1.
  node_t *first = reverse ? node->right : node->left;
  node_t *second = reverse ? node->left : node->right;
  callback(tree, node, user);
  preorder(tree, first, reverse, callback, user);
  preorder(tree, second, reverse, callback, user);
}

// Children are read before the callback, which may release the node.
void postorder(brrbtree_t *tree, node_t *node, bool reverse, brrbtree__traverse_f callback,
               void *user) {
  if (!node) return;
  node_t *first = reverse ? node->right : node->left;
  node_t *second = reverse ? node->left : node->right;
  postorder(tree, first, reverse, callback, user);
  postorder(tree, second, reverse, callback, user);
  callback(tree, node, user);
}

void releaseNode(brrbtree_t *tree, node_t *node, void *) {
  tree->allocator->release(tree->allocator, node);
}

}  // namespace

brrbtree__node_allocator_s *brrbtree__getDefaultAllocator() { return &g_heapAllocator; }

void brrbtree__preallocator_init(brrbtree__node_allocator_s *allocator, brrbtree__node_s *nodes,
                                 uint32_t count) {
  allocator->alloc = poolAlloc;
  allocator->release = poolRelease;
  allocator->state = nullptr;
  // Pushes from the last element down so that nodes[0] ends on top; alloc then hands out nodes in
  // array order.
  for (uint32_t i = count; i > 0; i--) poolRelease(allocator, &nodes[i - 1]);
}

brerror_t brrbtree__init(brrbtree_t *tree, brht__compare_f compare,
                         brrbtree__node_allocator_s *allocator) {
  if (!tree) return BRERROR_FAULT;
  tree->root = nullptr;
  tree->compare = compare;
  tree->count = 0;
  // A null allocator selects the shared heap allocator.
  tree->allocator = allocator ? allocator : &g_heapAllocator;
  return BRERROR_NONE;
}

brerror_t brrbtree__new(brrbtree_t **out, brht__compare_f compare) {
  return brrbtree__newex(out, compare, nullptr);
}

brerror_t brrbtree__newex(brrbtree_t **out, brht__compare_f compare,
                          brrbtree__node_allocator_s *allocator) {
  auto *tree = static_cast<brrbtree_t *>(malloc(sizeof(brrbtree_t)));
  // On failure *out is left untouched.
  if (!tree) return BRERROR_FAULT;
  brrbtree__init(tree, compare, allocator);
  *out = tree;
  return BRERROR_NONE;
}

brrbtree__node_s *brrbtree__insert(brrbtree_t *tree, void *key, void *data) {
  // The node is taken before the descent, so a null allocation leaves the tree unchanged.
  node_t *node = tree->allocator->alloc(tree->allocator, data);
  if (!node) return nullptr;
  node_t *parent = nullptr;
  node_t **link = &tree->root;
  while (*link) {
    parent = *link;
    // Only strictly smaller keys go left; an equal key goes right and lands after every existing
    // equal key. For example, keys 5, 3, 5, 5 walk as 3, then the fives in insertion order.
    link = tree->compare(key, parent->key) < 0 ? &parent->left : &parent->right;
  }
  node->key = key;
  node->data = data;
  node->left = nullptr;
  node->right = nullptr;
  node->parent = parent;
  // A new node is red so black heights are unchanged; insertRepair removes any red-red pair.
  node->color = BRRBTREE_RED;
  *link = node;
  tree->count++;
  insertRepair(tree, node);
  return node;
}

brrbtree__node_s *brrbtree__find(brrbtree_t *tree, const void *key) {
  node_t *best = nullptr;
  for (node_t *node = tree->root; node;) {
    // Equal keys go left, so `best` ends on the leftmost node not less than `key`. With keys 3, 5,
    // 5, 5 and key 4 it yields the first 5.
    if (tree->compare(key, node->key) > 0) {
      node = node->right;
    } else {
      best = node;
      node = node->left;
    }
  }
  return best;
}

brrbtree__node_s *brrbtree__findexact(brrbtree_t *tree, const void *key) {
  node_t *node = brrbtree__find(tree, key);
  // Because find returns the earliest node not less than the key, an exact match exists only if
  // that node compares equal.
  return node && tree->compare(key, node->key) == 0 ? node : nullptr;
}

brrbtree__node_s *brrbtree__finddata(brrbtree_t *tree, const void *key, const void *data) {
  // Walks the run of equal keys from its earliest node and stops at the first larger key, so the
  // cost grows with the number of duplicates.
  for (node_t *node = brrbtree__findexact(tree, key); node && tree->compare(key, node->key) == 0;
       node = brrbtree__next(tree, node)) {
    if (node->data == data) return node;
  }
  return nullptr;
}

brerror_t brrbtree__removedata(brrbtree_t *tree, const void *key, const void *data) {
  node_t *node = brrbtree__finddata(tree, key, data);
  if (!node) return BRERROR_NO_ENTRY;
  return brrbtree__remove(tree, node);
}

brrbtree__node_s *brrbtree__first(brrbtree_t *tree) {
  return tree->root ? minimum(tree->root) : nullptr;
}

brrbtree__node_s *brrbtree__last(brrbtree_t *tree) {
  return tree->root ? maximum(tree->root) : nullptr;
}

brrbtree__node_s *brrbtree__next(brrbtree_t *, brrbtree__node_s *node) {
  // Successor: the leftmost node of the right subtree, or else the first ancestor reached from a
  // left child; null after the last node.
  if (node->right) return minimum(node->right);
  node_t *parent = node->parent;
  while (parent && node == parent->right) {
    node = parent;
    parent = parent->parent;
  }
  return parent;
}

brrbtree__node_s *brrbtree__prev(brrbtree_t *, brrbtree__node_s *node) {
  if (node->left) return maximum(node->left);
  node_t *parent = node->parent;
  while (parent && node == parent->left) {
    node = parent;
    parent = parent->parent;
  }
  return parent;
}

brerror_t brrbtree__remove(brrbtree_t *tree, brrbtree__node_s *node) {
  node_t *child;
  node_t *childParent;
  // This is the colour leaving its position: the node's own colour when it has at most one child,
  // and otherwise the successor's colour.
  int32_t removedColor = node->color;
  if (!node->left || !node->right) {
    child = node->left ? node->left : node->right;
    // The parent is kept apart because `child` may be null while removeRepair still needs where it
    // hangs.
    childParent = node->parent;
    replaceChild(tree, node, child);
  } else {
    // The successor itself moves into the node's place, so that every
    // other handle keeps its key and data.
    node_t *successor = minimum(node->right);
    removedColor = successor->color;
    // As the minimum of the right subtree, the successor has no left child, so its right child
    // takes its place.
    child = successor->right;
    // When the successor is the direct right child, it keeps its right subtree, and the removed
    // position's parent is the successor itself.
    if (successor->parent == node) {
      childParent = successor;
    } else {
      childParent = successor->parent;
      replaceChild(tree, successor, child);
      successor->right = node->right;
      successor->right->parent = successor;
    }
    replaceChild(tree, node, successor);
    successor->left = node->left;
    successor->left->parent = successor;
    // Taking the node's colour keeps the black count at that position unchanged; any deficit lies
    // at the successor's old spot.
    successor->color = node->color;
  }
  tree->count--;
  // Removing a red node changes no black height, so repair runs only for black.
  if (removedColor == BRRBTREE_BLACK) removeRepair(tree, child, childParent);
  // Released only after repair, which no longer reaches the node; the caller's handle is invalid
  // from here on.
  tree->allocator->release(tree->allocator, node);
  return BRERROR_NONE;
}

void brrbtree__traverse(brrbtree_t *tree, int reverse, brrbtree__traverse_f callback, void *user) {
  if (reverse) {
    // The walks are iterative via prev and next, which read the current node's links after the
    // callback, so the callback must leave the node in place.
    for (node_t *node = brrbtree__last(tree); node; node = brrbtree__prev(tree, node)) {
      callback(tree, node, user);
    }
  } else {
    for (node_t *node = brrbtree__first(tree); node; node = brrbtree__next(tree, node)) {
      callback(tree, node, user);
    }
  }
}

void brrbtree__traverse_preorder(brrbtree_t *tree, int reverse, brrbtree__traverse_f callback,
                                 void *user) {
  preorder(tree, tree->root, reverse != 0, callback, user);
}

void brrbtree__traverse_postorder(brrbtree_t *tree, int reverse, brrbtree__traverse_f callback,
                                  void *user) {
  postorder(tree, tree->root, reverse != 0, callback, user);
}

uint32_t brrbtree__size(brrbtree_t *tree) { return tree->count; }

void brrbtree__removeall(brrbtree_t *tree) {
  // Post-order, because releaseNode frees each node after its children have been read.
  postorder(tree, tree->root, false, releaseNode, nullptr);
  tree->root = nullptr;
  tree->count = 0;
}

void brrbtree__deinit(brrbtree_t *tree) { brrbtree__removeall(tree); }

void brrbtree__destroy(brrbtree_t *tree) {
  // Tolerates null; the header itself is freed with free.
  if (!tree) return;
  brrbtree__removeall(tree);
  free(tree);
}
