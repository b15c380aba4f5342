/*
 * Builds, reads and executes administration blocks: a header (eyecatcher, version, type, and
 * record size and count as 11-byte decimal fields) followed by fixed-size records. AdWriteRec
 * builds a request in a thread-local request area and starts each new block with a
 * self-identification record. AdReadRec walks a received block one record at a time. ExecBlk
 * copies a request into the same request area, runs each record's handler and writes the replies
 * into a thread-local reply area. Records pass between internal and external layout through
 * per-opcode converters. The handler table is guarded by a mutex, and the buffer size change bumps
 * a generation that makes every thread reallocate its areas.
 */
#include "krn/ad/adxx.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "base/dptrc/dptrc.h"
#include "krn/ad/adxxcvt.h"
#include "krn/ivra/runt/yxcglob.h"
#include "krn/rscp/rscpsce8.h"

// Set to 1 only while ExecBlk converts a reply record for a foreign client, and reset right after,
// so a converter can tell which encoding the reply is for.
thread_local unsigned char ad_client_is_ex = 0;

// DpLock is held around the write so that lines from several threads do not interleave.
void AdTrc(int level, const char *fmt, ...) {
  if (ct_level < level)
    return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  DpTrcVar(tf, fmt, ap);
  DpUnlock();
  va_end(ap);
}

