// The map contents of the compiled-in code page data against their sources.
//
// Each code page's slot 1 (plain segments in build order, then the
// control-code segments, with the rows' overwrite flags) is loaded into the
// cache by the loader and read back from its tables. For every code page with a primary source (a committed dump of
// glibc iconv or ICU under tools/gen/cpdata), the result must be that source
// with the ledger's changes, over its full repertoire in both directions;
// the other code pages must at least build into consistent tables.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscprule.h"
#include "tests/krn/rscp/cpdata_testutil.h"
#include "tests/krn/rscp/rscpdl_testutil.h"

namespace {

using namespace cpdata_test;
using Bytes = std::string;
const Bytes kDrop; // output entry of rule 72: the code point is left out

std::string hex(const Bytes &b) {
  std::string s;
  char t[4];
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02X", c);
    s += t;
  }
  return b.empty() ? "drop" : s;
}

// Input (bytes to code point) and output (code point to bytes) of a code page.
struct Tables {
  std::map<Bytes, uint32_t> in;
  std::map<uint32_t, Bytes> out;
};

Tables load_dump(const std::string &name) {
  Tables t;
  std::ifstream f(root() + "/tools/gen/cpdata/" + name + ".map");
  EXPECT_TRUE(f.good()) << name;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream s(line);
    std::string tag, bytes, cp;
    long n = 1;
    s >> tag >> bytes >> cp;
    if (!(s >> n))
      n = 1;
    Bytes b = unhex(bytes);
    uint32_t c = (uint32_t)strtoul(cp.c_str(), nullptr, 16);
    for (long i = 0; i < n; i++, b = bump(b), c++) {
      if (tag == "R" || tag == "D")
        t.in[b] = c;
      if (tag == "R" || tag == "E")
        t.out[c] = b;
    }
  }
  return t;
}

struct CodePage {
  std::string cp, status, primary;
};

// The [codepage] section of the manifest.
std::vector<CodePage> code_pages() {
  std::ifstream f(root() + "/tools/gen/rscpf5.manifest");
  std::vector<CodePage> out;
  std::string line;
  bool in = false;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] == '[') {
      in = line.rfind("[codepage]", 0) == 0;
      continue;
    }
    if (!in || line.empty() || line[0] == '#')
      continue;
    std::istringstream s(line);
    CodePage p;
    if (s >> p.cp >> p.status >> p.primary)
      out.push_back(p);
  }
  return out;
}

const Tables &view_of_page(const std::string &cp);

// The ledger's changes of one code page applied to its primary source.
void apply_ledger(const std::string &cp, Tables &t) {
  std::ifstream f(root() + "/tools/gen/cpdata/LEDGER");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream s(line);
    std::string page, op, bytes, code;
    s >> page >> op >> bytes >> code;
    if (page != cp || op == "note")
      continue;
    size_t dash = bytes.find('-');
    Bytes b = bytes == "-" ? Bytes() : unhex(bytes.substr(0, dash));
    Bytes b2 = dash == std::string::npos || bytes == "-" ? b : unhex(bytes.substr(dash + 1));
    auto within = [&](const Bytes &x) { return x.size() == b.size() && b <= x && x <= b2; };
    if (op == "fill") { // another code page's pairs where the source has none
      const Tables &o = view_of_page(code.substr(1));
      for (auto &[k, v] : o.in)
        if (within(k) && !t.in.count(k))
          t.in[k] = v;
      for (auto &[k, v] : o.out)
        if (v != kDrop && within(v) && !t.out.count(k))
          t.out[k] = v;
      continue;
    }
    uint32_t c = 0, c2 = 0;
    if (code != "-" && code != "*") {
      size_t dash = code.find('-');
      c = (uint32_t)strtoul(code.substr(0, dash).c_str(), nullptr, 16);
      c2 = dash == std::string::npos ? c : (uint32_t)strtoul(code.c_str() + dash + 1, nullptr, 16);
    }
    if (op == "set") {
      auto old = t.in.find(b);
      if (old != t.in.end() && t.out.count(old->second) && t.out[old->second] == b)
        t.out.erase(old->second);
      t.in[b] = c;
      t.out[c] = b;
    } else if (op == "in") {
      t.in[b] = c;
    } else if (op == "out") {
      t.out[c] = b;
    } else if (op == "unmap" && b.empty()) {
      for (auto it = t.out.lower_bound(c); it != t.out.end() && it->first <= c2;)
        it = t.out.erase(it);
    } else if (op == "unmap") {
      for (auto it = t.in.begin(); it != t.in.end();)
        it = within(it->first) ? t.in.erase(it) : std::next(it);
      for (auto it = t.out.begin(); it != t.out.end();)
        it = within(it->second) ? t.out.erase(it) : std::next(it);
    } else if (op == "drop") {
      t.out[c] = kDrop;
    } else {
      ADD_FAILURE() << "ledger: unknown change " << op;
    }
  }
}

std::map<std::string, Tables> g_views;

const Tables &view(const CodePage &p) {
  auto it = g_views.find(p.cp);
  if (it != g_views.end())
    return it->second;
  Tables t;
  if (p.primary[0] == '=') {
    t = view_of_page(p.primary.substr(1));
  } else {
    t = load_dump(p.primary);
  }
  apply_ledger(p.cp, t);
  return g_views[p.cp] = t;
}

