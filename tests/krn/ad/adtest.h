// Helpers of the AD tests: records and blocks built by hand.
#pragma once

#include <string.h>

#include <string>

#include "krn/ad/adxx.h"

namespace adtest {

inline AD_REC Rec(int opcode, const std::string &data = "") {
  AD_REC r;
  AdInitRec(&r);
  r.opcode = static_cast<unsigned char>(opcode);
  memcpy(r.data, data.data(), data.size() < AD_DATA_LEN ? data.size() : AD_DATA_LEN);
  return r;
}

// A block as the wire has it: header fields as text, records as given.
inline std::string Block(int count, const std::string &records, int vers = 1, const char *size = "        104",
                         int type = AD_REQUEST) {
  std::string b(AD_EYECATCHER, AD_EYECATCHER_LEN);
  b += static_cast<char>(vers);
  b += static_cast<char>(type);
  b += size;
  std::string n = std::to_string(count);
  b += std::string(11 - n.size(), ' ') + n;
  return b + records;
}

inline std::string ExtRec(int opcode, int ser = 0, int ex = 0, int err = 0, char fill = ' ') {
  std::string r(AD_REC_LEN, fill);
  r[0] = static_cast<char>(opcode);
  r[1] = static_cast<char>(ser);
  r[2] = static_cast<char>(ex);
  r[3] = static_cast<char>(err);
  return r;
}

} // namespace adtest
