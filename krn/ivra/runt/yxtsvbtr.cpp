/*
 * Keeps a B-tree index that maps 1-based logical positions to 32-bit values. Leaves hold values in
 * position order and are chained both ways; inner nodes hold child pointers with cumulative
 * weights, so a position is found by subtracting weights on the way down. Nodes come from chunks
 * whose size doubles up to a limit and are recycled through spare lists, and the index record
 * embeds one leaf. Removed values can be kept on a free-value list of leaves used as stacks, and
 * new values are taken from it first, then counted on from the tree's size. Insertion pushes new
 * nodes and weight deltas up the path that LocateCompInTree records; deletion rebalances
 * under-full nodes on the way up and collapses a root with one child.
 */
#include "krn/ivra/runt/yxtsvbtr.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>

#include "krn/ivra/runt/yxrabax.h"
#include "krn/ivra/runt/yxstor0.h"

// The node sizes are fixed here because the chunk arithmetic in from_chunk and yx_BtreeStorInfo
// multiplies by them; NewLeaf writes null into the shared word of every leaf it hands out.
static_assert(sizeof(BT_LEAF) == 544, "leaf layout");
static_assert(sizeof(BT_INODE) == 1544, "inner node layout");
static_assert(offsetof(BT_LEAF, none) == offsetof(BT_INODE, children), "leaf test reads the first child");

