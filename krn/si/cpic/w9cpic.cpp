// The conversation table: slots, claiming and reset, search by id, locally
// unique ids, the per-thread record, distributed-trace blocks and the
// default I/O of a conversation.
#include "krn/si/cpic/w9cpic.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpicattach.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "krn/zpc/zpcxx.h"

// The table of conversation records. STIAllocConvMem creates it, STIGrowConvMem enlarges it with
// realloc, and STIFreeConvMem frees it. Because realloc may move the block, a CONV_PROTO pointer
// held across a grow can point at freed memory.
CONV_PROTO *conv_proto = nullptr;
// Number of slots, or -1 while no table exists. cpic_curr_conv counts slots in use and
// cpic_peak_conv holds its high-water mark; both are 0 after allocation and -1 after
// STIFreeConvMem.
int cpic_max_conv = -1;
int cpic_curr_conv = -1;
int cpic_peak_conv = -1;
THR_CS conv_proto_cs;

int cpic_connect_timeout = 60000;
int cpic_timeout = -1;
// A non-zero value makes each reset slot start in BUFFER_EMPTY; zero makes it start in
// BUFFER_DISABLED.
int cpic_buffering = 1;
int cpic_trace_raw = 0;
int cpic_trace_appchdr = 0;
int cpic_ping = 0;
int cpic_ping_reply = 0;
int cpic_ping_timeout = 50;
int cpic_select_check_timeout = 2;
unsigned char cpic_dt_version = 1;
// Eight bytes padded with spaces and no terminator. They are copied by memcpy of the field size
// only, never used as a C string.
char cpic_creator_id[8] = {'C', 'P', 'I', 'C', ' ', ' ', ' ', ' '};
unsigned char cpic_root_id[16];
// Fallback source of new conversation ids. STIGenerateNewConvId advances it and wraps it from
// 99999999 back to 1, so it always fits eight decimal digits.
int conv_id_counter = 0;
NI_NODEADDR outgoing_adapter;

namespace {

// Created lazily by STIGlobKeyCreate on the first STIGetGlob call. It stays THR_KEY_INIT until
// then, and STIGlobKeyDelete and CpicFreeGlob test for that value.
THR_KEY cpic_glob_key = THR_KEY_INIT;

void no_memory(int line, size_t size, int err_no) {
  ErrSetSys(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, line, 0, CpicErrDescr(C_NO_MEM), C_NO_MEM, "",
            "malloc", err_no, (int)size);
  CpicTrcErr(__FILE__, line, "no memory available (%d bytes)", (int)size);
}

// Step 2 of a reset: defaults over a zeroed record.
void set_defaults(CONV_PROTO *c, unsigned slot) {
  // Zeroing also clears every heap pointer without freeing it, so callers must free them first, as
  // STIInitConvProto does. The slot number is restored from the argument because the memset wipes
  // it.
  memset(c, 0, sizeof *c);
  c->slot = slot;
  c->gw_hdr_version = 6;
  // Ids are blank-filled rather than zeroed. Free slots therefore hold blank ids, but searches
  // still skip them because in_use is 0.
  memset(c->conv_id, ' ', CONV_ID_LEN);
  memset(c->gw_conv_id, ' ', CONV_ID_LEN);
  c->conn_idx = -1;
  c->read_hdl = -1;
  c->write_hdl = -1;
  c->reg_hook = -1;
  c->connect_timeout = cpic_connect_timeout;
  c->buffer_state = cpic_buffering ? BUFFER_EMPTY : BUFFER_DISABLED;
  c->zpc_mode = 2;
  c->trace_raw = cpic_trace_raw;
  c->trace_appchdr = cpic_trace_appchdr;
  c->ping = (unsigned char)cpic_ping;
  c->ping_reply = cpic_ping_reply;
  c->ping_timeout = cpic_ping_timeout;
  c->last_activity = time(nullptr);
}

// Checks an id against both the local and the gateway id of every slot in use.
// STIGenerateNewConvId calls it while holding ConvLock.
bool id_in_use(const char *id) {
  for (int i = 0; i < cpic_max_conv; i++) {
    const CONV_PROTO &c = conv_proto[i];
    if (c.in_use && (memcmp(c.conv_id, id, CONV_ID_LEN) == 0 || memcmp(c.gw_conv_id, id, CONV_ID_LEN) == 0))
      return true;
  }
  return false;
}

// Indexed by buffer state number; a state of 8 or more is printed as its decimal by
// STICpicBufferStateText.
constexpr const char *kBufferStates[] = {"BUFFER_DISABLED", "BUFFER_EMPTY", "BUFFER_DEACT",  "BUFFER_DATA2",
                                         "BUFFER_FLUSH",    "BUFFER_DATA",  "BUFFER_LISTEN", "BUFFER_LISTEN3"};

} // namespace

