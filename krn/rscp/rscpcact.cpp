// Converter activation and method choice.
#include "krn/rscp/rscpcact.h"

#include <stdio.h>
#include <string.h>

#include "flat/rscpf1.h"
#include "krn/rscp/rscpblend.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpname.h"
#include "krn/rscp/rscpt1sc.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpcact.cpp#1 $ , withTHREAD_SAFE";

std::atomic<int> h_mbc_copy{0};

namespace {

// Classes of majors in the method table.
enum Class { kPlain, kEJ, kDB, kGOF, kAU, kK16, kU8, kU16h, kU16l, kU2h, kU2l, kU4h, kU4l, kHK31, kGB, kNone };

Class classOf(int major) {
  switch (major) {
    case 0:
      return kPlain;
    case 1:
    case 2:
      return kEJ;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 25:
    case 30:
    case 34:
    case 35:
    case 36:
      return kDB;
    case 20:
    case 21:
      return kGOF;
    case 39:
      return kAU;
    case 19:
      return kK16;
    case 12:
      return kU8;
    case 13:
      return kU16h;
    case 16:
      return kU16l;
    case 10:
      return kU2h;
    case 14:
      return kU2l;
    case 11:
      return kU4h;
    case 15:
      return kU4l;
    case 8:
      return kHK31;
    case 29:
      return kGB;
    default:
      return kNone;
  }
}

bool isUnicode(Class c) { return c == kU2h || c == kU4h || c == kU16h || c == kU2l || c == kU4l || c == kU16l; }

struct Chooser {
  const rscpMethodCase_t &c;
  rscpMethodChoice_t &r;
  bool eq() const { return c.in_minor == c.out_minor; }
  int same() const { return eq() && !c.do_filter ? 2 : 4; }
  int swap(int m) const { return eq() && !c.do_filter ? m : 4; }
  int alg(int little, int big) const { return eq() ? (c.big_endian ? big : little) : 4; }
  int amb(int x, int y) const { return c.in_ambiguous ? x : y; }
  int RA() {
    if (c.out_ambiguous) {
      r.blend_out = 1;
      return 5;
    }
    if (c.in_ambiguous) {
      r.out_fixed = r.blend_in = 1;
      return 5;
    }
    return 4;
  }
  int RB() {
    if (c.out_ambiguous) {
      r.blend_out = 1;
      return 5;
    }
    return 4;
  }
  int R1() {
    r.out_fixed = 1;
    if (c.in_ambiguous) {
      r.blend_in = 1;
      return 5;
    }
    return 4;
  }
  // UTF-16 input to a table; `amb_variant` allows the blended-output forms.
  int getH(bool amb_variant, int nu16 = 33) {
    bool blend = amb_variant && c.out_ambiguous;
    if (blend) r.blend_out = 1;
    if (c.in_minor != 0) return blend ? 9 : 8;
    if (c.ctrlcodes == 1 && c.ownCh == 0) return blend ? 34 : nu16;
    if (c.ctrlcodes == 0 && c.ownCh == 0) return blend ? 38 : 37;
    return blend ? 40 : 39;
  }
  int getL() {
    bool blend = c.out_ambiguous != 0;
    if (blend) r.blend_out = 1;
    if (c.in_minor != 0) return blend ? 5 : 4;
    if (c.ctrlcodes == 1 && c.ownCh == 0) return blend ? 36 : 35;
    if (c.ctrlcodes == 0 && c.ownCh == 0) return blend ? 38 : 37;
    return blend ? 40 : 39;
  }

  // One row of the method table per input class; 0: no method.
  int fromPlain(Class out) {
    switch (out) {
      case kU2h:
      case kU4h:
      case kU8:
      case kU2l:
      case kU4l:
        return R1();
      case kU16l:
        return c.ctrlcodes == 1 && c.in_7bit ? 48 : R1();
      case kU16h:
        return c.ctrlcodes == 1 && c.in_7bit ? 49 : R1();
      default:
        return 4;
    }
  }

  int fromEJ(Class out) {
    bool jis = c.in_major == 2;
    switch (out) {
      case kPlain:
        return 10;
      case kEJ:
        return amb(7, 6);
      case kDB:
      case kGOF:
      case kAU: {
        int o = c.out_major;
        if (jis && (o == 3 || o == 30 || o == 34 || o == 35 || o == 36 || out == kGOF || out == kAU)) return 6;
        return amb(5, 4);
      }
      case kU8:
        return c.in_major == 1 ? 4 : c.in_major == 2 ? 5 : 0;
      case kK16:
        return 11;
      default:
        return isUnicode(out) ? 5 : 0;
    }
  }

