// Converter objects and the code page directory queries.
#include "krn/rscp/rscpc.h"

#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "krn/rscp/nlsjcnv.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscpllow.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpname.h"

// Implements the converter object and the queries around the shared code page directory. rscpCInit
// fills an object from an empty template, and setters then adjust substitution, fill, language and
// options. An object counts as active only while its method lies between 2 and 49; for inactive
// objects the code page and space getters return fixed values. The dump functions render fields
// into four groups of lines, showing either all of them or only those that differ from a reference
// object. GetCPInfo, the first-character length query and the default-country query each check the
// shared CCC state, and the latter two reorganise when the reorganisation version has moved.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpc.cpp#1 $ , withTHREAD_SAFE";

// The object layout is fixed at 152 bytes; a field change that alters the size stops the build
// here.
static_assert(sizeof(rscpCObj_t) == 152, "converter object");

namespace {

// In the template every code page field reads 0000, method stays 0 (inactive), both substitution
// codes start at 35, on_drop and ownCh start at 1, and the language is blank.
constexpr rscpCObj_t emptyObject() {
  rscpCObj_t o{};
  for (int i = 0; i < 4; ++i) {
    o.incode[i] = o.outcode[i] = o.ccci_3rdCP[i] = o.used_incode[i] = o.used_outcode[i] = '0';
  }
  o.subst_code = 35;
  o.subst_code_U4 = 35;
  o.on_drop = 1;
  o.ownCh = 1;
  o.ccci_langu = ' ';
  return o;
}

// rscpCFinish sets method 1 and the template leaves 0, so both states fall outside this range and
// count as inactive.
bool active(const rscpCObj_t *obj) { return obj->method >= 2 && obj->method <= 49; }

// The four characters are reinterpreted as one host-order word, so a result is comparable only
// with other cpValue results such as cpValue("0000").
uint32_t cpValue(const char *cp) {
  uint32_t v;
  memcpy(&v, cp, sizeof v);
  return v;
}

// Each known miss mode sets the three substitution flags together; an unknown mode leaves all
// three as they were.
void setMiss(rscpCObj_t *obj, int miss) {
  switch (miss) {
    case RSCPC_MISS_STOP:
      obj->use_c_subst = obj->use_1_subst = obj->use_1_copy = 0;
      break;
    case RSCPC_MISS_SUBST:
      obj->use_c_subst = 1;
      obj->use_1_subst = obj->use_1_copy = 0;
      break;
    case RSCPC_MISS_TRY:
      obj->use_c_subst = obj->use_1_copy = 1;
      obj->use_1_subst = 0;
      break;
    case RSCPC_MISS_COPY:
      obj->use_1_copy = 1;
      obj->use_c_subst = obj->use_1_subst = 0;
      break;
    default:
      break;
  }
}

// Packs the length into the high 32 bits and the first four bytes, in host order, into the low 32.
// bytes must hold four readable bytes even when len is smaller. Example: len 2 puts 0x00000002 in
// the high word.
uint64_t spaceValue(const unsigned char *bytes, int len) {
  uint32_t b;
  memcpy(&b, bytes, sizeof b);
  return static_cast<uint64_t>(static_cast<uint32_t>(len)) << 32 | b;
}

// An inactive object gets a fixed marker value. Otherwise the space is fetched on first use and
// cached in the object's bytes and length; an unknown code page yields length 0, so it is fetched
// again on every call.
uint64_t sideSpace(const rscpCObj_t *obj, unsigned char *bytes, int *len, const char *cp) {
  if (!active(obj)) return 0xAD0BADDEu;
  if (*len <= 0) {
    uint64_t v = getSpaceOfCP(cp);
    uint32_t b = static_cast<uint32_t>(v);
    memcpy(bytes, &b, sizeof b);
    *len = static_cast<int>(v >> 32);
  }
  return spaceValue(bytes, *len);
}

const char *yes(bool v) { return v ? "TRUE" : "false"; }

// One dump line: its group (0 head, 1 input, 2 output, 3 substitution) and
// whether it shows a difference from the reference object.
struct Line {
  int group;
  bool differs;
  std::string text;
};

class Lines {
 public:
  explicit Lines(const rscpCObj_t *ref) : ref_(ref) {}
  // Each line is a bar, then the label left-justified in 20 columns, then the value, cut to 99
  // characters. Without a reference every line is marked as differing, so the plain dump shows all
  // of them.
  void add(int group, bool differs, const char *label, const char *fmt, ...) __attribute__((format(printf, 5, 6))) {
    char buf[100];
    int n = snprintf(buf, sizeof buf, "|%-20s", label);
    va_list ap;
    va_start(ap, fmt);
    if (n >= 0 && n < static_cast<int>(sizeof buf)) vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    lines.push_back({group, ref_ == nullptr || differs, buf});
  }
  std::vector<Line> lines;

