// Control messages of NI peers built and read byte by byte for the tests,
// never with NI's own code: the error message "NI_RTERR" with an
// error information record in network form, and the route record
// "NI_ROUTE" that a client sends to the first router.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace nictl {

// An error information record in network form: 21 zero-terminated fields
// between the eye-catchers "*ERR*".
inline std::string ErrInfo(const std::string &text, int rc, const std::string &component,
                           const std::string &detail) {
  const std::vector<std::string> fields = {
      "*ERR*", "1", text, std::to_string(rc), component, "749", "40", "router.c", "17", detail,
      "Mon Dec 14 12:00:00 2026", "", "", "", "1", "", "", "", "", "", "*ERR*"};
  std::string out;
  for (const std::string &f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

// "NI_RTERR": version, opcode, return code, error information, data, and the
// four-byte trailer. errLen overrides the stated error length.
inline std::string RtErr(int version, int opcode, int32_t rc, const std::string &err, const std::string &data = "",
                         int64_t errLen = -1) {
  std::string out("NI_RTERR", 8);
  out += '\0';
  out += static_cast<char>(version);
  out += static_cast<char>(opcode);
  out += '\0';
  out += kuvtest::Be32(static_cast<uint32_t>(rc));
  out += kuvtest::Be32(errLen >= 0 ? static_cast<uint32_t>(errLen) : static_cast<uint32_t>(err.size()));
  out += err;
  out += data;
  out += std::string(4, '\0');
  return out;
}

struct Hop {
  std::string host, service, password;
};

// "NI_ROUTE": route version 2, NI version 40, entries, talk mode, remaining
// entries, entry area length and current offset, then the entries.
inline std::string RouteRecord(const std::vector<Hop> &hops, int talkmode = 0, int rest = -1, uint32_t offset = 0) {
  std::string area;
  for (const Hop &h : hops) {
    area += h.host + '\0';
    area += h.service + '\0';
    area += h.password + '\0';
  }
  std::string out("NI_ROUTE", 8);
  out += '\0';
  out += static_cast<char>(2);
  out += static_cast<char>(40);
  out += static_cast<char>(hops.size());
  out += static_cast<char>(talkmode);
  out += std::string(2, '\0');
  out += static_cast<char>(rest >= 0 ? rest : static_cast<int>(hops.size()));
  out += kuvtest::Be32(static_cast<uint32_t>(area.size()));
  out += kuvtest::Be32(offset);
  return out + area;
}

} // namespace nictl