void STIZpcSessionDone(CONV_PROTO *conv, const char *fn) {
  if (conv->zpc_ctx == nullptr) return;
  ZPC_HDL h = static_cast<ZPC_HDL>(conv->zpc_ctx);
  // ZpcSessionDone runs under zpc_cs. The context is cleared even when it fails, so a later reset
  // never ends the same session twice.
  ThrCSLock(&zpc_cs);
  int rc = ZpcSessionDone(&h);
  ThrCSUnlock(&zpc_cs);
  conv->zpc_ctx = nullptr;
  if (rc != 0) {
    char name[128];
    ZpcErrSet(rc);
    CpicTrc(1, "%s: ZpcSessionDone (%s)\n", fn, ZpcErrorNameU_r(rc, name, sizeof name));
  }
}

// Frees every heap field of the slot and restores the defaults. A release value of non-zero also
// gives the slot back to cpic_curr_conv, which STIFreeConvMem avoids by passing 0 because it
// resets all counters itself.
void STIInitConvProto(CONV_PROTO *conv, int release) {
  // Outside the table's lock: the adapter's own locks come first elsewhere.
  STIZpcSessionDone(conv, "STIInitConvProto");
  ConvLock lock;
  free(conv->msg_buf);
  free(conv->gw_host);
  free(conv->gw_serv);
  free(conv->dest);
  free(conv->zpc_data);
  free(conv->reg_prog_text);
  free(conv->dt);
  set_defaults(conv, conv->slot);
  if (release)
    cpic_curr_conv--;
}

// A second call keeps the existing table. It returns CM_OK only if the table already has at least
// count slots, and CM_RESOURCE_FAILURE_RETRY otherwise. A count below 1 is raised to 1.
int STIAllocConvMem(int count) {
  ConvLock lock;
  if (conv_proto != nullptr)
    return cpic_max_conv >= count ? CM_OK : CM_RESOURCE_FAILURE_RETRY;
  if (count < 1)
    count = 1;
  size_t size = sizeof(CONV_PROTO) * (size_t)count;
  CONV_PROTO *table = static_cast<CONV_PROTO *>(malloc(size));
  if (table == nullptr) {
    no_memory(__LINE__, size, errno);
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  for (int i = 0; i < count; i++)
    set_defaults(&table[i], (unsigned)i);
  conv_proto = table;
  cpic_max_conv = count;
  cpic_curr_conv = 0;
  cpic_peak_conv = 0;
  return CM_OK;
}

// *old receives the previous size before any return. The table never shrinks, and on failure
// realloc leaves the old table and cpic_max_conv unchanged.
int STIGrowConvMem(int count, int *old) {
  ConvLock lock;
  *old = cpic_max_conv;
  if (conv_proto == nullptr || count <= cpic_max_conv)
    return CM_OK;
  size_t size = sizeof(CONV_PROTO) * (size_t)count;
  CONV_PROTO *table = static_cast<CONV_PROTO *>(realloc(conv_proto, size));
  if (table == nullptr) {
    ErrSetSys(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, 0, CpicErrDescr(C_NO_MEM), C_NO_MEM, "",
              "realloc", errno, (int)size);
    return CM_UNSUCCESSFUL;
  }
  // Only the new slots from the old size upward get defaults. Existing slots keep their state and
  // their index numbers.
  for (int i = cpic_max_conv; i < count; i++)
    set_defaults(&table[i], (unsigned)i);
  conv_proto = table;
  cpic_max_conv = count;
  return CM_OK;
}

void STIFreeConvMem(void) {
  ConvLock lock;
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++)
    STIInitConvProto(&conv_proto[i], 0);
  free(conv_proto);
  conv_proto = nullptr;
  cpic_max_conv = cpic_curr_conv = cpic_peak_conv = -1;
}