 private:
  const rscpCObj_t *ref_;
};

// Fields are chosen by level. Level 1 skips the per-side details; level 2 adds the timestamp and
// the per-side details; level 3 shows head flags even when unset and adds major names and two
// substitution flags; level 4 adds the space bytes. DIFF compares raw bytes and is false without a
// reference, because y then aliases x.
void collect(const rscpCObj_t *o, const rscpCObj_t *r, int level, Lines *out) {
  const rscpCObj_t &x = *o;
  const rscpCObj_t &y = r != nullptr ? *r : *o;
  auto ne = [&](const void *a, const void *b, size_t n) { return r != nullptr && memcmp(a, b, n) != 0; };
#define DIFF(f) ne(&x.f, &y.f, sizeof x.f)
  if (level >= 2) {
    out->add(0, DIFF(timestamp), "timestamp", "%lu", static_cast<unsigned long>(x.timestamp));
    out->lines.push_back({0, r == nullptr || DIFF(timestamp), std::string(21, '-')});
  }
  out->add(0, DIFF(method), "method", "%s", rscpnm__name_method(x.method));
  if (level >= 3 || x.ccci_f1_in_7 != 0)
    out->add(0, DIFF(ccci_f1_in_7), "ccci_f1_in_7", "%ld", static_cast<long>(x.ccci_f1_in_7));
  if (level >= 3 || x.ccci_explicit_langu) {
    out->add(0, DIFF(ccci_explicit_langu), "ccci_explicit_langu", "%s", yes(x.ccci_explicit_langu));
    out->add(0, DIFF(ccci_langu), "ccci_langu", "%-*.*s", 1, 1, &x.ccci_langu);
  }
  if (level >= 3 || x.ccci_ambig_langu) {
    out->add(0, DIFF(ccci_ambig_langu), "ccci_ambig_langu", "%s", yes(x.ccci_ambig_langu));
    out->add(0, DIFF(ccci_3rdCP), "ccci_3rdCP", "%-*.*s", 4, 4, x.ccci_3rdCP);
  }
  // Both sides.
  for (int side = 1; side <= 2; ++side) {
    bool in = side == 1;
    const char *p = in ? "in" : "out";
    auto label = [&](const char *name) {
      // The label is built in a per-thread buffer that the next call overwrites; add copies it at
      // once, before the next label is made.
      static thread_local char l[32];
      snprintf(l, sizeof l, "%s%s", p, name);
      return l;
    };
    // The input 2022 fields sit in the low bits and the output ones behind their shifts; the "all"
    // field is 10 bits wide and the "last" field 4 bits.
    uint32_t all_x = in ? x.iso2022 & RSCPC_IN_2022_ALL : (x.iso2022 >> RSCPC_OUT_2022_ALL_SHIFT) & 0x3FF;
    uint32_t all_y = in ? y.iso2022 & RSCPC_IN_2022_ALL : (y.iso2022 >> RSCPC_OUT_2022_ALL_SHIFT) & 0x3FF;
    uint32_t last_x = (x.iso2022 >> (in ? RSCPC_IN_2022_LAST_SHIFT : RSCPC_OUT_2022_LAST_SHIFT)) & 0xF;
    uint32_t last_y = (y.iso2022 >> (in ? RSCPC_IN_2022_LAST_SHIFT : RSCPC_OUT_2022_LAST_SHIFT)) & 0xF;
    const char *code = in ? x.incode : x.outcode;
    Line always{side, true, ""};
    // The input code line is always marked as differing, so a difference dump still shows which
    // input code page is meant; the output code line is then re-marked by its real difference.
    out->add(side, true, label("code"), "%*.*s", 4, 4, code);
    if (!in) out->lines.back().differs = r == nullptr || DIFF(outcode);
    // At level 1 a side shows only its code and, when any 2022 bit is set, the last one used.
    if (level == 1) {
      if (all_x != 0) out->add(side, last_x != last_y, label("_last_2022_used"), "%d", static_cast<int>(last_x));
      continue;
    }
    // Shows a major number and, from level 3, its name on an unlabelled line that carries the same
    // difference mark.
    auto major = [&](const char *name, uint32_t vx, uint32_t vy) {
      out->add(side, r != nullptr && vx != vy, name, "%ld", static_cast<long>(vx));
      if (level >= 3) out->add(side, r != nullptr && vx != vy, "", "%s", rscpnn__name_nlsmajor(static_cast<int>(vx)));
    };
    if (in) {
      out->add(1, DIFF(in_set), "in_set", "%s", yes(x.in_set));
      out->add(1, DIFF(in_no), "in_no", "%ld", static_cast<long>(x.in_no));
      major("in_major", x.in_major, y.in_major);
      out->add(1, DIFF(in_minor), "in_minor", "%ld", static_cast<long>(x.in_minor));
      out->add(1, DIFF(in_ambiguous), "in_ambiguous", "%d", x.in_ambiguous);
      out->add(1, DIFF(in_maxln), "in_maxln", "%-hd", static_cast<short>(x.in_maxln));
      major("active_major", x.active_major, y.active_major);
      major("langu_dep_in_major", x.langu_dep_in_major, y.langu_dep_in_major);
      out->add(1, DIFF(use_other_in), "use_other_in", "%s", yes(x.use_other_in));
      out->add(1, DIFF(used_incode), "used_incode", "%*.*s", 4, 4, x.used_incode);
      if (level >= 4)
        out->add(1, DIFF(in_space) || DIFF(in_space_len), "in_space", "(%d) %02x %02x %02x %02x", x.in_space_len,
                 x.in_space[0], x.in_space[1], x.in_space[2], x.in_space[3]);
    } else {
      out->add(2, DIFF(out_set), "out_set", "%s", yes(x.out_set));
      out->add(2, DIFF(out_no), "out_no", "%ld", static_cast<long>(x.out_no));
      major("out_major", x.out_major, y.out_major);
      out->add(2, DIFF(out_minor), "out_minor", "%ld", static_cast<long>(x.out_minor));
      out->add(2, DIFF(out_ambiguous), "out_ambiguous", "%d", x.out_ambiguous);
      out->add(2, DIFF(out_maxln), "out_maxln", "%-hd", static_cast<short>(x.out_maxln));
      out->add(2, DIFF(use_other_out), "use_other_out", "%s", yes(x.use_other_out));
      out->add(2, DIFF(used_outcode), "used_outcode", "%*.*s", 4, 4, x.used_outcode);
      if (level >= 4)
        out->add(2, DIFF(out_space) || DIFF(out_space_len), "out_space", "(%d) %02x %02x %02x %02x",
                 x.out_space_len, x.out_space[0], x.out_space[1], x.out_space[2], x.out_space[3]);
    }
    // These two labels carry no side prefix, so the two sides are told apart only by their group.
    out->add(side, r != nullptr && all_x != all_y, "all_2022_used", "%02X", static_cast<unsigned>(all_x));
    out->add(side, r != nullptr && last_x != last_y, "last_2022_used", "%d", static_cast<int>(last_x));
  }
  out->add(3, DIFF(subst_code), "subst_code", "%ld", static_cast<long>(x.subst_code));
  out->add(3, DIFF(subst_code_U4), "subst_code_U4", "%lu", static_cast<unsigned long>(x.subst_code_U4));
  out->add(3, DIFF(use_c_subst), "use_c_subst", "%s", yes(x.use_c_subst));
  if (level >= 3) {
    out->add(3, DIFF(use_1_subst), "use_1_subst", "%s", yes(x.use_1_subst));
    out->add(3, DIFF(use_n_subst), "use_n_subst", "%s", yes(x.use_n_subst));
  }
  out->add(3, DIFF(use_1_copy), "use_1_copy", "%s", yes(x.use_1_copy));
  out->add(3, DIFF(allow_bytes), "allow_bytes", "%s", yes(x.allow_bytes));
  out->add(3, DIFF(allow_columns), "allow_columns", "%s", yes(x.allow_columns));
  out->add(3, DIFF(noof_subst), "noof_subst", "%lu", static_cast<unsigned long>(x.noof_subst));
  out->add(3, DIFF(broken), "broken", "%s", rscpnb__name_broken(x.broken));
  out->add(3, DIFF(fill_rest), "fill_rest", "%s", rscpnf__name_fill(x.fill_rest));
  out->add(3, DIFF(do_filter), "do_filter", "%s", yes(x.do_filter));
  out->add(3, DIFF(enforce_f1), "enforce_f1", "%s", rscpnf1__name_useF1(x.enforce_f1));
  out->add(3, DIFF(on_drop), "on_drop", "%s", rscpnd__name_drop(x.on_drop));
  out->add(3, DIFF(ctrlcodes), "ctrlcodes", "%s", rscpncc__name_CtrlCodeCv(x.ctrlcodes));
  out->add(3, DIFF(ownCh), "ownCh", "%s", rscpnoc__name_KUVOwnChCv(x.ownCh));
#undef DIFF
}

void emit(rscpCDumpWriter_t writer, const std::string &s) { writer(s.data(), static_cast<int>(s.size())); }

// Levels below 1 print only a privacy note, and level 21 only the method. Other levels print
// groups 0 to 3 in order, each with its lines in the order collect added them.
void dump(const rscpCObj_t *obj, rscpCDumpWriter_t writer, int level, const rscpCObj_t *ref) {
  if (writer == nullptr || obj == nullptr) return;
  const std::string sep(21, '-');
  emit(writer, sep);
  if (level < 1 || level == 21) {
    char buf[100];
    if (level < 1)
      snprintf(buf, sizeof buf, "| The contents of a rscpCObj_t is privat.");
    else
      snprintf(buf, sizeof buf, "|method         %02d   %s", obj->method, rscpnm__name_method(obj->method));
    emit(writer, buf);
    emit(writer, sep);
    return;
  }
  Lines lines(ref);
  collect(obj, ref, level, &lines);
  for (int group = 0; group <= 3; ++group) {
    bool any = false;
    for (const Line &l : lines.lines) {
      if (l.group != group || !l.differs) continue;
      emit(writer, l.text);
      any = true;
    }
    // The plain dump closes every group; the difference dump the input
    // group always and the others when they showed something.
    if (ref == nullptr || group == 1 || any) emit(writer, sep);
  }
}

}  // namespace

