// Index library: the path tree index in a position-independent area, and the
// list index. Every position stored in an area or a list is an offset from its
// start; nothing is allocated after initialisation.
#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/fi/fixx.h"

// The area is shared across processes and laid out by offset arithmetic, so these sizes and
// offsets are fixed.
static_assert(sizeof(FI_DESCR) == 32, "descriptor layout");
static_assert(sizeof(FI_NODE) == 100 && offsetof(FI_NODE, table) == 36, "inner node layout");
static_assert(sizeof(FI_LEAF) == 48 && offsetof(FI_LEAF, keyOffset) == 36 &&
                  offsetof(FI_LEAF, dataOffset) == 40,
              "leaf layout");
static_assert(sizeof(FI_IDX_REC) == 32, "index record layout");
// The descriptor table takes 1024 × 32 bytes after a 40-byte start, putting the pool offsets at
// 32808.
static_assert(offsetof(FI_ADM, descr) == 40 && offsetof(FI_ADM, idxPool) == 32808 && sizeof(FI_ADM) == 32848,
              "area header layout");
static_assert(sizeof(FIL_ADM) == 32 && sizeof(FIL_ENTRY) == 12, "list index layout");

namespace {

constexpr int kAreaHeader = int(sizeof(FI_ADM));
// Extra bytes added to every area size beyond the pools and the work stack.
constexpr int kAreaReserve = 128;
// Work stack room: four int node offsets per key.
constexpr int kWorkBytesPerKey = 16;
constexpr int kListHeader = int(sizeof(FIL_ADM));
constexpr int kListReserve = 128;

int64_t up8(int64_t v) { return (v + 7) & ~int64_t(7); }

// Handed out without a lock by the old design; a compare-and-swap on the
// in-use flag keeps two threads from taking the same one.
FI_DESCR fiIdxDescriptors[FI_AREA_DESCRIPTORS];

// Claims the first free descriptor by switching its inUse flag from 0 to 1 atomically; null when
// all 1024 are taken.
FI_DESCR *takeDescriptor(FI_DESCR *table) {
  for (int i = 0; i < FI_AREA_DESCRIPTORS; i++) {
    int expected = 0;
    if (__atomic_compare_exchange_n(&table[i].inUse, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return &table[i];
  }
  return nullptr;
}

void freeDescriptor(FI_DESCR *d) { __atomic_store_n(&d->inUse, 0, __ATOMIC_RELEASE); }

bool inUse(const FI_DESCR *d) { return __atomic_load_n(&d->inUse, __ATOMIC_ACQUIRE) != 0; }

// ---- pools ----
//
// A stack of free element offsets over a bottom marker 0, then the elements
// from the next multiple of 8. A pool is known by its stack top.

int64_t FsGetAdmSize(int64_t n, int64_t size) { return up8(up8(4 * n + 4) + size * n); }

// Lays out n + 1 stack ints at off, with 0 at the bottom, and elements from the next multiple of
// 8. Elements are pushed in reverse, so the first comes off first. Returns the top, one past the
// last entry. For off 0, n 2, size 48: elements at 16 and 64, stack {0, 64, 16}, top 12.
int FsInit(char *mem, int off, int n, int size) {
  int *stack = reinterpret_cast<int *>(mem + off);
  int elems = int(up8(off + 4 * int64_t(n) + 4));
  stack[0] = 0;
  // The first element is taken first.
  for (int i = 0; i < n; i++)
    stack[1 + i] = elems + (n - 1 - i) * size;
  return off + 4 + 4 * n;
}

// Reads the entry below the top. When that is the bottom marker 0, the pool is empty: 0 is
// returned and the top does not move.
int FsTake(char *mem, int *top) {
  int t = *top - 4;
  int off = *reinterpret_cast<int *>(mem + t);
  if (off != 0)
    *top = t;
  return off;
}

// Pushes an offset back and moves the top up one int.
void FsGive(char *mem, int *top, int off) {
  *reinterpret_cast<int *>(mem + *top) = off;
  *top += 4;
}

// Entries above the bottom marker: pool 0 with top 12 gives 2.
int FsFree(int pool, int top) { return (top - pool) / 4 - 1; }

// ---- area helpers ----

struct Area {
  // An offset into the area becomes an address by adding it to the area start m.
  FI_ADM *a;
  char *m;
  explicit Area(FI_ADM *area) : a(area), m(reinterpret_cast<char *>(area)) {}
  FI_NODE *node(int off) const { return reinterpret_cast<FI_NODE *>(m + off); }
  FI_LEAF *leaf(int off) const { return reinterpret_cast<FI_LEAF *>(m + off); }
  FI_IDX_REC *rec(int off) const { return reinterpret_cast<FI_IDX_REC *>(m + off); }
  int *stack() const { return reinterpret_cast<int *>(m + a->workStack); }
  // Leaves and inner nodes share their first word: only leaves hold FI_LEAF_POS there.
  bool isLeaf(int off) const { return node(off)->pos == FI_LEAF_POS; }
};

// From 1000 keys on, without the flag, 60 % as many inner nodes as keys: 2000 keys give 1200, 999
// keys give 999.
int maxNodesFor(int k, int flags) {
  if ((flags & FI_FLAG_FULL_NODES) || k < 1000)
    return k;
  return int(double(float(k)) * 0.6);
}

int64_t areaSize(int64_t i, int64_t k, int flags) {
  int n = maxNodesFor(int(k), flags);
  return FsGetAdmSize(n, sizeof(FI_NODE)) + FsGetAdmSize(i, sizeof(FI_IDX_REC)) +
         FsGetAdmSize(k, sizeof(FI_LEAF)) + kWorkBytesPerKey * k + kAreaHeader + kAreaReserve;
}

// Walks the area's list of index records; 0 when no record has the id.
int findIndex(const Area &ar, int id) {
  for (int r = ar.a->firstIndex; r != 0; r = ar.rec(r)->next)
    if (ar.rec(r)->id == id)
      return r;
  return 0;
}

// inUse is not touched here; takeDescriptor has already set it.
void fillDescr(FI_DESCR *d, FI_ADM *area, int id, void *base, int rec) {
  d->id = id;
  d->area = area;
  d->base = static_cast<char *>(base);
  d->idxOffset = rec;
}

// Keys resolve against this descriptor's base, so each process reaches them through its own
// mapping.
const KUV_UC *keyOf(const FI_DESCR *d, const FI_LEAF *l) { return d->base + l->keyOffset; }

// Child of node n reached by c, 0 when none.
int childBy(const Area &ar, const FI_NODE *n, KUV_UC c) {
  // Children hang in 16 chains by the low four bits of their character; 'A' (0x41) and 'Q' (0x51)
  // share chain 1.
  for (int ch = n->table[c & 15]; ch != 0; ch = ar.node(ch)->hashNext)
    if (ar.node(ch)->ch == c)
      return ch;
  return 0;
}

// Puts child at the front of n's chain of its character and of n's siblings.
void hangChild(const Area &ar, FI_NODE *n, int nOff, int child) {
  // Adds the child to two lists at once: the chain of its character and the sibling list, both at
  // the front.
  FI_NODE *c = ar.node(child);
  c->parent = nOff;
  c->hashNext = n->table[c->ch & 15];
  n->table[c->ch & 15] = child;
  c->prevSibling = 0;
  c->nextSibling = n->firstChild;
  if (n->firstChild != 0)
    ar.node(n->firstChild)->prevSibling = child;
  n->firstChild = child;
}

// Takes child out of n's chain; false when it is not there.
bool unchain(const Area &ar, FI_NODE *n, int child) {
  // Walks the chain by address of each link, so unlinking the head and a later entry are the same
  // step.
  int *link = &n->table[ar.node(child)->ch & 15];
  while (*link != 0 && *link != child)
    link = &ar.node(*link)->hashNext;
  if (*link == 0)
    return false;
  *link = ar.node(child)->hashNext;
  ar.node(child)->hashNext = 0;
  return true;
}

void unlinkSibling(const Area &ar, FI_NODE *n, int child) {
  FI_NODE *c = ar.node(child);
  if (c->prevSibling != 0)
    ar.node(c->prevSibling)->nextSibling = c->nextSibling;
  else
    n->firstChild = c->nextSibling;
  if (c->nextSibling != 0)
    ar.node(c->nextSibling)->prevSibling = c->prevSibling;
  c->prevSibling = c->nextSibling = 0;
}

// Replaces child old of n (or the root when n is 0) by nu, reached by the
// same character, at the front of n's siblings.
void replaceChild(const Area &ar, FI_IDX_REC *rec, int nOff, int old, int nu) {
  // The replacement takes the old node's character before it is hung, so it files into the same
  // chain.
  FI_NODE *o = ar.node(old);
  FI_NODE *x = ar.node(nu);
  x->ch = o->ch;
  // The root has no chain or siblings, so the new root's links are simply cleared.
  if (nOff == 0) {
    rec->root = nu;
    x->parent = 0;
    x->hashNext = x->prevSibling = x->nextSibling = 0;
    o->parent = 0;
    return;
  }
  FI_NODE *n = ar.node(nOff);
  unchain(ar, n, old);
  unlinkSibling(ar, n, old);
  hangChild(ar, n, nOff, nu);
  // The old node is left without a parent; the caller either rehangs it below the new node or
  // frees it.
  o->parent = 0;
}

void clearNode(FI_NODE *n, int pos) {
  memset(n, 0, sizeof *n);
  n->pos = pos;
}

// A wildcard on either side matches any character: "A*C" matches "ABC", and "*BD" does not match
// "A*C".
bool wildMatch(const KUV_UC *a, const KUV_UC *b, int len, KUV_UC wc) {
  for (int i = 0; i < len; i++)
    if (a[i] != b[i] && a[i] != wc && b[i] != wc)
      return false;
  return true;
}

// The index record of a descriptor in use, null when the index has been
// closed meanwhile (through another descriptor): its record may be free.
FI_IDX_REC *recOf(const FI_DESCR *d) {
  if (d == nullptr || d->area == nullptr || d->idxOffset == 0 || !inUse(d))
    return nullptr;
  FI_IDX_REC *rec = Area(d->area).rec(d->idxOffset);
  // A record on the list has a predecessor or heads the list. FiCloseIndex clears prev and id, so
  // a closed record fails here unless it has been reused with the same id.
  bool listed = rec->prev != 0 || d->area->firstIndex == d->idxOffset;
  return listed && rec->id == d->id ? rec : nullptr;
}

// Leaf offset that lies on an element of the leaf pool.
bool onLeafPool(const FI_ADM *a, int off) {
  // Leaf elements start after the leaf pool's stack, rounded to 8, and are 48 bytes apart.
  int first = int(up8(int64_t(a->leafPool) + 4 * int64_t(a->maxKeys) + 4));
  return off >= first && off < first + a->maxKeys * int(sizeof(FI_LEAF)) &&
         (off - first) % int(sizeof(FI_LEAF)) == 0;
}

} // namespace

// ---- path tree ----

size_t FiGetAdmSize(int maxIndexes, int maxKeys, int, int flags) {
  // Negative counts give size 0.
  if (maxIndexes < 0 || maxKeys < 0)
    return 0;
  return size_t(areaSize(maxIndexes, maxKeys, flags));
}

int FiInit(void *mem, const KUV_UC *name, int flags, int maxIndexes, int maxKeys, int keyLen, KUV_UC wildcard,
           KUV_UC fill, FI_ADM **area) {
  // The size check keeps every offset in the area within int.
  if (mem == nullptr || name == nullptr || area == nullptr || reinterpret_cast<uintptr_t>(mem) % 8 != 0 ||
      maxKeys < 2 || maxIndexes < 0 || (flags != 0 && !(flags & FI_FLAG_FULL_NODES)) ||
      areaSize(maxIndexes, maxKeys, flags) > INT_MAX)
    return FI_EINVARG;
  FI_ADM *a = static_cast<FI_ADM *>(mem);
  *area = a;
  // Up to 16 characters of the name, blank-padded; a longer name keeps its first 16.
  KUV_UC padded[16];
  size_t len = strnlen(name, sizeof padded);
  memset(padded, ' ', sizeof padded);
  memcpy(padded, name, len);
  // An area that already carries this name is attached, not laid out again.
  if (memcmp(a->name, padded, sizeof padded) == 0)
    return FI_ALREADYINIT;

  char *m = static_cast<char *>(mem);
  int n = maxNodesFor(maxKeys, flags);
  memcpy(a->name, padded, sizeof padded);
  a->wildcard = wildcard;
  a->fill = fill;
  a->maxIndexes = maxIndexes;
  a->maxKeys = maxKeys;
  a->keyLen = keyLen;
  a->maxNodes = n;
  a->openIndexes = 0;
  a->firstIndex = 0;
  a->savedTop = 0;
  a->reserved = 0;
  // Zeroing clears every inUse flag of the area's own descriptor table.
  for (FI_DESCR &d : a->descr)
    d = FI_DESCR{};

  // Layout after the header: record pool, node pool, leaf pool, then the work stack.
  int off = kAreaHeader;
  a->idxPool = off;
  a->idxTop = FsInit(m, off, maxIndexes, sizeof(FI_IDX_REC));
  off += int(FsGetAdmSize(maxIndexes, sizeof(FI_IDX_REC)));
  a->nodePool = off;
  a->nodeTop = FsInit(m, off, n, sizeof(FI_NODE));
  // Only the node elements are zeroed; leaves and records are cleared when taken.
  memset(m + up8(off + 4 * int64_t(n) + 4), 0, size_t(n) * sizeof(FI_NODE));
  off += int(FsGetAdmSize(n, sizeof(FI_NODE)));
  a->leafPool = off;
  a->leafTop = FsInit(m, off, maxKeys, sizeof(FI_LEAF));
  off += int(FsGetAdmSize(maxKeys, sizeof(FI_LEAF)));
  a->workStack = off;
  return FI_OK;
}

int FiDestroy(FI_ADM *a) {
  if (a == nullptr)
    return FI_EINVARG;
  // A zero name never equals a padded one, whose bytes are non-zero characters and blanks, so the
  // next FiInit lays the area out anew.
  memset(a->name, 0, sizeof a->name);
  return FI_OK;
}

int FiOpenIndex(FI_ADM *a, int id, int mode, void *base, int keyLen, FI_DESCR **descr) {
  if (a == nullptr || descr == nullptr || keyLen < 0)
    return FI_EINVARG;
  Area ar(a);
  // FI_MODE_AREA_DESCR draws from the area's own table; any other mode draws from the process-wide
  // one.
  FI_DESCR *d = takeDescriptor(mode == FI_MODE_AREA_DESCR ? a->descr : fiIdxDescriptors);
  if (d == nullptr)
    return FI_ENOMEM;
  int r = findIndex(ar, id);
  // An existing index is attached as it is: its key length is kept and keyLen is ignored.
  if (r != 0) {
    fillDescr(d, a, id, base, r);
    *descr = d;
    return FI_ALREADYINIT;
  }
  r = FsTake(ar.m, &a->idxTop);
  if (r == 0) {
    // The descriptor goes back when no record is free, so a failed open holds nothing.
    freeDescriptor(d);
    return FI_ENOMEM;
  }
  FI_IDX_REC *rec = ar.rec(r);
  *rec = FI_IDX_REC{};
  rec->id = id;
  rec->keyLen = keyLen;
  // A new record heads the area's index list.
  rec->next = a->firstIndex;
  if (a->firstIndex != 0)
    ar.rec(a->firstIndex)->prev = r;
  a->firstIndex = r;
  a->openIndexes++;
  fillDescr(d, a, id, base, r);
  *descr = d;
  return FI_OK;
}

int FiAttachIndex(FI_ADM *a, int id, void *base, FI_DESCR **descr) {
  if (a == nullptr || descr == nullptr)
    return FI_EINVARG;
  Area ar(a);
  int r = findIndex(ar, id);
  if (r == 0)
    return FI_ENOTFOUND;
  // Attaching always draws from the process-wide table.
  FI_DESCR *d = takeDescriptor(fiIdxDescriptors);
  if (d == nullptr)
    return FI_ENOMEM;
  fillDescr(d, a, id, base, r);
  *descr = d;
  return FI_OK;
}

int FiDetachIndex(FI_DESCR *d) {
  if (d == nullptr || !inUse(d))
    return FI_EINVARG;
  // Only the descriptor is released; the index and its keys stay.
  freeDescriptor(d);
  return FI_OK;
}

int FiCloseIndex(FI_DESCR *d) {
  if (d == nullptr || d->area == nullptr || !inUse(d))
    return FI_EINVARG;
  Area ar(d->area);
  FI_ADM *a = d->area;
  // The record is found again by id rather than through idxOffset.
  int r = findIndex(ar, d->id);
  if (r == 0)
    return FI_ENOTFOUND;
  FI_IDX_REC *rec = ar.rec(r);
  // Children before parents: go down first children, unhooking each node
  // from its parent as it is returned.
  int *stack = ar.stack();
  // Post-order walk without recursion. A node is popped only once it has no child left. Each child
  // is unhooked from its parent as it is freed, so the parent's firstChild moves on until the
  // parent empties.
  int top = 0;
  if (rec->root != 0)
    stack[top++] = rec->root;
  while (top > 0) {
    int off = stack[top - 1];
    FI_NODE *n = ar.node(off);
    if (!ar.isLeaf(off) && n->firstChild != 0) {
      stack[top++] = n->firstChild;
      continue;
    }
    top--;
    if (n->parent != 0) {
      FI_NODE *p = ar.node(n->parent);
      unchain(ar, p, off);
      unlinkSibling(ar, p, off);
    }
    // Leaves and inner nodes go back to their own pools.
    if (ar.isLeaf(off)) {
      memset(n, 0, sizeof(FI_LEAF));
      FsGive(ar.m, &a->leafTop, off);
    } else {
      clearNode(n, 0);
      FsGive(ar.m, &a->nodeTop, off);
    }
  }
  rec->root = 0;
  rec->keys = 0;
  if (rec->prev != 0)
    ar.rec(rec->prev)->next = rec->next;
  else
    a->firstIndex = rec->next;
  if (rec->next != 0)
    ar.rec(rec->next)->prev = rec->prev;
  rec->prev = rec->next = 0;
  rec->id = 0;
  FsGive(ar.m, &a->idxTop, r);
  a->openIndexes--;
  // idxOffset 0 makes recOf refuse this descriptor. Other descriptors on the index fail recOf's
  // list and id check instead.
  d->idxOffset = 0;
  freeDescriptor(d);
  return FI_OK;
}

int FiInsert(FI_DESCR *d, const void *key, const void *data, int *leafOut) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr || key == nullptr || leafOut == nullptr)
    return FI_EINVARG;
  // Key and data are stored relative to the descriptor's base.
  intptr_t ko = static_cast<const char *>(key) - d->base;
  intptr_t dof = static_cast<const char *>(data) - d->base;
  // Offsets are stored as ints: what lies further from the base cannot be kept.
  if (ko < INT_MIN || ko > INT_MAX || dof < INT_MIN || dof > INT_MAX)
    return FI_EINVARG;
  Area ar(d->area);
  FI_ADM *a = d->area;
  const KUV_UC *k = static_cast<const KUV_UC *>(key);
  int L = rec->keyLen;