const Tables &view_of_page(const std::string &cp) {
  for (const CodePage &q : code_pages())
    if (q.cp == cp)
      return view(q);
  ADD_FAILURE() << "no code page " << cp;
  static const Tables none;
  return none;
}

// ---------------------------------------------------------------- building

const rscpF5Seg_t *segment(const std::string &id) {
  char key[6];
  snprintf(key, sizeof key, "%-5s", id.c_str());
  return rscpf5gsr_get_f5_segment_raw(key);
}

std::string build_of(const std::string &cp) {
  const char *row = rscpf5gi_get_f5_codepage(reinterpret_cast<const KUV_UC *>(cp.c_str()));
  if (row == nullptr)
    return "";
  std::string b(row + 108, 5);
  return b.substr(0, b.find_last_not_of(' ') + 1);
}

struct Element {
  uint32_t cp;
  Bytes bytes;
};

std::vector<Element> elements(const rscpF5Map_t *m) {
  std::vector<Element> out;
  for (int i = 0; i < m->n_spt1; i++)
    out.push_back({rscpf5_cp24le(m->spt1 + 4 * i), Bytes(1, (char)m->spt1[4 * i + 3])});
  for (int i = 0; i < m->n_spt2; i++)
    out.push_back({rscpf5_cp24le(m->spt2 + 8 * i),
                   Bytes(reinterpret_cast<const char *>(m->spt2 + 8 * i + 3), 2)});
  for (int i = 0; i < m->n_spts; i++) {
    const unsigned char *e = m->spts + 8 * i;
    out.push_back({rscpf5_cp24le(e), Bytes(reinterpret_cast<const char *>(e + 4), e[3] & 0x1F)});
  }
  for (int i = 0; i < m->n_sptl; i++)
    out.push_back({rscpf5_cp24le(m->sptl[i].cp),
                   Bytes(reinterpret_cast<const char *>(m->sptl[i].bytes), m->sptl[i].len)});
  return out;
}

// The BMP characters of a range rule (68): "first,last,bytes" and
// "lowest,highest"; hexadecimal, at most six digits per code point, the
// separators optional.
std::vector<std::pair<uint32_t, Bytes>> range_rule(const std::string &a1, const std::string &a2) {
  size_t at = 0;
  auto number = [&](const std::string &s) {
    size_t n = 0;
    while (at + n < s.size() && n < 6 && isxdigit((unsigned char)s[at + n]))
      n++;
    uint32_t v = (uint32_t)strtoul(s.substr(at, n).c_str(), nullptr, 16);
    at += n;
    if (at < s.size() && (s[at] == ',' || s[at] == ';'))
      at++;
    return v;
  };
  uint32_t first = number(a1), last = number(a1);
  Bytes start = unhex(a1.substr(at, a1.find(' ', at) - at));
  size_t comma = a2.find_first_of(",;");
  Bytes low = unhex(a2.substr(0, comma)), high = unhex(a2.substr(comma + 1));
  std::vector<std::pair<uint32_t, Bytes>> out;
  Bytes cur = start;
  for (uint32_t c = first; c <= last && c <= 0xFFFF; c++) {
    out.push_back({c, cur});
    for (size_t i = cur.size(); i-- > 0;) {
      if ((unsigned char)cur[i] < (unsigned char)high[i]) {
        cur[i]++;
        break;
      }
      cur[i] = low[i];
    }
  }
  return out;
}

// A code point in a Unicode form: UTF-8 (unit 1), UTF-16 or UCS-2 (unit 2,
// UCS-2 without surrogate pairs), UTF-32 (unit 4); empty when it has none.
Bytes unicode_bytes(int unit, bool big, bool pairs, uint32_t c) {
  Bytes out;
  if (unit == 1) {
    if (c < 0x80)
      return Bytes(1, (char)c);
    int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    static const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = n - 1; i > 0; i--)
      out.insert(out.begin(), (char)(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3F)));
    out.insert(out.begin(), (char)(lead[n] | (c >> (6 * (n - 1)))));
    return out;
  }
  uint32_t units[2] = {c, 0};
  int n = 1;
  if (unit == 2 && c >= 0x10000) {
    if (!pairs)
      return out;
    units[0] = 0xD800 + ((c - 0x10000) >> 10);
    units[1] = 0xDC00 + ((c - 0x10000) & 0x3FF);
    n = 2;
  }
  for (int k = 0; k < n; k++)
    for (int i = 0; i < unit; i++)
      out.push_back((char)(units[k] >> (8 * (big ? unit - 1 - i : i))));
  return out;
}

// The encoding rules of the Unicode forms (10 to 16).
Bytes rule_bytes(int rule, uint32_t c) {
  switch (rule) {
  case 10: return unicode_bytes(2, true, false, c);
  case 11: return unicode_bytes(4, true, false, c);
  case 12: return unicode_bytes(1, true, false, c);
  case 13: return unicode_bytes(2, true, true, c);
  case 14: return unicode_bytes(2, false, false, c);
  case 15: return unicode_bytes(4, false, false, c);
  case 16: return unicode_bytes(2, false, true, c);
  }
  return Bytes();
}