namespace {

constexpr char kModuleFile[] = "krn/ad/adxx";

#define AD_TRC_ERR(...) DpTrcErrAt(tf, kModuleFile, __LINE__, __VA_ARGS__)

#define Trc AdTrc

// Sizes of the scratch areas, raised once for long messages.
std::atomic<int> ad_max_recs{AD_MAX_RECS};
// Header plus the maximum record count times the record size.
std::atomic<int> ad_scratch_len{AD_HDR_LEN + AD_MAX_RECS * AD_REC_LEN};
// Bumped when the sizes change, so that each thread allocates its areas anew.
std::atomic<int> ad_scratch_generation{0};

// A thread's blocks: the request being built, the executor's reply, and the
// reader's place in a received block with the record it hands out.
struct ThreadState {
  // Both areas belong to the thread and are freed when the thread ends.
  unsigned char *req = nullptr, *rpl = nullptr;
  int req_len = 0, rpl_len = 0, generation = 0;
  int rec_no = 0;
  // Bytes still free behind the records of the request being built.
  unsigned space_left = 0;
  const unsigned char *rd_block = nullptr;
  int rd_count = 0, rd_next = 0;
  AD_REC rd_record;
  ~ThreadState() {
    free(req);
    free(rpl);
  }
  // A changed generation frees both areas, so the next Scratch call allocates them at the new
  // size. rec_no 0 with space_left 0 drops a request in progress, and AdWriteRec then refuses to
  // append until a new block is started.
  void Renew() {
    const int g = ad_scratch_generation.load();
    if (g == generation)
      return;
    free(req);
    free(rpl);
    req = rpl = nullptr;
    rec_no = 0;
    space_left = 0;
    generation = g;
  }
};

thread_local ThreadState ts;

// An area of the current scratch size, allocated at first use.
unsigned char *Scratch(unsigned char **area, int *len, const char *func) {
  // Renew runs first, so an area sized before AdAdjustBufferForLongMessages is never handed out.
  ts.Renew();
  if (*area == nullptr) {
    const int n = ad_scratch_len.load();
    *area = static_cast<unsigned char *>(malloc(static_cast<size_t>(n)));
    if (*area == nullptr) {
      AD_TRC_ERR("%s: malloc %d bytes", func, n);
      return nullptr;
    }
    *len = n;
  }
  return *area;
}

// The handler table, shared by the threads.
struct Handler {
  AD_HANDLER plain;
  AD_HANDLER_SEC sec;
  // calls_low runs up to 999999 and then carries into calls_high, so the total is calls_high *
  // 1000000 + calls_low.
  int calls_low, calls_high;
};
std::mutex handlers_mtx;
Handler adfunctable[AD_MAX_HANDLER_OPCODE + 2];
bool plain_defined = false, sec_defined = false;
std::atomic<int> AdStatistics{0};
std::atomic<AD_STAT_BEGIN> AdStatBegin{nullptr};
std::atomic<AD_STAT_END> AdStatEnd{nullptr};

// Converter registry: a slot counts only when its opcode byte is its index.
struct CvtSlot {
  unsigned char opcode;
  AD_CVT_FN to_ext, to_int;
};
// Zero-initialized: a slot never registered has opcode 0 and no functions, so its records are
// copied unchanged.
CvtSlot CvtFPTable[256];
std::once_flag cvt_once;

// Indexed by opcode. Null entries and opcodes past the end get the numbered form from
// AdOpcodeText.
constexpr const char *kOpcodeNames[AD_MAX_OPCODE + 1] = {
    "AD_GENERAL", "AD_PROFILE", "AD_WPSTAT", "AD_QUEUE", "AD_STARTSTOP", "AD_WPCONF", "AD_USRLST", "AD_WPKILL",
    "AD_TIMEINFO", "AD_TM_RECONNECT", "AD_ALRT_GET_STATE", "AD_ALRT_OPERATION", "AD_ALRT_SET_PARAM",
    "AD_DB_RECONNECT", "AD_ECHO", "AD_MSGSERVER", "AD_WPCONF2", "AD_GENERAL2", "AD_SET_LIST_PARAM", "AD_DUMP_STATUS",
    "AD_RZL", "AD_RZL_STRG", "AD_COUNT_WPS", "AD_QUEUE2", nullptr, "AD_EM", "AD_ES", "AD_SHUTDOWN_STATE",
    "AD_SHUTDOWN_INFO", "AD_SHUTDOWN_ERROR", nullptr, "AD_DISPLACE", "AD_GET_TIMETAB", "AD_SET_TIMETAB", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, "AD_MSBUF", "AD_ARFC_NOREQ", "AD_ENQID_INFO", "AD_DEL_USER",
    "AD_SPO_ADM", "AD_NTAB_SYNC", "AD_SHARED_PARAMETER", "AD_RESET_TRACE", "AD_RESET_USR02", "AD_WALL_CREATE",
    "AD_WALL_DELETE", "AD_WALL_MODIFY", "AD_SERVER_STATE", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, "AD_SELFIDENT", "AD_DP_TRACE_CHANGE", "AD_DP_DUMP_NIHDL", "AD_DP_CALL_DELAYED", "AD_GW_ADM",
    "AD_DP_WAKEUP_MODE", "AD_VMC_SYS_EVENT", "AD_SHARED_PARAM_ALL_WPS", "AD_SECSESSION_UPDATE",
    "AD_SECSESSION_TERMINATE", "AD_ASRF_REQUEST", "AD_GET_NILIST", "AD_LOAD_INFO", "AD_TEST", "AD_HANDLE_ACL",
    "AD_ENQ_LOG_RESET", "AD_OAUTHBUFFRESET", "AD_RESET_BUFFERED_TABLE", "AD_SESSION_REQUEST", "AD_PROFILE2",
    "AD_RSCP_ASYNC", "AD_BATCH_INFO", "AD_SOFT_CANCEL", "AD_CREATE_SNAPSHOT", "AD_KERNEL_UPDATE_INFO",
    "AD_SYNC_LOAD_FMT", "AD_GET_NILIST_PORT", "AD_CHECK_SERVICE", "AD_KRB_UPDATE_KEYTAB", "AD_RSAU_CHECK_FILE",
    "AD_ARFC_NOREQ_2", "AD_RESET_BUF_TAB_PARAM", "AD_VIRTUAL_DDIC_MODE"};

// The number form of an opcode without a name, per thread.
thread_local char opcode_number[32];

// Right-aligned and padded with blanks, e.g. 42 in width 11 becomes nine blanks and "42". A value
// that does not fit, or INT_MIN, leaves blanks with '*' first and returns -1. A width of 0 or less
// leaves the field unwritten.
int NumToField(int value, char *field, int width) {
  if (width <= 0)
    return -1;
  memset(field, ' ', static_cast<size_t>(width));
  if (value == INT_MIN) {
    field[0] = '*';
    return -1;
  }
  char digits[16];
  const int n = snprintf(digits, sizeof digits, "%d", value);
  if (n > width) {
    field[0] = '*';
    return -1;
  }
  memcpy(field + width - n, digits, static_cast<size_t>(n));
  return 0;
}

// Skips leading blanks, takes an optional '-', needs at least one digit and stops at the first
// non-digit, e.g. "        -12" gives -12. A return of -1 is both the error and a real value.
int FieldToNum(const char *field, int width) {
  int i = 0;
  while (i < width && field[i] == ' ')
    ++i;
  bool neg = false;
  if (i < width && field[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= width || field[i] < '0' || field[i] > '9')
    return -1;
  int64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) {
    v = v * 10 + (field[i] - '0');
    // A number beyond 32 bits is no number.
    if (v > static_cast<int64_t>(INT_MAX) + 1)
      return -1;
  }
  if (neg)
    v = -v;
  if (v > INT_MAX || v < INT_MIN)
    return -1;
  return static_cast<int>(v);
}

// The header checks of a received block; 0 or ADEHEAD_DESTROYED.
int CheckHeader(const unsigned char *block, int length, const char *func, const char *lenfmt) {
  // The header needs all of its bytes, the exact eyecatcher, version 0 or 1, and the record size
  // the code uses.
  const AD_BLK_HDR *h = reinterpret_cast<const AD_BLK_HDR *>(block);
  if (length < AD_HDR_LEN || memcmp(h->eyec, AD_EYECATCHER, AD_EYECATCHER_LEN) != 0) {
    AD_TRC_ERR("%s: header destroyed", func);
    return ADEHEAD_DESTROYED;
  }
  if (h->vers > 1) {
    AD_TRC_ERR("%s: %d wrong version (%d expected)", func, h->vers, 1);
    return ADEHEAD_DESTROYED;
  }
  const int size = FieldToNum(h->rec_size, 11);
  if (size != AD_REC_LEN) {
    AD_TRC_ERR("%s: %d wrong recsize (%d expected)", func, size, AD_REC_LEN);
    return ADEHEAD_DESTROYED;
  }
  const int count = FieldToNum(h->rec_no, 11);
  // 64-bit math, so a huge count cannot wrap. The block length must equal header plus records
  // exactly: neither trailing bytes nor a short block pass.
  const int64_t body = static_cast<int64_t>(count) * AD_REC_LEN;
  if (count < 0 || AD_HDR_LEN + body != length) {
    AD_TRC_ERR(lenfmt, func, length, static_cast<int>(count < 0 ? count : body));
    return ADEHEAD_DESTROYED;
  }
  return 0;
}

void SetCount(unsigned char *block, int count) {
  NumToField(count, reinterpret_cast<AD_BLK_HDR *>(block)->rec_no, 11);
}

// The self-identification record built from the task status record.
void SelfIdent(AD_REC *rec) {
  // Copies four fixed byte ranges of tsstst (3 + 12 + 20 + 40 = 75 bytes) into the data and puts a
  // zero at byte 75, so the trace can print it as a string.
  AdInitRec(rec);
  rec->opcode = AD_SELFIDENT;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(&tsstst);
  memcpy(rec->data, t + 91, 3);
  memcpy(rec->data + 3, t + 15, 12);
  memcpy(rec->data + 15, t + 27, 20);
  memcpy(rec->data + 35, t + 47, 40);
  rec->data[75] = 0;
  if (ct_level >= 2)
    Trc(2, "%s: >%s<\n", "AdGetSelfIdentRecord", reinterpret_cast<const char *>(rec->data));
}

void Append(const AD_REC *rec) {
  // The caller has checked space_left. The count in the header is rewritten after every record, so
  // the block is always consistent with its length.
  AD_REC_EXT *slot = reinterpret_cast<AD_REC_EXT *>(ts.req + AD_HDR_LEN + AD_REC_LEN * ts.rec_no);
  AdCvtRecToExt(rec, slot);
  ++ts.rec_no;
  SetCount(ts.req, ts.rec_no);
  ts.space_left -= AD_REC_LEN;
}

const char *TypeName(unsigned char type) {
  return type == AD_REQUEST ? "AD_REQUEST" : type == AD_REPLY ? "AD_REPLY  " : "????";
}

} // namespace