  // The leaf is taken before the search; it goes back on a duplicate or when no inner node is
  // left.
  int nl = FsTake(ar.m, &a->leafTop);
  if (nl == 0)
    return FI_ENOMEM;
  // The fields a leaf shares with inner nodes are always used as FI_NODE's.
  FI_LEAF *leaf = ar.leaf(nl);
  memset(leaf, 0, sizeof *leaf);
  leaf->keyOffset = int(ko);
  leaf->dataOffset = int(dof);
  FI_NODE *ln = ar.node(nl);
  ln->pos = FI_LEAF_POS;

  if (rec->root == 0) {
    rec->root = nl;
    rec->keys++;
    *leafOut = nl;
    return FI_OK;
  }
  // Descends by the key's character at each node's position, falling back to the first child. The
  // leaf reached is one that every tested position agrees with, so the first byte where it differs
  // is the split point.
  int cur = rec->root;
  while (!ar.isLeaf(cur)) {
    FI_NODE *n = ar.node(cur);
    int c = childBy(ar, n, k[n->pos]);
    cur = c != 0 ? c : n->firstChild;
  }
  const KUV_UC *stored = keyOf(d, ar.leaf(cur));
  int e = 0;
  while (e < L && stored[e] == k[e])
    e++;
  // Every byte agrees, so the key is stored already: the stored leaf is reported.
  if (e == L) {
    memset(leaf, 0, sizeof *leaf);
    FsGive(ar.m, &a->leafTop, nl);
    *leafOut = cur;
    return FI_EEXISTS;
  }
  KUV_UC c = k[e], dch = stored[e];
  int t = cur;
  // Climbs past ancestors that test beyond the split, so t is the highest node below the split
  // point.
  int up = ar.node(cur)->parent;
  while (up != 0 && ar.node(up)->pos > e) {
    t = up;
    up = ar.node(up)->parent;
  }
  ln->ch = c;
  // Inserting "AD" beside "AB" and "AC" below a node at position 1: split e = 1, the parent tests
  // 1, so the leaf just hangs there by 'D'.
  if (up != 0 && ar.node(up)->pos == e) {
    FI_NODE *p = ar.node(up);
    hangChild(ar, p, up, nl);
    p->children++;
    if (c == a->wildcard)
      p->flags |= 2;
  } else {
    // Inserting "BB" into that tree: e = 0 and no ancestor tests 0. A new node at position 0 takes
    // the old root's place, with the old root below it by 'A' and the leaf by 'B'.
    int nn = FsTake(ar.m, &a->nodeTop);
    if (nn == 0) {
      memset(leaf, 0, sizeof *leaf);
      FsGive(ar.m, &a->leafTop, nl);
      return FI_ENOMEM;
    }
    FI_NODE *n = ar.node(nn);
    clearNode(n, e);
    replaceChild(ar, rec, up, t, nn);
    // Set after replaceChild has copied t's old character onto the new node; t is then rehung by
    // the character where the keys part.
    ar.node(t)->ch = dch;
    hangChild(ar, n, nn, t);
    hangChild(ar, n, nn, nl);
    n->children = 2;
    // Flag 2 lets FiFind also try the wildcard child when the query has an exact character there.
    if (c == a->wildcard || dch == a->wildcard)
      n->flags |= 2;
  }
  rec->keys++;
  *leafOut = nl;
  return FI_OK;
}