// Slot 1 of a code page as the loader builds it: slot 0 (plain segments
// only), then the control-code segments added to it; code points above
// U+10FFFF are left out. Range (68) and drop (72) rules are read as the
// characters they stand for; with FORMS, the encoding rules of the Unicode
// forms too, for those code points.
// The BMP characters of range rule record `index`, both ways.
struct Range {
  std::map<uint32_t, Bytes> out;
  std::map<Bytes, uint32_t> in;
};
const Range &range_of(int index) {
  static std::map<std::string, Range> cache;
  rscpRangeRule_t *r = rscprr__range_rule(index);
  std::string a1(r->attr1, r->attr1_len), a2(r->attr2, r->attr2_len);
  auto it = cache.find(a1 + "|" + a2);
  if (it != cache.end())
    return it->second;
  Range &g = cache[a1 + "|" + a2];
  for (auto &[c, b] : range_rule(a1, a2)) {
    g.out[c] = b;
    g.in[b] = c;
  }
  return g;
}

// The range rules one build meets, by record index: their text is looked up
// once per build, not once per character (the cache is reset between builds,
// so an index stands for one rule only within a build).
struct Ranges {
  std::map<int, const Range *> at;
  const Range &operator()(int index) {
    const Range *&r = at[index];
    if (r == nullptr)
      r = &range_of(index);
    return *r;
  }
};

int rule_form(int rule) { return rule >= 50 && rule <= 52 ? 12 : rule; }

void read_input(uint32_t t1, const Bytes &path, Tables *t, Ranges &ranges) {
  const uint32_t *e = rscpt1__addr((int)t1);
  for (int b = 0; b < 256; b++) {
    rscpdl_test::In v{e[b]};
    Bytes p = path + Bytes(1, (char)b);
    switch (v.kind()) {
    case rscpdl_test::kChar:
      if (v.len() == 0)
        t->in[p] = v.code();
      else if (v.len() <= (int)p.size())
        t->in.insert({p.substr(0, v.len()), v.code()});
      break;
    case rscpdl_test::kNext:
      if (p.size() < 12)
        read_input(v.next(), p, t, ranges);
      break;
    case rscpdl_test::kRule:
      if (v.rule() == 68) {
        rscpRangeRule_t *r = rscprr__range_rule(v.attr());
        const Range &g = ranges(v.attr());
        std::function<void(Bytes)> all = [&](Bytes s) {
          if ((int)s.size() == v.len()) {
            auto f = g.in.find(s);
            if (f != g.in.end())
              t->in.insert({s, f->second});
            return;
          }
          size_t j = s.size();
          for (int x = r->lowest[j]; x <= r->highest[j]; x++)
            all(s + Bytes(1, (char)x));
        };
        if ((int)p.size() <= v.len())
          all(p);
      }
      break;
    default:
      break;
    }
  }
}

Tables build(const std::string &cp, std::vector<std::string> *errors,
             const std::vector<uint32_t> *forms = nullptr) {
  Tables t;
  ThrProcInit();
  rscpf_finish(-1);
  if (rscpi_init(-1) != 0) {
    errors->push_back("no cache");
    return t;
  }
  rscpCCCDir_t *e = rscpdl_test::dir(cp.c_str());
  if (e == nullptr) {
    errors->push_back("code page " + cp + " is not in the directory");
    return t;
  }
  int rin = rscpdl_test::load(cp.c_str(), 6), rout = rscpdl_test::load(cp.c_str(), 22);
  if (rin != 0 || rout != 0) {
    errors->push_back("code page " + cp + " does not load: " + std::to_string(rin) + "/" +
                      std::to_string(rout));
    return t;
  }
  std::vector<bool> in_forms(0x110000);
  if (forms != nullptr)
    for (uint32_t c : *forms)
      in_forms[c] = true;
  Ranges ranges;
  for (uint32_t c = 0; c <= 0x10FFFF; c++) {
    rscpdl_test::Out o = rscpdl_test::outEntry(e, 1, c);
    if (o.empty())
      continue;
    if (!o.rule()) {
      t.out[c] = o.bytes();
    } else if (o.number() == 72) {
      t.out[c] = kDrop;
    } else if (o.number() == 68) {
      const Range &g = ranges(o.param());
      auto f = g.out.find(c);
      if (f != g.out.end())
        t.out[c] = f->second;
    } else if (in_forms[c] && ((o.number() >= 10 && o.number() <= 16) ||
                               (o.number() >= 50 && o.number() <= 52))) {
      t.out[c] = rule_bytes(rule_form(o.number()), c);
    }
  }
  // Plain characters sit below prefix 0 when the code page has ISO-2022 groups.
  uint32_t root = e->in[1].t1;
  if ((e->flags & 0x3FF) != 0)
    root = rscpdl_test::walk(root, Bytes(1, '\0')).next();
  read_input(root, Bytes(), &t, ranges);
  if (forms != nullptr) {
    for (uint32_t c : *forms)
      for (int rule = 10; rule <= 16; rule++) {
        Bytes b = rule_bytes(rule, c);
        if (b.empty() || t.in.count(b))
          continue;
        rscpdl_test::In v = rscpdl_test::walk(root, b);
        if (v.kind() == rscpdl_test::kRule && v.len() == (int)b.size() &&
            rule_bytes(rule_form(v.rule()), c) == b)
          t.in[b] = c;
      }
  }
  return t;
}

