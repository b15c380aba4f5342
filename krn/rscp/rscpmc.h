// Conversion cache: the one process-wide block that holds the code page
// directory and the conversion tables, its state in this process, its
// initialisation and release, the cache lock and the small services other
// modules call on the block.
//
// Everything in the block is addressed by byte positions from its start; the
// structures below give those positions names (checked at compile time).
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

#ifdef __cplusplus
#include <atomic>
// Callers inside a reorganisation check; converting threads raise it.
extern std::atomic<int> h_ccc_during_reorg;
#endif

#define RSCPMC_HEADER_MARK 77
#define RSCPMC_LAYOUT_CLEARED 11509141u
#define RSCPMC_LAYOUT_READ 21509141u
#define RSCPMC_LAYOUT_COMPLETE 201509141u
#define RSCPMC_DIR_START 6384
#define RSCPMC_DIR_ENTRY 172
#define RSCPMC_T1_SIZE 1032
#define RSCPMC_T3_SIZE 516
#define RSCPMC_DEFAULT_SIZE 6000000
#define RSCPMC_MIN_SIZE 170000
#define RSCPMC_MAX_SIZE 16776192
#define RSCPMC_MIN_CACHE07 200
#define RSCPMC_MIN_KUVCODE 2442
#define RSCPMC_MAX_UCHAR 1200000
#define RSCPMC_DB_CPS 50
#define RSCPMC_2022_PAIRS 10
#define RSCPMC_2022_LEN 10

// Cache states of this process.
enum {
  RSCPMC_FRESH = 0,
  RSCPMC_INIT_STARTED = 1,
  RSCPMC_INITIALIZED = 2,
  RSCPMC_NOT_GOOD = 3,
  RSCPMC_WRONG_VERSION = 4,
  RSCPMC_REINITIALIZE = 5,
};

typedef struct __attribute__((packed)) rscpCCCLangList_t {
  int32_t state;  // 0 not initialised, 1 not possible, 2 set
  uint32_t pos;
  uint16_t len;
} rscpCCCLangList_t;

typedef struct rscpCCC2022Pair_t {
  int16_t strt_len;
  int16_t back_len;
  char strt[RSCPMC_2022_LEN];
  char back[RSCPMC_2022_LEN];
} rscpCCC2022Pair_t;

typedef struct rscpCCCF1_t {
  uint64_t name_key;
  uint32_t table;
  uint8_t spare[4];
} rscpCCCF1_t;

// The cache header (positions 0 to 6383).
typedef struct rscpCCC_t {
  int32_t mark;
  uint32_t layout_version;
  char eyecatcher[12];
  char createdate[16];
  char lastreorgdate[16];
  int32_t reorg_version;  // read without the lock: use rscpgrv__get_reorg_version
  uint8_t reorg_done;
  char reorg_reason[36];
  int32_t noof_reorgs;
  uint32_t dd_reorg_version;
  uint8_t dd_reorg_done;
  uint32_t noof_dd_reorgs;
  int32_t overflow;
  uint32_t length;
  uint32_t cache07;
  uint32_t first_t1;
  uint32_t end_t1;
  uint32_t first_t2;
  uint32_t end_t2;
  uint32_t first_t7;
  uint32_t end_t7;
  uint32_t frag_t3;
  uint32_t free_t3;
  uint16_t noof_cp;
  uint16_t noof_t1;
  uint16_t noof_t2;
  uint16_t noof_t3;
  int32_t attaches;
  uint32_t lookups;
  uint32_t create_objects;
  uint32_t clones[18];
  uint64_t bytes_in;
  uint64_t bytes_out;
  int32_t fill_space;
  int32_t fill_bytes;
  int32_t trunc_bytes;
  uint32_t max_kuvcode;
  uint32_t max_uchar;
  uint32_t unused_tcp00;
  uint32_t table_reads[32];
  uint8_t mbc_in_sbcs;
  int32_t mbc_copy;
  int32_t verbose;
  int32_t err_trace;
  int32_t rfc_trace_mdmp;
  int32_t rfc_trace_conv;
  char def_country[3];
  char def_language;
  rscpCCCLangList_t sys_langs;
  uint8_t spare_sys[2];
  rscpCCCLangList_t inst_langs;
  uint8_t spare_inst[2];
  rscpCCCLangList_t logon_langs;
  uint16_t TCPDB_count;
  uint16_t db_cp_count;
  char db_cps[RSCPMC_DB_CPS][4];
  uint32_t tcp01_map_pos;
  uint16_t tcp01_mappings;
  uint32_t cond_lang_pos;
  uint16_t cond_lang_len;
  uint32_t legacy_pos;
  uint16_t legacy_len;
  uint16_t noof_2022;
  rscpCCC2022Pair_t pairs_2022[RSCPMC_2022_PAIRS];
  uint64_t attach_addr[5];
  int32_t utf8gui;
  int32_t rtlinltr;
  int32_t print_indic_digits;
  int32_t bidi_ctrl_filter;
  int32_t normalize_input;
  int32_t cfont_cache_version;
  uint32_t protect;
  uint8_t lang_map[96][8];
  int32_t lang_map_state;
  uint16_t mb_cp_count;
  char mb_cps[30][4];
  uint32_t loaded_f1_count;
  rscpCCCF1_t f1_tables[70];
  uint32_t ruleInfo_count;
  uint8_t rule_info[30][108];
  uint64_t ICUObjID;
  char legacy_cp[4];
  uint8_t migration[48];
  int32_t created_pid, created_ppid;
  int32_t reorg_pid, reorg_ppid;
  int32_t inval_pid, inval_ppid;
  char kind_of_memory[12];
} rscpCCC_t;