// The two templates are identical; rscpCInit copies the first.
const rscpCObj_t rscpeci_empty_ccc_info_s = emptyObject();
const rscpCObj_t rscpeci_empty_ccc_info = emptyObject();

// The init check's result is returned, but the object is overwritten in any case, discarding its
// earlier state. Only four bytes of each code page are copied, so no terminator is needed.
int rscpCInit(rscpCObj_t *obj, const char *incode, const char *outcode, int miss, int broken, int fill) {
  int rc = rscpi_init_just_in_case("rscpCInit");
  *obj = rscpeci_empty_ccc_info_s;
  memcpy(obj->incode, incode, 4);
  memcpy(obj->outcode, outcode, 4);
  setMiss(obj, miss);
  obj->broken = broken;
  obj->fill_rest = fill;
  obj->do_filter = 0;
  obj->enforce_f1 = 1;
  obj->on_drop = 1;
  obj->ctrlcodes = 0;
  obj->ownCh = 1;
  return rc;
}

// Only the method changes, to 1, which makes the object inactive for the getters; no tables are
// released here.
int rscpCFinish(rscpCObj_t *obj) {
  obj->method = 1;
  return 0;
}

// After the miss mode is applied, single substitution is switched off again whatever the mode.
int rscpCSwitchSubst(rscpCObj_t *obj, int miss, int broken) {
  setMiss(obj, miss);
  obj->use_1_subst = 0;
  obj->broken = broken;
  return 0;
}

