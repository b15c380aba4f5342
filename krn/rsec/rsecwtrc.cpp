// Secure store trace, hex dump and allocator.
#include "krn/rsec/rsecwtrc.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "krn/rsec/rsecwrdt.h"

// Traces secure-store messages by level, either to an installed external function or to the
// process trace, dumps memory in hex with chosen address ranges masked, and allocates store memory
// with a guard byte behind each block. When accounting is on, the allocator also keeps a list of
// open allocations. Tracing renders each text into a store allocation and sends it through output,
// and error-class texts are also added to the current API level's message chain. Trace and
// allocator share the globals below under the recursive store lock, so a trace may allocate and an
// external trace function may call back in. After a failed allocation the low-memory flag makes
// further allocations and full traces refuse; rsecwrdt_activateMemoryCheck clears it.
FILE *ntf = nullptr;

// Appended to every line as [source line]. Only the ...At entry points set them, so a plain
// rsecwrdt_trace reports the last location set.
const char *rsecwrdt_g_trace_source_name = nullptr;
unsigned rsecwrdt_g_trace_line_number = 0;

// When non-NULL, every traced line goes here instead of the process trace. Its limit comes from
// externalGetCurrentTracelevelFunction if that is set, else from externalTraceMaxLevel.
RSecWrdtTraceFunction externalTraceFunction = nullptr;
int externalTraceMaxLevel = 0;
RSecWrdtTracelevelFunction externalGetCurrentTracelevelFunction = nullptr;

// active keeps the list of open allocations. error records any accounting fault: NULL free,
// unknown pointer, broken guard or a leak at a checkpoint. lowmem is set by a failed allocation.
unsigned char rsecwrdt_memory_check_active = 0;
unsigned char rsecwrdt_memory_check_error = 0;
unsigned char rsecwrdt_memory_check_lowmem = 0;

