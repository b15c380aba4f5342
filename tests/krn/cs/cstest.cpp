/*
 * Helpers for the CS compression tests. Compress and Decompress each take a handle, initialise it,
 * call the compressor again and again in pieces until it returns 1 or an error, collect the output
 * and close the handle. A Pieces value picks the input and output sizes of each call, either fixed
 * or random from its generator, so callers can test arbitrary splits. The generators build random,
 * word-like and repetitive inputs, and ReadFile and WriteFile move Bytes to and from disk.
 */
#include "tests/krn/cs/cstest.h"

#include <stdio.h>

#include <algorithm>

namespace cstest {

// Never more than in_max or what is left; with a generator and m above 1 the size is random in
// 1..m, e.g. left 3 and in_max 10 give 1, 2 or 3, and m of 0 returns 0.
int Pieces::in(int left) const {
  int m = std::min(left, in_max);
  if (rng == nullptr || m <= 1) return m;
  return std::uniform_int_distribution<int>(1, m)(*rng);
}

int Pieces::out() const {
  if (rng == nullptr) return out_max;
  return std::uniform_int_distribution<int>(1, out_max)(*rng);
}

int Option(bool lzh, int level, bool framed) {
  // The level goes into bits 4 and up above the two flag bits, e.g. level 9 gives 0x90.
  return (lzh ? CS_OPT_LZH : 0) | (framed ? CS_OPT_FRAMED : 0) | (level << 4);
}

Result Compress(const Bytes &data, int option, const Pieces &p) {
  Result r;
  int h;
  if (CsRGetHandle(&h) != 0) {
    r.rc = h;
    return r;
  }
  // The first 8 output bytes are filled by CsRInitCompress; the compressed pieces are appended
  // after them.
  r.data.resize(8);
  r.rc = CsRInitCompress(h, r.data.data(), int(data.size()), option);
  if (r.rc != 0) {
    CsRCloseHandle(h);
    return r;
  }
  size_t pos = 0;
  Bytes area(size_t(p.out_max));
  for (;;) {
    // The remaining size is capped at INT32_MAX so the int conversion cannot overflow on very
    // large inputs.
    int in_len = p.in(int(std::min<size_t>(data.size() - pos, INT32_MAX)));
    int out_len = p.out();
    int consumed = 0, produced = 0;
    r.rc = CsRCompress(h, int(data.size()), data.data() + pos, in_len, area.data(), out_len, 0, &consumed, &produced);
    ++r.calls;
    // Output is kept on 0 and on 1, since the final call can still produce bytes.
    if (r.rc >= 0) r.data.insert(r.data.end(), area.begin(), area.begin() + produced);
    if (r.rc < 0 || r.rc == 1) break;
    pos += size_t(consumed);
    // Stops a run that never reaches 1, marking it with -9999.
    if (r.calls > 50000000) {
      r.rc = -9999;
      break;
    }
  }
  CsRCloseHandle(h);
  return r;
}

Result Decompress(const Bytes &stream, const Pieces &p, int call_limit) {
  Result r;
  int h;
  if (CsRGetHandle(&h) != 0) {
    r.rc = h;
    return r;
  }
  if (stream.size() < 8) {
    // Too short for the 8-byte header, so the decompressor is called directly on the stream to
    // report its own error code.
    r.rc = CsRDecompress(h, stream.data(), int(stream.size()), nullptr, 0, 1, nullptr, nullptr);
    CsRCloseHandle(h);
    return r;
  }
  r.rc = CsRInitDecompress(h, stream.data());
  size_t pos = 8;
  r.consumed = 8;
  Bytes area(size_t(p.out_max));
  while (r.rc >= 0 && r.calls < call_limit) {
    int in_len = p.in(int(stream.size() - pos));
    int out_len = p.out();
    int consumed = 0, produced = 0;
    r.rc = CsRDecompress(h, stream.data() + pos, in_len, area.data(), out_len, 0, &consumed, &produced);
    ++r.calls;
    if (r.rc >= 0) r.data.insert(r.data.end(), area.begin(), area.begin() + produced);
    if (r.rc < 0 || r.rc == 1) {
      // On the final call its consumed bytes are still counted, so r.consumed says how much of the
      // stream was used and any trailing bytes can be spotted.
      if (r.rc == 1) r.consumed += consumed;
      break;
    }
    pos += size_t(consumed);
    r.consumed += consumed;
  }
  CsRCloseHandle(h);
  return r;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto &c : b) c = uint8_t(g());
  return b;
}

Bytes TextBytes(size_t n, uint32_t seed) {
  static const char *words[] = {"the",     "handle", "stream", "window",  "block",  "of",   "and",    "a",
                                "decoder", "table",  "code",   "length",  "bytes",  "into", "output", "input",
                                "state",   "record", "call",   "returns", "with",   "for",  "to",     "is",
                                "every",   "frame",  "check",  "value",   "buffer", "when", "it",     "header"};
  std::mt19937 g(seed);
  Bytes b;
  b.reserve(n + 16);
  int col = 0;
  while (b.size() < n) {
    const char *w = words[g() % (sizeof words / sizeof *words)];
    while (*w) b.push_back(uint8_t(*w++));
    // The column grows by 6 for every word whatever its length; a line ends once it passes 70, or
    // at random one time in 13.
    col += 6;
    if (col > 70 || g() % 13 == 0) {
      b.push_back(g() % 4 == 0 ? '.' : ',');
      b.push_back('\n');
      col = 0;
    } else {
      b.push_back(' ');
    }
  }
  // The last word usually runs past n, so the buffer is cut back to exactly n bytes.
  b.resize(n);
  return b;
}

Bytes RepetitiveBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    // 5000-byte segments cycle through a run of 'x', a repeating "abc", and the bytes i % 251.
    size_t seg = i / 5000;
    b[i] = seg % 3 == 0 ? 'x' : seg % 3 == 1 ? uint8_t("abc"[i % 3]) : uint8_t(i % 251);
  }
  return b;
}

Bytes ReadFile(const std::string &path) {
  Bytes b;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened yields empty Bytes, the same as an empty file.
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

void WriteFile(const std::string &path, const Bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

} // namespace cstest
