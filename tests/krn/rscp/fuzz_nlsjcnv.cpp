// libFuzzer target over the Japanese buffer converters and length functions:
// texts from peers may end anywhere, so nothing may be read beyond the input
// or written beyond the room, and the reported lengths stay inside both.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "krn/rscp/nlsjcnv.h"
#include "krn/rscp/rscperr.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

namespace {

using Conv = int (*)(unsigned char *, int *, const unsigned char *, int *);

const Conv kConverters[] = {
    nls_str_sjis_euc,    nls_str_o_sjisl1_euc,     nls_str_euc_sjis,          nls_str_euc_sjisl1,
    nls_str_jis_sjis,    nls_str_jis_sjisl1,       nls_str_jis_euc,           nls_str_euc_jis,
    nls_str_sjis_jis,    nls_str_sjisl1_jis,       nls_str_sjis_escp,         nls_str_sjisl1_escp,
    nls_str_sjis_escp_macro, nls_str_sjisl1_escp_macro, nls_str_sjis_NEC, nls_str_sjisl1_NEC,
};
constexpr int kCount = sizeof kConverters / sizeof kConverters[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const int which = data[0] % kCount;
  const int room = data[1];
  const int n = static_cast<int>(size - 2);
  // Exact-size copies: a read or write past either end is caught.
  std::unique_ptr<unsigned char[]> in(new unsigned char[n > 0 ? n : 1]);
  memcpy(in.get(), data + 2, static_cast<size_t>(n));
  std::unique_ptr<unsigned char[]> out(new unsigned char[room > 0 ? room : 1]);
  int out_len = room;
  int in_len = n;
  int rc = kConverters[which](out.get(), &out_len, in.get(), &in_len);
  check(rc == 0 || rc == RSCPETOOLONG || rc == RSCPENOCONV, "converter", "unexpected result");
  check(out_len >= 0 && out_len <= (room > 0 ? room : 0), "converter", "output length outside the room");
  check(in_len >= 0 && in_len <= n, "converter", "input length grew");

  int lg = nls_euc_lg(reinterpret_cast<const char *>(in.get()), n);
  check(lg >= 0 && lg <= 2 && lg <= n, "nls_euc_lg", "length beyond the input");
  lg = nls_jis_lg(reinterpret_cast<const char *>(in.get()), n);
  check(lg >= 0 && lg <= n, "nls_jis_lg", "length beyond the input");
  return 0;
}
