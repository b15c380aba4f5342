// Call stack dump: capture, address resolution and frame lines.
#include "krn/kuvutil/dptstackLIN.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <string>
#include <unordered_map>

namespace {

pthread_mutex_t stackLock = PTHREAD_MUTEX_INITIALIZER;

constexpr uint64_t kNoName = UINT64_MAX;  // a symbol whose name lies outside its table
constexpr const char kMainProgram[] = "/proc/self/exe";

// One frame being composed. Kept out of the caller's stack, which may be
// nearly used up when a dump is asked for; guarded by stackLock.
struct Frame {
  uint64_t start;
  int sigreturn;
  char name[DPSTK_NAME_LEN];
  char srcpos[DPSTK_SRCPOS_LEN];
  char objpath[DPSTK_PATH_LEN];
  char offset[50];
  char addr[50];
};
Frame frame;

struct Capture {
  void **addrs;
  int max;
  int count;
};

_Unwind_Reason_Code captureFrame(struct _Unwind_Context *ctx, void *arg) {
  Capture *c = static_cast<Capture *>(arg);
  if (c->count >= c->max) {
    return _URC_END_OF_STACK;
  }
  c->addrs[c->count++] = reinterpret_cast<void *>(_Unwind_GetIP(ctx));
  return _URC_NO_REASON;
}

// The main program is read through /proc/self/exe: its name as the loader
// reports it may be relative or no longer lead to the file.
bool isMainProgram(const char *name) {
  char self[DPSTK_PATH_LEN], other[DPSTK_PATH_LEN];
  if (realpath(kMainProgram, self) == nullptr || realpath(name, other) == nullptr) {
    return true;
  }
  if (strcmp(self, other) == 0) {
    return true;
  }
  size_t ns = strlen(self), nn = strlen(name);
  return nn <= ns && strcmp(self + ns - nn, name) == 0;
}

// End of the whole entries of a symbol table.
uint64_t symbolsEnd(const Elf64_Shdr &st) {
  return DpStkOffAdd(st.sh_offset, (st.sh_size / sizeof(Elf64_Sym)) * sizeof(Elf64_Sym));
}

// Every entry of the table was read.
bool scanDone(const ObjFileEntry *e, const Elf64_Shdr &st) {
  return e->sym_scan_pos != 0 && e->sym_scan_pos + sizeof(Elf64_Sym) >= symbolsEnd(st);
}

// A local alias the compiler made for a global function (GCC's ".localalias"
// under -fno-semantic-interposition): the global name is the one to show.
bool isLocalAlias(ObjFileEntry *e, uint64_t nameOff) {
  static char name[DPSTK_NAME_LEN];  // guarded by stackLock
  static const char kSuffix[] = ".localalias";
  const size_t k = sizeof(kSuffix) - 1;
  if (nameOff == kNoName || !ReadStringAtPos(e->obj_fp, name, nameOff, sizeof(name))) {
    return false;
  }
  size_t n = strlen(name);
  return n > k && strcmp(name + n - k, kSuffix) == 0;
}

// A global or weak function of the same extent as a local alias kept
// before it takes the alias's place.
void preferGlobal(ObjFileEntry *e, uint64_t start, uint64_t end, uint64_t nameOff) {
  PcRange *r;
  if (end > start && LookupPcRange(e->sym_ranges, start + 1, &r) && r->start == start && r->end == end &&
      r->value != nameOff && isLocalAlias(e, r->value)) {
    r->value = nameOff;
  }
}

// Scans the symbol table on from where the last scan stopped, remembering
// every function met, up to one that holds the address: 1 and its range, 0,
// or -1 when the table cannot be read. An address where a function starts
// may be the return address at the end of the one before it, so that case
// reads the rest of the table and takes the answer from the range list. A
// local alias found first scans on to the global function it stands for
// (local symbols come first in a symbol table).
int scanSymbols(ObjFileEntry *e, const Elf64_Shdr &st, uint64_t address, PcRange *hit) {
  *hit = PcRange{0, 0, kNoName};
  Elf64_Shdr strtab;
  if (!ReadSectionHeader(e->obj_fp, &e->obj_ehdr, st.sh_link, &strtab)) {
    DpStkTag("[ERROR I1744]");
    return -1;
  }
  if (strtab.sh_type != SHT_STRTAB) {
    DpStkTag("[ERROR I1747]");
    return -1;
  }
  const uint64_t esz = sizeof(Elf64_Sym);
  const uint64_t end = symbolsEnd(st);
  uint64_t pos = e->sym_scan_pos != 0 ? DpStkOffAdd(e->sym_scan_pos, esz) : st.sh_offset;
  int found = 0;
  bool aliasHit = false;
  uint64_t aliasStart = 0, aliasEnd = 0;
  for (; pos < end; pos = DpStkOffAdd(pos, esz)) {
    Elf64_Sym s;
    if (!ReadBytesAtPos(e->obj_fp, &s, pos, esz)) {
      DpStkTag("[ERROR I1767]");
      return -1;
    }
    e->sym_scan_pos = pos;
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0) {
      continue;
    }
    uint64_t nameOff = s.st_name < strtab.sh_size ? DpStkOffAdd(strtab.sh_offset, s.st_name) : kNoName;
    const uint64_t symEnd = s.st_value + s.st_size;
    const bool global = ELF64_ST_BIND(s.st_info) == STB_GLOBAL || ELF64_ST_BIND(s.st_info) == STB_WEAK;
    StorePcRange(&e->sym_ranges, s.st_value, symEnd, nameOff);
    if (global) {
      preferGlobal(e, s.st_value, symEnd, nameOff);
    }
    if (found == 0 && s.st_value <= address && address <= symEnd) {
      *hit = PcRange{s.st_value, symEnd, nameOff};
      found = 1;
      aliasHit = !global && isLocalAlias(e, nameOff);
      aliasStart = s.st_value;
      aliasEnd = symEnd;
      if (s.st_value != address && !aliasHit) {
        return 1;
      }
    } else if (aliasHit && global && s.st_value == aliasStart && symEnd == aliasEnd) {
      hit->value = nameOff;
      aliasHit = false;
      if (s.st_value != address) {
        return 1;
      }
    }
  }
  e->sym_scan_pos = end;  // the whole table is known now
  PcRange *r;
  if (LookupPcRange(e->sym_ranges, address, &r)) {
    *hit = *r;
    found = 1;
  }
  return found;
}