int AdNumToStr(int value, char *field, int width) { return NumToField(value, field, width); }
int AdNumToUtf8(int value, char *field, int width) { return NumToField(value, field, width); }
int AdStrToNum(const char *field, int width) { return FieldToNum(field, width); }
int AdUtf8ToNum(const char *field, int width) { return FieldToNum(field, width); }

void AdInitBlk(void *block) {
  AD_BLK_HDR *h = static_cast<AD_BLK_HDR *>(block);
  memcpy(h->eyec, AD_EYECATCHER, AD_EYECATCHER_LEN);
  h->vers = 1;
  h->type = AD_REQUEST;
  NumToField(AD_REC_LEN, h->rec_size, 11);
  NumToField(0, h->rec_no, 11);
}

void AdInitRec(AD_REC *record) {
  record->opcode = record->ser = record->ex = record->errno_ = 0;
  memset(record->data, ' ', AD_DATA_LEN);
}

void AdInitRecExt(AD_REC_EXT *record) {
  record->opcode = record->ser = record->ex = record->errno_ = 0;
  memset(record->data, ' ', AD_DATA_LEN);
}

// first == 1 starts a new block. A null record then only clears the outputs and starts nothing.
// The returned block is the thread's request area, which the next call on the thread with first ==
// 1, and ExecBlk, overwrite.
int AdWriteRec(const AD_REC *record, int first, unsigned char **block, int *length) {
  static const char func[] = "AdWriteRec";
  if (first == 1) {
    if (block != nullptr)
      *block = nullptr;
    if (length != nullptr)
      *length = 0;
  }
  if (record == nullptr)
    return 0;
  if (record->opcode > AD_MAX_OPCODE) {
    AD_TRC_ERR("%s: opcode %d out of range [%d,%d])", func, record->opcode, 0, AD_MAX_OPCODE);
    return ADEINVAL;
  }
  // Taken before the block is started, so a generation change cannot free the area under a
  // half-built block.
  if (Scratch(&ts.req, &ts.req_len, func) == nullptr)
    return ADEHEAPOVERFLOW;
  if (first == 1) {
    AdInitBlk(ts.req);
    ts.rec_no = 0;
    ts.space_left = static_cast<unsigned>(ts.req_len - AD_HDR_LEN);
    // Every new block begins with a self-identification record unless the record itself is one or
    // is AD_RZL_STRG. For example, a first AD_ECHO record gives two records and a length of
    // AD_HDR_LEN + 2 * AD_REC_LEN.
    if (record->opcode != AD_RZL_STRG && record->opcode != AD_SELFIDENT) {
      AD_REC self;
      SelfIdent(&self);
      Append(&self);
    }
  } else if (ts.rec_no == 0 && ts.space_left == 0) {
    // Appending to a block that was never started.
    AD_TRC_ERR("%s: no block started", func);
    return ADEINVAL;
  }
  if (ts.space_left < AD_REC_LEN) {
    AD_TRC_ERR("%s: scratch area too small (%u, missing %u bytes for next record)", func,
               static_cast<unsigned>(ts.req_len), AD_REC_LEN - ts.space_left);
    return ADEBLKTOOLARGE;
  }
  Append(record);
  if (block != nullptr)
    *block = ts.req;
  if (length != nullptr)
    *length = AD_HDR_LEN + AD_REC_LEN * ts.rec_no;
  return 0;
}