int FiRemove(FI_DESCR *d, int leafOff) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr)
    return FI_EINVARG;
  Area ar(d->area);
  FI_ADM *a = d->area;
  // The offset must lie on a leaf pool element that currently holds a leaf.
  if (!onLeafPool(a, leafOff) || !ar.isLeaf(leafOff))
    return FI_ENOTFOUND;
  // Only a leaf of this index's tree: walk up to its root.
  int top = leafOff;
  // All indexes of an area share the leaf pool; climbing to this index's root confirms the leaf is
  // in this index.
  while (ar.node(top)->parent != 0)
    top = ar.node(top)->parent;
  if (top != rec->root)
    return FI_ENOTFOUND;
  FI_NODE *leaf = ar.node(leafOff);
  if (leafOff == rec->root) {
    rec->root = 0;
  } else {
    int pOff = leaf->parent;
    FI_NODE *p = ar.node(pOff);
    if (!unchain(ar, p, leafOff))
      return FI_ENOTFOUND;
    unlinkSibling(ar, p, leafOff);
    p->children--;
    // An inner node left with one child is dissolved: the remaining child takes its place, reached
    // by the node's character.
    if (p->children == 1) {
      int g = p->firstChild;
      unchain(ar, p, g);
      unlinkSibling(ar, p, g);
      replaceChild(ar, rec, p->parent, pOff, g);
      clearNode(p, 0);
      FsGive(ar.m, &a->nodeTop, pOff);
    } else if (leaf->ch == a->wildcard) {
      p->flags &= ~2;
    }
  }
  memset(leaf, 0, sizeof(FI_LEAF));
  FsGive(ar.m, &a->leafTop, leafOff);
  rec->keys--;
  return FI_OK;
}

