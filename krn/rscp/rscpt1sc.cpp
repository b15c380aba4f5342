// The T1 shortcut.
#include "krn/rscp/rscpt1sc.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpml.h"
#include "krn/rscp/rscpmm.h"

// Passed to each error report below as this module's identification string.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpt1sc.cpp#1 $ , withTHREAD_SAFE";

namespace {

// T1 trees are a few levels deep (four-byte sequences at most); anything
// deeper is a damaged table and is left alone.
const int kMaxDepth = 8;

// A code page qualifies when any flag bit in 0x1C00 is set or its four-character code page equals
// the one compared here.
bool capable(const rscpCCCDir_t *e) { return (e->flags & 0x1C00u) != 0 || memcmp(e->cp, "1101", 4) == 0; }

// Reports the cache as too small, with the current cache length formatted into the parameter text,
// and returns what the error hook returns; callers pass that straight up.
int tooSmall() {
  char p[48];
  snprintf(p, sizeof p, "cachesize&%ld&?&", static_cast<long>(rscpccc__header()->length));
  return rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 1, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too small", "F1A", p,
                      -1, nullptr, 0);
}

// Builds a two-byte output entry: tag 0xA0000000, the length bits carried over from the input
// entry, then hi and lo masked to one byte each, so hi 0x1234 contributes only 0x34.
uint32_t twoBytes(uint32_t len, unsigned hi, unsigned lo) {
  return 0xA0000000u | len | (hi & 0xFF) << 8 | (lo & 0xFF);
}

// The output entry for character number ch, or 0 when the entry stays.
uint32_t shortcutEntry(const rscpCObj_t *obj, uint32_t ch, uint32_t len, int index) {
  const rscpCCC_t *h = rscpccc__header();
  // Characters past the highest known one, or whose 128-character block has no T2 entry, keep
  // their entry. Example: ch 453 reads T2 slot 3 and, through T3, position 69.
  if (ch > h->max_uchar || ch / 128 >= rscpt2n__t2_entries()) return 0;
  const uint16_t *t2 = reinterpret_cast<const uint16_t *>(rscpmpGet() + obj->out_no);
  uint16_t v = t2[ch / 128];
  // Rules 10 and 14 emit the character's two low bytes in opposite orders. Any other rule leaves
  // the entry, and a rule taken from T2 other than 13 or 16 is also logged with the T1 position.
  auto rule = [&](int r, bool whole) -> uint32_t {
    if (r == 10) return twoBytes(len, ch >> 8, ch);
    if (r == 14) return twoBytes(len, ch, ch >> 8);
    if (whole && r != 13 && r != 16)
      fprintf(stderr, "%3d Rulebased__t1e__to__l_out__and_break RSCPCCT2E_KIND_RULE %d\n", index, r);
    return 0;
  };
  // A T2 value in 0x4000 to 0x5FFF names one rule for the whole block; a value without bit 15 is
  // no T3 reference, so the entry stays.
  if (v >= 0x4000 && v <= 0x5FFF) return rule(v & 0x7F, true);
  if ((v & 0x8000) == 0) return 0;
  uint32_t t3 = v & 0x7FFF;
  // Computed in 64 bits so a large index cannot wrap; a T3 reaching past the cache length leaves
  // the entry unchanged.
  if (static_cast<uint64_t>(t3 + 1) * RSCPMC_T3_SIZE > h->length) return 0;
  uint32_t e = rscpt3__addr(static_cast<int>(t3))[ch % 128];
  // A T3 entry with the top bit set holds a rule; otherwise its top byte gives the kind, 1 for one
  // output byte, 2 for two.
  if ((e & 0x80000000u) != 0) return rule(static_cast<int>(e & 0x7F), false);
  switch (e >> 24) {
    case 1:
      return 0x80000000u | len | ((e >> 16) & 0xFF);
    case 2:
      return twoBytes(len, e >> 16, e >> 8);
    default:
      return 0;
  }
}