void demangle(char *name) {
  // Only C++ names: a plain C name such as "f" would read as a type.
  if (strncmp(name, "_Z", 2) != 0) {
    return;
  }
  int status = -1;
  char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    snprintf(name, DPSTK_NAME_LEN, "%s", d);
  }
  free(d);
}

void getFunctionName(void *address, uint64_t *start, char *name, char *srcpos, char *objpath,
                     int *sigreturn);

// Resolves one address into `frame`, with the loader's answer as fallback.
void resolveFrame(void *address) {
  Frame &f = frame;
  f.start = 0;
  f.sigreturn = 0;
  f.name[0] = f.srcpos[0] = f.objpath[0] = '\0';
  uint64_t start = 0;
  getFunctionName(address, &start, f.name, f.srcpos, f.objpath, &f.sigreturn);
  f.start = start;
  if (f.start == 0 || f.name[0] == '\0') {
    Dl_info info;
    if (dladdr(address, &info) != 0) {
      if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        snprintf(f.objpath, sizeof(f.objpath), "%s", info.dli_fname);
      }
      if (info.dli_sname != nullptr) {
        snprintf(f.name, sizeof(f.name), "%s", info.dli_sname);
      }
      f.start = reinterpret_cast<uint64_t>(info.dli_saddr);
    }
  }
}

