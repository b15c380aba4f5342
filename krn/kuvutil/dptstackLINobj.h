// Object files of the running process as the stack reader sees them: a cache
// of the objects met so far with their ELF section headers, the separate
// debug file named by ".gnu_debuglink", small positioned readers, and the
// sorted address range lists in which symbol and unit lookups remember what
// they found. Nothing here locks: the stack dump serialises its callers.
#pragma once

#include <elf.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "flat/kuvdefs.h"

#define DPSTK_ERROR_TEXT_LEN 100
#define DPSTK_PATH_LEN PATH_MAX
#define OBJ_FILE_CACHE_SIZE 15
#define PC_RANGE_BLOCK_SIZE 500
#define PC_RANGE_SPILL_LIMIT 250
#define PC_RANGE_FIRST_BLOCKS 100
#define PC_RANGE_GAP_BLOCK_SIZE 100
// Largest section read whole into memory (build ids are some 36 bytes).
#define DPSTK_MAX_NOTE_SIZE 4096

// Open states of an entry.
#define OBJ_CLOSED 0
#define OBJ_OPEN 1
#define OBJ_OPEN_DEBUG 2
#define OBJ_CLEANING 3
// Parse states of an entry.
#define OBJ_NOT_PARSED 0
#define OBJ_NO_LINES 1
#define OBJ_LINES_IN_OBJECT 2
#define OBJ_LINES_IN_DEBUG 3

typedef struct PcRange {
  uint64_t start;  // both ends included
  uint64_t end;
  uint64_t value;
} PcRange;

typedef struct PcRangeBlock {
  uint64_t count;
  PcRange range[PC_RANGE_BLOCK_SIZE];  // sorted by start
} PcRangeBlock;

typedef struct PcRangeList {
  uint64_t nblocks;
  uint64_t capacity;
  PcRangeBlock **blocks;  // in address order
} PcRangeList;

typedef struct PcRangeGap {
  uint64_t low;
  uint64_t high;
  int first_unit;        // index of the first unit to search for the gap
  uint64_t unit_offset;  // its offset in ".debug_info"
} PcRangeGap;

typedef struct PcRangeGapBlock {
  uint64_t count;
  PcRangeGap gap[PC_RANGE_GAP_BLOCK_SIZE];
  struct PcRangeGapBlock *next;
} PcRangeGapBlock;

// What tells a file apart from a later one at the same path.
typedef struct ObjFileId {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
} ObjFileId;

typedef struct ObjFileEntry {
  int open_state;
  int parse_state;
  char path[DPSTK_PATH_LEN];  // the cache key: our own copy of the path read
  FILE *obj_fp;               // open only during one lookup
  FILE *dbg_fp;
  Elf64_Ehdr obj_ehdr;
  Elf64_Ehdr dbg_ehdr;
  Elf64_Shdr symtab;
  Elf64_Shdr dynsym;
  Elf64_Shdr debuglink;
  Elf64_Shdr obj_buildid;
  Elf64_Shdr line_buildid;
  Elf64_Shdr obj_shstr;
  Elf64_Shdr dbg_shstr;
  Elf64_Shdr debug_info;
  Elf64_Shdr debug_line;
  Elf64_Shdr debug_str;
  Elf64_Shdr debug_abbrev;
  Elf64_Shdr debug_ranges;
  int line_sections_found;  // the line file's section headers were walked
  uint64_t sym_scan_pos;    // file offset of the last symbol entry read; 0 before
  unsigned char *obj_build_id;
  uint64_t obj_build_id_len;
  unsigned char *line_build_id;
  uint64_t line_build_id_len;
  int no_line_info;
  uint64_t next_unit_offset;
  int next_unit_index;
  int all_units_scanned;
  PcRangeList *sym_ranges;   // value: file offset of the function's name
  PcRangeList *unit_ranges;  // value: offset of the unit's line program
  PcRangeGapBlock *gaps;
  ObjFileId obj_id;
  // The debug file accepted last time, so that it is not checked again.
  ObjFileId dbg_id;
  char dbg_path[DPSTK_PATH_LEN];
  // Frames already resolved in this object (the stack reader's memo), freed
  // with the entry through free_frames.
  void *frames;
  void (*free_frames)(void *frames);
  // Line programs decoded into rows, freed with the entry likewise.
  void *line_programs;
  void (*free_line_programs)(void *line_programs);
} ObjFileEntry;

// Counters that show what the cache saved (read by tests and benchmarks).
typedef struct ObjCacheStats {
  uint64_t parses;        // object files whose section headers were read
  uint64_t debug_checks;  // debug files checked by checksum or build id
} ObjCacheStats;

