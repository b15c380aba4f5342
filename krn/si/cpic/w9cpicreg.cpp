/*
 * Registers a TP name at a gateway and answers one-shot questions about registrations, each over a
 * conversation slot of its own. Both paths claim a slot, check their strings and connect with
 * GwIConnect, using a connection type that selects the request. STIRegTp then records the
 * registration under an ID of 'H' or 'N' followed by the NI handle. STIFindReg rebuilds that ID to
 * find the registration again, for example when STICmUnaccpTp withdraws a pending accept. ask()
 * reads an 8-byte answer made of four counts and always releases its slot. Each failure that
 * occurs after a slot is claimed resets or releases that slot before returning.
 */
#include "krn/si/cpic/w9cpicreg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"

namespace {

// The ID has room for seven digits after its letter, so NI handles up to 9999999 fit; 10000000
// would need an eighth digit.
constexpr int kMaxRegHandle = 10000000;

bool empty(const char *s) { return s == nullptr || *s == 0; }

// The string checks of a registration and of the one-shot questions: 0 or
// 19 with the error recorded.
int check_strings(const char *fn, const char *tp_name, const char *gw_host, const char *gw_service,
                  const char *empty_tp_param, bool no_star) {
  // The checks run in order, and only the first failing one is recorded.
  size_t tp_len = empty(tp_name) ? 0 : strlen(tp_name);
  if (tp_len == 0) {
    STIRefuse(nullptr, fn, empty_tp_param, "%s", "<NULL>");
  } else if (tp_len > CPIC_TP_NAME_LEN) {
    STIRefuse(nullptr, fn, "tp_name_length", "%d (max: %d)", (int)tp_len, CPIC_TP_NAME_LEN);
  } else if (no_star && strchr(tp_name, '*') != nullptr) {
    STIRefuse(nullptr, fn, "tpname", "%s", tp_name);
  } else if (empty(gw_host)) {
    STIRefuse(nullptr, fn, "gwhost", "%s", "<NULL>");
  } else if (strlen(gw_host) > CPIC_GW_HOST_LEN) {
    STIRefuse(nullptr, fn, "gwhost_length", "%d (max: %d)", (int)strlen(gw_host), CPIC_GW_HOST_LEN);
  } else if (empty(gw_service)) {
    STIRefuse(nullptr, fn, "gwserv", "%s", "<NULL>");
  } else {
    return CM_OK;
  }
  return CM_PARAMETER_ERROR;
}

// Claims a slot for a registration or a one-shot question: 0 with the
// record, or the failure code.
int claim(const char *fn, CONV_PROTO **conv, CPIC_GLOB **glob) {
  ErrClear();
  int rc = CM_OK;
  // The globals must be ready before a slot can be taken from the conversation table.
  if (STInitGlobals(&rc, 0, nullptr, 0) != CM_OK) return rc;
  int slot = -1;
  if ((rc = STIGetNewConv(fn, &slot)) != CM_OK) return rc;
  *conv = &conv_proto[slot];
  *glob = STIGetGlob();
  // Without the per-thread globals, the slot is reset and freed again, and the caller gets a
  // retryable failure.
  if (*glob == nullptr) {
    STIInitConvProto(*conv, 1);
    return CM_RESOURCE_FAILURE_RETRY;
  }
  return CM_OK;
}

// Connects the slot to the gateway with the given connection type: 0 or 20.
int connect(CONV_PROTO *c, unsigned char type, const char *tp_name, const char *gw_host, const char *gw_service) {
  char host[CPIC_HOSTNAME_LEN + 1];
  // If the host name lookup fails, the connect request names the host "Unknown".
  if (NiMyHostName(host, sizeof host) != 0) snprintf(host, sizeof host, "%s", "Unknown");
  STISetLocalAddr();
  NI_HDL h1 = -1, h2 = -1;
  unsigned char hdr_version = APPC_HDR_VERSION, accept = 0, accept2 = 0;
  int zpc_flag = 0;
  char gw_cp[5] = "";
  int rc = GwIConnect(type, gw_host, nullptr, gw_service, host, &my_hostaddr, tp_name, nullptr, &h1, &h2, 0,
                      &hdr_version, nullptr, &accept, &accept2, c->connect_timeout, &zpc_flag, -1, "1100", gw_cp,
                      (int)c->slot);
  if (rc != 0) return CM_PRODUCT_SPECIFIC_ERROR;
  c->read_hdl = h1;
  // With a single connection, the read handle is also used for writing.
  c->write_hdl = h2 != -1 ? h2 : h1;
  c->gw_hdr_version = hdr_version;
  c->hdr_len = (uint32_t)GwHdrLen2(hdr_version);
  c->accept_info = accept;
  c->accept_info2 = accept2;
  NiHdlSetMaxValidPacketLen(h1, 0x8500);
  // The record keeps its own copies of host and service.
  c->gw_host = strdup(gw_host);
  c->gw_serv = strdup(gw_service);
  return CM_OK;
}

}  // namespace