  int fromDB(Class out) {
    switch (out) {
      case kPlain:
        return 4;
      case kEJ:
        return amb(7, 6);
      case kDB:
      case kGOF:
        return amb(5, 4);
      case kAU:
        return c.out_ambiguous ? 6 : amb(5, 4);
      case kK16:
        return 11;
      case kU8:
        if (c.in_ambiguous) {
          r.blend_in = 1;
          return 5;
        }
        return 4;
      default:
        return isUnicode(out) ? R1() : 0;
    }
  }

  int fromU2(bool high, Class out) {
    if (out == (high ? kU2h : kU2l) || out == (high ? kU16h : kU16l)) return same();
    if (out == (high ? kU2l : kU2h) || out == (high ? kU16l : kU16h)) return swap(25);
    if (out == kU8) return high ? alg(14, 13) : alg(13, 14);
    if (out == kEJ || out == kGOF) return 4;
    return RB();
  }

  int fromU4(bool high, Class out) {
    if (out == (high ? kU4h : kU4l)) return same();
    if (out == (high ? kU4l : kU4h)) return swap(26);
    if (out == kU8) return high ? alg(18, 17) : alg(17, 18);
    if (out == kEJ || out == kGOF) return 4;
    return RB();
  }

  int fromU8(Class out) {
    switch (out) {
      case kU8:
        return same();
      case kU2h:
        return alg(16, 15);
      case kU2l:
        return alg(15, 16);
      case kU4h:
        return alg(20, 19);
      case kU4l:
        return alg(19, 20);
      case kU16h:
        return alg(24, 23);
      case kU16l:
        return alg(23, 24);
      case kPlain:
        r.in_fixed = 1;
        if (c.out_ambiguous) {
          r.blend_out = 1;
          return 5;
        }
        return 4;
      case kEJ:
      case kK16:
        return 4;
      case kDB:
        return RB();
      case kAU:
        if (c.out_ambiguous) r.blend_out = 1;
        return 5;
      default:
        return 0;  // GOF
    }
  }

  int fromU16h(Class out) {
    switch (out) {
      case kU16h:
        return same();
      case kU16l:
        return swap(25);
      case kU8:
        return alg(22, 21);
      case kEJ:
        return 4;
      case kU2h:
      case kU4h:
      case kU2l:
      case kU4l:
      case kGOF:
        return getH(false);
      default:
        return getH(true);
    }
  }

  int fromU16l(Class out) {
    switch (out) {
      case kU16l:
        return same();
      case kU16h:
        return swap(25);
      case kU8:
        return alg(21, 22);
      case kEJ:
        return 4;
      case kGOF:
        return getH(false, 35);
      default:
        return getL();
    }
  }

  int fromK16(Class out) {
    switch (out) {
      case kPlain:
        return 4;
      case kEJ:
      case kDB:
      case kGOF:
      case kAU:
        return amb(7, 6);
      case kU8:
        return amb(28, 27);
      case kK16:
        return 2;
      default:
        return isUnicode(out) ? 4 : 0;
    }
  }

  int fromAU(Class out) {
    switch (out) {
      case kPlain:
        return 10;
      case kEJ:
        return 7;
      case kDB:
        r.out_fixed = 1;
        if (c.out_major == 7) {
          if (c.in_ambiguous) r.blend_in = 1;
          return 7;
        }
        return 6;
      case kGOF:
      case kAU:
        r.out_fixed = 1;
        return 6;
      case kK16:
        return 11;
      default:
        r.out_fixed = 1;
        if (c.in_ambiguous) r.blend_in = 1;
        return 5;
    }
  }

  // 0: no method.
  int choose() {
    Class in = classOf(c.in_major), out = classOf(c.out_major);
    if (in == kNone || out == kNone) return 0;
    // GB 18030 and HKSCS output go through the tables, with UTF-16 input to
    // HKSCS as to any other table code page.
    if (out == kHK31 && in == kU16h) return getH(true);
    if (out == kHK31 && in == kU16l) return getL();
    if (out == kHK31 || out == kGB) return RA();
    switch (in) {
      case kPlain:
        return fromPlain(out);
      case kEJ:
      case kGOF:
        return fromEJ(out);
      case kDB:
        return fromDB(out);
      case kHK31:
      case kGB:
        return RA();
      case kU2h:
      case kU2l:
        return fromU2(in == kU2h, out);
      case kU4h:
      case kU4l:
        return fromU4(in == kU4h, out);
      case kU8:
        return fromU8(out);
      case kU16h:
        return fromU16h(out);
      case kU16l:
        return fromU16l(out);
      case kK16:
        return fromK16(out);
      case kAU:
        return fromAU(out);
      default:
        return 0;
    }
  }
};

int fail(int rc, int errmask, int location, int line, const char *text, const char *key, const char *p1 = nullptr,
         int l1 = 0, const char *p2 = nullptr, int l2 = 0) {
  return rscpe__error(rc, 'C', errmask, kWhat, location, line, text, key, p1, p1 != nullptr && l1 == 0 ? -1 : l1, p2,
                      p2 != nullptr && l2 == 0 ? -1 : l2);
}

int pairDetail(char *p, size_t n, const rscpCObj_t *obj) {
  return snprintf(p, n, "%*.*s&%*.*s&%s&%s&", 4, 4, obj->incode, 4, 4, obj->outcode,
                  rscpnn__name_nlsmajor(static_cast<int>(obj->in_major)),
                  rscpnn__name_nlsmajor(static_cast<int>(obj->out_major)));
}

// Reorganises the cache while it waits for it; the reorganisation counter
// is raised around it.
// Without a lock (`lock` 0) the flag is read under the semaphore taken
// here: an invalidation or reorganisation may be writing it.
int reorganiseIfUnusable(int lock, int errmask) {
  if (lock != 1 && lock != 2) {
    int rc = rscpqs__request_sema(130);
    if (rc != 0) return rc;
    rc = reorganiseIfUnusable(1, errmask);
    int rel = rscprs__release_sema(53);
    return rc != 0 ? rc : rel;
  }
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || h->reorg_done) return 0;
  bool traced = rscph__rstr_on() != 0;
  char context[64];
  if (traced) rscpHook_rstrwefb__("rscpmreorg", context);
  h_ccc_during_reorg.fetch_add(1);
  int rc = rscpnr__need_reorg(lock, errmask);
  h_ccc_during_reorg.fetch_sub(1);
  if (traced) rscpHook_rstrwlfb__(context);
  return rc;
}

