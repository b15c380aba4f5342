// The local end of a conversation (what the gateway still sends is drained,
// the connection closed or handed back to its registration, the slot
// released), the withdrawal of a registration, and the end of a
// conversation with a pair of codes and the caller's error information
// sent to the partner.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"

namespace {

constexpr int kUnregTp = 208;   // KUV_UNREGTP
constexpr int kUnaccpTp = 210;  // KUV_UNACCPTP
constexpr int kErrInfoNetMax = 1000;
constexpr int kErrInfoMax = 500;

bool slot_index(int32_t hook) { return hook >= 0 && hook < cpic_max_conv; }

// The drain stopped at its bound (rather than at a cancel by the gateway,
// which gives 17 as well): it leaves READ_FROM_GW_FAILED behind.
bool drain_gave_up(int pending) {
  return pending == CM_DEALLOCATED_ABEND && atoi(ErrGetFld(ERR_FLD_RC)) == READ_FROM_GW_FAILED;
}

}  // namespace

int STIDEAL(CONV_PROTO *conv) {
  static const char *const fn = "STIDEAL";
  STIZpcSessionDone(conv, fn);
  int pending = 0;
  bool unaccept_failed = false;
  // The registration of a program that served one partner ends with it.
  CONV_PROTO *reg_ends = nullptr;
  if (conv->reg_state != GW_REG_NOT_USED) {
    if (conv->read_hdl != -1) pending = STIReadPendingData(conv);
    if (conv->accept_flag) {
      if (pending == 0 && STISendToGw(kUnregTp, conv) != CM_OK)
        STITrcConv(conv, 1, "%s: failed to send REG_INIT request\n", fn);
      if (slot_index(conv->reg_hook) && conv_proto[conv->reg_hook].in_use &&
          conv_proto[conv->reg_hook].read_hdl == conv->read_hdl)
        reg_ends = &conv_proto[conv->reg_hook];
    } else {
      int sent = pending == 0 ? STISendToGw(kUnaccpTp, conv) : CM_OK;
      CONV_PROTO *reg = slot_index(conv->reg_hook) ? &conv_proto[conv->reg_hook] : nullptr;
      if (sent == CM_OK) {
        if (reg != nullptr) {
          STITrcConv(conv, 2, "%s: conv[%d].reg_state (reg_hook) = REG_INIT\n", fn, (int)conv->reg_hook);
          // The partner's level served this partner only, also when the
          // registration had none before.
          if (reg->trace_raised) {
            STITrcConv(conv, 2, "%s: reset inherited trace level\n", fn);
            reg->trace_level = reg->inherited_trace_level;
            reg->inherited_trace_level = 0;
            reg->trace_raised = 0;
          }
          reg->reg_state = GW_REG_INIT;
        }
        // The connection belongs to the registration again.
        STIInitConvProto(conv, 1);
        return pending;
      }
      unaccept_failed = true;
      if (reg != nullptr) reg->unaccepted = 1;
      if (pending == 0) {
        STITrcConv(conv, 1, "%s: failed to send REG_INIT request\n", fn);
        if (reg != nullptr) {
          int reg_hdl = reg->read_hdl;
          STITrcConv(conv, 1, "%s: ==> KUV_CMUNREGTP(%d)\n", fn, reg_hdl);
          int sock = -1;
          if (reg->select_mode)
            KUV_CMUNREGTP3(reg_hdl, nullptr);
          else if (NiHdlToSock(reg_hdl, &sock) == 0)
            KUV_CMUNREGTP(sock, nullptr);
        }
      }
    }
  }
  int saved_errno = errno;
  if (conv->read_hdl != -1) {
    CpicSavedErr saved, drain;
    saved.save();
    bool drain_ends = false;
    if (!unaccept_failed) {
      // From a clean record, so that what the drain leaves is its own.
      ErrClear();
      pending = STIReadPendingData(conv);
      // A gateway that would not stop sending is why the conversation
      // ends: the caller must learn that, not what it had before.
      drain_ends = drain_gave_up(pending);
      if (drain_ends) drain.save();
    }
    int hdl = conv->read_hdl, hdl2 = conv->write_hdl;
    conv->close_func(hdl, conv->slot);
    if (hdl2 != hdl && hdl2 != -1) conv->close_func(hdl2, conv->slot);
    conv->read_hdl = conv->write_hdl = -1;
    (drain_ends ? drain : saved).restore();
  }
  if (reg_ends != nullptr) {
    // Its connection was this conversation's, closed above.
    reg_ends->read_hdl = reg_ends->write_hdl = -1;
    STIInitConvProto(reg_ends, 1);
  }
  STIInitConvProto(conv, 1);
  errno = saved_errno;
  return pending;
}