std::vector<std::string> differences(const Tables &got, const Tables &want) {
  std::vector<std::string> d;
  std::set<Bytes> bs;
  for (auto &[b, c] : got.in)
    bs.insert(b);
  for (auto &[b, c] : want.in)
    bs.insert(b);
  char t[96];
  for (const Bytes &b : bs) {
    auto g = got.in.find(b), w = want.in.find(b);
    bool gh = g != got.in.end(), wh = w != want.in.end();
    if (gh != wh || (gh && g->second != w->second)) {
      snprintf(t, sizeof t, "input %s: maps U+%04X, source U+%04X", hex(b).c_str(),
               gh ? g->second : 0xFFFFFFu, wh ? w->second : 0xFFFFFFu);
      d.push_back(t);
    }
  }
  std::set<uint32_t> cs;
  for (auto &[c, b] : got.out)
    cs.insert(c);
  for (auto &[c, b] : want.out)
    cs.insert(c);
  for (uint32_t c : cs) {
    auto g = got.out.find(c), w = want.out.find(c);
    std::string gs = g == got.out.end() ? "none" : hex(g->second);
    std::string ws = w == want.out.end() ? "none" : hex(w->second);
    if (gs != ws) {
      snprintf(t, sizeof t, "output U+%04X: maps %s, source %s", c, gs.c_str(), ws.c_str());
      d.push_back(t);
    }
  }
  return d;
}

std::string first(const std::vector<std::string> &v, size_t n = 20) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < n; i++)
    s += "\n  " + v[i];
  if (v.size() > n)
    s += "\n  ... " + std::to_string(v.size()) + " in all";
  return s;
}

// ---------------------------------------------------------------- tests

TEST(RscpF5Maps, EveryCodePageWithTablesIsMarked) {
  std::vector<CodePage> cps = code_pages();
  ASSERT_EQ(cps.size(), 102u);
  std::map<std::string, int> by_status;
  for (const CodePage &p : cps) {
    EXPECT_NE(build_of(p.cp), "") << p.cp << " has no compiled-in build";
    by_status[p.status]++;
  }
  for (auto &[s, n] : by_status)
    EXPECT_TRUE(s == "taken" || s == "public" || s == "assumed" || s == "provisional") << s;
  EXPECT_GT(by_status["public"], 0);
}

// The core check: every code page with a primary source converts its full
// repertoire exactly as that source with the ledger's changes.
TEST(RscpF5Maps, CodePagesGiveTheirSourcesAndLedger) {
  int checked = 0;
  for (const CodePage &p : code_pages()) {
    if (p.primary == "-")
      continue;
    std::vector<std::string> errors;
    Tables got = build(p.cp, &errors);
    EXPECT_TRUE(errors.empty()) << p.cp << first(errors);
    std::vector<std::string> d = differences(got, view(p));
    EXPECT_TRUE(d.empty()) << "code page " << p.cp << " (" << p.primary << ")" << first(d);
    checked++;
  }
  EXPECT_GE(checked, 47);
}

// Every code page builds; what it reads it can write, what it writes it can
// read back, and no input sequence is the start of a longer one.
TEST(RscpF5Maps, EveryCodePageBuildsConsistentTables) {
  for (const CodePage &p : code_pages()) {
    std::vector<std::string> errors;
    Tables t = build(p.cp, &errors);
    for (auto &[b, c] : t.in) {
      if (!t.out.count(c))
        errors.push_back("input " + hex(b) + " reads a character that output cannot write");
      for (size_t n = 1; n < b.size(); n++)
        if (t.in.count(b.substr(0, n)))
          errors.push_back("input " + hex(b) + " starts with the character " + hex(b.substr(0, n)));
    }
    for (auto &[c, b] : t.out) {
      if (b == kDrop || t.in.count(b))
        continue;
      // A transliteration reads back as the characters it is made of.
      size_t at = 0;
      while (at < b.size()) {
        size_t n = 1;
        while (at + n <= b.size() && !t.in.count(b.substr(at, n)))
          n++;
        if (at + n > b.size())
          break;
        at += n;
      }
      if (at < b.size()) {
        char u[16];
        snprintf(u, sizeof u, "U+%04X", c);
        errors.push_back(std::string("output of ") + u + " (" + hex(b) + ") does not read back");
      }
    }
    EXPECT_TRUE(errors.empty()) << "code page " << p.cp << first(errors);
  }
}

std::string cp_text(uint32_t c) {
  char u[16];
  snprintf(u, sizeof u, "U+%04X", c);
  return u;
}

// One conversion through a converter object (control codes converted, own
// characters off, substitution on, a sequence cut by the end of the input
// read as far as it goes); nullopt when it fails.
std::optional<Bytes> convert(const std::string &from, const std::string &to, const Bytes &in) {
  rscpCObj_t o;
  rscpCInit(&o, from.c_str(), to.c_str(), RSCPC_MISS_SUBST, 1, 0);
  rscpCSetCtrlCodeCv(&o, 1);
  rscpCSetKUVOwnChCv(&o, 0);
  if (rscpCActivate(&o) != 0)
    return std::nullopt;
  Bytes out(in.size() * 4 + 16, '\0');
  unsigned char *op = reinterpret_cast<unsigned char *>(&out[0]), *ostart = op;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
  if (rscpCConvert(&o, &op, ostart + out.size(), &ip, ip + in.size()) != 0)
    return std::nullopt;
  out.resize(static_cast<size_t>(op - ostart));
  return out;
}