// The KUV code and its U4 form are set together so that they stay in step.
int rscpCSetSubstKUV(rscpCObj_t *obj, uint16_t kuv) {
  obj->use_c_subst = 1;
  obj->subst_code = kuv;
  obj->subst_code_U4 = KUV_to_U4(kuv);
  return 0;
}

// Sets both forms like rscpCSetSubstKUV but leaves use_c_subst as it is; rscpCSetSubstU4 also
// switches it on.
int rscpCPreSetSubstU4(rscpCObj_t *obj, uint32_t cp) {
  obj->subst_code_U4 = cp;
  obj->subst_code = U4_to_KUV(cp);
  return 0;
}

int rscpCSetSubstU4(rscpCObj_t *obj, uint32_t cp) {
  obj->use_c_subst = 1;
  return rscpCPreSetSubstU4(obj, cp);
}

uint32_t rscpCGetSubstCnt(const rscpCObj_t *obj) { return obj->noof_subst; }
void rscpCClearSubstCnt(rscpCObj_t *obj) { obj->noof_subst = 0; }

int rscpCSwitchFill(rscpCObj_t *obj, int fill) {
  obj->fill_rest = fill;
  return 0;
}
int rscpCGetFill(const rscpCObj_t *obj) { return obj->fill_rest; }

