#!/usr/bin/env python3
"""Writes i18n/kuvu16/u16_ctab.cpp: the Unicode 3.1 class bit tables and simple
case mappings of the UTF-16 character functions (u16_ctype).

Sources, all public Unicode data present on the build machine:
- general categories: Python's unicodedata.ucd_3_2_0 (Unicode 3.2);
- age of each code point: DerivedAge.txt (Debian package unicode-data); what
  came with Unicode 3.2 or later is unassigned here;
- simple case mappings: UnicodeData.txt of the same package, keeping a pair
  only when both ends are as old as Unicode 3.1.

Unicode 3.2 changed the category of a few old units, and 4.0 one case
mapping; those are put back to their 3.1 values below (CHANGED_IN_3_2,
UPPER_CHANGED_LATER). The result is checked against the known 3.1 counts
and the fixed control list before anything is written.

Usage: gen_kuvu16.py [OUTPUT] [--data DIR]
  OUTPUT  default: i18n/kuvu16/u16_ctab.cpp below the repo root
  DIR     folder of DerivedAge.txt and UnicodeData.txt (default /usr/share/unicode)
Standard library only.
"""
import os
import sys
import unicodedata

BMP = 0x10000
V3_1 = (3, 1)

# General categories that Unicode 3.2 changed for units already assigned in 3.1.
CHANGED_IN_3_2 = {
    0x06DD: "Me",   # ARABIC END OF AYAH, a format character (Cf) from 3.2
    0x0B83: "Mc",   # TAMIL SIGN VISARGA, a letter (Lo) from 3.2
    0x0E2F: "Po",   # THAI CHARACTER PAIYANNOI, Lo from 3.2
    0x0EAF: "Po",   # LAO ELLIPSIS, Lo from 3.2
    0x180B: "Cf",   # MONGOLIAN FREE VARIATION SELECTORS, Mn from 3.2
    0x180C: "Cf",
    0x180D: "Cf",
}
# Simple uppercase mappings of 3.1 that a later version moved to a newer unit.
UPPER_CHANGED_LATER = {
    0x03F2: 0x03A3,  # GREEK LUNATE SIGMA SYMBOL, to U+03F9 from 4.0
}

LETTERS = ("Lu", "Ll", "Lt", "Lm", "Lo")
NUMBERS = ("Nd", "Nl", "No")
NOT_PRINTABLE = ("Cc", "Cf", "Cs", "Co", "Cn")

# Counts the 3.1 database gives; a mismatch means the inputs are not what
# this script expects, so nothing is written.
EXPECTED = {"upper": 687, "lower": 805, "alpha": 45445, "alnum": 45876,
            "print": 49172, "tolower": 697, "toupper": 707}


def ranges(*spans):
    out = set()
    for lo, hi in spans:
        out.update(range(lo, hi + 1))
    return out


# iscntrlU16's fixed list: Cc, Cf, Zl and Zp of Unicode 3.1.
CONTROL_LIST = ranges((0x0000, 0x001F), (0x007F, 0x009F), (0x070F, 0x070F),
                      (0x180B, 0x180E), (0x200C, 0x200F), (0x2028, 0x202E),
                      (0x206A, 0x206F), (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFB))


def read_ages(path):
    ages = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            span, age = (x.strip() for x in line.split(";"))
            lo, _, hi = span.partition("..")
            lo = int(lo, 16)
            hi = int(hi, 16) if hi else lo
            version = tuple(int(x) for x in age.split("."))
            for c in range(lo, min(hi, BMP - 1) + 1):
                ages[c] = version
    return ages


def categories(ages):
    ucd = unicodedata.ucd_3_2_0
    cats = []
    for c in range(BMP):
        if ages.get(c, (99,)) > V3_1:
            cats.append("Cn")
        else:
            cats.append(CHANGED_IN_3_2.get(c, ucd.category(chr(c))))
    return cats


def case_maps(path, ages):
    def old(c):
        return ages.get(c, (99,)) <= V3_1
    lower, upper = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            c = int(fields[0], 16)
            if c >= BMP or not old(c):
                continue
            for field, table in ((fields[12], upper), (fields[13], lower)):
                if field and old(int(field, 16)):
                    table[c] = int(field, 16)
    upper.update(UPPER_CHANGED_LATER)
    for c in range(0x80):  # the ASCII rule
        ch = chr(c)
        lower.pop(c, None)
        upper.pop(c, None)
        if "A" <= ch <= "Z":
            lower[c] = c + 32
        if "a" <= ch <= "z":
            upper[c] = c - 32
    return lower, upper


