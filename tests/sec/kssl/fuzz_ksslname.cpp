// Fuzz target over the readers of outside names: the target host name, a
// certificate name matched against it (certificate names come from the
// peer), a host list and an ALPN list. The input is split at the first two
// newlines into target, certificate name and list text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/thr/thr.h"
#include "sec/kssl/ksslxxi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    ThrProcInit();
    return true;
  }();
  (void)started;
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  std::string target = in.substr(0, a);
  std::string pattern = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  std::string list = b == std::string::npos ? "" : in.substr(b + 1);

  KSSL_TARGET_NAME t = {};
  t.name = target.c_str();
  if (KuvISSLParseTargetName(&t) == 0) {
    if (t.label_count < 0 || t.label_count > KSSL_TARGET_MAX_LABELS)
      abort();
    for (int i = 0; i < t.label_count; ++i)
      if (t.label_start[i] < 0 || t.label_start[i] + t.label_len[i] > t.label_text_len || t.label_len[i] <= 0)
        abort();
    int rc = KuvISSLMatchTargetName(&t, "CN=", pattern.c_str());
    // A name always fits itself exactly when it has no wildcard or leading dot.
    if (KuvISSLMatchTargetName(&t, "CN=", t.label_text) != 0 && t.label_text_len > 0 &&
        strchr(t.label_text, '*') == nullptr && t.label_text[0] != '.')
      abort();
    if (rc != 0 && rc != KSSLERR_SERVER_CERT_MISMATCH)
      abort();
  }
  KuvISSLFreeTargetName(&t);

  KSSL_HOSTLIST *hl = nullptr;
  if (KuvISSLHostListAddEntries(list.c_str(), 0, &hl) == 0 && hl != nullptr) {
    for (int64_t i = 0; i < hl->count; ++i)
      if (KuvISSLMatchHostList(hl->names[i], hl->lens[i], &hl) != 0 && hl->wild_pos[i] < 0)
        abort(); // an entry without wildcard matches itself
    KuvISSLMatchHostList(target.c_str(), 0, &hl);
  }
  KuvISSLFreeHostList(&hl);

  KSSL_ALPN_LIST alpn = {};
  if (KuvISSLParseAlpnList(list.c_str(), &alpn) == 0) {
    int32_t at = 0, count = 0;
    while (at < alpn.alpn_len) {
      size_t n = strnlen(reinterpret_cast<const char *>(alpn.alpn_buf) + at, static_cast<size_t>(alpn.alpn_len - at));
      if (n == 0 || n > 255 || at + static_cast<int32_t>(n) >= alpn.alpn_len)
        abort();
      at += static_cast<int32_t>(n) + 1;
      ++count;
    }
    if (count != alpn.alpn_count)
      abort();
  }
  KuvISSLFreeAlpnList(&alpn);
  return 0;
}