namespace {

const char kLowMemTrace[] = "RSecWrdt is currently in low-memory state, therefore the trace message that was "
                            "supposed to be created now cannot be rendered completely\n";
// Growth step: rendered texts start at one step, and texts and chains round up to multiples of it.
constexpr size_t kStep = 1024;

// One open allocation while accounting is active.
struct MemoryRecord {
  void *pointer;
  // 1 for a character allocation, 0 for bytes; it decides whether characters or bytes locates the
  // guard and is reported.
  int kind;
  size_t bytes;
  size_t characters;
  const char *file;
  int line;
  MemoryRecord *next;
};

// Singly linked, newest first, and filled only while rsecwrdt_memory_check_active is set.
MemoryRecord *gpMemoryListStart = nullptr;
unsigned gFailCountdown = 0;

// Allocator and trace state are shared by all threads: they run under the
// store lock, which is recursive, so API calls holding it nest freely.
using StoreLock = RSecWrdtStoreLock;

#define store_error(line, ...) rsecwrdt_processTraceError(__FILE_NAME__, (line), __VA_ARGS__)

void low_memory_line(int line) { store_error(line, "%s", kLowMemTrace); }

void *seam_malloc(size_t n) {
  // Decrements only while non-zero, so the failure fires once. With a count of 3, two calls
  // succeed, the third returns NULL, and the count then stays 0.
  if (gFailCountdown != 0 && --gFailCountdown == 0)
    return nullptr;
  return malloc(n);
}

// For n = 1501: (1501 + 1023) / 1024 = 2, times 1024 gives 2048. Exact multiples stay as they are.
size_t round_up(size_t n) { return (n + kStep - 1) / kStep * kStep; }

// Level written and whether the text joins the caller's message chain.
int map_level(int level, bool *error_class) {
  *error_class = false;
  // Every error-class level is rendered regardless of the trace limit and is added to the message
  // chain. -1, 0 and unknown values are written as level 0.
  switch (level) {
  case 1:
  case 2:
  case 3:
    return level;
  case -2:
    *error_class = true;
    return 2;
  default:
    *error_class = true;
    return 0;
  }
}

int external_max_level() {
  return externalGetCurrentTracelevelFunction ? externalGetCurrentTracelevelFunction() : externalTraceMaxLevel;
}

bool is_traced(int level) {
  // A level is traced when it is at most the limit: the external one if a function is set, else
  // ct_level.
  return externalTraceFunction ? external_max_level() >= level : ct_level >= level;
}

// The whole text in a store allocation, or NULL.
char *render(const char *fmt, va_list ap) {
  // At most two tries. If the first 1024 characters are too few, the second uses the reported
  // length plus the terminator, rounded up (1500 needs 1501 and gets 2048). A vsnprintf error or a
  // second overflow returns NULL.
  size_t cap = kStep;
  for (int attempt = 0; attempt < 2; ++attempt) {
    char *buf = RSECWRDT_ALLOC_CHARS(cap);
    if (buf == nullptr)
      return nullptr;
    va_list aq;
    // The copy keeps ap usable for the second try.
    va_copy(aq, ap);
    int n = vsnprintf(buf, cap, fmt, aq);
    va_end(aq);
    if (n >= 0 && (size_t)n < cap)
      return buf;
    RSECWRDT_FREE(buf);
    if (n < 0)
      break;
    cap = round_up((size_t)n + 1);
  }
  return nullptr;
}

void output(int level, const char *text) {
  const char *source = rsecwrdt_g_trace_source_name ? rsecwrdt_g_trace_source_name : "?";
  unsigned line = rsecwrdt_g_trace_line_number;
  // The external path filters by its own limit and gets the line with its location but no newline.
  if (externalTraceFunction) {
    if (external_max_level() < level)
      return;
    size_t size = strlen(text) + strlen(source) + 45;
    char *out = RSECWRDT_ALLOC_CHARS(size);
    if (out == nullptr) {
      // Without room for the full line, only the fixed low-memory line reaches the process trace.
      low_memory_line(__LINE__);
      return;
    }
    snprintf(out, size, "RSecWrdt: %s [%s %u]", text, source, line);
    // The function may call back into the store: that nests one API level.
    externalTraceFunction((unsigned long)level, out);
    RSECWRDT_FREE(out);
    return;
  }
  DpLock();
  // Level 0 goes out as an error line with the saved location; levels 1 and 3 set EntLev for their
  // write. EntLev returns to 2 in every case, even when nothing was written.
  if (level == 0 && ct_level >= 1) {
    CTrcSaveLocation(__FILE_NAME__, __LINE__);
    DpTrcErr(ntf, "RSecWrdt: %s [%s %u]\n", text, source, line);
  } else if (level == 1 && ct_level >= 1) {
    EntLev = 1;
    DpTrc(ntf, "RSecWrdt: %s [%s %u]\n", text, source, line);
  } else if (level == 2 && ct_level >= 2) {
    DpTrc(ntf, "RSecWrdt: %s [%s %u]\n", text, source, line);
  } else if (level == 3 && ct_level >= 3) {
    EntLev = 3;
    DpTrc(ntf, "RSecWrdt: %s [%s %u]\n", text, source, line);
  }
  EntLev = 2;
  DpUnlock();
}

// Newest first; a chain that already begins with the text stays as it is.
void chain_add(const char *text) {
  RSecWrdtAPILevel *lv = gpAPILevelData;
  // Outside any call there is nobody to hand a chain to.
  if (lv == &gAPILevelDataStorage[0])
    return;
  const char *old = lv->MessageChain ? lv->MessageChain : "";
  size_t tl = strlen(text), ol = strlen(old);
  // A chain already starting with this text is kept, so a message reported by nested levels
  // appears once. An empty chain never matches.
  if (ol != 0 && strncmp(old, text, tl) == 0)
    return;
  static const char sep[] = " <-- ";
  const size_t sl = sizeof sep - 1;
  // Text "b" before chain "a" needs 1 + 5 + 1 + 1 = 8 bytes.
  size_t need = ol == 0 ? tl + 1 : tl + sl + ol + 1;
  // Inserts in place when it fits; memmove is used because the old chain and its new position
  // overlap.
  if (lv->MessageChain != nullptr && need <= lv->MessageChainCapacity) {
    char *c = lv->MessageChain;
    if (ol != 0) {
      memmove(c + tl + sl, c, ol + 1);
      memcpy(c + tl, sep, sl);
      memcpy(c, text, tl);
    } else {
      memcpy(c, text, tl + 1);
    }
    return;
  }
  // Otherwise a larger buffer replaces the old one. If that allocation fails, the chain stays
  // unchanged.
  size_t cap = round_up(need);
  char *c = RSECWRDT_ALLOC_CHARS(cap);
  if (c == nullptr) {
    low_memory_line(__LINE__);
    return;
  }
  if (ol == 0)
    memcpy(c, text, tl + 1);
  else
    snprintf(c, cap, "%s%s%s", text, sep, old);
  RSECWRDT_FREE(lv->MessageChain);
  lv->MessageChain = c;
  lv->MessageChainCapacity = cap;
}

void vtrace(int level, const char *fmt, va_list ap) {
  // The lock covers rendering, output and the chain update as one step against other threads.
  StoreLock lock;
  // In low-memory state the message and its chain entry are dropped; only the fixed line is
  // written.
  if (rsecwrdt_memory_check_lowmem) {
    low_memory_line(__LINE__);
    return;
  }
  bool error_class;
  int lvl = map_level(level, &error_class);
  if (!error_class && !is_traced(lvl))
    return;
  char *text = render(fmt, ap);
  if (text == nullptr) {
    low_memory_line(__LINE__);
    return;
  }
  output(lvl, text);
  if (error_class)
    chain_add(text);
  RSECWRDT_FREE(text);
}

// Pairs are half-open: ranges[2i] is the first address, ranges[2i+1] the one behind the last. With
// n = 0 ranges is never read.
bool in_ranges(uintptr_t a, const uintptr_t *ranges, int n) {
  for (int i = 0; i < n; ++i)
    if (a >= ranges[2 * i] && a < ranges[2 * i + 1])
      return true;
  return false;
}

void vhextrace(const void *data, unsigned length, int n, va_list ap) {
  StoreLock lock;
  // Checked first, so the range arguments are not read when level 3 is off.
  if (!is_traced(3))
    return;
  if (data == nullptr) {
    rsecwrdt_trace(3, "Binary dump: Incoming data are NULL");
    return;
  }
  if (length == 0)
    return;
  if (n < 0)
    n = 0;
  // Without room for the ranges every byte is masked: never show a secret.
  bool mask_all = false;
  uintptr_t *ranges = nullptr;
  if (n > 0) {
    // Uses plain malloc, not the store allocator, so neither low-memory state nor the failure
    // countdown affects it.
    ranges = (uintptr_t *)malloc(sizeof(uintptr_t) * 2 * (size_t)n);
    if (ranges == nullptr) {
      mask_all = true;
    } else {
      for (int i = 0; i < 2 * n; ++i)
        ranges[i] = (uintptr_t)va_arg(ap, const void *);
    }
  }
  static const char hexdig[] = "0123456789ABCDEF";
  const unsigned char *b = (const unsigned char *)data;
  // offset holds eight hex digits; hex holds sixteen groups of two digits and a blank; chars holds
  // sixteen characters, each with room for the terminator.
  char offset[9], hex[49], chars[17];
  for (unsigned i = 0; i < length; ++i) {
    unsigned pos = i % 16;
    if (pos == 0) {
      memset(hex, ' ', 48);
      hex[48] = 0;
      memset(chars, ' ', 16);
      chars[16] = 0;
      snprintf(offset, sizeof offset, "%08X", i);
    }
    if (mask_all || in_ranges((uintptr_t)(b + i), ranges, n)) {
      hex[3 * pos] = hex[3 * pos + 1] = chars[pos] = '*';
    } else {
      hex[3 * pos] = hexdig[b[i] >> 4];
      hex[3 * pos + 1] = hexdig[b[i] & 15];
      chars[pos] = b[i] >= 0x20 && b[i] <= 0x7E ? (char)b[i] : '.';
    }
    // A line is written after every sixteenth byte and after the last one. For 20 bytes that gives
    // offsets 00000000 and 00000010, the second line holding 4 bytes padded with blanks.
    if (pos == 15 || i == length - 1)
      rsecwrdt_trace(3, "    %s %s %s", offset, hex, chars);
  }
  free(ranges);
}

} // namespace