// A changed language zeroes the timestamp, which then differs from any nonzero reorganisation
// version and makes rscplfc_length_of_1st_char look up the tables again. The language becomes
// explicit either way.
int rscpCSwitchLangu(rscpCObj_t *obj, const char *langu) {
  if (*langu != obj->ccci_langu) {
    obj->timestamp = 0;
    obj->ccci_langu = *langu;
  }
  obj->ccci_explicit_langu = 1;
  obj->ccci_ambig_langu = 0;
  return 0;
}

// ccci_langu keeps its last value.
int rscpCSwitchLangAut(rscpCObj_t *obj) {
  obj->ccci_explicit_langu = 0;
  obj->ccci_ambig_langu = 0;
  return 0;
}

int rscpCSetFilter(rscpCObj_t *obj, unsigned char flag) {
  obj->do_filter = flag;
  return 0;
}
int rscpCSetUseF1(rscpCObj_t *obj, int value) {
  obj->enforce_f1 = value;
  return 0;
}
int rscpCSetCtrlCodeCv(rscpCObj_t *obj, int value) {
  obj->ctrlcodes = value;
  return 0;
}
int rscpCSetKUVOwnChCv(rscpCObj_t *obj, int value) {
  obj->ownCh = value;
  return 0;
}
int rscpCSetDrop(rscpCObj_t *obj, int value) {
  obj->on_drop = value;
  return 0;
}
int rscpCGetUseF1(const rscpCObj_t *obj) { return obj == nullptr ? 0 : obj->enforce_f1; }

// Inactive objects report the value of 0000; the Unsafe variants skip the method check.
uint32_t rscpCGetInCp(const rscpCObj_t *obj) { return active(obj) ? cpValue(obj->incode) : cpValue("0000"); }
uint32_t rscpCGetOutCp(const rscpCObj_t *obj) { return active(obj) ? cpValue(obj->outcode) : cpValue("0000"); }
uint32_t rscpCGetInCpUnsafe(const rscpCObj_t *obj) { return cpValue(obj->incode); }
uint32_t rscpCGetOutCpUnsafe(const rscpCObj_t *obj) { return cpValue(obj->outcode); }

// May write to the object, because the space it finds is cached there.
uint64_t rscpCGetInSpace(rscpCObj_t *obj) { return sideSpace(obj, obj->in_space, &obj->in_space_len, obj->incode); }
uint64_t rscpCGetOutSpace(rscpCObj_t *obj) {
  return sideSpace(obj, obj->out_space, &obj->out_space_len, obj->outcode);
}

void rscpCDumpObject(const rscpCObj_t *obj, rscpCDumpWriter_t writer, int level) {
  dump(obj, writer, level, nullptr);
}

void rscpCDump2ndObject(const rscpCObj_t *obj, rscpCDumpWriter_t writer, int level, const rscpCObj_t *ref) {
  // A reference equal to the object, or a level that prints no field lines, falls back to the
  // plain dump.
  dump(obj, writer, level, ref == obj || level < 1 || level == 21 ? nullptr : ref);
}

// Prints a notice to stderr and records an internal error on every call.
int rscpCDecodeU4(void) {
  static const char kText[] = "Not implemented: \"rscpCDecodeU4\"";
  fprintf(stderr, "%s\n", kText);
  fflush(stderr);
  return rscpe__error(RSCPEINTERN, 'C', -1, kWhat, 1, __LINE__, kText, "F4C", nullptr, 0, nullptr, 0);
}

// The parameter is parsed as a decimal number; an unset parameter, or one that reads as 0, turns
// the shortcut off.
int shortcut_many_converters(void) {
  const char *v = rscpHook_kuvgparam("rscp/shortcut_many_converters");
  return v != nullptr && strtol(v, nullptr, 10) != 0;
}

// A state that needs reinitialisation is reconnected and read again; only the initialized and
// wrong-version states go on. The directory is then searched under the semaphore (request 40,
// release 41), and the entry found is copied out.
int GetCPInfo(const char *cp, rscpCCCDir_t *out) {
  RscpCallTrace trace("GetCPInfo");
  int state = rscpgs__get_h_ccc_state();
  if (state == RSCPMC_REINITIALIZE) {
    rscpr__reconnect(-1);
    state = rscpgs__get_h_ccc_state();
  }
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION)
    return trace.Return(rscpe__error(RSCPENOCONV, 'C', -1, kWhat, 2, __LINE__, "CCC not proper initialized", "F34",
                                     nullptr, 0, nullptr, 0));
  int rc = rscpqs__request_sema(40);
  if (rc != 0) return trace.Return(rc);
  // The thread's pending lookup count goes up before the search, whether the search succeeds or
  // not.
  rscpgtm__get_thread_mem()->pending_lookups++;
  rscpCCCDir_t *e = rscpfd__find_dir(cp);
  if (e == nullptr) {
    char text[48];
    snprintf(text, sizeof text, "character code \"%*.*s\" unknown", 4, 4, cp);
    // For an unknown code page the error is recorded, the semaphore is still released, and the
    // error code, not the release result, is returned.
    rc = rscpe__error(RSCPENOCONV, 'C', -1, kWhat, 3, __LINE__, text, "F43", cp, 4, nullptr, 0);
    rscprs__release_sema(41);
    return trace.Return(rc);
  }
  memcpy(out, e, sizeof *out);
  return trace.Return(rscprs__release_sema(41));
}

