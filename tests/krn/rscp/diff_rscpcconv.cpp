// The conversion loop against glibc iconv and ICU on the character sets they
// know: every code page with a primary source converts its repertoire to and
// from UTF-8 and UTF-16LE as the live converters do, except where the code
// page data's ledger records the difference; the Unicode forms convert every
// code point. Real texts (committed UTF-8 samples) convert the same way and
// give the same result when cut into two calls anywhere.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "tests/krn/rscp/cpdata_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

using namespace cpdata_test;
using Bytes = std::string;
using Result = std::optional<Bytes>;  // nullopt: not convertible
// Caps how many differences compare records in one error list. Setting DIFF_ALL in the environment
// raises the cap so that a full run lists practically every difference instead of only the first
// 40.
size_t kShown = getenv("DIFF_ALL") ? 1000000 : 40;

// Renders bytes as uppercase hexadecimal, two digits per byte: the bytes 0x1B 0x28 give "1B28".
// This matches the notation of the data files, so failure messages can be checked against them.
std::string hex(const Bytes &b) {
  std::string s;
  char t[4];
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02X", c);
    s += t;
  }
  return s;
}

// A refused conversion (nullopt) prints as "none". This keeps it apart from a successful empty
// result, which prints as an empty string.
std::string show(const Result &r) { return r ? hex(*r) : "none"; }

// Code points become UTF-8 through the shared rscpmc test helper.
Bytes utf8(uint32_t c) { return rscpmc_test::utf8Of(c); }

// The first code point of UTF-8 text.
uint32_t decode8(const Bytes &b) {
  // Empty input gives 0xFFFFFFFF, a value outside the Unicode range.
  if (b.empty()) return 0xFFFFFFFF;
  unsigned char c = static_cast<unsigned char>(b[0]);
  // The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
  // three, otherwise four.
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // For a multibyte lead, 0x3F >> (n - 1) keeps its payload bits: 0x1F for two bytes, 0x0F for
  // three, 0x07 for four.
  uint32_t v = n == 1 ? c : c & (0x3F >> (n - 1));
  // Each continuation byte adds six bits, and the size bound stops a truncated sequence at the end
  // of b. Example: E2 82 AC gives (2 << 6 | 0x02) << 6 | 0x2C = 0x20AC.
  for (int i = 1; i < n && i < static_cast<int>(b.size()); ++i) v = v << 6 | (static_cast<unsigned char>(b[i]) & 0x3F);
  return v;
}

// ---------------------------------------------------------------- data

struct Source {
  // Oracles::add treats a backend of "glibc" as iconv and any other backend as ICU. converter is
  // the name handed to that library.
  std::string backend, converter;
};

// Reads tools/gen/cpdata/SOURCES, one "file backend converter" triple per line, skipping blank and
// # lines. A line with fewer than three words is dropped, and a later line for the same file
// replaces an earlier one. A missing file yields an empty map.
std::map<std::string, Source> sources() {
  std::map<std::string, Source> out;
  std::ifstream f(root() + "/tools/gen/cpdata/SOURCES");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string file;
    Source src;
    if (s >> file >> src.backend >> src.converter) out[file] = src;
  }
  return out;
}

// cp is the code page and status its manifest state ("provisional" pages are skipped). primary is
// the main data file, "-" for none, or "=cp" for a view of another page. cross holds the further
// data files.
struct Page {
  std::string cp, status, primary;
  std::vector<std::string> cross;
};

// Parses only the [codepage] section of rscpf5.manifest, since every line starting with '['
// switches sections. Inside the section, each line needs code page, status and primary, and any
// further words become cross sources.
std::vector<Page> pages() {
  std::ifstream f(root() + "/tools/gen/rscpf5.manifest");
  std::vector<Page> out;
  std::string line;
  bool in = false;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] == '[') {
      in = line.rfind("[codepage]", 0) == 0;
      continue;
    }
    if (!in || line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Page p;
    if (!(s >> p.cp >> p.status >> p.primary)) continue;
    std::string w;
    while (s >> w) p.cross.push_back(w);
    out.push_back(p);
  }
  return out;
}

// The repertoire of a dump: the byte sequences it decodes, the code points
// it encodes. Runs of more than `keep` elements (the four-byte ranges of
// GB 18030) are sampled.
struct Repertoire {
  // bytes collects the sequences converted to Unicode, and points the code points converted back.
  // The sets keep each entry once, in sorted order.
  std::set<Bytes> bytes;
  std::set<uint32_t> points;
};

// Each map line reads "tag bytes codepoint [count]". Tag R feeds both directions, D only bytes and
// E only code points. A count expands into a run in which the bytes and the code point advance
// together.
void addDump(const std::string &name, Repertoire *r) {
  std::ifstream f(root() + "/tools/gen/cpdata/" + name + ".map");
  // An ASSERT in a void helper returns only from this function, so the caller keeps running with
  // what was added so far.
  ASSERT_TRUE(f.good()) << name;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string tag, bytes, cp;
    long n = 1;
    s >> tag >> bytes >> cp;
    // A line without a count, or with an unreadable one, counts as a single mapping.
    if (!(s >> n)) n = 1;
    Bytes b = unhex(bytes);
    uint32_t c = static_cast<uint32_t>(strtoul(cp.c_str(), nullptr, 16));
    // Runs of more than 512 elements are sampled every 97th element, and the last one is always
    // kept. For a run of 1000 that gives indices 0, 97, …, 970 and 999.
    long step = n > 512 ? 97 : 1;
    // bump advances the byte string as a big-endian counter, so 81 30 81 FF becomes 81 30 82 00,
    // while the code point advances by one.
    for (long i = 0; i < n; ++i, b = bump(b), ++c) {
      if (i % step != 0 && i != n - 1) continue;
      if (tag == "R" || tag == "D") r->bytes.insert(b);
      if (tag == "R" || tag == "E") r->points.insert(c);
    }
  }
}

