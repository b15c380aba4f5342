#include "krn/ms/msxx.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thrcsuxi.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"

namespace {

constexpr char kModuleFile[] = "krn/ms/msxx";

MsConnection MakeDefault() {
  MsConnection c;
  memset(&c, 0, sizeof c);
  c.hdl = -1;
  MsIReset(&c);
  c.slot = -1;
  return c;
}

MsConnection my_ms_conn = MakeDefault();
MsConnection *ms_connection = nullptr;
int ms_max_conn = 0;
THR_MTX ms_mtx;
bool ms_mtx_init = false;

void Trc2(const char *fmt, const char *func, int arg = 0) {
  if (ct_level < 2)
    return;
  DpLock();
  DpTrc(tf, fmt, func, arg);
  DpUnlock();
}

int VarErr(int line, const char *text) {
  ErrSet(MS_COMPONENT, 4, kModuleFile, line, MsTxt(MSEVARBUF), MSEVARBUF, "", text);
  return MSEINTERN;
}

int LockErr(int line, const char *what, int rc) {
  char text[128];
  snprintf_sRFB(text, sizeof text, "%s failed (%s)", what, ThrErrToStr(rc));
  return VarErr(line, text);
}

// The common checks of a call on a handle: the record, or null with *rc.
MsConnection *Record(int index, int *rc) {
  if (ms_connection == nullptr) {
    *rc = MSENOTINIT;
    return nullptr;
  }
  if (index < 0 || index >= ms_max_conn || !ms_connection[index].in_use) {
    *rc = MSEINVHDL;
    return nullptr;
  }
  *rc = KUV_O_K;
  return &ms_connection[index];
}

// The first checks of taking and freeing a slot.
int TableAndOutput(const int *handle, const char *func) {
  if (ms_connection == nullptr) {
    Trc2("%s: not initialized\n", func);
    return MSENOTINIT;
  }
  if (handle == nullptr) {
    Trc2("%s: pOutHandle=NULL\n", func);
    return MSEINVAL;
  }
  return KUV_O_K;
}

} // namespace

MsConnection *MsGetMyConn(void) { return &my_ms_conn; }
MsConnection *MsRGetTable(void) { return ms_connection; }
int MsRGetMaxConn(void) { return ms_max_conn; }

int MsRInit(int maxHandles) {
  static const char func[] = "MsRInit";
  if (ms_connection != nullptr) {
    Trc2("%s: already initialized (%d handles)\n", func, ms_max_conn);
    return MSEALREADYINIT;
  }
  // A negative count is as out of range as 0.
  if (maxHandles <= 0) {
    Trc2("%s: maxHandles out of range\n", func);
    return MSEINVAL;
  }
  if (!ms_mtx_init) {
    THR_RC rc = ThrMtxInit(&ms_mtx, MS_COMPONENT);
    if (rc != THR_RC_OK) {
      char text[128];
      snprintf_sRFB(text, sizeof text, "ThrMtxInit failed (%s)", ThrErrToStr(rc));
      return VarErr(__LINE__, text);
    }
    ms_mtx_init = true;
    Trc2("%s: ThrMtxInit ok\n", "MsRInitMtx");
  }
  NI_RC nrc = NiInit2(2048);
  if (nrc != KUV_O_K) {
    char text[128];
    snprintf_sRFB(text, sizeof text, "NiInit2(%d) failed (%s)", 2048, NiErrStr(nrc));
    VarErr(__LINE__, text);
    return MSENILAYER;
  }
  ms_ni_initialized = 1;
  const size_t bytes = static_cast<size_t>(maxHandles) * sizeof(MsConnection);
  ms_connection = static_cast<MsConnection *>(calloc(static_cast<size_t>(maxHandles), sizeof(MsConnection)));
  if (ms_connection == nullptr) {
    if (ct_level >= 2) {
      DpLock();
      DpTrc(tf, "%s: mallocR(%d) failed (%s)\n", func, static_cast<int>(bytes), strerror(errno));
      DpUnlock();
    }
    ErrSet(MS_COMPONENT, 4, kModuleFile, __LINE__, MsTxt(MSENOMEM), MSENOMEM, "", static_cast<int>(bytes));
    return MSENOMEM;
  }
  ms_max_conn = maxHandles;
  return KUV_O_K;
}

int MsRFree(int force) {
  static const char func[] = "MsRFree";
  if (!force) {
    for (int i = 0; i < ms_max_conn; ++i)
      if (ms_connection[i].in_use)
        return MSEINUSE;
  }
  free(ms_connection);
  ms_connection = nullptr;
  ms_max_conn = 0;
  Trc2("%s: free resources\n", func);
  return KUV_O_K;
}

int MsRCreateHdl(int *handle) {
  static const char func[] = "MsRCreateHdl";
  if (int rc = TableAndOutput(handle, func); rc != KUV_O_K)
    return rc;
  THR_RC trc = ThrMtxLock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxLock", trc);
  int slot = -1;
  for (int i = 0; i < ms_max_conn; ++i) {
    if (!ms_connection[i].in_use) {
      MsConnection *c = &ms_connection[i];
      c->hdl = -1;
      MsIReset(c);
      c->in_use = 1;
      c->slot = i;
      slot = i;
      break;
    }
  }
  trc = ThrMtxUnlock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxUnlock", trc);
  if (slot < 0) {
    Trc2("%s: no free slot available\n", func);
    return MSENOMEM;
  }
  Trc2("%s: allocated slot %d\n", func, slot);
  *handle = slot;
  return KUV_O_K;
}

int MsRDeleteHdl(int *handle) {
  static const char func[] = "MsRDeleteHdl";
  if (int rc = TableAndOutput(handle, func); rc != KUV_O_K)
    return rc;
  const int index = *handle;
  if (index < 0 || index >= ms_max_conn) {
    Trc2("%s: OutHandle (%d) out of range\n", func, index);
    return MSEINVHDL;
  }
  THR_RC trc = ThrMtxLock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxLock", trc);
  int rc = MSEINVHDL;
  MsConnection *c = &ms_connection[index];
  if (c->in_use) {
    MsIReset(c);
    c->in_use = 0;
    rc = KUV_O_K;
  }
  trc = ThrMtxUnlock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxUnlock", trc);
  Trc2("%s: freed slot %d\n", func, index);
  *handle = -1;
  return rc;
}

namespace {

int SetTime(int index, int MsConnection::*field, int ms) {
  int rc;
  if (MsConnection *c = Record(index, &rc))
    c->*field = ms;
  return rc;
}

int GetTime(int index, int MsConnection::*field, int *ms) {
  int rc;
  MsConnection *c = Record(index, &rc);
  if (c == nullptr)
    return rc;
  if (ms == nullptr)
    return MSEINVAL;
  *ms = c->*field;
  return KUV_O_K;
}

} // namespace

int MsRSetTimeS(int index, int ms) { return SetTime(index, &MsConnection::ms_timeS, ms); }
int MsRGetTimeS(int index, int *ms) { return GetTime(index, &MsConnection::ms_timeS, ms); }
int MsRSetTimeL(int index, int ms) { return SetTime(index, &MsConnection::ms_timeL, ms); }
int MsRGetTimeL(int index, int *ms) { return GetTime(index, &MsConnection::ms_timeL, ms); }