// With the shortcut on, any code page starting with 1 has the one-byte space 0x20, and seven 41xx
// code pages come from the table without touching the directory; everything else goes through
// GetCPInfo. Example: 4101 gives length 2 with the bytes 20 00.
uint64_t getSpaceOfCP(const char *cp) {
  if (shortcut_many_converters()) {
    static const struct {
      const char *cp;
      int len;
      unsigned char b[4];
    } kKnown[] = {{"4110", 1, {0x20}},       {"4100", 2, {0, 0x20}},       {"4102", 2, {0, 0x20}},
                  {"4101", 2, {0x20, 0}},    {"4103", 2, {0x20, 0}},       {"4104", 4, {0, 0, 0, 0x20}},
                  {"4105", 4, {0x20, 0, 0, 0}}};
    if (cp[0] == '1') {
      const unsigned char b[4] = {0x20, 0, 0, 0};
      return spaceValue(b, 1);
    }
    for (const auto &k : kKnown)
      if (memcmp(k.cp, cp, 4) == 0) return spaceValue(k.b, k.len);
  }
  rscpCCCDir_t e;
  // An unknown code page (recorded by the lookup) has no space: length 0.
  if (GetCPInfo(cp, &e) != 0) return 0;
  return spaceValue(e.space, e.space_len);
}

int rscpGetCPFamily(const char *cp) {
  rscpCCCDir_t e;
  // A failing lookup returns 0, so it cannot be told apart from a code page whose major is 0.
  return GetCPInfo(cp, &e) == 0 ? e.major : 0;
}

// Small queries.

namespace {

// Holds the reorganisation version the default-country query last saw; it starts at 0.
std::atomic<int32_t> h_country_seen{0};

// Zeroes the length, formats the input bytes into a 64-byte text when they are given, and records
// and returns the error.
int lengthFail(int *len, int rc, int errmask, int location, int line, const char *text, const char *key,
               const unsigned char *bytes = nullptr, int n = 0) {
  *len = 0;
  char p[64];
  if (bytes != nullptr) show_bytes(p, sizeof p, bytes, n);
  return rscpe__error(rc, 'C', errmask, kWhat, location, line, text, key, bytes != nullptr ? p : nullptr,
                      bytes != nullptr ? -1 : 0, nullptr, 0);
}

// For these majors the first-character length is found by walking T1 tables; the other majors use
// the fast length function.
bool walksT1(uint32_t major) {
  return major <= 7 || major == 25 || major == 29 || major == 30 || major == 34 || major == 35 || major == 36 ||
         major == 39;
}

}  // namespace

