// Source file and line of an object-relative address from the DWARF line
// tables (units of versions 2 to 4) of an object or its separate debug file.
// What is learnt (unit ranges, gaps, scan position) stays in the cache entry.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/kuvutil/dptstackLINobj.h"

#define DPSTK_SRCPOS_LEN 1024

KUV_BEGIN_C

// Writes "[file:line]" into out (DPSTK_SRCPOS_LEN bytes) or leaves it empty
// with a tag in error_text. fp is the line file: the debug file or the object.
int GetLineNumber(uint64_t address, ObjFileEntry *entry, FILE *fp, const Elf64_Ehdr *ehdr,
                  const Elf64_Shdr *shstr, char *out);
// Runs the line program at program_offset of ".debug_line" up to the row of
// the address: 1 with "[file:line]" in out, 0.
int ReadDebugLine(FILE *fp, uint64_t line_offset, uint64_t line_size, uint64_t program_offset,
                  uint64_t address, char *out);
// The same from the program decoded once and kept with the entry, where it
// reads without a fault; else as ReadDebugLine.
int ReadDebugLineHeld(ObjFileEntry *entry, FILE *fp, uint64_t program_offset, uint64_t address, char *out);
int ReadUleb128AtPos(FILE *fp, uint64_t *value, uint64_t offset, int *length);
int ReadSleb128AtPos(FILE *fp, int64_t *value, uint64_t offset, int *length);
// A string at the offset (buf of 1024 bytes): 1 and its length with the
// terminator; 0 at end of file or beyond 1022 characters.
int ReadStringAtCur(FILE *fp, uint64_t offset, char *buf, int *length);

KUV_END_C