namespace {

const char kSource[] = "yxtsvbtr";
// Leaf capacity; a full leaf that takes one more value splits into 65 and 64 values, so kFull is
// 128 and kHalf is 64.
const uint32_t kFull = BT_LEAF_VALUES;
// Under-full threshold in settle_after_delete, applied through entries() to leaves and inner nodes
// alike, and the balance target for the last two leaves in yx_BtreeBlockInsert.
const uint32_t kHalf = BT_LEAF_VALUES / 2;
// NodeArray keeps up to this many node pointers in its own array before it takes a heap buffer.
const uint32_t kStackEntries = 1024;
// Storage figures: the index record counted with its embedded leaf, and the
// part of it in use.
const uint64_t kIndexBytes = 664, kIndexUsed = 120, kChunkLink = 8;

// Passes the requested byte count and the memory kind as message variables 1 and 2, then raises
// the allocation error, which does not return.
[[noreturn]] void raise_alloc(const char *function, uint64_t bytes, const char *what) {
  yx_rx_var_fmt(1, "%ld", (long)bytes);
  yx_rx_var_fmt(2, "%.990s", what);
  yx_rabax(function, "TSV_BTR_PAGE_ALLOC_FAILED", __LINE__, kSource, nullptr);
}

bool is_leaf(const void *node) { return yx_BtreeIsLeaf(node); }
BT_LEAF *as_leaf(void *node) { return static_cast<BT_LEAF *>(node); }
BT_INODE *as_inode(void *node) { return static_cast<BT_INODE *>(node); }

// A node's weight is the number of values below it: a leaf's count, or an inner node's last
// cumulative weight, with 0 for an inner node that has no children.
uint32_t weight(const void *node) {
  if (is_leaf(node)) return static_cast<const BT_LEAF *>(node)->count;
  const BT_INODE *x = static_cast<const BT_INODE *>(node);
  return x->count == 0 ? 0 : x->weights[x->count - 1];
}
// Entries of a node: values of a leaf, children of an inner node.
uint32_t entries(const void *node) {
  // Inner nodes are tested against kHalf by this count of children, not by their weight.
  return is_leaf(node) ? static_cast<const BT_LEAF *>(node)->count : static_cast<const BT_INODE *>(node)->count;
}

// Rebuilds the running sums from row onward, starting from the sum before row. Example: children
// weighing 10, 20 and 30, recomputed from row 0, give weights 10, 30 and 60.
void ComputeWeights(BT_INODE *node, uint32_t row) {
  uint32_t w = row == 0 ? 0 : node->weights[row - 1];
  for (uint32_t r = row; r < node->count; r++) node->weights[r] = w += weight(node->children[r]);
}

// Doubly linked leaf lists (spare, free values) with head and tail.
void list_push_head(BT_LEAF *&head, BT_LEAF *&tail, BT_LEAF *leaf) {
  // An empty list gets this leaf as its tail as well, so head and tail stay consistent for
  // list_unlink.
  leaf->prev = nullptr;
  leaf->next = head;
  if (head != nullptr) head->prev = leaf;
  else tail = leaf;
  head = leaf;
}
void list_unlink(BT_LEAF *&head, BT_LEAF *&tail, BT_LEAF *leaf) {
  if (leaf->prev != nullptr) leaf->prev->next = leaf->next;
  else head = leaf->next;
  if (leaf->next != nullptr) leaf->next->prev = leaf->prev;
  else tail = leaf->prev;
  leaf->prev = leaf->next = nullptr;
}
// The tree's leaf chain has no head in the index.
void chain_unlink(BT_LEAF *leaf) {
  // Only the neighbours are relinked; callers reach the first tree leaf through leftmost() instead
  // of a list head.
  if (leaf->prev != nullptr) leaf->prev->next = leaf->next;
  if (leaf->next != nullptr) leaf->next->prev = leaf->prev;
  leaf->prev = leaf->next = nullptr;
}
// Inserts leaf directly behind at in the tree's leaf chain, which keeps the chain in position
// order during splits and block inserts.
void chain_after(BT_LEAF *at, BT_LEAF *leaf) {
  leaf->prev = at;
  leaf->next = at->next;
  if (at->next != nullptr) at->next->prev = leaf;
  at->next = leaf;
}

// Zeroes every field except owner, including the chunk pointers and counters. It is only called on
// a fresh record or after free_chunks, so no chunk is lost. The embedded leaf then becomes the
// single spare leaf.
void reset(BT_INDEX *index) {
  uint32_t owner = index->owner;
  memset(index, 0, sizeof(*index));
  index->owner = owner;
  index->embedded.none = nullptr;
  list_push_head(index->spareHead, index->spareTail, &index->embedded);
  index->spareLeaves = 1;
}

// The first word of each chunk links it to the chunk allocated before it; the list is walked from
// the newest chunk.
void free_chunks(void *chunk) {
  while (chunk != nullptr) {
    void *older = *static_cast<void **>(chunk);
    rstg_free(0, chunk, RSTG_FREE_ONE, 0);
    chunk = older;
  }
}

uint32_t chunk_count(void *chunk) {
  uint32_t n = 0;
  for (; chunk != nullptr; chunk = *static_cast<void **>(chunk)) n++;
  return n;
}

// The whole index is released before the error is raised, so none of its nodes outlive the
// failure.
[[noreturn]] void RxAllocFailed(BT_INDEX *index, const char *function, uint64_t bytes) {
  yx_BtreeFree(index);
  raise_alloc(function, bytes, "Session memory");
}

// The next node of the newest chunk, a new chunk when it is used up.
void *from_chunk(BT_INDEX *index, void *&chunks, uint32_t &taken, uint32_t &capacity, size_t node_size,
                 uint32_t grow_limit, const char *function) {
  // A chunk is taken when none exists yet or when the newest one is used up; older chunks are
  // never revisited, because freed nodes go to the spare lists.
  if (chunks == nullptr || taken == capacity) {
    // Capacities start at 2 and double while they are at most grow_limit. Leaves get chunks of 2,
    // 4, 8, 16, 16 and so on; inner nodes get 2, 4, 8, 8 and so on.
    uint32_t next = capacity == 0 ? 2 : (capacity <= grow_limit ? capacity * 2 : capacity);
    uint64_t bytes = kChunkLink + (uint64_t)next * node_size;
    void *chunk = rstg_get(1, 0, 0, bytes, RSTG_NO_FILL);
    if (chunk == nullptr) RxAllocFailed(index, function, bytes);
    *static_cast<void **>(chunk) = chunks;
    chunks = chunk;
    capacity = next;
    taken = 0;
  }
  // Nodes follow the link word; taken counts the nodes handed out from the newest chunk.
  return static_cast<char *>(chunks) + kChunkLink + (size_t)taken++ * node_size;
}

// Spare leaves are reused before chunk memory. A free-list leaf starts empty with start at kFull,
// so pushes fill it from the end. Only tree leaves count in leavesInUse.
BT_LEAF *NewLeaf(BT_INDEX *index, bool forFreeList) {
  BT_LEAF *leaf = index->spareHead;
  if (leaf != nullptr) {
    list_unlink(index->spareHead, index->spareTail, leaf);
    index->spareLeaves--;
  } else {
    leaf = static_cast<BT_LEAF *>(from_chunk(index, index->leafChunks, index->leafChunkTaken,
                                             index->leafChunkCapacity, sizeof(BT_LEAF), 15, "NewLeaf"));
  }
  leaf->start = forFreeList ? kFull : 0;
  leaf->count = 0;
  leaf->none = nullptr;
  leaf->prev = leaf->next = nullptr;
  if (!forFreeList) index->leavesInUse++;
  return leaf;
}

// Spare inner nodes are chained through children[0], the word free_inode writes.
BT_INODE *NewInode(BT_INDEX *index) {
  BT_INODE *node = index->spareInodeHead;
  if (node != nullptr) {
    index->spareInodeHead = static_cast<BT_INODE *>(node->children[0]);
    index->spareInodes--;
  } else {
    node = static_cast<BT_INODE *>(from_chunk(index, index->inodeChunks, index->inodeChunkTaken,
                                              index->inodeChunkCapacity, sizeof(BT_INODE), 5, "NewInode"));
  }
  node->unused = 0;
  node->count = 0;
  index->inodesInUse++;
  return node;
}

// A tree leaf leaves its chain for the spare list.
void FreeLeaf(BT_INDEX *index, BT_LEAF *leaf, bool counted) {
  // The leaf is unlinked from the tree's chain before it is put on the spare list, so the chain
  // never points to a recycled leaf.
  chain_unlink(leaf);
  list_push_head(index->spareHead, index->spareTail, leaf);
  index->spareLeaves++;
  if (counted) index->leavesInUse--;
}

void free_inode(BT_INDEX *index, BT_INODE *node) {
  node->children[0] = index->spareInodeHead;
  index->spareInodeHead = node;
  index->spareInodes++;
  index->inodesInUse--;
}

// Frees inner nodes bottom-up and leaves the leaves and their chain untouched. Each node's
// children are visited before free_inode overwrites children[0].
void FreeInodesAll(BT_INDEX *index, BT_INODE *node) {
  for (uint32_t r = 0; r < node->count; r++)
    if (!is_leaf(node->children[r])) FreeInodesAll(index, as_inode(node->children[r]));
  free_inode(index, node);
}

BT_LEAF *leftmost(void *node) {
  while (!is_leaf(node)) node = as_inode(node)->children[0];
  return as_leaf(node);
}
BT_LEAF *rightmost(void *node) {
  while (!is_leaf(node)) node = as_inode(node)->children[as_inode(node)->count - 1];
  return as_leaf(node);
}

// ---- free-value list

// Moves a head leaf's values to the end of its array.
void compact(BT_LEAF *leaf) {
  // Tree leaves moved here by FreeValuesAll keep their values from index 0. Shifting them to the
  // end gives room in front for pushes. Example: start 0 and count 30 become start 98.
  if (leaf->start + leaf->count == kFull) return;
  memmove(leaf->values + kFull - leaf->count, leaf->values + leaf->start, (size_t)leaf->count * 4);
  leaf->start = kFull - leaf->count;
}

// The caller keeps k at or below start. The values go in front of the leaf's current ones, so they
// are popped before them.
void PushValuesToFreeList(uint32_t *freeValues, BT_LEAF *leaf, const uint32_t *values, uint32_t k) {
  leaf->start -= k;
  leaf->count += k;
  memcpy(leaf->values + leaf->start, values, (size_t)k * 4);
  *freeValues += k;
}

BT_LEAF *new_free_head(BT_INDEX *index) {
  BT_LEAF *leaf = NewLeaf(index, true);
  list_push_head(index->freeHead, index->freeTail, leaf);
  index->freeLeaves++;
  return leaf;
}

// Popping returns the block's values in their order, ahead of older ones.
void FreeValues(BT_INDEX *index, const uint32_t *values, uint32_t k) {
  // Pushes the block back to front in pieces that fit the head, adding a new head when the old one
  // is full. Example: head start 2, block a,b,c,d,e. d,e go into the old head; a,b,c go into a new
  // head. Pops then give a to e, then the older values.
  BT_LEAF *head = index->freeHead;
  if (head == nullptr) head = new_free_head(index);
  else compact(head);
  while (k > 0) {
    if (head->start == 0) head = new_free_head(index);
    uint32_t m = k < head->start ? k : head->start;
    PushValuesToFreeList(&index->freeValues, head, values + k - m, m);
    k -= m;
  }
}

// An emptied or discarded free leaf goes back to the spare list, and its remaining values leave
// the free count.
void discard_free_leaf(BT_INDEX *index, BT_LEAF *leaf) {
  list_unlink(index->freeHead, index->freeTail, leaf);
  index->freeLeaves--;
  index->freeValues -= leaf->count;
  list_push_head(index->spareHead, index->spareTail, leaf);
  index->spareLeaves++;
}

// Takes k values from the front of the head leaf; a head left empty is dropped, so the next pop
// starts at the next leaf.
uint32_t PopValuesFromFreeList(BT_INDEX *index, uint32_t *out, uint32_t k) {
  BT_LEAF *head = index->freeHead;
  assert(head != nullptr && k <= head->count);
  memcpy(out, head->values + head->start, (size_t)k * 4);
  head->start += k;
  head->count -= k;
  index->freeValues -= k;
  if (head->count == 0) discard_free_leaf(index, head);
  return k;
}

// Called when an insert supplies its own value, after which the kept free values are no longer
// handed out.
void discard_free_values(BT_INDEX *index) {
  while (index->freeHead != nullptr) discard_free_leaf(index, index->freeHead);
  index->freeValues = 0;
}

// A whole tree leaf leaves the chain; with toFreeList its values become the
// first free values.
void FreeValuesAll(BT_INDEX *index, BT_LEAF **leaf, bool toFreeList) {
  // With toFreeList the leaf keeps its values at index 0 with start 0, which pops read correctly
  // because they start at start. compact moves them before the next push.
  BT_LEAF *l = *leaf;
  chain_unlink(l);
  index->leavesInUse--;
  if (toFreeList) {
    list_push_head(index->freeHead, index->freeTail, l);
    index->freeLeaves++;
    index->freeValues += l->count;
  } else {
    list_push_head(index->spareHead, index->spareTail, l);
    index->spareLeaves++;
  }
  *leaf = nullptr;
}

// k numbers for new values: free values first, then never-used numbers
// (the tree's count plus the numbers handed out so far). `count` is the
// caller's to raise.
void FillValueBuffer(BT_INDEX *index, uint32_t *buffer, uint32_t k) {
  // Example: the tree's count is 10 and the free list holds exactly 7 and 3. For k = 4 the buffer
  // gets 7, 3, 12, 13, since fresh numbers start at count plus the two already popped.
  uint32_t done = 0;
  while (done < k && index->freeHead != nullptr) {
    uint32_t m = k - done < index->freeHead->count ? k - done : index->freeHead->count;
    done += PopValuesFromFreeList(index, buffer + done, m);
  }
  for (uint32_t next = index->count + done; done < k; done++) buffer[done] = next++;
}

// ---- positioning

void LocateCompInInnerNode(const BT_INODE *node, uint32_t n, uint32_t *row, uint32_t *diff) {
  // Guesses the row from the average weight per child, then walks down while the previous sum
  // exceeds n and up while this row's sum is at most n. The result is the first row whose sum is
  // above n. Example: sums 100, 228, 300 and n 150 give row 1, with 50 left inside the child.
  uint32_t total = node->weights[node->count - 1];
  uint32_t per = total / node->count;
  uint32_t r = per == 0 ? node->count - 1 : n / per;
  if (r > node->count - 1) r = node->count - 1;
  while (r > 0 && node->weights[r - 1] > n) r--;
  while (r < node->count - 1 && node->weights[r] <= n) r++;
  *row = r;
  *diff = node->weights[r] > n ? node->weights[r] - n - 1 : 0;
}

// Path to position n (0-based); n equal to the total reaches the end of the
// last leaf (for appending).
void LocateCompInTree(void *root, uint32_t n, BT_COMP_DESCR *path) {
  // Records each inner node and chosen row on the path stack, so propagate_up and
  // settle_after_delete can climb back without parent pointers.
  path->depth = 0;
  path->top = path->stack;
  void *node = root;
  while (!is_leaf(node)) {
    BT_INODE *x = as_inode(node);
    uint32_t row, diff;
    // A position at or past the node's total takes the last child, so n equal to the tree's count
    // ends with pos equal to the last leaf's count.
    if (n >= x->weights[x->count - 1]) {
      row = x->count - 1;
    } else {
      LocateCompInInnerNode(x, n, &row, &diff);
    }
    // The sums of the earlier siblings are subtracted, which leaves n relative to the chosen
    // child.
    if (row > 0) n -= x->weights[row - 1];
    assert(path->depth < BT_MAX_DEPTH);
    path->top->node = x;
    path->top->row = row;
    path->top++;
    path->depth++;
    node = x->children[row];
  }
  path->leaf = as_leaf(node);
  path->pos = n;
}

// ---- insertion upkeep

// Puts the pending node right behind child row of a node with room.
void InsertSimpleINode(BT_INODE *node, uint32_t row, void *pending) {
  // Recomputing from row also picks up the new weight of child row itself, whose leaf or subtree
  // just changed.
  memmove(node->children + row + 2, node->children + row + 1, (size_t)(node->count - row - 1) * sizeof(void *));
  node->children[row + 1] = pending;
  node->count++;
  ComputeWeights(node, row);
}

// Splits a full node while putting the pending node behind child row; the
// new sibling comes back through pending.
void InsertSplitINode(BT_INDEX *index, BT_INODE *node, uint32_t row, void **pending) {
  // Builds the one-too-many child list in a scratch array with the pending node in place, then
  // splits it between this node and a new sibling.
  void *all[BT_INODE_CHILDREN + 1];
  memcpy(all, node->children, sizeof(node->children));
  memmove(all + row + 2, all + row + 1, (size_t)(BT_INODE_CHILDREN - row - 1) * sizeof(void *));
  all[row + 1] = *pending;
  // The half that receives the pending node keeps one child more.
  uint32_t keep = row <= 63 ? 65 : 64;
  BT_INODE *sibling = NewInode(index);
  memcpy(node->children, all, keep * sizeof(void *));
  node->count = keep;
  memcpy(sibling->children, all + keep, (BT_INODE_CHILDREN + 1 - keep) * sizeof(void *));
  sibling->count = BT_INODE_CHILDREN + 1 - keep;
  // Sums before the insertion row did not change, so node is recomputed only from there.
  ComputeWeights(node, row < keep ? row : keep - 1);
  ComputeWeights(sibling, 0);
  *pending = sibling;
}

// Brings the path's ancestors up to date after its leaf changed by delta
// values and, when pending is set, a new node joined behind the path's
// child; grows the root when the top node split.
void propagate_up(BT_INDEX *index, BT_COMP_DESCR *path, void *pending, int64_t delta) {
  // Without a pending node, delta is added to this row's sum and every later sum. Once a pending
  // node fits into a node, the levels above get only the delta, because the new node's values were
  // already counted in the total.
  while (path->top != path->stack) {
    path->top--;
    BT_INODE *node = path->top->node;
    uint32_t row = path->top->row;
    if (pending == nullptr) {
      for (uint32_t r = row; r < node->count; r++) node->weights[r] = (uint32_t)(node->weights[r] + delta);
    } else if (node->count < BT_INODE_CHILDREN) {
      InsertSimpleINode(node, row, pending);
      pending = nullptr;
    } else {
      InsertSplitINode(index, node, row, &pending);
    }
  }
  // A split that reached the top leaves a pending sibling, so a new root over the old root and the
  // sibling adds one level.
  if (pending != nullptr) {
    BT_INODE *root = NewInode(index);
    root->children[0] = index->root;
    root->children[1] = pending;
    root->count = 2;
    ComputeWeights(root, 0);
    index->root = root;
  }
}

// ---- deletion upkeep

// Pairs an under-full leaf with a neighbour: redistributes or merges.
void UnderflowInLeaf(BT_INDEX *index, BT_INODE *parent, uint32_t *row) {
  // A parent with a single child has no neighbour to pair with, so the leaf stays under-full.
  uint32_t r = *row;
  if (parent->count < 2) return;
  uint32_t left;
  // The first and last children pair with their only neighbour. A middle child pairs with its
  // smaller neighbour, which makes a merge more likely.
  if (r == 0) left = 0;
  else if (r == parent->count - 1) left = r - 1;
  else left = entries(parent->children[r - 1]) < entries(parent->children[r + 1]) ? r - 1 : r;
  BT_LEAF *a = as_leaf(parent->children[left]), *b = as_leaf(parent->children[left + 1]);
  uint32_t sum = a->count + b->count;
  // If both leaves together exceed kFull, the values are split evenly, with the left leaf getting
  // sum / 2. Otherwise b is merged into a.
  if (sum > kFull) {
    uint32_t want = sum / 2;
    if (a->count < want) {
      uint32_t m = want - a->count;
      memcpy(a->values + a->count, b->values, (size_t)m * 4);
      memmove(b->values, b->values + m, (size_t)(b->count - m) * 4);
      b->count -= m;
    } else if (a->count > want) {
      uint32_t m = a->count - want;
      memmove(b->values + m, b->values, (size_t)b->count * 4);
      memcpy(b->values, a->values + want, (size_t)m * 4);
      b->count += m;
    }
    a->count = want;
    b->count = sum - want;
  } else {
    // Merge: b's values follow a's. The parent drops b's pointer and b's sum, because a's sum now
    // covers both, and b goes back to the spare list.
    memcpy(a->values + a->count, b->values, (size_t)b->count * 4);
    a->count = sum;
    memmove(parent->children + left + 1, parent->children + left + 2,
            (size_t)(parent->count - left - 2) * sizeof(void *));
    memmove(parent->weights + left, parent->weights + left + 1, (size_t)(parent->count - left - 1) * 4);
    parent->count--;
    FreeLeaf(index, b, true);
  }
  *row = left;
}

void UnderflowInInnerNode(BT_INDEX *index, BT_INODE *parent, uint32_t *row) {
  uint32_t r = *row;
  BT_INODE *x = as_inode(parent->children[r]);
  // An inner node with no children left is removed from its parent. The row moves left when it was
  // the last one, so the caller's weight recompute stays in range.
  if (x->count == 0) {
    free_inode(index, x);
    memmove(parent->children + r, parent->children + r + 1, (size_t)(parent->count - r - 1) * sizeof(void *));
    memmove(parent->weights + r, parent->weights + r + 1, (size_t)(parent->count - r - 1) * 4);
    parent->count--;
    if (r > 0 && r == parent->count) *row = r - 1;
    if (parent->count > 0 && r < parent->count) ComputeWeights(parent, r);
    return;
  }
  if (parent->count < 2) return;
  uint32_t left;
  if (r == 0) left = 0;
  else if (r == parent->count - 1) left = r - 1;
  else left = entries(parent->children[r - 1]) < entries(parent->children[r + 1]) ? r - 1 : r;
  BT_INODE *a = as_inode(parent->children[left]), *b = as_inode(parent->children[left + 1]);
  uint32_t sum = a->count + b->count;
  // Same pairing as for leaves. Siblings that fit into one node are merged into a; otherwise their
  // children are split evenly and both nodes' sums are rebuilt.
  if (sum <= BT_INODE_CHILDREN) {
    memcpy(a->children + a->count, b->children, (size_t)b->count * sizeof(void *));
    uint32_t from = a->count;
    a->count = sum;
    ComputeWeights(a, from);
    memmove(parent->children + left + 1, parent->children + left + 2,
            (size_t)(parent->count - left - 2) * sizeof(void *));
    memmove(parent->weights + left, parent->weights + left + 1, (size_t)(parent->count - left - 1) * 4);
    parent->count--;
    free_inode(index, b);
  } else {
    uint32_t want = sum / 2;
    if (a->count < want) {
      uint32_t m = want - a->count;
      memcpy(a->children + a->count, b->children, (size_t)m * sizeof(void *));
      memmove(b->children, b->children + m, (size_t)(b->count - m) * sizeof(void *));
    } else if (a->count > want) {
      uint32_t m = a->count - want;
      memmove(b->children + m, b->children, (size_t)b->count * sizeof(void *));
      memcpy(b->children, a->children + want, (size_t)m * sizeof(void *));
    }
    // a's sums are valid only up to the first child that was moved, so it is rebuilt from there.
    uint32_t from = a->count < want ? a->count : want;
    a->count = want;
    b->count = sum - want;
    ComputeWeights(a, from);
    ComputeWeights(b, 0);
  }
  *row = left;
}

// After a leaf lost values: rebalances under-full nodes on the way up and
// shrinks the root.
void settle_after_delete(BT_INDEX *index, BT_COMP_DESCR *path) {
  // Climbs the recorded path from the leaf that lost values, treating each node as the child of
  // the next.
  void *child = path->leaf;
  bool settling = true;
  while (path->top != path->stack) {
    path->top--;
    BT_INODE *node = path->top->node;
    uint32_t row = path->top->row;
    // Rebalancing stops at the first child that is at least half full, because nodes above it lost
    // no children. Sums are still corrected all the way up.
    if (settling && entries(child) < kHalf) {
      if (is_leaf(child)) UnderflowInLeaf(index, node, &row);
      else UnderflowInInnerNode(index, node, &row);
    } else {
      settling = false;
    }
    // The sums from row onward are always rebuilt, because they still count the deleted values or
    // moved children.
    if (node->count > 0) ComputeWeights(node, row < node->count ? row : node->count - 1);
    child = node;
  }
  // Merges can leave the root with one child, so that child becomes the root until the root is a
  // leaf or has at least two children.
  while (!is_leaf(index->root) && as_inode(index->root)->count == 1) {
    BT_INODE *old = as_inode(index->root);
    index->root = old->children[0];
    free_inode(index, old);
  }
}

// ---- building

// Node pointers of one level, on the stack when few.
class NodeArray {
public:
  // Buffers of up to kStackEntries pointers stay inside the object. A larger buffer failing to
  // allocate frees the index before raising, as the chunk allocator does.
  NodeArray(BT_INDEX *index, const char *function, uint32_t n) {
    p_ = stack_;
    if (n > kStackEntries) {
      p_ = static_cast<void **>(yx_GetBuffer((size_t)n * sizeof(void *)));
      if (p_ == nullptr) {
        yx_BtreeFree(index);
        raise_alloc(function, (uint64_t)n * sizeof(void *), "HEAP");
      }
    }
  }
  ~NodeArray() {
    if (p_ != stack_) yx_FreeBuffer(p_);
  }
  NodeArray(const NodeArray &) = delete;
  NodeArray &operator=(const NodeArray &) = delete;
  void *&operator[](uint32_t i) { return p_[i]; }

private:
  void *stack_[kStackEntries];
  void **p_;
};

// Owner is written before reset because reset keeps only that field.
BT_INDEX *new_index(uint32_t owner) {
  auto *index = static_cast<BT_INDEX *>(rstg_get(1, 0, 0, sizeof(BT_INDEX), RSTG_NO_FILL));
  if (index == nullptr) raise_alloc("BtreeNew", sizeof(BT_INDEX), "Session memory");
  index->owner = owner;
  reset(index);
  return index;
}

// Only the shape and counts are built here; leaf values stay unset until the caller fills them.
void build_tree(BT_INDEX *index, uint32_t n) {
  if (n == 0) return;
  if (n <= kFull) {
    BT_LEAF *leaf = NewLeaf(index, false);
    leaf->count = n;
    index->root = leaf;
    index->count = n;
    return;
  }
  // One leaf more than n / kFull. All but the last two leaves are full, and the last two share the
  // rest, which is between kFull and 2 * kFull - 1, so each gets at least kHalf. Example: n 300
  // gives 3 leaves holding 128, 86 and 86.
  uint32_t leaves = (uint32_t)(((uint64_t)n + kFull) / kFull);
  NodeArray level(index, "yx_BtreeNew", leaves);
  BT_LEAF *prev = nullptr;
  uint32_t rest = n - kFull * (leaves - 2);
  for (uint32_t i = 0; i < leaves; i++) {
    BT_LEAF *leaf = NewLeaf(index, false);
    leaf->count = i < leaves - 2 ? kFull : (i == leaves - 2 ? rest / 2 : rest - rest / 2);
    if (prev != nullptr) chain_after(prev, leaf);
    prev = leaf;
    level[i] = leaf;
  }
  uint32_t nodes = leaves;
  while (nodes > 1) {
    uint32_t out = 0, i = 0;
    // Each level is grouped into full nodes while more than two nodes' worth remain. The last two
    // groups share what is left, and a remainder that fits one node becomes one node.
    while (i < nodes) {
      uint32_t left = nodes - i, take;
      if (left > 2 * BT_INODE_CHILDREN) take = BT_INODE_CHILDREN;
      else if (left > BT_INODE_CHILDREN) take = left / 2;
      else take = left;
      BT_INODE *x = NewInode(index);
      // Levels are built in place: out never passes i, and a group's children are read before
      // level[out] is written.
      for (uint32_t c = 0; c < take; c++) x->children[c] = level[i + c];
      x->count = take;
      ComputeWeights(x, 0);
      level[out++] = x;
      i += take;
    }
    nodes = out;
  }
  index->root = level[0];
  index->count = n;
}

// Writes values into the tree's leaves in order.
void fill_in_order(BT_INDEX *index, const uint32_t *values) {
  // values must hold at least the tree's count of entries; leaves are filled in chain order.
  if (index->root == nullptr) return;
  size_t at = 0;
  for (BT_LEAF *leaf = leftmost(index->root); leaf != nullptr; leaf = leaf->next) {
    memcpy(leaf->values, values + at, (size_t)leaf->count * 4);
    at += leaf->count;
  }
}

// The rightmost leaf is found before the inner nodes are freed, because descending needs them. The
// leaf chain stays intact for the backward walk.
void release_tree(BT_INDEX *index, bool toFreeList) {
  if (index->root == nullptr) return;
  if (!is_leaf(index->root)) {
    BT_LEAF *leaf = rightmost(index->root);
    FreeInodesAll(index, as_inode(index->root));
    // From the last leaf to the first, so that the first becomes the head.
    while (leaf != nullptr) {
      BT_LEAF *prev = leaf->prev;
      FreeValuesAll(index, &leaf, toFreeList);
      leaf = prev;
    }
  } else {
    BT_LEAF *leaf = as_leaf(index->root);
    FreeValuesAll(index, &leaf, toFreeList);
  }
  index->root = nullptr;
  index->count = 0;
}

// Removes values [from, from + k) of a leaf (0-based), keeping them as free
// values when asked.
void DeleteValuesFromLeaf(BT_INDEX *index, BT_LEAF *leaf, uint32_t from, uint32_t k, bool keepFree) {
  // The removed values are pushed before the memmove writes over them.
  if (keepFree) FreeValues(index, leaf->values + from, k);
  memmove(leaf->values + from, leaf->values + from + k, (size_t)(leaf->count - from - k) * 4);
  leaf->count -= k;
}

} // namespace