typedef struct rscpCCCInSlot_t {
  uint16_t t1;  // 0: not loaded
  uint8_t spare1[2];
  int32_t chars;
  uint16_t tables;
  uint8_t spare2[2];
  int32_t max_len;
} rscpCCCInSlot_t;

typedef struct rscpCCCOutSlot_t {
  uint32_t t2;  // position; 0: not loaded
  int32_t chars;
  uint16_t tables;
  uint8_t spare[2];
  int32_t max_len;
} rscpCCCOutSlot_t;

// One code page directory entry (172 bytes).
typedef struct rscpCCCDir_t {
  char cp[4];
  rscpCCCInSlot_t in[4];
  rscpCCCOutSlot_t out[4];
  int16_t bits;
  int16_t major;
  int16_t minor;
  uint8_t family;  // 4 ASCII based, 1 EBCDIC, 0 other
  uint8_t stacking;
  char source;
  uint8_t lang_dependent;
  uint8_t spare1[2];
  uint8_t space[4];
  int32_t space_len;
  char origin;
  char build[5];
  uint16_t flags;  // bits 0-9 ISO-2022 groups, 10 shortcut column, 11 "1160"/"8341", 12 "1101"
  uint32_t shortcut_in;
  uint32_t shortcut_out;
  uint8_t shortcut_in_len;
  uint8_t shortcut_out_len;
  uint8_t spare2[2];
} rscpCCCDir_t;

typedef struct rscpStateStamp_t {
  int state;
  char stamp[16];
} rscpStateStamp_t;

KUV_BEGIN_C

// 1 once rscpi_init set the cache up; 0 after an impromptu initialisation.
extern unsigned char h_ccc_init_nice;
// Who set the cache up impromptu, blank-padded ("compile_time" until then).
extern char h_ccc_init_func[30];

extern rscpStateStamp_t h_ccc_state_history[7];
extern uint32_t h_last_reorg_version_seen;
extern unsigned char h_CCCC_destroyed;
extern int h_rscp_protect_mem;
extern unsigned char h_expect_dbc;
extern int lastValue;
extern uint32_t rscpIcon2Intro, rscpPrtCtrl5Intro, rscpDBC_replacement, rscpFrame1Intro;
extern unsigned char rscpIcon2IntroB1, rscpIcon2IntroB2;
extern unsigned char rscpIcon2IntroU8_1, rscpIcon2IntroU8_2, rscpIcon2IntroU8_3;
extern unsigned char rscpFrame1IntroB1, rscpFrame1IntroB2;
// Reads per table number, over the life of the process.
extern uint64_t h_table_reads[32];
extern uint64_t h_table_new_reads[32];

// Initialise the cache unless it is up. Concurrent callers wait for the one
// initialisation and share its result.
KUV_API int rscpi_init(int p_errmask);
// First use from an entry point: initialises on the caller's behalf.
int rscpi_init_just_in_case(const char *caller);
int rscpi__init(int p_errmask);
KUV_API int rscpf_finish(int p_errmask);

// Bytes allocated for the block, and whether it was attached (shared with
// other processes) rather than made by this process.
uint32_t rscpas__allocated_size(void);
int rscpia__is_attached(void);
// The block start, or null while there is none.
char *rscpmpGet(void);
// The header of the block, or null.
static inline rscpCCC_t *rscpccc__header(void) { return (rscpCCC_t *)rscpmpGet(); }
// Directory entry n of the block.
static inline rscpCCCDir_t *rscpdir__entry(int n) {
  return (rscpCCCDir_t *)(rscpmpGet() + RSCPMC_DIR_START + RSCPMC_DIR_ENTRY * n);
}
int rscpgs__get_h_ccc_state(void);
// The block's generation, read without the lock.
int32_t rscpgrv__get_reorg_version(void);
void rscpsrv__set_reorg_version(int32_t v);

int rscpRequestSemaAndWritePermission(int where);
int rscpReleaseWritePermissionAndSema(int where);
int rscpqs__request_sema(int where);
int rscprs__release_sema(int where);
void rscp1agwp__once_after_i_got_write_permission(void);
int rscpuaa__update_attach_address(int type, int record, int *out);
int rscpsc7__store_in_cache_7(const char *bytes, int len, uint32_t *pos_out, char **ptr_out);
int add2022(int strt_len, const char *strt, int back_len, const char *back);
int add2022WithoutSema(int strt_len, const char *strt, int back_len, const char *back);
int rscpGetNewICUObjectID(uint64_t *out);
void rscpitrc__incr_table_read_counter(int table);
void rscpss__set_h_ccc_state(int state);
void rscpmd_memory_destroy(int pos, int len, int byte);
int rscpcl__cmp_lookup(const void *a, const void *b);
void write_stderr(const char *text, int len);
// A system-log entry whose text is blank-padded to 64 characters.
void rscpsl__syslog_entry(char kind, const char *key, const char *text);
int getParamInto_E000_F8FF(const char *name, uint32_t *value);
int find_cachesizes(int *size, int *cache07);
int find_kuvcode_max(int *max);
int find_uchar_max(int *max);
int validate_cachesizes(int size, int cache07);
int validate_kuvcode_max(int v);
int validate_uchar_max(int v);
int rscpmi__memory_init(int size, int cache07, int max_kuvcode, const char *kind, int p_errmask);
// The code page's directory entry, or null.
rscpCCCDir_t *rscpfd__find_dir(const char *cp4);

KUV_END_C