int STIGlobKeyCreate(void) {
  // Every search asks for the record: the key is made once, then only read.
  if (__atomic_load_n(&cpic_glob_key, __ATOMIC_ACQUIRE) != THR_KEY_INIT)
    return 0;
  THR_RC krc = ThrKeyGet(&cpic_glob_key, CpicFreeGlob);
  return krc == THR_RC_EXISTS ? 0 : (int)krc;
}

// Returns the calling thread's record, creating it zero-filled on first use. curr_conv -1 means no
// slot is remembered yet.
CPIC_GLOB *STIGetGlob(void) {
  CpicAttachNow();
  if (STIGlobKeyCreate() != 0) {
    no_memory(__LINE__, sizeof(CPIC_GLOB), 0);
    return nullptr;
  }
  CPIC_GLOB *g = static_cast<CPIC_GLOB *>(ThrKeyVarGet(&cpic_glob_key));
  if (g != nullptr)
    return g;
  g = static_cast<CPIC_GLOB *>(calloc(1, sizeof *g));
  if (g == nullptr || ThrKeyVarSet(&cpic_glob_key, g) != 0) {
    int err = errno;
    free(g);
    no_memory(__LINE__, sizeof(CPIC_GLOB), err);
    return nullptr;
  }
  g->curr_conv = -1;
  return g;
}

void STIGlobKeyDelete(void) {
  if (cpic_glob_key != THR_KEY_INIT) ThrKeyDel(&cpic_glob_key);
}

// A non-null argument is the value passed at thread exit, which is freed directly. A null argument
// frees the calling thread's record and clears the key slot, so a later STIGetGlob allocates a
// fresh one.
void CpicFreeGlob(void *glob) {
  if (glob != nullptr) {
    free(glob);
    return;
  }
  if (cpic_glob_key == THR_KEY_INIT)
    return;
  free(ThrKeyVarGet(&cpic_glob_key));
  ThrKeyVarSet(&cpic_glob_key, nullptr);
}

int STIGetNewConv(const char *caller, int *slot) {
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr)
    return CM_RESOURCE_FAILURE_RETRY;
  CONV_PROTO *c = nullptr;
  {
    ConvLock lock;
    // Claiming happens under ConvLock so two threads cannot take the same free slot. The buffers
    // below are allocated after the lock is released.
    for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++) {
      if (!conv_proto[i].in_use) {
        c = &conv_proto[i];
        break;
      }
    }
    if (c == nullptr) {
      // Without a table cpic_max_conv is -1, so 0 is reported as the limit.
      CPIC_ERR_SET(C_MAX_CONV, "", cpic_max_conv < 0 ? 0 : cpic_max_conv);
      CpicTrcErr(__FILE__, __LINE__, "%s: max no of %d conversations exceeded", caller, cpic_max_conv);
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    c->in_use = 1;
    g->curr_conv = (int)c->slot;
    if (++cpic_curr_conv > cpic_peak_conv)
      cpic_peak_conv = cpic_curr_conv;
  }
  c->zpc_data = static_cast<unsigned char *>(calloc(1, CPIC_ZPC_DATA_LEN));
  c->dt = static_cast<CPIC_DT *>(calloc(1, sizeof(CPIC_DT)));
  if (c->zpc_data == nullptr || c->dt == nullptr) {
    no_memory(__LINE__, c->zpc_data == nullptr ? CPIC_ZPC_DATA_LEN : sizeof(CPIC_DT), errno);
    // Releases the half-built slot, including the decrement of cpic_curr_conv, and clears the
    // thread's remembered slot.
    STIInitConvProto(c, 1);
    g->curr_conv = -1;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // The default Zpc record: marker, mode 2 (from the environment), role 1
  // (initiator).
  c->zpc_data[0] = 1;
  c->zpc_data[773] = 2;
  c->zpc_data[775] = 1;
  DpLock();
  c->trace_level = cpic_tl;
  c->trace_file = cpic_tf;
  DpUnlock();
  c->connect_timeout = cpic_connect_timeout;
  c->timeout = cpic_timeout;
  time_t now = time(nullptr);
  c->created = c->last_send = c->select_request_time = c->last_activity = now;
  c->ping = (unsigned char)cpic_ping;
  c->ping_reply = cpic_ping_reply;
  c->ping_timeout = cpic_ping_timeout;
  c->select_status = 0;
  c->read_func = STINiRead;
  c->read_func_name = "STINiRead";
  c->write_func = STINiWrite;
  c->write_func_name = "STINiWrite";
  c->close_func = STINiCloseHandle;
  c->close_func_name = "STINiCloseHandle";
  char state[64];
  CpicTrc(2, "%s: new buffer state = %s\n", caller, STICpicBufferStateText(c->buffer_state, state));
  *slot = (int)c->slot;
  return CM_OK;
}

