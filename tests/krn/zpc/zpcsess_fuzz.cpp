#include "tests/krn/zpc/zpcsess_fuzz.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/dptrc/dptrc.h"
#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxpar.h"
#include "tests/krn/zpc/zpctm.h"

namespace zpctest {

namespace {

// Input layout: one byte choosing the mechanism's script and the starting
// state, then operations of one byte each with their operands:
//   0 raw frame:   length byte, bytes
//   1 made frame:  type, flags (2), token choice, data choice, entry 0
//                  choice, mechanism choice, version
//   2 a block:     length choice
//   3 ZpcRefreshContext
//   4 lifetimes:   context choice, credential choice
//   5 export and import of the session
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string bytes(size_t k) {
    k = k < n ? k : n;
    std::string s(reinterpret_cast<const char *>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

void *tm_lib = nullptr;
zpctm_set_f tm_set = nullptr;
zpctm_reset_f tm_reset = nullptr;
gss_wrap_f tm_wrap = nullptr;
gss_get_mic_f tm_mic = nullptr;

bool up() {
  static bool done = false, ok = false;
  if (done) return ok;
  done = true;
  ntf = fopen("/dev/null", "w");
  ct_level = 0;
  setenv("ZPC_LIB", ZPCTM_LIB_PLAIN, 1);
  int avail = 0;
  if (ZpcInit(0, nullptr, &avail, nullptr) != 0 || !avail) return false;
  tm_lib = dlopen(ZPCTM_LIB_PLAIN, RTLD_LAZY | RTLD_NOLOAD);
  if (tm_lib == nullptr) return false;
  tm_set = reinterpret_cast<zpctm_set_f>(dlsym(tm_lib, ZPCTM_CONTROL));
  tm_reset = reinterpret_cast<zpctm_reset_f>(dlsym(tm_lib, ZPCTM_RESET));
  tm_wrap = reinterpret_cast<gss_wrap_f>(dlsym(tm_lib, "gss_wrap"));
  tm_mic = reinterpret_cast<gss_get_mic_f>(dlsym(tm_lib, "gss_get_mic"));
  ok = tm_set != nullptr && tm_reset != nullptr && tm_wrap != nullptr && tm_mic != nullptr;
  return ok;
}

std::string out_frame(ZPC_HDL h, const std::string &block, int *rc) {
  int done = 0;
  const void *f = nullptr;
  size_t n = 0;
  *rc = ZpcProcessOutput(h, block.data(), block.size(), &done, &f, &n);
  return f != nullptr ? std::string(static_cast<const char *>(f), n) : std::string();
}

std::string in_frame(ZPC_HDL h, const std::string &frame, int *rc) {
  const void *d = nullptr, *b = nullptr;
  size_t dn = 0, bn = 0;
  *rc = ZpcProcessInput(h, frame.data(), frame.size(), &d, &dn, &b, &bn);
  return b != nullptr ? std::string(static_cast<const char *>(b), bn) : std::string();
}

// Carries frames between the two until neither has one to send.
void exchange(ZPC_HDL from, ZPC_HDL to, std::string frame) {
  for (int i = 0; i < 12 && !frame.empty(); ++i) {
    int rc = 0;
    frame = in_frame(to, frame, &rc);
    std::swap(from, to);
  }
}

std::string tm_token(int choice) {
  static const char *const fixed[] = {"", "I1:tmuser@ZPCTEST", "I2:tmuser@ZPCTEST", "A1:tmuser@ZPCTEST",
                                      "A2:x", "I9", "garbage"};
  if (choice < 7) return fixed[choice];
  gss_buffer_desc in = {3, const_cast<char *>("abc")};
  gss_buffer_desc out = {0, nullptr};
  OM_uint32 minor = 0;
  int conf = 0;
  if (choice == 7)
    tm_wrap(&minor, nullptr, 1, 0, &in, &conf, &out);
  else
    tm_mic(&minor, nullptr, 0, &in, &out);
  std::string s(static_cast<const char *>(out.value), out.length);
  free(out.value);
  return s;
}

std::string made_frame(Reader &r, const std::string &own_key) {
  unsigned type = r.byte() % 16;
  unsigned flags = r.byte() << 8;
  flags |= r.byte();
  std::string token = tm_token(r.byte() % 9);
  static const char *const datas[] = {"", "abc", "Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2"};
  std::string data = datas[r.byte() % 3];
  unsigned ext_choice = r.byte() % 4;
  unsigned mech = r.byte() % 4 == 0 ? 77 : 2;
  unsigned version = r.byte() % 8;
  ZPC_HDL_DESC peer = {};
  peer.eyecatcher = ZPC_EYECATCHER;
  peer.mech_id = mech;
  std::string key = ext_choice == 1 ? own_key : ext_choice == 2 ? std::string("\x00\x02\x04\x01", 4) : "";
  ZPC_EXT_ENTRY ext[ZPC_FRAME_EXT_ENTRIES] = {};
  if (ext_choice != 0) {
    ext[ZPC_EXT_ACLKEY].data = reinterpret_cast<const unsigned char *>(key.data());
    ext[ZPC_EXT_ACLKEY].length = static_cast<uint16_t>(key.size());
  }
  if (type == ZPC_FR_ERROR) {
    static const unsigned char code[2] = {0, 0x28};
    ext[ZPC_EXT_ERRCODE].data = code;
    ext[ZPC_EXT_ERRCODE].length = 2;
  }
  gss_buffer_desc t = {token.size(), const_cast<char *>(token.data())};
  gss_buffer_desc d = {data.size(), const_cast<char *>(data.data())};
  ZPC_BUFFER out = {};
  std::string frame;
  if (ZpcPMakeFrame(&peer, token.empty() ? nullptr : &t, data.empty() ? nullptr : &d, type, flags, ext, &out) == 0) {
    frame.assign(reinterpret_cast<char *>(out.data), out.length);
    frame[9] = static_cast<char>(version);
  }
  ZpcPFreeBuffer(&out);
  return frame.empty() ? std::string("ZPCFRAME") : frame;
}

bool initiator_state(uint32_t s) {
  return s == ZPC_ST_DO_INITIATE || s == ZPC_ST_DO_INI_REFR || s == ZPC_ST_INITIATING || s == ZPC_ST_INI_REFR ||
         s == ZPC_ST_ESTABLISHED || s == ZPC_ST_DEAD || s == ZPC_ST_ERROR;
}

bool acceptor_state(uint32_t s) {
  return s == ZPC_ST_DO_ACCEPT || s == ZPC_ST_DO_ACC_REFR || s == ZPC_ST_ACCEPTING || s == ZPC_ST_ACC_REFR ||
         s == ZPC_ST_ESTABLISHED || s == ZPC_ST_DEAD || s == ZPC_ST_ERROR;
}

// The moves a single step may make.
bool allowed(uint32_t from, uint32_t to) {
  if (from == to || to == ZPC_ST_ERROR || to == ZPC_ST_DEAD) return from != ZPC_ST_DEAD || to == ZPC_ST_DEAD;
  switch (from) {
  case ZPC_ST_UNDECIDED: return to == ZPC_ST_DO_ACCEPT || to == ZPC_ST_ACCEPTING || to == ZPC_ST_ESTABLISHED;
  case ZPC_ST_DO_INITIATE: return to == ZPC_ST_INITIATING || to == ZPC_ST_ESTABLISHED;
  case ZPC_ST_DO_ACCEPT: return to == ZPC_ST_ACCEPTING || to == ZPC_ST_ESTABLISHED;
  case ZPC_ST_DO_INI_REFR: return to == ZPC_ST_INI_REFR || to == ZPC_ST_ESTABLISHED || to == ZPC_ST_INITIATING;
  case ZPC_ST_DO_ACC_REFR:
    return to == ZPC_ST_ACC_REFR || to == ZPC_ST_ESTABLISHED || to == ZPC_ST_DO_ACCEPT;
  case ZPC_ST_INITIATING: return to == ZPC_ST_ESTABLISHED;
  case ZPC_ST_ACCEPTING: return to == ZPC_ST_ESTABLISHED || to == ZPC_ST_DO_ACCEPT;
  case ZPC_ST_INI_REFR: return to == ZPC_ST_ESTABLISHED || to == ZPC_ST_INITIATING;
  case ZPC_ST_ACC_REFR: return to == ZPC_ST_ESTABLISHED || to == ZPC_ST_DO_ACCEPT;
  case ZPC_ST_ESTABLISHED:
    return to == ZPC_ST_DO_ACC_REFR || to == ZPC_ST_INI_REFR || to == ZPC_ST_ACC_REFR || to == ZPC_ST_INITIATING ||
           to == ZPC_ST_DO_ACCEPT;
  case ZPC_ST_ERROR: return to == ZPC_ST_INITIATING || to == ZPC_ST_ESTABLISHED || to == ZPC_ST_INI_REFR;
  default: return false;
  }
}

std::string check(ZPC_HDL h, uint32_t before, bool acceptor, const char *op) {
  uint32_t s = h->state;
  std::string where = std::string(op) + ": " + ZpcIStateName(before) + " -> " + ZpcIStateName(s);
  if (h->eyecatcher != ZPC_EYECATCHER) return where + ": record damaged";
  if (!allowed(before, s)) return where + ": not a transition of the state machine";
  if (!(acceptor ? acceptor_state(s) : initiator_state(s))) return where + ": state of the other role";
  if (h->role != (acceptor ? static_cast<uint32_t>(ZPC_ROLE_ACCEPT) : static_cast<uint32_t>(ZPC_ROLE_INITIATE)))
    return where + ": role changed";
  if (h->qop_use > 3 || h->qop_min > 3 || h->qop_max > 3) return where + ": level out of range";
  if (h->frame.length > h->frame.capacity) return where + ": frame buffer overrun";
  return "";
}

} // namespace

std::string ZpcSessionFuzzOne(const uint8_t *data, size_t size) {
  if (!up()) return "the test mechanism did not come up";
  Reader r{data, size};
  uint8_t setup = r.byte();
  tm_reset();
  if (setup & 0x10) tm_set("rounds", 2);
  if (setup & 0x20) tm_set("one_step", 1);
  ZPC_HDL i = nullptr, a = nullptr;
  ZpcSessionInit(&i);
  ZpcSessionInit(&a);
  ZpcSetMyName(a, "p:acc@ZPCTEST");
  // With bit 0x40 the initiator names another target: its handshake ends
  // in an error notice.
  const char *target = (setup & 0x40) != 0 ? "p:other@ZPCTEST" : "p:acc@ZPCTEST";
  if (ZpcSessionInitiator(i, 1, 0, target) != 0 || ZpcSessionAcceptor(a, 0) != 0) {
    ZpcSessionDone(&i);
    ZpcSessionDone(&a);
    return "sessions did not start";
  }
  int rc = 0;
  unsigned start = setup % 8;
  switch (start) {
  case 0: // before the handshake
  case 1:
    break;
  case 2: // the handshake under way
  case 3: {
    std::string init = out_frame(i, "x", &rc);
    if (start == 3) in_frame(a, init, &rc);
    break;
  }
  case 4: // established, or failed
  case 5:
    exchange(i, a, out_frame(i, "x", &rc));
    break;
  case 6: // the acceptor asked for a refresh
    exchange(i, a, out_frame(i, "x", &rc));
    ZpcRefreshContext(a);
    out_frame(a, "y", &rc);
    break;
  case 7: // the initiator refreshing
    exchange(i, a, out_frame(i, "x", &rc));
    ZpcRefreshContext(i);
    out_frame(i, "y", &rc);
    break;
  }
  bool acceptor = start % 2 == 1;
  ZPC_HDL h = acceptor ? a : i;
  std::string own_key = a->me.aclkey != nullptr ? std::string(reinterpret_cast<char *>(a->me.aclkey), a->me.aclkey_len)
                                                : std::string();
  std::string failure;
  for (int step = 0; step < 64 && r.n > 0 && failure.empty(); ++step) {
    uint32_t before = h->state;
    uint8_t op = r.byte() % 6;
    const char *name = "";
    switch (op) {
    case 0:
      name = "raw frame";
      in_frame(h, r.bytes(r.byte()), &rc);
      break;
    case 1:
      name = "frame";
      in_frame(h, made_frame(r, own_key), &rc);
      break;
    case 2: {
      name = "block";
      static const size_t lengths[] = {0, 1, 5, 3000};
      out_frame(h, std::string(lengths[r.byte() % 4], 'd'), &rc);
      break;
    }
    case 3:
      name = "refresh";
      ZpcRefreshContext(h);
      break;
    case 4: {
      name = "lifetimes";
      static const long times[] = {3600, 500, 100, 0, static_cast<long>(GSS_C_INDEFINITE)};
      tm_set("context_time", times[r.byte() % 5]);
      tm_set("cred_time", times[r.byte() % 5]);
      break;
    }
    case 5: {
      name = "export";
      const void *block = nullptr;
      size_t length = 0;
      int fixed = 0;
      ZPC_HDL moving = h;
      if (ZpcExportContext(&moving, &block, &length, &fixed) == 0) {
        std::string copy(static_cast<const char *>(block), length);
        ZPC_HDL back = nullptr;
        (acceptor ? a : i) = nullptr;
        if (moving != nullptr) {
          failure = "export kept the handle";
        } else if (ZpcImportContext(copy.data(), copy.size(), &back) != 0) {
          if (back != nullptr) failure = "failed import handed out a session";
          r.n = 0; // the session is gone: the run ends
        } else {
          h = back;
          (acceptor ? a : i) = back;
        }
        if (back == nullptr) {
          ZpcSessionDone(&i);
          ZpcSessionDone(&a);
          return failure;
        }      } else if (moving != h || fixed != 1) {
        failure = "failed export did not keep the session";
      }
      break;
    }
    }
    if (failure.empty()) failure = check(h, before, acceptor, name);
  }
  ZpcSessionDone(&i);
  ZpcSessionDone(&a);
  return failure;
}

} // namespace zpctest
