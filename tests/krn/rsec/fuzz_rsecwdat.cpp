// libFuzzer target over the data file reader: the record walk, the seal
// check and the payload decoding, on any bytes as a data file. Its corpus is
// replayed as a test in every build.
#include <stdint.h>
#include <stdio.h>

#include "base/thr/thr.h"
#include "krn/rsec/rsecwdat.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

// Passed to each record callback through the looper's void pointer. size bounds the total that the
// walk may announce.
struct Context {
  size_t size; // of the whole input
  // Running sum of header and payload bytes over all records handed over.
  unsigned long handed_over = 0;
};

// Called by rsecwrdt_genericLooper once per record and once more with end set. It reads each
// payload from file itself, so the looper must leave the stream at the payload.
void on_record(FILE *file, unsigned char *header, unsigned long payload_length, unsigned char end, void *ctx,
               unsigned char *, int *) {
  Context *c = static_cast<Context *>(ctx);
  if (end) {
    kuvfuzz::check(header == nullptr && payload_length == 0, "end call with a record");
    return;
  }
  // A record with a 10-byte payload needs the header length plus 10 bytes of input. A larger sum
  // means the looper announced bytes the file cannot hold.
  c->handed_over += RSECWRDT_RECORD_HEADER_LEN + payload_length;
  kuvfuzz::check(c->handed_over <= c->size, "more payload handed over than the file holds");
  std::vector<unsigned char> payload(payload_length);
  kuvfuzz::check(fread(payload.data(), 1, payload_length, file) == payload_length, "payload shorter than announced");
  // Only records not marked deleted have their seal checked.
  if (header[RSECWRDT_HDR_DELETED] == 0)
    rsecwrdt_checkSeal(header, payload.data(), payload_length);
  RSecWrdtApplicationData out = {};
  // Only a header byte of exactly 1 counts as set. Any other value counts as 0.
  unsigned char plain = header[RSECWRDT_HDR_PLAIN] == 1, binary = header[RSECWRDT_HDR_BINARY] == 1;
  int rc = rsecwrdt_getPayloadApplicationDataFromRecordData(payload_length, payload.data(), header, plain, binary,
                                                           &rsecwrdtDefaultGlobalKeyFor3DES, nullptr, nullptr, &out);
  // A failure may return only these codes and must leave no value allocated. A success yields
  // text, or bytes no longer than the payload.
  kuvfuzz::check(rc == 0 || rc == -4 || rc == -5 || rc == -6, "unexpected decoding code");
  if (rc != 0) {
    kuvfuzz::check(out.ByteValue == nullptr && out.TextValue == nullptr, "output left behind a failure");
  } else if (binary) {
    kuvfuzz::check(out.ByteValueLength <= payload_length, "value longer than its payload");
  } else {
    kuvfuzz::check(out.TextValue != nullptr, "text missing");
  }
  // Runs after failures too.
  rsecwrdt_freeApplicationData(&out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    ThrProcInit();
    return true;
  }();
  (void)started;
  // An empty input is read from /dev/null instead, a stream that is at end of file at once.
  FILE *f = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : fopen("/dev/null", "rb");
  kuvfuzz::check(f != nullptr, "cannot open the input");
  Context ctx{size};
  int rc = rsecwrdt_genericLooper(f, &ctx, on_record);
  fclose(f);
  // Whatever the bytes, the walk ends only in success or -6.
  kuvfuzz::check(rc == 0 || rc == -6, "unexpected walk code");
  return 0;
}
