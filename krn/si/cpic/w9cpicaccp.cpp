/*
 * Accepts an incoming CPI-C conversation in one of two ways. On a registration handle
 * (STICmAccpTp, behind KUV_CMACCPTP and KUV_CMACCPTP3), the registration tells the gateway once
 * that it waits, receives the gateway's next request and parses its header, and only a complete
 * start request gets a fresh slot; that slot takes over the registration's connection and
 * settings, and the registration becomes RUNNING. The new conversation's connection may then be
 * re-checked, it gets its local id, it agrees on Zpc protection with the partner, and it gets a
 * distributed-trace block. As a started program (STACCP), the call reads its own command-line
 * arguments: with TP= it registers and accepts as above; otherwise it connects to the gateway as
 * the conversation CONVID names. Records are reached through conv_proto by slot.
 */
#include "krn/si/cpic/w9cpicaccp.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/kuvutil/utilxx.h"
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

// STIArrivalMinimum and STIParseArrival test these header bits to learn which data blocks follow
// the header of an arrival.
constexpr int kPartnerZpc = ZPC_INIT_PHASE;  // info byte 2
constexpr int kPartnerDt = GW_DIST_TRACE;    // info byte 3
constexpr int kMaxAcceptData = 32000;

// Ends a registration locally: its connection closed, its slot released.
void end_reg(CONV_PROTO *reg) {
  // The handle is saved and both fields are cleared before the close, so the slot no longer names
  // the connection. A registration keeps one handle for reading and writing (enter_waiting sets
  // both), so one close is enough. STIInitConvProto with release 1 frees the slot.
  int hdl = reg->read_hdl;
  reg->read_hdl = reg->write_hdl = -1;
  if (hdl != -1) reg->close_func(hdl, reg->slot);
  STIInitConvProto(reg, 1);
}

