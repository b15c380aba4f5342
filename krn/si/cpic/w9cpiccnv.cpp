// EBCDIC conversion tables of CPI-C programs: in-place conversion, loading
// both tables from a file of hex digits, patching a range of one.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "flat/rscpf1.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/uxport/uxfile.h"

// Stays set until the tables are loaded or patched; the first conversion clears it and loads the
// file named by the CONVERT environment variable.
int load_convert_table = 1;

namespace {

constexpr const char *kComponent = "CPIC";
// Two tables of 256 entries with two hex digits per entry: 2 * 256 * 2 = 1024 digits.
constexpr int kTableDigits = 1024;
// A line longer than this arrives over several reads, and each piece is cut and appended on its
// own.
constexpr int kPieceLen = 100;

// Stores code through rc when one is given and returns it as well, so callers may pass a null rc.
int answer(int *rc, int code) {
  if (rc != nullptr)
    *rc = code;
  return code;
}

// Gives the value of one hex digit of either case, or -1 for any other character; "B" gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Records code (495, 496) with the file name and the detail text.
void record(int line, int code, const char *name, const char *detail) {
  ErrSet(kComponent, CPIC_COMPONENT_VERSION, CPIC_MODULE, line, CpicErrDescr(code), code, "%s", name, detail,
         detail);
}

void trace_error() {
  if (cpic_tl >= 2)
    CpicTrc(2, "%s\n", ErrPr());
}

int convert(unsigned char *buffer, const uint32_t *length, int *rc, const unsigned char *table) {
  if (buffer == nullptr || length == nullptr)
    return answer(rc, CM_PARAMETER_ERROR);
  // The flag is cleared before the load, so a failing load is not tried again and conversion goes
  // on with the tables as they stand.
  if (load_convert_table) {
    load_convert_table = 0;
    KUV_CMLOADCONVTAB(nullptr, nullptr);
  }
  // Each byte is replaced in place by the entry it indexes: with entry 0x41 holding 0xC1, the byte
  // 0x41 becomes 0xC1. A length of zero changes nothing.
  for (uint32_t i = 0; i < *length; i++)
    buffer[i] = table[buffer[i]];
  return answer(rc, CM_OK);
}

} // namespace

int STCNVO(unsigned char *buffer, const uint32_t *length, int *rc) {
  return convert(buffer, length, rc, ascii_to_ebcdic);
}

int STCNVI(unsigned char *buffer, const uint32_t *length, int *rc) {
  return convert(buffer, length, rc, ebcdic_to_ascii);
}