// Creates a tree with n positions whose values are not set; the yx_BtreeFrom and copy functions
// below fill them.
BT_INDEX *yx_BtreeNew(uint32_t owner, uint32_t n) {
  BT_INDEX *index = new_index(owner);
  build_tree(index, n);
  return index;
}

// Position m, 1-based, gets value m - 1, so the order is the identity order of 0-based slots.
BT_INDEX *yx_BtreeFromPhysIndex(uint32_t owner, uint32_t n) {
  BT_INDEX *index = yx_BtreeNew(owner, n);
  uint32_t v = 0;
  if (index->root != nullptr)
    for (BT_LEAF *leaf = leftmost(index->root); leaf != nullptr; leaf = leaf->next)
      for (uint32_t i = 0; i < leaf->count; i++) leaf->values[i] = v++;
  return index;
}

// The linear array holds the ordered values first and its free values right after them. The tree
// takes its n values from the front.
BT_INDEX *yx_BtreeFromLinearIndex(uint32_t owner, const LN_INDEX *linear, uint32_t n) {
  BT_INDEX *index = yx_BtreeNew(owner, n);
  fill_in_order(index, linear->array);
  // From the end in blocks of up to 128, so that the head holds the first.
  const uint32_t *free = linear->array + linear->count;
  // Example: 300 free values go as blocks [256, 300), then [128, 256), then [0, 128). The last
  // block pushed lands at the head, so pops return the free values in array order.
  for (uint32_t left = linear->free; left > 0;) {
    uint32_t m = left % kFull == 0 ? kFull : left % kFull;
    left -= m;
    FreeValues(index, free + left, m);
  }
  return index;
}