// The pieces of a frame line; the count.
int composeFrame(void *address, bool newline, struct iovec *iov) {
  Frame &f = frame;
  int n = 0;
  auto piece = [&](const char *s) {
    size_t len = strlen(s);
    if (len != 0) {
      iov[n].iov_base = const_cast<char *>(s);
      iov[n].iov_len = len;
      n++;
    }
  };
  uint64_t a = reinterpret_cast<uint64_t>(address);
  snprintf(f.addr, sizeof(f.addr), newline ? "[0x%lx]\n" : "[0x%lx]", static_cast<unsigned long>(a));
  if (f.sigreturn || strcmp(f.name, "__restore_rt") == 0) {
    piece("<signal handler called> ");
    piece(f.addr);
    return n;
  }
  const char *slash = strrchr(f.objpath, '/');
  piece(slash != nullptr ? slash + 1 : f.objpath);
  piece(f.srcpos);
  piece(error_text);
  if (f.name[0] != '\0') {
    demangle(f.name);
    if (f.start <= a) {
      snprintf(f.offset, sizeof(f.offset), "+0x%lx)", static_cast<unsigned long>(a - f.start));
    } else {
      snprintf(f.offset, sizeof(f.offset), "-0x%lx)", static_cast<unsigned long>(f.start - a));
    }
    piece("(");
    piece(f.name);
    piece(f.offset);
  }
  piece(f.addr);
  return n;
}

void writeText(int fd, const char *text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t w = write(fd, text, len);
    if (w <= 0) {
      return;
    }
    text += w;
    len -= static_cast<size_t>(w);
  }
}

// Set while the thread resolves frames: a dump asked for from a signal
// handler that interrupted this very thread's dump must not wait for itself.
thread_local bool resolving;

class StackLock {
 public:
  StackLock() : held_(!resolving) {
    if (held_) {
      DpStkLock();
      resolving = true;
    }
  }
  ~StackLock() {
    if (held_) {
      resolving = false;
      DpStkUnlock();
    }
  }
  bool held() const { return held_; }
  StackLock(const StackLock &) = delete;
  StackLock &operator=(const StackLock &) = delete;

 private:
  bool held_;
};

}  // namespace

void DpStkLock(void) { pthread_mutex_lock(&stackLock); }
void DpStkUnlock(void) { pthread_mutex_unlock(&stackLock); }

__attribute__((noinline)) int LinStackBacktrace(void **addrs, int max, int fd) {
  (void)fd;  // no guard handler that could fail and report
  if (addrs == nullptr || max <= 0) {
    return 0;
  }
  Capture c = {addrs, max, 0};
  _Unwind_Backtrace(captureFrame, &c);
  // The outermost frame of a thread may come back as address 0.
  while (c.count > 1 && c.addrs[c.count - 1] == nullptr) {
    c.count--;
  }
  // Keep this frame a frame of its own (no tail call into the unwinder).
  __asm__ __volatile__("" ::: "memory");
  return c.count;
}

namespace {

// The lookup of an object-relative address in an open entry.
void lookUpInObj(ObjFileEntry *e, uint64_t base, uint64_t address, uint64_t *start, char *name, char *srcpos,
                 int *sigreturn) {
  const Elf64_Shdr &st = e->symtab.sh_size != 0 ? e->symtab : e->dynsym;
  PcRange hit = {0, 0, 0}, *r;
  int found = 0;
  const bool scannable = st.sh_entsize == sizeof(Elf64_Sym) && st.sh_size >= st.sh_entsize &&
                         st.sh_link < e->obj_ehdr.e_shnum;
  if (LookupPcRange(e->sym_ranges, address, &r)) {
    hit = *r;
    found = 1;
  }
  // Scan on when nothing holds the address, when the range found starts at
  // it and the table still has functions that could end there, or when it
  // is a local alias an earlier scan read past without reaching its global.
  if (scannable && !scanDone(e, st) && (found == 0 || hit.start == address || isLocalAlias(e, hit.value))) {
    PcRange more;
    int f = scanSymbols(e, st, address, &more);
    if (f != 0 || found == 0) {
      found = f;
      hit = more;
    }
  }
  if (found == 0) {
    DpStkTag("[T]");
  } else if (found == 1) {
    *start = base + hit.start;
    if (hit.value == kNoName) {
      name[0] = '\0';
      DpStkTag("[ERROR D1791]");
    } else if (!ReadStringAtPos(e->obj_fp, name, hit.value, DPSTK_NAME_LEN)) {
      name[0] = '\0';
      DpStkTag("[R]");
    } else if (e->parse_state == OBJ_LINES_IN_DEBUG) {
      GetLineNumber(address, e, e->dbg_fp, &e->dbg_ehdr, &e->dbg_shstr, srcpos);
    } else if (e->parse_state == OBJ_LINES_IN_OBJECT) {
      GetLineNumber(address, e, e->obj_fp, &e->obj_ehdr, &e->obj_shstr, srcpos);
    }
  }
  if (sigreturn != nullptr &&
      (strcmp(name, "__restore_rt") == 0 || (name[0] == '\0' && IsSigReturnAt(e, address)))) {
    *sigreturn = 1;
  }
}

// ---- frames of loaded objects ----------------------------------------------------

// What a frame resolved to, relative to its object.
struct Resolved {
  bool hasStart;
  uint64_t start;
  int sigreturn;
  std::string name, srcpos, tag;
};

// The frames resolved in one object while it stays loaded, and the tag its
// opening left.
struct FrameMemo {
  char openTag[DPSTK_ERROR_TEXT_LEN];
  std::unordered_map<uint64_t, Resolved> frames;
};

constexpr size_t kMemoFrames = 4096;  // per object; emptied when full

void freeMemo(void *memo) { delete static_cast<FrameMemo *>(memo); }

// The loader's counts of objects loaded and unloaded: while they stay, every
// object mapped is the one last read, and the entries stay open.
struct LoadCounts {
  unsigned long long adds, subs;
  bool operator==(const LoadCounts &) const = default;
};

LoadCounts loadCounts() {
  LoadCounts c{0, 0};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t size, void *data) {
        if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
          *static_cast<LoadCounts *>(data) = LoadCounts{info->dlpi_adds, info->dlpi_subs};
        }
        return 1;
      },
      &c);
  return c;
}

