// Per-thread converter memory: one zero-filled block per thread under a
// thread key, holding the thread's error record and the counters it collects
// without a lock until it next holds the cache's write permission.
#pragma once

#include <stdint.h>

#include "base/thr/thr.h"
#include "krn/rscp/rscperr.h"

#define RSCPMC5_TABLES 32
#define RSCPMC5_CLONES 18

typedef struct rscpThreadMem_t {
  unsigned char loading;                       // set by the loader while it reads compiled-in data
  uint64_t table_reads[RSCPMC5_TABLES];         // reads per table number
  uint64_t table_reads2[RSCPMC5_TABLES];        // second count per table number
  uint64_t pending_table_reads[RSCPMC5_TABLES]; // not yet folded into the cache header
  rscpErrInfo_t err;
  unsigned char append_next;                   // next recording stacks on the current entries
  uint64_t pending_bytes_in;
  uint64_t pending_bytes_out;
  uint32_t pending_lookups;
  uint32_t pending_objects;
  uint32_t pending_clones[RSCPMC5_CLONES];
} rscpThreadMem_t;

KUV_BEGIN_C

extern THR_KEY h_rscp_thr_key;
extern uint64_t rscpmctec_thread_error_count;

// The calling thread's block; never null. When the thread key or memory
// fails, the thread works on its own emergency block.
rscpThreadMem_t *rscpgtm__get_thread_mem(void);
// The key's destructor.
void rscpdtm__drop_thread_memory(void *block);
// Frees the calling thread's block and deletes the key; the thread library's
// result of deleting it (2 when there was none).
int rscp_rfcpro_exit(void);
// 1: "what" form, 2: revision, 3: "0", else the identification text.
const char *rscpmc5Id(int type);

KUV_END_C