// The segments a build loads with plain rows that overwrite both ways,
// nested builds included.
void plain_maps_of(const std::string &build_id, std::set<std::string> *out, int depth = 0) {
  const rscpF5Seg_t *s = segment(build_id);
  if (s == nullptr || depth > 8 || (s->kind & 3) != RSCPF5_SEG_BUILD)
    return;
  auto rows = static_cast<const rscpF5BuildRow_t *>(s->contents);
  for (int i = 0; !rscpf5_build_end(&rows[i]); i++) {
    std::string id(rows[i].id, 5);
    id = id.substr(0, id.find(' '));
    if (rscpf5_build_kind(&rows[i]) == 0 && rscpf5_build_over_out(&rows[i]) &&
        rscpf5_build_over_in(&rows[i]))
      out->insert(id);
    plain_maps_of(id, out, depth + 1);
  }
}

// The provisional code pages claim no more than this: they build; every
// character they read they write as bytes that read back as that character;
// their own single- and double-byte maps (<cp>M, <cp>J) that plain rows load
// both ways are composed of round-trip pairs only and hold in both
// directions; and a stream of
// everything they read, with stray lead bytes between, converts to text and
// back without a change.
TEST(RscpF5Maps, ProvisionalCodePagesRoundTrip) {
  int checked = 0, own = 0;
  for (const CodePage &p : code_pages()) {
    if (p.status != "provisional")
      continue;
    std::vector<std::string> errors;
    Tables t = build(p.cp, &errors);
    Bytes all;
    for (auto &[b, c] : t.in) {
      auto o = t.out.find(c);
      if (o == t.out.end() || !t.in.count(o->second) || t.in.at(o->second) != c)
        errors.push_back("input " + hex(b) + " does not come back as its character");
      all += b;
      if (b.size() > 1)
        all += b.substr(0, 1);
    }
    std::set<std::string> segs;
    plain_maps_of(build_of(p.cp), &segs);
    for (const char *suffix : {"M", "J"}) {
      std::string id = p.cp + suffix;
      if (!segs.count(id))
        continue;
      own++;
      for (const Element &e : elements(static_cast<const rscpF5Map_t *>(segment(id)->contents))) {
        auto i = t.in.find(e.bytes);
        if (i == t.in.end() || i->second != e.cp || t.out[e.cp] != e.bytes)
          errors.push_back(id + " element " + hex(e.bytes) + " is not a round trip");
      }
    }
    EXPECT_GE(t.in.size(), 128u) << p.cp;
    // Through the converters: each character to UTF-8 and back, and the
    // whole stream (stray lead bytes included) to UTF-8, back, and again.
    // A blended code page converts through a concrete member (see
    // BlendedCodePagesConvertAsTheirMember): its own tables are checked above.
    rscpCObj_t probe;
    rscpCInit(&probe, p.cp.c_str(), "4110", RSCPC_MISS_SUBST, 1, 0);
    ASSERT_EQ(rscpCActivate(&probe), 0) << p.cp << " does not activate";
    if (probe.in_ambiguous) {
      EXPECT_TRUE(errors.empty()) << "code page " << p.cp << first(errors);
      checked++;
      continue;
    }
    for (auto &[b, c] : t.in) {
      auto u = convert(p.cp, "4110", b);
      Bytes want = unicode_bytes(1, true, false, c);
      if (!u || *u != want) {
        errors.push_back("input " + hex(b) + " does not convert to " + cp_text(c));
        continue;
      }
      auto back = convert("4110", p.cp, *u);
      if (!back || *back != t.out[c])
        errors.push_back(cp_text(c) + " does not convert back to " + hex(t.out[c]));
    }
    auto text = convert(p.cp, "4110", all);
    ASSERT_TRUE(text) << p.cp;
    auto back = convert("4110", p.cp, *text);
    ASSERT_TRUE(back) << p.cp;
    auto again = convert(p.cp, "4110", *back);
    EXPECT_TRUE(again && *again == *text) << "code page " << p.cp << ": text changes on its way back";
    EXPECT_TRUE(errors.empty()) << "code page " << p.cp << first(errors);
    checked++;
  }
  EXPECT_GE(checked, 40);
  EXPECT_GE(own, 25);
}

std::string g_front;  // the front end's code page; empty: the hook fails
int front_hook(char *cp4) {
  if (g_front.empty())
    return 128;
  memcpy(cp4, g_front.data(), 4);
  return 0;
}

