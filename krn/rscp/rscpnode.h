// T1-shortcut nodes: 32-byte records in the cache, one per converted pair
// whose input T1 was given the output bytes directly. Each directory entry
// heads the list of nodes in which its code page is the input (and the one
// in which it is the output); lists are walked by their one-byte counts.
// Creating nodes belongs to the activation; this gives their layout and a
// walk that never leaves the cache.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpmc.h"

typedef struct rscpT1Node_t {
  char in_cp[4];
  char out_cp[4];
  uint16_t t1;       // T1 to bind: the private copy or the input's own T1
  uint8_t spare1[2];
  int32_t chars;     // taken from the input code page's control-code slot
  uint16_t copied;   // tables copied for the node
  uint8_t spare2[2];
  int32_t max_len;
  uint32_t next_in;  // next node of the input code page's list
  uint32_t next_out; // next node of the output code page's list
} rscpT1Node_t;

#ifdef __cplusplus
static_assert(sizeof(rscpT1Node_t) == 32, "node layout");
#endif

KUV_BEGIN_C

// Node `i` (from 0) of the input list of a directory entry, or null when the
// list is shorter or a position lies outside the cache.
const rscpT1Node_t *rscpnode__in_node(const rscpCCCDir_t *entry, int i);

KUV_END_C