// The first call tells the partner why, then ends the new conversation.
int refuse_partner(CONV_PROTO *conv, const char *fn) {
  // KUV_CMSENDERRINFO takes the conversation by its id, so a copy is passed. The answer is always
  // CM_DEALLOCATED_ABEND, whatever that send returns.
  char id[CONV_ID_LEN];
  memcpy(id, conv->conv_id, CONV_ID_LEN);
  STITrcConv(conv, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
  KUV_CMSENDERRINFO(id, C_ZPC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
  return CM_DEALLOCATED_ABEND;
}

// The phases below return true when the call ends there, with its answer
// in `*answer`; false lets the accept go on.

// The ping settings and program name of the moment hold for this wait.
void take_settings(CONV_PROTO *reg, CPIC_GLOB *g) {
  {
    // Extension calls can change the process ping settings, so they are read under the table's
    // lock.
    ConvLock lock;
    reg->ping = (unsigned char)cpic_ping;
    reg->ping_reply = cpic_ping_reply;
    reg->ping_timeout = cpic_ping_timeout;
  }
  if (reg->reg_prog_text != nullptr) {
    // The name is cut at CPIC_TP_NAME_LEN bytes; tp_name has one more byte, so the terminator
    // always fits. A 70-character name, for example, keeps 64.
    size_t n = strnlen(reg->reg_prog_text, CPIC_TP_NAME_LEN);
    memcpy(g->tp_name, reg->reg_prog_text, n);
    g->tp_name[n] = 0;
    g->tp_name_len = (int32_t)n;
  }
}

// The registration tells the gateway it waits, once; a registration whose
// gateway stopped answering pings is closed instead.
bool enter_waiting(CONV_PROTO *reg, int handle, int nihdl, int timeout, unsigned char *conversation_id,
                   const char *fn, int *answer) {
  STITrcConv(reg, 2, "%s: reg_hook  = %d\n", fn, (int)reg->slot);
  STITrcConv(reg, 2, "%s: handle    = %d\n", fn, handle);
  STITrcConv(reg, 2, "%s: NI handle = %d\n", fn, nihdl);
  STITrcConv(reg, 2, "%s: timeout   = %d\n", fn, timeout);
  // INIT is the first accept on the registration and WAITING is a repeat after a timeout or ping.
  // Any other state, such as RUNNING while a conversation holds the connection, is a state check.
  if (reg->reg_state != GW_REG_INIT && reg->reg_state != GW_REG_WAITING) {
    CPIC_ERR_SET(C_REG_STATE_CHECK, "", GwRegStateName((int)reg->reg_state), fn);
    STITrcConv(reg, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    *answer = CM_PROGRAM_STATE_CHECK;
    return true;
  }
  // An unresponsive gateway is closed only when a reply time-out is configured and at least one
  // check is still unanswered.
  if (reg->reg_state == GW_REG_WAITING && reg->unresponsive && reg->unanswered_checks > 0 &&
      cpic_ping_reply_timeout > 0) {
    STITrcConv(reg, 1, "%s: no NiPong received in %d seconds, close unresponsive hdl %d\n", fn,
               cpic_ping_reply_timeout, nihdl);
    end_reg(reg);
    *answer = CM_UNSUCCESSFUL;
    return true;
  }
  // The id is blanked from here on, so the caller sees blanks on every later early return.
  memset(conversation_id, ' ', CONV_ID_LEN);
  // Only the first wait sends the REG_WAITING request; a repeat accept finds WAITING and sends
  // nothing. The handles are set first because STISendToGw writes through the record.
  if (reg->reg_state == GW_REG_INIT) {
    reg->read_hdl = reg->write_hdl = nihdl;
    if (STISendToGw(KUV_ACCPTP, reg) != CM_OK) {
      STITrcConv(reg, 1, "%s: failed to send REG_WAITING request\n", fn);
      end_reg(reg);
      *answer = CM_PRODUCT_SPECIFIC_ERROR;
      return true;
    }
  }
  reg->reg_state = GW_REG_WAITING;
  return false;
}

// Waits for the gateway's next request on the registration. A timeout or a
// ping ends the call with an answer that asks the caller to wait again.
bool receive_arrival(CONV_PROTO *reg, int nihdl, int timeout, void *user_data, int select_mode, const char *fn,
                     CPIC_ARRIVAL *a, int *cpic_rc, int *answer) {
  char *buf = STIGetMsgBuf(reg);
  if (buf == nullptr) {
    CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
    *answer = CM_RESOURCE_FAILURE_NO_RETRY;
    return true;
  }
  // APPC_HDR_SPARE bytes stay free in front of the header. The header length comes from the
  // gateway's version (APPC_HDR_LN when unknown), and the data follows the header.
  unsigned char *h = reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
  const int hdr_len = reg->hdr_len != 0 ? (int)reg->hdr_len : APPC_HDR_LN;
  unsigned char *data = h + hdr_len;
  // Header and Zpc area are zeroed, so fields a short arrival leaves out parse as zero.
  memset(h, 0, (size_t)hdr_len);
  memset(data, 0, CPIC_ZPC_DATA_LEN);
  if (cpic_select_check_period > 0 && reg->select_status != 0) {
    ConvLock lock;
    STITrcConv(reg, 2, "%s: reset Select Status on hdl %d without NiSelSet\n", fn, nihdl);
    reg->select_status = 0;
  }
  int length = 0, pings = 0;
  *cpic_rc = 0;
  // The wait is given in seconds and passed on in ms; a negative value means no limit. For
  // example, 5 becomes 5000 and -1 stays -1.
  int r = STIAsRcvFromGw(reg, h, data, kMaxAcceptData, &length, timeout < 0 ? -1 : timeout * 1000, &pings, cpic_rc);
  // -3 ends the wait without a request: either only pings came, or the time ran out.
  if (r == -3) {
    // In select mode a ping counts as activity: the activity time is refreshed, the unanswered
    // checks are reset and the handle is armed again before the caller learns of the ping.
    if (select_mode && pings > 0) {
      reg->last_activity = time(nullptr);
      reg->unanswered_checks = 0;
      STISelSet(reg, nihdl, user_data);
      STITrcConv(reg, 2, "%s: return after KUV_PING from STIAsRcvFromGw\n", fn);
      *answer = CM_KUV_PING_RECEIVED;
      return true;
    }
    reg->timeout_count++;
    STITrcConv(reg, 2, "%s: timeout after %d secs\n", fn, timeout);
    // A check runs only when ping is switched on and the gateway accepted NIPING. 0, NIETIMEOUT
    // and -5 keep the registration; an unsuccessful code passes through; any other code closes it
    // as a product-specific error.
    if (reg->ping && (reg->accept_info & GW_ACCEPT_NIPING)) {
      int prc = STISendConvNiping(reg, time(nullptr));
      if (prc != 0 && prc != NIETIMEOUT && prc != -5) {
        STITrcConv(reg, 1, "%s:close connection!\n", fn);
        end_reg(reg);
        *answer = prc == CM_UNSUCCESSFUL ? CM_UNSUCCESSFUL : CM_PRODUCT_SPECIFIC_ERROR;
        return true;
      }
    }
    // The handle is armed again so the next arrival wakes the caller in select mode.
    if (select_mode) {
      STISelSet(reg, nihdl, user_data);
      STITrcConv(reg, 2, "%s: return after timeout from STIAsRcvFromGw\n", fn);
    }
    *answer = CM_KUV_TIMEOUT_RETRY;
    return true;
  }
  if (r != 0) {
    STITrcConv(reg, 1, "%s: read from gateway failed (%d)\n", fn, r);
    end_reg(reg);
    *answer = CM_PRODUCT_SPECIFIC_ERROR;
    return true;
  }
  STIParseArrival(h, data, length, a);
  return false;
}

// Only a complete start request opens a conversation; a cancel or any
// other request ends the registration.
bool judge_arrival(CONV_PROTO *reg, const CPIC_ARRIVAL &a, int cpic_rc, const char *fn, int *answer) {
  // A partner's trace level is taken over only when remote trace is accepted and the partner's
  // level is higher. The new level is the higher of the partner's and the process level; the old
  // level is kept for restoring. For example, reg 1, partner 3 and cpic_tl 2 give 3. Without a
  // stream, the process trace stream is used.
  if (cpic_accept_remote_trace == 1 && a.trace_level > reg->trace_level) {
    if (reg->trace_file == nullptr) reg->trace_file = cpic_tf;
    reg->inherited_trace_level = reg->trace_level;
    reg->trace_raised = 1;
    reg->trace_level = a.trace_level > cpic_tl ? a.trace_level : cpic_tl;
    STITrcConv(reg, 2, "%s: partner send trace level %d\n", fn, a.trace_level);
  }
  // Gateway shutdown and manual cancel record different errors, but both close the registration
  // with CM_DEALLOCATED_NORMAL.
  if (a.type == KUV_CANCTP) {
    if (a.gw_code == GW_SHUTDOWN) {
      STITrcConv(reg, 1, "%s: gateway shutdown\n", fn);
      CPIC_ERR_SET(GW_SHUTDOWN, "");
    } else {
      STITrcConv(reg, 1, "%s: program manually canceled\n", fn);
      CPIC_ERR_SET(C_MANUAL_CANCELD, "");
    }
    end_reg(reg);
    *answer = CM_DEALLOCATED_NORMAL;
    return true;
  }
  // For any other request type, the answer is the code the receive reported through cpic_rc.
  if (a.type != KUV_REGTP) {
    const char *name = GwFuncName((unsigned char)a.type);
    STITrcConv(reg, 1, "%s: rqtype %s\n", fn, name != nullptr ? name : "?");
    end_reg(reg);
    *answer = cpic_rc;
    return true;
  }
  // Incomplete means the data is shorter than the blocks the info bits announce.
  if (!a.complete) {
    STITrcConv(reg, 1, "%s: not all data received, expected = %d bytes, received %d bytes\n", fn, a.minimum,
               a.length);
    CPIC_ERR_SET(READ_FROM_GW_FAILED, "length %d", a.length);
    end_reg(reg);
    *answer = CM_DEALLOCATED_ABEND;
    return true;
  }
  return false;
}

// The new conversation takes over the registration's connection and
// settings; the registration runs until the conversation ends.
CONV_PROTO *new_conversation(CONV_PROTO *reg, const CPIC_ARRIVAL &a, int select_mode, const char *fn, int *answer) {
  int slot = -1;
  // Without a free slot, the gateway is told through an error sent under its own conversation id,
  // and the registration is closed.
  if (int crc = STIGetNewConv(fn, &slot); crc != CM_OK) {
    STITrcConv(reg, 1, "%s: no free slot found\n", fn);
    STISendErrInfo(reg, a.gw_conv_id, reg->gw_hdr_version, C_NO_MEM, CM_DEALLOCATED_ABEND);
    end_reg(reg);
    *answer = crc;
    return nullptr;
  }
  CONV_PROTO *c = &conv_proto[slot];
  // From now on the registration stays RUNNING, so enter_waiting refuses further accepts on it.
  reg->reg_state = GW_REG_RUNNING;
  reg->timeout_count = 0;
  // Both records now use the same NI handles.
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
  // Zpc data is carried over only when both slots have a buffer.
  if (c->zpc_data != nullptr && reg->zpc_data != nullptr) memcpy(c->zpc_data, reg->zpc_data, CPIC_ZPC_DATA_LEN);
  // The conversation gets its own copies of host and service; a failed strdup leaves null.
  c->gw_host = reg->gw_host != nullptr ? strdup(reg->gw_host) : nullptr;
  c->gw_serv = reg->gw_serv != nullptr ? strdup(reg->gw_serv) : nullptr;
  c->trace_level = reg->trace_level;
  c->trace_file = reg->trace_file;
  // The check state is carried over so check_connection knows whether the last check timed out.
  c->pending_check = reg->pending_check;
  c->unanswered_checks = reg->unanswered_checks;
  c->check_timed_out = reg->check_timed_out;
  c->unresponsive = reg->unresponsive;
  c->last_activity = reg->last_activity;
  c->select_mode = (unsigned char)select_mode;
  // Set before the connection check: a failure there hands the connection
  // back and returns the registration to INIT.
  c->reg_hook = (int32_t)reg->slot;
  if (a.streaming) {
    STITrcConv(c, 2, "%s: streaming active for %.*s, local CPIC receive\n", fn, CONV_ID_LEN, a.gw_conv_id);
    c->streaming = c->streaming_active = 1;
  }
  return c;
}

// A connection whose last check timed out is checked again before the
// conversation is handed out.
bool check_connection(CONV_PROTO *c, const char *fn, int *answer) {
  // The check is repeated only when the last one timed out and the gateway accepts NIPING.
  if (!c->check_timed_out || !(c->accept_info & GW_ACCEPT_NIPING)) return false;
  // Up to 100 tries, with a 50 ms pause after each timeout: about 5 s of pauses at most. After 100
  // timeouts the loop ends and the conversation is handed out. Any other non-zero code deallocates
  // the conversation locally.
  for (int i = 0; i < 100; i++) {
    int prc = STISendConvNiping(c, time(nullptr));
    if (prc == 0) break;
    if (prc == NIETIMEOUT) {
      STITrcConv(c, 2, "%s: NiCheckEx() timeout\n", fn);
      usleep(50 * 1000);
      continue;
    }
    STIDEAL(c);
    *answer = prc == CM_UNSUCCESSFUL ? CM_UNSUCCESSFUL : CM_PRODUCT_SPECIFIC_ERROR;
    return true;
  }
  return false;
}

// Both sides must agree on secured conversations: set up when both ask for
// it, refused when only one does.
bool negotiate_zpc(CONV_PROTO *c, const CPIC_ARRIVAL &a, const CPIC_GLOB *g, const char *fn, int *answer) {
  // Cases: the partner and local mode 1 or 2 lead to merge and set-up. Partner only is refused.
  // Local mode 1 alone is refused. Local mode 2 (decide) without a partner block, or no Zpc on
  // either side, goes on unprotected.
  bool partner_zpc = a.zpc != nullptr;
  unsigned char local_mode = c->zpc_data != nullptr ? c->zpc_data[CPIC_ZPC_MODE] : 0;
  if (partner_zpc && local_mode != 0) {
    STITrcConv(c, 2, "%s: Zpc required\n", fn);
    // A failure reading the environment or merging the partner's block deallocates the
    // conversation.
    int zrc = STIZpcGetEnv(c, 1);
    if (zrc == CM_OK && STIZpcMergePartner(c->zpc_data, a.zpc, fn) != CM_OK) zrc = CM_PRODUCT_SPECIFIC_ERROR;
    if (zrc != CM_OK) {
      STIDEAL(c);
      *answer = CM_PRODUCT_SPECIFIC_ERROR;
      return true;
    }
    c->zpc_mode = 2;
    c->zpc_ctx = nullptr;
    // Set-up runs only when the merged mode is 1; role 1 sets up as initiator, any other role as
    // acceptor.
    if (c->zpc_data[CPIC_ZPC_MODE] == 1) {
      zrc = c->zpc_data[CPIC_ZPC_ROLE] == 1 ? STIZpcSetUpInit(c) : STIZpcSetUpAccp(c);
      if (zrc != CM_OK) {
        char id[CONV_ID_LEN];
        memcpy(id, c->conv_id, CONV_ID_LEN);
        // The refusal goes to the partner under the conversation's local id, copied into a local
        // buffer.
        KUV_CMSENDERRINFO(id, C_ZPC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
        *answer = zrc;
        return true;
      }
    }
  } else if (partner_zpc) {
    CPIC_ERR_SET(C_ZPC_DISABLED, "", c->conv_id, g->tp_name);
    *answer = refuse_partner(c, fn);
    return true;
  } else if (local_mode == 1) {
    CPIC_ERR_SET(C_ZPC_MODE_ON, "", c->conv_id, g->tp_name);
    *answer = refuse_partner(c, fn);
    return true;
  }
  return false;
}

}  // namespace

int STIArrivalMinimum(const unsigned char *h) {
  // Both blocks give CPIC_ARRIVAL_MIN_ZPC_DT, one gives its own minimum, and none gives 0, so
  // every length is complete.
  bool zpc = (h[APPC_OFF_INFO2] & kPartnerZpc) != 0, dt = (h[APPC_OFF_INFO3] & kPartnerDt) != 0;
  return zpc && dt ? CPIC_ARRIVAL_MIN_ZPC_DT : zpc ? CPIC_ARRIVAL_MIN_ZPC : dt ? CPIC_ARRIVAL_MIN_DT : 0;
}

void STIParseArrival(const unsigned char *h, const unsigned char *data, int length, CPIC_ARRIVAL *a) {
  // Zeroing leaves zpc and dt null for blocks that are absent or incomplete. Header numbers are
  // read big-endian.
  memset(a, 0, sizeof *a);
  a->type = h[APPC_OFF_REQ_TYPE];
  a->length = length;
  a->minimum = STIArrivalMinimum(h);
  a->complete = length >= a->minimum;
  a->gw_code = (int)KuvGetBe32(h + APPC_OFF_GW_RC);
  a->trace_level = h[APPC_OFF_TRACE_LEVEL];
  a->streaming = (h[APPC_OFF_INFO4] & GW_WITH_STREAMING) != 0;
  a->conn_idx = (int16_t)KuvGetBe16(h + APPC_OFF_CONN_IDX);
  memcpy(a->gw_conv_id, h + APPC_OFF_CONV_ID, CONV_ID_LEN);
  if (!a->complete) return;
  bool zpc = (h[APPC_OFF_INFO2] & kPartnerZpc) != 0;
  if (zpc) a->zpc = data;
  // The dt block follows the Zpc block when both are present: data+776 then, data+0 with dt alone.
  if (h[APPC_OFF_INFO3] & kPartnerDt) a->dt = data + (zpc ? CPIC_ZPC_DATA_LEN : 0);
}

// Runs one accept on a registration handle through the phase helpers above, in order. Each helper
// ends the call with its answer or lets it go on. On success, the caller's id buffer gets the new
// conversation's local id.
int STICmAccpTp(int handle, int timeout, unsigned char *conversation_id, void *user_data, int select_mode,
                const char *fn) {
  CpicTrc(2, "*************** %s ***************\n", fn);
  if (conversation_id == nullptr) {
    // A null id is refused before any lookup, into the process trace.
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return CM_PARAMETER_ERROR;
  }
  int nihdl = -1, found = CM_OK;
  // Finds the registration and its NI handle. When none is found, the answer is the lookup's code,
  // or CM_PARAMETER_ERROR.
  CONV_PROTO *reg = STIFindReg(handle, select_mode, fn, &nihdl, &found);
  if (reg == nullptr) return found != CM_OK ? found : CM_PARAMETER_ERROR;
  // The state check refuses the call while another call on this registration is interrupted.
  int rc = STIW9LocCheckState(reg->conv_id, CPIC_FUNC_ACCPTP, &reg->interrupted_func, &reg->call_order, nullptr);
  if (rc != CM_OK) return rc;
  // A trace level without a stream is dropped to 0.
  if (reg->trace_level > 0 && reg->trace_file == nullptr) reg->trace_level = 0;
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr) {
    end_reg(reg);
    return CM_RESOURCE_FAILURE_RETRY;
  }
  take_settings(reg, g);
  if (enter_waiting(reg, handle, nihdl, timeout, conversation_id, fn, &rc)) return rc;
  // In arm mode the call returns CM_OK right after REG_WAITING with the handle armed; a later call
  // picks up the arrival. A failing NiSelSet is only traced.
  if (timeout == CPIC_ACCEPT_ARM) {
    if (int nrc = STISelSet(reg, nihdl, user_data); nrc != 0) STITrcConv(reg, 1, "%s: NiSelSet (%d)\n", fn, nrc);
    STITrcConv(reg, 2, "%s: return immediately\n", fn);
    return CM_OK;
  }
  CPIC_ARRIVAL a;
  int cpic_rc = 0;
  if (receive_arrival(reg, nihdl, timeout, user_data, select_mode, fn, &a, &cpic_rc, &rc)) return rc;
  if (judge_arrival(reg, a, cpic_rc, fn, &rc)) return rc;
  CONV_PROTO *c = new_conversation(reg, a, select_mode, fn, &rc);
  if (c == nullptr) return rc;
  if (check_connection(c, fn, &rc)) return rc;
  // The local id is given and returned before Zpc, so a refused set-up can still be told under it.
  STITakeGwConvId(c, a.gw_conv_id, fn);
  memcpy(conversation_id, c->conv_id, CONV_ID_LEN);
  c->conn_idx = a.conn_idx;
  if (negotiate_zpc(c, a, g, fn, &rc)) return rc;
  // The partner's block is copied only when both it and the slot's block exist; otherwise a fresh
  // one is made.
  if (a.dt != nullptr && c->dt != nullptr) {
    memcpy(c->dt, a.dt, CPIC_DT_LEN);
    STITrcConv(c, 2, "%s: dt copied\n", fn);
  } else {
    STICreateDt(fn, nullptr, c);
  }
  // Call order 2 makes the state check demand a receive first.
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
  // Select support is set up before the first select-mode accept; its failure code is the answer.
  if (int src = STIInitSelSet(nullptr); src != CM_OK) return CpicAnswer(rc, src);
  return CpicAnswer(rc, STICmAccpTp(handle, timeout, conversation_id, user_data, 1, "KUV_CMACCPTP3"));
}

namespace {

// Value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// 32 hexadecimal digits into 16 bytes, first digit high; false for any
// other length or character.
bool dt_id(const char *text, unsigned char *out) {
  if (text == nullptr || strlen(text) != 32) return false;
  for (int i = 0; i < 16; i++) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example, "0A" gives 0x0A.
    out[i] = (unsigned char)(hi << 4 | lo);
  }
  return true;
}

// The distributed-trace block of a started program: from the command line
// when root, connection and creator ids are all there, else a fresh one.
void started_dt(CONV_PROTO *c, const char *fn) {
  DISTRIBUTED_TRACING_1 dt = {};
  const char *creator = StSearchPar("DT_CREATOR_ID=", 0);
  if (creator != nullptr && dt_id(StSearchPar("DT_ROOT_ID=", 0), dt.root_id) &&
      dt_id(StSearchPar("DT_CONNECTION_ID=", 0), dt.connection_id)) {
    dt.version = cpic_dt_version;
    // The creator id is blank-padded and cut to 8 bytes; the counter starts at 1.
    memset(dt.creator_id, ' ', sizeof dt.creator_id);
    memcpy(dt.creator_id, creator, strnlen(creator, sizeof dt.creator_id));
    dt.counter = 1;
    STICreateDt(fn, &dt, c);
    STITrcConv(c, 2, "%s: dt structure copied from command line\n", fn);
  } else {
    STICreateDt(fn, nullptr, c);
  }
  // At trace level 2 or more, the block's text and every remembered argument up to the null entry
  // are traced.
  if (c->trace_level >= 2 && c->dt != nullptr) {
    char text[100];
    STIDtText(c->dt, text, sizeof text);
    STITrcConv(c, 2, "\n%s:%s%s\n", fn, "START: ", text);
    for (int i = 0; st_arg_ptr[i] != nullptr; i++) STITrcConv(c, 2, "%s: argv[%d]: >%s<\n", fn, i, st_arg_ptr[i]);
  }
}

// A decimal argument, or fallback when it is absent.
int int_arg(const char *prefix, int fallback) {
  const char *v = StSearchPar(prefix, 0);
  // strtol in base 10: "IDX=12" gives 12, and a non-numeric value gives 0.
  return v != nullptr ? (int)strtol(v, nullptr, 10) : fallback;
}

// Records the error, traces its description under STACCP and returns result as the caller's
// answer.
int missing_arg(int code, int result) {
  CPIC_ERR_SET(code, "");
  CpicTrcErr(__FILE__, __LINE__, "%s: %s\n", "STACCP", CpicErrDescr(code));
  return result;
}

// The registered-program form: register, accept one partner, and withdraw
// the registration again when no partner is taken.
int run_registered(char *tp, unsigned char *conversation_id, const char *fn) {
  char *host = StSearchPar("GWHOST=", 0);
  if (host == nullptr) return missing_arg(C_NO_HOST_ARG, CM_PRODUCT_SPECIFIC_ERROR);
  // A host longer than CPIC_GW_HOST_LEN is refused.
  if (strlen(host) > CPIC_GW_HOST_LEN) {
    STIRefuse(nullptr, fn, "gwhost_length", "%d (max: %d)", (int)strlen(host), CPIC_GW_HOST_LEN);
    return CM_PARAMETER_ERROR;
  }
  char *serv = StSearchPar("GWSERV=", 0);
  if (serv == nullptr) return missing_arg(C_NO_SERV_ARG, CM_PRODUCT_SPECIFIC_ERROR);
  CpicTrc(2, "%s: run as registered program\n", fn);
  CpicTrc(2, "%s: TP=%s\n", fn, tp);
  CpicTrc(2, "%s: GWHOST=%s\n", fn, host);
  CpicTrc(2, "%s: GWSERV=%s\n", fn, serv);
  int handle = -1;
  if (int r = KUV_CMREGTP(tp, host, serv, &handle, nullptr); r != CM_OK) return r;
  // Without TIMEOUT= the accept waits without limit.
  int timeout = int_arg("TIMEOUT=", -1);
  CpicTrc(2, "%s: TIMEOUT=%d\n", fn, timeout);
  // The error information is saved around the unregistration, so the caller sees the accept's
  // error rather than the withdrawal's.
  if (int r = KUV_CMACCPTP(handle, timeout, conversation_id, nullptr); r != CM_OK) {
    CpicSavedErr saved;
    saved.save();
    KUV_CMUNREGTP(handle, nullptr);
    saved.restore();
    return r;
  }
  // The accepted conversation is looked up by the returned id and checked again before it is
  // marked accepted.
  CONV_PROTO *c = STISearchConv(reinterpret_cast<const char *>(conversation_id), 1, 0);
  if (c == nullptr) return CM_PARAMETER_ERROR;
  if (int r = STIW9LocCheckState(c->conv_id, CPIC_FUNC_ACCPTP, &c->interrupted_func, &c->call_order, nullptr);
      r != CM_OK)
    return r;
  c->accept_flag = 1;
  return CM_OK;
}

// The started-program form on a claimed slot: connect as the conversation
// the gateway named. The slot is released or the conversation ended on
// failure.
int run_started(CONV_PROTO *c, CPIC_GLOB *g, int conn_idx, unsigned char *conversation_id, const char *fn) {
  const char *host = StSearchPar("GWHOST=", 1);
  const char *serv = StSearchPar("GWSERV=", 2);
  const char *convid = StSearchPar("CONVID=", 3);
  int result = CM_OK;
  // The first failing check decides the error: host, host length, service, then conversation id.
  // Any failure releases the slot.
  if (host == nullptr) {
    result = missing_arg(C_NO_HOST_ARG, CM_PRODUCT_SPECIFIC_ERROR);
  } else if (strlen(host) > CPIC_GW_HOST_LEN) {
    STIRefuse(c, fn, "gwhost_length", "%d (max: %d)", (int)strlen(host), CPIC_GW_HOST_LEN);
    result = CM_PARAMETER_ERROR;
  } else if (serv == nullptr) {
    result = missing_arg(C_NO_SERV_ARG, CM_PRODUCT_SPECIFIC_ERROR);
  } else if (convid == nullptr) {
    result = missing_arg(C_NO_CONVID_ARG, CM_PRODUCT_SPECIFIC_ERROR);
  }
  if (result != CM_OK) {
    STIInitConvProto(c, 1);
    return result;
  }
  // CONVID is copied, at most CONV_ID_LEN characters, into the blanked id.
  memset(conversation_id, ' ', CONV_ID_LEN);
  int n = 0;
  UtilCpyUcToNet(reinterpret_cast<char *>(conversation_id), &n, CONV_ID_LEN, convid,
                 (int)strnlen(convid, CONV_ID_LEN), 0, 1);
  const char *streaming = StSearchPar("STREAMING=", 0);
  if (streaming != nullptr && streaming[0] == '1') c->streaming = c->streaming_active = 1;
  STITrcConv(c, 2, "%s: gw_hostname: >%s<\n", fn, host);
  STITrcConv(c, 2, "%s: my_hostname: >%s<\n", fn, my_hostname);
  STITrcConv(c, 2, "%s: conversation_ID: >%8.8s<\n", fn, (const char *)conversation_id);
  if (c->streaming) STITrcConv(c, 2, "%s: streaming active for %.*s\n", fn, CONV_ID_LEN, (const char *)conversation_id);
  STISetLocalAddr();
  NI_HDL h1 = -1, h2 = -1;
  unsigned char hdr_version = APPC_HDR_VERSION, accept = 0, accept2 = 0;
  int zpc_flag = 0;
  char gw_cp[5] = "";
  // A failed connect releases the slot.
  if (GwIConnect(NORMAL_CLIENT, host, nullptr, serv, my_hostname, &my_hostaddr, g->tp_name,
                 reinterpret_cast<const char *>(conversation_id), &h1, &h2, 0, &hdr_version, nullptr, &accept, &accept2,
                 c->connect_timeout, &zpc_flag, (int16_t)conn_idx, "1100", gw_cp, (int)c->slot) != 0) {
    STIInitConvProto(c, 1);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  c->read_hdl = h1;
  // With one handle, reading and writing share it.
  c->write_hdl = h2 != -1 ? h2 : h1;
  c->gw_hdr_version = hdr_version;
  // A header version with no known length falls back to APPC_HDR_LN.
  c->hdr_len = (uint32_t)GwHdrLen2(hdr_version);
  if (c->hdr_len == 0) c->hdr_len = APPC_HDR_LN;
  c->accept_info = accept;
  c->accept_info2 = accept2;
  NiHdlSetMaxValidPacketLen(h1, 0x8500);
  c->gw_host = strdup(host);
  c->gw_serv = strdup(serv);
  // The id first: a refused Zpc set-up is told to the partner by it.
  STITakeGwConvId(c, reinterpret_cast<const char *>(conversation_id), fn);
  memcpy(conversation_id, c->conv_id, CONV_ID_LEN);
  // Zpc is considered only when the gateway reported it and the slot has a Zpc buffer.
  if (zpc_flag && c->zpc_data != nullptr) {
    unsigned char *z = c->zpc_data;
    memset(z, 0, CPIC_ZPC_DATA_LEN);
    z[CPIC_ZPC_MARKER] = 1;
    z[CPIC_ZPC_MODE] = 2;  // arguments and environment decide
    int zrc = STIZpcGetEnv(c, 1);
    bool initiator = z[CPIC_ZPC_ROLE] == 1;
    // Protected only when the arguments or the environment switch it on.
    if (zrc == CM_OK && z[CPIC_ZPC_MODE] == 1) zrc = initiator ? STIZpcSetUpInit(c) : STIZpcSetUpAccp(c);
    if (zrc != CM_OK) {
      STITrcConv(c, 1, "%s:%s failed %d\n", fn, initiator ? "STIZpcSetUpInit" : "STIZpcSetUpAccp", zrc);
      char id[CONV_ID_LEN];
      memcpy(id, c->conv_id, CONV_ID_LEN);
      // The refusal goes to the partner under the conversation's local id.
      KUV_CMSENDERRINFO(id, C_ZPC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
      return zrc;
    }
  }
  c->protocol = 3;  // EXT
  // Call order 2 makes a receive the conversation's first call.
  c->call_order = 2;
  c->established = 1;
  c->conn_idx = (int16_t)conn_idx;
  STITrcConv(c, 2, "%s: ok, conversation_ID: %.8s\n", fn, c->conv_id);
  return CM_OK;
}

}  // namespace

// Accepts as a started program from the arguments remembered by KUV_CMACCP, either in registered
// form (TP=) or by connecting as the named conversation. The answer is also stored through rc.
int STACCP(unsigned char *conversation_id, int *rc) {
  static const char *const fn = "STACCP";
  ErrSetMyLocation("CPIC (TCP/IP) on local host %s", my_hostname);
  ErrClear();
  int arg_level = CpicGetTraceLevel();
  // The trace level from the arguments is capped at 3.
  if (arg_level > 3) arg_level = 3;
  CpicTrcInit(1, arg_level > 0, arg_level > 0 ? arg_level : 0, 0, fn);
  // Process start-up runs here when it has not run yet; its failure code is the answer.
  if (!STIGetStarted()) {
    int src = CM_OK;
    STInitGlobals(&src, 1, nullptr, 0);
    if (src != CM_OK) return CpicAnswer(rc, src);
  }
  int slot = -1;
  // A slot is claimed first so the call traces into it; release frees it on every early error.
  if (int r = STIGetNewConv(fn, &slot); r != CM_OK) return CpicAnswer(rc, r);
  CONV_PROTO *c = &conv_proto[slot];
  if (arg_level > c->trace_level) c->trace_level = arg_level;
  STITrcConv(c, 2, "*************** %s ***************\n", fn);
  auto release = [&](int code) {
    STIInitConvProto(c, 1);
    return CpicAnswer(rc, code);
  };
  if (conversation_id == nullptr) {
    STIRefuse(c, fn, "convid", "%s", "<NULL>");
    return release(CM_PARAMETER_ERROR);
  }
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr) return release(CM_RESOURCE_FAILURE_RETRY);
  memcpy(g->tp_name, my_TP_name, sizeof g->tp_name);
  g->tp_name_len = my_TP_name_len;
  STITrcConv(c, 2, "%s: my TP_name: >%s<\n", fn, g->tp_name);
  // Without remembered arguments, or without a program name, the call is refused.
  if (st_arg_ptr == nullptr) return release(missing_arg(C_NO_KUV_CMACCP, CM_PARAMETER_ERROR));
  if (st_arg_ptr[0] == nullptr) return release(missing_arg(C_NO_PROGRAM_NAME_ARG, CM_PARAMETER_ERROR));
  int conn_idx = int_arg("IDX=", -1);
  // The dt block is built before the form is chosen.
  started_dt(c, fn);
  if (char *tp = StSearchPar("TP=", 0); tp != nullptr) {
    // The registered form gets its slot through the accept, so this one is released.
    STIInitConvProto(c, 1);
    return CpicAnswer(rc, run_registered(tp, conversation_id, fn));
  }
  return CpicAnswer(rc, run_started(c, g, conn_idx, conversation_id, fn));
}