// Free values are written behind the ordered values in pop order, so yx_BtreeFromLinearIndex
// rebuilds the same free list from the result.
LN_INDEX *yx_BtreeToLinearIndex(uint32_t owner, BT_INDEX *index) {
  LN_INDEX *linear = yx_LinearNew(owner, index->count + index->freeValues);
  yx_BtreeMoveToLinear(linear, index);
  uint32_t *to = linear->array + index->count;
  for (BT_LEAF *leaf = index->freeHead; leaf != nullptr; leaf = leaf->next) {
    memcpy(to, leaf->values + leaf->start, (size_t)leaf->count * 4);
    to += leaf->count;
  }
  linear->count = index->count;
  linear->free = index->freeValues;
  return linear;
}

// linear->array must hold at least the tree's count; its count and free fields are not changed
// here.
void yx_BtreeMoveToLinear(LN_INDEX *linear, BT_INDEX *index) {
  if (index->root == nullptr) return;
  uint32_t *to = linear->array;
  for (BT_LEAF *leaf = leftmost(index->root); leaf != nullptr; leaf = leaf->next) {
    memcpy(to, leaf->values, (size_t)leaf->count * 4);
    to += leaf->count;
  }
}

// The copy's leaves follow build_tree's shape, not the source's, so values are copied across leaf
// boundaries as each target leaf fills.
BT_INDEX *yx_BtreeCopy(uint32_t owner, BT_INDEX *src, int withFreeList) {
  BT_INDEX *index = yx_BtreeNew(owner, src->count);
  if (src->root != nullptr) {
    BT_LEAF *to = leftmost(index->root);
    uint32_t at = 0;
    for (BT_LEAF *from = leftmost(src->root); from != nullptr; from = from->next) {
      for (uint32_t i = 0; i < from->count; i++) {
        if (at == to->count) {
          to = to->next;
          at = 0;
        }
        to->values[at++] = from->values[i];
      }
    }
  }
  if (withFreeList) yx_BtreeCopyFreelist(index, src);
  return index;
}

