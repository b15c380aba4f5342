// Dumps the mappings of a character set as glibc iconv or ICU sees them, in
// the compact text form the code page data generator reads
// (tools/gen/cpdata/*.map); and checks the committed dumps against the
// converters of this machine.
//
//   cpdump BACKEND CONVERTER KIND      dump one character set to stdout
//   cpdump --verify DIR                compare every dump listed in DIR/SOURCES
//   cpdump --write DIR                 rewrite every dump listed in DIR/SOURCES
//
// BACKEND is "glibc" or "icu". KIND is "sb" (single bytes), "db" (single
// bytes and two-byte sequences after every byte that is incomplete alone) or
// "gb" (db and the four-byte GB18030 sequences of the BMP).
//
// A dump line is "R|D|E bytes codepoint [count]": R a round-trip pair, D a
// byte sequence that decodes to the code point which encodes otherwise, E a
// code point that encodes to bytes which decode otherwise. A count n > 1
// stands for n pairs whose bytes and code points both count up by one.
#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uclean.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// One direction of a converter: decode a byte sequence to code points, encode
// one code point to bytes. Both report failure as false.
class Codec {
public:
  virtual ~Codec() = default;
  virtual bool decode(const Bytes &in, std::vector<uint32_t> &out, bool &incomplete) = 0;
  virtual bool encode(uint32_t cp, Bytes &out) = 0;
};

class GlibcCodec : public Codec {
public:
  explicit GlibcCodec(const std::string &name) {
    dec_ = iconv_open("UTF-32LE", name.c_str());
    enc_ = iconv_open(name.c_str(), "UTF-32LE");
    if (dec_ == (iconv_t)-1 || enc_ == (iconv_t)-1) {
      fprintf(stderr, "cpdump: iconv cannot open %s\n", name.c_str());
      exit(2);
    }
  }
  ~GlibcCodec() override {
    iconv_close(dec_);
    iconv_close(enc_);
  }
  bool decode(const Bytes &in, std::vector<uint32_t> &out, bool &incomplete) override {
    iconv(dec_, nullptr, nullptr, nullptr, nullptr);
    char buf[64];
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = buf;
    size_t ol = sizeof buf;
    size_t rc = iconv(dec_, &ip, &il, &op, &ol);
    incomplete = rc == (size_t)-1 && errno == EINVAL;
    if (rc == (size_t)-1 || il != 0)
      return false;
    // Flush a stateful decoder.
    if (iconv(dec_, nullptr, nullptr, &op, &ol) == (size_t)-1)
      return false;
    out.clear();
    for (char *p = buf; p + 4 <= op; p += 4) {
      uint32_t c;
      memcpy(&c, p, 4);
      out.push_back(c);
    }
    return true;
  }
  bool encode(uint32_t cp, Bytes &out) override {
    iconv(enc_, nullptr, nullptr, nullptr, nullptr);
    char in[4];
    memcpy(in, &cp, 4);
    char buf[32];
    char *ip = in;
    size_t il = 4;
    char *op = buf;
    size_t ol = sizeof buf;
    if (iconv(enc_, &ip, &il, &op, &ol) == (size_t)-1 || il != 0)
      return false;
    if (iconv(enc_, nullptr, nullptr, &op, &ol) == (size_t)-1)
      return false;
    out.assign(buf, op - buf);
    return !out.empty();
  }

private:
  iconv_t dec_, enc_;
};