// Skips level mapping, lock, allocator and external function, so it works inside the allocator and
// in low-memory state.
void rsecwrdt_processTraceError(const char *source, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  DpTrcErrAtVar(ntf, source, line, format, ap);
  va_end(ap);
}

void rsecwrdt_trace(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vtrace(level, format, ap);
  va_end(ap);
}

void rsecwrdt_traceAt(const char *source, unsigned line, int level, const char *format, ...) {
  // The location is set under the lock, so no other thread can change it before vtrace outputs the
  // line.
  StoreLock lock;
  rsecwrdt_g_trace_source_name = source;
  rsecwrdt_g_trace_line_number = line;
  va_list ap;
  va_start(ap, format);
  vtrace(level, format, ap);
  va_end(ap);
}

void rsecwrdt_hextrace(const void *data, unsigned length, int ranges, ...) {
  va_list ap;
  va_start(ap, ranges);
  vhextrace(data, length, ranges, ap);
  va_end(ap);
}

void rsecwrdt_hextraceAt(const char *source, unsigned line, const void *data, unsigned length, int ranges, ...) {
  StoreLock lock;
  rsecwrdt_g_trace_source_name = source;
  rsecwrdt_g_trace_line_number = line;
  va_list ap;
  va_start(ap, ranges);
  vhextrace(data, length, ranges, ap);
  va_end(ap);
}