int FiFindExact(FI_DESCR *d, const void *key, int *leafOut) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr || key == nullptr || leafOut == nullptr)
    return FI_EINVARG;
  *leafOut = 0;
  Area ar(d->area);
  const KUV_UC *k = static_cast<const KUV_UC *>(key);
  int cur = rec->root;
  if (cur == 0)
    return FI_ENOTFOUND;
  while (!ar.isLeaf(cur)) {
    FI_NODE *n = ar.node(cur);
    // Only the exact character is followed; a missing child means no match.
    cur = childBy(ar, n, k[n->pos]);
    if (cur == 0)
      return FI_ENOTFOUND;
  }
  // Nodes test only some positions, so the whole key is compared at the leaf.
  if (memcmp(keyOf(d, ar.leaf(cur)), k, size_t(rec->keyLen)) != 0)
    return FI_ENOTFOUND;
  *leafOut = cur;
  return FI_OK;
}

int FiFind(FI_DESCR *d, const void *key, int capacity, int *leaves, int *count, int *status) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr || key == nullptr || capacity < 1 || leaves == nullptr || count == nullptr ||
      status == nullptr)
    return FI_EINVARG;
  Area ar(d->area);
  FI_ADM *a = d->area;
  const KUV_UC *k = static_cast<const KUV_UC *>(key);
  KUV_UC wc = a->wildcard;
  int *stack = ar.stack();
  int top = 0;
  // Status -1 starts from the root. Any other status resumes from the work stack left in the area,
  // so one wildcard search per area runs at a time.
  if (*status == -1) {
    if (rec->root != 0)
      stack[top++] = rec->root;
  } else {
    top = a->savedTop;
  }
  // Cleared, so the interrupted search can be resumed only by the call that follows.
  a->savedTop = 0;
  int got = 0;
  while (top > 0) {
    int off = stack[--top];
    if (!ar.isLeaf(off)) {
      FI_NODE *n = ar.node(off);
      KUV_UC s = k[n->pos];
      // A wildcard in the query at a tested position follows every child.
      if (s == wc) {
        for (int c = n->firstChild; c != 0; c = ar.node(c)->nextSibling)
          stack[top++] = c;
      } else {
        int c = childBy(ar, n, s);
        if (c != 0)
          stack[top++] = c;
        // A stored key with the wildcard at this position matches any query character, so that
        // child is tried as well.
        if (n->flags & 2) {
          int w = childBy(ar, n, wc);
          if (w != 0)
            stack[top++] = w;
        }
      }
      continue;
    }
    // Positions the nodes skipped are checked here, with the wildcard allowed on either side.
    if (!wildMatch(keyOf(d, ar.leaf(off)), k, rec->keyLen, wc))
      continue;
    // With the output full, the matching leaf goes back on the stack, so the next call returns it
    // first.
    if (got == capacity) {
      stack[top++] = off;
      a->savedTop = top;
      *count = got;
      *status = 1;
      return FI_OK;
    }
    leaves[got++] = off;
  }
  *count = got;
  *status = 0;
  return FI_OK;
}