// A blended code page converts, by language key and front end, exactly as
// the member it resolves to reads and writes: every character of the
// member's input through the blended input, every character of its output
// through the blended output.
TEST(RscpF5Maps, BlendedCodePagesConvertAsTheirMember) {
  struct Case {
    const char *page, *langu, *front, *in_member, *out_member;
  } cases[] = {
      {"6100", "E", "", "6110", "6102"},
      {"6100", "E", "1700", "6170", "6102"},
      {"6100", "T", "", "6190", "6103"},
      {"6200", "J", "", "6280", "6280"},
      {"6200", "E", "8300", "6230", "6230"},
      {"6200", "E", "", "6101", "6101"},
      {"6500", "G", "", "6570", "6502"},
  };
  rscpSetHook_GetUserFrontCodePage(front_hook);
  for (const Case &k : cases) {
    g_front = k.front;
    for (bool input : {true, false}) {
      const char *member = input ? k.in_member : k.out_member;
      std::vector<std::string> errors;
      Tables t = build(member, &errors);
      ASSERT_TRUE(errors.empty()) << member << first(errors);
      rscpCObj_t o;
      rscpCInit(&o, input ? k.page : "4110", input ? "4110" : k.page, RSCPC_MISS_SUBST, 1, 0);
      rscpCSetCtrlCodeCv(&o, 1);
      rscpCSetKUVOwnChCv(&o, 0);
      rscpCSwitchLangu(&o, k.langu);
      ASSERT_EQ(rscpCActivate(&o), 0) << k.page;
      EXPECT_EQ(std::string(input ? o.used_incode : o.used_outcode, 4), member) << k.page << " " << k.langu;
      auto one = [&](const Bytes &from) -> std::optional<Bytes> {
        Bytes out(from.size() * 4 + 16, '\0');
        unsigned char *op = reinterpret_cast<unsigned char *>(&out[0]), *o0 = op;
        const unsigned char *ip = reinterpret_cast<const unsigned char *>(from.data());
        if (rscpCConvert(&o, &op, o0 + out.size(), &ip, ip + from.size()) != 0)
          return std::nullopt;
        out.resize(static_cast<size_t>(op - o0));
        return out;
      };
      size_t n = 0;
      if (input) {
        for (auto &[b, c] : t.in) {
          auto u = one(b);
          if (!u || *u != unicode_bytes(1, true, false, c))
            errors.push_back("input " + hex(b) + " does not read as " + cp_text(c));
          n++;
        }
      } else {
        for (auto &[c, b] : t.out) {
          if (b.empty() || (c >= 0xD800 && c <= 0xDFFF))
            continue;
          auto w = one(unicode_bytes(1, true, false, c));
          if (!w || *w != b)
            errors.push_back(cp_text(c) + " is not written as " + hex(b));
          n++;
        }
      }
      EXPECT_GE(n, 128u) << member;
      EXPECT_TRUE(errors.empty()) << k.page << " '" << k.langu << "' as " << member << first(errors);
    }
  }
  rscpSetHook_GetUserFrontCodePage(nullptr);
  g_front.clear();
}

// A blended code page joins an 8-bit half and Shift-JIS level 1 (or a
// Chinese or Korean double-byte set and Shift-JIS level 1); the
// transliterating 7-bit pages write what they cannot hold as ASCII text.
TEST(RscpF5Maps, ComposedCodePagesJoinTheirParts) {
  struct Case {
    const char *cp;
    uint32_t c;
    Bytes bytes;
    bool reads; // the bytes read back as the character
  } cases[] = {
      {"6110", 0xE4, "\xE4", true},          // ä in the ISO 8859-1 half
      {"6110", 0x4E9C, "\x88\x9F", true},    // the first level 1 kanji
      {"6110", 0x00A7, "\xA7", true},        // in both halves: the 8-bit one wins
      {"6120", 0x0158, "\xD8", true},        // Ř of ISO 8859-2
      {"6170", 0x03A9, "\xD9", true},        // Greek in the 8-bit half, not row 6
      {"6190", 0x011E, "\xD0", true},        // Ğ of ISO 8859-9
      {"6180", 0xFF71, "\xB1", true},        // half-width katakana
      {"6230", 0x4E00, "\xA4\x40", true},    // Big5 wins where both have it
      {"6230", 0x3042, "\x82\xA0", true},    // hiragana only Shift-JIS has
      {"6240", 0x554A, "\xB0\xA1", true},    // GB 2312
      {"6250", 0xAC00, "\xB0\xA1", true},    // KS X 1001
      {"6700", 0x0416, "\xB6", true},        // ISO 8859-5
      {"6600", 0x0E01, "\xA1", true},        // TIS-620
      {"1106", 0x00C4, "\x5B", true},        // DIN 66003
      {"1146", 0x00D6, "Oe", false},
      {"1146", 0x0416, "Sh", false},
      {"1146", 0x201E, "\"", false},
      {"1155", 0x0160, "S", false},
      {"1157", 0x03A8, "Ps", false},
      {"6102", 0x0160, "S", false},          // Latin letters beyond the 8-bit half
      {"6502", 0x03B8, "th", false},
  };
  for (const Case &k : cases) {
    std::vector<std::string> errors;
    Tables t = build(k.cp, &errors);
    EXPECT_EQ(hex(t.out[k.c]), hex(k.bytes)) << k.cp << " U+" << std::hex << k.c;
    if (k.reads) {
      EXPECT_EQ(t.in[k.bytes], k.c) << k.cp << " " << hex(k.bytes);
    }
  }
}

