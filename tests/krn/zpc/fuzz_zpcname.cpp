// libFuzzer target over the name readers: printable names and ACL keys from
// peers and configurations, parsed alone and then made into both forms by
// MIT krb5. The first byte chooses the reader. Its corpus is replayed as a
// test in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxdl.h"
#include "krn/zpc/zpcxxpar.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "name check failed: %s\n", what);
    abort();
  }
}

char conf_path[] = "/tmp/zpcnamefuzzXXXXXX";

void remove_conf() { unlink(conf_path); }

// A name with a default realm and no KDC, so that names canonicalise. The
// configuration goes when the process ends.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  ntf = fopen("/dev/null", "w");
  char *path = conf_path;
  int fd = mkstemp(path);
  if (fd >= 0) {
    atexit(remove_conf);
    static const char kConf[] = "[libdefaults]\n default_realm = ZPC.TEST\n dns_lookup_kdc = false\n"
                                " dns_lookup_realm = false\n rdns = false\n dns_canonicalize_hostname = false\n";
    check(write(fd, kConf, sizeof kConf - 1) == static_cast<ssize_t>(sizeof kConf - 1), "krb5.conf");
    close(fd);
    setenv("KRB5_CONFIG", path, 1);
  }
  check(ZpcPDLInit(0, "libgssapi_krb5.so.2", 0) == 0, "MIT krb5 loads");
  // The public conversions work on the adapter's default record, and trace
  // what they were given.
  ZPC_HDL def = nullptr;
  check(ZpcIInit(1, &def, 0) == 0, "default record");
  zpc_initialised = 1;
  zpc_available = 1;
  ct_level = 2;
}

bool all_zero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

void check_record(const ZPC_XPNAME &r) {
  size_t n = strnlen(r.print, sizeof r.print);
  check(n < sizeof r.print, "printable form terminated");
  check(r.print_type == 0 || r.text_offset <= n, "text offset inside the printable form");
  if (r.aclkey != nullptr) {
    check(r.aclkey_len >= 2 && r.aclkey_len <= ZPC_ACLKEY_MAX, "key length");
    check(r.aclkey[r.aclkey_len] == 0, "key terminated");
    check(r.idx < static_cast<unsigned>(zpc_ads_count), "key's adapter loaded");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size == 0) return 0;
  bool as_key = (data[0] & 1) != 0;
  std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

  // The parsers alone: a key that is refused leaves the record as it was
  // (the printable parser starts from a cleared record).
  ZPC_XPNAME rec = {};
  const char kSentinel[] = "u:sentinel";
  ZpcPSetName(2, 0, kSentinel + 2, strlen(kSentinel) - 2, &rec);
  int rc = as_key ? ZpcPImportAclKey(nullptr, &rec, data + 1, size - 1)
                  : ZpcPImportPrName(nullptr, nullptr, input.c_str(), input.size(), &rec);
  check_record(rec);
  if (rc != 0 && as_key) check(strcmp(rec.print, kSentinel) == 0, "refused key keeps the record");
  ZpcPFreeName(&rec);

  // Both forms through the mechanism; then the key must read back.
  ZPC_XPNAME made = {};
  rc = ZpcPSetNewName(nullptr, &made, as_key ? static_cast<const void *>(data + 1) : input.c_str(),
                      as_key ? size - 1 : input.size(), as_key ? 1 : 0);
  check_record(made);
  if (rc == 0 && made.aclkey != nullptr) {
    ZPC_XPNAME again = {};
    check(ZpcPSetNewName(nullptr, &again, made.aclkey, made.aclkey_len, 1) == 0, "made key reads back");
    int equal = 0;
    check(ZpcPCompareXPName(&made, &again, &equal) == 0 && equal, "key read back is the same");
    ZpcPFreeName(&again);
  }
  ZpcPFreeName(&made);

  // The public conversions into a caller's buffer, whose size the first
  // byte's other bits give: a result fits whole, and a failure leaves nothing.
  size_t capacity = data[0] >> 1;
  if (as_key) {
    char name[128];
    memset(name, 0x5A, sizeof name);
    rc = ZpcAclKeyToName_r(data + 1, size - 1, name, capacity);
    if (rc == 0)
      check(strnlen(name, capacity) < capacity, "name fits its buffer");
    else
      check(all_zero(name, capacity), "refused name leaves the buffer cleared");
    check(capacity == sizeof name || name[capacity] == 0x5A, "nothing written past the buffer");
  } else {
    unsigned char key[128];
    memset(key, 0x5A, sizeof key);
    size_t length = 1;
    rc = ZpcNameToAclKey_r(input.c_str(), key, capacity, &length);
    if (rc == 0)
      check(length >= 2 && length <= capacity, "key fits its buffer");
    else
      check(length == 0 && all_zero(key, capacity), "refused key leaves the buffer cleared");
    check(capacity == sizeof key || key[capacity] == 0x5A, "nothing written past the buffer");
  }
  return 0;
}