// The block is kept by pointer, not copied, so it must stay unchanged until the state is
// AD_READ_LAST. Each returned record lives in ts.rd_record and is overwritten by the next call.
int AdReadRec(const unsigned char *block, int length, int *state, AD_REC **record) {
  static const char func[] = "AdReadRec";
  if (record != nullptr)
    *record = nullptr;
  if (state == nullptr)
    return ADEINVAL;
  if (*state == AD_READ_FIRST) {
    ts.rd_block = nullptr;
    if (block == nullptr) {
      AD_TRC_ERR("%s: Invalid adm block", func);
      return ADEINVAL;
    }
    // After a failed check rd_block stays null, so later calls without AD_READ_FIRST return
    // ADEINVAL.
    if (int rc = CheckHeader(block, length, func, "%s: len %d, header %d"); rc != 0) {
      *state = AD_READ_LAST;
      return rc;
    }
    ts.rd_block = block;
    ts.rd_count = FieldToNum(reinterpret_cast<const AD_BLK_HDR *>(block)->rec_no, 11);
    ts.rd_next = 0;
  }
  if (ts.rd_block == nullptr) {
    *state = AD_READ_LAST;
    return ADEINVAL;
  }
  while (ts.rd_next < ts.rd_count) {
    const int i = ts.rd_next++;
    AD_REC_EXT ext;
    memcpy(&ext, ts.rd_block + AD_HDR_LEN + AD_REC_LEN * i, AD_REC_LEN);
    // A leading self-identification record is passed over, not returned. A block holding only that
    // record gives a null record, AD_READ_LAST and 0.
    if (i == 0 && ext.opcode == AD_SELFIDENT)
      continue;
    AdCvtRecToInt(&ext, &ts.rd_record);
    if (record != nullptr)
      *record = &ts.rd_record;
    break;
  }
  *state = ts.rd_next < ts.rd_count ? AD_READ_MORE : AD_READ_LAST;
  return 0;
}

namespace {

const char *NameOf(int opcode) { return AdOpcodeText(opcode); }

} // namespace

