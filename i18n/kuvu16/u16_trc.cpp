// Diagnostics and version of the UTF-16 text API.
#include "i18n/kuvu16/u16_trc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "i18n/kuvu16/u16_utf8.h"

#define U16_VERSION_HEAD "@(#) libkuvu16.0001"
#define U16_VERSION_MINOR "0025"

const char u16_version_text[] = U16_VERSION_HEAD "." U16_VERSION_MINOR "  " __DATE__ " " __TIME__;

int u16_trace_level = U16_TRACE_MEDIUM;
u16_trace_func_t u16_trace_func = u16_trace_to_stderr;
char u16_cmdline[U16_CMDLINE_LN + 1];
int no_fgetcU_errors_max = 100;
long fgetcU_errors_interval = 3600;

namespace {

constexpr char kEndLine[] = "--- Unicode interface ------ End of message ------";
constexpr size_t kMsgSize = 1024;
constexpr size_t kDumpMax = 80;

// Set once the first message carried the command line. Threads writing their
// first messages together may both show it; the flag only has to be read whole.
int cmdlineShown = 0;

void emit(const char *text, size_t length) {
  u16_trace_func_t f = __atomic_load_n(&u16_trace_func, __ATOMIC_RELAXED);
  f(text, static_cast<int>(length));
}

void emit(const char *text) { emit(text, strlen(text)); }

const char *levelName(int level) {
  switch (level) {
    case U16_TRACE_NONE: return "none";
    case U16_TRACE_LOW: return "low";
    case U16_TRACE_MEDIUM: return "medium";
    case U16_TRACE_HIGH: return "high";
    default: return "";
  }
}

inline int level() { return __atomic_load_n(&u16_trace_level, __ATOMIC_RELAXED); }

}  // namespace

void u16_trace_to_stderr(const char *text, int length) {
  if (length > 0) fwrite(text, 1, static_cast<size_t>(length), stderr);
  fputc('\n', stderr);
}

void u16_set_trace_func(u16_trace_func_t func) {
  if (func != nullptr) __atomic_store_n(&u16_trace_func, func, __ATOMIC_RELAXED);
}

void u16_set_trace(u16_trace_func_t func, int newLevel) {
  int old = __atomic_exchange_n(&u16_trace_level, newLevel, __ATOMIC_RELAXED);
  u16_set_trace_func(func);
  if (newLevel == U16_TRACE_NONE && old <= U16_TRACE_MEDIUM) return;
  char text[64];
  snprintf(text, sizeof text, "U16 trace level set to %s", levelName(newLevel));
  u16_traceMsg(text, __FILE__, __LINE__, 1);
}

void setTraceLibu16U16(u16_trace_func_t func, int newLevel) { u16_set_trace(func, newLevel); }

void u16_set_fgetcU_error_parameters(int max, long interval) {
  if (max >= 0) __atomic_store_n(&no_fgetcU_errors_max, max, __ATOMIC_RELAXED);
  if (interval >= 0) __atomic_store_n(&fgetcU_errors_interval, interval, __ATOMIC_RELAXED);
}

void u16_set_cmdline(const char *text) {
  if (text == nullptr) text = "";
  size_t n = strnlen(text, U16_CMDLINE_LN);
  memcpy(u16_cmdline, text, n);
  u16_cmdline[n] = '\0';
}

void u16_traceMsg(const char *text, const char *file, int line, int end) {
  char buf[kMsgSize];
  if (file == nullptr) file = "";
  size_t flen = strlen(file);
  char shown[64];
  if (flen < 61)
    snprintf(shown, sizeof shown, "%s", file);
  else
    snprintf(shown, sizeof shown, "...%s", file + flen - 57);
  int n = snprintf(buf, sizeof buf, "--- Unicode interface [%.60s line %d] pid = %d time = %ld:\n", shown, line,
                   static_cast<int>(getpid()), static_cast<long>(time(nullptr)));
  if (__atomic_exchange_n(&cmdlineShown, 1, __ATOMIC_RELAXED) == 0)
    n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "Cmdline : %.256s\n\n", u16_cmdline);
  size_t used = static_cast<size_t>(n);
  size_t room = end ? 968 : 1020;
  room = room > used ? room - used : 0;
  size_t tlen = text == nullptr ? 0 : strnlen(text, room);
  memcpy(buf + used, text, tlen);
  used += tlen;
  if (end) {
    buf[used++] = '\n';
    memcpy(buf + used, kEndLine, sizeof kEndLine - 1);
    used += sizeof kEndLine - 1;
  }
  buf[used] = '\0';
  emit(buf, used);
}

void u16_endTraceMsg(void) { emit(kEndLine, sizeof kEndLine - 1); }

