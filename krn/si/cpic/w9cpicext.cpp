// CPI-C extension calls: process-wide time-outs, table size, switches and
// own names, a conversation's own time-out and handles, the gateway's
// information and the local address of outgoing connections.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/gw/gwxx.h"

CPIC_SOCK_WAITER cpic_sock_waiter = nullptr;

namespace {

int answer(int *rc, int code) {
  if (rc != nullptr) *rc = code;
  return code;
}

void banner(const char *fn) { CpicTrc(2, "*************** %s ***************\n", fn); }

// The conversation a per-conversation call names, with its banner lines;
// null after a refusal (19 recorded).
CONV_PROTO *named_conv(const char *fn, const char *conv_id) {
  if (conv_id == nullptr) {
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return nullptr;
  }
  CONV_PROTO *c = STISearchConv(conv_id, 0, 0);
  if (c == nullptr) {
    STIRefuse(nullptr, fn, "conversation_ID", "%s", StConvNetToUc(conv_id, CONV_ID_LEN, 0, 0));
    return nullptr;
  }
  STITrcConv(c, 2, "*************** %s ***************\n", fn);
  STITrcConv(c, 2, "%s: conversation_ID: %.8s\n", fn, conv_id);
  return c;
}

// A time-out: -1 waits without limit, 0 and more are milliseconds, other
// negative values are refused (20).
int set_timeout(const char *fn, int timeout, int *target, const char *what, CONV_PROTO *conv) {
  if (timeout < -1) {
    STIRefuse(conv, fn, "timeout", "%ld", (long)timeout);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  *target = timeout;
  if (timeout == -1)
    STITrcConv(conv, 2, "%s: set %s to KUV_CMBLOCK\n", fn, what);
  else
    STITrcConv(conv, 2, "%s: set %s to %ld msec\n", fn, what, (long)timeout);
  return CM_OK;
}

int process_timeout(const char *fn, int timeout, int *target, const char *what, int *rc) {
  banner(fn);
  if (STIGetGlob() == nullptr) return answer(rc, CM_RESOURCE_FAILURE_RETRY);
  return answer(rc, set_timeout(fn, timeout, target, what, nullptr));
}

// The program argument at index (1 host, 2 service) by pointer.
int program_argument(const char *fn, char **place, int index, int missing_code, int *rc) {
  if (place == nullptr) {
    STIRefuse(nullptr, fn, index == 1 ? "gwhost" : "gwserv", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  *place = nullptr;
  int code = 0, result = 0;
  if (st_arg_ptr == nullptr) {
    code = C_NO_KUV_CMACCP, result = CM_PARAMETER_ERROR;
  } else if (st_arg_ptr[0] == nullptr) {
    code = C_NO_PROGRAM_NAME_ARG, result = CM_PRODUCT_SPECIFIC_ERROR;
  } else if (st_arg_ptr[1] == nullptr || (index == 2 && st_arg_ptr[2] == nullptr)) {
    code = missing_code, result = CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (code != 0) {
    CPIC_ERR_SET(code, "");
    CpicTrcErr(__FILE__, __LINE__, "%s: %s\n", fn, CpicErrDescr(code));
    return answer(rc, result);
  }
  *place = st_arg_ptr[index];
  CpicTrc(2, "%s: %s\n", fn, *place);
  return answer(rc, CM_OK);
}

}  // namespace

void STITrcConv(const CONV_PROTO *conv, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  FILE *tf = conv != nullptr ? conv->trace_file : cpic_tf;
  int tl = conv != nullptr ? conv->trace_level : cpic_tl;
  if (tf != nullptr && tl >= level) DpTrcVar(tf, fmt, ap);
  DpUnlock();
  va_end(ap);
}

void STIRefuse(const CONV_PROTO *conv, const char *fn, const char *param, const char *value_fmt, ...) {
  char value[128];
  va_list ap;
  va_start(ap, value_fmt);
  vsnprintf(value, sizeof value, value_fmt, ap);
  va_end(ap);
  CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", fn, param, value);
  STITrcConv(conv, 2, "%s\n", ErrGetFld(ERR_FLD_ERROR));
}

int KUV_CMTIMEOUT(int timeout, int *rc) {
  return process_timeout("KUV_CMTIMEOUT", timeout, &cpic_timeout, "timeout", rc);
}

int KUV_CMCONNECTTIMEOUT(int timeout, int *rc) {
  return process_timeout("KUV_CMCONNECTTIMEOUT", timeout, &cpic_connect_timeout, "connect timeout", rc);
}

int KUV_CMTIMEOUT2(const char *conv_id, int timeout, int *rc) {
  static const char *const fn = "KUV_CMTIMEOUT2";
  CONV_PROTO *c = named_conv(fn, conv_id);
  if (c == nullptr) return answer(rc, CM_PARAMETER_ERROR);
  int result = set_timeout(fn, timeout, &c->timeout, "timeout", c);
  if (result != CM_OK) return answer(rc, result);
  c->own_timeout = 1;
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

namespace {

// The write NI handle of a named conversation, or a refusal.
int conv_handle(const char *fn, const char *conv_id, const void *place, CONV_PROTO **conv) {
  CONV_PROTO *c = named_conv(fn, conv_id);
  if (c == nullptr) return CM_PARAMETER_ERROR;
  if (place == nullptr) {
    STIRefuse(c, fn, "handle", "%s", "<NULL>");
    return CM_PARAMETER_ERROR;
  }
  if (c->write_hdl == -1) {
    CpicTrcErr(__FILE__, __LINE__, "%s: no connection to gateway", fn);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  *conv = c;
  return CM_OK;
}

}  // namespace

int KUV_CMHANDLE(const char *conv_id, int *socket, int *rc) {
  static const char *const fn = "KUV_CMHANDLE";
  CONV_PROTO *c = nullptr;
  int result = conv_handle(fn, conv_id, socket, &c);
  if (result != CM_OK) return answer(rc, result);
  if (NiHdlToSock(c->write_hdl, socket) != 0) return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

int KUV_CMNIHANDLE(const char *conv_id, int *handle, int *rc) {
  static const char *const fn = "KUV_CMNIHANDLE";
  CONV_PROTO *c = nullptr;
  int result = conv_handle(fn, conv_id, handle, &c);
  if (result != CM_OK) return answer(rc, result);
  *handle = c->write_hdl;
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

int KUV_CMGWHOST(char **host, int *rc) { return program_argument("KUV_CMGWHOST", host, 1, C_NO_HOST_ARG, rc); }

int KUV_CMGWSERV(char **service, int *rc) {
  return program_argument("KUV_CMGWSERV", service, 2, C_NO_SERV_ARG, rc);
}

int STSLTP(const char *name, const int *length, int *rc) {
  static const char *const fn = "STSLTP";
  if (name == nullptr || length == nullptr) {
    STIRefuse(nullptr, fn, name == nullptr ? "tpname" : "namelen", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  if (*length < 0 || *length > CPIC_TP_NAME_LEN) {
    STIRefuse(nullptr, fn, "TP_name_length", "%d (max: %d)", *length, CPIC_TP_NAME_LEN);
    return answer(rc, CM_PARAMETER_ERROR);
  }
  memcpy(my_TP_name, name, (size_t)*length);
  my_TP_name[*length] = 0;
  my_TP_name_len = *length;
  CpicTrc(2, "%s: my_TP_name=%s\n", fn, my_TP_name);
  return answer(rc, CM_OK);
}

int KUV_CMMAXCONV(int count) {
  static const char *const fn = "KUV_CMMAXCONV";
  if (CTrcInitLib() != 0) {
    fprintf(stderr, "%s: CTrcInitLib() failed\n", fn);
    return CM_UNSUCCESSFUL;
  }
  CpicTrc(2, "*************** %s (%d) ***************\n", fn, count);
  THR_RC crc = ThrCSInit2(&conv_proto_cs, "conv_proto_cs");
  if (crc != THR_RC_OK && crc != THR_RC_EXISTS) {
    char text[64];
    snprintf(text, sizeof text, "ThrCSInit(conv_proto_cs) failed (%d)", (int)crc);
    CPIC_ERR_SET(C_CS_ERROR, "", text);
    CpicTrcErr(__FILE__, __LINE__, "%s: %s\n", fn, text);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (conv_proto != nullptr) {
    int old = 0;
    int result = STIGrowConvMem(count, &old);
    if (result == CM_OK && count > old) {
      CpicTrc(2, "%s: reallocated %d -> %d conversation slots\n", fn, old, count);
      CpicTrc(2, "%s: ok\n", fn);
    } else if (result == CM_OK) {
      CpicTrc(2, "%s: value lower than actual size (%d)\n", fn, old);
    }
    return result;
  }
  if (count < 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: %d < 0\n", fn, count);
    return CM_PARAMETER_ERROR;
  }
  int result = STIAllocConvMem(count);
  if (result != CM_OK) {
    CpicTrc(2, "%s: can't allocate memory for %d conversations\n", fn, count);
    return result;
  }
  CpicTrc(2, "%s: allocated %d conversation slots\n", fn, count);
  CpicTrc(2, "%s: ok\n", fn);
  if (!STIGetStarted()) {
    DpLock();
    FILE *tf = cpic_tf;
    int tl = cpic_tl;
    DpUnlock();
    int rc = 0;
    return STInitGlobals(&rc, 0, tf, tl);
  }
  return CM_OK;
}

int KUV_CMGETCONVINFO(int *current, int *peak, int *max) {
  static const char *const fn = "KUV_CMGETCONVINFO";
  if (current != nullptr) *current = cpic_curr_conv;
  if (peak != nullptr) *peak = cpic_peak_conv;
  if (max != nullptr) *max = cpic_max_conv;
  CpicTrc(2, "%s: current=%d, peak=%d, max=%d\n", fn, cpic_curr_conv, cpic_peak_conv, cpic_max_conv);
  CpicTrc(2, "%s: ok\n", fn);
  return CM_OK;
}

int KUV_CMUSEUDS(int flag) {
  if (flag < 0) return CM_PARAMETER_ERROR;
  cpic_use_uds = flag != 0 ? 1 : 0;
  CpicTrc(2, "%s: use unix domain sockets = %s\n", "KUV_CMUSEUDS", cpic_use_uds ? "TRUE" : "FALSE");
  return CM_OK;
}

int KUV_CMACCEPT_REMOTE_TRACE(int flag) {
  cpic_accept_remote_trace = flag > 0 ? 1 : 0;
  CpicTrc(2, "%s: accept remote trace = %s\n", "KUV_CMACCEPT_REMOTE_TRACE",
          cpic_accept_remote_trace ? "TRUE" : "FALSE");
  return CM_OK;
}

int KUV_CMNO_NICHECK(int count) {
  static const char *const fn = "KUV_CMNO_NICHECK";
  if (count < 1 || count > 10000) {
    CpicTrcErr(__FILE__, __LINE__, "%s: no_nicheck=%d out of range, correct to %d\n", fn, count, cpic_no_nicheck);
    return CM_PARAMETER_ERROR;
  }
  cpic_no_nicheck = count;
  CpicTrc(2, "%s: cpic_ni_nocheck = %d\n", fn, cpic_no_nicheck);
  return CM_OK;
}

int KUV_STINFO(const char *host, const char *service, int *tcp, int *sna, int *rc) {
  static const char *const fn = "KUV_STINFO";
  CpicTrcInit(1, 0, 0, 1, fn);
  const char *missing = host == nullptr      ? "gwhost"
                        : service == nullptr ? "gwserv"
                        : tcp == nullptr || sna == nullptr ? "gwinfo"
                                                           : nullptr;
  if (missing != nullptr) {
    STIRefuse(nullptr, fn, missing, "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  banner(fn);
  int start_rc = CM_OK;
  if (!STIGetStarted() && STInitGlobals(&start_rc, 0, nullptr, 0) != CM_OK) return answer(rc, start_rc);
  GW_INFO info;
  if (GwInfo(host, service, &info) != 0) {
    CPIC_ERR_SET(GW_CONNECT_FAILED, "", host, service);
    CpicTrcErr(__FILE__, __LINE__, "%s: no information from gateway %s / %s\n", fn, host, service);
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  *tcp = (int16_t)(info.counts[0] << 8 | info.counts[1]);
  *sna = (int16_t)(info.counts[2] << 8 | info.counts[3]);
  CpicTrc(2, "%s: ok (tcp=%d, sna=%d)\n", fn, *tcp, *sna);
  return answer(rc, CM_OK);
}

int KUV_CMGETOWNNAME(char *destination, int *capacity, int *rc) {
  static const char *const fn = "KUV_CMGETOWNNAME";
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr) return answer(rc, CM_RESOURCE_FAILURE_RETRY);
  if (g->tp_name[0] == 0) {
    snprintf(g->tp_name, sizeof g->tp_name, "%s", my_TP_name);
    g->tp_name_len = (int)strlen(g->tp_name);
  }
  if (destination == nullptr || capacity == nullptr) {
    STIRefuse(nullptr, fn, destination == nullptr ? "own_name" : "own_name_length", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  if (CTrcInitLib() != 0) {
    fprintf(stderr, "%s: CTrcInitLib() failed\n", fn);
    return answer(rc, CM_UNSUCCESSFUL);
  }
  banner(fn);
  CpicTrc(2, "%s: my own name: %s (length=%d)\n", fn, g->tp_name, g->tp_name_len);
  if (*capacity < 1) {
    *capacity = 0;
    return answer(rc, CM_OK);
  }
  int n = (int)strnlen(g->tp_name, sizeof g->tp_name);
  if (n > *capacity - 1) n = *capacity - 1;
  memcpy(destination, g->tp_name, (size_t)n);
  destination[n] = 0;
  *capacity = n;
  return answer(rc, CM_OK);
}

int KUV_CPIC_SET_SOCK_WAITER(CPIC_SOCK_WAITER waiter) {
  cpic_sock_waiter = waiter;
  return CM_OK;
}

int KUV_CMSETLOCALADDR(const char *text, int length, int *status) {
  static const char *const fn = "KUV_CMSETLOCALADDR";
  if (status == nullptr) {
    CpicTrc(2, "%s: func_rc is NULL\n", fn);
    return CM_PARAMETER_ERROR;
  }
  if (text == nullptr) {
    CpicTrc(2, "%s: hostname has illegal value (NULL)\n", fn);
    *status = 1;
    return CM_PARAMETER_ERROR;
  }
  if (length < 1) {
    CpicTrc(2, "%s: address string has zero length \n", fn);
    *status = 2;
    return CM_PARAMETER_ERROR;
  }
  if (length >= 128) {
    CpicTrc(2, "%s: address string has illegal length ( >= %d )\n", fn, 128);
    *status = 3;
    return CM_PARAMETER_ERROR;
  }
  char host[128];
  memcpy(host, text, (size_t)length);
  host[length] = 0;
  NI_NODEADDR addr;
  int ni_rc = NiHostToAddr(host, &addr);
  if (ni_rc != 0) {
    CpicTrc(2, "%s: NiHostToAddr (%s) failed (rc=%d)\n", fn, host, ni_rc);
    *status = ni_rc;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  outgoing_adapter = addr;
  char shown[NI_NODEADDR_STR_LEN + 1] = "";
  NiAddrToStr(&addr, shown, sizeof shown, 0);
  CpicTrc(2, "%s: NiHostToAddr of %s translates to %s\n", fn, host, shown);
  *status = 0;
  return CM_OK;
}
