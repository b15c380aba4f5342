// Per-thread trace files, thread levels and indentation.

#include "base/dptrc/dptrcthr.h"

#include <stdio.h>

#include "base/dptrc/dptrc.h"

namespace {

struct Lock {
  Lock() { DpLock(); }
  ~Lock() { DpUnlock(); }
};

void close_thread_file(CTRC_THR_ADM *rec) {
  CTrcICloseStream(rec->fp);
  rec->fp = nullptr;
}

int clamp_indent(long long indent) {
  if (indent < 0)
    return 0;
  return indent > CTRC_THR_LEVEL_ALL ? CTRC_THR_LEVEL_ALL : (int)indent;
}

// The calling thread's record for a thread level call through a component
// handle; null (reported) for any other handle or without a record.
CTRC_THR_ADM *level_record(CTRC_HDL handle, const char *who) {
  char text[80];
  if (!CTrcIIsComp(handle)) {
    snprintf(text, sizeof text, "%s: wrong handle\n", who);
    CTrcINotice(text);
    return nullptr;
  }
  CTRC_THR_ADM *rec = CTrcIGetThrAdm();
  if (rec == nullptr) {
    snprintf(text, sizeof text, "%s: illegal handle\n", who);
    CTrcINotice(text);
  }
  return rec;
}

} // namespace

KUV_BEGIN_C

CTRC_HDL CTrcThrOpen(const char *path, int mode, int level) {
  Lock l;
  if (next_free_comp >= CTRC_MAX_COMPS) {
    fprintf(stderr, "*** ERROR => CTrcNewComp: too many comps\n");
    return nullptr;
  }
  // Without a record there is nothing to hang the file on: open nothing.
  CTRC_THR_ADM *rec = CTrcIGetThrAdm();
  if (rec == nullptr)
    return nullptr;
  // A second file replaces the first, which no handle could close any more.
  if (rec->fp != nullptr)
    close_thread_file(rec);
  FILE *fp = CTrcOpen(path, mode);
  CTRC_COMP *e = &ctrcadm[next_free_comp++];
  e->letter = 0;
  e->level = level;
  e->indent = 0;
  e->hook = nullptr;
  e->owner = rec;
  rec->fp = fp;
  rec->level = CTRC_THR_LEVEL_ALL;
  rec->last_worldtime = 0;
  rec->last_timeval.tv_sec = 0;
  rec->last_timeval.tv_usec = 0;
  return e;
}

int CTrcThrClose(CTRC_HDL handle) {
  Lock l;
  if (!CTrcIIsComp(handle)) {
    CTrcINotice("CTrcThrClose: wrong handle\n");
    return -1;
  }
  // The owner is gone when its thread ended or closed its component.
  CTRC_THR_ADM *rec = static_cast<CTRC_COMP *>(handle)->owner;
  if (rec == nullptr || rec->fp == nullptr) {
    CTrcINotice("CTrcThrClose: illegal handle\n");
    return -1;
  }
  close_thread_file(rec);
  rec->last_worldtime = -1;
  rec->last_timeval.tv_sec = -1;
  rec->last_timeval.tv_usec = -1;
  return 0;
}

int CTrcThrSetTraceLevel(CTRC_HDL handle, int level) {
  Lock l;
  CTRC_THR_ADM *rec = level_record(handle, "CTrcThrSetTraceLevel");
  if (rec == nullptr)
    return -1;
  rec->level = level;
  thr_spec_trace = 1;
  return 0;
}

int CTrcThrGetTraceLevel(CTRC_HDL handle) {
  Lock l;
  CTRC_THR_ADM *rec = level_record(handle, "CTrcThrGetTraceLevel");
  if (rec == nullptr)
    return -1;
  return thr_spec_trace ? rec->level : CTRC_THR_LEVEL_ALL;
}

void CTrcThrResetTrace(void) {
  Lock l;
  thr_spec_trace = 0;
}

int CTrcChangeHdlIndent(CTRC_HDL handle, int delta) {
  Lock l;
  if (CTrcIIsComp(handle)) {
    auto *e = static_cast<CTRC_COMP *>(handle);
    e->indent = clamp_indent((long long)e->indent + delta);
  }
  return 0;
}

int CTrcSetHdlIndent(CTRC_HDL handle, int indent) {
  Lock l;
  if (CTrcIIsComp(handle))
    static_cast<CTRC_COMP *>(handle)->indent = clamp_indent(indent);
  return 0;
}

int CTrcChangeGlobalIndent(int delta) {
  Lock l;
  for (int i = 1; i < next_free_comp; i++)
    ctrcadm[i].indent = clamp_indent((long long)ctrcadm[i].indent + delta);
  return 0;
}

int CTrcSetGlobalIndent(int indent) {
  Lock l;
  for (int i = 1; i < next_free_comp; i++)
    ctrcadm[i].indent = clamp_indent(indent);
  return 0;
}

KUV_END_C