// The ledger's lines of a code page: byte and code point ranges whose
// differences from the sources it explains.
struct LedgerLine {
  Bytes lo, hi;
  // The defaults clo = 1 and chi = 0 form an empty range, so a line without code points covers
  // none in coversPoint.
  uint32_t clo = 1, chi = 0;
};

// Reads the LEDGER lines "page op bytes code" of one code page; op is read but not used. bytes is
// "-" for none, one hex sequence, or "lo-hi". A code of "*" or "-", or one starting with '=',
// leaves the code point range empty.
std::vector<LedgerLine> ledger(const std::string &cp) {
  std::vector<LedgerLine> out;
  std::ifstream f(root() + "/tools/gen/cpdata/LEDGER");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string page, op, bytes, code;
    if (line.empty() || line[0] == '#' || !(s >> page >> op >> bytes >> code) || page != cp) continue;
    LedgerLine l;
    if (bytes != "-") {
      size_t d = bytes.find('-');
      l.lo = unhex(bytes.substr(0, d));
      l.hi = d == std::string::npos ? l.lo : unhex(bytes.substr(d + 1));
    }
    // Only a plain hex code point or "lo-hi" range is parsed: "3000-30FF" gives clo 0x3000 and chi
    // 0x30FF.
    if (code != "*" && code != "-" && code[0] != '=') {
      size_t d = code.find('-');
      l.clo = static_cast<uint32_t>(strtoul(code.substr(0, d).c_str(), nullptr, 16));
      l.chi = d == std::string::npos ? l.clo : static_cast<uint32_t>(strtoul(code.c_str() + d + 1, nullptr, 16));
    }
    out.push_back(l);
  }
  return out;
}

// A byte range matches only sequences as long as its bounds. For equal lengths the string
// comparison follows the big-endian value, so 8140 <= 8155 <= 81FF. Lines without bytes never
// match.
bool coversBytes(const std::vector<LedgerLine> &ls, const Bytes &b) {
  for (const LedgerLine &l : ls)
    if (!l.lo.empty() && b.size() == l.lo.size() && l.lo <= b && b <= l.hi) return true;
  return false;
}

// True when the closed range of any ledger line holds c.
bool coversPoint(const std::vector<LedgerLine> &ls, uint32_t c) {
  for (const LedgerLine &l : ls)
    if (l.clo <= c && c <= l.chi) return true;
  return false;
}

// ---------------------------------------------------------------- oracles

// A live converter between a character set and UTF-8 or UTF-16LE.
class Oracle {
 public:
  virtual ~Oracle() = default;
  // With to_unicode the character set converts into form, otherwise form converts into the
  // character set. nullopt means the converter refused some part of the input.
  virtual Result convert(const Bytes &in, bool to_unicode, const char *form) = 0;
  // name labels the oracle in messages and lets Oracles::add skip a duplicate.
  std::string name;
};