// Copies keep each leaf's start and are appended at dst's tail, so dst pops its own free values
// first, then the source's in their order.
void yx_BtreeCopyFreelist(BT_INDEX *dst, const BT_INDEX *src) {
  BT_LEAF *tail = dst->freeTail;
  for (const BT_LEAF *from = src->freeHead; from != nullptr; from = from->next) {
    BT_LEAF *leaf = NewLeaf(dst, true);
    leaf->start = from->start;
    leaf->count = from->count;
    memcpy(leaf->values + from->start, from->values + from->start, (size_t)from->count * 4);
    // Appended in the source's order.
    leaf->prev = tail;
    // dst's free list was empty, so the first copy becomes its head.
    if (tail != nullptr) tail->next = leaf;
    else dst->freeHead = leaf;
    tail = leaf;
    dst->freeTail = leaf;
    dst->freeLeaves++;
    dst->freeValues += from->count;
  }
}

// Tree nodes go to the spare lists, chunks stay allocated, and the free-value list is kept.
void yx_BtreeRefreshTree(BT_INDEX *index) { release_tree(index, false); }

// All chunks are freed and the index is reset, which drops the tree, the free-value list and the
// spare nodes; only the index record remains.
void yx_BtreeRefresh(BT_INDEX *index) {
  free_chunks(index->leafChunks);
  free_chunks(index->inodeChunks);
  reset(index);
}