int writePermission(int *lock) {
  if (*lock == 2) return 0;
  int rc;
  if (*lock == 1) {
    rc = rscpHook_GetWritePermission(60, 0);
    if (rc == 0) rscp1agwp__once_after_i_got_write_permission();
  } else {
    rc = rscpRequestSemaAndWritePermission(61);
  }
  if (rc == 0) *lock = 2;
  return rc;
}

int lookupSide(rscpCObj_t *obj, const char *cp, rscpCCCDir_t **entry, int *lock, int errmask, bool in) {
  rscpCCCDir_t *e = rscpfd__find_dir(cp);
  if (e == nullptr) {
    char text[48];
    snprintf(text, sizeof text, "%s character code \"%*.*s\" unknown", in ? "in" : "out", 4, 4, cp);
    return fail(RSCPENOCONV, errmask, in ? 10 : 11, __LINE__, text, "F43", cp, 4);
  }
  if (entry != nullptr) *entry = e;
  int slot = (obj->ctrlcodes == 1 ? 1 : 0) + (obj->ownCh == 1 ? 2 : 0);
  static const int kInKind[4] = {5, 6, 9, 10}, kOutKind[4] = {21, 22, 25, 26};
  auto loaded = [&]() { return in ? e->in[slot].t1 != 0 : e->out[slot].t2 != 0; };
  if (!loaded()) {
    int rc = writePermission(lock);
    if (rc != 0) return rc;
    // Another thread may have loaded it meanwhile.
    if (!loaded()) {
      rc = rscplc__load_codepage(in ? kInKind[slot] : kOutKind[slot], e);
      if (rc != 0) return rc;
    }
  }
  uint32_t all = e->flags & 0x3FFu;
  if (in) {
    obj->in_no = e->in[slot].t1;
    obj->in_maxln = static_cast<uint8_t>(e->in[slot].max_len);
    obj->in_set = 1;
    obj->in_major = static_cast<uint32_t>(e->major);
    obj->in_minor = static_cast<uint16_t>(e->minor);
    if (!obj->use_other_in) obj->in_ambiguous = e->lang_dependent;
    uint32_t dep = obj->in_major;
    if (dep == 39) {
      switch (obj->ccci_langu) {
        case 'J':
          dep = 3;
          break;
        case 'M':
          dep = 34;
          break;
        case '1':
          dep = 35;
          break;
        case '3':
          dep = 36;
          break;
        default:
          break;
      }
    }
    obj->langu_dep_in_major = dep;
    memcpy(obj->in_space, e->space, 4);
    obj->in_space_len = e->space_len;
    obj->iso2022 = (obj->iso2022 & ~RSCPC_IN_2022_ALL) | all;
  } else {
    obj->out_no = e->out[slot].t2;
    obj->out_maxln = static_cast<uint8_t>(e->out[slot].max_len);
    obj->out_set = 1;
    obj->out_major = static_cast<uint32_t>(e->major);
    obj->out_minor = static_cast<uint16_t>(e->minor);
    if (!obj->use_other_out) obj->out_ambiguous = e->lang_dependent;
    memcpy(obj->out_space, e->space, 4);
    obj->out_space_len = e->space_len;
    obj->iso2022 = (obj->iso2022 & ~(0x3FFu << RSCPC_OUT_2022_ALL_SHIFT)) | all << RSCPC_OUT_2022_ALL_SHIFT;
  }
  obj->method = 0;
  uint32_t last = (obj->iso2022 >> (in ? RSCPC_IN_2022_LAST_SHIFT : RSCPC_OUT_2022_LAST_SHIFT)) & 0xF;
  if (last != 0) {
    char p[80];
    snprintf(p, sizeof p, "Cannot re-org '%*.*s' for %s during shifted ISO-2022 state", 4, 4, cp,
             in ? "input" : "output");
    return fail(RSCPENOCONV, errmask, in ? 12 : 13, __LINE__,
                in ? "Cannot re-org during shifted ISO-2022 input state"
                   : "Cannot re-org during shifted ISO-2022 output state",
                "CQ4", p);
  }
  if (!in && memcmp(cp, "4000", 4) == 0) obj->out_major = 19;
  return 0;
}