// The Unicode forms: each build's encoding rule and control-code maps give
// the form its code page names, over the controls, the BMP without the
// surrogates and a sample of the planes above.
TEST(RscpF5Maps, UnicodeFormsGiveTheirForm) {
  std::vector<uint32_t> sample;
  // The noncharacters U+FDD0 to U+FDEF are left out: the UTF-16 and UTF-32
  // forms do not write them.
  for (uint32_t c = 0x20; c <= 0xFFFD; c++)
    if ((c < 0x7F || c > 0x9F) && (c < 0xD800 || c > 0xDFFF) && (c < 0xFDD0 || c > 0xFDEF))
      sample.push_back(c);
  for (uint32_t c = 0x10000; c <= 0x10FFFF; c += 0x3FF)
    sample.push_back(c);
  struct Form {
    const char *cp;
    int unit;
    bool big, pairs;
  } forms[] = {{"4100", 2, true, false}, {"4101", 2, false, false}, {"4102", 2, true, true},
               {"4103", 2, false, true}, {"4104", 4, true, false},  {"4105", 4, false, false},
               {"4110", 1, true, false}};
  for (const Form &f : forms) {
    std::vector<std::string> errors;
    Tables t = build(f.cp, &errors, &sample);
    EXPECT_TRUE(errors.empty()) << f.cp << first(errors);
    std::vector<std::string> d;
    auto check = [&](uint32_t c) {
      Bytes want = unicode_bytes(f.unit, f.big, f.pairs, c);
      auto o = t.out.find(c);
      std::string got = o == t.out.end() ? "none" : hex(o->second);
      char u[16];
      snprintf(u, sizeof u, "U+%04X", c);
      if (want.empty()) {
        if (o != t.out.end())
          d.push_back(std::string("output ") + u + ": " + got + ", the form has none");
        return;
      }
      if (got != hex(want))
        d.push_back(std::string("output ") + u + ": " + got + ", the form " + hex(want));
      auto i = t.in.find(want);
      if (i == t.in.end() || i->second != c)
        d.push_back(std::string("input ") + hex(want) + " does not read " + u);
    };
    for (uint32_t c = 0; c < 0x20; c++)
      check(c);
    for (uint32_t c = 0x7F; c <= 0x9F; c++)
      check(c);
    for (uint32_t c : sample)
      check(c);
    EXPECT_TRUE(d.empty()) << "code page " << f.cp << first(d);
  }
}

// The ledger's notes of a code page: byte ranges and code point ranges whose
// differences from the source it explains.
struct Note {
  Bytes lo, hi;
  uint32_t clo = 1, chi = 0;
};

std::vector<Note> notes_of(const std::string &cp) {
  std::ifstream f(root() + "/tools/gen/cpdata/LEDGER");
  std::vector<Note> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string page, op, bytes, code;
    if (!(s >> page >> op >> bytes >> code) || page != cp || op != "note")
      continue;
    Note n;
    if (bytes != "-") {
      size_t d = bytes.find('-');
      n.lo = unhex(bytes.substr(0, d));
      n.hi = d == std::string::npos ? n.lo : unhex(bytes.substr(d + 1));
    }
    if (code != "*") {
      size_t d = code.find('-');
      n.clo = (uint32_t)strtoul(code.substr(0, d).c_str(), nullptr, 16);
      n.chi = d == std::string::npos ? n.clo : (uint32_t)strtoul(code.c_str() + d + 1, nullptr, 16);
    }
    out.push_back(n);
  }
  return out;
}

bool noted(const std::vector<Note> &notes, const Bytes &b, uint32_t c) {
  for (const Note &n : notes)
    if ((!n.lo.empty() && b.size() == n.lo.size() && n.lo <= b && b <= n.hi) ||
        (n.clo <= c && c <= n.chi))
      return true;
  return false;
}

// The ISO-2022 groups of a build: each rule 2 or 73 names a map and its
// escape sequences; with "unsj" the map's Shift-JIS pairs are written as JIS
// pairs (lead bytes above 0xEF left out). The result maps each character to
// the group's start sequence followed by its bytes.
std::map<uint32_t, Bytes> iso2022_groups(const std::string &build_id, int depth = 0) {
  std::map<uint32_t, Bytes> out;
  const rscpF5Seg_t *s = segment(build_id);
  if (s == nullptr || depth > 8)
    return out;
  if ((s->kind & 3) == RSCPF5_SEG_BUILD) {
    auto rows = static_cast<const rscpF5BuildRow_t *>(s->contents);
    for (int i = 0; !rscpf5_build_end(&rows[i]); i++) {
      std::string id(rows[i].id, 5);
      for (auto &[c, b] : iso2022_groups(id.substr(0, id.find(' ')), depth + 1))
        out.insert({c, b});
    }
    return out;
  }
  if ((s->kind & 3) != RSCPF5_SEG_RULE)
    return out;
  auto r = static_cast<const rscpF5Rule_t *>(s->contents);
  int num = rscpf5_rule_number(r);
  if (num != 2 && num != 73)
    return out;
  std::string text = std::string(r->attr1, rscpf5_rule_len1(r)) + "," +
                     std::string(r->attr2, rscpf5_rule_len2(r));
  for (char &ch : text)
    if (ch == ',')
      ch = ' ';
  std::istringstream words(text);
  std::string map, w;
  std::vector<std::string> seqs;
  bool unsj = false;
  words >> map;
  while (words >> w) {
    if (w == "unsj" || w == "UNSJ")
      unsj = true;
    else
      seqs.push_back(w);
  }
  EXPECT_EQ(seqs.size(), 2u) << build_id;
  Bytes start = seqs.empty() ? Bytes() : unhex(seqs[0]);
  const rscpF5Seg_t *m = segment(map);
  if (m == nullptr || (m->kind & 3) != RSCPF5_SEG_MAP)
    return out;
  for (const Element &e : elements(static_cast<const rscpF5Map_t *>(m->contents))) {
    Bytes b = e.bytes;
    if (unsj && b.size() == 2) {
      int a = (unsigned char)b[0], t = (unsigned char)b[1];
      if (a > 0xEF)
        continue;
      b[0] = (char)(2 * a - 352 + (a < 160 ? 128 : 0) - (t < 159 ? 1 : 0));
      b[1] = (char)(t > 158 ? t - 126 : t >= 128 ? t - 32 : t - 31);
    }
    out.insert({e.cp, start + b});
  }
  return out;
}


