// Conversion cache: state, initialisation and release of the block, the cache
// lock and the small services on the block.
#include "krn/rscp/rscpmc.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "flat/kuvcoding.h"
#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpml.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpuerr.h"

// Holds the process side of the conversion cache: a shared block whose header, code page
// directory, mapping area and tables are laid out at fixed offsets, plus the process state machine
// that creates, attaches to, fills and releases that block. rscpi_init, rscpi__init and
// rscpi_init_just_in_case take the process init mutex and go through init_held, which hands every
// state other than INITIALIZED, NOT_GOOD and INIT_STARTED to init_locked; init_locked allocates or
// reuses the block, fills a new one through rscpmi__memory_init and publishes the result in
// h_ccc_state. Writers to the block hold the hook semaphore and then write permission, and taking
// permission merges each thread's pending counters into the header. rscpf_finish waits for running
// conversions, releases the block and returns the state to FRESH so a later call can initialise
// again.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmc.cpp#3 $ , withTHREAD_SAFE";

// Each AT checks one header field's offset at compile time, so moving any listed field breaks the
// build instead of letting processes read the shared block at different offsets.
#define AT(field, pos) static_assert(offsetof(rscpCCC_t, field) == (pos), #field)
AT(layout_version, 4); AT(eyecatcher, 8); AT(reorg_version, 52); AT(reorg_reason, 57);
AT(noof_reorgs, 96); AT(noof_dd_reorgs, 108); AT(length, 116); AT(frag_t3, 148);
AT(noof_cp, 156); AT(attaches, 164); AT(clones, 176); AT(bytes_in, 248); AT(max_kuvcode, 276);
AT(table_reads, 288); AT(mbc_in_sbcs, 416); AT(mbc_copy, 420); AT(rfc_trace_conv, 436);
AT(def_country, 440); AT(def_language, 443); AT(sys_langs, 444); AT(inst_langs, 456);
AT(logon_langs, 468); AT(TCPDB_count, 478); AT(db_cp_count, 480); AT(db_cps, 482);
AT(tcp01_map_pos, 684); AT(tcp01_mappings, 688); AT(cond_lang_pos, 692); AT(legacy_pos, 700);
AT(noof_2022, 706); AT(pairs_2022, 708); AT(attach_addr, 952); AT(utf8gui, 992);
AT(normalize_input, 1008); AT(protect, 1016); AT(lang_map, 1020); AT(lang_map_state, 1788);
AT(mb_cp_count, 1792); AT(mb_cps, 1794); AT(loaded_f1_count, 1916); AT(f1_tables, 1920);
AT(ruleInfo_count, 3040); AT(rule_info, 3044); AT(ICUObjID, 6288); AT(legacy_cp, 6296);
AT(created_pid, 6348); AT(inval_ppid, 6368); AT(kind_of_memory, 6372);
#undef AT
// The header is exactly as long as the directory's start offset, so entry 0 begins right after it;
// the entry size is the stride used for tcp01_map_pos in rscpmi__memory_init.
static_assert(sizeof(rscpCCC_t) == RSCPMC_DIR_START);
static_assert(sizeof(rscpCCCDir_t) == RSCPMC_DIR_ENTRY);
static_assert(offsetof(rscpCCCDir_t, out) == 68 && offsetof(rscpCCCDir_t, bits) == 132 &&
              offsetof(rscpCCCDir_t, family) == 138 && offsetof(rscpCCCDir_t, space) == 144 &&
              offsetof(rscpCCCDir_t, origin) == 152 && offsetof(rscpCCCDir_t, flags) == 158 &&
              offsetof(rscpCCCDir_t, shortcut_in) == 160 &&
              offsetof(rscpCCCDir_t, shortcut_in_len) == 168);

// Records who triggered initialisation: rscpi_init sets it to 1 and blanks the name,
// rscpi_init_just_in_case sets 0 and copies the caller's name; the 30 bytes are blank-padded, not
// NUL-terminated.
unsigned char h_ccc_init_nice = 0;
char h_ccc_init_func[30] = {'c', 'o', 'm', 'p', 'i', 'l', 'e', '_', 't', 'i', 'm', 'e', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Seven state changes, newest first; rscpss__set_h_ccc_state shifts the entries and drops the
// oldest.
rscpStateStamp_t h_ccc_state_history[7] = {{0, {'2', '0', '0', '0', '0', '1', '0', '1', '0', '0',
                                                '0', '0', '0', '0', '0', '0'}}};
// Highest block generation this process has seen; finish raises it from the block and init_locked
// keeps the shared generation above it.
uint32_t h_last_reorg_version_seen = 0;
// Written by the ReleaseCCCC hook through a pointer and cleared at the end of init_locked, so it
// only affects the first initialisation after a release.
unsigned char h_CCCC_destroyed = 0;
// Raised only for the duration of the rscpnr__need_reorg call in init_locked.
std::atomic<int> h_ccc_during_reorg{0};
// When 1, rscpmi__memory_init sets the header's protect flag; any other value clears it.
int h_rscp_protect_mem = 1;
unsigned char h_expect_dbc = 0;
// Last value handed to rscpHook_activateNormalization; the hook is called again only when the
// value changes.
int lastValue = 0;
// Defaults for the private-use markers; read_private_use may replace each with a parameter value
// in E000..F8FF.
uint32_t rscpIcon2Intro = 0xF8FD, rscpPrtCtrl5Intro = 0xF8FF, rscpDBC_replacement = 0xF8FE,
         rscpFrame1Intro = 0xF8FC;
// Split and UTF-8 forms of the markers, recomputed by read_private_use; the defaults already match
// the formula there.
unsigned char rscpIcon2IntroB1 = 0xF8, rscpIcon2IntroB2 = 0xFD;
unsigned char rscpIcon2IntroU8_1 = 0xEF, rscpIcon2IntroU8_2 = 0xA3, rscpIcon2IntroU8_3 = 0xBD;
unsigned char rscpFrame1IntroB1 = 0xF8, rscpFrame1IntroB2 = 0xFC;
// Per-process read counts by table index 0..31, incremented atomically because many threads count
// at once.
uint64_t h_table_reads[32];
uint64_t h_table_new_reads[32];

// Read without a lock by every converter; written under the init lock.
static std::atomic<char *> h_rscpmp{nullptr};
// Changed only through rscpss__set_h_ccc_state, which also records the history.
static std::atomic<int> h_ccc_state{RSCPMC_FRESH};
// Serialises initialisation and release: concurrent first users wait for the
// one result instead of failing with an init loop.
static pthread_mutex_t h_init_lock = PTHREAD_MUTEX_INITIALIZER;
// Set while this thread initialises: a hook that comes back into the
// initialisation is the only real init loop.
static thread_local bool t_in_init = false;

// rscpe__error gets length -1 for a parameter that is given and 0 for a null one.
static int fail(int rc, int mask, int loc, int line, const char *text, const char *key,
                const char *p1 = nullptr, const char *p2 = nullptr) {
  return rscpe__error(rc, 'C', mask, kWhat, loc, line, text, key, p1, p1 ? -1 : 0, p2,
                      p2 ? -1 : 0);
}

// Size and attach flag of the current block: set by init_locked right after allocation and reset
// to 0 and false by finish.
static std::atomic<uint32_t> h_alloc_size{0};
static std::atomic<bool> h_attached{false};
uint32_t rscpas__allocated_size(void) { return h_alloc_size.load(std::memory_order_acquire); }
int rscpia__is_attached(void) { return h_attached.load(std::memory_order_acquire) ? 1 : 0; }

char *rscpmpGet(void) { return h_rscpmp.load(std::memory_order_acquire); }
int rscpgs__get_h_ccc_state(void) { return h_ccc_state.load(std::memory_order_acquire); }

// Read with acquire through atomic_ref because conversions read the generation without the
// semaphore; without a block the answer is 0.
int32_t rscpgrv__get_reorg_version(void) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return 0;
  return std::atomic_ref<int32_t>(h->reorg_version).load(std::memory_order_acquire);
}

