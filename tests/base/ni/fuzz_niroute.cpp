// libFuzzer target over the route readers. The input is, at once, a route
// record as a router receives it (read hop by hop until it is refused, never
// beyond its bytes) and a route string (built into a record that must read
// back hop by hop, and masked so that no password text survives). Its
// corpus is replayed in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "krn/kuv/err.h"
#include "tests/support/nifuzz.h"

namespace {

std::string Fail(const char *what, int detail = 0) { return kuvtest::FuzzFailure("route readers", what, detail); }

bool Terminated(const char *text, size_t size) { return memchr(text, 0, size) != nullptr; }

std::string ReadRecord(const uint8_t *data, size_t size) {
  // Exactly the received bytes, so that a read past them is caught.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size > 0 ? size : 1]);
  memcpy(copy.get(), data, size);
  unsigned int lastRest = 256;
  for (int hops = 0; hops < 300; ++hops) {
    NI_ROUTE_HOP hop;
    NI_RC rc = NiRouteGetNext(copy.get(), static_cast<int>(size), &hop, 0);
    if (rc != 0)
      return rc == NIEINVAL ? "" : Fail("reader code", rc);
    if (!Terminated(hop.hostname, sizeof hop.hostname) || !Terminated(hop.service, sizeof hop.service) ||
        !Terminated(hop.password, sizeof hop.password))
      return Fail("hop text not terminated");
    if (hop.rst_entries >= lastRest)
      return Fail("remaining entries did not shrink", static_cast<int>(hop.rst_entries));
    lastRest = hop.rst_entries;
  }
  return Fail("more hops than the count allows");
}

// No text of a password may follow a marker in the masked copy.
std::string CheckMasked(const std::string &in) {
  std::string out(in.size() + 1, '\0');
  if (NiSecStr2(in.c_str(), out.data(), static_cast<int>(out.size())) != 0)
    return Fail("masking refused a fitting buffer");
  out.resize(strlen(out.c_str()));
  for (size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 1)) {
    if (out.compare(at, 3, "/P/") != 0 && out.compare(at, 3, "/W/") != 0)
      continue;
    const std::string after = out.substr(at + 3);
    if (!after.empty() && after.compare(0, 3, "***") != 0 && after.compare(0, 3, "/H/") != 0)
      return Fail("password left in the masked copy", static_cast<int>(at));
  }
  return "";
}

std::string BuildAndReadBack(const std::string &route) {
  std::unique_ptr<ni_iroute> record(new ni_iroute);
  NI_RC rc = NiBufIHostToRoute(route.c_str(), "3200", NI_MESG_IO, nullptr, record.get());
  if (rc == NIETOO_SMALL || rc == NIEINVAL)
    return "";
  if (rc != 0)
    return Fail("builder code", rc);
  uint32_t offset = 0;
  for (int i = 0; i < record->entries; ++i) {
    char host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN], pass[NI_ROUTE_PASS_LEN];
    rc = NiBufIRouteGetNext(record.get(), &offset, NI_PROTO_FAM_UNSPEC, nullptr, host, serv, pass, nullptr, nullptr,
                            nullptr);
    if (rc != 0)
      return Fail("built record does not read back", i);
  }
  if (record->entries == 0 || record->entries != record->rest)
    return Fail("entry counts", record->entries);
  return "";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return kuvtest::NiFuzzInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 20000)
    return 0;
  std::string failure = ReadRecord(data, size);
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  if (failure.empty())
    failure = CheckMasked(text);
  if (failure.empty())
    failure = BuildAndReadBack(text);
  ErrClear();
  return kuvtest::FuzzVerdict(failure);
}