int STIUnRegTp(int handle, int select_mode, const char *fn) {
  CpicTrc(2, "*************** %s ***************\n", fn);
  int nihdl = -1, found = CM_OK;
  CONV_PROTO *c = STIFindReg(handle, select_mode, fn, &nihdl, &found);
  if (c == nullptr) return found;
  char id[CONV_ID_LEN];
  memcpy(id, c->conv_id, CONV_ID_LEN);
  int rc = STIW9LocCheckState(id, CPIC_FUNC_UNREGTP, &c->interrupted_func, &c->call_order, nullptr);
  if (rc != CM_OK) return rc;
  if (memcmp(c->conv_id, c->gw_conv_id, CONV_ID_LEN) != 0)
    CpicTrc(2, "%s: map ext to gw %.8s ==> %.8s\n", fn, c->conv_id, c->gw_conv_id);
  // A registration whose partner's end could not hand it back to the
  // gateway is ended whatever its state: nothing else would ever end it.
  if (!c->unaccepted && c->reg_state != GW_REG_INIT && c->reg_state != GW_REG_WAITING) {
    CPIC_ERR_SET(C_REG_STATE_CHECK, "", GwRegStateName((int)c->reg_state), fn);
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CM_PARAMETER_ERROR;
  }
  c->read_hdl = c->write_hdl = nihdl;
  if (!c->unaccepted) STISendToGw(kUnregTp, c);
  if (c->ping && c->ping_reply) {
    unsigned char buf[64];
    int done = 0;
    while (c->read_func(c->read_hdl, buf, sizeof buf, cpic_ping_timeout, &done, c->slot) == NIEPING) {
    }
    c->unanswered_checks = 0;
  }
  int crc = c->close_func(nihdl, c->slot);
  if (crc != 0) {
    NiErrSet(crc);
    STITrcConv(c, 1, "%s: STINiCloseHandle failed\n", fn);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  STITrcConv(c, 2, "%s: handle: (%d/%d) ok\n", fn, handle, nihdl);
  STIInitConvProto(c, 1);
  return CM_OK;
}

int KUV_CMUNREGTP(int handle, int *rc) { return CpicAnswer(rc, STIUnRegTp(handle, 0, "KUV_CMUNREGTP")); }

int KUV_CMUNREGTP3(int handle, int *rc) {
  // Select-mode registrations live in the process's select set, which the
  // listening thread makes; without it there is nothing to withdraw.
  if (!__atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE)) {
    CpicTrc(2, "%s: no select set\n", "KUV_CMUNREGTP3");
    return CpicAnswer(rc, CM_UNSUCCESSFUL);
  }
  return CpicAnswer(rc, STIUnRegTp(handle, 1, "KUV_CMUNREGTP3"));
}

