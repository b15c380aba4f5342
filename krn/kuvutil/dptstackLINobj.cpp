// Object file cache, ELF reading and address range lists of the stack reader.
#include "krn/kuvutil/dptstackLINobj.h"

#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "flat/kuvcoding.h"
#include "krn/ha/haxxcrc32.h"

// Holds the last tag set by DpStkTag. acceptDebugFile and IsSigReturnAt save and restore it around
// their probes, so a candidate that fails a check does not replace a tag set earlier.
char error_text[DPSTK_ERROR_TEXT_LEN];
// A fixed cache of which the first num_obj_files entries are in use. OpenObj reuses the last slot
// once every slot has been taken.
ObjFileEntry objfile_list[OBJ_FILE_CACHE_SIZE];
int num_obj_files;
// Counters: parseObject counts each full parse of an object, and acceptDebugFile counts each debug
// file it checks rather than takes straight away.
ObjCacheStats obj_cache_stats;

namespace {

// The largest offset that fits a signed off_t. DpStkOffAdd saturates here, and the readers refuse
// offsets above it, so a pread offset never turns negative.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
// Where separate debug files of installed objects live.
constexpr const char kGlobalDebugDir[] = "/usr/lib/debug";

// Identifies the open file by device, inode, size and modification time in nanoseconds. For
// example, 5 s and 20 ns give 5000000020. OpenObj uses it to tell whether the file at a path is
// still the one it parsed, and acceptDebugFile to tell whether a debug file is the one already
// accepted.
bool fileId(FILE *fp, ObjFileId *id) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) {
    return false;
  }
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// All four fields must match, so a file rewritten in place that changes size or mtime counts as
// another file.
bool sameId(const ObjFileId &a, const ObjFileId &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// Joins the parts into out: false (and out empty) when they do not fit.
bool joinPath(char (&out)[DPSTK_PATH_LEN], std::initializer_list<std::string_view> parts) {
  // n counts the bytes copied so far, and the test p.size() >= sizeof(out) - n keeps one byte free
  // for the terminator. Take a 10-byte buffer with "abcd" then "efghi": n is 4, then 5 < 6 fits,
  // giving n = 9 and a terminator at 9. A sixth byte in the second part would fail the join.
  size_t n = 0;
  for (std::string_view p : parts) {
    if (p.size() >= sizeof(out) - n) {
      out[0] = '\0';
      return false;
    }
    memcpy(out + n, p.data(), p.size());
    n += p.size();
  }
  out[n] = '\0';
  return true;
}

// Sections whose names the walkers look at.
bool isNamedKind(const Elf64_Shdr &sh) { return sh.sh_type == SHT_PROGBITS || sh.sh_type == SHT_NOTE; }

}  // namespace

// Copies at most DPSTK_ERROR_TEXT_LEN - 1 characters, so a longer tag is cut short, and the text
// is always terminated.
void DpStkTag(const char *tag) {
  size_t n = strnlen(tag, DPSTK_ERROR_TEXT_LEN - 1);
  memcpy(error_text, tag, n);
  error_text[n] = '\0';
}

// A saturating sum. When a is already past the limit, or the sum would pass it, the result is
// kMaxOffset instead of wrapping round to a small offset that would read the wrong bytes. For
// example, (kMaxOffset - 2) + 5 gives kMaxOffset.
uint64_t DpStkOffAdd(uint64_t a, uint64_t b) {
  return (a > kMaxOffset || b > kMaxOffset - a) ? kMaxOffset : a + b;
}

// ---- positioned reads ----------------------------------------------------------
//
// A seek on a standard stream costs a system call every time, and the DWARF
// reader goes byte by byte; so the streams of the cached objects get a read
// window each, and every read goes by position (pread), never through the
// stream's own buffer or position.