// A null index is accepted and ignored.
void yx_BtreeFree(BT_INDEX *index) {
  if (index == nullptr) return;
  yx_BtreeRefresh(index);
  rstg_free(0, index, RSTG_FREE_ONE, 0);
}

void yx_BtreeStorInfo(const BT_INDEX *index, uint64_t *allocated, uint64_t *used) {
  uint64_t bytes = kIndexBytes;
  uint32_t chunks = 0;
  // Chunk sizes follow their doubling rule from the first on.
  uint32_t leafChunks = chunk_count(index->leafChunks), inodeChunks = chunk_count(index->inodeChunks);
  // Chunk sizes are not stored, so they are replayed from from_chunk's doubling rule. Example:
  // three leaf chunks count 2, 4 and 8 leaves.
  for (uint32_t i = 0, cap = 2; i < leafChunks; i++, cap = cap <= 15 ? cap * 2 : cap)
    bytes += kChunkLink + (uint64_t)cap * sizeof(BT_LEAF);
  for (uint32_t i = 0, cap = 2; i < inodeChunks; i++, cap = cap <= 5 ? cap * 2 : cap)
    bytes += kChunkLink + (uint64_t)cap * sizeof(BT_INODE);
  chunks = leafChunks + inodeChunks;
  *allocated = bytes;
  *used = (uint64_t)sizeof(BT_INODE) * index->inodesInUse + (uint64_t)sizeof(BT_LEAF) * index->leavesInUse +
          kChunkLink * chunks + kIndexUsed;
}

// ---- queries

int64_t yx_BtreeIterInit(BT_INDEX *index, uint32_t n, BT_LEAF **leaf, uint32_t *i) {
  // n is 1-based and must lie within the count; the returned leaf and offset are the starting
  // point for the iterator functions.
  assert(n >= 1 && n <= index->count);
  BT_COMP_DESCR path;
  LocateCompInTree(index->root, n - 1, &path);
  *leaf = path.leaf;
  *i = path.pos;
  return path.leaf->values[path.pos];
}

// Descends without recording a path; the count of skipped positions is subtracted at each level. n
// must be between 1 and the count.
int64_t yx_BtreeGetValue(BT_INDEX *index, uint32_t n) {
  void *node = index->root;
  uint32_t q = n - 1;
  while (!is_leaf(node)) {
    BT_INODE *x = as_inode(node);
    uint32_t row, diff;
    LocateCompInInnerNode(x, q, &row, &diff);
    if (row > 0) q -= x->weights[row - 1];
    node = x->children[row];
  }
  return as_leaf(node)->values[q];
}

int64_t yx_BtreeIterNext(BT_LEAF **leaf, uint32_t *i) { return yx_BtreeIterNextN(leaf, i, 1); }

// Steps k positions forward across leaves. Past the last value it returns -1 and leaves the
// caller's leaf and offset unchanged.
int64_t yx_BtreeIterNextN(BT_LEAF **leaf, uint32_t *i, uint32_t k) {
  BT_LEAF *l = *leaf;
  if (l == nullptr) return -1;
  uint64_t at = (uint64_t)*i + k;
  while (at >= l->count) {
    at -= l->count;
    l = l->next;
    if (l == nullptr) return -1;
  }
  *leaf = l;
  *i = (uint32_t)at;
  return l->values[at];
}

int64_t yx_BtreeIterPrev(BT_LEAF **leaf, uint32_t *i) { return yx_BtreeIterPrevN(leaf, i, 1); }

// Stepping back before the first value returns -2, again without moving the caller's position.
int64_t yx_BtreeIterPrevN(BT_LEAF **leaf, uint32_t *i, uint32_t k) {
  BT_LEAF *l = *leaf;
  if (l == nullptr) return -2;
  int64_t at = (int64_t)*i - k;
  while (at < 0) {
    l = l->prev;
    if (l == nullptr) return -2;
    at += l->count;
  }
  *leaf = l;
  *i = (uint32_t)at;
  return l->values[at];
}

