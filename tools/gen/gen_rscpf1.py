#!/usr/bin/env python3
"""Writes flat/rscpf1dat.cpp, the data of the flat single-byte converter ("F1"),
from tools/gen/rscpf1.ledger.

The ledger names the source of every code page and the recipe of every
translation table; this script builds the tables from Python's codecs and the
ledger's charmaps, checks them against the rules of their stored form, and
writes them with the code page entries, special nodes, subset pairs,
unification rows, character set matrices and the two CPI-C client tables.
Nothing is written when a check fails.

Usage: gen_rscpf1.py [OUTPUT]   (default: flat/rscpf1dat.cpp below the repo root)
Standard library only.
"""
import codecs
import os
import re
import sys

import cpmanifest

HERE = os.path.dirname(os.path.abspath(__file__))
LEDGER = os.path.join(HERE, "rscpf1.ledger")
ORIGINS = ("part", "public", "chosen")
MANUFACTURERS = 15
CHARSETS = 28
TABLE_COUNT = 74
CPINFO_COUNT = 85
TAG = {"part": "PUB", "chosen": "DRV"}
STAMP = "20140930 000000"
CELL_WORDS = {"no_op": "NO", "sorry": "SY", "Multibytes": "MB", "is_subset": "SS"}


def fail(msg):
    raise SystemExit("gen_rscpf1: " + msg)


def read_ledger(path):
    return cpmanifest.read_sections(path, ORIGINS, fail)


def body(sections, name):
    if name not in sections:
        fail("section [%s] missing" % name)
    return sections[name][1]


def hexbyte(text):
    v = int(text, 16)
    if not 0 <= v <= 255:
        fail("not a byte: %s" % text)
    return v


def numbers(text):
    """"0,2,5-7" -> [0, 2, 5, 6, 7]."""
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += range(int(a), int(b or a) + 1)
    return out


# ---------------------------------------------------------------- code pages

class CodePage:
    def __init__(self, cp, decode, sub, prefer):
        self.cp = cp
        self.decode = decode            # 256 code points or None
        self.sub = sub
        self.encode = {}
        for b in range(255, -1, -1):    # the lowest byte wins ...
            if decode[b] is not None:
                self.encode[decode[b]] = b
        for u, b in prefer.items():     # ... unless the ledger prefers another
            if decode[b] != u:
                fail("%s: byte %02X does not read as U+%04X" % (cp, b, u))
            self.encode[u] = b


def codec_table(name):
    codecs.lookup(name)
    out = []
    for b in range(256):
        try:
            out.append(ord(bytes([b]).decode(name)))
        except UnicodeDecodeError:
            out.append(None)
    return out


def charmap(sections, name):
    origin, lines = sections.get("charmap " + name, (None, None))
    if lines is None:
        return None
    if origin != "public":
        fail("charmap %s: origin %s" % (name, origin))
    values = [int(x, 16) for line in lines for x in line.split()]
    if len(values) != 256:
        fail("charmap %s: %d values" % (name, len(values)))
    return values


def code_pages(sections):
    pages = {}
    for line in body(sections, "codepages"):
        f = line.split()
        if len(f) < 4 or f[-1] not in ORIGINS:
            fail("code page line: %s" % line)
        cp, source, sub = f[0], f[1], hexbyte(f[2])
        decode = charmap(sections, source)
        if decode is None:
            decode = codec_table(source)
        prefer = {}
        for change in f[3:-1]:
            m = re.match(r"^([0-9A-F]{2})=(-|[0-9A-F]{4})$", change)
            if m:
                decode[int(m.group(1), 16)] = None if m.group(2) == "-" else int(m.group(2), 16)
                continue
            m = re.match(r"^([0-9A-F]{4})>([0-9A-F]{2})$", change)
            if not m:
                fail("%s: change %s" % (cp, change))
            prefer[int(m.group(1), 16)] = int(m.group(2), 16)
        if cp in pages:
            fail("code page %s twice" % cp)
        pages[cp] = CodePage(cp, decode, sub, prefer)
    return pages


# ---------------------------------------------------------------- tables

