// Message server API: the process-wide default connection and the table of
// connections addressed by handle (an index), with slots taken and freed
// under one mutex.
#pragma once

#include "krn/ms/msxxi.h"

KUV_BEGIN_C

MsConnection *MsGetMyConn(void);
MsConnection *MsRGetTable(void);
int MsRGetMaxConn(void);

// The table of maxHandles records: 0, MSEALREADYINIT, MSEINVAL, MSEINTERN
// (mutex), MSENILAYER (NI) or MSENOMEM.
int MsRInit(int maxHandles);
// Releases the table; without force a slot in use gives MSEINUSE.
int MsRFree(int force);
// The first free slot: 0 with *handle, MSENOTINIT, MSEINVAL or MSENOMEM
// (table full, *handle unchanged).
int MsRCreateHdl(int *handle);
// Frees a slot (its NI handle closed without a logout); *handle := -1 also
// for a free slot (MSEINVHDL).
int MsRDeleteHdl(int *handle);
int MsRSetTimeS(int index, int ms);
int MsRGetTimeS(int index, int *ms);
int MsRSetTimeL(int index, int ms);
int MsRGetTimeL(int index, int *ms);

KUV_END_C