// n counts free values in pop order from 1. i is an absolute slot in the leaf's array, from start
// to start + count - 1, which the free iterators keep. -1 means fewer than n free values.
int64_t yx_BtreeIterFreeInit(BT_INDEX *index, uint32_t n, BT_LEAF **leaf, uint32_t *i) {
  uint32_t q = n - 1;
  for (BT_LEAF *l = index->freeHead; l != nullptr; l = l->next) {
    if (q < l->count) {
      *leaf = l;
      *i = l->start + q;
      return l->values[*i];
    }
    q -= l->count;
  }
  return -1;
}

int64_t yx_BtreeIterFreeNext(BT_LEAF **leaf, uint32_t *i) {
  BT_LEAF *l = *leaf;
  if (l == nullptr) return -1;
  uint32_t at = *i + 1;
  while (at >= l->start + l->count) {
    l = l->next;
    if (l == nullptr) return -1;
    at = l->start;
  }
  *leaf = l;
  *i = at;
  return l->values[at];
}

int64_t yx_BtreeIterFreePrev(BT_LEAF **leaf, uint32_t *i) {
  BT_LEAF *l = *leaf;
  if (l == nullptr) return -2;
  int64_t at = (int64_t)*i - 1;
  while (at < (int64_t)l->start) {
    l = l->prev;
    if (l == nullptr) return -2;
    at = (int64_t)l->start + l->count - 1;
  }
  *leaf = l;
  *i = (uint32_t)at;
  return l->values[at];
}

// A linear scan over the leaf chain, so the cost grows with the count. It returns the 1-based
// position of the first occurrence of p, or -1 when p is absent or the index is empty or null.
int64_t yx_BtreePhysToLogLineNr(BT_INDEX *index, uint32_t p) {
  if (index == nullptr || index->root == nullptr) return -1;
  int64_t n = 1;
  for (BT_LEAF *leaf = leftmost(index->root); leaf != nullptr; leaf = leaf->next)
    for (uint32_t i = 0; i < leaf->count; i++, n++)
      if (leaf->values[i] == p) return n;
  return -1;
}

// Counts how many values from the start continue the first one by 1, crossing into later leaves,
// up to max. Example: 5, 6, 7, 9 give 3.
uint32_t yx_BtreeBlockCnt(BT_LEAF *leaf, uint32_t i, uint32_t max) {
  uint32_t first = leaf->values[i], run = 1;
  for (i++; run < max; i++, run++) {
    if (i == leaf->count) {
      leaf = leaf->next;
      i = 0;
      if (leaf == nullptr || leaf->count == 0) break;
    }
    if (leaf->values[i] != first + run) break;
  }
  return run;
}

// Descends into the first child whose last value is not below v: the
// leftmost value not below v lies there.
int yx_BtreeBinarySearchOnItself(BT_INDEX *index, uint32_t v, uint32_t *pos) {
  // The values are searched as an ascending sequence. An empty tree gives position 1 and a value
  // above all of them gives count + 1, both with code 8.
  if (index->root == nullptr) {
    *pos = 1;
    return 8;
  }
  if (rightmost(index->root)->values[rightmost(index->root)->count - 1] < v) {
    *pos = index->count + 1;
    return 8;
  }
  void *node = index->root;
  uint32_t offset = 0;
  while (!is_leaf(node)) {
    BT_INODE *x = as_inode(node);
    uint32_t lo = 0, hi = x->count - 1;
    while (lo < hi) {
      uint32_t m = (lo + hi) / 2;
      // Each probe descends to the child's rightmost leaf to read its largest value.
      BT_LEAF *last = rightmost(x->children[m]);
      if (last->values[last->count - 1] < v) lo = m + 1;
      else hi = m;
    }
    if (lo > 0) offset += x->weights[lo - 1];
    node = x->children[lo];
  }
  BT_LEAF *leaf = as_leaf(node);
  uint32_t p = 0;
  int rc = yx_UnitBinarySearchOnItself(leaf->values, leaf->count, v, &p);
  *pos = offset + p;
  // 0 passes on the leaf search's 0; any other result gives 8 when the position lies past the
  // count and 4 otherwise.
  return rc == 0 ? 0 : (*pos > index->count ? 8 : 4);
}

// ---- insertion and deletion

uint32_t yx_BtreeInsert(BT_INDEX *index, uint32_t n, int64_t value) {
  // A negative value asks for a number from FillValueBuffer; a value of 0 or more is stored as
  // given.
  assert(n >= 1 && n <= index->count + 1);
  uint32_t v;
  if (value >= 0) v = (uint32_t)value;
  else FillValueBuffer(index, &v, 1);
  if (index->root == nullptr) {
    BT_LEAF *leaf = NewLeaf(index, false);
    leaf->values[0] = v;
    leaf->count = 1;
    index->root = leaf;
  } else {
    BT_COMP_DESCR path;
    LocateCompInTree(index->root, n - 1, &path);
    BT_LEAF *leaf = path.leaf;
    uint32_t p = path.pos;
    void *pending = nullptr;
    if (leaf->count < kFull) {
      memmove(leaf->values + p + 1, leaf->values + p, (size_t)(leaf->count - p) * 4);
      leaf->values[p] = v;
      leaf->count++;
    } else {
      // The old leaf keeps 65 values, the new one 64, the value included.
      BT_LEAF *right = NewLeaf(index, false);
      chain_after(leaf, right);
      // Example split at p 100: the old leaf keeps values 0 to 64. The new leaf gets values 65 to
      // 99, then v, then values 100 to 127, which is 64 in all.
      if (p <= 64) {
        memcpy(right->values, leaf->values + 64, 64 * 4);
        memmove(leaf->values + p + 1, leaf->values + p, (size_t)(64 - p) * 4);
        leaf->values[p] = v;
      } else {
        uint32_t *to = right->values;
        memcpy(to, leaf->values + 65, (size_t)(p - 65) * 4);
        to += p - 65;
        *to++ = v;
        memcpy(to, leaf->values + p, (size_t)(kFull - p) * 4);
      }
      leaf->count = 65;
      right->count = 64;
      pending = right;
    }
    propagate_up(index, &path, pending, 1);
  }
  index->count++;
  // A value supplied by the caller ends the free list: all kept free values are dropped.
  if (value >= 0) discard_free_values(index);
  return v;
}