CONV_PROTO *STISearchConv(const char *conv_id, int report, int gw_id_too) {
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr || conv_id == nullptr || conv_proto == nullptr)
    return nullptr;
  // Fast path through the slot this thread used last. Only a local-id match found by the full scan
  // updates curr_conv, so a gateway-id match does not change the remembered slot.
  if (g->curr_conv >= 0 && g->curr_conv < cpic_max_conv) {
    CONV_PROTO *c = &conv_proto[g->curr_conv];
    if (c->in_use) {
      if (memcmp(c->conv_id, conv_id, CONV_ID_LEN) == 0) {
        CpicTrc(3, "%s: found conv without search\n", "STISearchConv");
        return c;
      }
      if (gw_id_too && memcmp(c->gw_conv_id, conv_id, CONV_ID_LEN) == 0) {
        CpicTrc(3, "%s: found gwy conv without search\n", "STISearchConv");
        return c;
      }
    }
  }
  for (int i = 0; i < cpic_max_conv; i++) {
    CONV_PROTO *c = &conv_proto[i];
    if (c->in_use && memcmp(c->conv_id, conv_id, CONV_ID_LEN) == 0) {
      if (!gw_id_too)
        g->curr_conv = i;
      return c;
    }
  }
  if (gw_id_too) {
    for (int i = 0; i < cpic_max_conv; i++) {
      CONV_PROTO *c = &conv_proto[i];
      if (c->in_use && memcmp(c->gw_conv_id, conv_id, CONV_ID_LEN) == 0)
        return c;
    }
  }
  if (report) {
    CPIC_ERR_SET(C_NO_CONV, "", StConvNetToUc(conv_id, CONV_ID_LEN, 0, 0));
    CpicTrcErr(__FILE__, __LINE__, "%s: no conversation found with id %.8s", "STISearchConv", conv_id);
  }
  return nullptr;
}

// Derives a free local id from the gateway id by incrementing one position at a time, up to ten
// steps per position, with '9' wrapping to '0'. For example, "12345678" first tries "22345678". If
// every variant is in use, it falls back to the zero-padded counter, such as "00000042".
void STIGenerateNewConvId(CONV_PROTO *conv) {
  char id[16];
  {
    ConvLock lock;
    memcpy(id, conv->gw_conv_id, CONV_ID_LEN);
    id[CONV_ID_LEN] = '\0';
    bool found = false;
    for (int pos = 0; pos < CONV_ID_LEN && !found; pos++) {
      for (int step = 0; step < 10 && !found; step++) {
        int next = (unsigned char)id[pos] + 1;
        id[pos] = next > '9' ? '0' : (char)next;
        found = !id_in_use(id);
      }
    }
    while (!found) {
      if (++conv_id_counter > 99999999)
        conv_id_counter = 1;
      snprintf(id, sizeof id, "%08d", conv_id_counter);
      found = !id_in_use(id);
    }
    memcpy(conv->conv_id, id, CONV_ID_LEN);
  }
  CpicTrc(2, "%s: generate new conversation id %.8s => %.8s\n", "STIGenerateNewConvId", conv->gw_conv_id, id);
}

void STICreateDt(const char *caller, const DISTRIBUTED_TRACING_1 *dt, CONV_PROTO *conv) {
  CPIC_DT *b = conv->dt;
  if (b == nullptr)
    return;
  if (dt != nullptr) {
    b->version = dt->version;
    int n = 0;
    UtilCpyUcToNet(b->creator_id, &n, sizeof b->creator_id, dt->creator_id,
                   (int)strnlen(dt->creator_id, sizeof dt->creator_id), 0, 0);
    memcpy(b->root_id, dt->root_id, sizeof b->root_id);
    memcpy(b->connection_id, dt->connection_id, sizeof b->connection_id);
    KuvPutBe32(b->counter, dt->counter);
    CpicTrc(3, "%s: dt structure copied\n", caller);
    return;
  }
  b->version = cpic_dt_version;
  memcpy(b->creator_id, cpic_creator_id, sizeof b->creator_id);
  memcpy(b->root_id, cpic_root_id, sizeof b->root_id);
  char hex[17];
  unsigned now = (unsigned)time(nullptr);
  // The current time is written twice as eight hex digits; for example, 0x5A97A000 gives
  // "5A97A0005A97A000", which is then copied by field size.
  snprintf(hex, sizeof hex, "%08X%08X", now, now);
  memcpy(b->connection_id, hex, sizeof b->connection_id);
  KuvPutBe32(b->counter, 1);
  CpicTrc(3, "%s: dt structure created\n", caller);
}