namespace {

// At the first position where they differ, the key must hold the fill character where the path has
// a separator. With no difference, the key must end at n. Fill ' ', separator '/', L 8: key "/a
// " matches path "/a/b" at position 2, and key "/a/b    " matches it fully.
bool pathMatches(const KUV_UC *key, const KUV_UC *path, int n, int L, KUV_UC fill, KUV_UC s1, KUV_UC s2) {
  for (int i = 0; i < n; i++)
    if (key[i] != path[i])
      return key[i] == fill && (path[i] == s1 || path[i] == s2);
  return n == L || key[n] == fill;
}

} // namespace

int FiFindLongestPath(FI_DESCR *d, const void *path, int n, KUV_UC sep1, KUV_UC sep2, int *leafOut) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr || leafOut == nullptr || n < 0 || n > rec->keyLen || (path == nullptr && n > 0))
    return FI_EINVARG;
  *leafOut = 0;
  Area ar(d->area);
  FI_ADM *a = d->area;
  const KUV_UC *p = static_cast<const KUV_UC *>(path);
  KUV_UC fill = a->fill;
  int L = rec->keyLen;
  int *stack = ar.stack();
  int top = 0;
  if (rec->root != 0)
    stack[top++] = rec->root;
  while (top > 0) {
    int cur = stack[--top];
    // Beyond the path's n characters the fill character is followed, since a stored path ends
    // there.
    while (cur != 0 && !ar.isLeaf(cur)) {
      FI_NODE *nd = ar.node(cur);
      int shorter = childBy(ar, nd, fill);
      // The fill child is a stored path that ends at this node's position. It is stacked as a
      // fallback; deeper fallbacks are pushed later and so are tried first, which yields the
      // longest match.
      int next = childBy(ar, nd, nd->pos < n ? p[nd->pos] : fill);
      // Longer continuations first: the stored paths ending here wait.
      if (shorter != 0 && shorter != next)
        stack[top++] = shorter;
      cur = next;
    }
    // The leaf is checked in full, since nodes tested only some positions.
    if (cur != 0 && pathMatches(keyOf(d, ar.leaf(cur)), p, n, L, fill, sep1, sep2)) {
      *leafOut = cur;
      return FI_OK;
    }
  }
  return FI_ENOTFOUND;
}