void rscpsrv__set_reorg_version(int32_t v) {
  rscpCCC_t *h = rscpccc__header();
  if (h != nullptr) std::atomic_ref<int32_t>(h->reorg_version).store(v, std::memory_order_release);
}

// The history is shifted and stamped before the release store, so a thread that loads the new
// state with acquire also sees its history entry.
void rscpss__set_h_ccc_state(int state) {
  memmove(&h_ccc_state_history[1], &h_ccc_state_history[0], 6 * sizeof h_ccc_state_history[0]);
  h_ccc_state_history[0].state = state;
  rscpHook_rslgtstamp(h_ccc_state_history[0].stamp);
  h_ccc_state.store(state, std::memory_order_release);
}

// Lock services.

static void descr_line(const char *text, int len, void *) { rscptf1__trace_function(text, len); }

// Sends the hook's description of the semaphore, line by line, to trace function 1.
static void describe_sema(const char *caller, int where) {
  int not_threaded = 0;
  rscpHook_DescrSemaphore(caller, where, descr_line, nullptr, 3, &not_threaded);
}

int rscpqs__request_sema(int where) { return rscpHook_GetSemaphore(where, 0); }

// The release code is passed back unchanged; on failure the semaphore's state is traced first.
int rscprs__release_sema(int where) {
  int rc = rscpHook_RelSemaphore(where, 0);
  if (rc != 0) describe_sema("after failing rscprs__release_sema", where);
  return rc;
}

// Takes the semaphore before write permission; if permission fails the semaphore is given back, so
// on any nonzero return the caller holds neither, and on success the thread's pending counters are
// merged.
int rscpRequestSemaAndWritePermission(int where) {
  int rc = rscpHook_GetSemaphore(where, 0);
  if (rc != 0) return rc;
  rc = rscpHook_GetWritePermission(where, 0);
  if (rc != 0) {
    rscpHook_RelSemaphore(where, 0);
    return rc;
  }
  rscp1agwp__once_after_i_got_write_permission();
  return 0;
}

// Releases in reverse order of rscpRequestSemaAndWritePermission and attempts both steps even if
// the first fails; a semaphore failure is returned in preference to a permission failure.
int rscpReleaseWritePermissionAndSema(int where) {
  int wrc = rscpHook_RelWritePermission(where, 0);
  int src = rscpHook_RelSemaphore(where, 0);
  if (src != 0) {
    describe_sema("after failing rscpReleaseWritePermissionAndSema", where);
    return src;
  }
  return wrc;
}

// Threads count into their own pending fields without a lock; this adds them to the header while
// write permission is held and zeroes them, so each count reaches the header once. Nothing happens
// before the state is INITIALIZED.
void rscp1agwp__once_after_i_got_write_permission(void) {
  rscpCCC_t *h = rscpccc__header();
  if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED || h == nullptr) return;
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  h->bytes_in += t->pending_bytes_in;
  h->bytes_out += t->pending_bytes_out;
  h->lookups += t->pending_lookups;
  h->create_objects += t->pending_objects;
  for (int i = 0; i < RSCPMC5_CLONES; ++i) h->clones[i] += t->pending_clones[i];
  for (int i = 0; i < RSCPMC5_TABLES; ++i)
    h->table_reads[i] += static_cast<uint32_t>(t->pending_table_reads[i]);
  t->pending_bytes_in = t->pending_bytes_out = 0;
  t->pending_lookups = t->pending_objects = 0;
  memset(t->pending_clones, 0, sizeof t->pending_clones);
  memset(t->pending_table_reads, 0, sizeof t->pending_table_reads);
}

// Records this process's address of the block in the first free of five slots; if the address is
// already there or all slots are taken it returns 0 without writing. Type 1 needs a nonzero record
// and takes write permission before writing; type 2 writes at once; any other type does nothing.
int rscpuaa__update_attach_address(int type, int record, int *out) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return 0;
  uint64_t me = reinterpret_cast<uintptr_t>(h);
  int slot = -1;
  for (int i = 0; i < 5; ++i) {
    if (h->attach_addr[i] == me) return 0;
    if (h->attach_addr[i] == 0 && slot < 0) slot = i;
  }
  if (slot < 0) return 0;
  if (type == 1) {
    if (record == 0) return 0;
    int rc = rscpHook_GetWritePermission(134, 0);
    if (rc != 0) return rc;
    rscp1agwp__once_after_i_got_write_permission();
  } else if (type != 2) {
    return 0;
  }
  h->attach_addr[slot] = me;
  if (out != nullptr) *out = 2;
  return 0;
}

// Small services.