namespace {

// One record's header bytes, then its data through the registry's function
// for the direction, or unchanged when the opcode has none.
template <class In, class Out>
void Convert(const In *in, Out *out, const char *func, const char *label, AD_CVT_FN CvtSlot::*dir) {
  // The four header bytes are copied as they are. Only the data goes through a converter.
  Trc(2, "%s: opcode %d (%s), ser %d, ex %d, errno %d\n", func, in->opcode, NameOf(in->opcode), in->ser, in->ex,
      in->errno_);
  // The defaults are registered at the first conversion, so they replace any earlier registration
  // of the same opcode made by AdRegisterCvtFunctions.
  std::call_once(cvt_once, AdRegisterDefaultCvtFunctions);
  out->opcode = in->opcode;
  out->ser = in->ser;
  out->ex = in->ex;
  out->errno_ = in->errno_;
  Trc(3, "%s: opcode %s (%d)\n", label, NameOf(in->opcode), in->opcode);
  const CvtSlot &s = CvtFPTable[in->opcode];
  const AD_CVT_FN fn = s.*dir;
  // A slot counts only if it was registered under this opcode and has a function for this
  // direction. Otherwise the data bytes are copied unchanged.
  if (s.opcode == in->opcode && fn != nullptr) {
    Trc(3, "%s: opcode %s (%d) call %p\n", label, NameOf(in->opcode), in->opcode, reinterpret_cast<void *>(fn));
    fn(in->data, out->data);
    Trc(3, "%s: opcode %s (%d) exit rc=KUV_O_K\n", label, NameOf(in->opcode), in->opcode);
  } else {
    Trc(3, "%s: opcode %s (%d) exit rc=ADEINVAL\n", label, NameOf(in->opcode), in->opcode);
    memcpy(out->data, in->data, AD_DATA_LEN);
  }
}

} // namespace

void AdCvtRecToExt(const AD_REC *in, AD_REC_EXT *out) {
  Convert(in, out, "AdCvtRecToExt", "AdCallRegisteredCvtToExt", &CvtSlot::to_ext);
}

void AdCvtRecToInt(const AD_REC_EXT *in, AD_REC *out) {
  Convert(in, out, "AdCvtRecToInt", "AdCallRegisteredCvtToInt", &CvtSlot::to_int);
}

// Any opcode 0 to 255 is accepted. A later call for the same opcode replaces both functions, and
// the table is written without a lock.
int AdRegisterCvtFunctions(int opcode, AD_CVT_FN to_ext, AD_CVT_FN to_int) {
  if (opcode < 0 || opcode > 255)
    return ADEINVAL;
  Trc(2, "%s( %d(%s), %p%s,%p%s)\n", "AdRegisterCvtFunctions", opcode, NameOf(opcode), reinterpret_cast<void *>(to_ext),
      to_ext == AdCvtNoneToExt ? "(AdCvtNone)" : "", reinterpret_cast<void *>(to_int),
      to_int == AdCvtNoneToInt ? "(AdCvtNone)" : "");
  CvtFPTable[opcode] = {static_cast<unsigned char>(opcode), to_ext, to_int};
  return 0;
}

void AdRegisterDefaultCvtFunctions(void) {
  // The default list ends at the first entry without a to-external function.
  for (const AD_CVT_PAIR *p = AdDefaultCvtPairs(); p->to_ext != nullptr; ++p)
    AdRegisterCvtFunctions(p->opcode, p->to_ext, p->to_int);
}

// ---- handlers and executor ----------------------------------------------------------------

namespace {

// Installed at AD_ECHO the first time any handler of its kind is defined. A later definition for
// AD_ECHO replaces it.
int EchoPlain(const unsigned char *rq, unsigned char *rp, unsigned char *st) { return AdEcho(rq, rp, st); }
int EchoSec(const unsigned char *rq, unsigned char *rp, unsigned char *st, int) { return AdEchoSec(rq, rp, st); }

int BadOpcode(const char *func, int opcode) {
  if (opcode < 0 || opcode > AD_MAX_HANDLER_OPCODE) {
    AD_TRC_ERR("%s: illegal opcode (%d)", func, opcode);
    return -1;
  }
  return 0;
}

} // namespace

// A null handler removes the opcode's handler. Defining a handler resets its call counts.
int AdDefOpcode(int opcode, AD_HANDLER handler) {
  if (BadOpcode("AdDefOpcode", opcode))
    return -1;
  std::lock_guard<std::mutex> g(handlers_mtx);
  if (!plain_defined) {
    plain_defined = true;
    adfunctable[AD_ECHO].plain = EchoPlain;
  }
  Handler &h = adfunctable[opcode];
  h.plain = handler;
  h.calls_low = h.calls_high = 0;
  return 0;
}

int AdDefOpcodeSec(int opcode, AD_HANDLER_SEC handler) {
  if (BadOpcode("AdDefOpcodeSec", opcode))
    return -1;
  std::lock_guard<std::mutex> g(handlers_mtx);
  if (!sec_defined) {
    sec_defined = true;
    adfunctable[AD_ECHO].sec = EchoSec;
  }
  Handler &h = adfunctable[opcode];
  h.sec = handler;
  h.calls_low = h.calls_high = 0;
  return 0;
}