// The buffer must hold 64 bytes, the bound used by both snprintf calls.
const char *STICpicBufferStateText(unsigned state, char *buffer) {
  if (buffer == nullptr)
    return "";
  if (state < sizeof kBufferStates / sizeof kBufferStates[0])
    snprintf(buffer, 64, "%s", kBufferStates[state]);
  else
    snprintf(buffer, 64, "%u", state);
  return buffer;
}

int STISetLocalAddr(void) {
  static const NI_NODEADDR zero = {};
  // An all-zero or any-address adapter means none was configured, so no local address is set.
  if (memcmp(&outgoing_adapter, &zero, sizeof zero) == 0 ||
      memcmp(&outgoing_adapter, &NI_ADDR_ANY_INIT, sizeof outgoing_adapter) == 0) {
    CpicTrc(3, "%s: still initial\n", "STISetLocalAddr");
    return CM_OK;
  }
  NI_PARAM_DATA p = {};
  p.param = NIP_LOCAL_ADDR;
  p.datatype = NI_DT_NODEADDR;
  p.value.nodeaddr_val = outgoing_adapter;
  int rc = NiSetParamEx(&p);
  if (rc != 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: NiSetParamEx(NIP_LOCAL_ADDR) failed (rc=%d)", "STISetLocalAddr", rc);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  return CM_OK;
}

namespace {

// One NI read or write of the default functions with its trace lines.
template <class Call>
int traced_io(const char *me, const char *counted, int nihdl, void *buffer, int length, int timeout, int *done,
              Call call) {
  CpicTrc(3, "%s(%d,%p,%d,%d)\n", me, nihdl, buffer, length, timeout);
  int n = 0;
  int rc = call(&n);
  // The count is stored even when the call fails, so the caller sees any partial transfer.
  if (done != nullptr)
    *done = n;
  if (rc == 0)
    CpicTrc(3, "%s ok, %s = %d\n", me, counted, n);
  else
    CpicTrc(2, "%s (%s)\n", me, NiErrStr(rc));
  return rc;
}

} // namespace

int STINiRead(int nihdl, void *buffer, int length, int timeout, int *done, unsigned slot) {
  return traced_io("STINiRead", "readlen", nihdl, buffer, length, timeout, done,
                   [&](int *n) { return NiRead(nihdl, buffer, length, timeout, n); });
}

int STINiWrite(int nihdl, void *buffer, int length, int timeout, int *done, unsigned slot) {
  return traced_io("STINiWrite", "written", nihdl, buffer, length, timeout, done,
                   [&](int *n) { return NiWrite(nihdl, buffer, length, timeout, n); });
}

// No conversation is in select mode yet (that needs the wake-up server's
// select set), so the handle is always closed here.
int STINiCloseHandle(int nihdl, unsigned slot) {
  const char *me = "STINiCloseHandle";
  if (nihdl == -1) {
    CpicTrc(3, "%s: invalid handle\n", me);
    return 0;
  }
  // A handle in the select set is closed only by the listening thread,
  // which owns the set.
  CONV_PROTO *c = conv_proto != nullptr && slot < (unsigned)cpic_max_conv ? &conv_proto[slot] : nullptr;
  // A handle is passed to STISelDelete only when its slot is in select mode and the select set is
  // initialized; otherwise NiCloseHandle closes it directly.
  bool posted = c != nullptr && c->select_mode && __atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE);
  int rc = posted ? STISelDelete(c, nihdl) : NiCloseHandle(nihdl);
  if (rc == 0)
    CpicTrc(3, "%s: handle %d ok\n", me, nihdl);
  else
    CpicTrc(2, "%s: handle %d (%s)\n", me, nihdl, NiErrStr(rc));
  return rc;
}