int rscpsc7__store_in_cache_7(const char *bytes, int len, uint32_t *pos_out, char **ptr_out) {
  // Cache 7 grows downward from end_t7 toward end_t2, with each item aligned to 8 bytes: with
  // first_t7 = 1000 and len = 13, at = 987 & ~7 = 984. The outputs are zeroed first, so a failing
  // call leaves 0 and nullptr in them.
  rscpCCC_t *h = rscpccc__header();
  if (pos_out != nullptr) *pos_out = 0;
  if (ptr_out != nullptr) *ptr_out = nullptr;
  if (h == nullptr || len < 0) return RSCPEINVAL;
  int64_t at = (static_cast<int64_t>(h->first_t7) - len) & ~int64_t{7};
  // The reported size is the whole area, end_t7 - end_t2, which starts out as cache07 bytes.
  if (at < static_cast<int64_t>(h->end_t2)) {
    char p[64];
    snprintf(p, sizeof p, "cache07&%ld&?&", static_cast<long>(h->end_t7) - h->end_t2);
    return fail(RSCPETOOLONG, -1, 1, __LINE__, "KUVPARAM(rsts/ccc/cache07) small", "F1A", p);
  }
  h->first_t7 = static_cast<uint32_t>(at);
  char *dst = reinterpret_cast<char *>(h) + at;
  if (len > 0) memcpy(dst, bytes, len);
  if (pos_out != nullptr) *pos_out = h->first_t7;
  if (ptr_out != nullptr) *ptr_out = dst;
  return 0;
}

// The caller must hold the semaphore and write permission, as add2022 does; each new pair goes at
// index noof_2022, which then grows by one.
int add2022WithoutSema(int strt_len, const char *strt, int back_len, const char *back) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return RSCPEINVAL;
  // A negative length is as unusable as one that is too long.
  if (strt_len > RSCPMC_2022_LEN || back_len > RSCPMC_2022_LEN || strt_len < 0 || back_len < 0) {
    char p[64];
    snprintf(p, sizeof p, "TCPSRULE&CPATTR*&?&%d/%d", strt_len, back_len);
    return fail(RSCPEINTERN, -1, 2, __LINE__, "Shift-Out or Shift-In too long", "CPU", p);
  }
  if (h->noof_2022 >= RSCPMC_2022_PAIRS) {
    char p[64];
    snprintf(p, sizeof p, "More than %d distinct STRT/BACK sequences", RSCPMC_2022_PAIRS);
    return fail(RSCPETOOLONG, -1, 3, __LINE__, "Too many distinct Shift-Out or Shift-In sequences",
                "CP6", p);
  }
  rscpCCC2022Pair_t *pair = &h->pairs_2022[h->noof_2022];
  // Clearing the whole pair first leaves zeros, not old bytes, after the stored sequences.
  memset(pair, 0, sizeof *pair);
  pair->strt_len = static_cast<int16_t>(strt_len);
  pair->back_len = static_cast<int16_t>(back_len);
  if (strt_len > 0) memcpy(pair->strt, strt, strt_len);
  if (back_len > 0) memcpy(pair->back, back, back_len);
  h->noof_2022++;
  return 0;
}

// Locks are taken with code 86 and released with 87; an error from the append is reported in
// preference to a release error.
int add2022(int strt_len, const char *strt, int back_len, const char *back) {
  int rc = rscpRequestSemaAndWritePermission(86);
  if (rc != 0) return rc;
  rc = add2022WithoutSema(strt_len, strt, back_len, back);
  int rel = rscpReleaseWritePermissionAndSema(87);
  return rc != 0 ? rc : rel;
}

// The increment happens under the semaphore and write permission, so concurrent callers each get a
// different number, one above the last handed out. Without a block, out is left untouched and the
// locks are still released.
int rscpGetNewICUObjectID(uint64_t *out) {
  int rc = rscpRequestSemaAndWritePermission(101);
  if (rc != 0) return rc;
  rscpCCC_t *h = rscpccc__header();
  if (h != nullptr) {
    h->ICUObjID++;
    if (out != nullptr) *out = h->ICUObjID;
  }
  return rscpReleaseWritePermissionAndSema(102);
}

// Indexes outside 0..31 are ignored. The thread's pending count waits for the next merge in
// rscp1agwp__once_after_i_got_write_permission.
void rscpitrc__incr_table_read_counter(int table) {
  if (table < 0 || table >= 32) return;
  __atomic_add_fetch(&h_table_reads[table], 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&h_table_new_reads[table], 1, __ATOMIC_RELAXED);
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  t->table_reads[table]++;
  t->pending_table_reads[table]++;
}

// The range is clipped to the block: pos = 100, len = 50 with length 120 fills only 20 bytes; a
// negative pos, zero len or pos at or beyond length does nothing.
void rscpmd_memory_destroy(int pos, int len, int byte) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || pos < 0 || len <= 0 || static_cast<uint32_t>(pos) >= h->length) return;
  if (static_cast<uint32_t>(len) > h->length - pos) len = static_cast<int>(h->length - pos);
  memset(reinterpret_cast<char *>(h) + pos, byte, len);
}

// Compares the first four bytes of two entries; qsort in rscpmi__memory_init passes entry
// pointers, so the code page name must be at the start of each entry.
int rscpcl__cmp_lookup(const void *a, const void *b) { return memcmp(a, b, 4); }

// The directory is sorted by rscpcl__cmp_lookup, byte by byte: a 4-byte
// name read high byte first orders the same, without a call per step.
rscpCCCDir_t *rscpfd__find_dir(const char *cp4) {
  // Without a block or with an empty directory nothing is found.
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || h->noof_cp == 0) return nullptr;
  auto key = [](const void *p) { return KuvGetBe32(p); };
  const uint32_t want = key(cp4);
  rscpCCCDir_t *first = rscpdir__entry(0);
  // Activations look up the same few names again and again: the thread
  // remembers where it found the last ones, checked against the directory
  // as it is now.
  struct Seen {
    uint32_t name, at;
  };
  static thread_local Seen seen[4];
  static thread_local unsigned next_seen;
  // A remembered index is used only if it is still below noof_cp and that entry still holds the
  // name, so a directory rebuilt since then falls through to the search.
  for (const Seen &k : seen)
    if (k.name == want && k.at < h->noof_cp && key(first[k.at].cp) == want) return &first[k.at];
  // Plain binary search over [lo, hi): bytes 01 02 03 04 give the key 0x01020304, and unsigned
  // comparison of such keys matches memcmp order.
  size_t lo = 0, hi = h->noof_cp;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t have = key(first[mid].cp);
    if (have == want) {
      // The four remembered hits are overwritten in turn, the oldest first.
      seen[next_seen++ % 4] = {want, static_cast<uint32_t>(mid)};
      return &first[mid];
    }
    if (have < want)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Width and precision both equal len, so exactly len characters are written, padded if the text is