// Inserts k new numbers at position n and returns the first one; 0 comes back for k 0.
uint32_t yx_BtreeBlockInsert(BT_INDEX *index, uint32_t n, uint32_t k) {
  if (k == 0) return 0;
  if (k == 1) return yx_BtreeInsert(index, n, -1);
  assert(n >= 1 && n <= index->count + 1);
  uint32_t first = 0;
  if (index->root == nullptr) {
    BT_LEAF *leaf = NewLeaf(index, false);
    // More than a leaf's worth into an empty tree: one value starts the root, and the recursive
    // call at position 2 does the splitting through the non-empty path.
    uint32_t m = k <= kFull ? k : 1;
    FillValueBuffer(index, leaf->values, m);
    leaf->count = m;
    index->root = leaf;
    index->count = m;
    if (m == k) return leaf->values[0];
    first = leaf->values[0];
    yx_BtreeBlockInsert(index, 2, k - 1);
    return first;
  }
  BT_COMP_DESCR path;
  LocateCompInTree(index->root, n - 1, &path);
  BT_LEAF *leaf = path.leaf;
  uint32_t i = path.pos, h = leaf->count;
  // The block fits the leaf, so the tail is shifted and the numbers are written into the gap, with
  // one weight update of k up the path.
  if (h + k <= kFull) {
    memmove(leaf->values + i + k, leaf->values + i, (size_t)(h - i) * 4);
    FillValueBuffer(index, leaf->values + i, k);
    leaf->count += k;
    propagate_up(index, &path, nullptr, k);
    index->count += k;
    return leaf->values[i];
  }
  // The tail behind the insertion point goes to the last new leaf; L and the
  // new leaves are filled with new numbers in order.
  uint32_t tail[BT_LEAF_VALUES];
  // The leaf's values behind the insertion point are kept aside; they go to the end of the last
  // new leaf.
  uint32_t tailCount = h - i;
  memcpy(tail, leaf->values + i, (size_t)tailCount * 4);
  // Enough new leaves for the values that do not fit L. Example: h 100, i 40, k 200: L takes 88
  // and reaches 128, and two new leaves get 112 and then 0 plus the 60 tail.
  uint32_t newLeaves = (h + k - 1) / kFull;
  uint32_t left = k;
  // New numbers continue from the tree's count as it grows.
  uint32_t put = kFull - i < left ? kFull - i : left;
  // FillValueBuffer runs before count grows, so each fill continues the numbering where the
  // previous one stopped.
  FillValueBuffer(index, leaf->values + i, put);
  if (put > 0) first = leaf->values[i];
  leaf->count = i + put;
  index->count += put;
  left -= put;
  BT_LEAF *last = leaf;
  for (uint32_t j = 0; j < newLeaves; j++) {
    BT_LEAF *x = NewLeaf(index, false);
    chain_after(last, x);
    uint32_t m = left < kFull ? left : kFull;
    FillValueBuffer(index, x->values, m);
    if (put == 0 && j == 0) first = x->values[0];
    x->count = m;
    index->count += m;
    left -= m;
    last = x;
  }
  memcpy(last->values + last->count, tail, (size_t)tailCount * 4);
  last->count += tailCount;
  BT_LEAF *before = last->prev;
  // The last leaf, or L when no full leaf came between, can be under-full, so the pair is evened
  // out. Example: 112 and 60 become 86 and 86.
  if (last->count < kHalf || before->count < kHalf) {
    uint32_t sum = before->count + last->count, want = sum / 2;
    uint32_t all[2 * BT_LEAF_VALUES];
    memcpy(all, before->values, (size_t)before->count * 4);
    memcpy(all + before->count, last->values, (size_t)last->count * 4);
    memcpy(before->values, all, (size_t)want * 4);
    memcpy(last->values, all + want, (size_t)(sum - want) * 4);
    before->count = want;
    last->count = sum - want;
  }
  // L's ancestors first (its count changed), then the new leaves are hung in
  // one by one behind their predecessor. The tree's count already includes
  // the new values, so only the leaves placed so far are counted in paths.
  int64_t delta = (int64_t)leaf->count - h;
  // delta may be negative, because the tail left L and the rebalance may have moved values.
  propagate_up(index, &path, nullptr, delta);
  // Values up to L's last one: those before L plus L's.
  uint64_t placed = (uint64_t)(n - 1 - i) + leaf->count;
  // Each new leaf is hung behind its predecessor through a path to the predecessor's last placed
  // position, and its count is added as the delta above the node that takes it.
  for (BT_LEAF *x = leaf->next; x != last->next; x = x->next) {
    BT_COMP_DESCR p;
    LocateCompInTree(index->root, (uint32_t)(placed - 1), &p);
    assert(p.leaf == x->prev);
    propagate_up(index, &p, x, x->count);
    placed += x->count;
  }
  return first;
}

// n is 1-based and must exist. A root leaf emptied by the delete is freed, leaving an empty tree.
void yx_BtreeDelete(BT_INDEX *index, uint32_t n, int keepFree) {
  assert(n >= 1 && n <= index->count);
  if (is_leaf(index->root)) {
    BT_LEAF *leaf = as_leaf(index->root);
    DeleteValuesFromLeaf(index, leaf, n - 1, 1, keepFree);
    if (leaf->count == 0) {
      FreeLeaf(index, leaf, true);
      index->root = nullptr;
    }
  } else {
    BT_COMP_DESCR path;
    LocateCompInTree(index->root, n - 1, &path);
    DeleteValuesFromLeaf(index, path.leaf, path.pos, 1, keepFree);
    settle_after_delete(index, &path);
  }
  index->count--;
}

void yx_BtreeBlockDelete(BT_INDEX *index, uint32_t n, uint32_t k, int keepFree) {
  if (k == 0) return;
  assert(n >= 1 && n <= index->count);
  // k is cut to the positions from n to the end, so an oversized count deletes only the rest.
  if (k > index->count - n + 1) k = index->count - n + 1;
  if (k == 1) {
    yx_BtreeDelete(index, n, keepFree);
    return;
  }
  // Only reached for n 1 after the cut. keepFree turns every leaf into a free leaf in order;
  // otherwise yx_BtreeRefresh also drops the free values kept before.
  if (k == index->count) {
    if (keepFree) release_tree(index, true);
    else yx_BtreeRefresh(index);
    return;
  }
  // Leaf by leaf from the end of the range: each step removes the run of
  // the range that lies in one leaf, so the removed values reach the
  // free-value list in their order.
  while (k > 0 && !is_leaf(index->root)) {
    BT_COMP_DESCR path;
    // Position n + k - 2, 0-based, is the last one still to delete. The run ends there and covers
    // at most that leaf's first pos + 1 values. Later runs are pushed first, so pops return the
    // range in order.
    LocateCompInTree(index->root, n + k - 2, &path);
    uint32_t run = path.pos + 1 < k ? path.pos + 1 : k;
    BT_LEAF *leaf = path.leaf;
    DeleteValuesFromLeaf(index, leaf, path.pos + 1 - run, run, keepFree);
    index->count -= run;
    k -= run;
    // An emptied leaf is under-full too: it merges with a neighbour.
    settle_after_delete(index, &path);
  }
  // Once the root is a leaf, the rest of the range lies in it from position n on, since deleting
  // from the end never moves n.
  if (k > 0) {
    BT_LEAF *leaf = as_leaf(index->root);
    DeleteValuesFromLeaf(index, leaf, n - 1, k, keepFree);
    index->count -= k;
    if (leaf->count == 0) {
      FreeLeaf(index, leaf, true);
      index->root = nullptr;
    }
  }
}
