// Zpc protection of conversations. Every single call into the adapter runs
// under zpc_cs; the lock is never held while a request is written or an
// answer read.
#include "krn/si/cpic/w9cpiczpc.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/gw/gwxx.h"
#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxpar.h"
#include "krn/zpc/zpcxxu.h"

namespace {

// Handshake header fields: info2 marks the init phase with Zpc active, the trailer is the gateway
// parameter block after the token, and data starts after the spare bytes and the header.
constexpr int kHsInfo2 = ZPC_INIT_PHASE | GW_ZPC_ACTIVE;
constexpr int kHsTrailer = GW_KUV_PARAMS_SEND_LN;
constexpr int kDataOffset = APPC_HDR_SPARE + APPC_HDR_LN;
// Rounds of a handshake before it counts as running away.
constexpr int kMaxRounds = 16;

// The adapter was brought up by CPI-C, and what it said then.
int zpc_initialized = 0;
// Availability reported by the one successful ZpcInit; read and written only under zpc_cs in
// adapter_up.
int zpc_usable = 0;

// Holds zpc_cs for the lifetime of one scope; copying is deleted so no copy can unlock a second
// time.
struct ZpcLock {
  ZpcLock() { ThrCSLock(&zpc_cs); }
  ~ZpcLock() { ThrCSUnlock(&zpc_cs); }
  ZpcLock(const ZpcLock &) = delete;
  ZpcLock &operator=(const ZpcLock &) = delete;
};

// The adapter's name is copied into a string so the stack buffer does not outlive the call.
std::string err_name(int code) {
  char b[128];
  return ZpcErrorNameU_r(code, b, sizeof b);
}

// An adapter failure: traced with the adapter's name, its code recorded.
int adapter_failed(const CONV_PROTO *c, const char *fn, const char *call, int code) {
  std::string name = err_name(code);
  ZpcErrSet(code);
  STITrcConv(c, 1, "%s: %s (%s)\n", fn, call, name.c_str());
  return CM_PRODUCT_SPECIFIC_ERROR;
}

char *text_at(unsigned char *z, int offset) { return reinterpret_cast<char *>(z + offset); }

// A negotiated header length of 0 falls back to APPC_HDR_LN.
int hdr_len(const CONV_PROTO *c) { return c->hdr_len != 0 ? (int)c->hdr_len : APPC_HDR_LN; }
// The message buffer holds spare bytes, then the header, then data at kDataOffset; exchange writes
// both parts.
unsigned char *header_of(CONV_PROTO *c) { return reinterpret_cast<unsigned char *>(c->msg_buf) + APPC_HDR_SPARE; }
unsigned char *data_of(CONV_PROTO *c) { return reinterpret_cast<unsigned char *>(c->msg_buf) + kDataOffset; }
// A conversation's own time-out takes precedence over cpic_timeout.
int conv_timeout(const CONV_PROTO *c) { return c->own_timeout ? c->timeout : cpic_timeout; }

// Brings the adapter up once for CPI-C: 0, or 20 with the cause recorded
// (768 when no protection is available, the library included).
int adapter_up(const CONV_PROTO *c, const char *fn, const char *lib, int program_type) {
  // The whole check runs under the lock so two threads cannot both call ZpcInit; the library is
  // set only by the first call that gets here, later ones are ignored.
  ZpcLock lock;
  if (!zpc_initialized) {
    if (lib != nullptr && lib[0] != '\0') ZpcSetParamU(1, lib);
    int available = 0;
    int rc = ZpcInit(program_type, nullptr, &available, nullptr);
    // A failed init leaves zpc_initialized at 0, so the next call tries ZpcInit again.
    if (rc != 0) {
      std::string name = err_name(rc);
      STITrcConv(c, 1, "%s: ZpcInit (%s)\n", fn, name.c_str());
      CPIC_ERR_SET(C_ZPC_NOT_AVAILABLE, "", name.c_str());
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    zpc_initialized = 1;
    zpc_usable = available;
  }
  // An init that reported no protection is not retried; every later call fails here.
  if (!zpc_usable) {
    CPIC_ERR_SET(C_ZPC_NOT_AVAILABLE, "", fn);
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  return CM_OK;
}

// A setting from "NAME=" among the program arguments (when asked) or the
// environment variable NAME; empty when neither gives one.
std::string setting(const CONV_PROTO *c, const char *fn, const char *name, bool with_arguments, bool env_too) {
  std::string prefix = std::string(name) + "=";
  if (with_arguments) {
    const char *v = StSearchPar(prefix.c_str(), 0);
    if (v != nullptr) {
      STITrcConv(c, 2, "%s: %s from cmdline\n", fn, name);
      return v;
    }
  }
  // With env_too false, the setting comes from the arguments alone.
  if (!env_too) return "";
  const char *v = STIGetenv(name);
  if (v == nullptr) return "";
  STITrcConv(c, 2, "%s: %s from env\n", fn, name);
  return v;
}

void put_text(unsigned char *z, int offset, const std::string &v) {
  // Values are cut to CPIC_ZPC_NAME_LEN bytes and terminated, so the field needs CPIC_ZPC_NAME_LEN
  // + 1 bytes.
  size_t n = std::min(v.size(), (size_t)CPIC_ZPC_NAME_LEN);
  memcpy(z + offset, v.data(), n);
  z[offset + n] = '\0';
}

// A name of the settings record as the adapter takes it: a leading double
// quote is dropped, and one at its end removed from the record.
const char *unquoted(const CONV_PROTO *c, const char *fn, unsigned char *z, int offset, const char *what) {
  // The record is edited in place: the closing quote becomes a terminator while the leading quote
  // stays, and the returned pointer skips it.
  char *name = text_at(z, offset);
  if (name[0] != '"') return name;
  STITrcConv(c, 2, "%s: strip off quotes %s\n", fn, what);
  size_t n = strnlen(name, CPIC_ZPC_NAME_LEN);
  if (n > 1 && name[n - 1] == '"') name[n - 1] = '\0';
  return name + 1;
}

// One handshake token out as a request, its answer read into the message
// buffer. 0 with the answer's data; else the conversation has ended
// locally and the result is 20 or the answer's CPI-C code.
int exchange(CONV_PROTO *c, const char *fn, const unsigned char *token, int length, const unsigned char **answer,
             int *answer_length) {
  *answer = nullptr;
  *answer_length = 0;
  unsigned char *h = header_of(c);
  unsigned char *d = data_of(c);
  // Token, header data offset and parameter trailer must all fit in the message buffer; an
  // oversized token ends the conversation.
  if (length > CPIC_MSG_BUF_LEN - kDataOffset - kHsTrailer) {
    CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", fn, "token_length", std::to_string(length).c_str());
    STITrcConv(c, 1, "%s: Zpc token of %d bytes too long\n", fn, length);
    STIDEAL(c);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // memmove allows the token to overlap the data area of the message buffer.
  memmove(d, token, (size_t)length);
  STIReqHeader(c, h, KUV_SEND);
  h[APPC_OFF_INFO2] = kHsInfo2;
  KuvPutBe16(h + APPC_OFF_PARAMS_LN, kHsTrailer);
  h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION | WITH_GW_KUV_PARAMS_HDR;
  h[APPC_OFF_VECTOR] = F_V_SEND_DATA | F_V_RECEIVE;
  KuvPutBe32(h + APPC_OFF_REQ_LN, CPIC_ZPC_HS_ASKED);
  // The trailer follows the token directly: the token length and the same asked value as in the
  // header.
  KuvPutBe32(d + length + GW_KUV_SEND_DATA_LN, (uint32_t)length);
  KuvPutBe32(d + length + GW_KUV_SEND_REQ_LN, CPIC_ZPC_HS_ASKED);
  STITrcConv(c, 2, "%s: send Zpc token (%d bytes)\n", fn, length);
  // The request is header, token and trailer; a failed send ends the conversation locally.
  if (STIAsSendToGw(c, reinterpret_cast<APPCHDR6 *>(h), nullptr, c->gw_hdr_version, hdr_len(c),
                    APPC_HDR_LN + length + kHsTrailer) != CM_OK) {
    STIDEAL(c);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // A handshake cannot be resumed by repeating the call: a wait without
  // answer ends the conversation.
  int timeout = conv_timeout(c);
  int got = 0, cpic_rc = 0, pings = 0, r;
  // A receive that ends with -3 is repeated while pings were counted during the wait and the
  // conversation is in select mode.
  do {
    r = STIAsRcvFromGw(c, h, d, CPIC_LOCAL_RCV_LEN, &got, timeout, &pings, &cpic_rc);
  } while (r == -3 && pings > 0 && c->select_mode);
  if (r == -3) {
    CPIC_ERR_SET(C_TIMEOUT_BLOCK, "Zpc handshake, %d ms", timeout);
    STITrcConv(c, 1, "%s: no answer to the Zpc handshake within %d ms\n", fn, timeout);
  }
  if (r != 0) {
    STIDEAL(c);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (cpic_rc != CM_OK) {
    const char *name = CpicRcName(cpic_rc);
    STITrcConv(c, 1, "%s: handshake answer with %s\n", fn, name != nullptr ? name : "?");
    STIDEAL(c);
    return cpic_rc;
  }
  *answer = d;
  *answer_length = std::max(got - hdr_len(c), 0);
  return CM_OK;
}

}  // namespace

int STIZpcGetEnv(CONV_PROTO *c, int with_arguments) {
  static const char *const fn = "STIZpcGetEnv";
  unsigned char *z = c->zpc_data;
  bool args = with_arguments == 1;
  // Mode 2 means not given, so ZPC_MODE is looked up; a non-numeric value converts to 0 and turns
  // protection off.
  if (z[CPIC_ZPC_MODE] == 2) {
    std::string v = setting(c, fn, "ZPC_MODE", args, true);
    if (!v.empty()) {
      long mode = strtol(v.c_str(), nullptr, 10);
      STITrcConv(c, 2, "%s: ZPC_MODE=%ld\n", fn, mode);
      if (mode < 0 || mode > 2) {
        char hex[32];
        // The invalid mode is reported as hex of its low 32 bits, e.g. -1 as 0xFFFFFFFF.
        snprintf(hex, sizeof hex, "0x%lX", (unsigned long)mode & 0xFFFFFFFFul);
        CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", "STZpcCheckMode", "zpc_mode", hex);
        STITrcConv(c, 1, "%s: invalid mode (%ld)\n", fn, mode);
        return CM_PARAMETER_ERROR;
      }
      z[CPIC_ZPC_MODE] = (unsigned char)mode;
    }
  }
  // A mode set by the caller, not from a setting, is checked here as well.
  if (z[CPIC_ZPC_MODE] > 2) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%X", z[CPIC_ZPC_MODE]);
    CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", "STZpcCheckMode", "zpc_mode", hex);
    STITrcConv(c, 1, "%s: invalid mode (%d)\n", fn, z[CPIC_ZPC_MODE]);
    return CM_PARAMETER_ERROR;
  }
  // Mode 0 reads no names, level or role.
  if (z[CPIC_ZPC_MODE] == 0) return CM_OK;
  const struct {
    const char *name;
    int offset;
    bool env_too;
  } texts[] = {{"ZPC_PARTNERNAME", CPIC_ZPC_PARTNERNAME, true},
               {"ZPC_MYNAME", CPIC_ZPC_MYNAME, true},
               // The library comes from the program's own arguments only;
               // the adapter has its own fallback.
               {"ZPC_LIB", CPIC_ZPC_LIB, false}};
  for (const auto &t : texts) {
    // Fields already filled are kept; the library is skipped when arguments are not to be
    // searched.
    if (z[t.offset] != '\0' || (!t.env_too && !args)) continue;
    std::string v = setting(c, fn, t.name, args, t.env_too);
    if (v.empty()) continue;
    put_text(z, t.offset, v);
    STITrcConv(c, 2, "%s: %s=%s\n", fn, t.name, text_at(z, t.offset));
  }
  if (z[CPIC_ZPC_QOP] == 0) {
    std::string v = setting(c, fn, "ZPC_QOP", args, true);
    if (!v.empty()) {
      // The level is stored in one byte of the record.
      z[CPIC_ZPC_QOP] = (unsigned char)strtol(v.c_str(), nullptr, 10);
      STITrcConv(c, 2, "%s: ZPC_QOP=%d\n", fn, z[CPIC_ZPC_QOP]);
    }
  }
  if (z[CPIC_ZPC_ROLE] == 0) {
    std::string v = setting(c, fn, "ZPC_ROLE", args, true);
    if (!v.empty()) {
      // INITIATOR maps to 1; other text is read as a number, and a non-number leaves the role 0.
      z[CPIC_ZPC_ROLE] = v == "INITIATOR" ? 1 : (unsigned char)strtol(v.c_str(), nullptr, 10);
      STITrcConv(c, 2, "%s: ZPC_ROLE=%d\n", fn, z[CPIC_ZPC_ROLE]);
    }
  }
  return CM_OK;
}

namespace {

// The adapter's trace goes to the conversation's trace file before the session is set up.
int set_up(CONV_PROTO *c, int role) {
  ZpcSetTraceFile(c->trace_file);
  return STIZpcInit(c, role);
}

}  // namespace

int STIZpcSetUpInit(CONV_PROTO *c) {
  // zpc_mode 2 is the unprotected state; the context is cleared before any set-up.
  c->zpc_mode = 2;
  c->zpc_ctx = nullptr;
  // Mode 2 with nothing that switched it on stays unprotected.
  if (c->zpc_data[CPIC_ZPC_MODE] != 1) return CM_OK;
  return set_up(c, 1);
}

int STIZpcSetUpAccp(CONV_PROTO *c) {
  // Unlike the initiator, the acceptor sets up a session for modes 1 and 2 alike.
  if (c->zpc_data[CPIC_ZPC_MODE] == 0) return CM_OK;
  return set_up(c, 2);
}

int STIZpcInit(CONV_PROTO *c, int role) {
  static const char *const fn = "STIZpcInit";
  // A conversation already enabled keeps its session; no second one is made.
  if (c->zpc_mode == 1) return CM_OK;
  unsigned char *z = c->zpc_data;
  // Program type 9 for the initiator, 0 for the acceptor; it matters only to the first bring-up.
  int rc = adapter_up(c, fn, text_at(z, CPIC_ZPC_LIB), role == 1 ? 9 : 0);
  if (rc != CM_OK) return rc;
  ZPC_HDL h = nullptr;
  // The session is freed again when any step fails.
  auto failed = [&](const char *call, int code) {
    int result = adapter_failed(c, fn, call, code);
    // The lock is taken after the failure is traced and recorded, so tracing never runs under
    // zpc_cs.
    ZpcLock lock;
    if (h != nullptr) ZpcSessionDone(&h);
    return result;
  };
  {
    ZpcLock lock;
    rc = ZpcSessionInit(&h);
  }
  if (rc != 0) return failed("ZpcSessionInit", rc);
  const char *partner = unquoted(c, fn, z, CPIC_ZPC_PARTNERNAME, "ZPC_PARTNERNAME");
  const char *myname = unquoted(c, fn, z, CPIC_ZPC_MYNAME, "ZPC_MYNAME");
  unsigned qop = z[CPIC_ZPC_QOP];
  // With no own name rc stays 0 from the session init, so the check below passes.
  if (myname[0] != '\0') {
    ZpcLock lock;
    rc = ZpcSetMyNameU(h, myname);
  }
  if (rc != 0) return failed("ZpcSetIdentity", rc);
  if (role == 1) {
    {
      ZpcLock lock;
      rc = ZpcSessionInitiatorU(h, 1, 0, partner);
    }
    if (rc != 0) return failed("ZpcSessionInitiator", rc);
    // The initiator sets a level only when one is given, passing it as both first and third
    // argument.
    if (qop != 0) {
      ZpcLock lock;
      rc = ZpcSetQOP(h, qop, 9, qop);
    }
    if (rc != 0) return failed("ZpcSetQOP", rc);
  } else {
    {
      ZpcLock lock;
      // The acceptor passes 8 and 9 in place of an unset level.
      rc = ZpcSetQOP(h, qop != 0 ? qop : 8, 9, qop != 0 ? qop : 9);
    }
    if (rc != 0) return failed("ZpcSetQOP", rc);
    {
      ZpcLock lock;
      rc = ZpcSessionAcceptor(h, 0);
    }
    if (rc != 0) return failed("ZpcSessionAcceptor", rc);
  }
  // Context and mode are set only after every step succeeded.
  c->zpc_ctx = h;
  c->zpc_mode = 1;
  STITrcConv(c, 2, "%s: set zpc state to ZPC_ENABLED\n", fn);
  return CM_OK;
}

int STIZpcMergePartner(unsigned char *local, const unsigned char *partner, const char *fn) {
  if (local[CPIC_ZPC_PARTNERNAME] == '\0') {
    int n = 0;
    // The partner's name is converted from net form into the local field; a failed conversion
    // leaves the local name empty.
    if (StCpyNetToUc(text_at(local, CPIC_ZPC_PARTNERNAME), &n, CPIC_ZPC_NAME_LEN + 1,
                     reinterpret_cast<const char *>(partner + CPIC_ZPC_PARTNERNAME),
                     (int)strnlen(reinterpret_cast<const char *>(partner + CPIC_ZPC_PARTNERNAME), CPIC_ZPC_NAME_LEN),
                     1, 0) != 0) {
      local[CPIC_ZPC_PARTNERNAME] = '\0';
      CPIC_ERR_SET(C_NET_CONV_ERROR, "%s: conv->zpc_data->partnername", fn);
      return C_NET_CONV_ERROR;
    }
  }
  unsigned char mode = partner[CPIC_ZPC_MODE], qop = partner[CPIC_ZPC_QOP], role = partner[CPIC_ZPC_ROLE];
  // Example: local 2 with partner 1 becomes 1; a local 0 stays 0 whatever the partner sends.
  if (local[CPIC_ZPC_MODE] == 2 && mode == 1) local[CPIC_ZPC_MODE] = 1;
  // Only privacy raises a local level: 1 or 2 would lower the acceptor's
  // defaults that a local 0 stands for.
  if (qop == ZPC_QOP_PRIVACY && qop > local[CPIC_ZPC_QOP]) local[CPIC_ZPC_QOP] = qop;
  // The partner's role is taken only when the local role is unset and the partner's is 1 or 2.
  if (local[CPIC_ZPC_ROLE] == 0 && (role == 1 || role == 2)) local[CPIC_ZPC_ROLE] = role;
  return CM_OK;
}

int STIZpcOut(const char *conv_id, CONV_PROTO *c, const unsigned char *data, int length,
              const unsigned char **wrapped, int *wrapped_length, int *rc) {
  static const char *const fn = "STIZpcOut";
  (void)conv_id;  // the gateway's own id goes into the requests
  *wrapped = nullptr;
  *wrapped_length = 0;
  // Data in the message buffer is kept aside while the exchange uses it.
  std::string saved;
  // Data lying in the message buffer would be overwritten by exchange, which writes header and
  // token there.
  bool in_buffer = c->msg_buf != nullptr && data >= reinterpret_cast<unsigned char *>(c->msg_buf) &&
                   data < reinterpret_cast<unsigned char *>(c->msg_buf) + CPIC_MSG_BUF_LEN;
  // Each round asks the adapter to wrap the same data; until it reports done, it returns a
  // handshake token, which is exchanged back and forth before the next try.
  for (int round = 0;; round++) {
    int done = 0;
    const void *frame = nullptr;
    size_t frame_length = 0;
    int zrc;
    {
      ZpcLock lock;
      zrc = ZpcProcessOutput(static_cast<ZPC_HDL>(c->zpc_ctx), data, (size_t)length, &done, &frame, &frame_length);
    }
    if (zrc != 0) return CpicAnswer(rc, adapter_failed(c, fn, "ZpcProcessOutput", zrc));
    if (done) {
      STITrcConv(c, 2, "%s: zpc_done=%d,zpc_outbuflen=%d\n", fn, done, (int)frame_length);
      STITrcConv(c, 2, "%s: recalculate send_length (%d/%d)\n", fn, length, (int)frame_length);
      *wrapped = static_cast<const unsigned char *>(frame);
      *wrapped_length = (int)frame_length;
      return CpicAnswer(rc, CM_OK);
    }
    // Rounds 0 to 16 are allowed, so ZpcProcessOutput is called at most 17 times before the
    // handshake counts as runaway.
    if (round >= kMaxRounds) {
      CPIC_ERR_SET(C_ZPC_ERROR, "handshake of more than %d rounds", kMaxRounds);
      STITrcConv(c, 1, "%s: handshake of more than %d rounds\n", fn, kMaxRounds);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    // Data is saved once and restored after each round's exchanges.
    if (in_buffer && saved.empty() && length > 0) {
      saved.assign(reinterpret_cast<const char *>(data), (size_t)length);
      STITrcConv(c, 2, "%s: save data %d\n", fn, length);
    }
    const unsigned char *token = static_cast<const unsigned char *>(frame);
    int token_length = (int)frame_length;
    // Each answer goes to ZpcProcessInput; a back token it returns is sent next, and the inner
    // loop ends when none is returned.
    while (token != nullptr && token_length > 0) {
      const unsigned char *answer = nullptr;
      int answer_length = 0;
      int x = exchange(c, fn, token, token_length, &answer, &answer_length);
      if (x != CM_OK) return CpicAnswer(rc, x);
      const void *plain = nullptr, *back = nullptr;
      size_t plain_length = 0, back_length = 0;
      {
        ZpcLock lock;
        zrc = ZpcProcessInput(static_cast<ZPC_HDL>(c->zpc_ctx), answer, (size_t)answer_length, &plain,
                              &plain_length, &back, &back_length);
      }
      if (zrc != 0) return CpicAnswer(rc, adapter_failed(c, fn, "ZpcProcessInput", zrc));
      STITrcConv(c, 2, "%s:ZpcProcessInput: zpc_rbuflen=%d,zpc_backbuflen=%d\n", fn, (int)plain_length,
                 (int)back_length);
      // Plain user data in a handshake answer is refused.
      if (plain_length > 0) {
        CPIC_ERR_SET(C_ZPC_ERROR, "user data during the Zpc handshake");
        STITrcConv(c, 1, "%s: ZpcProcessInput(zpc_rbuflen>0)\n", fn);
        return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
      }
      token = static_cast<const unsigned char *>(back);
      token_length = (int)back_length;
    }
    if (!saved.empty()) {
      // The saved bytes are written back into the message buffer that data points into.
      memcpy(const_cast<unsigned char *>(data), saved.data(), saved.size());
      STITrcConv(c, 2, "%s: restore data %d\n", fn, length);
    }
  }
}

int STIZpcIn(CONV_PROTO *c, const unsigned char *data, int length, const unsigned char **plain, int *plain_length,
             int *rc) {
  static const char *const fn = "STIZpcIn";
  *plain = nullptr;
  *plain_length = 0;
  // in starts with the received message and is replaced by each handshake answer.
  const unsigned char *in = data;
  int in_length = length;
  for (int round = 0;; round++) {
    const void *p = nullptr, *back = nullptr;
    size_t p_length = 0, back_length = 0;
    int zrc;
    {
      ZpcLock lock;
      zrc = ZpcProcessInput(static_cast<ZPC_HDL>(c->zpc_ctx), in, (size_t)in_length, &p, &p_length, &back,
                            &back_length);
    }
    if (zrc != 0) {
      int r = adapter_failed(c, fn, "ZpcProcessInput", zrc);
      if (c->trace_level >= 2) {
        DpLock();
        if (c->trace_file != nullptr) ErrTrace(c->trace_file);
        DpUnlock();
      }
      return CpicAnswer(rc, r);
    }
    STITrcConv(c, 2, "%s: ZpcProcessInput: zpc_rbuflen=%d,zpc_backbuflen=%d\n", fn, (int)p_length, (int)back_length);
    // No back token means the input is complete; the plain data may be empty.
    if (back == nullptr || back_length == 0) {
      *plain = static_cast<const unsigned char *>(p);
      *plain_length = (int)p_length;
      return CpicAnswer(rc, CM_OK);
    }
    // Data beside a token would be lost with the next adapter call.
    if (p_length > 0 || round >= kMaxRounds) {
      CPIC_ERR_SET(C_ZPC_ERROR, "%s", p_length > 0 ? "user data with a Zpc token" : "Zpc handshake runs away");
      STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_DETAIL));
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    const unsigned char *answer = nullptr;
    int answer_length = 0;
    int x = exchange(c, fn, static_cast<const unsigned char *>(back), (int)back_length, &answer, &answer_length);
    if (x != CM_OK) return CpicAnswer(rc, x);
    // An empty answer cannot carry the handshake on.
    if (answer_length == 0) {
      CPIC_ERR_SET(C_ZPC_ERROR, "no ZPC data received");
      STITrcConv(c, 1, "%s: no ZPC data received\n", fn);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    in = answer;
    in_length = answer_length;
  }
}

namespace {

// The per-conversation query calls begin alike.
CONV_PROTO *query_conv(const char *fn, const char *conv_id, int function, int *result) {
  // When no conversation is found, *result holds the code to return.
  CONV_PROTO *c = STIConvForCall(fn, conv_id, function, result);
  if (c != nullptr) STICallBanner(c, fn);
  return c;
}

// 0 when the conversation has a session to ask, else 20 (or 27) recorded.
int session_of(CONV_PROTO *c, const char *fn) {
  // A missing global block returns 27 without recording an error.
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr) return CM_RESOURCE_FAILURE_RETRY;
  // Queries need mode 1 and a session context.
  if (c->zpc_mode != 1) {
    CPIC_ERR_SET(C_ZPC_DISABLED, "", c->conv_id, g->tp_name);
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (c->zpc_ctx == nullptr) {
    CPIC_ERR_SET(C_ZPC_INV_HANDLE, "", c->conv_id);
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  return CM_OK;
}

// CPI-C up and the adapter's trace with it, for the conversions.
int conversion_up(const char *fn, const char *library) {
  // CPI-C is started on demand, since these calls have no conversation.
  if (!STIGetStarted()) {
    int src = 0;
    STInitGlobals(&src, 0, nullptr, 0);
    if (src != CM_OK) return src;
  }
  // The trace stream is read under the DP lock.
  DpLock();
  FILE *stream = cpic_tf;
  DpUnlock();
  ZpcSetTraceFile(stream);
  // No conversation traces here, and program type 0 is passed.
  return adapter_up(nullptr, fn, library, 0);
}

}  // namespace

int KUV_CMZPCMODE(const char *conv_id, unsigned char *mode, int *rc) {
  static const char *const fn = "KUV_CMZPCMODE";
  int result = 0;
  CONV_PROTO *c = query_conv(fn, conv_id, CPIC_FUNC_ZPCMODE, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (mode == nullptr) {
    STIRefuse(c, fn, "zpc_mode", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // Mode 1 reports 1 and mode 2 reports 0; any other value is a state error returned as 19.
  if (c->zpc_mode == 1 || c->zpc_mode == 2) {
    *mode = c->zpc_mode == 1 ? 1 : 0;
    STITrcConv(c, 2, "%s: zpc mode : %s\n", fn, *mode ? "ON" : "OFF");
    return CpicAnswer(rc, CM_OK);
  }
  CPIC_ERR_SET(C_ZPC_INV_STATE, "", fn, (int)c->zpc_mode);
  STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
  return CpicAnswer(rc, CM_PARAMETER_ERROR);
}

int KUV_CMZPCNAME(const char *conv_id, char *name, int capacity, int *rc) {
  static const char *const fn = "KUV_CMZPCNAME";
  int result = 0;
  CONV_PROTO *c = query_conv(fn, conv_id, CPIC_FUNC_ZPCNAME, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (name == nullptr) {
    STIRefuse(c, fn, "zpcname", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if ((result = session_of(c, fn)) != CM_OK) return CpicAnswer(rc, result);
  std::string peer;
  int zrc;
  {
    ZpcLock lock;
    const char *p = nullptr;
    // The peer name is copied while the lock is held, so the adapter's string is not read after
    // unlocking.
    zrc = ZpcGetPeerNameU(static_cast<ZPC_HDL>(c->zpc_ctx), &p);
    if (zrc == 0 && p != nullptr) peer = p;
  }
  if (zrc != 0) return CpicAnswer(rc, adapter_failed(c, fn, "ZpcGetPeerName", zrc));
  // Room for the terminator is needed: a 10-character name needs capacity 11.
  if (capacity < 0 || peer.size() + 1 > (size_t)capacity) {
    CPIC_ERR_SET(C_AREA_TOO_SMALL, "", "zpcname", fn, capacity, (int)peer.size());
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  memcpy(name, peer.c_str(), peer.size() + 1);
  STITrcConv(c, 2, "%s: ZPC Name = %s\n", fn, name);
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMACLKEY(const char *conv_id, unsigned char *key, int capacity, int *length, int *rc) {
  static const char *const fn = "KUV_CMACLKEY";
  int result = 0;
  CONV_PROTO *c = query_conv(fn, conv_id, CPIC_FUNC_ACLKEY, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (key == nullptr || length == nullptr) {
    STIRefuse(c, fn, key == nullptr ? "aclkey" : "retlen", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if ((result = session_of(c, fn)) != CM_OK) return CpicAnswer(rc, result);
  std::string k;
  int zrc;
  {
    ZpcLock lock;
    const unsigned char *p = nullptr;
    size_t n = 0;
    zrc = ZpcGetPeerAclKey(static_cast<ZPC_HDL>(c->zpc_ctx), &p, &n);
    if (zrc == 0 && p != nullptr) k.assign(reinterpret_cast<const char *>(p), n);
  }
  if (zrc != 0) return CpicAnswer(rc, adapter_failed(c, fn, "ZpcGetPeerAclKey", zrc));
  *length = (int)k.size();
  if (capacity < 0 || k.size() > (size_t)capacity) {
    CPIC_ERR_SET(C_AREA_TOO_SMALL, "", "aclkey", fn, capacity, (int)k.size());
    STITrcConv(c, 1, "%s: %s\n", fn, ErrGetFld(ERR_FLD_ERROR));
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  memcpy(key, k.data(), k.size());
  STITrcConv(c, 2, "%s: Aclkey len = %d\n", fn, *length);
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMNAMETOACLKEY(const char *library, const char *name, unsigned char *key, int capacity, int *length,
                       int *rc) {
  static const char *const fn = "KUV_CMNAMETOACLKEY";
  CpicTrcInit(1, 0, 0, 0, fn);
  CpicTrc(2, "*************** %s ***************\n", fn);
  ErrClear();
  if (key == nullptr || length == nullptr || name == nullptr) {
    // The refusal names the first null argument in the order key, length, name.
    STIRefuse(nullptr, fn, key == nullptr ? "aclkey" : length == nullptr ? "retlen" : "zpcname", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  int result = conversion_up(fn, library);
  if (result != CM_OK) return CpicAnswer(rc, result);
  size_t n = 0;
  int zrc;
  {
    ZpcLock lock;
    // A negative capacity is passed as 0.
    zrc = ZpcNameToAclKeyU_r(name, key, capacity < 0 ? 0 : (size_t)capacity, &n);
  }
  if (zrc != 0) return CpicAnswer(rc, adapter_failed(nullptr, fn, "ZpcNameToAclKeyU_r", zrc));
  *length = (int)n;
  CpicTrc(2, "%s: ZPC Name = %s\n", fn, name);
  CpicTrc(2, "%s: Aclkey len = %d\n", fn, *length);
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMACLKEYTONAME(const char *library, const unsigned char *key, int key_length, char *name, int capacity,
                       int *rc) {
  static const char *const fn = "KUV_CMACLKEYTONAME";
  CpicTrcInit(1, 0, 0, 0, fn);
  CpicTrc(2, "*************** %s ***************\n", fn);
  ErrClear();
  // This conversion needs the global block before its arguments are checked.
  if (STIGetGlob() == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_RETRY);
  if (key == nullptr || name == nullptr || key_length < 0) {
    STIRefuse(nullptr, fn, key == nullptr ? "aclkey" : name == nullptr ? "zpcname" : "aclkey_length", "%s",
              key_length < 0 ? std::to_string(key_length).c_str() : "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  int result = conversion_up(fn, library);
  if (result != CM_OK) return CpicAnswer(rc, result);
  int zrc;
  {
    ZpcLock lock;
    // A negative capacity is passed as 0; the key length was checked non-negative above.
    zrc = ZpcAclKeyToNameU_r(key, (size_t)key_length, name, capacity < 0 ? 0 : (size_t)capacity);
  }
  if (zrc != 0) return CpicAnswer(rc, adapter_failed(nullptr, fn, "ZpcAclKeyToNameU_r", zrc));
  CpicTrc(2, "%s: ZPC Name = %s\n", fn, name);
  CpicTrc(2, "%s: Aclkey len = %d\n", fn, key_length);
  return CpicAnswer(rc, CM_OK);
}