// shorter, followed by CR LF.
void write_stderr(const char *text, int len) { fprintf(stderr, "%*.*s\r\n", len, len, text); }

// Parameters.

void rscpsl__syslog_entry(char kind, const char *key, const char *text) {
  // The hook gets 64 blank-padded bytes with no terminator; longer text is cut at 64 bytes.
  char params[64];
  memset(params, ' ', sizeof params);
  memcpy(params, text, strnlen(text, sizeof params));
  rscpHook_rslgwri2(kind, key, params);
}

// Returns 0 when the parameter is absent or accepted and 1 when it is rejected; value changes only
// on acceptance. Parsing stops at the first non-hex character, so "E00z" gives 0xE00, which the
// range check rejects.
int getParamInto_E000_F8FF(const char *name, uint32_t *value) {
  const char *v = rscpHook_kuvgparam(name);
  if (v == nullptr) return 0;
  char text[64];
  if (strlen(v) != 4) {
    snprintf(text, sizeof text, "%s&length != 4&", name);
    rscpsl__syslog_entry('i', "E16", text);
    return 1;
  }
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    char c = v[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) break;
    n = n * 16 + d;
  }
  if (n < 0xE000 || n > 0xF8FF) {
    snprintf(text, sizeof text, "%s&range:E000..F8FF&", name);
    rscpsl__syslog_entry('i', "E16", text);
    return 1;
  }
  *value = n;
  return 0;
}

// A decimal parameter; false when absent or empty.
static bool param_long(const char *name, long *out) {
  // strtol is not checked, so "abc" stores 0 and still counts as given.
  const char *v = rscpHook_kuvgparam(name);
  if (v == nullptr || *v == '\0') return false;
  *out = strtol(v, nullptr, 10);
  return true;
}

// Rounds up to a multiple of 16: 100 becomes 112, 112 stays 112.
static long round16(long v) { return (v + 15) / 16 * 16; }