KUV_BEGIN_C

// Diagnostic of the frame being resolved: empty or one tag such as "[ERROR I707]".
extern char error_text[DPSTK_ERROR_TEXT_LEN];
extern ObjFileEntry objfile_list[OBJ_FILE_CACHE_SIZE];
extern int num_obj_files;
extern ObjCacheStats obj_cache_stats;

// Replaces error_text by the tag.
void DpStkTag(const char *tag);
// a + b, or the largest file offset when the sum would pass it.
uint64_t DpStkOffAdd(uint64_t a, uint64_t b);
// Reads of the stack reader go by file position, never through the stream's
// buffer. An attached stream gets a read window; a stream must be detached
// before it is closed (DpStkClose does both).
void DpStkAttachWindow(FILE *fp);
void DpStkDetachWindow(FILE *fp);
void DpStkClose(FILE *fp);
// Up to n bytes at the offset: the count (short at the file's end), or -1.
int64_t DpStkReadAt(FILE *fp, uint64_t offset, void *buf, size_t n);
// The byte at the offset, -1 at the end of the file or on failure, -2 for an
// offset no file can have.
int DpStkByteAt(FILE *fp, uint64_t offset);
// Visits every section header of a file; sections of type SHT_PROGBITS and
// SHT_NOTE come with their names, the others with "". 1, or 0 when a header
// (tag headerTag, or the reader's own when null) or a name (tag nameTag)
// cannot be read.
typedef void (*DpStkSectionFn)(void *context, const Elf64_Shdr *shdr, const char *name);
int DpStkWalkSections(FILE *fp, const Elf64_Ehdr *ehdr, const Elf64_Shdr *shstr,
                      const char *headerTag, const char *nameTag, DpStkSectionFn fn, void *context);

ObjFileEntry *OpenObj(const char *path, const char **holder);
void CloseObj(ObjFileEntry *entry);
void CleanObj(ObjFileEntry *entry);
// Empties the whole cache (tests, benchmarks).
void ObjCacheReset(void);

int ReadElfHeader(FILE *fp, Elf64_Ehdr *ehdr, Elf64_Shdr *shstr);
int ReadBytesAtPos(FILE *fp, void *buf, uint64_t offset, uint64_t length);
int ReadStringAtPos(FILE *fp, char *buf, uint64_t offset, int size);
// Reads a string at the offset into buf, at most size - 1 characters, always
// terminated: 1 at its terminator, 0 at the end of the file, 2 when the
// buffer filled first. *count: the characters stored.
int DpStkReadString(FILE *fp, uint64_t offset, char *buf, int size, int *count);
// Section header number `index` of the file: 1, or 0 when it cannot be read.
int ReadSectionHeader(FILE *fp, const Elf64_Ehdr *ehdr, uint64_t index, Elf64_Shdr *shdr);
// The name of a section from the section-name table: 1 (empty when the file
// has no such table or the name lies outside it), 0 when it cannot be read.
int ReadSectionName(FILE *fp, const Elf64_Shdr *shstr, const Elf64_Shdr *shdr, char *buf, int size);
// A small section read whole into a new buffer: 1, or 0 (too large, unreadable).
int ReadSmallSection(FILE *fp, const Elf64_Shdr *shdr, unsigned char **buf, uint64_t *len);
// 1 when the code at the object-relative address is the kernel's signal
// return trampoline (rt_sigreturn), read from the object file.
int IsSigReturnAt(ObjFileEntry *entry, uint64_t address);

void StorePcRange(PcRangeList **holder, uint64_t start, uint64_t end, uint64_t value);
int LookupPcRange(PcRangeList *list, uint64_t address, PcRange **found);
PcRangeBlock *AllocPcRangeList(PcRangeList **holder);
void InsertIntoRangeListList(PcRangeList **holder, uint64_t index, PcRangeBlock *block);
void CleanPcRangeList(PcRangeList *list);
void StorePcRangeGap(PcRangeGapBlock **holder, uint64_t low, uint64_t high, int first_unit,
                     uint64_t unit_offset);
int LookupPcRangeGap(PcRangeGapBlock *first, uint64_t address, PcRangeGap **found);
void CleanPcRangeGaps(PcRangeGapBlock *first);

// CRC-32 (the polynomial of ".gnu_debuglink") of the whole file: 1, or 0.
int DpStkFileCrc32(FILE *fp, uint32_t *crc);

KUV_END_C