LoadCounts seenLoads;

// The open entry of a loaded object: found without a system call while no
// object was loaded or unloaded since; else opened by its path (an object
// replaced on disk and loaded again is read anew) with an empty memo.
ObjFileEntry *heldObj(const char *path) {
  const LoadCounts now = loadCounts();
  if (!(now == seenLoads)) {
    for (int i = 0; i < num_obj_files; i++) {
      CloseObj(&objfile_list[i]);
    }
    seenLoads = now;
  }
  for (int i = 0; i < num_obj_files; i++) {
    ObjFileEntry *o = &objfile_list[i];
    if ((o->open_state == OBJ_OPEN || o->open_state == OBJ_OPEN_DEBUG) && o->frames != nullptr &&
        strcmp(o->path, path) == 0) {
      memcpy(error_text, static_cast<FrameMemo *>(o->frames)->openTag, sizeof(error_text));
      return o;
    }
  }
  ObjFileEntry *e = OpenObj(path, nullptr);
  if (e == nullptr) {
    return nullptr;
  }
  if (e->frames == nullptr) {
    e->frames = new FrameMemo;
    e->free_frames = freeMemo;
  }
  FrameMemo *m = static_cast<FrameMemo *>(e->frames);
  m->frames.clear();  // the files may have changed while the entry was closed
  memcpy(m->openTag, error_text, sizeof(m->openTag));
  return e;
}

// A frame in a loaded object, from the memo when it was resolved before.
void lookUpFrame(const char *path, uint64_t base, uint64_t address, uint64_t *start, char *name, char *srcpos,
                 int *sigreturn) {
  ObjFileEntry *e = heldObj(path);
  if (e == nullptr) {
    return;
  }
  FrameMemo *m = static_cast<FrameMemo *>(e->frames);
  auto it = m->frames.find(address);
  if (it == m->frames.end()) {
    int sig = 0;
    *start = 0;
    lookUpInObj(e, base, address, start, name, srcpos, &sig);
    if (m->frames.size() >= kMemoFrames) {
      m->frames.clear();
    }
    it = m->frames.emplace(address, Resolved{*start != 0, *start - base, sig, name, srcpos, error_text}).first;
  }
  const Resolved &r = it->second;
  if (r.hasStart) {
    *start = base + r.start;
  }
  snprintf(name, DPSTK_NAME_LEN, "%s", r.name.c_str());
  snprintf(srcpos, DPSTK_SRCPOS_LEN, "%s", r.srcpos.c_str());
  snprintf(error_text, sizeof(error_text), "%s", r.tag.c_str());
  if (sigreturn != nullptr && r.sigreturn) {
    *sigreturn = 1;
  }
}

}  // namespace