def build(data_dir):
    ages = read_ages(os.path.join(data_dir, "DerivedAge.txt"))
    cats = categories(ages)
    sets = {
        "upper": {c for c in range(BMP) if cats[c] == "Lu"},
        "lower": {c for c in range(BMP) if cats[c] == "Ll"},
        "alpha": {c for c in range(BMP) if cats[c] in LETTERS},
        "alnum": {c for c in range(BMP) if cats[c] in LETTERS + NUMBERS},
        "print": {c for c in range(BMP) if cats[c] not in NOT_PRINTABLE},
    }
    lower, upper = case_maps(os.path.join(data_dir, "UnicodeData.txt"), ages)
    got = {k: len(v) for k, v in sets.items()}
    got["tolower"] = sum(1 for c, m in lower.items() if m != c)
    got["toupper"] = sum(1 for c, m in upper.items() if m != c)
    if got != EXPECTED:
        raise SystemExit("counts differ from Unicode 3.1: %s" % got)
    controls = {c for c in range(BMP) if cats[c] in ("Cc", "Cf", "Zl", "Zp")}
    if controls != CONTROL_LIST:
        raise SystemExit("control units differ from the fixed list: %s"
                         % sorted(hex(c) for c in controls ^ CONTROL_LIST))
    return sets, lower, upper


def bit_table(name, members):
    words = [0] * (BMP // 32)
    for c in members:
        words[c // 32] |= 1 << (c % 32)
    lines = ["const unsigned int %s[2048] = {" % name]
    for row in range(0, len(words), 8):
        cells = ", ".join("0x%08X" % w for w in words[row:row + 8])
        lines.append("    /* %04X */ %s," % (row * 32, cells))
    lines.append("};")
    return "\n".join(lines)


def case_table(name, mapping):
    # Two levels: a block number per 256 units, then 16-bit deltas added
    # modulo 65536. Block 0 is all zero and serves every unmapped page.
    blocks = [(0,) * 256]
    pages = []
    for page in range(256):
        block = tuple((mapping.get(page * 256 + i, page * 256 + i) - (page * 256 + i)) & 0xFFFF
                      for i in range(256))
        if block not in blocks:
            blocks.append(block)
        pages.append(blocks.index(block))
    lines = ["const unsigned char %sPage[256] = {" % name]
    for row in range(0, 256, 16):
        lines.append("    /* %02X */ %s," % (row, ", ".join("%2d" % p for p in pages[row:row + 16])))
    lines.append("};")
    lines.append("const unsigned short %sDelta[%d][256] = {" % (name, len(blocks)))
    for n, block in enumerate(blocks):
        lines.append("    { /* block %d */" % n)
        for row in range(0, 256, 16):
            lines.append("        %s," % ", ".join("0x%04X" % d for d in block[row:row + 16]))
        lines.append("    },")
    lines.append("};")
    return "\n".join(lines), len(blocks)


def render(data_dir):
    sets, lower, upper = build(data_dir)
    lower_src, lower_blocks = case_table("u16_lower", lower)
    upper_src, upper_blocks = case_table("u16_upper", upper)
    return "\n".join([
        "// Generated by tools/gen/gen_kuvu16.py from the Unicode data of the build",
        "// machine, reduced to Unicode 3.1; do not edit.",
        '#include "i18n/kuvu16/u16_ctab.h"',
        "",
        "static_assert(U16_LOWER_BLOCKS == %d && U16_UPPER_BLOCKS == %d," % (lower_blocks, upper_blocks),
        '              "u16_ctab.h does not match the generated tables");',
        "",
        "KUV_BEGIN_C",
        "",
        "// Lu",
        bit_table("upperTab", sets["upper"]),
        "",
        "// Every assigned unit but Cc, Cf, Cs and Co",
        bit_table("printTab", sets["print"]),
        "",
        "// Ll",
        bit_table("lowerTab", sets["lower"]),
        "",
        "// Lu, Ll, Lt, Lm, Lo",
        bit_table("alphaTab", sets["alpha"]),
        "",
        "// The letters and Nd, Nl, No",
        bit_table("alnumTab", sets["alnum"]),
        "",
        "// Simple lowercase mappings",
        lower_src,
        "",
        "// Simple uppercase mappings",
        upper_src,
        "",
        "KUV_END_C",
        "",
    ])


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = os.path.join(root, "i18n", "kuvu16", "u16_ctab.cpp")
    data_dir = "/usr/share/unicode"
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--data" and args:
            data_dir = args.pop(0)
        elif a.startswith("-"):
            raise SystemExit(__doc__)
        else:
            out = a
    text = render(data_dir)
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