// Outside select mode the caller's handle is a socket and is first mapped to its NI handle.
// Example: NI handle 42 in select mode gives the ID "N42" padded with blanks to 8 characters.
CONV_PROTO *STIFindReg(int handle, int select_mode, const char *fn, int *nihdl_out, int *result) {
  int nihdl = handle;
  if (!select_mode) {
    NI_HDL h = -1;
    if (NiSockToHdl(handle, &h) != 0) {
      STIRefuse(nullptr, fn, "handle", "%d", handle);
      *result = CM_PARAMETER_ERROR;
      return nullptr;
    }
    nihdl = h;
  }
  if (nihdl >= kMaxRegHandle) {
    CpicTrc(1, "%s: NiHdlToSock too large (%d)\n", fn, nihdl);
    *result = CM_PRODUCT_SPECIFIC_ERROR;
    return nullptr;
  }
  if (nihdl_out != nullptr) *nihdl_out = nihdl;
  char id[16];  // "H"/"N" and the handle, blank-padded to 8
  snprintf(id, sizeof id, "%c%-7d", select_mode ? 'N' : 'H', nihdl);
  *result = CM_OK;
  // If no registration has this ID, the result is null with *result still CM_OK; callers turn that
  // into a parameter error.
  return STISearchConv(id, 0, 0);
}

