// Character encoding and rule functions.
#include "krn/rscp/rscpenc.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscpicon.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmi.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpenc.cpp#1 $ , withTHREAD_SAFE";

namespace {

const unsigned char *kuvMap(uint32_t *highest) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || h->tcp01_map_pos == 0) {
    *highest = 0;
    return nullptr;
  }
  *highest = h->tcp01_mappings;
  return reinterpret_cast<const unsigned char *>(rscpmpGet()) + h->tcp01_map_pos;
}

uint32_t mapEntry(const unsigned char *map, uint32_t n) {
  const unsigned char *e = map + 3 * n;
  return static_cast<uint32_t>(e[0]) << 16 | static_cast<uint32_t>(e[1]) << 8 | e[2];
}

// The ISO-2022 writers: `value` holds n bytes, high first.
int designated(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int k,
               unsigned value, int n) {
  int sl = 0, bl = 0;
  const char *s = nullptr, *b = nullptr;
  if (!get2022ByIx(k, &sl, &s, &bl, &b)) return RSCPEINTERN;
  unsigned last = (obj->iso2022 >> RSCPC_OUT_2022_LAST_SHIFT) & 0xF;
  unsigned char *at = *cursor;
  bool need_start = true;
  if (last != 0) {
    int pl = 0, ql = 0;
    const char *p = nullptr, *q = nullptr;
    if (get2022ByIx(static_cast<int>(last) - 1, &pl, &p, &ql, &q) && *cursor - start >= ql &&
        memcmp(*cursor - ql, q, static_cast<size_t>(ql)) == 0) {
      at = *cursor - ql;
      need_start = static_cast<int>(last) - 1 != k;
    }
  }
  ptrdiff_t need = (need_start ? sl : 0) + n + bl;
  if (end - at < need) return RSCPETOOLONG;
  if (need_start) {
    memcpy(at, s, static_cast<size_t>(sl));
    at += sl;
  }
  for (int i = n - 1; i >= 0; --i) *at++ = static_cast<unsigned char>(value >> (8 * i));
  memcpy(at, b, static_cast<size_t>(bl));
  *cursor = at + bl;
  obj->iso2022 = (obj->iso2022 & ~(0xFu << RSCPC_OUT_2022_LAST_SHIFT)) |
                 static_cast<uint32_t>(k + 1) << RSCPC_OUT_2022_LAST_SHIFT;
  return 0;
}

}  // namespace

uint32_t KUV_to_U4(uint16_t kuv) {
  uint32_t highest = 0;
  const unsigned char *map = kuvMap(&highest);
  if (map == nullptr || kuv > highest) {
    char p[64];
    snprintf(p, sizeof p, "KUVchar %ld > %ld (TCP01mapMax)", static_cast<long>(kuv), static_cast<long>(highest));
    rscpe__error(RSCPENOCONV, 'C', -1, kWhat, 1, __LINE__, "character number out of range", "F40", p, -1, nullptr,
                 0);
    return 0;
  }
  return mapEntry(map, kuv);
}

uint16_t U4_to_KUV(uint32_t c) {
  uint32_t highest = 0;
  const unsigned char *map = kuvMap(&highest);
  if (map == nullptr) return 0;
  for (uint32_t n = 0; n <= highest; ++n)
    if (mapEntry(map, n) == c) return static_cast<uint16_t>(n);
  return 0;
}

void show_bytes(char *text, size_t size, const unsigned char *bytes, int len) {
  if (size == 0) return;
  int at = snprintf(text, size, "len=%d,data=", len);
  for (int i = 0; i < len && i < 10 && at >= 0 && static_cast<size_t>(at) < size; ++i)
    at += snprintf(text + at, size - static_cast<size_t>(at), "%02x", bytes[i]);
}

int XMLRuleOut(const rscpRangeRule_t *rec, uint32_t c, unsigned char *out, int *written, int room) {
  int n = rec->n;
  if (room < n) return 1;
  if (static_cast<int64_t>(c) < rec->base) return 2;
  if (c > rec->last) return 3;
  if (n < 1 || n > 4) return 4;
  uint32_t d = static_cast<uint32_t>(static_cast<int64_t>(c) - rec->base);
  for (int j = 0; j < n - 1; ++j) {
    out[j] = static_cast<unsigned char>(d / rec->weight[j] + rec->lowest[j]);
    d %= rec->weight[j];
  }
  out[n - 1] = static_cast<unsigned char>(d + rec->lowest[n - 1]);
  *written = n;
  return 0;
}

int XMLRuleIn(const rscpRangeRule_t *rec, uint32_t *c, const unsigned char *in) {
  if (rec->n > 4) return 1;
  if (rec->n < 1) return 5;
  int64_t v = rec->base;
  for (int j = 0; j < rec->n; ++j) {
    if (in[j] < rec->lowest[j] || in[j] > rec->highest[j]) return 1;
    v += static_cast<int64_t>(in[j] - rec->lowest[j]) * rec->weight[j];
  }
  if (v < static_cast<int64_t>(rec->first)) return 3;
  if (v > static_cast<int64_t>(rec->last)) return 4;
  *c = static_cast<uint32_t>(v);
  return 0;
}

int JIS__to__l_out(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int rule,
                   unsigned v) {
  return designated(obj, start, cursor, end, rule - 58, v & 0xFFFF, 2);
}

int S1B__to__l_out(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int rule,
                   unsigned v) {
  return designated(obj, start, cursor, end, rule - 73, v & 0xFF, 1);
}

int Rulebased__t1e_icon__to__l_out(uint32_t c, int rule, unsigned char **cursor, unsigned char *end, int *status) {
  *status = 0;
  if (rule < 53 || rule > 57) return 0;
  const rscpIconBytes_t *icon = rscp__GetIcon_i_bbbbbb(c);
  if (icon->length != 6) {
    fprintf(stderr, "%s(%d;%d): abort()\n", kWhat, __LINE__, icon->length);
    return rscpe__error(RSCPEINTERN, 'C', -1, kWhat, 2, __LINE__, "icon of a length other than 6", "F99", nullptr, 0,
                        nullptr, 0);
  }
  const unsigned char *b = icon->bytes;
  unsigned char form[12];
  int n = 0;
  switch (rule) {
    case 53:
      memcpy(form, b, 6);
      n = 6;
      break;
    case 54: {
      const unsigned char f[6] = {b[1], b[0], b[3], b[2], b[5], b[4]};
      memcpy(form, f, 6);
      n = 6;
      break;
    }
    case 55: {
      const unsigned char f[5] = {0xEF, 0xA3, 0xBD, b[3], b[5]};
      memcpy(form, f, 5);
      n = 5;
      break;
    }
    case 56: {
      const unsigned char f[12] = {0, 0, b[0], b[1], 0, 0, b[2], b[3], 0, 0, b[4], b[5]};
      memcpy(form, f, 12);
      n = 12;
      break;
    }
    default: {
      const unsigned char f[12] = {b[1], b[0], 0, 0, b[3], b[2], 0, 0, b[5], b[4], 0, 0};
      memcpy(form, f, 12);
      n = 12;
      break;
    }
  }
  if (end - *cursor < n) {
    *status = 1;
    return 0;
  }
  memcpy(*cursor, form, static_cast<size_t>(n));
  *cursor += n;
  return 0;
}