void RSecWrdtSetTraceCallback(RSecWrdtTraceFunction function, int maxLevel) {
  StoreLock lock;
  externalTraceFunction = function;
  externalTraceMaxLevel = maxLevel;
}

void RSecWrdtSetCurrentTracelevelCallback(RSecWrdtTracelevelFunction function) {
  StoreLock lock;
  externalGetCurrentTracelevelFunction = function;
}

void *rsecwrdt_alloc(int kind, size_t bytes, size_t characters, const char *file, int line) {
  StoreLock lock;
  if (rsecwrdt_memory_check_lowmem) {
    store_error(__LINE__, "New request for memory not executed because low-memory situation occurred "
                          "previously; this will be reset with the next API call to RSecWrdt\n");
    return nullptr;
  }
  bool chars = kind == RSECWRDT_ALLOC_CHAR;
  size_t n = chars ? characters : bytes;
  // One extra byte for the guard. SIZE_MAX would wrap n + 1 to 0, so it is treated as a failure.
  unsigned char *p = n == SIZE_MAX ? nullptr : (unsigned char *)seam_malloc(n + 1);
  if (p == nullptr) {
    store_error(__LINE__, chars ? "Dynamic allocation of %zu characters failed\n"
                                : "Dynamic allocation of %zu bytes failed\n",
                n);
    rsecwrdt_memory_check_lowmem = 1;
    return nullptr;
  }
  p[n] = chars ? (unsigned char)'X' : 0xFA;
  if (rsecwrdt_memory_check_active) {
    // If the record cannot be allocated, the block is still returned but is not listed, and lowmem
    // is set.
    MemoryRecord *r = (MemoryRecord *)seam_malloc(sizeof *r);
    if (r == nullptr) {
      store_error(__LINE__, "Memory management structure cannot be allocated\n");
      rsecwrdt_memory_check_lowmem = 1;
    } else {
      *r = MemoryRecord{p, chars ? 1 : 0, bytes, characters, file, line, gpMemoryListStart};
      gpMemoryListStart = r;
    }
  }
  return p;
}