void u16_internalErrorMsg(const char *file, int line) {
  if (level() != 0) u16_traceMsg("Internal error", file, line, 1);
}

void u16_traceFopen(const char *path, int fd, const char *name, const char *file, int line) {
  char text[200];
  if (path == nullptr) path = "";
  if (name == nullptr) name = "";
  size_t plen = strlen(path);
  const char *cut = plen > 80 ? "..." : "";
  const char *tail = plen > 80 ? path + plen - 80 : path;
  snprintf(text, sizeof text, "%.10s \"%s%s\" (fileno 0x%x)", name, cut, tail, static_cast<unsigned>(fd));
  u16_traceMsg(text, file, line, 1);
}

namespace {

// Dump lines: each value as a blank and hex digits, then the values as
// characters between two bars (those outside [lo, hi] as '.'). The last line
// is padded to the same width.
template <class T>
void dumpRows(const T *v, size_t n, size_t perLine, int digits, size_t barAt, unsigned lo, unsigned hi) {
  const size_t cell = static_cast<size_t>(digits) + 1;
  const size_t width = barAt + perLine + 2;
  for (size_t at = 0; at < n; at += perLine) {
    char row[80];
    memset(row, ' ', width);
    row[width] = '\0';
    size_t k = n - at < perLine ? n - at : perLine;
    for (size_t i = 0; i < k; ++i) {
      char hex[8];
      unsigned value = v[at + i];
      snprintf(hex, sizeof hex, "%0*x", digits, value);
      memcpy(row + cell * i + 1, hex, static_cast<size_t>(digits));
      row[barAt + 1 + i] = value >= lo && value <= hi ? static_cast<char>(value) : '.';
    }
    row[barAt] = '|';
    row[width - 1] = '|';
    emit(row, width);
  }
}

}  // namespace

void u16_rawDump(const void *bytes, size_t n) {
  dumpRows(static_cast<const unsigned char *>(bytes), n, 16, 2, 49, 0x21, 0x7E);
}

void u16_rawStrDump(const char *text) {
  if (text != nullptr) u16_rawDump(text, strnlen(text, kDumpMax));
}

void u16_charDump(const KUV_UTF16 *units, size_t n) { dumpRows(units, n, 8, 4, 42, 0x20, 0x7F); }

void u16_rawAndCharDump(const unsigned char *counted, const KUV_UTF16 *first, const KUV_UTF16 *last) {
  if (counted != nullptr) u16_rawDump(counted + 1, counted[0]);
  emit("Characters previously read:");
  if (first != nullptr && last > first) {
    size_t n = static_cast<size_t>(last - first);
    if (n > kDumpMax) first = last - kDumpMax;
    u16_charDump(first, static_cast<size_t>(last - first));
  }
}

void u16_rawFileDumpOpt(FILE *stream) {
  const char *opt = getenv("NLSUI_FILE_TRACE");
  if (opt == nullptr || opt[0] == '\0' || strcmp(opt, "0") == 0 || stream == nullptr) return;
  // The bytes are shown, not taken: the reader goes back to where it was,
  // and a stream that cannot go back is not dumped.
  flockfile(stream);
  off_t at = ftello(stream);
  if (at >= 0) {
    unsigned char bytes[kDumpMax];
    size_t n = 0;
    for (int c; n < kDumpMax && (c = u16utf8::getByte(stream)) != EOF;) bytes[n++] = static_cast<unsigned char>(c);
    if (fseeko(stream, at, SEEK_SET) == 0) u16_rawDump(bytes, n);
  }
  funlockfile(stream);
}

void u16_utf8conv_error(KUV_UTF16 *dst, const char *src, size_t count, const char *file, int line,
                        const char *name) {
  if (level() == 0 || src == nullptr) return;
  // Decoded again with the rules of the conversion, so that the dump shows
  // the sequence the conversion stopped at.
  KUV_UTF16 ring[kDumpMax];
  size_t total = 0;
  auto keep = [&](KUV_UTF16 u) {
    if (dst != nullptr) dst[total] = u;
    ring[total % kDumpMax] = u;
    ++total;
  };
  const auto *p = reinterpret_cast<const unsigned char *>(src);
  u16utf8::Decoded bad{};
  bool found = false;
  while (dst == nullptr || total < count) {
    u16utf8::ByteCursor cur{p, nullptr};
    u16utf8::Decoded d = u16utf8::decodeOne(cur);
    if (d.kind != u16utf8::Kind::Char) {
      found = d.kind == u16utf8::Kind::Invalid;
      bad = d;
      break;
    }
    p += d.used;
    if (d.cp == 0) break;
    if (!u16utf8::needsPair(d.cp)) {
      keep(static_cast<KUV_UTF16>(d.cp));
      continue;
    }
    keep(u16utf8::highOf(d.cp));
    if (dst != nullptr && total >= count) break;
    keep(u16utf8::lowOf(d.cp));
  }
  char text[100];
  snprintf(text, sizeof text, "%.50s encountered invalid UTF-8%s", name == nullptr ? "" : name,
           found ? "" : " (but where?)");
  u16_traceMsg(text, file, line, 0);
  if (found) u16_rawDump(bad.raw, static_cast<size_t>(bad.used));
  emit("Characters previously read:");
  KUV_UTF16 last[kDumpMax];
  size_t shown = total < kDumpMax ? total : kDumpMax;
  for (size_t i = 0; i < shown; ++i) last[i] = ring[(total - shown + i) % kDumpMax];
  u16_charDump(last, shown);
  emit("All bytes to process");
  u16_rawStrDump(src);
  u16_endTraceMsg();
}

