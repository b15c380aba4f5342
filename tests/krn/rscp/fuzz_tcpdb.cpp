// libFuzzer target over the TCPDB file reader and the database code page
// store: the reader's rows are compared with an independent reading of the
// bytes (pieces of at most seven characters, a line end closing one; the
// header only as line 1; rows of exactly four digits once the line end is
// gone), and the store must hold what was read.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpll.h"
#include "krn/rscp/rscpmc.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::fail;

namespace {

const char *smallCache(const char *name) {
  return strcmp(name, "rsts/ccc/cachesize") == 0 ? "170000" : nullptr;
}

void nowhere(const char *, int) {}

bool setUp() {
  ThrProcInit();
  rscpSetHook_kuvgparam(smallCache);
  rscpst_set_trace(nowhere, 1);
  return rscpi_init(-1) == 0;
}

std::vector<std::string> expectedRows(const uint8_t *data, size_t size) {
  std::vector<std::string> rows;
  size_t at = 0;
  for (int line = 1; at < size; ++line) {
    size_t end = at;
    while (end < size && end - at < 7 && data[end] != '\n') ++end;
    if (end < size && end - at < 7 && data[end] == '\n') ++end;
    std::string piece(reinterpret_cast<const char *>(data) + at, end - at);
    at = end;
    piece = piece.substr(0, strlen(piece.c_str()));  // the reader sees a C string
    if (!piece.empty() && piece.back() == '\n') piece.pop_back();
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (line == 1 && piece.compare(0, 5, "TCPDB") == 0) continue;
    bool digits = piece.size() == 4;
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) rows.push_back(piece);
  }
  return rows;
}

void collect(const char *row4, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(row4, 4);
  use_a_TCPDB(row4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready) fail("rscpi_init", "cache initialisation failed");
  std::vector<uint8_t> copy(data, data + size);
  copy.push_back(0);  // fmemopen wants at least one byte
  FILE *f = fmemopen(copy.data(), size == 0 ? 1 : size, "r");
  if (f == nullptr) fail("fmemopen");
  if (size == 0) fgetc(f);
  rscpvDB__start_store_TCPDB();
  std::vector<std::string> rows;
  // The format error lines are not the point here.
  FILE *saved = stderr;
  FILE *sink = fopen("/dev/null", "w");
  if (sink != nullptr) stderr = sink;
  rscprDBf__read_TCPDB_file(f, collect, &rows);
  rscpzDB__fini_store_TCPDB(0);
  stderr = saved;
  if (sink != nullptr) fclose(sink);
  fclose(f);
  rscpce_clear_error();

  if (rows != expectedRows(data, size)) fail("rscprDBf__read_TCPDB_file", "rows differ from the independent reading");
  rscpCCC_t *h = rscpccc__header();
  size_t seen = rows.size() > 0xFFFF ? 0xFFFF : rows.size();
  if (h->TCPDB_count != seen) fail("rscpsDB__store_TCPDB", "seen count differs");
  size_t held = rows.empty() ? 1 : rows.size() < 50 ? rows.size() : 50;
  if (h->db_cp_count != held) fail("rscpzDB__fini_store_TCPDB", "held count differs");
  for (size_t i = 0; i < held && !rows.empty(); ++i)
    if (memcmp(h->db_cps[i], rows[i].data(), 4) != 0) fail("rscpsDB__store_TCPDB", "held code page differs");
  return 0;
}