void rsecwrdt_free(void *pointer, const char *file, int line) {
  StoreLock lock;
  if (pointer == nullptr) {
    if (rsecwrdt_memory_check_active) {
      store_error(__LINE__, "Attempt to free NULL pointer\n");
      rsecwrdt_memory_check_error = 1;
    }
    return;
  }
  // Without accounting there is no record, so the guard is not checked.
  if (!rsecwrdt_memory_check_active) {
    free(pointer);
    return;
  }
  // A pointer to the link lets the found record be unlinked without tracking the previous node.
  MemoryRecord **link = &gpMemoryListStart;
  while (*link != nullptr && (*link)->pointer != pointer)
    link = &(*link)->next;
  MemoryRecord *r = *link;
  // An unlisted pointer is reported and not freed.
  if (r == nullptr) {
    store_error(__LINE__, "Free for unallocated memory from %s %d\n", file ? file : "?", line);
    rsecwrdt_memory_check_error = 1;
    return;
  }
  const unsigned char *p = (const unsigned char *)pointer;
  bool intact = r->kind == 1 ? p[r->characters] == 'X' : p[r->bytes] == 0xFA;
  if (!intact) {
    store_error(__LINE__, "Memory allocated by %s %d has been corrupted\n", r->file ? r->file : "?", r->line);
    rsecwrdt_memory_check_error = 1;
  }
  *link = r->next;
  free(r);
  free(pointer);
}

void rsecwrdt_activateMemoryCheck(unsigned char on) {
  StoreLock lock;
  // The records go, the allocations they describe stay with their owners.
  while (gpMemoryListStart != nullptr) {
    MemoryRecord *next = gpMemoryListStart->next;
    free(gpMemoryListStart);
    gpMemoryListStart = next;
  }
  // The flags are cleared even when accounting is switched off.
  rsecwrdt_memory_check_error = 0;
  rsecwrdt_memory_check_lowmem = 0;
  rsecwrdt_memory_check_active = on;
}

unsigned char rsecwrdt_checkMemoryState(void) {
  StoreLock lock;
  // Each record is reported and dropped. A second call right after reports nothing but returns the
  // flag still set by the first.
  while (gpMemoryListStart != nullptr) {
    MemoryRecord *r = gpMemoryListStart;
    bool chars = r->kind == 1;
    store_error(__LINE__, "Memory still allocated at checkpoint; allocated as %s(%zu) from %s %d\n", chars ? "U" : "R",
                chars ? r->characters : r->bytes, r->file ? r->file : "?", r->line);
    rsecwrdt_memory_check_error = 1;
    gpMemoryListStart = r->next;
    free(r);
  }
  return rsecwrdt_memory_check_error;
}

unsigned rsecwrdt_failAllocationAfter(unsigned n) {
  StoreLock lock;
  // With a countdown of 2 left, the second next allocation would have failed; passing 0 switches
  // injection off.
  unsigned left = gFailCountdown;
  gFailCountdown = n;
  return left;
}

char *myStrdupU(const char *text) {
  if (text == nullptr)
    return nullptr;
  size_t n = strlen(text) + 1;
  // Plain malloc: with accounting on, RSECWRDT_FREE would report this copy as unallocated.
  char *copy = (char *)malloc(n);
  if (copy != nullptr)
    memcpy(copy, text, n);
  return copy;
}

int isNullOrEmptyString(const char *text) {
  if (text == nullptr)
    return 1;
  for (; *text; ++text)
    if (strchr(" \t\n\v\f\r", *text) == nullptr)
      return 0;
  return 1;
}

int isNotNullOrEmptyString(const char *text) { return !isNullOrEmptyString(text); }
