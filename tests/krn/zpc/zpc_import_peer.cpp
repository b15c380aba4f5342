// The second process of the export tests: imports an exported session,
// takes a frame its peer sent, protects a block for the peer, and tells what
// the imported session holds.
//   zpc_import_peer <block file> <frame in file> <block> <frame out file>
// The GSS-API library is named by ZPC_LIB. Prints one line
// "role=.. use=.. min=.. max=.. watermark=.. me=.. peer=.. data=.." and
// exits with 0, or 1 and the failing call's code.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxpar.h"

namespace {

std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int fail(const char *call, int rc) {
  printf("%s=%d\n", call, rc);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  int avail = 0;
  int rc = ZpcInit(0, nullptr, &avail, nullptr);
  if (rc != 0 || !avail) return fail("ZpcInit", rc != 0 ? rc : -2);
  std::string block = read_file(argv[1]);
  ZPC_HDL h = nullptr;
  rc = ZpcImportContext(block.data(), block.size(), &h);
  if (rc != 0) return fail("ZpcImportContext", rc);
  std::string frame = read_file(argv[2]);
  std::string delivered;
  if (!frame.empty()) {
    const void *data = nullptr, *back = nullptr;
    size_t dn = 0, bn = 0;
    rc = ZpcProcessInput(h, frame.data(), frame.size(), &data, &dn, &back, &bn);
    if (rc != 0) return fail("ZpcProcessInput", rc);
    delivered.assign(static_cast<const char *>(data), dn);
  }
  std::string message = argv[3];
  int done = 0;
  const void *out = nullptr;
  size_t on = 0;
  rc = ZpcProcessOutput(h, message.data(), message.size(), &done, &out, &on);
  if (rc != 0 || !done) return fail("ZpcProcessOutput", rc);
  std::ofstream(argv[4], std::ios::binary).write(static_cast<const char *>(out), static_cast<std::streamsize>(on));
  const char *peer = "";
  ZpcGetPeerName(h, &peer);
  printf("role=%u use=%u min=%u max=%u watermark=%lld me=%s peer=%s data=%s\n", h->role, h->qop_use, h->qop_min,
         h->qop_max, static_cast<long long>(h->refresh_watermark), h->me.print, peer, delivered.c_str());
  ZpcSessionDone(&h);
  ZpcDone();
  return 0;
}