// The fixed pairs of shortcut mode; 0 when the pair is not one of them.
int shortcutMethod(const char *in, const char *out, const char **text) {
  auto kind = [](const char *cp) {
    if (cp[0] == '1' || memcmp(cp, "4110", 4) == 0) return 0;
    if (memcmp(cp, "410", 3) == 0 && cp[3] >= '0' && cp[3] <= '5') return (cp[3] - '0') % 2 == 0 ? 1 : 2;
    return -1;
  };
  int a = kind(in), b = kind(out);
  if (a < 0 || b < 0) return 0;
  static const int kMethod[3][3] = {{2, 29, 30}, {31, 2, 25}, {32, 25, 2}};
  static const char *const kText[3][3] = {
      {"KUVCCM_direct", "KUVCCM_BRUTE_A_U2B", "KUVCCM_BRUTE_A_U2L"},
      {"KUVCCM_BRUTE_U2B_A", "KUVCCM_direct", "KUVCCM_U2_swap"},
      {"KUVCCM_BRUTE_U2L_A", "KUVCCM_U2_swap", "KUVCCM_direct"}};
  *text = kText[a][b];
  return kMethod[a][b];
}

// The name key of an F1 table name.
uint64_t f1Key(const char *name) {
  uint64_t key = 0;
  const char *p = name;
  if (strncmp(p, "t_", 2) == 0) {
    p += 2;
    key = 12;
  }
  while (*p != '\0' && *p != ' ') {
    key *= 16;
    if (strncmp(p, "_to_", 4) == 0) {
      p += 4;
      key += 11;
      continue;
    }
    if (*p >= '0' && *p <= '9')
      key += static_cast<uint64_t>(*p - '0');
    else
      key = (key + static_cast<unsigned char>(*p)) * 13;
    ++p;
  }
  return key;
}

// Switches a blended side to the concrete code page `cp` unless it is
// bound to it already (or `cp` is the blended page itself): true when the
// side switched and the loop must bind it.
bool blend(rscpCObj_t *obj, rscpCP4_t cp, bool in, int *remembered) {
  const char *own = in ? obj->incode : obj->outcode;
  char *used = in ? obj->used_incode : obj->used_outcode;
  uint8_t &other = in ? obj->use_other_in : obj->use_other_out;
  if ((other && memcmp(cp.cp, used, 4) == 0) || memcmp(cp.cp, own, 4) == 0) return false;
  other = 1;
  memcpy(used, cp.cp, 4);
  if (*remembered == 0) *remembered = obj->method;
  return true;
}

// The length of the reason an overflow gives for dropping the tables.
constexpr size_t kWhyLen = 80;

// Step 2: a new binding starts from nothing, so no table of the old one is
// used by mistake; without `reset` only the sides asked for are dropped.
void unbind(rscpCObj_t *obj, int reset, int do_in, int do_out) {
  if (reset) {
    obj->in_set = obj->out_set = 0;
    obj->in_no = obj->out_no = 0;
    obj->in_maxln = obj->out_maxln = 0;
    obj->in_major = obj->out_major = 0;
    obj->in_minor = obj->out_minor = 0;
    obj->langu_dep_in_major = obj->active_major = 0;
    obj->in_space_len = obj->out_space_len = 0;
    obj->in_ambiguous = obj->out_ambiguous = 0;
    obj->use_other_in = obj->use_other_out = 0;
    obj->iso2022 &= ~(0xFu << RSCPC_IN_2022_LAST_SHIFT | 0xFu << RSCPC_OUT_2022_LAST_SHIFT);
    memcpy(obj->ccci_3rdCP, "0000", 4);
    memcpy(obj->used_outcode, "0000", 4);
    if (!obj->ccci_explicit_langu) {
      obj->ccci_langu = 0;
      obj->ccci_ambig_langu = 0;
    }
    return;
  }
  if (do_in) {
    obj->in_set = 0;
    obj->in_no = 0;
    obj->in_maxln = 0;
    obj->in_major = obj->in_minor = 0;
    obj->langu_dep_in_major = 0;
    obj->use_other_in = 0;
    obj->in_space_len = 0;
    obj->in_ambiguous = 0;
  }
  if (do_out) {
    obj->out_set = 0;
    obj->out_no = 0;
    obj->out_minor = 0;
    obj->out_maxln = 0;
    obj->out_major = 0;
    obj->out_space_len = 0;
    obj->out_ambiguous = 0;
    obj->use_other_out = 0;
    memcpy(obj->used_outcode, "0000", 4);
  }
}