void AdClearOpcodes(void) {
  std::lock_guard<std::mutex> g(handlers_mtx);
  // The flags are left set, so the echo handlers are not put back by later definitions.
  memset(adfunctable, 0, sizeof adfunctable);
  Trc(2, "%s: clear adfunctable\n", "AdClearOpcodes");
}

void AdActivateStat(void) {
  AdStatistics = 1;
  Trc(2, "%s\n", "AdActivateStat");
}

void AdDeactivateStat(void) {
  AdStatistics = 0;
  Trc(2, "%s\n", "AdDeactivateStat");
}

// Counts are kept only for opcodes with a plain handler. For an opcode without one, action is not
// checked and the counts stay 0. Action 1 resets the counts, action 2 reads them, and any other
// action is -1.
int AdAccessOpcode(int opcode, int action, int counts[2]) {
  static const char func[] = "AdAccessOpcode";
  if (counts != nullptr)
    counts[0] = counts[1] = 0;
  if (BadOpcode(func, opcode))
    return -1;
  std::lock_guard<std::mutex> g(handlers_mtx);
  Handler &h = adfunctable[opcode];
  if (h.plain == nullptr)
    return 0;
  if (action == 1) {
    h.calls_low = h.calls_high = 0;
  } else if (action == 2) {
    if (counts != nullptr) {
      counts[0] = h.calls_low;
      counts[1] = h.calls_high;
    }
  } else {
    AD_TRC_ERR("%s: illegal action (%d)\n", func, action);
    return -1;
  }
  return 0;
}

int AdRegisterExtStat(void *function, int which) {
  // which 0 registers the begin function, 1 the end function, and anything else is refused with
  // -1.
  if (which == 0) {
    AdStatBegin = reinterpret_cast<AD_STAT_BEGIN>(function);
    Trc(2, "%s: register ext stat func for begin\n", "AdRegisterExtStat");
  } else if (which == 1) {
    AdStatEnd = reinterpret_cast<AD_STAT_END>(function);
    Trc(2, "%s: register ext stat func for end\n", "AdRegisterExtStat");
  } else {
    return -1;
  }
  return 0;
}