// A cachesize below the minimum fails, while one above the maximum is reported and clamped.
// cache07 defaults to a tenth of the rounded size, for example 1000000 gives 100000, and is itself
// rounded to 16.
int find_cachesizes(int *size, int *cache07) {
  long s = RSCPMC_DEFAULT_SIZE;
  char p[64];
  if (param_long("rsts/ccc/cachesize", &s)) {
    if (s < RSCPMC_MIN_SIZE) {
      snprintf(p, sizeof p, "cachesize&%ld&%ld&", s, static_cast<long>(RSCPMC_MIN_SIZE));
      return fail(RSCPEINTERN, -1, 4, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too small", "F24", p);
    }
    if (s > RSCPMC_MAX_SIZE) {
      snprintf(p, sizeof p, "cachesize&%ld&%ld&", s, static_cast<long>(RSCPMC_MAX_SIZE));
      fail(RSCPEINTERN, -1, 5, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too large", "CQH", p);
      s = RSCPMC_MAX_SIZE;
    }
    s = round16(s);
  }
  long c7 = s / 10;
  if (param_long("rsts/ccc/cache07", &c7) && c7 < RSCPMC_MIN_CACHE07) {
    snprintf(p, sizeof p, "cache07&%ld&%ld&", c7, static_cast<long>(RSCPMC_MIN_CACHE07));
    return fail(RSCPEINTERN, -1, 6, __LINE__, "KUVPARAM(rsts/ccc/cache07) too small", "F24", p);
  }
  c7 = round16(c7);
  // The long-character area must leave room for the directory and tables.
  if (c7 > s / 2) {
    snprintf(p, sizeof p, "cache07&%ld&%ld&", c7, s / 2);
    return fail(RSCPEINTERN, -1, 7, __LINE__, "KUVPARAM(rsts/ccc/cache07) too large", "F24", p);
  }
  *size = static_cast<int>(s);
  *cache07 = static_cast<int>(c7);
  return 0;
}

// A missing parameter yields the minimum; the result is clamped to [RSCPMC_MIN_KUVCODE, 0xFFFF]
// and the call always returns 0.
int find_kuvcode_max(int *max) {
  long v = RSCPMC_MIN_KUVCODE;
  param_long("rscp/ccc/max_intern_code", &v);
  if (v < RSCPMC_MIN_KUVCODE) v = RSCPMC_MIN_KUVCODE;
  if (v > 0xFFFF) v = 0xFFFF;  // the header keeps 16 bits
  *max = static_cast<int>(v);
  return 0;
}

// Only a lower bound applies; a missing or smaller value yields RSCPMC_MAX_UCHAR.
int find_uchar_max(int *max) {
  long v = RSCPMC_MAX_UCHAR;
  param_long("rscp/ccc/max_intern_uchar", &v);
  if (v < RSCPMC_MAX_UCHAR) v = RSCPMC_MAX_UCHAR;
  *max = static_cast<int>(v);
  return 0;
}

// Returns 1 when both values are in the ranges find_cachesizes enforces and 0 otherwise.
int validate_cachesizes(int size, int cache07) {
  return size >= RSCPMC_MIN_SIZE && size <= RSCPMC_MAX_SIZE && cache07 >= RSCPMC_MIN_CACHE07 &&
         cache07 <= size / 2;
}
int validate_kuvcode_max(int v) { return v >= RSCPMC_MIN_KUVCODE; }
int validate_uchar_max(int v) { return v >= RSCPMC_MAX_UCHAR; }

// Each parameter is applied on its own; a rejected one keeps the previous value. The derived bytes
// are computed from whatever values result.
static void read_private_use(void) {
  getParamInto_E000_F8FF("rscp/pua/icon2intro", &rscpIcon2Intro);
  getParamInto_E000_F8FF("rscp/pua/printcontrol5intro", &rscpPrtCtrl5Intro);
  getParamInto_E000_F8FF("rscp/pua/DBC_replacement", &rscpDBC_replacement);
  getParamInto_E000_F8FF("rscp/pua/frame1intro", &rscpFrame1Intro);
  rscpIcon2IntroB1 = static_cast<unsigned char>(rscpIcon2Intro >> 8);
  rscpIcon2IntroB2 = static_cast<unsigned char>(rscpIcon2Intro);
  // Every value of E000..F8FF has a three-byte UTF-8 form.
  rscpIcon2IntroU8_1 = static_cast<unsigned char>(0xE0 | (rscpIcon2Intro >> 12));
  rscpIcon2IntroU8_2 = static_cast<unsigned char>(0x80 | ((rscpIcon2Intro >> 6) & 0x3F));
  rscpIcon2IntroU8_3 = static_cast<unsigned char>(0x80 | (rscpIcon2Intro & 0x3F));
  rscpFrame1IntroB1 = static_cast<unsigned char>(rscpFrame1Intro >> 8);
  rscpFrame1IntroB2 = static_cast<unsigned char>(rscpFrame1Intro);
}

// For option 6 the parameter wins and the environment variable is used only when the parameter is
// absent or empty.
static void apply_on_error(void) {
  long v;
  if (param_long("rscp/on_error", &v)) {
    rscpso_set_option(6, static_cast<int>(v), -1);
  } else if (const char *e = getenv("RSCP_ON_ERROR"); e != nullptr && *e != '\0') {
    rscpso_set_option(6, static_cast<int>(strtol(e, nullptr, 10)), -1);
  }
}

// For option 5 the order is reversed: the environment variable wins over the parameter.
static void apply_trace(void) {
  long v;
  if (const char *e = getenv("RSCPTRACE"); e != nullptr && *e != '\0')
    rscpso_set_option(5, static_cast<int>(strtol(e, nullptr, 10)), -1);
  else if (param_long("rdisp/TRACE", &v))
    rscpso_set_option(5, static_cast<int>(v), -1);
}

// Nothing is checked if the hook call fails. Both strings are cut at 255 bytes, and a report is
// made only when both are non-empty and differ.
static void check_max_kuvcode_param(void) {
  char c1[256] = {0}, c2[256] = {0};
  int64_t n[10] = {0};
  if (rscpHook_kuvgfparam("rsts/ccc/max_kuvcode", &n[0], &n[1], &n[2], &n[3], &n[4], c1, &n[5],
                          &n[6], &n[7], &n[8], c2, &n[9]) != 0)
    return;
  c1[255] = c2[255] = '\0';
  if (c1[0] != '\0' && c2[0] != '\0' && strcmp(c1, c2) != 0)
    fail(RSCPEINTERN, -1, 8, __LINE__, "KUVPARAM(rsts/ccc/max_kuvcode) ignored", "CP6",
         "rsts/ccc/max_kuvcode not used");
}

static void trace1(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than the 200-byte buffer is traced as its first 199 characters; a formatting error
// traces nothing.
static void trace1(const char *fmt, ...) {
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  rscptf1__trace_function(line, n < 0 ? 0 : n >= (int)sizeof line ? (int)sizeof line - 1 : n);
}

static void trace2(const char *text) { rscptf2__trace_function(text, static_cast<int>(strlen(text))); }

// 'T' when the block says its reorganisation is done, 'f' when not, '?' without a block.
static char reorg_done_char(void) {
  rscpCCC_t *h = rscpccc__header();
  return h == nullptr ? '?' : h->reorg_done ? 'T' : 'f';
}

// Block initialisation.

int rscpmi__memory_init(int size, int cache07, int max_kuvcode, const char *kind, int p_errmask) {
  // The caller holds write permission and the header must point to at least size bytes. The fill
  // runs in stages, moving layout_version from CLEARED to READ to COMPLETE, and init_locked
  // accepts only COMPLETE, so a failure midway leaves a block that is rejected.
  rscpCCC_t *h = rscpccc__header();
  char *base = reinterpret_cast<char *>(h);
  // The generation is read by conversions without the semaphore: it keeps
  // its value (a new block starts at 0) until it is set below.
  int state = rscpgs__get_h_ccc_state();
  bool fresh = state == RSCPMC_FRESH || state == RSCPMC_INIT_STARTED;
  constexpr size_t kGen = offsetof(rscpCCC_t, reorg_version);
  memset(base, 0, kGen);
  // The second memset clears everything after the generation up to size.
  memset(base + kGen + sizeof h->reorg_version, 0, static_cast<size_t>(size) - kGen - sizeof h->reorg_version);
  if (fresh) rscpsrv__set_reorg_version(0);
  h->mark = RSCPMC_HEADER_MARK;
  h->protect = h_rscp_protect_mem == 1 ? 1 : 0;
  memcpy(h->eyecatcher, ">>RSCPCCC<< ", 12);
  memset(h->kind_of_memory, ' ', sizeof h->kind_of_memory);
  if (kind != nullptr) memcpy(h->kind_of_memory, kind, strnlen(kind, sizeof h->kind_of_memory));
  h->layout_version = RSCPMC_LAYOUT_CLEARED;
  rscpHook_rslgtstamp(h->createdate);
  memcpy(h->lastreorgdate, h->createdate, 16);
  h->created_pid = static_cast<int32_t>(getpid());
  h->created_ppid = static_cast<int32_t>(getppid());
  h->reorg_done = rscpgs__get_h_ccc_state() == RSCPMC_REINITIALIZE ? 0 : 1;
  h->attach_addr[0] = reinterpret_cast<uintptr_t>(h);
  h->max_uchar = RSCPMC_MAX_UCHAR;
  h->max_kuvcode = static_cast<uint16_t>(max_kuvcode);
  const char *mbc = rscpHook_kuvgparam("rscp/mbc_in_sbcs");
  // Only a parameter starting with '1' turns this on; the result is also kept in h_expect_dbc.
  h_expect_dbc = h->mbc_in_sbcs = mbc != nullptr && mbc[0] == '1';
  // The default 2 applies when the parameter is absent or empty.
  long copy = 2;
  param_long("rscp/mbc_copy", &copy);
  h->mbc_copy = static_cast<int32_t>(copy);
  memset(h->def_country, ' ', 3);
  memset(h->db_cps, ' ', sizeof h->db_cps);
  memset(h->legacy_cp, ' ', 4);

  // Layout: header and directory from offset 0, then the mapping area and tables rounded to the T1
  // size, and the region ending at size - cache07, with cache 7 growing down from size. With size
  // 1000000 and cache07 100000, end_t2 = 900000 and first_t7 = 1000000.
  h->length = size;
  h->cache07 = cache07;
  h->first_t2 = h->end_t2 = size - cache07;
  h->first_t7 = h->end_t7 = size;

  // TCP00 fills the directory and noof_cp; sorting must follow before rscpfd__find_dir can search,
  // and the map position depends on the final count.
  int rc = rscpr00__read_TCP00(p_errmask);
  if (rc != 0) return rc;
  qsort(rscpdir__entry(0), h->noof_cp, sizeof(rscpCCCDir_t), rscpcl__cmp_lookup);
  h->tcp01_mappings = 0;
  h->tcp01_map_pos = RSCPMC_DIR_START + RSCPMC_DIR_ENTRY * h->noof_cp;

  // Readers run in this fixed order; the first failure returns while layout_version is still
  // CLEARED.
  for (int (*reader)(int) : {rscpr00A__read_TCP00A, rscpr01__read_TCP01, rscpr0D__read_TCP0D,
                             rscprDB__read_TCPDB, rscpr0I__read_TCP0I})
    if ((rc = reader(p_errmask)) != 0) return rc;
  if (h_rscp_legacyRFC) {
    if ((rc = rscprRFCDES__read_RFCDES(p_errmask)) != 0) return rc;
    if ((rc = rscpcTR__consolidate_TCP0I_RFCDES(p_errmask)) != 0) return rc;
  }

  h->layout_version = RSCPMC_LAYOUT_READ;
  // Three bytes per mapping plus three: a map at P with 10 mappings ends at P + 33, then rounds up
  // to the next multiple of RSCPMC_T1_SIZE.
  uint32_t map_end = h->tcp01_map_pos + 3u * h->tcp01_mappings + 3;
  h->first_t1 = h->end_t1 = (map_end + RSCPMC_T1_SIZE - 1) / RSCPMC_T1_SIZE * RSCPMC_T1_SIZE;
  // Fails if the mapping area runs past end_t2 or the rounded T1 start lies beyond first_t2.
  if (h->end_t2 < map_end || h->first_t1 > h->first_t2) {
    char p[64];
    snprintf(p, sizeof p, "cachesize&%ld&?&", static_cast<long>(size));
    return fail(RSCPEINTERN, p_errmask, 9, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too small",
                "F24", p);
  }
  rscpsst__save_state_of_tabs();
  h->layout_version = RSCPMC_LAYOUT_COMPLETE;
  // The block becomes COMPLETE before the generation changes, and the new generation is one above
  // any this process has seen.
  h_last_reorg_version_seen++;
  rscpsrv__set_reorg_version(static_cast<int32_t>(h_last_reorg_version_seen));
  return 0;
}

// Initialisation.

// Under the init lock. `entry` is the state the call found.
static int init_locked(int p_errmask, int entry) {
  // REINITIALIZE reuses the existing block and skips semaphore setup and allocation; any other
  // entry state marks INIT_STARTED, so re-entry through init_held reports an init loop.
  bool keep = entry == RSCPMC_REINITIALIZE;
  int rc;
  if (keep)
    trace1("Try CCC initialization in state: %d . (CCC not in reach.)", entry);
  else
    rscpss__set_h_ccc_state(RSCPMC_INIT_STARTED);
  // A failure before the block exists leaves the process as it was, so that a
  // later call can try again.
  auto back_out = [&](int code) {
    // Returning to FRESH is skipped on the reuse path, whose state stays REINITIALIZE.
    if (!keep) rscpss__set_h_ccc_state(RSCPMC_FRESH);
    return code;
  };

  // Private-use markers and the error option are read before the semaphore exists.
  read_private_use();
  apply_on_error();
  // Semaphore setup step 1, rscpli__load_init and step 2 run in this order; the semaphore steps
  // run only for a new block.
  if (!keep) {
    if ((rc = rscpHook_Init1Semaphore(25, 0)) != 0) {
      trace1("Semaphore initialization step 1 failed with %d", rc);
      return back_out(rc);
    }
    trace2("Semaphore initialization step 1 done.");
  }
  rscpli__load_init();
  if (!keep) {
    if ((rc = rscpHook_Init2Semaphore(46, 0)) != 0) {
      trace1("Semaphore initialization step 2 failed with %d", rc);
      return back_out(rc);
    }
    trace2("Semaphore initialization step 2 done.");
  }
  // From here the semaphore is held, and every exit below releases it.
  if ((rc = rscpqs__request_sema(26)) != 0) return back_out(rc);
  long protect;
  if (param_long("rscp/ccc/protect", &protect)) rscpso_set_option(20, static_cast<int>(protect), -1);

  bool fresh_block = false;
  bool attached_block = false;
  int size = 0;
  // On the reuse path a permission failure returns without back_out, so the state stays
  // REINITIALIZE.
  if (keep) {
    if ((rc = rscpHook_GetWritePermission(138, 0)) != 0) {
      rscprs__release_sema(138);
      return rc;
    }
    trace1("In reinitialize state reuse shared memory at %p. CCC.reorg_done=%c.",
           static_cast<void *>(rscpmpGet()), reorg_done_char());
  } else {
    // A block of the wrong layout is not used again.
    if (entry == RSCPMC_WRONG_VERSION && rscpmpGet() != nullptr) {
      // The old block is released and forgotten, so the allocation below gets a new one.
      rscpHook_ReleaseCCCC(rscpmpGet(), 23, &h_CCCC_destroyed);
      h_rscpmp.store(nullptr, std::memory_order_release);
    }
    int cache07 = 0;
    if ((rc = find_cachesizes(&size, &cache07)) != 0) {
      rscprs__release_sema(54);
      return back_out(rc);
    }
    void *block = nullptr;
    unsigned char spare = 0, attached = 0;
    const char *kind = nullptr;
    // A nonzero attached means the hook returned a block that already exists; only a block that is
    // not attached is filled here.
    rc = rscpHook_AllocateCCCC(&block, &spare, &attached, &kind, static_cast<size_t>(size), 57, 0, 0);
    if (rc != 0 || block == nullptr) {
      rscprs__release_sema(57);
      return back_out(rc != 0 ? rc : RSCPEINTERN);
    }
    h_rscpmp.store(static_cast<char *>(block), std::memory_order_release);
    attached_block = attached != 0;
    h_alloc_size.store(static_cast<uint32_t>(size), std::memory_order_release);
    h_attached.store(attached_block, std::memory_order_release);
    // A new block holds nothing yet to compare the address with.
    if (attached_block) rscpuaa__update_attach_address(1, 0, nullptr);
    // Once a new block is being filled, failures set NOT_GOOD instead of FRESH, so init_held later
    // reports damage rather than trying again.
    if (!attached_block) {
      fresh_block = true;
      if ((rc = rscpHook_GetWritePermission(94, 0)) != 0) {
        rscpss__set_h_ccc_state(RSCPMC_NOT_GOOD);
        rscprs__release_sema(94);
        return rc;
      }
      int kuvmax = 0, ucharmax = 0;
      find_kuvcode_max(&kuvmax);
      find_uchar_max(&ucharmax);
      rc = rscpmi__memory_init(size, cache07, kuvmax, kind, p_errmask);
      // An I/O failure leaves the process in REINITIALIZE for a later reconnect; the return
      // prefers a semaphore error, then a permission error, then RSCPEIO.
      if (rc == RSCPEIO) {
        rscpss__set_h_ccc_state(RSCPMC_REINITIALIZE);
        fail(RSCPEIO, p_errmask, 10, __LINE__, "Code page converter switched to reinitialize state.",
             "CQD");
        trace1("I/O error. Code page converter switched to reinitialize state. CCC.reorg_done=%c.",
               reorg_done_char());
        int r1 = rscpHook_RelWritePermission(139, 0);
        int r2 = rscprs__release_sema(131);
        return r2 != 0 ? r2 : r1 != 0 ? r1 : RSCPEIO;
      }
      if (rc != 0) {
        rscpss__set_h_ccc_state(RSCPMC_NOT_GOOD);
        rscpHook_RelWritePermission(58, 0);
        rscprs__release_sema(58);
        trace1("CCC-cache init failed.");
        return rc;
      }
      char num[16], text[80];
      // The size is printed right-aligned in nine characters for both the syslog entry and the
      // trace.
      snprintf(num, sizeof num, "%9d", size);
      snprintf(text, sizeof text, "RSCPCCC %s", num);
      rscpsl__syslog_entry('i', "E10", text);
      snprintf(text, sizeof text, "CCC cache initialized with %s bytes.", num);
      trace2(text);
    } else if ((rc = rscpHook_GetWritePermission(94, 0)) != 0) {
      rscprs__release_sema(94);
      return back_out(rc);
    }
  }

  rscpCCC_t *h = rscpccc__header();
  if (keep || attached_block) {
    // Keeps the shared generation above anything this process has seen: with 5 seen, a block at 4,
    // or at 5 after a destroy, is set to 6, while a block at 7 is left alone.
    uint32_t v = static_cast<uint32_t>(rscpgrv__get_reorg_version());
    if (v < h_last_reorg_version_seen || (v == h_last_reorg_version_seen && h_CCCC_destroyed))
      rscpsrv__set_reorg_version(static_cast<int32_t>(h_last_reorg_version_seen + 1));
  }
  // Counts initialisations that created or attached a block; the reuse path does not count.
  if (!keep) h->attaches++;
  bool reorg_failed = false;
  // A failed reorganisation leaves the state at REINITIALIZE below, even though the layout is
  // complete.
  if (!h->reorg_done) {
    h_ccc_during_reorg++;
    reorg_failed = rscpnr__need_reorg(2, p_errmask) != 0;
    h_ccc_during_reorg--;
  }
  int result;
  // Success path: the state is set before the locks are dropped, in reverse order, and a semaphore
  // error is returned in preference to a permission error.
  if (h->layout_version == RSCPMC_LAYOUT_COMPLETE) {
    if (rscpgs__get_h_ccc_state() == RSCPMC_REINITIALIZE) {
      trace1("Code page converter switched back to initialized state. CCC.reorg_done=%c.",
             reorg_done_char());
      char text[80];
      snprintf(text, sizeof text, "%-53.53s%s%s", "CCC in initialized state.", "rscpmc", "132");
      rscpsl__syslog_entry(' ', "CQE", text);
    }
    rscpss__set_h_ccc_state(reorg_failed ? RSCPMC_REINITIALIZE : RSCPMC_INITIALIZED);
    int r1 = rscpHook_RelWritePermission(120, 0);
    int r2 = rscprs__release_sema(59);
    result = r2 != 0 ? r2 : r1;
    SetDBCodePageFromRSCP(rscpGetDBCodePages);
  } else {
    // A layout mismatch sets WRONG_VERSION, so the next init releases this block and allocates a
    // new one.
    char text[80], p1[16], p2[16];
    snprintf(text, sizeof text, "CCC buffer version should be %9ld but is %9ld",
             static_cast<long>(RSCPMC_LAYOUT_COMPLETE), static_cast<long>(h->layout_version));
    snprintf(p1, sizeof p1, "%ld", static_cast<long>(RSCPMC_LAYOUT_COMPLETE));
    snprintf(p2, sizeof p2, "%ld", static_cast<long>(h->layout_version));
    result = fail(RSCPEINTERN, p_errmask, 11, __LINE__, text, "F37", p1, p2);
    trace1("%s", text);
    rscpss__set_h_ccc_state(RSCPMC_WRONG_VERSION);
    rscpHook_RelWritePermission(63, 0);
    rscprs__release_sema(63);
  }

  // These steps run after both outcomes, still under the init lock.
  rscpSetHook_rscpe__error(rscpe__error);
  check_max_kuvcode_param();
  apply_on_error();
  apply_trace();
  // The once-per-block check runs only when this call filled the block.
  if (fresh_block) check_once_per_shm_reinit();
  // Normalization is on only for a complete block whose header asks for it and only if init
  // succeeded.
  int norm = result == 0 && h->layout_version == RSCPMC_LAYOUT_COMPLETE && h->normalize_input ? 1 : 0;
  if (norm != lastValue) {
    rscpHook_activateNormalization(norm);
    lastValue = norm;
  }
  // Cleared so only the first attach after a destroy forces a generation bump.
  h_CCCC_destroyed = 0;
  return result;
}

// Waits for the init lock unless this thread holds it already.
class InitLock {
 public:
  // The mutex has the default type, so locking it twice from one thread is not allowed; every
  // caller checks t_in_init first and reports an init loop instead.
  InitLock() { pthread_mutex_lock(&h_init_lock); t_in_init = true; }
  ~InitLock() { t_in_init = false; pthread_mutex_unlock(&h_init_lock); }
  InitLock(const InitLock &) = delete;
  InitLock &operator=(const InitLock &) = delete;
};

// Reported whenever initialisation or finish is entered again while this thread is initialising.
static int init_loop(int p_errmask) {
  return fail(RSCPEINTERN, p_errmask, 12, __LINE__, "char code converter init loop", "F6P");
}

static int init_traced(int p_errmask);

// Under the init lock.
static int init_held(int p_errmask) {
  // The state is read again under the lock: INITIALIZED returns 0, NOT_GOOD fails without
  // retrying, INIT_STARTED is an init loop, and every other state goes to init_locked.
  int state = rscpgs__get_h_ccc_state();
  switch (state) {
  case RSCPMC_INITIALIZED:
    return 0;
  case RSCPMC_NOT_GOOD:
    return fail(RSCPEINTERN, p_errmask, 13, __LINE__, "char code converter damaged", "F36");
  case RSCPMC_INIT_STARTED:
    return init_loop(p_errmask);
  default:
    return init_locked(p_errmask, state);
  }
}

// The lock-free check lets callers of an initialised converter skip the mutex; init_held repeats
// the check once the lock is held.
int rscpi__init(int p_errmask) {
  rscpce_clear_error();
  if (t_in_init) return init_loop(p_errmask);
  if (rscpgs__get_h_ccc_state() == RSCPMC_INITIALIZED) return 0;
  InitLock lock;
  return init_held(p_errmask);
}

// Traced entry point; the trace object receives the return code.
int rscpi_init(int p_errmask) {
  RscpCallTrace trace("rscpi_init");
  return trace.Return(init_traced(p_errmask));
}

// Re-entry from this thread goes to rscpi__init, which reports the init loop. On failure the saved
// names are restored so the previous initialiser stays recorded.
static int init_traced(int p_errmask) {
  if (rscpgs__get_h_ccc_state() == RSCPMC_INITIALIZED) return 0;
  if (t_in_init) return rscpi__init(p_errmask);
  // The names change under the lock, so that a waiting caller never restores
  // over what another caller's success wrote.
  InitLock lock;
  rscpce_clear_error();
  if (rscpgs__get_h_ccc_state() == RSCPMC_INITIALIZED) return 0;
  unsigned char nice = h_ccc_init_nice;
  char func[30];
  memcpy(func, h_ccc_init_func, sizeof func);
  h_ccc_init_nice = 1;
  memset(h_ccc_init_func, ' ', sizeof h_ccc_init_func);
  int rc = init_held(p_errmask);
  if (rc != 0) {
    h_ccc_init_nice = nice;
    memcpy(h_ccc_init_func, func, sizeof func);
  }
  return rc;
}

// The operator's diagnostic stop: only the environment decides it, so that no
// file planted in the working directory can end the process.
static void catch_init(const char *caller) {
  // An unset variable or one not starting with '0' traces the call; a value starting with 'a' or
  // 'A' also aborts the process.
  const char *v = getenv("RSCP_CATCH_INIT");
  if (v == nullptr || v[0] != '0') trace1("Impromptu CCC initialization by '%.100s'.", caller);
  if (v != nullptr && (v[0] == 'a' || v[0] == 'A')) {
    fputs("Abort in rscpi_init_just_in_case.\n", stderr);
    fflush(stderr);
    abort();
  }
}

// Uses error mask -1 throughout; a converter in REINITIALIZE is reconnected instead of
// initialised.
int rscpi_init_just_in_case(const char *caller) {
  int state = rscpgs__get_h_ccc_state();
  if (state == RSCPMC_INITIALIZED) return 0;
  if (state == RSCPMC_REINITIALIZE) return rscpr__reconnect(-1);
  if (caller == nullptr) caller = "";
  if (t_in_init) return rscpi__init(-1);
  InitLock lock;
  rscpce_clear_error();
  // Only the caller that really initialises is named.
  if (rscpgs__get_h_ccc_state() == RSCPMC_INITIALIZED) return 0;
  catch_init(caller);
  // The caller's name, cut at 30 bytes, is set before initialising and is not restored if
  // initialisation fails.
  h_ccc_init_nice = 0;
  memset(h_ccc_init_func, ' ', sizeof h_ccc_init_func);
  memcpy(h_ccc_init_func, caller, strnlen(caller, sizeof h_ccc_init_func));
  return init_held(-1);
}

static int finish(int p_errmask);

int rscpf_finish(int p_errmask) {
  RscpCallTrace trace("rscpf_finish");
  return trace.Return(finish(p_errmask));
}

// FRESH returns 0 without work. Otherwise the block's generation is kept in
// h_last_reorg_version_seen so the next block starts above it, loaded data is finished, and
// running conversions are waited for before release.
static int finish(int p_errmask) {
  rscpce_clear_error();
  if (t_in_init) return init_loop(p_errmask);
  InitLock lock;
  int state = rscpgs__get_h_ccc_state();
  if (state == RSCPMC_FRESH) return 0;
  if (state == RSCPMC_INITIALIZED || state == RSCPMC_REINITIALIZE) {
    uint32_t v = static_cast<uint32_t>(rscpgrv__get_reorg_version());
    if (v > h_last_reorg_version_seen) h_last_reorg_version_seen = v;
  }
  rscplf__load_finish();
  // Conversions still reading the tables finish before the block goes.
  rscpgw__guard_wait();
  char *block = rscpmpGet();
  // The hook may set h_CCCC_destroyed, which the next init_locked reads. The process variables
  // below are reset even if the release fails, and its code is returned.
  int rc = block != nullptr ? rscpHook_ReleaseCCCC(block, 23, &h_CCCC_destroyed) : 0;
  h_rscpmp.store(nullptr, std::memory_order_release);
  h_alloc_size.store(0, std::memory_order_release);
  h_attached.store(false, std::memory_order_release);
  rscpss__set_h_ccc_state(RSCPMC_FRESH);
  return rc;
}