// Step 4: the tables are only found in an initialised cache, reorganised
// first if an invalidation left it unusable.
int cacheUsable(int errmask) {
  int state = rscpgs__get_h_ccc_state();
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION && state != RSCPMC_REINITIALIZE)
    return fail(RSCPENOCONV, errmask, 3, __LINE__, "CCC not proper initialized", "F34");
  int rc = reorganiseIfUnusable(0, errmask);
  if (rc != 0) return rc;
  if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED)
    return fail(RSCPENOCONV, errmask, 3, __LINE__, "CCC not proper initialized", "F34");
  return 0;
}

// Step 7: an enforced flat single-byte table replaces the cache tables of
// the pair. Sets `*done` when the pair needs no table at all; `*f1` when
// the table found is to be bound.
int flatTable(rscpCObj_t *obj, int errmask, const unsigned char **table, const char **name, bool *f1, bool *done) {
  bool utf8 = memcmp(obj->incode, "4110", 4) == 0 || memcmp(obj->outcode, "4110", 4) == 0;
  int e = obj->enforce_f1;
  // The detail only when it is recorded.
  auto cannot = [&](int line) {
    char p[64];
    snprintf(p, sizeof p, "%*.*s&%*.*s&%s&%s&", 4, 4, obj->incode, 4, 4, obj->outcode, "F1", "F1");
    return fail(RSCPEINVAL, errmask, 4, line, "F1 cannot handle pair", "CPR", p);
  };
  if (e == 2 && utf8) return cannot(__LINE__);
  if (e >= 2 && e <= 5 && !utf8) {
    int k = rscpfacc2_ask_codeconv(obj->incode, obj->outcode, table, name, e == 2 || e == 3 ? 1 : 0);
    if (k == 0 || k == 16 || k == 32 || k == 64) {
      obj->method = 2;
      *done = true;
      return 0;
    }
    if ((k == 17 || k == 49 || k == 81) && *table != nullptr && *name != nullptr)
      *f1 = true;
    else if (e == 2)
      return cannot(__LINE__);
  }
  return 0;
}

// Step 8: the cache is entered under its semaphore; the objects created are
// counted in the cache once this thread may write it.
int enterCache(int *lock) {
  int rc = rscpHook_GetSemaphore(62, 0);
  if (rc != 0) return rc;
  *lock = 1;
  rscpuaa__update_attach_address(1, 1, lock);
  rscpCCC_t *h = rscpccc__header();
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  if (*lock == 2) {
    h->create_objects += 1 + tm->pending_objects;
    tm->pending_objects = 0;
  } else {
    tm->pending_objects++;
  }
  return 0;
}

// Binds the flat table, loaded once into the cache and shared by name. Sets
// `*bound` when the object uses it, `*overflow` (with `why`) when the cache
// has no room left for it.
int bindFlatTable(rscpCObj_t *obj, rscpCCC_t *h, const unsigned char *table, const char *name, int *lock,
                  char *why, bool *overflow, bool *bound) {
  uint64_t key = f1Key(name);
  uint32_t n = h->loaded_f1_count < 70 ? h->loaded_f1_count : 70;
  uint32_t found = 0;
  for (uint32_t i = 0; i < n && found == 0; ++i)
    if (h->f1_tables[i].name_key == key) found = h->f1_tables[i].table;
  if (found != 0) {
    obj->method = 12;
    obj->ccci_f1_in_7 = found;
    *bound = true;
    return 0;
  }
  int rc = writePermission(lock);
  if (rc != 0) return rc;
  if (n >= 70) {
    snprintf(why, kWhyLen, "Too many F1 tabs. Loading %s.", name);
    *overflow = true;
    return 0;
  }
  uint32_t pos = 0;
  rc = rscpsc7__store_in_cache_7(reinterpret_cast<const char *>(table), 256, &pos, nullptr);
  if (rc == RSCPETOOLONG) {
    snprintf(why, kWhyLen, "Overflow. Loading F1 tab %s.", name);
    *overflow = true;
    return 0;
  }
  if (rc != 0) return rc;
  h->f1_tables[n].name_key = key;
  h->f1_tables[n].table = pos;
  h->loaded_f1_count = n + 1;
  obj->method = 12;
  obj->ccci_f1_in_7 = pos;
  *bound = true;
  return 0;
}

