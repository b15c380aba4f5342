// One fuzz input through one of the two text parsers, with the checks.
#include "tests/krn/fparser/parsefuzz.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/fparser/fparser.h"
#include "krn/kuvutil/utilxxpara.h"

namespace parsefuzz {
namespace {

double half(double x) { return x / 2; }
double first(double a, double) { return a; }

// Next to the usable entries sit a type-0 entry, an unknown type 300, and a one-argument function
// with no pointer, so fuzzed formulas reach those paths too. The all-null entry ends the table.
const fparser_symbol kSymbols[] = {
    {FPARSER_VAR, "x", nullptr, nullptr, 10},
    {FPARSER_FNCT1, "h", half, nullptr, 0},
    {FPARSER_FNCT2, "f", nullptr, first, 0},
    {FPARSER_FNCT1, "sin", half, nullptr, 0},
    {0, "stop", nullptr, nullptr, 0},
    {300, "odd", nullptr, nullptr, 0},
    {FPARSER_FNCT1, "nofn", nullptr, nullptr, 0},
    {0, nullptr, nullptr, nullptr, 0},
};

// Byte 1 is the separator and the rest is the text. Fewer than two bytes leave nothing to parse.
std::string subParam(const uint8_t *data, size_t size) {
  if (size < 2)
    return "";
  char sep = char(data[1]);
  // The text exactly as long as the input: a read past it is a fault.
  std::vector<char> text(data + 2, data + size);
  text.push_back('\0');
  UTIL_PARSE_ENTRY entries[] = {{1, "p", nullptr}, {2, "q", nullptr}, {3, "name", nullptr}, {4, "", nullptr}};
  UTIL_PARSE_TAB tab = {entries, 4};
  int rc = UtilParseSubParam(&tab, text.data(), sep);
  // Parsing must return 1 exactly when the text is empty and 0 otherwise; any other code is
  // reported.
  bool empty = text[0] == '\0';
  if (rc != (empty ? 1 : 0))
    return "parse returned " + std::to_string(rc);
  // No parsed value may be longer than the whole input.
  for (const UTIL_PARSE_ENTRY &e : entries)
    if (e.value != nullptr && strlen(e.value) > size)
      return "a value longer than the text";
  UTIL_PARSE_TAB *copy = nullptr;
  if (UtilCopyParseTab(&tab, &copy) != 0)
    return "copy failed";
  for (int i = 0; i < 4; i++) {
    // The copy must match each entry both in whether the value is null and in its content.
    const char *a = entries[i].value, *b = copy->entries[i].value;
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && strcmp(a, b) != 0))
      return "copy differs";
  }
  // Four output capacities, from tiny to ample. For a 10-byte input they are 1, 8, 26 and 104. Bit
  // 1 of the first byte varies the fourth argument of the print call.
  for (int cap : {1, 8, int(size) + 16, 4 * int(size) + 64}) {
    // The 'Z' fill means a missing terminator shows as strnlen reaching the buffer size.
    std::vector<char> buf(size_t(cap), 'Z');
    int len = -1;
    int prc = UtilPrintSubParam(copy, sep, cap, data[0] & 2, buf.data(), &len);
    if (prc != 0 && prc != 1)
      return "print returned " + std::to_string(prc);
    if (strnlen(buf.data(), buf.size()) == buf.size())
      return "print left no terminator";
    // The separator may be a NUL itself: the length, not strlen, ends the text.
    if (prc == 0 ? len < 0 || len >= cap || buf[size_t(len)] != '\0' : (len != 0 || buf[0] != '\0'))
      return "print length wrong";
  }
  UtilFreeParseTab(copy);
  free(copy);
  UtilFreeParseTab(&tab);
  return "";
}

// ParseFuzzOne has ruled out size 0, so data[0] exists. Bit 1 of it decides whether kSymbols is
// offered.
std::string formula(const uint8_t *data, size_t size) {
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const fparser_symbol *symbols = data[0] & 2 ? kSymbols : nullptr;
  double v = 0;
  int rc = fparser(text.data(), &v, symbols);
  // Only 0, -1 and -2 are allowed: 0 must carry a finite value, and -1 must carry one that is not
  // finite.
  if (rc != 0 && rc != -1 && rc != -2)
    return "fparser returned " + std::to_string(rc);
  if (rc == 0 && !isfinite(v))
    return "success with a value that is not finite";
  if (rc == -1 && isfinite(v))
    return "-1 with a finite value";
  char *p = text.data();
  int prc = fparserparse(&p, symbols, &v);
  if (prc != 0 && prc != 1 && prc != 2)
    return "fparserparse returned " + std::to_string(prc);
  // After parsing, p must lie between the start of the text and its terminator.
  if (p < text.data() || p > text.data() + strlen(text.data()))
    return "fparserparse moved outside the text";
  return "";
}

} // namespace

std::string ParseFuzzOne(const uint8_t *data, size_t size) {
  // Returning early on empty input keeps data[0] from being read. Bit 0 of the first byte picks
  // the parser.
  if (size == 0)
    return "";
  return data[0] & 1 ? formula(data, size) : subParam(data, size);
}

} // namespace parsefuzz