int FiFindLongestPathOld(FI_DESCR *d, const void *path, KUV_UC sep1, KUV_UC sep2, int *leafOut) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr)
    return FI_EINVARG;
  // The path is taken to span the whole key length.
  return FiFindLongestPath(d, path, rec->keyLen, sep1, sep2, leafOut);
}

int FiGetPstat(void *, int *value) {
  if (value != nullptr)
    *value = -1;
  return FI_ENOTIMPL;
}

FI_LEAF *FiLeaf(FI_DESCR *d, int leaf) {
  // Only checks that the offset lies on the leaf pool, not that a leaf is stored there.
  if (d == nullptr || d->area == nullptr || !onLeafPool(d->area, leaf))
    return nullptr;
  return Area(d->area).leaf(leaf);
}

// ---- list index ----

namespace {

struct List {
  FIL_ADM *l;
  char *m;
  explicit List(FIL_ADM *list) : l(list), m(reinterpret_cast<char *>(list)) {}
  FIL_ENTRY *entry(int off) const { return reinterpret_cast<FIL_ENTRY *>(m + off); }
  FI_LEAF *leaf(int off) const { return reinterpret_cast<FI_LEAF *>(m + off); }
  int entryPool() const { return kListHeader; }
  // The leaf pool follows the entry pool.
  int leafPool(int n) const { return kListHeader + int(FsGetAdmSize(n, sizeof(FIL_ENTRY))); }
};

} // namespace

size_t FiLGetAdmSize(int n) {
  if (n < 0)
    return 0;
  return size_t(FsGetAdmSize(n, sizeof(FIL_ENTRY)) + FsGetAdmSize(n, sizeof(FI_LEAF)) + kListHeader + kListReserve);
}

// There is no name check: the list is always laid out anew. One base, stored in the list, serves
// every caller.
int FiLInit(void *mem, void *base, int n, int keyLen, KUV_UC wildcard, KUV_UC other, FIL_ADM **list) {
  if (mem == nullptr || list == nullptr || reinterpret_cast<uintptr_t>(mem) % 8 != 0 || n < 0 || keyLen < 0 ||
      FsGetAdmSize(n, sizeof(FIL_ENTRY)) + FsGetAdmSize(n, sizeof(FI_LEAF)) + kListHeader > INT_MAX)
    return FI_EINVARG;
  FIL_ADM *l = static_cast<FIL_ADM *>(mem);
  List ls(l);
  l->keys = 0;
  l->keyLen = keyLen;
  l->wildcard = wildcard;
  l->other = other;
  l->first = 0;
  l->base = static_cast<char *>(base);
  l->entryTop = FsInit(ls.m, ls.entryPool(), n, sizeof(FIL_ENTRY));
  l->leafTop = FsInit(ls.m, ls.leafPool(n), n, sizeof(FI_LEAF));
  *list = l;
  return FI_OK;
}

int FiLDestroy(void) { return FI_OK; }

int FiLInsert(FIL_ADM *l, const void *key, const void *data, int *leafOut) {
  if (l == nullptr || key == nullptr || leafOut == nullptr)
    return FI_EINVARG;
  intptr_t ko = static_cast<const char *>(key) - l->base;
  intptr_t dof = static_cast<const char *>(data) - l->base;
  if (ko < INT_MIN || ko > INT_MAX || dof < INT_MIN || dof > INT_MAX)
    return FI_EINVARG;
  List ls(l);
  int e = FsTake(ls.m, &l->entryTop);
  if (e == 0)
    return FI_ENOMEM;
  // The entry goes back when no leaf is left.
  int lf = FsTake(ls.m, &l->leafTop);
  if (lf == 0) {
    FsGive(ls.m, &l->entryTop, e);
    return FI_ENOMEM;
  }
  FI_LEAF *leaf = ls.leaf(lf);
  memset(leaf, 0, sizeof *leaf);
  leaf->pos = FI_LEAF_POS;
  // A list leaf's parent field holds its entry, not an inner node.
  leaf->parent = e;
  leaf->keyOffset = int(ko);
  leaf->dataOffset = int(dof);
  FIL_ENTRY *en = ls.entry(e);
  en->leaf = lf;
  en->prev = 0;
  en->next = l->first;
  if (l->first != 0)
    ls.entry(l->first)->prev = e;
  l->first = e;
  l->keys++;
  *leafOut = lf;
  return FI_OK;
}