// Returns 0 when nothing changes or the tree is absent or too deep, 128 in check mode at the first
// entry that would change, or an error code from a failed copy.
int enter(rscpCObj_t *obj, uint32_t t1, bool apply, rscpT1Node_t *node, int depth) {
  if (depth > kMaxDepth || t1 == 0) return 0;
  uint32_t *t = rscpt1__addr(static_cast<int>(t1));
  for (int i = 0; i < 256; ++i) {
    uint32_t e = t[i];
    if ((e & 0xE0000000u) == RSCPML_T1_CHAR) {
      uint32_t entry = shortcutEntry(obj, e & 0xFFFFFF, e & 0x1F000000u, i);
      if (entry == 0) continue;
      if (!apply) return 128;
      t[i] = entry;
    } else if ((e & 0xE0000000u) == RSCPML_T1_NEXT) {
      uint32_t sub = e & 0xFFFFFF;
      // A sub-table is always checked first, so it is copied only when something in it has to
      // change.
      int rc = enter(obj, sub, false, node, depth + 1);
      if (rc == 0) continue;
      // Errors pass up; in check mode a needed change passes up as 128 with nothing written.
      if (rc != 128 || !apply) return rc;
      // The sub-table may be shared, so a copy is changed instead and the entry is repointed to
      // it, keeping its top byte and taking the copy's index in the low 16 bits.
      int d = rscpd1__duplicate_t1(static_cast<int>(sub));
      if (d == 0) return tooSmall();
      rscpct1__copied_t1_table(d);
      node->copied++;
      t[i] = (e & 0xFF000000u) | (static_cast<uint32_t>(d) & 0xFFFF);
      // A second pass, with apply set, writes the entries of the copy.
      rc = enter(obj, static_cast<uint32_t>(d), true, node, depth + 1);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace

int enterShortcutIntoOneT1(rscpCObj_t *obj, uint32_t t1, int apply, rscpT1Node_t *node) {
  return enter(obj, t1, apply != 0, node, 0);
}

int rscpt1s__applies(const rscpCObj_t *obj, const rscpCCCDir_t *in, const rscpCCCDir_t *out) {
  return in != nullptr && out != nullptr && !obj->in_ambiguous && !obj->out_ambiguous && obj->enforce_f1 <= 1 &&
         obj->method == 4 && obj->ctrlcodes == 1 && obj->ownCh == 0 && capable(in) && capable(out);
}

int rscpt1s__find(rscpCObj_t *obj, const rscpCCCDir_t *in) {
  // Walks the input's linked nodes up to its count; a missing node ends the search as not found.
  for (int k = 0; k < in->shortcut_in_len; ++k) {
    const rscpT1Node_t *node = rscpnode__in_node(in, k);
    if (node == nullptr) return 0;
    if (memcmp(node->out_cp, obj->outcode, 4) == 0) {
      obj->in_no = node->t1;
      return 1;
    }
  }
  return 0;
}

int rscpt1s__create(rscpCObj_t *obj, rscpCCCDir_t *in, rscpCCCDir_t *out) {
  // A one-byte count cannot take a 256th node: the pair converts through
  // the ordinary tables.
  if (in->shortcut_in_len == 255 || out->shortcut_out_len == 255) return 0;
  rscpT1Node_t fresh;
  memset(&fresh, 0, sizeof fresh);
  memcpy(fresh.in_cp, in->cp, 4);
  memcpy(fresh.out_cp, out->cp, 4);
  uint32_t pos = 0;
  char *at = nullptr;
  // The zeroed node holding both code pages goes into the cache first; pos is its offset, used for
  // the list links, and at its address.
  if (rscpsc7__store_in_cache_7(reinterpret_cast<const char *>(&fresh), sizeof fresh, &pos, &at) != 0) {
    return RSCPETOOLONG;
  }
  rscpT1Node_t *node = reinterpret_cast<rscpT1Node_t *>(at);
  const rscpCCCInSlot_t &slot = in->in[1];
  // Only slot 1's T1 is checked; when no entry would change, the node shares that table uncopied.
  int rc = enterShortcutIntoOneT1(obj, slot.t1, 0, node);
  if (rc == 0) {
    node->t1 = slot.t1;
  } else if (rc == 128) {
    // Table state is saved so that a failed copy is undone by the pop below; copying is finished
    // on both paths.
    rscpsst__save_state_of_tabs();
    rscpsct1__start_copying_of_t1_tables(static_cast<int>(rscpccc__header()->first_t2 / RSCPMC_T1_SIZE));
    int d = rscpd1__duplicate_t1(slot.t1);
    if (d == 0) {
      rc = tooSmall();
    } else {
      node->t1 = static_cast<uint16_t>(d);
      node->chars = slot.chars;
      node->max_len = slot.max_len;
      rscpct1__copied_t1_table(d);
      node->copied++;
      rc = enterShortcutIntoOneT1(obj, static_cast<uint32_t>(d), 1, node);
      // Apply mode on the fresh copy is not expected to yield 128; if it does, that becomes an
      // internal error.
      if (rc == 128)
        rc = rscpe__error(RSCPEINTERN, 'C', -1, kWhat, 2, __LINE__, "T1-Copy rejected though it was allowed?", "F6S",
                          nullptr, 0, nullptr, 0);
    }
    if (rc != 0) rscppt__pop_tabs();
    rscpfct1__finish_copying_of_t1_tables();
  }
  if (rc != 0) return rc;
  // Only after success is the node pushed onto the head of both lists and both counts raised, so a
  // failure leaves the lists as they were.
  node->next_in = in->shortcut_in;
  node->next_out = out->shortcut_out;
  in->shortcut_in = pos;
  in->shortcut_in_len++;
  out->shortcut_out = pos;
  out->shortcut_out_len++;
  obj->in_no = node->t1;
  return 0;
}