namespace {

// Level 3 runs plain handlers; any other level runs secure handlers and passes the level on. The
// reply lives in the thread's reply area until the next call on the thread.
int ExecBlk(const unsigned char *block, int length, unsigned char **reply, int *reply_length, int foreign,
            int level) {
  static const char func[] = "AdIExecBlkConv";
  if (Scratch(&ts.rpl, &ts.rpl_len, func) == nullptr)
    return ADEHEAPOVERFLOW;
  if (block == nullptr) {
    AD_TRC_ERR("%s: Invalid adm block", func);
    return ADEINVAL;
  }
  // The input is read while the reply is written: a block that lies in the
  // reply area, or whose header is converted, is worked on as a copy.
  if (Scratch(&ts.req, &ts.req_len, func) == nullptr)
    return ADEHEAPOVERFLOW;
  if (block == ts.rpl)
    Trc(2, "bufin == scratch_out, copy data to scratch_in\n");
  if (length < 0)
    length = 0;
  // Whatever exceeds the request area is not copied, and such a length is refused below.
  const int n = length < ts.req_len ? length : ts.req_len;
  if (block != ts.req)
    memmove(ts.req, block, static_cast<size_t>(n));
  unsigned char *in = ts.req;
  // Only the text fields are recoded, and only in the copy, so the caller's block is left as it
  // was. The version and type bytes are kept.
  if (foreign && n >= AD_HDR_LEN) {
    AD_BLK_HDR *h = reinterpret_cast<AD_BLK_HDR *>(in);
    E8nToA7nInPlace(h->eyec, AD_EYECATCHER_LEN);
    E8nToA7nInPlace(h->rec_size, 11);
    E8nToA7nInPlace(h->rec_no, 11);
  }
  if (length > ts.req_len || CheckHeader(in, length, func, "%s: received len %d, header %d") != 0) {
    if (length > ts.req_len)
      AD_TRC_ERR("%s: received len %d, header %d", func, length, ts.req_len);
    return ADEHEAD_DESTROYED;
  }
  AdTraceBlk(in);
  AdInitBlk(ts.rpl);
  unsigned room = static_cast<unsigned>(ts.rpl_len - AD_HDR_LEN);
  int replies = 0;
  const int count = FieldToNum(reinterpret_cast<AD_BLK_HDR *>(in)->rec_no, 11);
  for (int i = 0; i < count; ++i) {
    const AD_REC_EXT *ext = reinterpret_cast<const AD_REC_EXT *>(in + AD_HDR_LEN + AD_REC_LEN * i);
    // Records marked as executed and opcodes past the handler table get no reply record.
    if (ext->ex != 0) {
      Trc(2, "skip record %d, already executed\n", i);
      continue;
    }
    const int op = ext->opcode;
    if (op > AD_MAX_HANDLER_OPCODE) {
      Trc(2, "%s: can't exec bad opcode %d (%s)\n", func, op, NameOf(op));
      continue;
    }
    AD_HANDLER plain = nullptr;
    AD_HANDLER_SEC sec = nullptr;
    {
      // Handlers are copied out under the lock and called outside it, so a handler may define
      // opcodes without blocking.
      std::lock_guard<std::mutex> g(handlers_mtx);
      Handler &h = adfunctable[op];
      plain = h.plain;
      sec = h.sec;
      // A call is counted only when a handler exists for the level in use.
      if (AdStatistics && (level == 3 ? plain != nullptr : sec != nullptr)) {
        if (++h.calls_low > 999999) {
          h.calls_low = 0;
          ++h.calls_high;
        }
      }
    }
    const bool has = level == 3 ? plain != nullptr : sec != nullptr;
    if (AD_STAT_BEGIN b = AdStatBegin.load(); AdStatistics && b != nullptr)
      b(op);
    // Converters leave bytes that their layout does not name unwritten.
    AD_REC rq;
    AdInitRec(&rq);
    AdCvtRecToInt(ext, &rq);
    unsigned char status = 1;
    int ser = 0;
    // A handler answering AD_STAT_MORE is called again with the same request, and each call adds a
    // reply with the next serial number. One request can thus fill several slots. A full reply
    // area ends the call with ADEBLKTOOLARGE and no reply.
    do {
      if (room < AD_REC_LEN) {
        Trc(2, "%s: scratch area too small (%u, missing %u bytes for next record), opcode %s\n", func,
            static_cast<unsigned>(ts.rpl_len), AD_REC_LEN - room, NameOf(op));
        return ADEBLKTOOLARGE;
      }
      AD_REC rp;
      AdInitRec(&rp);
      AD_REC_EXT *slot = reinterpret_cast<AD_REC_EXT *>(ts.rpl + AD_HDR_LEN + AD_REC_LEN * replies);
      AdInitRecExt(slot);
      int result;
      if (has) {
        if (op == AD_SELFIDENT)
          Trc(2, "AD_SELFIDENT: >%.*s<\n", AD_DATA_LEN, reinterpret_cast<const char *>(rq.data));
        result = level == 3 ? plain(rq.data, rp.data, &status) : sec(rq.data, rp.data, &status, level);
      } else {
        // Without a handler, a self-identification record still gets a reply with result 0. Any
        // other opcode gets ADCALLBACKNOTDEFINED. Either way there is just one reply.
        if (op == AD_SELFIDENT) {
          Trc(2, "AD_SELFIDENT: >%.*s<\n", AD_DATA_LEN, reinterpret_cast<const char *>(rq.data));
          result = 0;
        } else {
          Trc(2, level == 3 ? "%s: opcode SELFIDENT expected (%d, %s)\n" : "%s: Opcode SELFIDENT expected (%d, %s)\n",
              func, op, NameOf(op));
          result = ADCALLBACKNOTDEFINED;
        }
        status = AD_STAT_LAST;
      }
      rp.opcode = static_cast<unsigned char>(op);
      rp.ser = static_cast<unsigned char>(ser);
      rp.ex = 1;
      // The handler's result is stored in one byte.
      rp.errno_ = static_cast<unsigned char>(result);
      ad_client_is_ex = static_cast<unsigned char>(foreign ? 1 : 0);
      AdCvtRecToExt(&rp, slot);
      ad_client_is_ex = 0;
      room -= AD_REC_LEN;
      ++replies;
      ++ser;
    } while (status == AD_STAT_MORE);
    if (AD_STAT_END e = AdStatEnd.load(); AdStatistics && e != nullptr)
      e(op, status, replies, ser - 1);
  }
  AD_BLK_HDR *rh = reinterpret_cast<AD_BLK_HDR *>(ts.rpl);
  rh->type = AD_REPLY;
  NumToField(AD_REC_LEN, rh->rec_size, 11);
  SetCount(ts.rpl, replies);
  // Traced before the foreign recoding, so the trace reads the header in ASCII.
  AdTraceBlk(ts.rpl);
  if (reply != nullptr)
    *reply = ts.rpl;
  if (reply_length != nullptr)
    *reply_length = AD_HDR_LEN + AD_REC_LEN * replies;
  if (foreign) {
    A7nToE8nInPlace(rh->eyec, AD_EYECATCHER_LEN);
    A7nToE8nInPlace(rh->rec_size, 11);
    A7nToE8nInPlace(rh->rec_no, 11);
  }
  return 0;
}

} // namespace