// Binds the cache tables of each side asked for, or dropped by an overflow
// of the pass before; an overflow sets the side's flag and `why`.
int bindSides(rscpCObj_t *obj, int do_in, int do_out, bool retry_in, bool retry_out, int *lock, int errmask, char *why,
              bool *again_in, bool *again_out) {
  if (do_in || (retry_in && obj->in_no != 0)) {
    int rc = lookup_in(obj, obj->use_other_in ? obj->used_incode : obj->incode, nullptr, lock, errmask);
    if (rc == RSCPETOOLONG) {
      if (rscpccc__header()->overflow == 2)
        snprintf(why, kWhyLen, "CCCC seems damaged.");
      else if (obj->use_other_in)
        snprintf(why, kWhyLen, "Overflow. Loading %4.4s(%4.4s) for input.", obj->incode, obj->used_incode);
      else
        snprintf(why, kWhyLen, "Overflow. Loading %4.4s for input.", obj->incode);
      *again_in = true;
    } else if (rc != 0) {
      return rc;
    }
  }
  if (!*again_in && (do_out || (retry_out && obj->out_no != 0))) {
    if (obj->use_1_subst) {
      static const char kIgnored[] = "rscpCObj_t-->ccci_use_1_subst ignored.";
      rscptf2__trace_function(kIgnored, static_cast<int>(sizeof kIgnored - 1));
    }
    int rc = lookup_out(obj, obj->use_other_out ? obj->used_outcode : obj->outcode, nullptr, lock, errmask);
    if (rc == RSCPETOOLONG) {
      if (rscpccc__header()->overflow == 2)
        snprintf(why, kWhyLen, "CCCC seems damaged.");
      else
        snprintf(why, kWhyLen, "Overflow. Loading %4.4s for output.", obj->outcode);
      *again_out = true;
    } else if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

// An overflow drops the tables so that the next pass finds a reorganised
// cache; a side that overflows a second time gives up. 0 when the caller
// is to bind again.
int dropTables(const char *why, bool again_in, bool again_out, bool *retry_in, bool *retry_out, int *lock,
               int errmask) {
  int len = static_cast<int>(strlen(why));
  if ((again_in && *retry_in) || (again_out && *retry_out)) {
    // Given up: the tables are still dropped, so that the next user
    // finds a reorganised cache instead of the overflow left behind.
    if (writePermission(lock) == 0) rscpict3__invalidate_convert_tables(why, len, errmask);
    return RSCPETOOLONG;
  }
  // The semaphore is held here: the inner invalidation, never the public
  // one, which would take it again.
  int rc = writePermission(lock);
  if (rc == 0) rc = rscpict3__invalidate_convert_tables(why, len, errmask);
  if (rc != 0) return rc;
  if (again_in) *retry_in = true;
  if (again_out) *retry_out = true;
  return 0;
}

// Step 13: the method follows from the majors of the bound pair. Sets
// `*again` when a blended side switched to its concrete code page and must
// be bound in another pass.
int chooseMethod(rscpCObj_t *obj, int errmask, rscpCCCDir_t **in_entry, int *remembered, int *blend_passes,
                 bool *again) {
  if (obj->use_1_copy && (obj->use_c_subst || obj->use_1_subst)) {
    fail(RSCPENOCONV, errmask, 6, __LINE__, "Either subst or 1_copy", "F1B");
    obj->use_c_subst = obj->use_1_subst = 0;
  } else if (obj->use_c_subst && obj->subst_code == 0) {
    obj->subst_code = 35;
  }
  *in_entry = rscpfd__find_dir(obj->use_other_in ? obj->used_incode : obj->incode);
  rscpMethodCase_t mc{static_cast<int>(obj->in_major), static_cast<int>(obj->out_major), obj->in_minor,
                      obj->out_minor, obj->do_filter, obj->ctrlcodes, obj->ownCh, obj->in_ambiguous,
                      obj->out_ambiguous, *in_entry != nullptr && ((*in_entry)->flags & (1u << 12)) != 0,
                      __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__};
  rscpMethodChoice_t choice;
  bool known = obj->in_major * 56 + obj->out_major < 2224 && rscpcmt__method_table(&mc, &choice);
  if (!known) {
    char text[100], p[64];
    snprintf(text, sizeof text, "code page '%*.*s'->'%*.*s' unsupported pair %s->%s", 4, 4, obj->incode, 4, 4,
             obj->outcode, rscpnn__name_nlsmajor(static_cast<int>(obj->in_major)),
             rscpnn__name_nlsmajor(static_cast<int>(obj->out_major)));
    pairDetail(p, sizeof p, obj);
    int rc = fail(RSCPENOCONV, errmask, 7, __LINE__, text, "CPR", p);
    obj->method = 0;
    return rc;
  }
  if (choice.out_fixed) {
    obj->use_other_out = 0;
    memcpy(obj->used_outcode, obj->outcode, 4);
    obj->langu_dep_in_major = obj->in_major;
  }
  if (choice.in_fixed) {
    obj->use_other_in = 0;
    memcpy(obj->used_incode, obj->incode, 4);
  }
  obj->method = choice.method;
  // A blended side is bound to its concrete code page in another pass;
  // the method of the blended pair is kept.
  bool blended = false;
  if (choice.blend_out &&
      blend(obj, OutCodepagePlusLangu(obj->outcode, &obj->ccci_langu, &obj->ccci_ambig_langu, obj->ccci_3rdCP),
            false, remembered))
    blended = true;
  if (choice.blend_in &&
      blend(obj, InCodepagePlusLangu(obj->incode, &obj->ccci_langu, &obj->ccci_ambig_langu, obj->ccci_3rdCP), true,
            remembered))
    blended = true;
  if (blended) {
    // Each side switches once; a further switch would mean the
    // resolution does not settle.
    if (++*blend_passes > 2) {
      int rc = fail(RSCPEINTERN, errmask, 7, __LINE__, "blended code page does not settle", "CQ4");
      obj->method = 0;
      return rc;
    }
    *again = true;
  }
  return 0;
}

// Step 14: ISO-2022 input needs the shifting variant of the method; the
// methods that have none cannot take it.
int iso2022Input(rscpCObj_t *obj, int errmask) {
  if ((obj->iso2022 & RSCPC_IN_2022_ALL) == 0) return 0;
  int m = obj->method;
  if (m == 4 || m == 5) {
    obj->method = 41;
  } else if (m == 6) {
    obj->method = 42;
  } else if ((m >= 7 && m <= 11) || m == 27 || m == 28) {
    char text[100], p[64];
    snprintf(text, sizeof text, "'%*.*s'->'%*.*s': %s->%s cannot combine %s with ISO-2022", 4, 4, obj->incode, 4, 4,
             obj->outcode, rscpnn__name_nlsmajor(static_cast<int>(obj->in_major)),
             rscpnn__name_nlsmajor(static_cast<int>(obj->out_major)), rscpnm__name_method(m));
    pairDetail(p, sizeof p, obj);
    return fail(RSCPENOCONV, errmask, 8, __LINE__, text, "CPR", p);
  }
  return 0;
}

// Step 15: the T1 shortcut of the pair is made once and shared. Sets
// `*overflow` (with `why`) when the cache has no room for it.
int t1Shortcut(rscpCObj_t *obj, rscpCCCDir_t *in_entry, rscpCCCDir_t *out_entry, int *lock, char *why,
               bool *overflow) {
  if (!rscpt1s__applies(obj, in_entry, out_entry) || rscpt1s__find(obj, in_entry)) return 0;
  int rc = writePermission(lock);
  if (rc != 0) return rc;
  if (rscpt1s__create(obj, in_entry, out_entry) != 0) {
    snprintf(why, kWhyLen, "Overflow. Enter T1shortcut %*.*s->%*.*s.", 4, 4, obj->incode, 4, 4, obj->outcode);
    *overflow = true;
  }
  return 0;
}

}  // namespace

int rscpcrg__reorganise(int lock, int p_errmask) { return reorganiseIfUnusable(lock, p_errmask); }

int rscpcmt__method_table(const rscpMethodCase_t *c, rscpMethodChoice_t *out) {
  memset(out, 0, sizeof *out);
  Chooser ch{*c, *out};
  out->method = ch.choose();
  return out->method != 0;
}

int lookup_in(rscpCObj_t *obj, const char *cp, rscpCCCDir_t **entry, int *lock, int p_errmask) {
  return lookupSide(obj, cp, entry, lock, p_errmask, true);
}

int lookup_out(rscpCObj_t *obj, const char *cp, rscpCCCDir_t **entry, int *lock, int p_errmask) {
  return lookupSide(obj, cp, entry, lock, p_errmask, false);
}

int rscpCActivate(rscpCObj_t *obj) {
  RscpCallTrace trace("rscpCActivate");
  return trace.Return(lookup_convert_tables(obj, 1, 1, 1, -1));
}

int lookup_convert_tables(rscpCObj_t *obj, int reset, int do_in, int do_out, int p_errmask) {
  if (obj == nullptr) return fail(RSCPEINVAL, p_errmask, 1, __LINE__, "missing converter object address", "F38", "0");
  if (!do_in && !do_out)
    return fail(RSCPEINVAL, p_errmask, 2, __LINE__, "use rscpcpe_code_page_exists", "CP9", "rscpcpe_code_page_exists",
                0, "lookup_convert_tables");
  if (p_errmask != -1)
    fprintf(stderr, "rscpc(%d): p_errmask = %lx / h_errmask = %lx ?\n", 1207, static_cast<long>(p_errmask), -1L);
  // Step 2: the binding goes.
  unbind(obj, reset, do_in, do_out);
  bool both = do_in && do_out;
  // Step 3: identity needs no cache.
  if (both && !obj->do_filter && memcmp(obj->incode, obj->outcode, 4) == 0) {
    obj->method = 2;
    return 0;
  }
  // Step 4.
  int rc = cacheUsable(p_errmask);
  if (rc != 0) return rc;
  // Step 5.
  if (!obj->ccci_explicit_langu) rscpHook_GetUserUsingLang(&obj->ccci_langu);
  // Step 6.
  if (both && shortcut_many_converters()) {
    const char *text = nullptr;
    int m = shortcutMethod(obj->incode, obj->outcode, &text);
    if (m != 0) {
      obj->method = m;
      fprintf(stderr, "rscpc: %4.4s->%4.4s: %s\n", obj->incode, obj->outcode, text);
      return 0;
    }
  }
  // Step 7: the flat single-byte tables.
  const unsigned char *f1_table = nullptr;
  const char *f1_name = nullptr;
  bool f1 = false;
  if (both) {
    bool done = false;
    rc = flatTable(obj, p_errmask, &f1_table, &f1_name, &f1, &done);
    if (rc != 0 || done) return rc;
  }
  // Step 8.
  int lock = 1;
  rc = enterCache(&lock);
  if (rc != 0) return rc;
  rscpCCC_t *h = rscpccc__header();
  int result = 0;
  if (h->overflow != 0) {
    result = fail(RSCPEINTERN, p_errmask, 5, __LINE__, "'overflow' still not solved", "CQ4", "overflow&TRUE&&&&");
  } else {
    // Steps 9 to 16: one retry per side after an overflow.
    bool retry_in = false, retry_out = false;
    int remembered = 0, blend_passes = 0;
    for (;;) {
      // The generation is taken before the check: an invalidation after it
      // leaves the object stale, so that its next conversion binds again.
      int32_t generation = rscpgrv__get_reorg_version();
      rc = reorganiseIfUnusable(lock, p_errmask);
      if (rc != 0) {
        result = rc;
        break;
      }
      h = rscpccc__header();
      obj->timestamp = static_cast<uint32_t>(generation);
      h_mbc_copy.store(h->mbc_copy, std::memory_order_relaxed);
      char why[kWhyLen] = "";
      bool again_in = false, again_out = false;
      if (f1) {
        bool bound = false;
        rc = bindFlatTable(obj, h, f1_table, f1_name, &lock, why, &again_in, &bound);
        if (rc != 0) {
          result = rc;
          break;
        }
        if (bound) break;
      } else {
        rc = bindSides(obj, do_in, do_out, retry_in, retry_out, &lock, p_errmask, why, &again_in, &again_out);
        if (rc != 0) {
          result = rc;
          break;
        }
      }
      if (again_in || again_out) {
        // The next pass reorganises the cache and loads again.
        rc = dropTables(why, again_in, again_out, &retry_in, &retry_out, &lock, p_errmask);
        if (rc != 0) {
          result = rc;
          break;
        }
        continue;
      }
      if (!both) break;
      // Step 13.
      rscpCCCDir_t *in_entry = nullptr;
      bool blended = false;
      rc = chooseMethod(obj, p_errmask, &in_entry, &remembered, &blend_passes, &blended);
      if (rc != 0) {
        result = rc;
        break;
      }
      if (blended) continue;
      // Step 14: ISO-2022 input.
      result = iso2022Input(obj, p_errmask);
      if (remembered != 0 && result == 0) obj->method = remembered;
      obj->active_major = obj->in_major;
      if (obj->in_major == 19 || (obj->in_major == 0 && h_expect_dbc))
        fprintf(stderr, "rscpc(%d): No h_last_NLS_to_4000. I have to guess %s\n", 1563,
                rscpnn__name_nlsmajor(static_cast<int>(obj->in_major)));
      // Step 15: the T1 shortcut.
      rscpCCCDir_t *out_entry = rscpfd__find_dir(obj->outcode);
      if (result == 0) {
        bool overflow = false;
        rc = t1Shortcut(obj, in_entry, out_entry, &lock, why, &overflow);
        if (rc != 0) {
          result = rc;
          break;
        }
        // After one retry on an emptied cache the pair converts without the
        // shortcut: the object is still bound to the ordinary tables.
        if (overflow && !retry_in) {
          rc = dropTables(why, true, false, &retry_in, &retry_out, &lock, p_errmask);
          if (rc != 0) {
            result = rc;
            break;
          }
          continue;
        }
      }
      break;
    }
  }
  // Step 17.
  int rel = lock == 2 ? rscpReleaseWritePermissionAndSema(63) : rscpHook_RelSemaphore(63, 0);
  // Recorded again, but not with a mask that would end the process.
  if (result == RSCPEROLLBACK)
    rscpe__error(RSCPEROLLBACK, 'C', -1, kWhat, 9, __LINE__, "Tryed to ignore a rollback", "F26", nullptr, 0,
                 nullptr, 0);
  if (rel != 0) result = rel;
  return result;
}