class IcuCodec : public Codec {
public:
  explicit IcuCodec(const std::string &name) {
    UErrorCode ec = U_ZERO_ERROR;
    cnv_ = ucnv_open(name.c_str(), &ec);
    if (U_FAILURE(ec)) {
      fprintf(stderr, "cpdump: ICU cannot open %s: %s\n", name.c_str(), u_errorName(ec));
      exit(2);
    }
    ucnv_setToUCallBack(cnv_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &ec);
    ucnv_setFromUCallBack(cnv_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &ec);
  }
  ~IcuCodec() override { ucnv_close(cnv_); }
  bool decode(const Bytes &in, std::vector<uint32_t> &out, bool &incomplete) override {
    ucnv_resetToUnicode(cnv_);
    UChar buf[32];
    UChar *op = buf;
    const char *ip = in.data();
    UErrorCode ec = U_ZERO_ERROR;
    ucnv_toUnicode(cnv_, &op, buf + 32, &ip, in.data() + in.size(), nullptr, true, &ec);
    incomplete = ec == U_TRUNCATED_CHAR_FOUND;
    if (U_FAILURE(ec))
      return false;
    out.clear();
    for (UChar *p = buf; p < op; ++p) {
      uint32_t c = *p;
      if (c >= 0xD800 && c <= 0xDBFF && p + 1 < op && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
        ++p;
      }
      out.push_back(c);
    }
    return true;
  }
  bool encode(uint32_t cp, Bytes &out) override {
    ucnv_resetFromUnicode(cnv_);
    UChar in[2];
    int n = 1;
    if (cp >= 0x10000) {
      in[0] = (UChar)(0xD800 + ((cp - 0x10000) >> 10));
      in[1] = (UChar)(0xDC00 + ((cp - 0x10000) & 0x3FF));
      n = 2;
    } else {
      in[0] = (UChar)cp;
    }
    char buf[32];
    char *op = buf;
    const UChar *ip = in;
    UErrorCode ec = U_ZERO_ERROR;
    ucnv_fromUnicode(cnv_, &op, buf + sizeof buf, &ip, in + n, nullptr, true, &ec);
    if (U_FAILURE(ec))
      return false;
    out.assign(buf, op - buf);
    return !out.empty();
  }

private:
  UConverter *cnv_ = nullptr;
};

std::unique_ptr<Codec> open_codec(const std::string &backend, const std::string &name) {
  if (backend == "glibc")
    return std::make_unique<GlibcCodec>(name);
  if (backend == "icu")
    return std::make_unique<IcuCodec>(name);
  fprintf(stderr, "cpdump: unknown backend %s\n", backend.c_str());
  exit(2);
}

// Byte sequences compare as numbers: shorter first, then bytewise.
struct SeqLess {
  bool operator()(const Bytes &a, const Bytes &b) const {
    if (a.size() != b.size())
      return a.size() < b.size();
    return memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

Bytes seq(std::initializer_list<int> bs) {
  Bytes s;
  for (int b : bs)
    s.push_back((char)b);
  return s;
}

std::string hex(const Bytes &b) {
  std::string s;
  char t[4];
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02X", c);
    s += t;
  }
  return s;
}

Bytes plus_one(Bytes b) {
  for (size_t i = b.size(); i-- > 0;) {
    unsigned char c = (unsigned char)b[i];
    b[i] = (char)(c + 1);
    if (c != 0xFF)
      break;
  }
  return b;
}

std::string dump(const std::string &backend, const std::string &name, const std::string &kind) {
  if (kind != "sb" && kind != "db" && kind != "gb") {
    fprintf(stderr, "cpdump: unknown kind %s\n", kind.c_str());
    exit(2);
  }
  auto codec = open_codec(backend, name);
  std::map<Bytes, uint32_t, SeqLess> dec;
  std::vector<uint32_t> cps;
  std::vector<int> leads;
  for (int b = 0; b < 256; b++) {
    bool incomplete = false;
    Bytes s = seq({b});
    if (codec->decode(s, cps, incomplete)) {
      if (cps.size() == 1)
        dec[s] = cps[0];
    } else if (incomplete) {
      leads.push_back(b);
    }
  }
  if (kind != "sb") {
    for (int l : leads) {
      for (int t = 0; t < 256; t++) {
        bool incomplete = false;
        Bytes s = seq({l, t});
        if (codec->decode(s, cps, incomplete) && cps.size() == 1)
          dec[s] = cps[0];
      }
    }
  }
  if (kind == "gb") {
    for (int b1 = 0x81; b1 <= 0x84; b1++)
      for (int b2 = 0x30; b2 <= 0x39; b2++)
        for (int b3 = 0x81; b3 <= 0xFE; b3++)
          for (int b4 = 0x30; b4 <= 0x39; b4++) {
            bool incomplete = false;
            Bytes s = seq({b1, b2, b3, b4});
            if (codec->decode(s, cps, incomplete) && cps.size() == 1)
              dec[s] = cps[0];
          }
  }
  std::map<uint32_t, Bytes> enc;
  // GB18030 above the BMP is a rule, not a map.
  uint32_t top = kind == "db" ? 0x2FFFF : 0xFFFF;
  Bytes out;
  for (uint32_t c = 0; c <= top; c++) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    if (codec->encode(c, out))
      enc[c] = out;
  }
  // Classify, then order by bytes.
  std::map<Bytes, std::vector<std::pair<char, uint32_t>>, SeqLess> lines;
  for (auto &[b, c] : dec) {
    auto e = enc.find(c);
    lines[b].push_back({e != enc.end() && e->second == b ? 'R' : 'D', c});
  }
  for (auto &[c, b] : enc) {
    auto d = dec.find(b);
    if (d == dec.end() || d->second != c)
      lines[b].push_back({'E', c});
  }
  std::ostringstream os;
  os << "# " << backend << ":" << name << " " << kind << "\n";
  // Runs of R pairs that count up together are written once.
  char tag = 0;
  Bytes run_b, next_b;
  uint32_t run_c = 0, next_c = 0, run_n = 0;
  auto flush = [&]() {
    if (run_n == 0)
      return;
    char t[16];
    snprintf(t, sizeof t, "%04X", run_c);
    os << tag << " " << hex(run_b) << " " << t;
    if (run_n > 1)
      os << " " << run_n;
    os << "\n";
    run_n = 0;
  };
  for (auto &[b, v] : lines) {
    for (auto &[k, c] : v) {
      if (run_n > 0 && k == tag && b == next_b && c == next_c) {
        run_n++;
      } else {
        flush();
        tag = k;
        run_b = b;
        run_c = c;
        run_n = 1;
      }
      next_b = plus_one(b);
      next_c = c + 1;
    }
  }
  flush();
  return os.str();
}

