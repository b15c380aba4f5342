// libFuzzer target over the decompressor: arbitrary bytes, or a valid stream
// of the library's own with a few bytes changed, fed in random pieces to
// CsRDecompress. Every call returns a documented code, consumes and produces
// within the areas given (exact-size heap copies, so ASan sees any overrun),
// a stream that ends has exactly its announced length, and it ends within a
// bounded number of calls.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "krn/cs/cs.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

using kuvfuzz::check;

constexpr size_t kMaxOutput = 1 << 20; // decoding stops being checked beyond this

bool Documented(int rc) {
  static const int codes[] = {0,   1,   2,   3,   -2,  -3,  -10, -11, -13, -14, -15, -20, -21,
                              -22, -50, -51, -52, -53, -54, -55, -56, -60, -71, -81, -82};
  for (int c : codes)
    if (c == rc) return true;
  return false;
}

struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  int upTo(int n) { return n <= 1 ? n : 1 + int(next() % uint32_t(n)); }
};

std::vector<uint8_t> OwnStream(int option, const uint8_t *payload, size_t n) {
  std::vector<uint8_t> s(8);
  int h;
  if (CsRGetHandle(&h) != 0) return {};
  if (CsRInitCompress(h, s.data(), int(n), option) != 0) {
    CsRCloseHandle(h);
    return {};
  }
  std::vector<uint8_t> out(n * 2 + 2048);
  int c = 0, p = 0;
  int rc = CsRCompress(h, int(n), payload, int(n), out.data(), int(out.size()), 0, &c, &p);
  CsRCloseHandle(h);
  check(rc == 1, "own stream", "compression did not end in one call");
  s.insert(s.end(), out.begin(), out.begin() + p);
  return s;
}

void Feed(const std::vector<uint8_t> &stream, Rng &rng) {
  int h;
  check(CsRGetHandle(&h) == 0, "handle");
  size_t head = stream.size() < 8 ? stream.size() : 8;
  std::unique_ptr<uint8_t[]> first(new uint8_t[head ? head : 1]);
  if (head > 0) memcpy(first.get(), stream.data(), head);
  int consumed = -1, produced = -1;
  int rc = CsRDecompress(h, first.get(), int(head), nullptr, 0, 1, &consumed, &produced);
  check(Documented(rc), "first call", "undocumented result");
  if (rc < 0) {
    CsRCloseHandle(h);
    return;
  }
  check(consumed >= 0 && consumed <= int(head) && produced == 0, "first call", "counts");
  int64_t announced = CsRGetLen(stream.data());
  size_t pos = size_t(consumed);
  size_t total_out = 0;
  size_t calls = 0, limit = 3 * (stream.size() + kMaxOutput / 64) + 16;
  while (rc != 1 && rc >= 0 && total_out < kMaxOutput) {
    check(++calls <= limit, "calls", "the stream does not end");
    int in_len = rng.upTo(int(stream.size() - pos));
    int out_len = rng.upTo(rng.next() % 4 == 0 ? 16 : 20000);
    std::unique_ptr<uint8_t[]> in(new uint8_t[in_len ? in_len : 1]);
    if (in_len) memcpy(in.get(), stream.data() + pos, size_t(in_len));
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(out_len)]);
    consumed = produced = -1;
    rc = CsRDecompress(h, in.get(), in_len, out.get(), out_len, 0, &consumed, &produced);
    check(Documented(rc), "call", "undocumented result");
    if (rc < 0) break;
    check(consumed >= 0 && consumed <= in_len && produced >= 0 && produced <= out_len, "call", "counts");
    pos += size_t(consumed);
    total_out += size_t(produced);
  }
  if (rc == 1) check(int64_t(total_out) == announced, "end", "length differs from the header's");
  CsRCloseHandle(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  uint8_t mode = in.byte();
  Rng rng{in.value<uint32_t>() | 1};
  std::vector<uint8_t> stream(in.here(), in.here() + in.left());
  if (mode & 1) {
    // A stream of the library's own, then changed in a few places.
    int option = (mode & 2 ? CS_OPT_LZH : 0) | (mode & 4 ? CS_OPT_FRAMED : 0) | ((mode >> 4) % 9 + 1) << 4;
    if (stream.size() > 4096) stream.resize(4096);
    if (stream.empty() && !(mode & 2)) stream.push_back('x');
    stream = OwnStream(option, stream.data(), stream.size());
    int changes = (mode >> 3) & 1 ? int(rng.next() % 4) : 1;
    for (int i = 0; i < changes && stream.size() > 8; ++i)
      stream[8 + rng.next() % (stream.size() - 8)] ^= uint8_t(1u << (rng.next() % 8));
  }
  Feed(stream, rng);
  return 0;
}