def build_tables(sections, pages):
    recipes = {}
    for line in body(sections, "tables"):
        f = line.split()
        if len(f) < 3 or f[-1] not in ("part", "chosen") or not re.match(r"^t_\d{4}_to_\d{4}$", f[0]):
            fail("table line: %s" % line)
        if f[0] in recipes:
            fail("table %s twice" % f[0])
        recipes[f[0]] = (f[1:-1], f[-1])
    if len(recipes) != TABLE_COUNT:
        fail("%d tables" % len(recipes))
    done = {}

    def make(name, stack=()):
        if name in done:
            return done[name]
        if name not in recipes or name in stack:
            fail("table %s: unknown or circular" % name)
        words, _ = recipes[name]
        exc = []
        if "except" in words:
            i = words.index("except")
            words, exc = words[:i], words[i + 1:]
        kind = words[0]
        if kind == "identity" and len(words) == 1:
            t = list(range(256))
        elif kind == "like" and len(words) == 2:
            t = list(make(words[1], stack + (name,)))
        elif kind == "via" and len(words) == 3:
            a, b = make(words[1], stack + (name,)), make(words[2], stack + (name,))
            t = [b[a[x]] for x in range(256)]
        elif kind == "map" and len(words) in (3, 4):
            src, dst = pages[words[1]], pages[words[2]]
            gap = words[3] if len(words) == 4 else None
            if gap not in (None, "kept", "sub"):
                fail("%s: %s" % (name, gap))
            t = []
            for x in range(256):
                u = src.decode[x]
                if u is not None and u in dst.encode:
                    t.append(dst.encode[u])
                elif gap == "kept":
                    t.append(x)
                elif gap == "sub":
                    t.append(dst.sub)
                else:
                    t.append(None)
        else:
            fail("%s: recipe %s" % (name, " ".join(words)))
        seen = set()
        for e in exc:
            a, _, b = e.partition(":")
            a = hexbyte(a)
            if a in seen:
                fail("%s: exception %02X twice" % (name, a))
            seen.add(a)
            t[a] = hexbyte(b)
        gaps = [x for x in range(256) if t[x] is None]
        if gaps:
            fail("%s: no counterpart and no rule for %s" % (name, " ".join("%02X" % x for x in gaps)))
        # The stored form cannot say "index b maps to 0" for b > 0.
        if t[0] != 0 or any(t[x] == 0 for x in range(1, 256)):
            fail("%s: maps a byte to 00" % name)
        done[name] = t
        return t

    for name in recipes:
        make(name)
    return done, {n: o for n, (_, o) in recipes.items()}


# ---------------------------------------------------------------- structures

def cpinfos(sections):
    f = " ".join(body(sections, "cpinfos")).split()
    if len(f) != 3 * CPINFO_COUNT:
        fail("cpinfos: %d fields" % len(f))
    out = []
    for i in range(0, len(f), 3):
        cp, cs, mf = f[i], int(f[i + 1]), int(f[i + 2])
        if not re.match(r"^\d{4}$", cp) or not 0 <= cs < CHARSETS or not 0 <= mf < MANUFACTURERS:
            fail("cpinfos entry %s %d %d" % (cp, cs, mf))
        out.append((cp, cs, mf))
    if len({e[0] for e in out}) != CPINFO_COUNT:
        fail("cpinfos: duplicate code page")
    return out


def specials(sections, entries, tables):
    known = {e[0] for e in entries}
    out = []
    for line in body(sections, "specials"):
        node, owner, target, table = line.split()
        if owner not in known or target not in known or table not in tables:
            fail("special %s" % line)
        out.append((node, owner, target, table))
    return out


def subset_pairs(sections):
    f = [int(x) for x in " ".join(body(sections, "subset-pairs")).split()]
    pairs = list(zip(f[0::2], f[1::2]))
    if len(f) != 60 or pairs[-1] != (28, 28):
        fail("subset pairs: %d numbers" % len(f))
    return pairs


def unifications(sections):
    rows, cur = {}, None
    for tok in " ".join(body(sections, "unifications")).split():
        if tok.endswith(":"):
            cur = int(tok[:-1])
            if cur in rows:
                fail("unifications: row %d twice" % cur)
            rows[cur] = []
        else:
            rows[cur].append(int(tok))
    if sorted(rows) != list(range(CHARSETS + 1)) or any(len(r) > 5 for r in rows.values()):
        fail("unifications: rows %s" % sorted(rows))
    return [rows[i] for i in range(CHARSETS + 1)]