int AdExecBlk(const unsigned char *block, int length, unsigned char **reply, int *reply_length) {
  // No recoding, plain handlers.
  return ExecBlk(block, length, reply, reply_length, 0, 3);
}
int AdExecBlkConv(const unsigned char *block, int length, unsigned char **reply, int *reply_length, int foreign) {
  return ExecBlk(block, length, reply, reply_length, foreign, 3);
}
int AdExecBlkConvSec(const unsigned char *block, int length, unsigned char **reply, int *reply_length, int foreign,
                     int level) {
  return ExecBlk(block, length, reply, reply_length, foreign, level);
}

void AdTraceBlk(const unsigned char *block) {
  if (ct_level < 2 || block == nullptr)
    return;
  const AD_BLK_HDR *h = reinterpret_cast<const AD_BLK_HDR *>(block);
  const int count = FieldToNum(h->rec_no, 11);
  DpLock();
  DpTrc(tf, "eyec %.12s, vers %d, type %s, rec_size %d, rec_no %d\n", h->eyec, h->vers, TypeName(h->type),
        FieldToNum(h->rec_size, 11), count);
  DpTrc(tf, "R# Op S# Ex Er  |\n");
  DpTrc(tf, "----------------+\n");
  // At most AD_MAX_RECS_LONG rows are shown. A count that does not parse gives -1 and no rows.
  for (int i = 0; i < count && i < AD_MAX_RECS_LONG; ++i) {
    const AD_REC_EXT *r = reinterpret_cast<const AD_REC_EXT *>(block + AD_HDR_LEN + AD_REC_LEN * i);
    DpTrc(tf, "%2d %2d %2d %2d %2d  |\n", i, r->opcode, r->ser, r->ex, r->errno_);
  }
  DpTrc(tf, "\n");
  DpUnlock();
}

const char *AdOpcodeText(int opcode) {
  if (opcode >= 0 && opcode <= AD_MAX_OPCODE && kOpcodeNames[opcode] != nullptr)
    return kOpcodeNames[opcode];
  // Per-thread buffer, overwritten by the thread's next unnamed opcode.
  snprintf(opcode_number, sizeof opcode_number, "AD_OPCODE_%d", opcode);
  return opcode_number;
}

const char *AdErrorText(int code, char *text) {
  const char *name = nullptr;
  switch (code) {
  case 0: name = "KUV_O_K"; break;
  case ADCALLBACKNOTDEFINED: name = "ADCALLBACKNOTDEFINED"; break;
  case ADEINVAL: name = "ADEINVAL"; break;
  case ADEBLKTOOLARGE: name = "ADEBLKTOOLARGE"; break;
  case ADEHEAD_DESTROYED: name = "ADEHEAD_DESTROYED"; break;
  case ADEHEAPOVERFLOW: name = "ADEHEAPOVERFLOW"; break;
  case ADACCESSDENIED: name = "ADACCESSDENIED"; break;
  case ADNOTRACE: name = "ADNOTRACE"; break;
  default: break;
  }
  if (text == nullptr)
    return name != nullptr ? name : "";
  // text needs room for 32 bytes. An unknown code is written as its number. Without text, an
  // unknown code gives an empty string.
  if (name != nullptr)
    snprintf(text, 32, "%s", name);
  else
    snprintf(text, 32, "%d", code);
  return text;
}

void AdSizeInfo(int *max_recs, int *scratch_len) {
  if (max_recs != nullptr)
    *max_recs = ad_max_recs;
  if (scratch_len != nullptr)
    *scratch_len = ad_scratch_len;
}

int AdAdjustBufferForLongMessages(void) {
  static std::once_flag once;
  // Runs once per process. The bumped generation makes each thread free its areas at their next
  // use, and this drops any request a thread is still building.
  std::call_once(once, [] {
    ad_max_recs = AD_MAX_RECS_LONG;
    ad_scratch_len = AD_HDR_LEN + AD_MAX_RECS_LONG * AD_REC_LEN;
    ++ad_scratch_generation;
    if (ct_level >= 1) {
      DpLock();
      DpTrc(tf, "AdAdjustBufferForLongMessages: maximal number of AD records is %u, scratch len = %u bytes\n",
            static_cast<unsigned>(ad_max_recs.load()), static_cast<unsigned>(ad_scratch_len.load()));
      DpUnlock();
    }
  });
  return 0;
}

int AdKeyVersion(void) { return 1; }