// The object's tables are refreshed first. A timestamp that differs from the current
// reorganisation version triggers a reorganisation and a table lookup, and an object with no input
// tables yet gets one. Any failure zeroes *len and returns its code. The length is then found
// while the guard is held, and on success it is added to the thread's pending input bytes.
int rscplfc_length_of_1st_char(const unsigned char *text, int n, rscpCObj_t *obj, int *len, int p_errmask) {
  if (obj == nullptr) return lengthFail(len, RSCPENOCONV, p_errmask, 20, __LINE__, "missing char code param", "F38");
  int state = rscpgs__get_h_ccc_state();
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION && state != RSCPMC_REINITIALIZE)
    return lengthFail(len, RSCPENOCONV, p_errmask, 21, __LINE__, "CCC not proper initialized", "F34");
  if (obj->timestamp != static_cast<uint32_t>(rscpgrv__get_reorg_version())) {
    int rc = rscpcrg__reorganise(0, p_errmask);
    if (rc == 0) {
      if (obj->out_no != 0) {
        rc = lookup_convert_tables(obj, 0, 1, 1, p_errmask);
      } else {
        int method = obj->method;
        rc = lookup_convert_tables(obj, 0, 1, 0, p_errmask);
        // When out_no is 0, any change the lookup made to the method is undone.
        obj->method = method;
      }
    }
    if (rc != 0) {
      *len = 0;
      return rc;
    }
  }
  if (!obj->in_set) {
    int rc = lookup_convert_tables(obj, 0, 1, 0, p_errmask);
    if (rc != 0) {
      *len = 0;
      return rc;
    }
  }
  uint32_t major = obj->in_major;
  int found = 0;
  // Tables are read inside the guard, so that no reorganisation clears them
  // meanwhile.
  rscpgi__guard_in();
  rscpCCC_t *h = rscpccc__header();
  // A multi-byte locale's character in a single-byte code page (only when
  // both bytes are there to look at).
  if (major == 0 && h != nullptr && h->mbc_in_sbcs && MB_CUR_MAX > 1 && n >= 2 &&
      mblen(reinterpret_cast<const char *>(text), 2) == 2) {
    found = 2;
  } else if (walksT1(major)) {
    uint32_t t = obj->in_no;
    if (t == 0 || h == nullptr) {
      rscpgo__guard_out();
      return lengthFail(len, RSCPENOCONV, p_errmask, 22, __LINE__, "missing char code param", "F38");
    }
    // Each byte indexes the current T1 table. An entry whose top three bits mark a character ends
    // the walk, with the length taken from bits 24 to 28, or i+1 when those are 0. Kind 0x40000000
    // names the table for the next byte, and any other kind hands over to the fast length
    // function. Example: a 0x40000000-kind entry for byte 0, then 0x20000000 for byte 1, gives 2.
    // Running out of bytes gives n+1, which is reported as broken.
    for (int i = 0;; ++i) {
      if (i >= n) {
        found = i + 1;
        break;
      }
      // The whole table must lie inside the mapped length before any entry is read.
      if (static_cast<uint64_t>(t + 1) * RSCPMC_T1_SIZE > h->length) {
        rscpgo__guard_out();
        return lengthFail(len, RSCPEINTERN, p_errmask, 23, __LINE__, "Inconsistencies in T1", "CQ4");
      }
      uint32_t e = reinterpret_cast<const uint32_t *>(rscpmpGet() + static_cast<size_t>(t) * RSCPMC_T1_SIZE)[text[i]];
      uint32_t kind = e & 0xE0000000u;
      // A character, or (in a T1-shortcut copy) its output bytes.
      if (kind == 0x20000000u || kind == 0x80000000u || kind == 0xA0000000u) {
        int l = static_cast<int>((e >> 24) & 0x1F);
        found = l != 0 ? l : i + 1;
        break;
      }
      if (kind == 0x40000000u) {
        t = e & 0xFFFFFF;
        continue;
      }
      found = rscpFastLengthOf1stChar(text, n, static_cast<int>(major));
      break;
    }
  } else {
    found = rscpFastLengthOf1stChar(text, n, static_cast<int>(major));
  }
  rscpgo__guard_out();
  // More than n bytes means the character runs past the input; 0 or less means it is unknown.
  if (found > n)
    return lengthFail(len, RSCPEUNIQ, p_errmask, 24, __LINE__, "input character broken", "F40", text, n);
  if (found <= 0) return lengthFail(len, RSCPENOCONV, p_errmask, 25, __LINE__, "character unknown", "F40", text, n);
  rscpgtm__get_thread_mem()->pending_bytes_in += static_cast<uint64_t>(found);
  *len = found;
  return 0;
}

// Classifies a code page by how it encodes a space: the length, where 0x20 sits, and in some cases
// the major. Example: a two-byte space 00 20 gives 1 for major 19 and 7 for any other major; a
// four-byte space 20 00 00 00 gives 8. Any other length or position gives 0.
int rscpCtrlCodeKindOfLookup(const rscpCCCDir_t *e) {
  const unsigned char *s = e->space;
  int major = e->major;
  switch (e->space_len) {
    case 1:
      if (s[0] == 0x20) {
        if (major == 1 || major == 2 || major == 3 || major == 30 || major == 34 || major == 35 || major == 36 ||
            major == 39)
          return 2;
        return major == 12 ? 5 : 3;
      }
      return s[0] == 0x40 ? 4 : 0;
    case 2:
      if (s[0] == 0x20) return 6;
      if (s[1] == 0x20) return major == 19 ? 1 : 7;
      return 0;
    case 4:
      if (s[0] == 0x20) return 8;
      return s[3] == 0x20 ? 9 : 0;
    default:
      return 0;
  }
}