// Writes count / 2 entries from position start. Positions 0 to 255 are ascii_to_ebcdic and 256 to
// 511 are ebcdic_to_ascii, so one run may cross from the first table into the second.
int TranslConvTab(int start, int count, const char *text, const char *name, int *rc) {
  // Every digit is checked before the first entry changes.
  for (int i = 0; i < count; i++) {
    if (hex_value(text[i]) < 0) {
      char detail[64];
      snprintf(detail, sizeof detail, "illegal char with code %2X at offset %d", (unsigned char)text[i], i);
      record(__LINE__, C_ILL_CONV_TABLE, name, detail);
      trace_error();
      return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
  }
  // Digits go in pairs. With an odd count the last digit is checked but not used, and positions
  // from 512 on are skipped.
  for (int i = 0; i + 1 < count; i += 2) {
    int pos = start + i / 2;
    // The high digit comes first: "4F" gives 4 * 16 + 15 = 79.
    unsigned char value = (unsigned char)(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
    if (pos < 256)
      ascii_to_ebcdic[pos] = value;
    else if (pos < 512)
      ebcdic_to_ascii[pos - 256] = value;
  }
  return answer(rc, CM_OK);
}

int KUV_CMLOADCONVTAB(const char *name, int *rc) {
  const char *file = name != nullptr ? name : STIGetenv("CONVERT");
  if (file == nullptr) {
    CpicTrc(2, "%s: no standard conv table found\n", "KUV_CMLOADCONVTAB");
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  std::string path = file; // the environment may change while the file is read
  // The table decides every byte sent and received: only one that no other
  // user could have placed or changed is loaded.
  const char *why = nullptr;
  FILE *fp = UxOpenConfigFile(path.c_str(), &why);
  if (fp == nullptr) {
    // A refused table counts as a missing one, with its reason.
    if (why != nullptr) {
      ErrSet(kComponent, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, "conversion table %s refused: %s",
             C_NO_CONV_TABLE, "", path.c_str(), why);
      CpicTrcErr(__FILE__, __LINE__, "%s: conversion table %s refused: %s\n", "KUV_CMLOADCONVTAB", path.c_str(),
                 why);
    } else {
      ErrSetSys(kComponent, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, 0, CpicErrDescr(C_NO_CONV_TABLE),
                C_NO_CONV_TABLE, "", "fopen", errno, path.c_str());
    }
    trace_error();
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  std::string text;
  char piece[kPieceLen + 1];
  // Reading stops once 1024 digits are collected, so anything after them in the file is never
  // read.
  while ((int)text.size() < kTableDigits && fgets(piece, sizeof piece, fp) != nullptr) {
    // Each piece is cut at its earliest asterisk, space or newline, so "00A1 * entry 0"
    // contributes "00A1".
    for (const char *stop : {"*", " ", "\n"}) {
      char *p = strstr(piece, stop);
      if (p != nullptr)
        *p = '\0';
    }
    text += piece;
  }
  fclose(fp);
  // Both too few digits and a last line that pushed the total past 1024 fail here.
  if ((int)text.size() != kTableDigits) {
    char detail[32];
    snprintf(detail, sizeof detail, "wrong size: %d", (int)text.size());
    record(__LINE__, C_ILL_CONV_TABLE, path.c_str(), detail);
    trace_error();
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  // All 1024 digits are checked before any entry changes, so a bad file leaves both tables as they
  // were.
  if (TranslConvTab(0, kTableDigits, text.c_str(), path.c_str(), nullptr) != CM_OK)
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  CpicTrc(2, "%s: conv table %s loaded\n", "KUV_CMLOADCONVTAB", path.c_str());
  // Keeps a later first conversion from reloading the file over these tables.
  load_convert_table = 0;
  return answer(rc, CM_OK);
}

int KUV_CMMODCONVTAB(int direction, int index, const char *text, int *rc) {
  // Without text, the CONVERT environment value itself is taken as the digits.
  if (text == nullptr)
    text = STIGetenv("CONVERT");
  if (text == nullptr) {
    CpicTrc(2, "%s: no standard conv table found\n", "KUV_CMMODCONVTAB");
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  std::string digits = text;
  char detail[32];
  if (index < 0 || index > 255) {
    snprintf(detail, sizeof detail, "wrong index: %2X", (unsigned)index);
    record(__LINE__, C_ILL_MOD_VALUES, digits.c_str(), detail);
    trace_error();
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  int len = (int)digits.size();
  if (len == 0)
    return answer(rc, CM_OK);
  // Each table holds 512 digits, so the run must end inside the chosen one. Index 250 with 12
  // digits gives 500 + 12 = 512 and replaces entries 250 to 255; 14 digits would be refused.
  if (len % 2 != 0 || 2 * index + len > 512) {
    snprintf(detail, sizeof detail, "wrong length %d", len);
    record(__LINE__, C_ILL_MOD_VALUES, digits.c_str(), detail);
    trace_error();
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  // Direction 1 patches ascii_to_ebcdic; any other value patches ebcdic_to_ascii, whose positions
  // start at 256.
  int start = direction == 1 ? index : index + 256;
  if (TranslConvTab(start, len, digits.c_str(), digits.c_str(), nullptr) != CM_OK)
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  CpicTrc(2, "%s: modified conv table\n", "KUV_CMMODCONVTAB");
  // Keeps the first conversion from loading the file over the patch.
  load_convert_table = 0;
  return answer(rc, CM_OK);
}