int STIRegTp(const char *tp_name, const char *gw_host, const char *gw_service, int *handle, const unsigned char *zpc,
             int select_mode, const char *fn) {
  CpicTrcInit(1, 0, 0, 0, fn);
  CpicTrc(2, "*************** %s ***************\n", fn);
  // Only null pointers are caught here. Empty strings are caught by check_strings after a slot has
  // been claimed.
  const char *missing = tp_name == nullptr      ? "tpname"
                        : gw_host == nullptr    ? "gwhost"
                        : gw_service == nullptr ? "gwserv"
                        : handle == nullptr     ? "handle"
                                                : nullptr;
  if (missing != nullptr) {
    STIRefuse(nullptr, fn, missing, "%s", "<NULL>");
    return CM_PARAMETER_ERROR;
  }
  CONV_PROTO *c = nullptr;
  CPIC_GLOB *g = nullptr;
  // The slot is claimed before the strings are checked, so every refusal from here on must free it
  // again.
  if (int rc = claim(fn, &c, &g); rc != CM_OK) return rc;
  if (int rc = check_strings(fn, tp_name, gw_host, gw_service, "tpname", true); rc != CM_OK) {
    STIInitConvProto(c, 1);
    return rc;
  }
  CpicTrc(2, "%s: tpname: >%s<\n", fn, tp_name);
  CpicTrc(2, "%s: gwhost: >%s<\n", fn, gw_host);
  CpicTrc(2, "%s: gwserv: >%s<\n", fn, gw_service);
  // The thread's current TP name when it has one: a second registration of
  // the thread keeps the first one's name.
  c->reg_prog_text = strdup(g->tp_name_len > 0 ? g->tp_name : tp_name);
  // The Zpc settings are stored only if the record has a buffer for them; otherwise they are
  // ignored.
  if (zpc != nullptr && c->zpc_data != nullptr) {
    memcpy(c->zpc_data, zpc, CPIC_ZPC_DATA_LEN);
    CpicTrc(2, "%s: Zpc data stored\n", fn);
  }
  if (connect(c, REGISTER_TP, tp_name, gw_host, gw_service) != CM_OK) {
    STIInitConvProto(c, 1);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  c->call_order = 3;
  c->protocol = CPIC_PROT_REG;
  c->reg_state = GW_REG_INIT;
  size_t n = strlen(tp_name);
  // The name is stored in the globals only after the connect succeeds, so a failed registration
  // never sets the thread's name.
  memcpy(g->tp_name, tp_name, n + 1);
  g->tp_name_len = (int32_t)n;
  // In select mode the caller receives the NI handle itself; otherwise it receives the socket.
  int nihdl = c->read_hdl, caller_hdl = nihdl;
  bool bad = false;
  if (!select_mode && NiHdlToSock(nihdl, &caller_hdl) != 0) {
    CpicTrc(1, "%s: NiHdlToSock failed (%d/%d)\n", fn, nihdl, caller_hdl);
    bad = true;
  } else if (nihdl >= kMaxRegHandle) {
    CpicTrc(1, "%s: NiHdlToSock too large (%d)\n", fn, nihdl);
    bad = true;
  }
  if (bad) {
    // Never registered as far as the program knows: nothing to withdraw.
    c->reg_state = GW_REG_NOT_USED;
    STIDEAL(c);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  char id[16];
  snprintf(id, sizeof id, "%c%-7d", select_mode ? 'N' : 'H', nihdl);
  // Both IDs start out equal; STICmUnaccpTp traces when they have come to differ.
  memcpy(c->conv_id, id, CONV_ID_LEN);
  memcpy(c->gw_conv_id, id, CONV_ID_LEN);
  c->select_mode = select_mode ? 1 : 0;
  *handle = caller_hdl;
  CpicTrc(2, "%s: handle: (%d/%d) ok\n", fn, caller_hdl, nihdl);
  return CM_OK;
}

int KUV_CMREGTP(char *tp_name, char *gw_host, char *gw_service, int *handle, int *rc) {
  // Plain registration without Zpc settings, with sockets as handles.
  return CpicAnswer(rc, STIRegTp(tp_name, gw_host, gw_service, handle, nullptr, 0, "KUV_CMREGTP"));
}

// Same as KUV_CMREGTP, but also stores Zpc settings.
int KUV_CMREGTP2(char *tp_name, char *gw_host, char *gw_service, int *handle, unsigned char *zpc, int *rc) {
  return CpicAnswer(rc, STIRegTp(tp_name, gw_host, gw_service, handle, zpc, 0, "KUV_CMREGTP2"));
}

int KUV_CMREGTP3(char *tp_name, char *gw_host, char *gw_service, int *handle, unsigned char *zpc, int *rc) {
  // Select mode needs the select set first; the registration is not tried if the set cannot be set
  // up.
  if (int src = STIInitSelSet(nullptr); src != CM_OK) return CpicAnswer(rc, src);
  return CpicAnswer(rc, STIRegTp(tp_name, gw_host, gw_service, handle, zpc, 1, "KUV_CMREGTP3"));
}

// Withdraws a waiting accept. It looks up the registration, checks the call order and, in select
// mode, takes the handle out of the set. Then it sends KUV_UNACCPTP and returns to GW_REG_INIT. If
// the send fails, or unaccepted is already set, the connection is closed and the slot freed with a
// product-specific error.
int STICmUnaccpTp(int handle, int select_mode, const char *fn) {
  CpicTrc(2, "*************** %s ***************\n", fn);
  int nihdl = -1, result = CM_OK;
  CONV_PROTO *c = STIFindReg(handle, select_mode, fn, &nihdl, &result);
  // Lookup failures keep their own code; a registration that was simply not found becomes a
  // parameter error.
  if (c == nullptr) return result != CM_OK ? result : CM_PARAMETER_ERROR;
  int rc = STIW9LocCheckState(c->conv_id, CPIC_FUNC_ACCPTP, &c->interrupted_func, &c->call_order, nullptr);
  if (rc != CM_OK) return rc;
  if (memcmp(c->conv_id, c->gw_conv_id, CONV_ID_LEN) != 0)
    CpicTrc(2, "%s: map ext to gw %.8s ==> %.8s\n", fn, c->conv_id, c->gw_conv_id);
  // The clear is posted before the state check, so even a state-check refusal leaves the handle
  // unarmed.
  if (select_mode) STISelClear(c, nihdl, 255);
  if (c->reg_state != GW_REG_WAITING) {
    CPIC_ERR_SET(C_REG_STATE_CHECK, "", GwRegStateName((int)c->reg_state), fn);
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CM_PROGRAM_STATE_CHECK;
  }
  STITrcConv(c, 2, "%s: handle  = >%d<\n", fn, handle);
  if (!c->unaccepted) {
    if (STISendToGw(KUV_UNACCPTP, c) == CM_OK) {
      STITrcConv(c, 2, "%s: send REG_INIT request\n", fn);
      // A successful send also resets the timeout count, so waiting starts fresh for the new INIT
      // state.
      c->timeout_count = 0;
      c->reg_state = GW_REG_INIT;
      return CM_OK;
    }
    STITrcConv(c, 1, "%s: failed to send REG_INIT request\n", fn);
  }
  STITrcConv(c, 1, "%s: ==> KUV_CMUNREGTP(%d)\n", fn, handle);
  c->unaccepted = 1;
  // Ended here without any request: the gateway connection failed already.
  int hdl = c->read_hdl;
  // The record forgets both handles before the close, so nothing later uses the closed handle.
  c->read_hdl = c->write_hdl = -1;
  if (hdl != -1) c->close_func(hdl, c->slot);
  STIInitConvProto(c, 1);
  return CM_PRODUCT_SPECIFIC_ERROR;
}

int KUV_CMUNACCPTP(int handle, int *rc) { return CpicAnswer(rc, STICmUnaccpTp(handle, 0, "KUV_CMUNACCPTP")); }

int KUV_CMUNACCPTP3(int handle, int *rc) {
  // Select mode relies on the select set and refuses to run until it has been set up.
  if (!__atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE)) {
    CpicTrc(2, "%s: not initialized\n", "KUV_CMUNACCPTP3");
    return CpicAnswer(rc, CM_UNSUCCESSFUL);
  }
  return CpicAnswer(rc, STICmUnaccpTp(handle, 1, "KUV_CMUNACCPTP3"));
}

namespace {

// The one-shot questions: connect with the type, read the 8-byte answer.
int ask(const char *fn, unsigned char type, const char *tp_name, const char *gw_host, const char *gw_service,
        int16_t out[4]) {
  CONV_PROTO *c = nullptr;
  CPIC_GLOB *g = nullptr;
  if (int rc = claim(fn, &c, &g); rc != CM_OK) return rc;
  if (int rc = check_strings(fn, tp_name, gw_host, gw_service, "tp", false); rc != CM_OK) {
    STIInitConvProto(c, 1);
    return rc;
  }
  CpicTrc(2, "%s: tpname: >%s<\n", fn, tp_name);
  CpicTrc(2, "%s: gwhost: >%s<\n", fn, gw_host);
  CpicTrc(2, "%s: gwserv: >%s<\n", fn, gw_service);
  if (connect(c, type, tp_name, gw_host, gw_service) != CM_OK) {
    STIInitConvProto(c, 1);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  int sock = -1;
  // If a waiter is installed, it gets the socket and the timeout before the read.
  if (cpic_sock_waiter != nullptr && NiHdlToSock(c->read_hdl, &sock) == 0) cpic_sock_waiter(sock, c->timeout, 3);
  unsigned char answer[GW_NO_REGISTRATION_LN];
  int got = 0, result = CM_OK;
  int nrc = c->read_func(c->read_hdl, answer, sizeof answer, c->timeout, &got, c->slot);
  if (nrc != 0) {
    NiErrSet(nrc);
    STITrcConv(c, 1, "%s: read failed (%s)\n", fn, NiErrStr(nrc));
    result = CM_PRODUCT_SPECIFIC_ERROR;
  } else if (got != GW_NO_REGISTRATION_LN) {
    STITrcConv(c, 1, "%s: readlen(%d) <> GW_NO_REGISTRATION_LN(%d)\n", fn, got, GW_NO_REGISTRATION_LN);
    result = CM_PRODUCT_SPECIFIC_ERROR;
  } else {
    // Each count is a big-endian 16-bit value; bytes 00 03 00 01 00 02 00 00 give 3, 1, 2 and 0.
    for (int i = 0; i < 4; i++) out[i] = (int16_t)KuvGetBe16(answer + 2 * i);
  }
  // The slot is released whether the read succeeded or not.
  STIDEAL(c);
  return result;
}

}  // namespace

int KUV_CMNOREGTP(char *tp_name, char *gw_host, char *gw_service, int *reg_total, int *reg_init, int *reg_waiting,
                  int *reg_running, int *rc) {
  static const char *const fn = "KUV_CMNOREGTP";
  CpicTrcInit(1, 0, 0, 0, fn);
  // gw_service is not checked here; a null or empty service is refused by check_strings with
  // "gwserv".
  const char *missing = tp_name == nullptr       ? "tpname"
                        : gw_host == nullptr     ? "gwhost"
                        : reg_total == nullptr   ? "reg_total"
                        : reg_init == nullptr    ? "reg_init"
                        : reg_waiting == nullptr ? "reg_waiting"
                        : reg_running == nullptr ? "reg_running"
                                                 : nullptr;
  if (missing != nullptr) {
    STIRefuse(nullptr, fn, missing, "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  *reg_total = *reg_init = *reg_waiting = *reg_running = 0;
  int16_t n[4] = {};
  int result = ask(fn, GET_NO_REGISTER_TP, tp_name, gw_host, gw_service, n);
  if (result != CM_OK) return CpicAnswer(rc, result);
  *reg_total = n[0];
  *reg_init = n[1];
  *reg_waiting = n[2];
  *reg_running = n[3];
  CpicTrc(2, "%s: %s ( %d / %d / %d / %d )\n", fn, tp_name, n[0], n[1], n[2], n[3]);
  CpicTrc(2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMCANCREGTP(char *tp_name, char *gw_host, char *gw_service, int *reg_total, int *reg_canceled, int *rc) {
  static const char *const fn = "KUV_CMCANCREGTP";
  CpicTrcInit(1, 0, 0, 0, fn);
  const char *missing = tp_name == nullptr        ? "tpname"
                        : gw_host == nullptr      ? "gwhost"
                        : reg_total == nullptr    ? "reg_total"
                        : reg_canceled == nullptr ? "reg_canceled"
                                                  : nullptr;
  if (missing != nullptr) {
    STIRefuse(nullptr, fn, missing, "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  *reg_total = *reg_canceled = 0;
  int16_t n[4] = {};
  int result = ask(fn, CANCEL_REGISTER_TP, tp_name, gw_host, gw_service, n);
  if (result != CM_OK) return CpicAnswer(rc, result);
  *reg_total = n[0];
  *reg_canceled = n[1];
  CpicTrc(2, "%s: %s (total=%d canceled=%d)\n", fn, tp_name, n[0], n[1]);
  CpicTrc(2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}