// ISO-2022-JP: the JIS X 0208 characters its groups write are glibc's (the
// EUC-JP dump with the high bits taken off) in both directions, except where
// the ledger notes the Shift-JIS map's choices; ASCII is written as ASCII.
TEST(RscpF5Maps, Iso2022JpWritesJisX0208) {
  std::map<uint32_t, Bytes> groups = iso2022_groups(build_of("8200"));
  Tables euc = load_dump("g-eucjp");
  std::vector<Note> notes = notes_of("8200");
  std::vector<std::string> d;
  char u[16];
  std::map<Bytes, uint32_t> jis_in;
  int kanji = 0;
  for (auto &[c, b] : groups) {
    snprintf(u, sizeof u, "U+%04X", c);
    if (b.compare(0, 3, "\x1B$B") == 0 && b.size() == 5) {
      Bytes pair = b.substr(3), e = pair;
      e[0] = (char)(e[0] | 0x80);
      e[1] = (char)(e[1] | 0x80);
      jis_in[pair] = c;
      kanji++;
      auto i = euc.in.find(e);
      if ((i == euc.in.end() || i->second != c) && !noted(notes, pair, c))
        d.push_back(std::string(u) + ": JIS " + hex(pair) + ", glibc reads it as " +
                    (i == euc.in.end() ? std::string("nothing") : cp_text(i->second)));
    } else if (b.compare(0, 3, "\x1B(B") == 0 && b.size() == 4) {
      if ((uint32_t)(unsigned char)b[3] != c)
        d.push_back(std::string(u) + ": ASCII group writes " + hex(b));
    } else {
      d.push_back(std::string(u) + ": unexpected sequence " + hex(b));
    }
  }
  for (auto &[e, c] : euc.in) {
    if (e.size() != 2 || (unsigned char)e[0] < 0xA1 || (unsigned char)e[0] > 0xDE)
      continue; // the rows Shift-JIS lead bytes 0x81 to 0x9F reach
    Bytes pair = e;
    pair[0] = (char)(pair[0] & 0x7F);
    pair[1] = (char)(pair[1] & 0x7F);
    auto i = jis_in.find(pair);
    snprintf(u, sizeof u, "U+%04X", c);
    if ((i == jis_in.end() || i->second != c) && !noted(notes, pair, c))
      d.push_back("JIS " + hex(pair) + ": glibc " + u + ", the groups " +
                  (i == jis_in.end() ? std::string("nothing") : cp_text(i->second)));
  }
  EXPECT_GT(kanji, 3000);
  EXPECT_TRUE(d.empty()) << first(d, 40);
}

// Every concrete code page the blended ones resolve to, by language or by
// front-end code page, has compiled-in tables that build.
TEST(RscpF5Maps, BlendedCodePagesResolveToPagesWithTables) {
  for (const char *cp : {"6101", "6102", "6103", "6110", "6120", "6130", "6140", "6170", "6180",
                         "6190", "6230", "6240", "6250", "6280", "6502", "6510", "6570"}) {
    ASSERT_NE(build_of(cp), "") << cp;
    std::vector<std::string> errors;
    Tables t = build(cp, &errors);
    EXPECT_TRUE(errors.empty()) << cp << first(errors);
    EXPECT_GE(t.in.size(), 190u) << cp; // ASCII, controls and an 8-bit or double-byte part
  }
}

// The given elements, and the control codes of the Unicode forms.
TEST(RscpF5Maps, GivenElementsAndUnicodeControls) {
  std::vector<std::string> errors;
  Tables t = build("0100", &errors);
  EXPECT_EQ(t.out[0x20], "\x40");
  EXPECT_EQ(t.out[0x21], "\x4F");
  EXPECT_EQ(t.in["\xBC"], 0xAFu); // the CPI-C table's 0xBC to 0xAF
  t = build("4110", &errors);
  EXPECT_EQ(t.out[0x0A], "\x0A");
  EXPECT_EQ(t.out[0x85], "\xC2\x85");
  EXPECT_EQ(t.in["\xC2\x9F"], 0x9Fu);
  EXPECT_EQ(t.out.size(), 65u); // C0, DEL and C1; the rest are rules
  t = build("4103", &errors);
  EXPECT_EQ(t.out[0x09], Bytes("\x09\x00", 2));
  t = build("4104", &errors);
  EXPECT_EQ(t.out[0x9F], Bytes("\x00\x00\x00\x9F", 4));
  EXPECT_TRUE(errors.empty()) << first(errors);
}

} // namespace