int STISendErrInfo(CONV_PROTO *conv, const char *gw_conv_id, int gw_version, int gw_rc, int cpic_rc) {
  static const char *const fn = "STISendErrInfo";
  (void)gw_version;
  char saved[kErrInfoMax];
  unsigned saved_len = 0;
  {
    char *a = nullptr;
    unsigned n = 0;
    if (ErrGetAttr(&a, &n) == 0 && n > 0 && n <= sizeof saved) {
      memcpy(saved, a, n);
      saved_len = n;
      STITrcConv(conv, 2, "%s: error information sent to the partner:\n%s", fn, ErrPr());
      ErrReplace(ERR_FLD_LOCATION, "CPIC (TCP/IP) on host %.*s", 255 - 22, my_hostname);
    }
  }
  char *buf = STIGetMsgBuf(conv);
  if (buf == nullptr) {
    ErrSetSys(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, 0, CpicErrDescr(C_NO_MEM), C_NO_MEM, "",
              "malloc", errno, CPIC_MSG_BUF_LEN);
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  unsigned char *h = reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
  STIReqHeader(conv, h, DEALLOCATE);
  h[APPC_OFF_PROTOCOL] = 3;  // EXT, whatever the conversation speaks
  h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION;
  KuvPutBe32(h + APPC_OFF_CPIC_RC, (uint32_t)cpic_rc);
  KuvPutBe32(h + APPC_OFF_GW_RC, (uint32_t)gw_rc);
  memcpy(h + APPC_OFF_CONV_ID, gw_conv_id, CONV_ID_LEN);
  KuvPutBe16(h + APPC_OFF_COMM_IDX, 0xFFFF);
  KuvPutBe16(h + APPC_OFF_CONN_IDX, 0xFFFF);
  int total = APPC_HDR_LN;
  if (saved_len > 0) {
    unsigned n = 0;
    if (ErrCpIntToNet(reinterpret_cast<char *>(h) + APPC_HDR_LN, &n, kErrInfoNetMax) == 0 && n > 0) {
      KuvPutBe16(h + APPC_OFF_ERR_INFO_LN, (uint16_t)n);
      h[APPC_OFF_INFO] |= WITH_ERR_INFO;
      total += (int)n;
    }
  } else {
    ErrClear();
  }
  int hdr_len = conv->hdr_len != 0 ? (int)conv->hdr_len : APPC_HDR_LN;
  int rc = STIAsSendToGw(conv, reinterpret_cast<APPCHDR6 *>(h), nullptr, conv->gw_hdr_version, hdr_len, total);
  if (saved_len > 0) {
    ErrClear();
    ErrCpTo(saved, saved_len);
    ErrReplace(ERR_FLD_LOCATION, "%s", "CPIC (TCP/IP)");
  }
  // A lost request is reported: the partner never learns why the
  // conversation ended.
  return rc == CM_OK ? CM_OK : CM_PRODUCT_SPECIFIC_ERROR;
}

int KUV_CMSENDERRINFO(const char *conv_id, int gw_rc, int cpic_rc, int *rc) {
  static const char *const fn = "KUV_CMSENDERRINFO";
  if (conv_id == nullptr) {
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  CONV_PROTO *c = STISearchConv(conv_id, 0, 0);
  if (c == nullptr) return CpicAnswer(rc, CM_PARAMETER_ERROR);
  int check = STIW9LocCheckState(conv_id, CPIC_FUNC_SENDERRINFO, &c->interrupted_func, &c->call_order, nullptr);
  if (check != CM_OK) return CpicAnswer(rc, check);
  const char *gw_name = CpicGwCodeName(gw_rc);
  const char *cpic_name = CpicRcName(cpic_rc);
  STITrcConv(c, 2, "*************** %s ***************\n", fn);
  STITrcConv(c, 2, "%s: (%s / %s)\n", fn, gw_name != nullptr ? gw_name : "?", cpic_name != nullptr ? cpic_name : "?");
  int sent = STISendErrInfo(c, c->gw_conv_id, c->gw_hdr_version, gw_rc, cpic_rc);
  int end = STIDEAL(c);
  return CpicAnswer(rc, sent != CM_OK ? sent : end);
}