namespace {

// Reads larger than a quarter of this, 4096 bytes, skip the window and go straight to the file.
constexpr size_t kWindowSize = 16384;

// One window per stream: data holds len bytes copied from file offset start, and a len of 0 means
// the window holds nothing.
struct ReadWindow {
  FILE *fp;
  uint64_t start;
  size_t len;
  unsigned char data[kWindowSize];
};
// At most four streams are windowed at once. The static array starts zeroed, so every slot starts
// free. A stream that finds no free slot is read straight from the file.
ReadWindow windows[4];

// A linear search. Called with nullptr, it finds a free slot.
ReadWindow *windowOf(FILE *fp) {
  for (ReadWindow &w : windows) {
    if (w.fp == fp) {
      return &w;
    }
  }
  return nullptr;
}

// Up to n bytes at off straight from the file: the count, or -1.
ssize_t readRaw(FILE *fp, uint64_t off, void *buf, size_t n) {
  // pread may return fewer bytes than asked, so the loop goes on until n bytes, end of file (r ==
  // 0) or an error. EINTR is retried. It stops once the offset would pass kMaxOffset. An error
  // returns -1 even after a partial read.
  int fd = fileno(fp);
  size_t done = 0;
  while (done < n) {
    if (off + done > kMaxOffset) {
      break;
    }
    ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return -1;
    }
    if (r == 0) {
      break;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Reuses the stream's slot if it already has one, else takes a free slot. When none is free the
// stream stays unwindowed and DpStkReadAt reads it straight from the file.
void DpStkAttachWindow(FILE *fp) {
  if (fp == nullptr) {
    return;
  }
  ReadWindow *w = windowOf(fp);
  if (w == nullptr) {
    w = windowOf(nullptr);
  }
  if (w != nullptr) {
    w->fp = fp;
    w->len = 0;  // a stream newly opened holds nothing yet
  }
}

// Frees the slot for other streams, so that a later stream with the same pointer value does not
// find the old bytes.
void DpStkDetachWindow(FILE *fp) {
  ReadWindow *w = fp != nullptr ? windowOf(fp) : nullptr;
  if (w != nullptr) {
    w->fp = nullptr;
    w->len = 0;
  }
}

// The way the cache closes its streams: the window is released before fclose. A null stream is
// ignored.
void DpStkClose(FILE *fp) {
  if (fp != nullptr) {
    DpStkDetachWindow(fp);
    fclose(fp);
  }
}

// Returns the count copied, which can be less than n near end of file, or -1 on an error or an
// offset past the limit.
int64_t DpStkReadAt(FILE *fp, uint64_t offset, void *buf, size_t n) {
  if (offset > kMaxOffset) {
    return -1;
  }
  ReadWindow *w = windowOf(fp);
  if (w == nullptr || n > kWindowSize / 4) {
    return readRaw(fp, offset, buf, n);
  }
  // Refills when the wanted bytes do not lie wholly inside the window. Testing offset < start
  // first keeps the subtraction from wrapping. Example: start 1000 and len 16384, with 8 bytes
  // wanted at 17380: 17380 - 1000 + 8 = 16388 > 16384, so 16384 bytes are reloaded from 17380.
  if (offset < w->start || offset - w->start + n > w->len) {
    ssize_t r = readRaw(fp, offset, w->data, kWindowSize);
    if (r < 0) {
      w->len = 0;
      return -1;
    }
    w->start = offset;
    w->len = static_cast<size_t>(r);
  }
  // At or past end of file the refill holds 0 bytes, so avail and the result are 0.
  size_t avail = w->len - static_cast<size_t>(offset - w->start);
  size_t k = n < avail ? n : avail;
  memcpy(buf, w->data + (offset - w->start), k);
  return static_cast<int64_t>(k);
}

// Returns the byte 0..255, or -1 at end of file or on a read error. -2 is returned only for an
// offset past kMaxOffset.
int DpStkByteAt(FILE *fp, uint64_t offset) {
  unsigned char c;
  int64_t r = DpStkReadAt(fp, offset, &c, 1);
  return r == 1 ? c : (r < 0 && offset > kMaxOffset ? -2 : -1);
}

// Reads the section headers in index order and calls fn with each header and its name. Only
// PROGBITS and NOTE sections get their name read; the others are passed an empty name. The walk
// stops at the first failure and returns 0, tagging headerTag only when it is non-null. With
// e_shnum 0 nothing is called and the result is 1.
int DpStkWalkSections(FILE *fp, const Elf64_Ehdr *ehdr, const Elf64_Shdr *shstr,
                      const char *headerTag, const char *nameTag, DpStkSectionFn fn, void *context) {
  char name[1024];
  for (uint64_t i = 0; i < ehdr->e_shnum; i++) {
    Elf64_Shdr sh;
    if (!ReadSectionHeader(fp, ehdr, i, &sh)) {
      if (headerTag != nullptr) {
        DpStkTag(headerTag);
      }
      return 0;
    }
    name[0] = '\0';
    if (isNamedKind(sh) && !ReadSectionName(fp, shstr, &sh, name, sizeof(name))) {
      DpStkTag(nameTag);
      return 0;
    }
    fn(context, &sh, name);
  }
  return 1;
}

// ---- readers ------------------------------------------------------------------

int ReadBytesAtPos(FILE *fp, void *buf, uint64_t offset, uint64_t length) {
  // Succeeds only when exactly length bytes arrive, so a short read at end of file fails with
  // I708. A length of 0 succeeds without reading.
  if (offset > kMaxOffset) {
    DpStkTag("[ERROR I707]");
    return 0;
  }
  if (length != 0 && DpStkReadAt(fp, offset, buf, length) != static_cast<int64_t>(length)) {
    DpStkTag("[ERROR I708]");
    return 0;
  }
  return 1;
}

// Reads byte by byte up to the terminator. It returns 1 at the terminator, 0 at end of file or on
// error, and 2 when size - 1 characters fill buf first. buf is terminated in every case and count
// excludes the terminator. For example, size 4 over "abcdef" gives "abc" and 2.
int DpStkReadString(FILE *fp, uint64_t offset, char *buf, int size, int *count) {
  int n = 0, rc = 2;
  while (n < size - 1) {
    int c = DpStkByteAt(fp, offset + static_cast<uint64_t>(n));
    if (c <= 0) {
      rc = c == 0 ? 1 : 0;
      break;
    }
    buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  if (count != nullptr) {
    *count = n;
  }
  return rc;
}

// Buffers under 2 bytes succeed without reading. Both a terminated and a truncated string return
// 1; 0 means end of file or an error came before the terminator.
int ReadStringAtPos(FILE *fp, char *buf, uint64_t offset, int size) {
  if (size < 2) {
    if (size == 1) {
      buf[0] = '\0';
    }
    return 1;
  }
  if (offset > kMaxOffset) {
    buf[0] = '\0';
    return 0;
  }
  return DpStkReadString(fp, offset, buf, size, nullptr) != 0;
}

int ReadSectionHeader(FILE *fp, const Elf64_Ehdr *ehdr, uint64_t index, Elf64_Shdr *shdr) {
  // The header lies at e_shoff + index * e_shentsize, with the sum saturated. For example, 0x1000
  // + 3 * 64 = 0x10c0. ReadElfHeader has already required e_shentsize to equal sizeof(Elf64_Shdr).
  uint64_t off = DpStkOffAdd(ehdr->e_shoff, index * ehdr->e_shentsize);
  return ReadBytesAtPos(fp, shdr, off, sizeof(*shdr));
}

int ReadSectionName(FILE *fp, const Elf64_Shdr *shstr, const Elf64_Shdr *shdr, char *buf, int size) {
  buf[0] = '\0';
  // With no name table, or a name offset outside it, the name is empty and the result is success,
  // so callers see a section that matches no name.
  if (shstr->sh_size == 0 || shdr->sh_name >= shstr->sh_size) {
    return 1;
  }
  return ReadStringAtPos(fp, buf, DpStkOffAdd(shstr->sh_offset, shdr->sh_name), size);
}

// On success the caller owns *buf and must free it. Empty sections and those over
// DPSTK_MAX_NOTE_SIZE fail, leaving *buf null and *len 0.
int ReadSmallSection(FILE *fp, const Elf64_Shdr *shdr, unsigned char **buf, uint64_t *len) {
  *buf = nullptr;
  *len = 0;
  if (shdr->sh_size == 0 || shdr->sh_size > DPSTK_MAX_NOTE_SIZE) {
    return 0;
  }
  unsigned char *p = static_cast<unsigned char *>(malloc(shdr->sh_size));
  if (p == nullptr) {
    return 0;
  }
  if (!ReadBytesAtPos(fp, p, shdr->sh_offset, shdr->sh_size)) {
    free(p);
    return 0;
  }
  *buf = p;
  *len = shdr->sh_size;
  return 1;
}

// A file that is not ELF returns 0 without a tag. When e_shstrndx is 0 or out of range, shstr
// stays zeroed and the result is 1, so every section name reads empty. Otherwise 1 only when the
// table is a non-empty SHT_STRTAB.
int ReadElfHeader(FILE *fp, Elf64_Ehdr *ehdr, Elf64_Shdr *shstr) {
  memset(shstr, 0, sizeof(*shstr));
  if (!ReadBytesAtPos(fp, ehdr, 0, sizeof(*ehdr))) {
    DpStkTag("[ERROR I798]");
    return 0;
  }
  if (memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0) {
    return 0;
  }
  // The process maps only 64-bit little-endian objects; anything else would be
  // misread, and section headers of another size cannot be walked.
  if (ehdr->e_ident[EI_CLASS] != ELFCLASS64 || ehdr->e_ident[EI_DATA] != ELFDATA2LSB ||
      (ehdr->e_shnum != 0 && ehdr->e_shentsize != sizeof(Elf64_Shdr))) {
    return 0;
  }
  if (ehdr->e_shstrndx == 0 || ehdr->e_shstrndx >= ehdr->e_shnum) {
    return 1;
  }
  if (!ReadSectionHeader(fp, ehdr, ehdr->e_shstrndx, shstr)) {
    DpStkTag("[ERROR I812]");
    memset(shstr, 0, sizeof(*shstr));
    return 0;
  }
  return shstr->sh_type == SHT_STRTAB && shstr->sh_size != 0;
}

// ---- the cache ----------------------------------------------------------------

namespace {

// Reads the object's header and name table, then one walk keeps the symbol tables, the debug link
// and the build-id note; a repeated kind keeps the later header. A header read failure is left
// untagged (headerTag is nullptr).
bool parseObject(ObjFileEntry *e) {
  obj_cache_stats.parses++;
  if (!ReadElfHeader(e->obj_fp, &e->obj_ehdr, &e->obj_shstr)) {
    return false;
  }
  auto keep = [](void *ctx, const Elf64_Shdr *sh, const char *name) {
    ObjFileEntry *o = static_cast<ObjFileEntry *>(ctx);
    if (sh->sh_type == SHT_SYMTAB) {
      o->symtab = *sh;
    } else if (sh->sh_type == SHT_DYNSYM) {
      o->dynsym = *sh;
    } else if (strcmp(name, ".gnu_debuglink") == 0) {
      o->debuglink = *sh;
    } else if (strcmp(name, ".note.gnu.build-id") == 0) {
      o->obj_buildid = *sh;
    }
  };
  return DpStkWalkSections(e->obj_fp, &e->obj_ehdr, &e->obj_shstr, nullptr, "[ERROR I1198]", keep, e);
}

// Forgets what was learnt from the line file (another debug file came in).
void forgetLines(ObjFileEntry *e) {
  // Offsets learnt from one line file mean nothing in another, so the unit ranges, gaps, scan
  // position and line sections are reset. The object's own sections and sym_ranges are kept.
  e->line_sections_found = 0;
  memset(&e->line_buildid, 0, sizeof(e->line_buildid));
  memset(&e->debug_info, 0, sizeof(e->debug_info));
  memset(&e->debug_line, 0, sizeof(e->debug_line));
  memset(&e->debug_str, 0, sizeof(e->debug_str));
  memset(&e->debug_abbrev, 0, sizeof(e->debug_abbrev));
  memset(&e->debug_ranges, 0, sizeof(e->debug_ranges));
  free(e->line_build_id);
  e->line_build_id = nullptr;
  e->line_build_id_len = 0;
  e->no_line_info = 0;
  e->next_unit_offset = 0;
  e->next_unit_index = 0;
  e->all_units_scanned = 0;
  CleanPcRangeList(e->unit_ranges);
  e->unit_ranges = nullptr;
  CleanPcRangeGaps(e->gaps);
  e->gaps = nullptr;
}

// Same build id as the object: the candidate is its debug file.
bool buildIdMatches(ObjFileEntry *e, FILE *fp) {
  // False when the object has no build id loaded, which leaves only the checksum to accept a
  // candidate. Otherwise the candidate's build-id note must match byte for byte and in length.
  Elf64_Ehdr eh;
  Elf64_Shdr shstr;
  if (e->obj_build_id == nullptr || !ReadElfHeader(fp, &eh, &shstr)) {
    return false;
  }
  Elf64_Shdr note{};
  auto keep = [](void *ctx, const Elf64_Shdr *sh, const char *name) {
    if (strcmp(name, ".note.gnu.build-id") == 0) {
      *static_cast<Elf64_Shdr *>(ctx) = *sh;
    }
  };
  if (!DpStkWalkSections(fp, &eh, &shstr, nullptr, "[ERROR I1198]", keep, &note)) {
    return false;
  }
  unsigned char *id = nullptr;
  uint64_t len = 0;
  // The short-circuit may skip the read; id is still freed, and free of nullptr does nothing.
  bool same = note.sh_size != 0 && ReadSmallSection(fp, &note, &id, &len) &&
              len == e->obj_build_id_len && memcmp(id, e->obj_build_id, len) == 0;
  free(id);
  return same;
}

// A debug file is taken only when its checksum or its build id says that it
// belongs to the object: a file planted beside it is not parsed as ours.
bool acceptDebugFile(ObjFileEntry *e, FILE *fp, const char *path, bool haveCrc, uint32_t crc) {
  // When both the path and the file identity match the debug file accepted before, it is taken
  // with no checks and the learnt line state is kept. Otherwise the build id is tried first, then
  // a checksum of the whole file when the debug link carries one.
  ObjFileId id;
  if (!fileId(fp, &id)) {
    return false;
  }
  if (strcmp(path, e->dbg_path) == 0 && sameId(id, e->dbg_id)) {
    return true;
  }
  obj_cache_stats.debug_checks++;
  char saved[DPSTK_ERROR_TEXT_LEN];
  memcpy(saved, error_text, sizeof(saved));
  bool ok = buildIdMatches(e, fp);
  uint32_t got = 0;
  if (!ok && haveCrc) {
    ok = DpStkFileCrc32(fp, &got) && got == crc;
  }
  memcpy(error_text, saved, sizeof(saved));
  if (!ok) {
    return false;
  }
  // A different or changed debug file: the earlier line state is dropped before its identity and
  // path are recorded.
  forgetLines(e);
  e->dbg_id = id;
  joinPath(e->dbg_path, {path});
  return true;
}

// Finds and opens the debug file named by the object's debug link:
// 1 done (parse state 1 or 3), 0 the entry cannot be used.
bool openDebugFile(ObjFileEntry *e) {
  // Returns true even when no debug file is found. The entry then stays OBJ_OPEN with a tag of [R]
  // or [S]. It returns false only when the object's build-id note cannot be read, after the entry
  // is closed.
  DpStkClose(e->dbg_fp);  // left open by a lookup that did not close the entry
  e->dbg_fp = nullptr;
  e->open_state = OBJ_OPEN;
  char name[1024];
  if (!ReadStringAtPos(e->obj_fp, name, e->debuglink.sh_offset, sizeof(name))) {
    DpStkTag("[R]");
    return true;
  }
  // The checksum follows the name, padded to four bytes.
  size_t crcOff = (strlen(name) + 1 + 3) & ~static_cast<size_t>(3);
  // Example: a 9-character name plus its terminator is 10 bytes, padded to 12, so the checksum is
  // bytes 12..15 and needs sh_size of at least 16.
  uint32_t crc = 0;
  bool haveCrc = crcOff + 4 <= e->debuglink.sh_size &&
                 ReadBytesAtPos(e->obj_fp, &crc, DpStkOffAdd(e->debuglink.sh_offset, crcOff), 4);
  // The object's build id is read once and kept for every later search.
  if (e->obj_buildid.sh_size != 0 && e->obj_build_id == nullptr &&
      !ReadSmallSection(e->obj_fp, &e->obj_buildid, &e->obj_build_id, &e->obj_build_id_len)) {
    DpStkTag("[ERROR I1259]");
    CloseObj(e);
    return false;
  }
  // The name is a bare file name; one that walks elsewhere is refused.
  char self[DPSTK_PATH_LEN];
  // realpath places the candidates beside the real file rather than beside a link to it. It also
  // gives self, so a link that names the object itself is skipped.
  if (name[0] == '\0' || strchr(name, '/') != nullptr || realpath(e->path, self) == nullptr) {
    DpStkTag("[S]");
    return true;
  }
  // realpath gives an absolute path, so a slash is found. For example, self "/x/lib/a.so" and name
  // "a.debug" give "/x/lib/a.debug", "/x/lib/.debug/a.debug" and "/usr/lib/debug/x/lib/a.debug".
  std::string_view dir(self, static_cast<size_t>(strrchr(self, '/') - self));
  char cand[3][DPSTK_PATH_LEN];
  bool fits[3] = {
      joinPath(cand[0], {dir, "/", name}),
      joinPath(cand[1], {dir, "/.debug/", name}),
      joinPath(cand[2], {kGlobalDebugDir, dir, "/", name}),
  };
  // Candidates are tried in that order and the first one accepted wins. Each rejected one is
  // closed, which frees its window.
  for (int i = 0; i < 3; i++) {
    const char *c = cand[i];
    if (!fits[i] || strcmp(c, self) == 0) {
      continue;
    }
    FILE *fp = fopen(c, "re");
    if (fp == nullptr) {
      continue;
    }
    // The window is attached first because the checks read the candidate.
    DpStkAttachWindow(fp);
    if (acceptDebugFile(e, fp, c, haveCrc, crc)) {
      e->dbg_fp = fp;
      break;
    }
    DpStkClose(fp);
  }
  if (e->dbg_fp == nullptr) {
    DpStkTag("[S]");
    return true;
  }
  // Set before the header read and put back to OBJ_OPEN if that read fails.
  e->open_state = OBJ_OPEN_DEBUG;
  if (!ReadElfHeader(e->dbg_fp, &e->dbg_ehdr, &e->dbg_shstr)) {
    DpStkTag("[S]");
    DpStkClose(e->dbg_fp);
    e->dbg_fp = nullptr;
    e->open_state = OBJ_OPEN;
    return true;
  }
  // Lines come from the debug file only once its header and name table have been read.
  e->parse_state = OBJ_LINES_IN_DEBUG;
  return true;
}

}  // namespace

// Finds the entry by path, skipping any being cleaned, else takes the next slot. When the cache is
// full it evicts the last slot, so the earlier entries stay. Returns null for an empty or
// over-long path, or when opening, fstat, parsing or reading the build id fails.
ObjFileEntry *OpenObj(const char *path, const char **holder) {
  (void)holder;  // the object's directory comes from the file itself
  if (path == nullptr || path[0] == '\0' || strlen(path) >= DPSTK_PATH_LEN) {
    return nullptr;
  }
  ObjFileEntry *e = nullptr;
  for (int i = 0; i < num_obj_files; i++) {
    if (objfile_list[i].open_state != OBJ_CLEANING && strcmp(objfile_list[i].path, path) == 0) {
      e = &objfile_list[i];
      break;
    }
  }
  if (e == nullptr) {
    if (num_obj_files < OBJ_FILE_CACHE_SIZE) {
      e = &objfile_list[num_obj_files++];
    } else {
      e = &objfile_list[OBJ_FILE_CACHE_SIZE - 1];
      CloseObj(e);
      CleanObj(e);
    }
    // Cannot fail here, since the length was checked above.
    joinPath(e->path, {path});
  }
  if (e->open_state == OBJ_CLOSED) {
    e->obj_fp = fopen(path, "re");
    if (e->obj_fp == nullptr) {
      return nullptr;
    }
    DpStkAttachWindow(e->obj_fp);
    e->open_state = OBJ_OPEN;
  }
  ObjFileId id;
  if (!fileId(e->obj_fp, &id)) {
    CloseObj(e);
    return nullptr;
  }
  // Only a parsed entry is compared, since obj_id is set only after a successful parse.
  if (e->parse_state != OBJ_NOT_PARSED && !sameId(id, e->obj_id)) {
    // Another file now stands at the path: what was learnt is stale.
    FILE *fp = e->obj_fp;
    // The stream is taken out of the entry so that CleanObj's close and wipe leave it open; its
    // window stays attached.
    e->obj_fp = nullptr;
    e->open_state = OBJ_CLOSED;
    CleanObj(e);
    // The wipe cleared the path, so it is written again.
    joinPath(e->path, {path});
    e->obj_fp = fp;
    e->open_state = OBJ_OPEN;
  }
  if (e->parse_state == OBJ_NOT_PARSED) {
    if (!parseObject(e)) {
      CloseObj(e);
      return nullptr;
    }
    e->obj_id = id;
    e->parse_state = OBJ_NO_LINES;
  }
  // With no debug link, the object itself is the line file.
  if (e->debuglink.sh_size == 0) {
    e->parse_state = OBJ_LINES_IN_OBJECT;
    return e;
  }
  // Each open repeats the search, but acceptDebugFile takes the same unchanged debug file without
  // rechecking, so its line state survives.
  e->parse_state = OBJ_NO_LINES;
  return openDebugFile(e) ? e : nullptr;
}

// Closes both streams but keeps everything parsed, so a later OpenObj can reuse it once fileId
// shows the same file. It does nothing on an entry being cleaned.
void CloseObj(ObjFileEntry *e) {
  if (e->open_state == OBJ_CLEANING) {
    return;
  }
  DpStkClose(e->dbg_fp);
  e->dbg_fp = nullptr;
  DpStkClose(e->obj_fp);
  e->obj_fp = nullptr;
  e->open_state = OBJ_CLOSED;
}

// Frees all the memory the entry owns, using the stored free functions for frames and line
// programs, then zeroes it, path included. The entry ends OBJ_CLOSED like an unused slot. While
// the freeing runs, OBJ_CLEANING makes OpenObj skip it and makes further calls to CloseObj and
// CleanObj do nothing.
void CleanObj(ObjFileEntry *e) {
  if (e->open_state == OBJ_CLEANING) {
    return;
  }
  CloseObj(e);
  e->open_state = OBJ_CLEANING;
  free(e->obj_build_id);
  free(e->line_build_id);
  CleanPcRangeList(e->sym_ranges);
  CleanPcRangeList(e->unit_ranges);
  CleanPcRangeGaps(e->gaps);
  if (e->free_frames != nullptr) {
    e->free_frames(e->frames);
  }
  if (e->free_line_programs != nullptr) {
    e->free_line_programs(e->line_programs);
  }
  memset(static_cast<void *>(e), 0, sizeof(*e));
  e->open_state = OBJ_CLOSED;
}

// Cleans every entry in use, closing its streams, and empties the cache.
void ObjCacheReset(void) {
  for (int i = 0; i < num_obj_files; i++) {
    CleanObj(&objfile_list[i]);
  }
  num_obj_files = 0;
}

// Only x86-64 objects are checked. The first PT_LOAD segment whose file bytes hold the address is
// compared with kCode; the error text is preserved across the probe.
int IsSigReturnAt(ObjFileEntry *e, uint64_t address) {
  // mov $15,%rax (rt_sigreturn); syscall
  static const unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  const Elf64_Ehdr &eh = e->obj_ehdr;
  if (e->obj_fp == nullptr || eh.e_machine != EM_X86_64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return 0;
  }
  char saved[DPSTK_ERROR_TEXT_LEN];
  memcpy(saved, error_text, sizeof(saved));
  int found = 0;
  for (uint64_t i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    if (!ReadBytesAtPos(e->obj_fp, &ph, DpStkOffAdd(eh.e_phoff, i * sizeof(ph)), sizeof(ph))) {
      break;
    }
    // The tests subtract instead of adding so they cannot overflow. Example: p_vaddr 0x1000,
    // p_filesz 0x100, address 0x10f8: 0x100 - 0xf8 = 8 < 9, so the segment is skipped.
    if (ph.p_type != PT_LOAD || address < ph.p_vaddr || address - ph.p_vaddr >= ph.p_filesz ||
        ph.p_filesz - (address - ph.p_vaddr) < sizeof(kCode)) {
      continue;
    }
    unsigned char code[sizeof(kCode)];
    found = ReadBytesAtPos(e->obj_fp, code, DpStkOffAdd(ph.p_offset, address - ph.p_vaddr), sizeof(code)) &&
            memcmp(code, kCode, sizeof(kCode)) == 0;
    break;
  }
  memcpy(error_text, saved, sizeof(saved));
  return found;
}

// ---- range lists --------------------------------------------------------------

PcRangeBlock *AllocPcRangeList(PcRangeList **holder) {
  // The first call creates the list with the block already in blocks[0]. Later calls only allocate
  // a zeroed block and make room for one more pointer, doubling capacity; the caller must place it
  // with InsertIntoRangeListList. On failure it tags [M] and returns null.
  PcRangeBlock *b = static_cast<PcRangeBlock *>(calloc(1, sizeof(PcRangeBlock)));
  if (b == nullptr) {
    DpStkTag("[M]");
    return nullptr;
  }
  PcRangeList *l = *holder;
  if (l == nullptr) {
    l = static_cast<PcRangeList *>(calloc(1, sizeof(PcRangeList)));
    PcRangeBlock **blocks = static_cast<PcRangeBlock **>(calloc(PC_RANGE_FIRST_BLOCKS, sizeof(*blocks)));
    if (l == nullptr || blocks == nullptr) {
      free(l);
      free(blocks);
      free(b);
      DpStkTag("[M]");
      return nullptr;
    }
    l->capacity = PC_RANGE_FIRST_BLOCKS;
    l->blocks = blocks;
    l->blocks[0] = b;
    l->nblocks = 1;
    *holder = l;
    return b;
  }
  if (l->nblocks == l->capacity) {
    void *p = realloc(l->blocks, 2 * l->capacity * sizeof(*l->blocks));
    if (p == nullptr) {
      free(b);
      DpStkTag("[M]");
      return nullptr;
    }
    l->blocks = static_cast<PcRangeBlock **>(p);
    l->capacity *= 2;
  }
  return b;
}

// Places the block right after index, using the spare slot that AllocPcRangeList ensured. Example:
// with nblocks 3 and index 0, blocks 1..2 move to 2..3, the new block goes to 1, and nblocks
// becomes 4.
void InsertIntoRangeListList(PcRangeList **holder, uint64_t index, PcRangeBlock *block) {
  PcRangeList *l = *holder;
  memmove(&l->blocks[index + 2], &l->blocks[index + 1], (l->nblocks - index - 1) * sizeof(*l->blocks));
  l->blocks[index + 1] = block;
  l->nblocks++;
}

void CleanPcRangeList(PcRangeList *list) {
  if (list == nullptr) {
    return;
  }
  for (uint64_t i = 0; i < list->nblocks; i++) {
    free(list->blocks[i]);
  }
  free(list->blocks);
  free(list);
}

namespace {

// Last block whose first range starts at or below the address (the first
// block when none does).
uint64_t blockFor(const PcRangeList *l, uint64_t address) {
  PcRangeBlock **end = l->blocks + l->nblocks;
  // Searching from blocks + 1 keeps the result at least 0, so an address below every start maps to
  // block 0. Example: starts 0x100, 0x500, 0x900 and address 0x600 stop at index 2, which gives 1.
  PcRangeBlock **it = std::upper_bound(l->blocks + 1, end, address, [](uint64_t a, const PcRangeBlock *b) {
    return a < b->range[0].start;
  });
  return static_cast<uint64_t>(it - l->blocks) - 1;
}

// First position in the block whose range starts at or above `start`.
uint64_t lowerBound(const PcRangeBlock *b, uint64_t start) {
  const PcRange *it = std::lower_bound(b->range, b->range + b->count, start,
                                       [](const PcRange &r, uint64_t s) { return r.start < s; });
  return static_cast<uint64_t>(it - b->range);
}

// Fails with I542 when the block is full or pos lies past its count.
bool insertAt(PcRangeBlock *b, uint64_t pos, const PcRange &r) {
  if (pos > b->count || b->count >= PC_RANGE_BLOCK_SIZE) {
    DpStkTag("[ERROR I542]");
    return false;
  }
  memmove(&b->range[pos + 1], &b->range[pos], (b->count - pos) * sizeof(PcRange));
  b->range[pos] = r;
  b->count++;
  return true;
}

// The range before position p of block bi, across the block boundary.
PcRange *before(PcRangeList *l, uint64_t bi, uint64_t p) {
  // Crosses into the previous block's last range; it is null only before the very first range.
  if (p > 0) {
    return &l->blocks[bi]->range[p - 1];
  }
  if (bi > 0) {
    PcRangeBlock *prev = l->blocks[bi - 1];
    return &prev->range[prev->count - 1];
  }
  return nullptr;
}

}  // namespace

// Ranges stay sorted by start across the blocks, with no two sharing a start. A new range that
// lies inside an existing one is dropped.
void StorePcRange(PcRangeList **holder, uint64_t start, uint64_t end, uint64_t value) {
  if (start >= end) {
    return;  // empty, or turned round by a damaged file
  }
  const PcRange r = {start, end, value};
  PcRangeList *l = *holder;
  if (l == nullptr) {
    PcRangeBlock *b = AllocPcRangeList(holder);
    if (b != nullptr) {
      b->range[0] = r;
      b->count = 1;
    }
    return;
  }
  uint64_t bi = blockFor(l, start);
  PcRangeBlock *b = l->blocks[bi];
  PcRangeBlock *next = bi + 1 < l->nblocks ? l->blocks[bi + 1] : nullptr;
  PcRange *last = &b->range[b->count - 1];
  // The new range starts after the block's last range; overlapping or enclosed ones are dropped.
  if (start > last->start) {
    if (start < last->end || end <= last->end) {
      return;
    }
    if (next != nullptr && start >= next->range[0].start) {
      DpStkTag("[ERROR I493]");
      return;
    }
    // Adjacent, or one byte apart, with the same value: the last range grows. Example:
    // [0x100,0x180) value 7 plus [0x180,0x200) value 7 gives [0x100,0x200).
    if ((start == last->end || start == last->end + 1) && value == last->value) {
      last->end = end;
      return;
    }
    // The range goes at the head of the next block while that block is under PC_RANGE_SPILL_LIMIT;
    // else it is appended; else it gets a new block after this one.
    if (next != nullptr && next->count < PC_RANGE_SPILL_LIMIT) {
      insertAt(next, 0, r);
    } else if (b->count < PC_RANGE_BLOCK_SIZE) {
      b->range[b->count++] = r;
    } else {
      PcRangeBlock *nb = AllocPcRangeList(holder);
      if (nb != nullptr) {
        nb->range[0] = r;
        nb->count = 1;
        InsertIntoRangeListList(holder, bi, nb);
      }
    }
    return;
  }
  uint64_t p = lowerBound(b, start);
  // Same start: the longer range wins and, when the new one is longer, it brings its value.
  if (p < b->count && b->range[p].start == start) {
    if (end > b->range[p].end) {
      b->range[p].end = end;
      b->range[p].value = value;
    }
    return;
  }
  if (p > 0 && b->range[p - 1].end >= end) {
    return;
  }
  // Here only exact adjacency with the same value extends the previous range.
  if (p > 0 && start == b->range[p - 1].end && value == b->range[p - 1].value) {
    b->range[p - 1].end = end;
    return;
  }
  if (b->count < PC_RANGE_BLOCK_SIZE) {
    insertAt(b, p, r);
    return;
  }
  // The block is full: spill to a neighbour with room, else split it.
  PcRangeBlock *prev = bi > 0 ? l->blocks[bi - 1] : nullptr;
  uint64_t tail = b->count - p;
  // The previous block takes the first p ranges and then the new one; this block keeps the tail.
  if (prev != nullptr && prev->count + p < PC_RANGE_SPILL_LIMIT) {
    memcpy(&prev->range[prev->count], &b->range[0], p * sizeof(PcRange));
    prev->count += p;
    prev->range[prev->count++] = r;
    memmove(&b->range[0], &b->range[p], tail * sizeof(PcRange));
    b->count = tail;
  } else if (next != nullptr && next->count + tail < PC_RANGE_SPILL_LIMIT) {
    memmove(&next->range[tail + 1], &next->range[0], next->count * sizeof(PcRange));
    next->range[0] = r;
    memcpy(&next->range[1], &b->range[p], tail * sizeof(PcRange));
    next->count += tail + 1;
    b->count = p;
  } else {
    // Split: the new block gets the tail after p, and this block keeps the first p ranges plus the
    // new one.
    PcRangeBlock *nb = AllocPcRangeList(holder);
    if (nb == nullptr) {
      return;
    }
    memcpy(&nb->range[0], &b->range[p], tail * sizeof(PcRange));
    nb->count = tail;
    b->count = p;
    b->range[b->count++] = r;
    InsertIntoRangeListList(holder, bi, nb);
  }
}

// Both ends are inclusive: a hit needs start <= address <= end, and it sets *found.
int LookupPcRange(PcRangeList *list, uint64_t address, PcRange **found) {
  if (list == nullptr || list->nblocks == 0) {
    return 0;
  }
  uint64_t bi = list->nblocks == 1 ? 0 : blockFor(list, address);
  PcRangeBlock *b = list->blocks[bi];
  uint64_t p = lowerBound(b, address);
  if (p < b->count && b->range[p].start == address) {
    p++;  // p: one past the last range starting at or below the address
  }
  if (p == 0) {
    return 0;
  }
  PcRange *r = &b->range[p - 1];
  PcRange *prev = before(list, bi, p - 1);
  // A return address just past a function's end belongs to that function,
  // not to the one starting there; a range inside a longer one defers to it
  // only at such a boundary.
  if (prev != nullptr && prev->end >= address && (r->start == address || r->end < address)) {
    r = prev;
  }
  if (r->start > address || r->end < address) {
    return 0;
  }
  *found = r;
  return 1;
}

// Gaps must come in ascending order: one starting below the last gap's high is dropped. low ==
// high stores a single address. Each gap keeps the unit index and offset to resume from.
void StorePcRangeGap(PcRangeGapBlock **holder, uint64_t low, uint64_t high, int first_unit,
                     uint64_t unit_offset) {
  if (low > high) {
    return;
  }
  PcRangeGapBlock *last = *holder;
  while (last != nullptr && last->next != nullptr) {
    last = last->next;
  }
  if (last != nullptr && last->count != 0 && low < last->gap[last->count - 1].high) {
    return;
  }
  if (last == nullptr || last->count == PC_RANGE_GAP_BLOCK_SIZE) {
    PcRangeGapBlock *nb = static_cast<PcRangeGapBlock *>(calloc(1, sizeof(PcRangeGapBlock)));
    if (nb == nullptr) {
      DpStkTag("[M]");
      return;
    }
    if (last != nullptr) {
      last->next = nb;
    } else {
      *holder = nb;
    }
    last = nb;
  }
  last->gap[last->count++] = PcRangeGap{low, high, first_unit, unit_offset};
}

// Skips blocks whose last high lies below the address, then finds the first gap with high >=
// address; it is a hit when low <= address. This relies on the order StorePcRangeGap keeps.
int LookupPcRangeGap(PcRangeGapBlock *first, uint64_t address, PcRangeGap **found) {
  PcRangeGapBlock *b = first;
  while (b != nullptr && (b->count == 0 || b->gap[b->count - 1].high < address)) {
    b = b->next;
  }
  if (b == nullptr) {
    return 0;
  }
  PcRangeGap *end = b->gap + b->count;
  PcRangeGap *g = std::lower_bound(b->gap, end, address, [](const PcRangeGap &x, uint64_t a) { return x.high < a; });
  if (g != end && g->low <= address) {
    *found = g;
    return 1;
  }
  return 0;
}

void CleanPcRangeGaps(PcRangeGapBlock *first) {
  while (first != nullptr) {
    PcRangeGapBlock *next = first->next;
    free(first);
    first = next;
  }
}

// ---- checksum -------------------------------------------------------------------

int DpStkFileCrc32(FILE *fp, uint32_t *crc) {
  // Hashes the whole file from offset 0 through readRaw, leaving the stream's window untouched. A
  // read error returns 0. The four result bytes are taken big-endian.
  HA_CRC32_CTX ctx;
  haCRC32Init(&ctx);
  unsigned char buf[16384];
  uint64_t off = 0;
  ssize_t n;
  while ((n = readRaw(fp, off, buf, sizeof(buf))) > 0) {
    haCRC32Update(&ctx, buf, static_cast<unsigned int>(n));
    off += static_cast<uint64_t>(n);
  }
  if (n < 0) {
    return 0;
  }
  unsigned char out[4];
  haCRC32Final(&ctx, out);
  *crc = KuvGetBe32(out);
  return 1;
}