def matrices(sections, tables):
    f = " ".join(body(sections, "matrices")).split()
    order = [(f[i], int(f[i + 1])) for i in range(0, len(f), 2)]
    names = [n for n, _ in order]
    groups = {}
    for line in body(sections, "groups"):
        g = line.split()
        if any(n not in names for n in g[1:]):
            fail("group %s" % g[0])
        groups[g[0]] = g[1:]
    roles = {}
    for line in body(sections, "roles"):
        g = line.split()
        roles[g[0]] = dict(r.split("=") for r in g[1:])
    cells = {n: [["sorry"] * MANUFACTURERS for _ in range(MANUFACTURERS)] for n in names}
    for line in body(sections, "cells"):
        who, rows, cols, value = line.split()
        for n in groups.get(who, [who]):
            if n not in cells:
                fail("cells: unknown matrix %s" % n)
            v = value
            m = re.match(r"^([IEMP])>([IEMP])$", value)
            if m:
                r = roles.get(n, {})
                if m.group(1) not in r or m.group(2) not in r:
                    fail("%s has no role %s" % (n, value))
                v = "t_%s_to_%s" % (r[m.group(1)], r[m.group(2)])
            if v not in CELL_WORDS and v not in tables:
                fail("cells: unknown value %s" % v)
            for s in numbers(rows):
                for d in numbers(cols):
                    cells[n][s][d] = v
    for n in names:
        for i in range(MANUFACTURERS):
            cells[n][i][i] = "no_op"
    return order, cells


def cpic_tables(sections, pages):
    conf = {}
    for line in body(sections, "cpic"):
        f = line.split()
        conf[f[0]] = f[1:-1]
    page = pages[conf["codepage"][0]]
    tab_from, tab_to = (hexbyte(x) for x in conf["tab"])
    control = hexbyte(conf["control"][0])
    unmatched = hexbyte(conf["unmatched"][0])
    a2e = []
    for b in range(256):
        if b == tab_from:
            a2e.append(tab_to)
        elif b < 0x20 or 0x7F <= b < 0xA0:
            a2e.append(control)
        elif b not in page.encode:
            fail("cpic: %s has no byte for U+%04X" % (page.cp, b))
        else:
            a2e.append(page.encode[b])
    inverse = {}
    for b in range(256):
        # Controls all become the blank; the blank reads back as the space.
        if a2e[b] == control and b != 0x20:
            continue
        if a2e[b] in inverse:
            fail("cpic: EBCDIC %02X written for %02X and %02X" % (a2e[b], inverse[a2e[b]], b))
        inverse[a2e[b]] = b
    e2a = [inverse.get(e, unmatched) for e in range(256)]
    return a2e, e2a


# ---------------------------------------------------------------- output

def cname(name):
    return name[2:]     # "0100_to_1100"


def byte_rows(values, indent="    "):
    return [indent + "/* %02X */ %s," % (r, ", ".join("0x%02X" % v for v in values[r:r + 16]))
            for r in range(0, 256, 16)]