class IconvOracle : public Oracle {
 public:
  // Descriptors are opened lazily, one per direction and form, by cd.
  explicit IconvOracle(const std::string &cs) : cs_(cs) { name = "iconv " + cs; }
  ~IconvOracle() override {
    for (auto &[k, cd] : open_) iconv_close(cd);
  }
  // Usable when the direction character set to UTF-8 opens. That descriptor stays cached for later
  // calls.
  bool usable() { return cd(true, "UTF-8") != reinterpret_cast<iconv_t>(-1); }
  Result convert(const Bytes &in, bool to_unicode, const char *form) override {
    iconv_t h = cd(to_unicode, form);
    if (h == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Resets the shift state, because descriptors are reused and a stateful encoding such as
    // ISO-2022-JP must start fresh for each input.
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    // Allows eight output bytes per input byte, plus 16.
    std::string out(in.size() * 8 + 16, '\0');
    char *ip = const_cast<char *>(in.data()), *op = &out[0];
    size_t il = in.size(), ol = out.size();
    // Any error or any unread input counts as not convertible.
    if (iconv(h, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    // The flush call writes whatever returns a stateful encoding to its initial state, so
    // ISO-2022-JP output ends with its closing escape.
    if (iconv(h, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    // ol is the room left, so out.size() - ol is the length written.
    out.resize(out.size() - ol);
    return out;
  }

 private:
  // The key is ">" or "<" for the direction plus the form, such as ">UTF-8". A failed iconv_open
  // is cached as well, so an unsupported pair is tried only once.
  iconv_t cd(bool to_unicode, const char *form) {
    std::string key = std::string(to_unicode ? ">" : "<") + form;
    auto it = open_.find(key);
    if (it != open_.end()) return it->second;
    iconv_t h = to_unicode ? iconv_open(form, cs_.c_str()) : iconv_open(cs_.c_str(), form);
    return open_[key] = h;
  }
  std::string cs_;
  std::map<std::string, iconv_t> open_;
};

class IcuOracle : public Oracle {
 public:
  // Opens the character set and both Unicode forms. A failed character set converter leaves cs_
  // null, and usable reports that.
  explicit IcuOracle(const std::string &cs) {
    name = "ICU " + cs;
    UErrorCode err = U_ZERO_ERROR;
    cs_ = ucnv_open(cs.c_str(), &err);
    if (U_FAILURE(err)) cs_ = nullptr;
    for (const char *f : {"UTF-8", "UTF-16LE"}) {
      err = U_ZERO_ERROR;
      forms_[f] = ucnv_open(f, &err);
    }
    for (UConverter *c : {cs_, forms_["UTF-8"], forms_["UTF-16LE"]}) {
      if (c == nullptr) continue;
      err = U_ZERO_ERROR;
      // STOP callbacks turn every unmappable or illegal sequence into an error. Disabling
      // fallbacks limits ICU to its round-trip mappings.
      ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      err = U_ZERO_ERROR;
      ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      ucnv_setFallback(c, false);
    }
  }
  ~IcuOracle() override {
    ucnv_close(cs_);
    for (auto &[k, c] : forms_) ucnv_close(c);
  }
  bool usable() const { return cs_ != nullptr; }
  Result convert(const Bytes &in, bool to_unicode, const char *form) override {
    // Callers pass only "UTF-8" or "UTF-16LE", the two forms opened in the constructor.
    UConverter *f = forms_[form];
    UConverter *src = to_unicode ? cs_ : f, *dst = to_unicode ? f : cs_;
    std::string out(in.size() * 8 + 16, '\0');
    char *op = &out[0];
    const char *ip = in.data();
    UErrorCode err = U_ZERO_ERROR;
    // Converts through ICU's pivot with reset and flush both true, so each call starts clean and
    // ends the stream. Any error returns nullopt.
    ucnv_convertEx(dst, src, &op, out.data() + out.size(), &ip, in.data() + in.size(), nullptr, nullptr, nullptr,
                   nullptr, true, true, &err);
    if (U_FAILURE(err)) return std::nullopt;
    out.resize(static_cast<size_t>(op - out.data()));
    return out;
  }

 private:
  UConverter *cs_ = nullptr;
  std::map<std::string, UConverter *> forms_;
};

// ---------------------------------------------------------------- our side

class Converter {
 public:
  // Control codes converted, own characters off, stop at anything missing.
  Converter(const std::string &in, const std::string &out, int broken = 0) {
    // broken is passed straight to rscpCInit. The ISO-2022-JP test below passes 2 for restartable
    // conversion and 0 for a final one.
    rscpCInit(&obj_, in.c_str(), out.c_str(), RSCPC_MISS_STOP, broken, 0);
    rscpCSetCtrlCodeCv(&obj_, 1);
    rscpCSetKUVOwnChCv(&obj_, 0);
    // The activation code is kept rather than asserted, so tests can report the pair and the last
    // error.
    rc_ = rscpCActivate(&obj_);
  }
  int activation() const { return rc_; }
  rscpCObj_t *obj() { return &obj_; }
  // Converts in one call with eight bytes of room per input byte plus 16. Any nonzero return code
  // gives nullopt, and the reason stays readable through lastError.
  Result convert(const Bytes &in) {
    Bytes buf(in.size() * 8 + 16, '\0');
    unsigned char *op = reinterpret_cast<unsigned char *>(&buf[0]), *ostart = op;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
    // rscpCConvert advances op and ip past what it handled, so op - ostart is the output length.
    int rc = rscpCConvert(&obj_, &op, ostart + buf.size(), &ip, ip + in.size());
    if (rc != 0) return std::nullopt;
    buf.resize(static_cast<size_t>(op - ostart));
    return buf;
  }

 private:
  rscpCObj_t obj_;
  int rc_;
};

// After the CacheTest setup, trace output goes to an empty callback. rscpi_init(-1) must succeed
// before any converter is built.
class Diff : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    rscpst_set_trace([](const char *, int) {}, 1);
    ASSERT_EQ(rscpi_init(-1), 0);
  }
};

struct Oracles {
  std::vector<std::unique_ptr<Oracle>> list;
  // Keeps at most one oracle per backend and converter name, and only one that opens. A converter
  // that cannot be opened is dropped silently, and callers assert that the list is not empty.
  void add(const Source &s) {
    for (auto &o : list)
      if (o->name == (s.backend == "glibc" ? "iconv " : "ICU ") + s.converter) return;
    if (s.backend == "glibc") {
      auto o = std::make_unique<IconvOracle>(s.converter);
      if (o->usable()) list.push_back(std::move(o));
    } else {
      auto o = std::make_unique<IcuOracle>(s.converter);
      if (o->usable()) list.push_back(std::move(o));
    }
  }
};

// Compares one direction over a list of inputs: whole chunks first, each
// input alone where a chunk differs. `allowed` decides whether a difference
// of one input is recorded in the ledger.
template <typename Allowed>
void compare(const std::string &what, std::span<const Bytes> inputs, Converter &ours, Oracle &oracle,
             bool to_unicode, const char *form, Allowed allowed, std::vector<std::string> *errors) {
  // Inputs are concatenated 256 at a time. A chunk on which both sides agree needs no per-input
  // check, which keeps runs of a million inputs fast.
  const size_t kChunk = 256;
  Bytes chunk;
  for (size_t at = 0; at < inputs.size(); at += kChunk) {
    size_t end = std::min(inputs.size(), at + kChunk);
    chunk.clear();
    for (size_t i = at; i < end; ++i) chunk += inputs[i];
    Result a = ours.convert(chunk), b = oracle.convert(chunk, to_unicode, form);
    // A chunk that both sides refuse is still rechecked input by input.
    if (a && b && *a == *b) continue;
    for (size_t i = at; i < end; ++i) {
      Result x = ours.convert(inputs[i]), y = oracle.convert(inputs[i], to_unicode, form);
      // Equality includes both results being nullopt, so an input that both sides refuse counts as
      // agreement.
      if (x == y || allowed(inputs[i], x, y)) continue;
      // Differences beyond kShown are neither kept nor counted.
      if (errors->size() < kShown)
        errors->push_back(what + " " + hex(inputs[i]) + ": ours " + show(x) + ", " + oracle.name + " " + show(y) +
                          (x ? "" : " (" + lastError().text + ")"));
    }
  }
}

// Unicode output in the form of `form` back to code points.
std::vector<uint32_t> points(const Result &r, const char *form) {
  // A refused result or an empty one gives no code points.
  std::vector<uint32_t> out;
  if (!r) return out;
  const Bytes &b = *r;
  if (strcmp(form, "UTF-8") == 0) {
    for (size_t i = 0; i < b.size();) {
      unsigned char c = static_cast<unsigned char>(b[i]);
      // Each UTF-8 sequence is sized by its lead byte, as in decode8, and decoded on its own.
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      out.push_back(decode8(b.substr(i, n)));
      i += n;
    }
  } else {
    // UTF-16LE units are read low byte first, and a trailing odd byte is ignored.
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      uint32_t u = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
      // A high surrogate followed by two more bytes combines with the next unit. D83D DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
        uint32_t l = static_cast<unsigned char>(b[i + 2]) | static_cast<unsigned char>(b[i + 3]) << 8;
        u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
        i += 2;
      }
      out.push_back(u);
    }
  }
  return out;
}

// Encodes one code point as UTF-8 or, for any other form, as UTF-16LE. Above 0xFFFF it writes a
// surrogate pair: 0x1F600 gives units D83D and DE00, which are the bytes 3D D8 00 DE.
Bytes inForm(uint32_t c, const char *form) {
  if (strcmp(form, "UTF-8") == 0) return utf8(c);
  Bytes b;
  auto unit = [&](uint32_t u) {
    b.push_back(static_cast<char>(u & 0xFF));
    b.push_back(static_cast<char>(u >> 8));
  };
  if (c < 0x10000) {
    unit(c);
  } else {
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  return b;
}

// Every code page with a primary source (or the view of another one) against
// the live converters of its sources.
TEST_F(Diff, CodePagesAgainstIconvAndIcu) {
  std::map<std::string, Source> src = sources();
  std::vector<Page> all = pages();
  std::map<std::string, const Page *> by_cp;
  for (const Page &p : all) by_cp[p.cp] = &p;
  int compared = 0;
  for (const Page &p : all) {
    // Provisional pages and pages without a primary source are not compared.
    if (p.status == "provisional" || p.primary == "-") continue;
    // A view of another code page: that page's sources, both ledgers.
    const Page *base = &p;
    std::vector<LedgerLine> notes = ledger(p.cp);
    // A primary of "=cp" makes this page a view of cp. The sources are cp's, and either page's
    // ledger may explain a difference.
    if (p.primary[0] == '=') {
      // at() throws if the view names a page that is not in the manifest.
      base = by_cp.at(p.primary.substr(1));
      std::vector<LedgerLine> more = ledger(base->cp);
      notes.insert(notes.end(), more.begin(), more.end());
    }
    Repertoire rep;
    Oracles oracles;
    // The primary comes first, then the cross sources. Each file listed in SOURCES contributes its
    // dump and its oracle.
    std::vector<std::string> files = base->cross;
    files.insert(files.begin(), base->primary);
    for (const std::string &f : files) {
      auto it = src.find(f);
      if (it == src.end()) continue;  // Python's codecs are no live oracle here
      addDump(f, &rep);
      oracles.add(it->second);
    }
    // All 256 single bytes are added, whatever the dumps hold, so unmapped bytes are compared too.
    for (int b = 0; b < 256; ++b) rep.bytes.insert(Bytes(1, static_cast<char>(b)));
    ASSERT_FALSE(oracles.list.empty()) << p.cp;
    std::vector<Bytes> in(rep.bytes.begin(), rep.bytes.end());
    std::vector<std::string> errors;
    for (const char *form : {"UTF-8", "UTF-16LE"}) {
      // 4110 and 4103 serve as UTF-8 and UTF-16LE, the same numbers that formBytes and the forms
      // table below use.
      const char *ucp = strcmp(form, "UTF-8") == 0 ? "4110" : "4103";
      Converter to(p.cp, ucp), from(ucp, p.cp);
      ASSERT_EQ(to.activation(), 0) << p.cp << "->" << ucp << " " << lastError().text;
      ASSERT_EQ(from.activation(), 0) << ucp << "->" << p.cp << " " << lastError().text;
      std::vector<Bytes> out;
      for (uint32_t c : rep.points)
        if (c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF)) out.push_back(inForm(c, form));
      for (auto &o : oracles.list) {
        // An input difference is excused when the ledger covers the input bytes or any code point
        // in either side's output.
        auto inAllowed = [&](const Bytes &b, const Result &x, const Result &y) {
          if (coversBytes(notes, b)) return true;
          for (const Result *r : {&x, &y})
            for (uint32_t c : points(*r, form))
              if (coversPoint(notes, c)) return true;
          return false;
        };
        // An output difference is excused when the ledger covers the input's code points or the
        // bytes that either side produced.
        auto outAllowed = [&](const Bytes &u, const Result &x, const Result &y) {
          for (uint32_t c : points(u, form))
            if (coversPoint(notes, c)) return true;
          return (x && coversBytes(notes, *x)) || (y && coversBytes(notes, *y));
        };
        compare(p.cp + " in", in, to, *o, true, form, inAllowed, &errors);
        compare(p.cp + " out", out, from, *o, false, form, outAllowed, &errors);
      }
    }
    // One expectation per page lists every recorded difference of that page.
    EXPECT_TRUE(errors.empty()) << "code page " << p.cp << ":\n  " << [&] {
      std::string s;
      for (const std::string &e : errors) s += e + "\n  ";
      return s;
    }();
    ++compared;
  }
  // At least 45 pages must have been compared, so a shrunken manifest or source list fails the
  // test.
  EXPECT_GE(compared, 45);
}

// A code point in the Unicode form of code page 4100 to 4105 or 4110.
Bytes formBytes(const std::string &cp, uint32_t c) {
  if (cp == "4110") return utf8(c);
  // 4100, 4102 and 4104 are big-endian, and 4104 and 4105 use 32-bit units. The remaining forms
  // use 16-bit units.
  bool big = cp == "4100" || cp == "4102" || cp == "4104";
  std::vector<uint32_t> units;
  int width = cp == "4104" || cp == "4105" ? 4 : 2;
  // UTF-32 forms and BMP points take one unit. Other points in 16-bit forms become a surrogate
  // pair, which 4100 and 4101 never receive because their tables end at 0xFFFF.
  if (width == 4 || c < 0x10000)
    units = {c};
  else
    units = {0xD800 + ((c - 0x10000) >> 10), 0xDC00 + ((c - 0x10000) & 0x3FF)};
  Bytes b;
  for (uint32_t u : units)
    for (int k = 0; k < width; ++k) b.push_back(static_cast<char>(u >> (8 * (big ? width - 1 - k : k))));
  return b;
}

// The Unicode forms over every code point but the surrogates, to and from
// UTF-8 and UTF-16LE, against iconv and (where it has the form) ICU.
TEST_F(Diff, UnicodeFormsAgainstIconvAndIcu) {
  // Each form lists its code page, its iconv name, its ICU name (null where ICU is not asked) and
  // the last code point tested.
  struct Form {
    const char *cp, *iconv, *icu;
    uint32_t last;  // UCS-2 ends with the BMP
  } forms[] = {{"4100", "UCS-2BE", nullptr, 0xFFFF},       {"4101", "UCS-2LE", nullptr, 0xFFFF},
               {"4102", "UTF-16BE", "UTF-16BE", 0x10FFFF}, {"4103", "UTF-16LE", "UTF-16LE", 0x10FFFF},
               {"4104", "UTF-32BE", "UTF-32BE", 0x10FFFF}, {"4105", "UTF-32LE", "UTF-32LE", 0x10FFFF},
               {"4110", "UTF-8", "UTF-8", 0x10FFFF}};
  std::vector<uint32_t> cps;
  cps.reserve(0x110000);
  // Every scalar value from 0 to 0x10FFFF except the surrogates: 0x110000 - 0x800 = 1,112,064
  // points.
  for (uint32_t c = 0; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) cps.push_back(c);
  // Every code point in UTF-8 and in UTF-16LE, built once: a million strings
  // per form cost more than the conversions they feed.
  std::map<std::string, std::vector<Bytes>> unicode;
  for (const char *form : {"UTF-8", "UTF-16LE"}) {
    std::vector<Bytes> &uni = unicode[form];
    uni.reserve(cps.size());
    for (uint32_t c : cps) uni.push_back(inForm(c, form));
  }
  std::vector<std::string> errors;
  // own is reused from form to form and cleared for each.
  std::vector<Bytes> own;  // the code points in the form itself
  own.reserve(cps.size());
  for (const Form &f : forms) {
    Oracles oracles;
    oracles.add({"glibc", f.iconv});
    if (f.icu != nullptr) oracles.add({"icu", f.icu});
    ASSERT_FALSE(oracles.list.empty()) << f.cp;
    std::vector<LedgerLine> notes = ledger(f.cp);
    own.clear();
    for (uint32_t c : cps) {
      // cps is ascending, so the first point above last ends the list. For the UCS-2 forms that
      // leaves the BMP without its surrogates.
      if (c > f.last) break;
      own.push_back(formBytes(f.cp, c));
    }
    for (const char *form : {"UTF-8", "UTF-16LE"}) {
      const char *ucp = strcmp(form, "UTF-8") == 0 ? "4110" : "4103";
      // Skips comparing a form with itself, such as 4110 against UTF-8.
      if (strcmp(ucp, f.cp) == 0) continue;
      Converter to(f.cp, ucp), from(ucp, f.cp);
      ASSERT_EQ(to.activation(), 0) << f.cp << "->" << ucp;
      ASSERT_EQ(from.activation(), 0) << ucp << "->" << f.cp;
      // Both lists come from the same ascending cps, so cutting the Unicode inputs to own's length
      // makes element i of each hold the same code point.
      std::span<const Bytes> uni(unicode[form].data(), own.size());
      for (auto &o : oracles.list) {
        // Only the ledger's code points can excuse a difference here; byte ranges are not
        // consulted.
        auto allowed = [&](const Bytes &, const Result &x, const Result &y) {
          for (const Result *r : {&x, &y})
            for (uint32_t c : points(*r, form))
              if (coversPoint(notes, c)) return true;
          return false;
        };
        auto outAllowed = [&](const Bytes &u, const Result &, const Result &) {
          for (uint32_t c : points(u, form))
            if (coversPoint(notes, c)) return true;
          return false;
        };
        compare(std::string(f.cp) + " in", own, to, *o, true, form, allowed, &errors);
        compare(std::string(f.cp) + " out", uni, from, *o, false, form, outAllowed, &errors);
      }
    }
  }
  EXPECT_TRUE(errors.empty()) << [&] {
    std::string s;
    for (const std::string &e : errors) s += e + "\n  ";
    return s;
  }();
}

// ---------------------------------------------------------------- texts

struct Text {
  const char *file;
  std::vector<std::string> pages;  // code pages that hold it
};

// Each committed text is listed with the code pages expected to hold all of it.
// RealTextsAgainstIconv asserts that iconv can encode it in each of them.
const Text kTexts[] = {
    {"de", {"1100", "1160", "0100", "0120", "1103", "1127", "1401", "4103"}},
    {"cs", {"1401", "1403", "1404"}},
    {"tr", {"1610", "1614"}},
    {"el", {"1700", "1704", "1703", "0700"}},
    {"ru", {"1500", "1503", "1504", "0500"}},
    {"he", {"1800", "1804", "0800"}},
    {"ar", {"8700", "8704"}},
    {"th", {"8600", "8604"}},
    {"ja", {"8000", "8004", "8200"}},
    {"zh", {"8400", "8402", "8404", "8450"}},
    {"ko", {"8500", "8504"}},
};

// Reads the whole file as bytes. A missing file fails the test and yields an empty string.
Bytes readText(const char *name) {
  std::ifstream f(root() + "/tests/krn/rscp/texts/" + name + ".txt", std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// at() throws for a code page missing from the table, which ends the test with an exception.
std::string iconvName(const std::string &cp) {
  static const std::map<std::string, std::string> names = {
      {"1100", "ISO-8859-1"}, {"1160", "CP1252"},   {"0100", "IBM273"},   {"0120", "IBM500"},   {"1103", "IBM850"},
      {"1127", "MACINTOSH"},  {"1401", "ISO-8859-2"}, {"1403", "IBM852"}, {"1404", "CP1250"},   {"1610", "ISO-8859-9"},
      {"1614", "CP1254"},     {"1700", "ISO-8859-7"}, {"1704", "CP1253"}, {"1703", "IBM869"},   {"0700", "IBM875"},
      {"1500", "ISO-8859-5"}, {"1503", "IBM866"},   {"1504", "CP1251"},   {"0500", "IBM1025"},  {"1800", "ISO-8859-8"},
      {"1804", "CP1255"},     {"0800", "IBM424"},   {"8700", "ISO-8859-6"}, {"8704", "CP1256"}, {"8600", "TIS-620"},
      {"8604", "CP874"},      {"8000", "CP932"},    {"8004", "CP932"},    {"8200", "ISO-2022-JP"}, {"8400", "GBK"},
      {"8402", "GB18030"},    {"8404", "GBK"},      {"8450", "EUC-CN"},   {"8500", "EUC-KR"},   {"8504", "CP949"},
      {"4103", "UTF-16LE"}};
  return names.at(cp);
}

// A real text in each code page that holds it: to and from UTF-8 as iconv
// converts it, except where the ledger explains a character's difference.
TEST_F(Diff, RealTextsAgainstIconv) {
  for (const Text &t : kTexts) {
    Bytes text = readText(t.file);
    ASSERT_FALSE(text.empty());
    for (const std::string &cp : t.pages) {
      IconvOracle o(iconvName(cp));
      // iconv's encoding of the text is the reference, and its failure means the text does not fit
      // the page.
      Result coded = o.convert(text, false, "UTF-8");
      ASSERT_TRUE(coded) << t.file << " does not fit " << cp;
      Converter out("4110", cp), in(cp, "4110");
      ASSERT_EQ(out.activation(), 0) << cp;
      ASSERT_EQ(in.activation(), 0) << cp;
      Result ours = out.convert(text);
      ASSERT_TRUE(ours) << t.file << " -> " << cp << ": " << lastError().text;
      std::vector<LedgerLine> notes = ledger(cp);
      // The JIS back sequence the ledger records, in iconv's form.
      auto like = [&](Result r) {
        // Only a ledger byte range of three-byte sequences can enable the rewrite.
        if (r && coversBytes(notes, "\x1B(J"))
          for (size_t k; (k = r->find("\x1B(J")) != Bytes::npos;) (*r)[k + 2] = 'B';
        return r;
      };
      // The character-by-character pass runs only when the whole outputs differ.
      if (*like(ours) != *coded) {
        // Character by character: a difference needs its ledger line.
        for (size_t at = 0; at < text.size();) {
          unsigned char lead = static_cast<unsigned char>(text[at]);
          // The texts are UTF-8, so each character's length comes from its lead byte.
          size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
          Bytes ch = text.substr(at, n);
          at += n;
          // Each character is converted alone, so for a stateful page both sides add their own
          // shift sequences around it.
          Result x = like(out.convert(ch)), y = o.convert(ch, false, "UTF-8");
          // A character passes if both sides agree, if the ledger covers its code point, or if the
          // ledger covers either side's bytes.
          if (x == y || coversPoint(notes, decode8(ch)) || (x && coversBytes(notes, *x)) ||
              (y && coversBytes(notes, *y)))
            continue;
          ADD_FAILURE() << t.file << " -> " << cp << ": " << hex(ch) << " ours " << show(x) << ", iconv " << show(y);
        }
      }
      // Our encoding must read back to the original text byte for byte; hex makes a mismatch
      // readable.
      Result again = in.convert(*ours);
      ASSERT_TRUE(again) << cp << " -> 4110: " << lastError().text;
      EXPECT_EQ(hex(*again), hex(text)) << t.file << " through " << cp;
      // Where the outputs agree up to the JIS back sequence, iconv's form
      // reads back too (ESC ( B included).
      if (*like(ours) == *coded) {
        // iconv's encoding must also read back when it matches ours up to the escape.
        Result read = in.convert(*coded);
        EXPECT_TRUE(read && *read == text) << t.file << ": iconv's " << cp << " is not read";
      }
    }
  }
}

// Cut streams: every text, in every code page that holds it, converted in two
// calls split at every input position and again at every output size, gives
// the one-shot result. A cut character stops with "input character broken"
// and its bytes are presented again; a full output stops with RSCPETOOLONG.
struct Piece {
  // The return code of rscpCConvert, the input bytes read and the output bytes written by one
  // call.
  int rc;
  size_t consumed, produced;
};

// Converts in[from, to) and appends to out with exactly room bytes of space, then shrinks out to
// what was written. The object o keeps whatever state it carries between calls.
Piece call(rscpCObj_t *o, const Bytes &in, size_t from, size_t to, Bytes *out, size_t room) {
  size_t before = out->size();
  out->resize(before + room);
  unsigned char *op = reinterpret_cast<unsigned char *>(&(*out)[before]), *ostart = op;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data()) + from, *istart = ip;
  int rc = rscpCConvert(o, &op, ostart + room, &ip, reinterpret_cast<const unsigned char *>(in.data()) + to);
  out->resize(before + static_cast<size_t>(op - ostart));
  return {rc, static_cast<size_t>(ip - istart), static_cast<size_t>(op - ostart)};
}

void cutEverywhere(const std::string &what, rscpCObj_t *o, const Bytes &in, const Bytes &whole,
                   std::vector<std::string> *errors) {
  auto fail = [&](const std::string &e) {
    if (errors->size() < 20) errors->push_back(what + ": " + e);
  };
  // k runs from 0 to the full length, which includes an empty first call and an uncut one.
  for (size_t k = 0; k <= in.size(); ++k) {
    Bytes out;
    Piece a = call(o, in, 0, k, &out, whole.size() + 16);
    // The first call may succeed or stop with RSCPEUNIQ. Any other code is recorded, and the
    // second call is skipped.
    if (a.rc != 0 && a.rc != RSCPEUNIQ) {
      fail("input cut at " + std::to_string(k) + ": rc " + std::to_string(a.rc));
      continue;
    }
    // RSCPEUNIQ must come from a character cut by the end of the input, not from an unconvertible
    // one.
    if (a.rc == RSCPEUNIQ && lastError().text != "input character broken") fail("cut at " + std::to_string(k));
    // The second call restarts at a.consumed and appends to the same out, so a cut character's
    // bytes are presented again in full.
    Piece b = call(o, in, a.consumed, in.size(), &out, whole.size() + 16);
    if (b.rc != 0 || out != whole) fail("input cut at " + std::to_string(k) + " gives another result");
  }
  // room runs from 0 to one less than the whole output, so each first call must stop with
  // RSCPETOOLONG after writing a prefix of the result.
  for (size_t room = 0; room < whole.size(); ++room) {
    Bytes out;
    Piece a = call(o, in, 0, in.size(), &out, room);
    // whole.compare(0, n, out) checks that the bytes written are exactly the first n bytes of the
    // whole result.
    if (a.rc != RSCPETOOLONG || whole.compare(0, out.size(), out) != 0) {
      fail("output of " + std::to_string(room) + ": rc " + std::to_string(a.rc));
      continue;
    }
    // Resumes where reading stopped. The result can only match if the first call read no input
    // whose output did not fit.
    Piece b = call(o, in, a.consumed, in.size(), &out, whole.size() + 16);
    if (b.rc != 0 || out != whole) fail("output of " + std::to_string(room) + " gives another result");
  }
}

TEST_F(Diff, CutStreamsGiveTheOneShotResult) {
  for (const Text &t : kTexts) {
    Bytes text = readText(t.file);
    for (const std::string &cp : t.pages) {
      // ISO-2022-JP is tested separately in Iso2022JpInputAcrossCalls.
      if (cp == "8200") continue;  // below, with its states
      Converter out("4110", cp), in(cp, "4110");
      ASSERT_EQ(out.activation(), 0);
      ASSERT_EQ(in.activation(), 0);
      // Our own one-shot encoding is the reference here, and both directions are then cut.
      Result coded = out.convert(text);
      ASSERT_TRUE(coded) << cp;
      std::vector<std::string> errors;
      cutEverywhere(std::string(t.file) + " 4110->" + cp, out.obj(), text, *coded, &errors);
      // text and coded swap roles for the reverse direction.
      cutEverywhere(std::string(t.file) + " " + cp + "->4110", in.obj(), *coded, text, &errors);
      EXPECT_TRUE(errors.empty()) << [&] {
        std::string s;
        for (const std::string &e : errors) s += "\n  " + e;
        return s;
      }();
    }
  }
}

// ISO-2022-JP input: restartable conversion keeps its state across calls cut
// at every position; converted finally, the next call starts in ASCII.
TEST_F(Diff, Iso2022JpInputAcrossCalls) {
  Bytes text = readText("ja");
  IconvOracle o("ISO-2022-JP");
  Result coded = o.convert(text, false, "UTF-8");
  ASSERT_TRUE(coded);
  // broken is 2 for restartable conversion, so the object carries the shift state from one call to
  // the next.
  Converter restartable("8200", "4110", 2);
  ASSERT_EQ(restartable.activation(), 0);
  size_t cuts = 0;
  for (size_t k = 0; k <= coded->size(); ++k) {
    Bytes out;
    // Both calls use the same object, and the state left by the first lets the second decode its
    // part.
    Piece a = call(restartable.obj(), *coded, 0, k, &out, text.size() + 16);
    ASSERT_TRUE(a.rc == 0 || a.rc == RSCPEUNIQ) << k << " rc " << a.rc;
    Piece b = call(restartable.obj(), *coded, a.consumed, coded->size(), &out, text.size() + 16);
    ASSERT_EQ(b.rc, 0) << k << " " << lastError().text << " " << lastError().param1;
    EXPECT_EQ(out, text) << "cut at " << k;
    // Counts cuts strictly inside the input, so at least one call boundary must fall mid-stream.
    cuts += a.consumed > 0 && a.consumed < coded->size();
  }
  EXPECT_GT(cuts, 0u);
  // Converted finally, the second call no longer knows it is in a JIS run.
  size_t first = coded->find("\x1B$B");
  ASSERT_NE(first, Bytes::npos);
  Converter final_("8200", "4110", 0);
  ASSERT_EQ(final_.activation(), 0);
  Bytes out;
  // first + 5 covers the three-byte escape and one two-byte character, so the cut falls inside the
  // JIS run.
  Piece a = call(final_.obj(), *coded, 0, first + 5, &out, text.size() + 16);
  ASSERT_EQ(a.rc, 0);
  Piece b = call(final_.obj(), *coded, a.consumed, coded->size(), &out, text.size() + 16);
  // With broken 0 the first call ends the stream, so the second starts in ASCII and must either
  // fail or give a different text.
  EXPECT_TRUE(b.rc != 0 || out != text) << "the JIS state survived a final conversion";
}

}  // namespace

namespace {

// iconv's conversion of a byte prefix: what it writes and how far it reads
// (a character cut off at the end is not read).
struct Prefix {
  Bytes out;
  size_t consumed;
};

// Resets the state and converts as far as iconv goes, ignoring its return code. consumed stops
// before a character cut off at the end.
Prefix iconvPrefix(iconv_t cd, const Bytes &in) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Allows four output bytes per input byte, plus 16.
  Bytes out(in.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(in.data()), *op = &out[0];
  size_t il = in.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  out.resize(out.size() - ol);
  // consumed is in.size() minus the bytes that iconv left unread.
  return {out, in.size() - il};
}

// Short calls, where the fast paths now start at the first byte: every
// length from 0 to a few hundred bytes of real text, the pairs taken in turn
// so that the tables kept per thread are dropped and made again, against
// iconv; then every cut point and every output size of the whole.
TEST_F(Diff, ShortCallsAgainstIconv) {
  struct Pair {
    const char *from, *to, *text;
  } pairs[] = {
      {"1100", "4110", "de"}, {"4110", "1100", "de"}, {"1100", "4103", "de"}, {"4103", "1100", "de"},
      {"4102", "1100", "de"}, {"0100", "1100", "de"}, {"1100", "0100", "de"}, {"1160", "0100", "de"},
      {"1160", "4110", "de"}, {"8000", "4110", "ja"}, {"4110", "8000", "ja"}, {"8402", "4110", "zh"},
      {"8400", "4110", "zh"}, {"4110", "8402", "zh"}, {"4103", "4110", "ja"}, {"4110", "4103", "ja"},
      {"4102", "4110", "ko"}, {"4110", "4102", "ru"}, {"8500", "4110", "ko"}, {"1500", "4110", "ru"},
      {"8402", "4110", "ar"}, {"4110", "8402", "th"},  // four-byte sequences
  };
  // Maps code pages to iconv names: 4110 is UTF-8, 4102 is UTF-16BE, and the rest go through
  // iconvName.
  auto name = [](const std::string &cp) {
    return cp == "4110" ? std::string("UTF-8") : cp == "4102" ? std::string("UTF-16BE") : iconvName(cp);
  };
  struct Run {
    std::unique_ptr<Converter> conv;
    iconv_t cd;
    Bytes in;
  };
  std::vector<Run> runs;
  size_t longest = 0;
  for (const Pair &p : pairs) {
    // Takes the first 600 bytes of the UTF-8 text.
    Bytes text = readText(p.text).substr(0, 600);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    IconvOracle enc(name(p.from));
    // The text in the source code page: UTF-8 as it is, otherwise iconv's encoding.
    Result in = std::string(p.from) == "4110" ? Result(text) : enc.convert(text, false, "UTF-8");
    ASSERT_TRUE(in) << p.text << " in " << p.from;
    // At most 400 bytes of the encoded text, later trimmed to whole characters.
    Run r{std::make_unique<Converter>(p.from, p.to), iconv_open(name(p.to).c_str(), name(p.from).c_str()),
          in->substr(0, 400)};
    ASSERT_EQ(r.conv->activation(), 0) << p.from << "->" << p.to;
    ASSERT_NE(r.cd, reinterpret_cast<iconv_t>(-1)) << p.from << "->" << p.to;
    // iconv stops before a character cut at byte 400, so the consumed length ends on a character
    // boundary.
    r.in.resize(iconvPrefix(r.cd, r.in).consumed);  // whole characters
    longest = std::max(longest, r.in.size());
    runs.push_back(std::move(r));
  }
  std::vector<std::string> errors;
  // Length is the outer loop and pair the inner one, so each converter is used between other
  // pairs' calls. The test's comment says this drops the per-thread tables and makes them again.
  for (size_t len = 0; len <= longest; ++len)
    for (size_t k = 0; k < runs.size(); ++k) {
      Run &r = runs[k];
      if (len > r.in.size()) continue;
      Bytes in = r.in.substr(0, len);
      Prefix want = iconvPrefix(r.cd, in);
      Bytes out;
      Piece got = call(r.conv->obj(), in, 0, len, &out, want.out.size() + 16);
      // The expected code is 0 when iconv read the whole prefix, otherwise RSCPEUNIQ for the cut
      // character. Our read count and output must match iconv's.
      int rc = want.consumed == len ? 0 : RSCPEUNIQ;
      if ((got.rc != rc || got.consumed != want.consumed || out != want.out) && errors.size() < 20)
        errors.push_back(std::string(pairs[k].from) + "->" + pairs[k].to + " length " + std::to_string(len) + ": rc " +
                         std::to_string(got.rc) + " read " + std::to_string(got.consumed) + " of " +
                         std::to_string(want.consumed) + ", ours " + hex(out) + ", iconv " + hex(want.out));
    }
  for (size_t k = 0; k < runs.size(); ++k) {
    // The whole run's iconv output is the one-shot result, and the assert confirms that iconv
    // reads all of it.
    Prefix whole = iconvPrefix(runs[k].cd, runs[k].in);
    ASSERT_EQ(whole.consumed, runs[k].in.size()) << pairs[k].from;
    cutEverywhere(std::string(pairs[k].from) + "->" + pairs[k].to, runs[k].conv->obj(), runs[k].in, whole.out,
                  &errors);
    iconv_close(runs[k].cd);
  }
  EXPECT_TRUE(errors.empty()) << [&] {
    std::string s;
    for (const std::string &e : errors) s += "\n  " + e;
    return s;
  }();
}

}  // namespace
