#include "krn/si/cpic/w9cpicaccp.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"

namespace {

constexpr int kPartnerZpc = 0x20;    // header byte 10
constexpr int kPartnerDt = 0x80;     // header byte 16
constexpr int kStreaming = 0x02;     // header byte 21
constexpr int kMaxAcceptData = 32000;

// Ends a registration locally: its connection closed, its slot released.
void end_reg(CONV_PROTO *reg) {
  int hdl = reg->read_hdl;
  reg->read_hdl = reg->write_hdl = -1;
  if (hdl != -1) reg->close_func(hdl, reg->slot);
  STIInitConvProto(reg, 1);
}

// The first call tells the partner why, then ends the new conversation.
int refuse_partner(CONV_PROTO *conv, const char *fn) {
  char id[CONV_ID_LEN];
  memcpy(id, conv->conv_id, CONV_ID_LEN);
  STITrcConv(conv, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
  KUV_CMSENDERRINFO(id, C_ZPC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
  return CM_DEALLOCATED_ABEND;
}

}  // namespace

int STIArrivalMinimum(const unsigned char *h) {
  bool zpc = (h[10] & kPartnerZpc) != 0, dt = (h[16] & kPartnerDt) != 0;
  return zpc && dt ? CPIC_ARRIVAL_MIN_ZPC_DT : zpc ? CPIC_ARRIVAL_MIN_ZPC : dt ? CPIC_ARRIVAL_MIN_DT : 0;
}

int STICmAccpTp(int handle, int timeout, unsigned char *conversation_id, void *user_data, int select_mode,
                const char *fn) {
  CpicTrc(2, "*************** %s ***************\n", fn);
  if (conversation_id == nullptr) {
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return CM_PARAMETER_ERROR;
  }
  int nihdl = -1, found = CM_OK;
  CONV_PROTO *reg = STIFindReg(handle, select_mode, fn, &nihdl, &found);
  if (reg == nullptr) return found != CM_OK ? found : CM_PARAMETER_ERROR;
  int rc = STIW9LocCheckState(reg->conv_id, CPIC_FUNC_ACCPTP, &reg->interrupted_func, &reg->call_order, nullptr);
  if (rc != CM_OK) return rc;
  if (reg->trace_level > 0 && reg->trace_file == nullptr) reg->trace_level = 0;
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr) {
    end_reg(reg);
    return CM_RESOURCE_FAILURE_RETRY;
  }
  {
    ConvLock lock;
    reg->ping = (unsigned char)cpic_ping;
    reg->ping_reply = cpic_ping_reply;
    reg->ping_timeout = cpic_ping_timeout;
  }
  if (reg->reg_prog_text != nullptr) {
    size_t n = strnlen(reg->reg_prog_text, CPIC_TP_NAME_LEN);
    memcpy(g->tp_name, reg->reg_prog_text, n);
    g->tp_name[n] = 0;
    g->tp_name_len = (int32_t)n;
  }
  STITrcConv(reg, 2, "%s: reg_hook  = %d\n", fn, (int)reg->slot);
  STITrcConv(reg, 2, "%s: handle    = %d\n", fn, handle);
  STITrcConv(reg, 2, "%s: NI handle = %d\n", fn, nihdl);
  STITrcConv(reg, 2, "%s: timeout   = %d\n", fn, timeout);
  if (reg->reg_state != GW_REG_INIT && reg->reg_state != GW_REG_WAITING) {
    CPIC_ERR_SET(C_REG_STATE_CHECK, "", GwRegStateName((int)reg->reg_state), fn);
    STITrcConv(reg, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CM_PROGRAM_STATE_CHECK;
  }
  if (reg->reg_state == GW_REG_WAITING && reg->unresponsive && reg->unanswered_checks > 0 &&
      cpic_ping_reply_timeout > 0) {
    STITrcConv(reg, 1, "%s: no NiPong received in %d seconds, close unresponsive hdl %d\n", fn,
               cpic_ping_reply_timeout, nihdl);
    end_reg(reg);
    return CM_UNSUCCESSFUL;
  }
  memset(conversation_id, ' ', CONV_ID_LEN);
  if (reg->reg_state == GW_REG_INIT) {
    reg->read_hdl = reg->write_hdl = nihdl;
    if (STISendToGw(KUV_ACCPTP, reg) != CM_OK) {
      STITrcConv(reg, 1, "%s: failed to send REG_WAITING request\n", fn);
      end_reg(reg);
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
  }
  reg->reg_state = GW_REG_WAITING;
  if (timeout == CPIC_ACCEPT_ARM) {
    if (int nrc = STISelSet(reg, nihdl, user_data); nrc != 0) STITrcConv(reg, 1, "%s: NiSelSet (%d)\n", fn, nrc);
    STITrcConv(reg, 2, "%s: return immediately\n", fn);
    return CM_OK;
  }
  char *buf = STIGetMsgBuf(reg);
  if (buf == nullptr) {
    CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  unsigned char *h = reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
  const int hdr_len = reg->hdr_len != 0 ? (int)reg->hdr_len : APPC_HDR_LN;
  unsigned char *data = h + hdr_len;
  memset(h, 0, (size_t)hdr_len);
  memset(data, 0, CPIC_ZPC_DATA_LEN);
  if (cpic_select_check_period > 0 && reg->select_status != 0) {
    ConvLock lock;
    STITrcConv(reg, 2, "%s: reset Select Status on hdl %d without NiSelSet\n", fn, nihdl);
    reg->select_status = 0;
  }
  int length = 0, pings = 0, cpic_rc = 0;
  int r = STIAsRcvFromGw(reg, h, data, kMaxAcceptData, &length, timeout < 0 ? -1 : timeout * 1000, &pings,
                         &cpic_rc);
  if (r == -3) {
    if (select_mode && pings > 0) {
      reg->last_activity = time(nullptr);
      reg->unanswered_checks = 0;
      STISelSet(reg, nihdl, user_data);
      STITrcConv(reg, 2, "%s: return after KUV_PING from STIAsRcvFromGw\n", fn);
      return CM_KUV_PING_RECEIVED;
    }
    reg->timeout_count++;
    STITrcConv(reg, 2, "%s: timeout after %d secs\n", fn, timeout);
    if (reg->ping && (reg->accept_info & GW_ACCEPT_NIPING)) {
      int prc = STISendConvNiping(reg, time(nullptr));
      if (prc != 0 && prc != NIETIMEOUT && prc != -5) {
        STITrcConv(reg, 1, "%s:close connection!\n", fn);
        end_reg(reg);
        return prc == CM_UNSUCCESSFUL ? CM_UNSUCCESSFUL : CM_PRODUCT_SPECIFIC_ERROR;
      }
    }
    if (select_mode) {
      STISelSet(reg, nihdl, user_data);
      STITrcConv(reg, 2, "%s: return after timeout from STIAsRcvFromGw\n", fn);
    }
    return CM_KUV_TIMEOUT_RETRY;
  }
  if (r != 0) {
    STITrcConv(reg, 1, "%s: read from gateway failed (%d)\n", fn, r);
    end_reg(reg);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (cpic_accept_remote_trace == 1 && h[11] > reg->trace_level) {
    if (reg->trace_file == nullptr) reg->trace_file = cpic_tf;
    reg->inherited_trace_level = reg->trace_level;
    reg->trace_raised = 1;
    reg->trace_level = h[11] > cpic_tl ? h[11] : cpic_tl;
    STITrcConv(reg, 2, "%s: partner send trace level %d\n", fn, h[11]);
  }
  if (h[1] == KUV_CANCTP) {
    int code = (int)CpicGet32(h + 36);
    if (code == GW_SHUTDOWN) {
      STITrcConv(reg, 1, "%s: gateway shutdown\n", fn);
      CPIC_ERR_SET(GW_SHUTDOWN, "");
    } else {
      STITrcConv(reg, 1, "%s: program manually canceled\n", fn);
      CPIC_ERR_SET(C_MANUAL_CANCELD, "");
    }
    end_reg(reg);
    return CM_DEALLOCATED_NORMAL;
  }
  if (h[1] != KUV_REGTP) {
    const char *name = GwFuncName(h[1]);
    STITrcConv(reg, 1, "%s: rqtype %s\n", fn, name != nullptr ? name : "?");
    end_reg(reg);
    return cpic_rc;
  }
  if (int min = STIArrivalMinimum(h); length < min) {
    STITrcConv(reg, 1, "%s: not all data received, expected = %d bytes, received %d bytes\n", fn, min, length);
    CPIC_ERR_SET(READ_FROM_GW_FAILED, "length %d", length);
    end_reg(reg);
    return CM_DEALLOCATED_ABEND;
  }
  int slot = -1;
  if (int crc = STIGetNewConv(fn, &slot); crc != CM_OK) {
    STITrcConv(reg, 1, "%s: no free slot found\n", fn);
    char gw_id[CONV_ID_LEN];
    memcpy(gw_id, h + 40, CONV_ID_LEN);
    STISendErrInfo(reg, gw_id, reg->gw_hdr_version, C_NO_MEM, CM_DEALLOCATED_ABEND);
    end_reg(reg);
    return crc;
  }
  CONV_PROTO *c = &conv_proto[slot];
  reg->reg_state = GW_REG_RUNNING;
  reg->timeout_count = 0;
  c->read_hdl = reg->read_hdl;
  c->write_hdl = reg->write_hdl;
  c->gw_hdr_version = reg->gw_hdr_version;
  c->hdr_len = reg->hdr_len;
  c->protocol = reg->protocol;
  c->call_order = reg->call_order;
  c->reg_state = GW_REG_RUNNING;
  c->accept_flag = reg->accept_flag;
  c->user_data = reg->user_data;
  c->accept_info = reg->accept_info;
  c->accept_info2 = reg->accept_info2;
  if (c->zpc_data != nullptr && reg->zpc_data != nullptr) memcpy(c->zpc_data, reg->zpc_data, CPIC_ZPC_DATA_LEN);
  c->gw_host = reg->gw_host != nullptr ? strdup(reg->gw_host) : nullptr;
  c->gw_serv = reg->gw_serv != nullptr ? strdup(reg->gw_serv) : nullptr;
  c->trace_level = reg->trace_level;
  c->trace_file = reg->trace_file;
  c->pending_check = reg->pending_check;
  c->unanswered_checks = reg->unanswered_checks;
  c->check_timed_out = reg->check_timed_out;
  c->unresponsive = reg->unresponsive;
  c->last_activity = reg->last_activity;
  c->select_mode = (unsigned char)select_mode;
  // Set before the connection check: a failure there hands the connection
  // back and returns the registration to INIT.
  c->reg_hook = (int32_t)reg->slot;
  if (h[21] & kStreaming) {
    STITrcConv(c, 2, "%s: streaming active for %.*s, local CPIC receive\n", fn, CONV_ID_LEN, (const char *)h + 40);
    c->streaming = c->streaming_active = 1;
  }
  if (c->check_timed_out && (c->accept_info & GW_ACCEPT_NIPING)) {
    for (int i = 0; i < 100; i++) {
      int prc = STISendConvNiping(c, time(nullptr));
      if (prc == 0) break;
      if (prc == NIETIMEOUT) {
        STITrcConv(c, 2, "%s: NiCheckEx() timeout\n", fn);
        usleep(50 * 1000);
        continue;
      }
      STIDEAL(c);
      return prc == CM_UNSUCCESSFUL ? CM_UNSUCCESSFUL : CM_PRODUCT_SPECIFIC_ERROR;
    }
  }
  memcpy(c->gw_conv_id, h + 40, CONV_ID_LEN);
  memcpy(c->conv_id, h + 40, CONV_ID_LEN);
  bool duplicate = false;
  for (int i = 0; i < cpic_max_conv && !duplicate; i++) {
    const CONV_PROTO *o = &conv_proto[i];
    duplicate = i != slot && o->in_use &&
                (memcmp(o->conv_id, c->gw_conv_id, CONV_ID_LEN) == 0 ||
                 memcmp(o->gw_conv_id, c->gw_conv_id, CONV_ID_LEN) == 0);
  }
  if (duplicate) {
    STITrcConv(c, 2, "%s: found duplicate conversation id\n", fn);
    STIGenerateNewConvId(c);
  }
  memcpy(conversation_id, c->conv_id, CONV_ID_LEN);
  c->conn_idx = (int16_t)((h[78] << 8) | h[79]);
  bool partner_zpc = (h[10] & kPartnerZpc) != 0;
  unsigned char local_mode = c->zpc_data != nullptr ? c->zpc_data[CPIC_ZPC_MODE] : 0;
  if (partner_zpc && local_mode != 0) {
    STITrcConv(c, 2, "%s: Zpc required\n", fn);
    int zrc = STIZpcGetEnv(c, 1);
    if (zrc == CM_OK && STIZpcMergePartner(c->zpc_data, data, fn) != CM_OK) zrc = CM_PRODUCT_SPECIFIC_ERROR;
    if (zrc != CM_OK) {
      STIDEAL(c);
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    c->zpc_mode = 2;
    c->zpc_ctx = nullptr;
    if (c->zpc_data[CPIC_ZPC_MODE] == 1) {
      zrc = c->zpc_data[CPIC_ZPC_ROLE] == 1 ? STIZpcSetUpInit(c) : STIZpcSetUpAccp(c);
      if (zrc != CM_OK) {
        char id[CONV_ID_LEN];
        memcpy(id, c->conv_id, CONV_ID_LEN);
        KUV_CMSENDERRINFO(id, C_ZPC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
        return zrc;
      }
    }
  } else if (partner_zpc) {
    CPIC_ERR_SET(C_ZPC_DISABLED, "", c->conv_id, g->tp_name);
    return refuse_partner(c, fn);
  } else if (local_mode == 1) {
    CPIC_ERR_SET(C_ZPC_MODE_ON, "", c->conv_id, g->tp_name);
    return refuse_partner(c, fn);
  }
  if ((h[16] & kPartnerDt) && c->dt != nullptr) {
    memcpy(c->dt, data + (partner_zpc ? CPIC_ZPC_DATA_LEN : 0), CPIC_DT_LEN);
    STITrcConv(c, 2, "%s: dt copied\n", fn);
  } else {
    STICreateDt(fn, nullptr, c);
  }
  c->call_order = 2;
  c->established = 1;
  c->trace_raw = cpic_trace_raw;
  c->trace_appchdr = cpic_trace_appchdr;
  STITrcConv(c, 2, "%s: conversation id = >%*.*s< ok\n", fn, CONV_ID_LEN, CONV_ID_LEN, c->conv_id);
  return CM_OK;
}

int KUV_CMACCPTP(int handle, int timeout, unsigned char *conversation_id, int *rc) {
  return CpicAnswer(rc, STICmAccpTp(handle, timeout, conversation_id, nullptr, 0, "KUV_CMACCPTP"));
}

int KUV_CMACCPTP3(int handle, int timeout, unsigned char *conversation_id, void *user_data, int *rc) {
  if (int src = STIInitSelSet(nullptr); src != CM_OK) return CpicAnswer(rc, src);
  return CpicAnswer(rc, STICmAccpTp(handle, timeout, conversation_id, user_data, 1, "KUV_CMACCPTP3"));
}