int rscpldc_lookup_default_country(char country[3], int p_errmask) {
  if (country == nullptr)
    return rscpe__error(RSCPENOCONV, 'C', p_errmask, kWhat, 30, __LINE__, "missing parameter", "F38", nullptr, 0,
                        nullptr, 0);
  // A p_errmask other than -1 prints a diagnostic to stderr but is still passed on.
  if (p_errmask != -1) fprintf(stderr, "rscpc(%d): p_errmask = %lx ?\n", 2702, static_cast<long>(p_errmask));
  int state = rscpgs__get_h_ccc_state();
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION && state != RSCPMC_REINITIALIZE)
    return rscpe__error(RSCPENOCONV, 'C', p_errmask, kWhat, 31, __LINE__, "CCC not proper initialized", "F34",
                        nullptr, 0, nullptr, 0);
  int32_t generation = rscpgrv__get_reorg_version();
  // A reorganisation runs only when the version has moved since the last call, and the seen
  // version is stored only after it succeeds. The header's three country bytes are then copied,
  // with no terminator added.
  if (generation != h_country_seen.load(std::memory_order_relaxed)) {
    int rc = rscpcrg__reorganise(0, p_errmask);
    if (rc != 0) return rc;
    h_country_seen.store(rscpgrv__get_reorg_version(), std::memory_order_relaxed);
  }
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr)
    return rscpe__error(RSCPENOCONV, 'C', p_errmask, kWhat, 31, __LINE__, "CCC not proper initialized", "F34",
                        nullptr, 0, nullptr, 0);
  memcpy(country, h->def_country, 3);
  return 0;
}

// Kind 1 skips the first ten characters of the identification string; any other kind returns the
// whole string.
const char *rscpcId(int kind) { return kind == 1 ? kWhat + 10 : kWhat; }

namespace {

// The leading complete pairs; lead and trail tests by the variant.
int leadingPairs(const unsigned char *in, int len, bool level1) {
  int n = 0;
  // Stops at the first pair whose lead or trail byte fails the test, or when only one byte is
  // left. Example: 81 40 41 with len 3 accepts 81 40 and returns 2.
  while (n + 1 < len) {
    unsigned a = in[n], b = in[n + 1];
    bool lead = level1 ? a >= 0x81 && a <= 0x9F : (a >= 0x81 && a <= 0x9F) || a >= 0xE0;
    bool trail = level1 ? (b >= 0x80 && b <= 0xFC) || (b >= 0x40 && b <= 0x7E) : b >= 0x80 || (b >= 0x40 && b <= 0x7E);
    if (!lead || !trail) break;
    n += 2;
  }
  return n;
}

// Only the leading complete pairs are offered to the converter, and *in_len is set from n after
// the call. The code page's characters are read as a decimal number, with non-digits counting as
// 0: 8200, 8210 and 8211 pick their converters, and any other value picks the NEC one.
int someJis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, const char *cp, bool level1) {
  int n = leadingPairs(in, *in_len, level1);
  int which = 0;
  for (int i = 0; i < 4; ++i) which = which * 10 + (cp[i] >= '0' && cp[i] <= '9' ? cp[i] - '0' : 0);
  int rc;
  switch (which) {
    case 8200:
      rc = level1 ? nls_str_sjisl1_jis(out, out_len, in, &n) : nls_str_sjis_jis(out, out_len, in, &n);
      break;
    case 8210:
      rc = level1 ? nls_str_sjisl1_escp(out, out_len, in, &n) : nls_str_sjis_escp(out, out_len, in, &n);
      break;
    case 8211:
      rc = level1 ? nls_str_sjisl1_escp_macro(out, out_len, in, &n) : nls_str_sjis_escp_macro(out, out_len, in, &n);
      break;
    default:
      rc = level1 ? nls_str_sjisl1_NEC(out, out_len, in, &n) : nls_str_sjis_NEC(out, out_len, in, &n);
      break;
  }
  *in_len = n;
  return rc;
}

}  // namespace

// The wider variant: leads are 0x81 to 0x9F or 0xE0 and above, and trails are 0x80 and above or
// 0x40 to 0x7E.
int nls_str_sjis_some_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, const char *cp) {
  return someJis(out, out_len, in, in_len, cp, false);
}

// The level-1 variant: leads are only 0x81 to 0x9F, and trails are 0x80 to 0xFC or 0x40 to 0x7E.
int nls_str_sjisl1_some_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, const char *cp) {
  return someJis(out, out_len, in, in_len, cp, true);
}
