// Registered programs: a server program registers a TP name at a gateway
// over a connection of its own, withdraws a pending accept, and asks how
// many programs are registered under a name or cancels them all.
#pragma once

#include "krn/si/cpic/w9cpic.h"

#define KUV_ACCPTP 209
#define KUV_UNACCPTP 210
#define GW_NO_REGISTRATION_LN 8
// Request protocol of a registration.
#define CPIC_PROT_REG 7

KUV_BEGIN_C

// handle: the socket number (the NI handle for KUV_CMREGTP3). zpc: the
// 776-byte Zpc settings of the conversations accepted later, or null.
KUV_API int KUV_CMREGTP(char *tp_name, char *gw_host, char *gw_service, int *handle, int *rc);
KUV_API int KUV_CMREGTP2(char *tp_name, char *gw_host, char *gw_service, int *handle, unsigned char *zpc, int *rc);
KUV_API int KUV_CMREGTP3(char *tp_name, char *gw_host, char *gw_service, int *handle, unsigned char *zpc, int *rc);
int STIRegTp(const char *tp_name, const char *gw_host, const char *gw_service, int *handle, const unsigned char *zpc,
             int select_mode, const char *fn);
KUV_API int KUV_CMUNACCPTP(int handle, int *rc);
KUV_API int KUV_CMUNACCPTP3(int handle, int *rc);
int STICmUnaccpTp(int handle, int select_mode, const char *fn);
KUV_API int KUV_CMNOREGTP(char *tp_name, char *gw_host, char *gw_service, int *reg_total, int *reg_init,
                          int *reg_waiting, int *reg_running, int *rc);
KUV_API int KUV_CMCANCREGTP(char *tp_name, char *gw_host, char *gw_service, int *reg_total, int *reg_canceled,
                            int *rc);
// The registration named by a caller's handle (socket number, or NI handle
// in select mode): null with *result 19 or 20 (error recorded) when none.
CONV_PROTO *STIFindReg(int handle, int select_mode, const char *fn, int *nihdl, int *result);

KUV_END_C