void u16_malloc_error(const char *name, const char *file, int line) {
  if (level() != 0) {
    char text[100];
    snprintf(text, sizeof text, "%.64s : malloc : Out of memory.", name == nullptr ? "" : name);
    fprintf(stderr, "%s\n", text);
    u16_traceMsg(text, file, line, 1);
  }
  errno = ENOMEM;
}

void u16_array_short(const char *length, const char *function, const char *array, const char *file, int line) {
  if (level() == 0) return;
  char text[200];
  snprintf(text, sizeof text, "Function %.64s :\nArray %.32s length %.32s is too small.",
           function == nullptr ? "" : function, array == nullptr ? "" : array, length == nullptr ? "" : length);
  u16_traceMsg(text, file, line, 1);
}

void u16_unknownFormatStr(const KUV_UTF16 *format, int character, const char *file, int line) {
  if (level() < U16_TRACE_MEDIUM) return;
  char text[128];
  int n = snprintf(text, sizeof text, "Error in format string at or near '%c':\n",
                   static_cast<char>(character & 0xFF));
  size_t used = static_cast<size_t>(n);
  for (; format != nullptr && *format != 0 && used < sizeof text - 1; ++format)
    text[used++] = static_cast<char>(*format & 0xFF);
  text[used] = '\0';
  u16_traceMsg(text, file, line, 1);
}

const void *dbgAlignCheckStringU16(const void *pointer) {
  static int running = 0;
  if ((reinterpret_cast<uintptr_t>(pointer) & 1) == 0) return pointer;
  if (__atomic_exchange_n(&running, 1, __ATOMIC_ACQUIRE) != 0) return pointer;
  // At most 40 bytes, and none past the string's zero unit; zero bytes are
  // left out of the text.
  char text[128] = "dbgAlignCheckStringU16(): ERROR: The following string is unaligned:\n";
  size_t used = strlen(text);
  const auto *b = static_cast<const unsigned char *>(pointer);
  for (size_t i = 0; i < 40; i += 2) {
    if (b[i] != 0) text[used++] = static_cast<char>(b[i]);
    if (b[i + 1] != 0) text[used++] = static_cast<char>(b[i + 1]);
    if (b[i] == 0 && b[i + 1] == 0) break;
  }
  text[used] = '\0';
  u16_traceMsg(text, "<unknown>", 0, 1);
  __atomic_store_n(&running, 0, __ATOMIC_RELEASE);
  return pointer;
}

size_t ascii7bitToU16(KUV_UTF16 *dst, const char *src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<unsigned char>(src[i]);
    if (src[i] == '\0') return i;
  }
  return n;
}

size_t getVersionLibu16U16(KUV_UTF16 *buf, size_t n) {
  const char *major = u16_version_text + sizeof U16_VERSION_HEAD - 5;
  while (*major == '0') ++major;
  return ascii7bitToU16(buf, major, n);
}

int checkVersionLibu16U16(const char *version, int verbose) {
  constexpr size_t kHead = sizeof U16_VERSION_HEAD - 1;
  bool wrong = version == nullptr || strncmp(version, u16_version_text, kHead) != 0;
  // The minor digits follow the point behind the head; a shorter text has none.
  if (!wrong && strnlen(version, kHead + 1) == kHead + 1 &&
      strncmp(u16_version_text + kHead + 1, version + kHead + 1, 4) < 0)
    wrong = true;
  int lv = level();
  if (lv > U16_TRACE_MEDIUM || verbose != 0 || (lv != 0 && wrong)) {
    if (wrong) emit("libkuvu16[..]: Wrong version.");
    char text[200];
    snprintf(text, sizeof text, "libkuvu16[..] version: %.80s [%.60s %d] pid = %d", u16_version_text, __FILE__,
             __LINE__, static_cast<int>(getpid()));
    emit(text);
  }
  return wrong ? 4 : 0;
}