void GetFunctionNameInObj(const char *path, uint64_t base, uint64_t address, uint64_t *start,
                          char *name, char *srcpos, int *sigreturn) {
  ObjFileEntry *e = OpenObj(path, nullptr);
  if (e == nullptr) {
    return;
  }
  lookUpInObj(e, base, address, start, name, srcpos, sigreturn);
  CloseObj(e);
}

namespace {

void getFunctionName(void *address, uint64_t *start, char *name, char *srcpos, char *objpath,
                     int *sigreturn) {
  error_text[0] = '\0';
  if (name == nullptr || srcpos == nullptr) {
    return;
  }
  name[0] = '\0';
  srcpos[0] = '\0';
  if (objpath != nullptr) {
    objpath[0] = '\0';
  }
  if (start == nullptr) {
    return;
  }
  *start = 0;
  Dl_info info;
  struct link_map *lm = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP) == 0) {
    return;
  }
  const bool named = info.dli_fname != nullptr && info.dli_fname[0] != '\0';
  if (named && objpath != nullptr) {
    snprintf(objpath, DPSTK_PATH_LEN, "%s", info.dli_fname);
  }
  // Symbols of a position-independent object are relative to its load bias,
  // the main program's included; a fixed-address program has bias 0.
  const uint64_t base = lm != nullptr ? lm->l_addr : reinterpret_cast<uint64_t>(info.dli_fbase);
  const bool main = !named || (lm != nullptr ? (lm->l_name == nullptr || lm->l_name[0] == '\0')
                                             : isMainProgram(info.dli_fname));
  if (!named && info.dli_sname != nullptr) {
    snprintf(name, DPSTK_NAME_LEN, "%s", info.dli_sname);
  }
  lookUpFrame(main ? kMainProgram : info.dli_fname, base, reinterpret_cast<uint64_t>(address) - base, start, name,
              srcpos, sigreturn);
}

}  // namespace

void GetFunctionName(void *address, uint64_t *start, char *name, char *srcpos, char *objpath) {
  getFunctionName(address, start, name, srcpos, objpath, nullptr);
}

int LinStack(FILE *fp) {
  if (fp == nullptr) {
    fp = stderr;
  }
  // What the stream holds goes out before the frames written past it.
  fflush(fp);
  const int fd = fileno(fp);
  void *addrs[LINSTACK_MAX_FRAMES];
  const int n = LinStackBacktrace(addrs, LINSTACK_MAX_FRAMES, fd);
  StackLock lock;
  if (!lock.held()) {
    writeText(fd, "warning: C-STACK not possible inside a C-STACK\n");
    return -1;
  }
  for (int i = 0; i + 1 < n; i++) {
    resolveFrame(addrs[i]);
    struct iovec iov[8];
    int cnt = composeFrame(addrs[i], true, iov);
    if (writev(fd, iov, cnt) < 0) {
      writeText(fd, "warning: writev error\n");
      return -1;
    }
  }
  if (n == LINSTACK_MAX_FRAMES) {
    writeText(fd, "warning: C-STACK truncated\n");
  }
  return 0;
}

int LinStackDump(void **addrs, int *count) {
  if (count == nullptr) {
    return -1;
  }
  int n = addrs != nullptr && *count > 0 ? LinStackBacktrace(addrs, *count, -1) : 0;
  if (n == 0) {
    *count = 0;
    return -1;
  }
  *count = n - 1;
  return 0;
}

int LinStackSymbol(void *address, char *buf, int length) {
  if (buf == nullptr || length < 1) {
    return 0;
  }
  StackLock lock;
  if (!lock.held()) {
    buf[0] = '\0';
    return 0;
  }
  resolveFrame(address);
  struct iovec iov[8];
  int cnt = composeFrame(address, false, iov);
  size_t room = static_cast<size_t>(length) - 1, used = 0;
  for (int i = 0; i < cnt && used < room; i++) {
    size_t k = iov[i].iov_len < room - used ? iov[i].iov_len : room - used;
    memcpy(buf + used, iov[i].iov_base, k);
    used += k;
  }
  buf[used] = '\0';
  return 0;
}