def render(tables, origins, entries, nodes, pairs, unif, order, cells, a2e, e2a):
    out = [
        "// Generated by tools/gen/gen_rscpf1.py from tools/gen/rscpf1.ledger; change",
        "// those and run the generator again, never this file.",
        "//",
        "// The flat converter's data: translation tables, code page entries, special",
        "// nodes, subset pairs, unification rows and character set matrices, and the",
        "// CPI-C client's EBCDIC tables.",
        '#include "flat/rscpf1.h"',
        "",
        "#include <stddef.h>",
        "",
        "KUV_BEGIN_C",
        "",
        "// Translation tables in their stored form: a zero at index 1 to 255 stands",
        "// for the index itself until rfccp1_init fills it in.",
    ]
    for name in sorted(tables):
        t = tables[name]
        out.append("static unsigned char %s[256] = {" % name)
        out += byte_rows([0 if v == x else v for x, v in enumerate(t)])
        out.append("};")
    out.append("")
    for name in sorted(tables):
        out.append('static const char nm_%s[] = "%s %s%s ";' % (cname(name), name, TAG[origins[name]], STAMP))
    out += ["", "const rscpF1Table_t rscpf1_tables[%d] = {" % TABLE_COUNT]
    for name in sorted(tables):
        out.append('    {"%s", nm_%s, %s},' % (name, cname(name), name))
    out += ["};", "const int rscpf1_table_count = %d;" % TABLE_COUNT, ""]

    out += [
        "#define NO {RSCPF1_NO_OP, \"no_op\", NULL}",
        "#define SY {RSCPF1_SORRY, \"sorry\", NULL}",
        "#define MB {RSCPF1_MULTIBYTES, \"Multibytes\", NULL}",
        "#define SS {RSCPF1_IS_SUBSET, \"is_subset\", NULL}",
        "#define T(t) {RSCPF1_TABLE, nm_##t, t_##t}",
        "",
        "// Character set matrices, [source manufacturer][destination manufacturer].",
    ]
    for name, cs in order:
        out.append("static rscpF1Cell_t %s[%d] = {" % (name, MANUFACTURERS * MANUFACTURERS))
        for s in range(MANUFACTURERS):
            vals = [CELL_WORDS.get(v) or "T(%s)" % cname(v) for v in cells[name][s]]
            out.append("    /* %2d */ %s," % (s, ", ".join(vals)))
        out.append("};")
    by_cs = {cs: name for name, cs in order}
    out += ["", "rscpF1Cell_t *tab_cs[%d] = {" % CHARSETS]
    out += ["    %s, /* %d */" % (by_cs.get(i, "NULL"), i) for i in range(CHARSETS)]
    out += ["};", "", "// Special nodes."]
    for node, _, target, table in nodes:
        out.append("static rscpF1Special_t %s = {{%s}, NULL, T(%s), NULL};"
                   % (node, ", ".join("'%s'" % c for c in target), cname(table)))
    out += ["", "#undef NO", "#undef SY", "#undef MB", "#undef SS", "#undef T", ""]

    special_of = {owner: node for node, owner, _, _ in nodes}
    out.append("// Code page entries: code page, character set, manufacturer, allowed, specials.")
    out.append("rscpF1CpInfo_t cpinfos[%d] = {" % (CPINFO_COUNT + 1))
    for cp, cs, mf in entries:
        sp = "&" + special_of[cp] if cp in special_of else "NULL"
        out.append("    {{%s}, %d, %d, 1, %s}," % (", ".join("'%s'" % c for c in cp), cs, mf, sp))
    out.append("    {{' ', ' ', ' ', ' '}, %d, %d, 0, NULL}," % (CHARSETS, MANUFACTURERS))
    out += ["};", ""]

    out.append("const int subset_pairs[%d][2] = {" % len(pairs))
    for i in range(0, len(pairs), 8):
        out.append("    " + " ".join("{%d, %d}," % p for p in pairs[i:i + 8]))
    out += ["};", ""]
    out.append("const int unifications[%d][6] = {" % len(unif))
    for i, members in enumerate(unif):
        row = [len(members)] + members + [0] * (5 - len(members))
        out.append("    {%s}, /* %d */" % (", ".join(str(x) for x in row), i))
    out += ["};", ""]

    out.append("// CPI-C client: local byte -> EBCDIC.")
    out.append("unsigned char ascii_to_ebcdic[256] = {")
    out += byte_rows(a2e)
    out += ["};", "", "// CPI-C client: EBCDIC -> local byte.", "unsigned char ebcdic_to_ascii[256] = {"]
    out += byte_rows(e2a)
    out += ["};", "", "KUV_END_C", ""]
    return "\n".join(out)


def main():
    sections = read_ledger(LEDGER)
    pages = code_pages(sections)
    tables, origins = build_tables(sections, pages)
    entries = cpinfos(sections)
    nodes = specials(sections, entries, tables)
    order, cells = matrices(sections, tables)
    referenced = {v for m in cells.values() for row in m for v in row if v.startswith("t_")}
    referenced |= {n[3] for n in nodes}
    unused = sorted(set(tables) - referenced)
    if unused != ["t_0101_to_1100", "t_1100_to_0101", "t_1180_to_1401"]:
        fail("tables referenced by nothing: %s" % unused)
    a2e, e2a = cpic_tables(sections, pages)
    text = render(tables, origins, entries, nodes, subset_pairs(sections), unifications(sections),
                  order, cells, a2e, e2a)
    root = os.path.dirname(os.path.dirname(HERE))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "flat", "rscpf1dat.cpp")
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