int FiLFind(FIL_ADM *l, const void *key, int *leafOut) {
  if (l == nullptr || key == nullptr || leafOut == nullptr)
    return FI_EINVARG;
  List ls(l);
  *leafOut = 0;
  // Newest first: of duplicates, the later inserted is found first.
  for (int e = l->first; e != 0; e = ls.entry(e)->next) {
    int lf = ls.entry(e)->leaf;
    if (wildMatch(l->base + ls.leaf(lf)->keyOffset, static_cast<const KUV_UC *>(key), l->keyLen, l->wildcard)) {
      *leafOut = lf;
      return FI_OK;
    }
  }
  return FI_ENOTFOUND;
}

int FiLRemove(FIL_ADM *l, int leafOff) {
  if (l == nullptr)
    return FI_EINVARG;
  if (l->first == 0 || l->keys == 0)
    return FI_ERROR;
  List ls(l);
  // The list keeps no mark of a leaf's state: only a leaf found on it goes.
  int e = l->first;
  // Entries are searched linearly for the one holding this leaf.
  while (e != 0 && ls.entry(e)->leaf != leafOff)
    e = ls.entry(e)->next;
  if (e == 0)
    return FI_EINVARG;
  FIL_ENTRY *en = ls.entry(e);
  if (en->prev != 0)
    ls.entry(en->prev)->next = en->next;
  else
    l->first = en->next;
  if (en->next != 0)
    ls.entry(en->next)->prev = en->prev;
  *en = FIL_ENTRY{};
  memset(ls.leaf(leafOff), 0, sizeof(FI_LEAF));
  FsGive(ls.m, &l->leafTop, leafOff);
  FsGive(ls.m, &l->entryTop, e);
  l->keys--;
  return FI_OK;
}

FI_LEAF *FiLLeaf(FIL_ADM *l, int leaf) {
  // Only a positive offset is required; it is not checked against the pool.
  if (l == nullptr || leaf <= 0)
    return nullptr;
  return List(l).leaf(leaf);
}

// ---- statistics and display ----

namespace {

// What one subtree contributes to its parent's figures.
struct Shape {
  // Means are over this subtree's leaves; height counts inner-node levels, 0 for a leaf.
  int leaves = 0;
  int inner = 0;
  int height = 0;
  float meanDepth = 0;
  float bucketUse = 0;
  float pathCost = 0;
};

// One inner node being walked: its own figures and the sums over the
// children seen so far.
struct Frame {
  int off;
  int depth;
  int next;         // next child to walk, 0 when done
  int childCount;
  int chains;
  Shape sum;
  float depthSum = 0;
  float pathSum = 0;
  float bucketSum = 0;
  int maxHeight = 0;
};

// Walks the tree of rec without recursion; false when the tree's links do
// not agree with each other.
bool analyzeTree(const Area &ar, const FI_IDX_REC *rec, FI_STATISTICS *st, Shape *out) {
  // Children per inner node, summed by depth, for depths 0 to 15 only.
  float depthSum[16] = {};
  int depthCount[16] = {};
  *out = Shape{};
  bool ok = true;
  if (rec->root != 0) {
    // Bounded by the pools: a cycle would otherwise never end.
    int budget = ar.a->maxKeys + ar.a->maxNodes;
    std::vector<Frame> stack;
    Shape done;
    bool have = false;
    auto leafShape = [](int depth) {
      Shape s;
      s.leaves = 1;
      s.meanDepth = float(depth);
      return s;
    };
    // A leaf finishes at once into done; an inner node pushes a frame whose children are walked
    // one by one.
    auto open = [&](int off, int depth) -> bool {
      if (--budget < 0)
        return false;
      if (ar.isLeaf(off)) {
        done = leafShape(depth);
        have = true;
        return true;
      }
      const FI_NODE *n = ar.node(off);
      // Counts the node's non-empty chain heads.
      Frame f{off, depth, n->firstChild, 0, 0, {}};
      for (int h : n->table)
        f.chains += h != 0;
      stack.push_back(f);
      return true;
    };
    if (ar.node(rec->root)->parent != 0 || !open(rec->root, 0))
      ok = false;
    // When have is set, a finished subtree waits in done to be folded into the frame above; with
    // no frame left, it is the whole tree.
    while (ok && (!stack.empty() || have)) {
      if (have) {
        have = false;
        if (stack.empty()) {
          *out = done;
          break;
        }
        Frame &f = stack.back();
        f.sum.leaves += done.leaves;
        f.sum.inner += done.inner;
        // Depth and path cost are summed weighted by leaves, so they can be averaged over the
        // parent's leaves.
        f.depthSum += done.meanDepth * float(done.leaves);
        f.pathSum += float(done.leaves) * done.pathCost;
        // Rebuilds the child's total of non-empty chains from its mean times its inner nodes,
        // truncated: 3 inner nodes at 2.0 add 6.
        f.bucketSum += float(int(float(done.inner) * done.bucketUse));
        if (done.height > f.maxHeight)
          f.maxHeight = done.height;
        continue;
      }
      Frame &f = stack.back();
      if (f.next != 0) {
        int c = f.next;
        const FI_NODE *cn = ar.node(c);
        const FI_NODE *fn = ar.node(f.off);
        // A child must point back to this node, be reachable through its character's chain and
        // test a later position.
        if (cn->parent != f.off || childBy(ar, fn, cn->ch) != c || cn->pos <= fn->pos) {
          ok = false;
          break;
        }
        f.next = cn->nextSibling;
        f.childCount++;
        int depth = f.depth + 1;
        if (!open(c, depth))
          ok = false;
        continue;
      }
      const FI_NODE *n = ar.node(f.off);
      // The recorded child count must match the walk, and an inner node has at least two children.
      if (f.childCount != n->children || f.childCount < 2)
        ok = false;
      if (f.depth <= 15) {
        depthSum[f.depth] += float(f.childCount);
        depthCount[f.depth]++;
      }
      Shape s;
      s.leaves = f.sum.leaves;
      s.inner = f.sum.inner + 1;
      s.height = f.maxHeight + 1;
      // A root with two leaf children costs 0 + 2 = 2.
      s.pathCost = (s.leaves ? f.pathSum / float(s.leaves) : 0) + float(f.childCount);
      s.meanDepth = s.leaves ? f.depthSum / float(s.leaves) : 0;
      // The node's own chains plus its descendants', averaged over all inner nodes of the subtree.
      s.bucketUse = (float(f.chains) + f.bucketSum) / float(s.inner);
      stack.pop_back();
      done = s;
      have = true;
    }
  }
  for (int i = 0; i < 16; i++)
    st->childrenByDepth[i] = depthCount[i] ? depthSum[i] / float(depthCount[i]) : 0;
  return ok;
}

void putKey(FILE *fp, const KUV_UC *k, int len) {
  // Unprintable key bytes show as '.'.
  for (int i = 0; i < len; i++)
    fputc(isprint(static_cast<unsigned char>(k[i])) ? k[i] : '.', fp);
}

} // namespace

