// Database interface without a database.
#include "krn/rscp/rscpdbs.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc2.h"

int rscpdbconnect(void) {
  // Only sets the layer option and reports 1; no connection is made.
  rscpso_set_option(7, 0, -1);
  return 1;
}

void rscpdbdisconnect(void) {}
void rscpdbcommit(void) {}
void rscpdbrollback(void) {}

void fprintf_db_name(void) {
  if (h_rscp_some_stderr) fputs("rscpccf: Connected to no Database.\n", stderr);
}

int rscpgdi__general_db_init(int) {
  if (h_rscp_verbose_stderr) fputs("rscpgdi__general_db_init ignored \n", stderr);
  return 0;
}

// With room for six characters or fewer, the field is filled with 'n' only. Otherwise it gets "no
// info" followed by blanks up to len; no terminating null is written in either case. For example,
// len 10 gives "no info   ".
int rscpitdd__info_tabin_DD(const char *, int, char *out, int len) {
  if (out == nullptr || len <= 0) return 2;
  if (len <= 6) {
    memset(out, 'n', len);
  } else {
    memcpy(out, "no info", 7);
    memset(out + 7, ' ', len - 7);
  }
  return 2;
}

int rscpf1t__flush_one_table(const char *table, ...) {
  if (h_rscp_some_stderr)
    fprintf(stderr,
            "rscpf1t__flush_one_table: I guess db_ntab would have answered \"unbuffered\" for "
            "table %s\n",
            table != nullptr ? table : "");
  return 0;
}

int rscpctdd__check_tabin_DD(const char *, ...) {
  if (h_rscp_verbose_stderr)
    fputs("rscpctdd__check_tabin_DD returned 2 without doing anything \n", stderr);
  return 2;
}

int rscpddio__direct_db_io(void) { return 0; }
int rscprdio__read_db_io(void) { return 0; }

int rscpgns_get_ntab_of_structure(void) {
  // Unlike the other answers here, this line is written whatever the diagnostic switches are set
  // to.
  fputs("rscptua: There is no DB connection.\n", stderr);
  return RSCPENOOBJ;
}
