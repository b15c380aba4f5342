// Data records for the store tests: building records as a writer lays them
// out, and walking a file while collecting what the walk hands over.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/rsec/rsecwdat.h"
#include "krn/rsec/rsecwtrc.h"
#include "flat/kuvcoding.h"

namespace rsecwrec {

struct RecordSpec {
  std::string key;
  std::string value;
  bool plain = false;
  bool binary = true;
  bool deleted = false;
  unsigned char internal = 0;
  RSecWrdtEnvironmentInfo writer{};
};

inline void put32(unsigned char *p, unsigned long v) { KuvPutBe32(p, static_cast<uint32_t>(v)); }

inline unsigned long get32(const unsigned char *p) { return KuvGetBe32(p); }

// A fixed writer block.
inline RSecWrdtEnvironmentInfo writer(unsigned long long time, const char *user, const char *host) {
  RSecWrdtEnvironmentInfo w;
  for (int i = 0; i < 8; ++i)
    w.Time[i] = (unsigned char)(time >> (56 - 8 * i));
  memset(w.User, ' ', sizeof w.User);
  memset(w.Host, ' ', sizeof w.Host);
  memcpy(w.User, user, strlen(user));
  memcpy(w.Host, host, strlen(host));
  return w;
}

// Record around an already coded payload; sealed, then marked deleted when asked.
inline std::string record_with_payload(const RecordSpec &s, const std::string &payload) {
  std::string rec(RSECWRDT_RECORD_HEADER_LEN, '\0');
  unsigned char *r = (unsigned char *)rec.data();
  memcpy(r, rsecwrdtDataPreamble, RSECWRDT_PREAMBLE_LEN);
  put32(r + RSECWRDT_REC_LENGTH, RSECWRDT_RECORD_HEADER_LEN + payload.size());
  r[RSECWRDT_REC_TYPE] = RSECWRDT_RECORD_TYPE;
  unsigned char *h = r + RSECWRDT_RECORD_PREFIX_LEN;
  memset(h, ' ', RSECWRDT_KEY_LEN);
  memcpy(h, s.key.data(), s.key.size());
  memcpy(h + RSECWRDT_HDR_WRITER, &s.writer, sizeof s.writer);
  h[RSECWRDT_HDR_PLAIN] = s.plain ? 1 : 0;
  h[RSECWRDT_HDR_BINARY] = s.binary ? 1 : 0;
  h[RSECWRDT_HDR_INTERNAL] = s.internal;
  rsecwrdt_computeSeal(h, (const unsigned char *)payload.data(), payload.size(), h + RSECWRDT_HDR_SEAL);
  h[RSECWRDT_HDR_DELETED] = s.deleted ? 1 : 0;
  return rec + payload;
}

// The coded payload of a value; empty with *rc set on failure.
inline std::string encode(const RecordSpec &s, const RSecWrdtTypedKey &key, int *rc = nullptr) {
  unsigned long n = 0;
  unsigned char *p = nullptr;
  int code = rsecwrdt_getPayloadRecordDataFromApplicationData(
      s.plain, s.binary, (const unsigned char *)s.value.data(), s.value.size(), s.value.c_str(), &key, &n, &p);
  if (rc != nullptr)
    *rc = code;
  if (code != 0)
    return "";
  std::string out((const char *)p, n);
  RSECWRDT_FREE(p);
  return out;
}

inline std::string record(const RecordSpec &s, const RSecWrdtTypedKey &key = rsecwrdtDefaultGlobalKeyFor3DES) {
  return record_with_payload(s, encode(s, key));
}

// One record as the walk handed it over.
struct Walked {
  std::string header;
  unsigned long payload_length;
  std::string payload; // as read from the file
};

struct WalkResult {
  int rc;
  std::vector<Walked> records;
  int end_calls = 0;
};

// Walks a file, reading every payload.
inline WalkResult walk_file(FILE *f) {
  WalkResult w{};
  auto cb = [](FILE *file, unsigned char *header, unsigned long payload_length, unsigned char end, void *ctx,
               unsigned char *, int *) {
    WalkResult *out = static_cast<WalkResult *>(ctx);
    if (end) {
      ++out->end_calls;
      return;
    }
    Walked rec{std::string((const char *)header, RSECWRDT_DATA_HEADER_LEN), payload_length, ""};
    rec.payload.resize(payload_length);
    rec.payload.resize(fread(rec.payload.data(), 1, payload_length, file));
    out->records.push_back(rec);
  };
  w.rc = rsecwrdt_genericLooper(f, &w, cb);
  return w;
}

inline WalkResult walk_bytes(const std::string &bytes) {
  FILE *f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  WalkResult w = walk_file(f);
  fclose(f);
  return w;
}

} // namespace rsecwrec
