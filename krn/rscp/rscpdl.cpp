// Code page loader: life-cycle calls, the table readers and the data files.
#include "krn/rscp/rscpdl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpll.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpml.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpdl.cpp#2 $ , withTHREAD_SAFE";

int rscpli__load_init(void) {
  RscpCallTrace trace("rscpli__load_init");
  return trace.Return(0);
}

int rscplf__load_finish(void) { return 0; }
int rscplp__load_possible(void) { return 0; }

// Table numbers of the read counters.
enum { kTCP00 = 0, kTCP01 = 2, kTCP0D = 5, kTCP0I = 10 };

int rscpr00__read_TCP00(int p_errmask) {
  char row[RSCPF5_CP_ROW + 1];
  // Our own walk over the rows: the shared enumeration cursors belong to
  // other callers.
  for (const unsigned char *raw = F5_TCP00contents; raw[0] != ' '; raw += RSCPF5_CP_RAW) {
    int rc = rscpcst1__check_space_for_a_T1();
    if (rc != 0) return rc;
    rscpitrc__incr_table_read_counter(kTCP00);
    rscpf5d00__decompress_tcp00(row, raw);
    char &source = row[85];
    if (source == ' ' || source == '3' || source == '4') source = '2';
    rscps00__store_TCP00(row, rscpf5_CP00_fields, '2');
  }
  if (rscpccc__header()->noof_cp == 0) {
    char p[32];
    snprintf(p, sizeof p, "%04ld/%02ld/%02ld&", 2014L, 9L, 30L);
    return rscpe__error(RSCPEINTERN, 'C', p_errmask, kWhat, 1, __LINE__,
                        "F5 TCP00: cannot find any char code", "CPB", p, -1, nullptr, 0);
  }
  return 0;
}

// The names stay in the compiled-in tables and are looked up there.
int rscpr00A__read_TCP00A(int) { return 0; }

int rscpr01__read_TCP01(int) {
  char row[RSCPF5_CP01_ROW + 1];
  memset(row, ' ', RSCPF5_CP01_ROW);
  char num[16];
  snprintf(num, sizeof num, "%0*lu", 5, static_cast<unsigned long>(F5_TCP01_kuvcode_max));
  memcpy(row, num, 5);
  static const char kText[] = "from TCP01_last_kuvcode_max";
  memcpy(row + 5, kText, sizeof kText - 1);
  rscps01__store_TCP01(row);
  const unsigned char *cursor = F5_TCP01contents;
  while (rscpf5d01__decompress_tcp01(row, &cursor)) {
    rscpitrc__incr_table_read_counter(kTCP01);
    rscps01__store_TCP01(row);
  }
  return 0;
}

int rscpr0D__read_TCP0D(int) {
  rscpv0D__start_store_TCP0D();
  rscpCP0D_fields = 2;
  char row[4] = {' ', ' ', ' ', ' '};
  const char *lang = rscpHook_kuvgparam("zcsa/system_language");
  if (lang != nullptr) row[3] = lang[0] != '\0' ? lang[0] : ' ';
  rscpitrc__incr_table_read_counter(kTCP0D);
  rscps0D__store_TCP0D(row);
  rscpz0D__fini_store_TCP0D();
  return 0;
}

FILE *rscpodf__open_data_file(const char *name, const char **why) {
  if (why != nullptr) *why = nullptr;
  const char *dir = getenv("RSCP_DATA_DIR");
  char path[PATH_MAX];
  int n = dir != nullptr && dir[0] != '\0' ? snprintf(path, sizeof path, "%s/%s", dir, name)
                                           : snprintf(path, sizeof path, "%s", name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    if (why != nullptr) *why = "path too long";
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP && why != nullptr) *why = "a symbolic link";
    return nullptr;
  }
  // Checked on the descriptor, so the file cannot change between check and read.
  struct stat st;
  const char *refused = nullptr;
  if (fstat(fd, &st) != 0)
    refused = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refused = "not a regular file";
  else if (st.st_uid != geteuid())
    refused = "owned by another user";
  else if ((st.st_mode & S_IWOTH) != 0)
    refused = "writable by others";
  FILE *f = refused == nullptr ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    close(fd);
    if (why != nullptr) *why = refused != nullptr ? refused : "cannot be opened";
    errno = EACCES;
  }
  return f;
}

static bool four_digits(const char *p) {
  for (int i = 0; i < 4; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

void rscprDBf__read_TCPDB_file(FILE *f, void (*store)(const char *row4, void *ctx), void *ctx) {
  char piece[8];
  for (int line = 1; fgets(piece, sizeof piece, f) != nullptr; ++line) {
    size_t len = strlen(piece);
    if (len > 0 && piece[len - 1] == '\n') --len;
    if (len > 0 && piece[len - 1] == '\r') --len;
    if (line == 1 && strncmp(piece, "TCPDB", 5) == 0) continue;
    if (len == 4 && four_digits(piece)) {
      store(piece, ctx);
      continue;
    }
    fprintf(stderr, "%s line %d: format error: \"%.*s\".\n", "TCPDB.DAT", line,
            static_cast<int>(len), piece);
  }
}

static void use_row(const char *row4, void *) { use_a_TCPDB(row4); }

int rscprDB__read_TCPDB(int) {
  rscpvDB__start_store_TCPDB();
  const char *over = rscpHook_kuvgparam("rscp/operride/TCPDB");
  if (over != nullptr && over[0] != '\0') {
    for (size_t at = 0, len = strlen(over); at + 4 <= len; at += 4) use_a_TCPDB(over + at);
  } else {
    const char *why = nullptr;
    FILE *f = rscpodf__open_data_file("TCPDB.DAT", &why);
    if (f != nullptr) {
      rscprDBf__read_TCPDB_file(f, use_row, nullptr);
      fclose(f);
    } else if (why != nullptr) {
      fprintf(stderr, "TCPDB.DAT: not read: %s.\n", why);
    } else if (h_rscp_some_stderr) {
      perror("TCPDB.DAT");
    }
  }
  rscpzDB__fini_store_TCPDB(0);
  return 0;
}

int rscpr0I__read_TCP0I(int) {
  rscpv0I__start_store_TCP0I();
  const char *legacy = getenv("ZPC_LEGACY_KUV_CP");
  if (legacy != nullptr) {
    char row[RSCPLL_CP0I_ROW];
    memset(row, ' ', sizeof row);
    memcpy(row, "legacy_cp", 9);
    row[20] = 'X';
    row[21] = '?';
    memcpy(row + 35, legacy, strnlen(legacy, 240));
    memcpy(row + 275, "getenvU", 7);
    rscpitrc__incr_table_read_counter(kTCP0I);
    rscps0I__store_TCP0I(row);
  } else if (h_rscp_some_stderr) {
    fputs("read_TCP0I was called and returned OK without doing anything.\n", stderr);
  }
  rscpz0I__fini_store_TCP0I();
  return 0;
}

int rscprRFCDES__read_RFCDES(int) {
  rscpvRFCDES__start_store_RFCDES();
  if (h_rscp_some_stderr)
    fputs("read_RFCDES was called and returned OK without doing anything.\n", stderr);
  rscpzRFCDES__fini_store_RFCDES();
  return 0;
}

int rscpcTR__consolidate_TCP0I_RFCDES(int) {
  rscpCCC_t *h = rscpccc__header();
  h->legacy_pos = 0;
  h->legacy_len = 0;
  return 0;
}