struct Source {
  std::string file, backend, name, kind;
};

std::vector<Source> sources(const std::string &dir) {
  std::ifstream in(dir + "/SOURCES");
  if (!in) {
    fprintf(stderr, "cpdump: cannot read %s/SOURCES\n", dir.c_str());
    exit(2);
  }
  std::vector<Source> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream f(line);
    Source s;
    if (f >> s.file >> s.backend >> s.name >> s.kind)
      out.push_back(s);
  }
  return out;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// First differing line of two dumps, for the failure message.
std::string first_difference(const std::string &a, const std::string &b) {
  std::istringstream ia(a), ib(b);
  std::string la, lb;
  for (int n = 1;; n++) {
    bool ea = !std::getline(ia, la), eb = !std::getline(ib, lb);
    if (ea && eb)
      return "";
    if (ea || eb || la != lb)
      return "line " + std::to_string(n) + ": committed \"" + (ea ? "<end>" : la) +
             "\", this machine \"" + (eb ? "<end>" : lb) + "\"";
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && argv[1][0] != '-') {
    fputs(dump(argv[1], argv[2], argv[3]).c_str(), stdout);
    return 0;
  }
  if (argc == 3 && (strcmp(argv[1], "--verify") == 0 || strcmp(argv[1], "--write") == 0)) {
    bool write = argv[1][2] == 'w';
    std::string dir = argv[2];
    int bad = 0;
    for (const Source &s : sources(dir)) {
      std::string now = dump(s.backend, s.name, s.kind);
      std::string path = dir + "/" + s.file + ".map";
      if (write) {
        std::ofstream(path, std::ios::binary) << now;
        continue;
      }
      std::string diff = first_difference(slurp(path), now);
      if (!diff.empty()) {
        printf("%s (%s:%s): %s\n", s.file.c_str(), s.backend.c_str(), s.name.c_str(), diff.c_str());
        bad++;
      }
    }
    printf("cpdump: %d dump(s) differ\n", bad);
    u_cleanup();
    return bad ? 1 : 0;
  }
  fprintf(stderr, "usage: cpdump BACKEND CONVERTER sb|db|gb | --verify DIR | --write DIR\n");
  return 2;
}