int FiAnalyze(FI_DESCR *d, FI_STATISTICS *st) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr || st == nullptr)
    return FI_EINVARG;
  Area ar(d->area);
  FI_ADM *a = d->area;
  memset(st, 0, sizeof *st);
  Shape s;
  bool treeOk = analyzeTree(ar, rec, st, &s);
  st->innerNodes = s.inner;
  st->leaves = s.leaves;
  st->height = s.height;
  st->meanDepth = s.meanDepth;
  st->bucketUse = s.bucketUse;
  st->pathCost = s.pathCost;
  memcpy(st->name, a->name, sizeof a->name);
  st->name[16] = 0;

  int count = 0, keys = 0;
  // At most maxIndexes + 1 records are counted, so a cycle in the list ends the walk.
  for (int r = a->firstIndex; r != 0 && count <= a->maxIndexes; r = ar.rec(r)->next) {
    count++;
    keys += ar.rec(r)->keys;
  }
  // Returned before the area-wide figures are filled in.
  if (count != a->openIndexes)
    return FI_EINTERN;
  st->maxKeys = a->maxKeys;
  st->maxNodes = a->maxNodes;
  st->maxIndexes = a->maxIndexes;
  st->keys = keys;
  st->indexes = count;
  st->freeLeaves = FsFree(a->leafPool, a->leafTop);
  st->freeNodes = FsFree(a->nodePool, a->nodeTop);
  st->freeRecords = FsFree(a->idxPool, a->idxTop);
  st->nodesInUse = a->maxNodes - st->freeNodes;
  // Keys across indexes must equal leaves in use, listed records must equal records in use, and
  // this tree's leaves must equal its record's key count.
  bool ok = treeOk && keys == a->maxKeys - st->freeLeaves && count == a->maxIndexes - st->freeRecords &&
            rec->keys == s.leaves;
  return ok ? FI_OK : FI_EINTERN;
}

int FiDisplay(FI_DESCR *d, FILE *fp) {
  FI_IDX_REC *rec = recOf(d);
  if (rec == nullptr || fp == nullptr)
    return FI_EINVARG;
  Area ar(d->area);
  fprintf(fp, " PT : %d keys\n", rec->keys);
  struct Item {
    int off;
    int depth;
  };
  std::vector<Item> todo;
  if (rec->root != 0)
    todo.push_back({rec->root, 0});
  // The same bound as in the analysis: one unit per node, so a cycle cannot print forever.
  int budget = d->area->maxKeys + d->area->maxNodes;
  while (!todo.empty() && budget-- > 0) {
    Item it = todo.back();
    todo.pop_back();
    const FI_NODE *n = ar.node(it.off);
    // Indented four spaces per level; the root shows '-' in place of its character.
    fprintf(fp, "%*s %c> ", 4 * it.depth, "", it.depth == 0 ? '-' : n->ch);
    if (ar.isLeaf(it.off)) {
      putKey(fp, keyOf(d, ar.leaf(it.off)), rec->keyLen);
      fputc('\n', fp);
      continue;
    }
    fprintf(fp, "[%d]\n", n->pos);
    // Pushed in reverse, so that the siblings print in list order.
    size_t mark = todo.size();
    for (int c = n->firstChild; c != 0 && budget > 0; c = ar.node(c)->nextSibling, budget--)
      todo.push_back({c, it.depth + 1});
    // Children are pushed in list order and then reversed, so the first child sits on top and
    // prints first.
    std::reverse(todo.begin() + long(mark), todo.end());
  }
  return FI_OK;
}

int FiLDisplay(FIL_ADM *l, FILE *fp) {
  if (l == nullptr || fp == nullptr)
    return FI_EINVARG;
  List ls(l);
  fprintf(fp, "PTL: %d keys.\n", l->keys);
  int i = 0;
  // At most keys + 1 lines, so a cycle in the list cannot print forever.
  for (int e = l->first; e != 0 && i <= l->keys; e = ls.entry(e)->next, i++) {
    fprintf(fp, "#%3d  ", i);
    putKey(fp, l->base + ls.leaf(ls.entry(e)->leaf)->keyOffset, l->keyLen);
    fputc('\n', fp);
  }
  return FI_OK;
}
