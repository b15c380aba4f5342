// Per-thread converter memory.
#include "krn/rscp/rscpmc5.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmc5.cpp#1 $ , withTHREAD_SAFE";

THR_KEY h_rscp_thr_key = THR_KEY_INIT;
uint64_t rscpmctec_thread_error_count = 0;
// Serves a thread whose key or memory failed. One per thread: a block shared
// between threads would mix their error stacks and counters.
static thread_local rscpThreadMem_t h_rscpmc5_emergency_buffer;

static rscpThreadMem_t *emergency(const char *why) {
  __atomic_add_fetch(&rscpmctec_thread_error_count, 1, __ATOMIC_RELAXED);
  fputs(why, stderr);
  return &h_rscpmc5_emergency_buffer;
}

rscpThreadMem_t *rscpgtm__get_thread_mem(void) {
  // The thread's block once it has one; the key's own lock only for its first.
  if (__atomic_load_n(&h_rscp_thr_key, __ATOMIC_ACQUIRE) != THR_KEY_INIT) {
    void *v = ThrKeyVarGet(&h_rscp_thr_key);
    if (v != nullptr) return static_cast<rscpThreadMem_t *>(v);
  }
  THR_RC rc = ThrKeyGet(&h_rscp_thr_key, rscpdtm__drop_thread_memory);
  if (rc != THR_RC_OK && rc != THR_RC_EXISTS) return emergency("rscpmc5: ThrKeyGet failed\n");
  void *v = ThrKeyVarGet(&h_rscp_thr_key);
  if (v != nullptr) return static_cast<rscpThreadMem_t *>(v);
  // A new block is all zero: loading flag, read counts, error record and
  // pending counters start reset.
  rscpThreadMem_t *block = static_cast<rscpThreadMem_t *>(calloc(1, sizeof(rscpThreadMem_t)));
  // Without memory the thread goes on with its emergency block rather than
  // ending the process that hosts the library.
  if (block == nullptr) return emergency("rscpmc5: no memory for the thread block\n");
  if (ThrKeyVarSet(&h_rscp_thr_key, block) != THR_RC_OK) {
    free(block);
    return emergency("rscpmc5: ThrKeyVarSet failed\n");
  }
  return block;
}

void rscpdtm__drop_thread_memory(void *block) { free(block); }

int rscp_rfcpro_exit(void) {
  if (__atomic_load_n(&h_rscp_thr_key, __ATOMIC_ACQUIRE) != THR_KEY_INIT) {
    void *v = ThrKeyVarGet(&h_rscp_thr_key);
    if (v != nullptr) {
      ThrKeyVarSet(&h_rscp_thr_key, nullptr);
      free(v);
    }
  }
  return ThrKeyDel(&h_rscp_thr_key);
}

const char *rscpmc5Id(int type) {
  switch (type) {
  case 1:
    return rscpwfp__what_from_perforce(kWhat);
  case 2:
    return rscpvfp__version_from_perforce(kWhat);
  case 3:
    return "0";
  default:
    return kWhat;
  }
}
