#!/usr/bin/env python3
"""Writes krn/rscp/rscpf5dat.cpp, the compiled-in code page data ("F5 memory"),
from tools/gen/rscpf5.manifest.

The manifest holds every value; this script checks it against the counts and
rules the data must meet, recomputes the GB18030 range rules from Python's
gb18030 codec, and writes the tables in their binary formats as C++ source.
Nothing is written when a check fails.

Usage: gen_rscpf5.py [OUTPUT]   (default: krn/rscp/rscpf5dat.cpp below the repo root)
Standard library only.
"""
import hashlib
import os
import re
import sys

import cpcompose
import cpmanifest

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "rscpf5.manifest")
ORIGINS = ("part", "public", "chosen")
SEG_ID = re.compile(r"^[A-Z0-9_]{1,5}$")
MAP, RULE, BUILD = 1, 2, 3
GB_RUNS = 12            # GB181 .. GB18C
ATTR_LEN = 20
MAX_BUILD_ROWS = 100
MAX_BUILD_DEPTH = 3
TCP00_RAW = 97


def fail(msg):
    raise SystemExit("gen_rscpf5: " + msg)


# ---------------------------------------------------------------- manifest

def read_manifest(path):
    return cpmanifest.read_sections(path, ORIGINS, fail)


def fields(line):
    """Splits on blanks, keeping "quoted text" as one field (without quotes)."""
    out = []
    for m in re.finditer(r'"([^"]*)"|(\S+)', line):
        out.append(m.group(1) if m.group(1) is not None else m.group(2))
    return out


def origin_of(name, f):
    if f[-1] not in ORIGINS:
        fail("%s: entry without origin: %s" % (name, " ".join(f)))
    return f[-1]


def listed(sections, name):
    """A comma-separated list section; "A to B" ranges of code pages or segment names."""
    text = " ".join(sections[name][1])
    out = []
    for item in [x.strip() for x in text.split(",")]:
        m = re.match(r"^(\S+) to (\S+)$", item)
        if not m:
            out.append(item)
            continue
        a, b = m.groups()
        if a.isdigit() and b.isdigit():
            out += ["%04d" % n for n in range(int(a), int(b) + 1)]
        elif re.match(r"^\d{4}T$", a) and re.match(r"^\d{4}T$", b):
            out += ["%04dT" % n for n in range(int(a[:-1]), int(b[:-1]) + 1)]
        elif a[:-1] == b[:-1]:
            # GB181 to GB189, GB18A to GB18D: the last character counts 0-9, A-Z
            digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
            out += [a[:-1] + c for c in digits[digits.index(a[-1]):digits.index(b[-1]) + 1]]
        else:
            fail("%s: cannot expand %r" % (name, item))
    if len(set(out)) != len(out):
        fail("%s: duplicates" % name)
    return out


# ---------------------------------------------------------------- catalogue

def blank(v):
    return " " if v == "_" else v


def catalogue(sections, segs):
    order = listed(sections, "catalogue-order")
    if len(order) != 396 or order != sorted(order):
        fail("catalogue order: %d code pages, sorted: %s" % (len(order), order == sorted(order)))
    compiled = listed(sections, "compiled")
    if len(compiled) != 102 or not set(compiled) <= set(order):
        fail("compiled list: %d code pages" % len(compiled))
    rows = []
    for line in sections["catalogue"][1]:
        f = fields(line)
        origin_of("catalogue", f)
        extra = {}
        while "=" in f[-2]:
            k, v = f.pop(-2).split("=", 1)
            extra[int(k[3:])] = v
        if len(f) != 11:
            fail("catalogue row: %s" % line)
        cp, body, fam, wid, major, minor, src, sc, stk, build, _ = f
        body = body.replace("_", " ")
        row = {
            0: cp, 1: body, 2: fam, 3: wid, 4: "00", 5: "00000",
            6: ("code page %s" % cp).ljust(50), 7: "00000", 8: "0000", 9: "0000",
            10: major, 11: minor, 12: blank(src), 17: blank(sc),
            18: "-" if build != "_" else " ", 19: "-" if build != "_" else " ",
            20: "-" if build != "_" else " ", 21: "-" if build != "_" else " ",
            22: blank(stk), 23: ("     " if build == "_" else build.ljust(5)),
        }
        row.update(extra)
        rows.append(row)
    if [r[0] for r in rows] != order:
        fail("catalogue rows are not the catalogue order")
    widths = {0: 4, 1: 3, 2: 2, 3: 2, 4: 2, 5: 5, 6: 50, 7: 5, 8: 4, 9: 4, 10: 2, 11: 2,
              12: 1, 17: 1, 18: 1, 19: 1, 20: 1, 21: 1, 22: 1, 23: 5}
    raw = []
    for r in rows:
        for col, w in widths.items():
            if len(r[col]) != w:
                fail("code page %s: column %d %r is not %d wide" % (r[0], col, r[col], w))
        text = "".join(r[c] for c in range(0, 13)) + "".join(r[c] for c in range(17, 24))
        if len(text) != TCP00_RAW or any(not (32 <= ord(c) < 127) for c in text):
            fail("code page %s: compressed row %r" % (r[0], text))
        raw.append(text)

    def count(pred):
        return sum(1 for r in rows if pred(r))
    seg_builds = {s for s, k in segs if k == BUILD}
    have = [r for r in rows if r[23].strip() in seg_builds]
    checks = [
        ("rows with compiled-in build", len(have), 102),
        ("rows without build", count(lambda r: r[23] == "     "), 51),
        ("rows naming builds not compiled in",
         count(lambda r: r[23] != "     " and r[23].strip() not in seg_builds), 243),
        ("shortcut X", count(lambda r: r[17] == "X"), 54),
        ("stacking 1", count(lambda r: r[22] == "1"), 57),
        ("source 1", count(lambda r: r[12] == "1"), 50),
    ]
    for what, got, want in checks:
        if got != want:
            fail("catalogue: %s %d, not %d" % (what, got, want))
    if sorted(r[0] for r in have) != sorted(compiled):
        fail("catalogue: compiled-in rows differ from the compiled list")
    for r in rows:
        if r[0] in compiled and r[23].strip() != ("6280T" if r[0] == "6200" else r[0] + "T"):
            fail("code page %s: build %r" % (r[0], r[23]))
        if r[12] == "1" and r[23] != "     ":
            fail("obsolete code page %s has a build segment" % r[0])
    return raw, [r[23].strip() for r in rows if r[23].strip()]


# ---------------------------------------------------------------- TCP01

def tcp01(sections):
    entries = []
    for line in sections["tcp01"][1]:
        f = fields(line)
        origin_of("tcp01", f)
        first, last, cp = int(f[0]), int(f[1]), int(f[2], 16)
        entries += [(n, cp + n - first) for n in range(first, last + 1)]
    nums = [n for n, _ in entries]
    m = dict(entries)
    if len(entries) != 4911 or nums != sorted(set(nums)) or nums[0] < 1 or nums[-1] != 4990:
        fail("tcp01: %d entries, %d..%d" % (len(entries), nums[0], nums[-1]))
    own = sum(1 for _, c in entries if c > 0x10FFFF)
    if own != 3918:
        fail("tcp01: %d code points above U+10FFFF, not 3918" % own)
    if m.get(35) != 0x23 or m.get(2404) != 0:
        fail("tcp01: 35 must be U+0023 and 2404 U+0000")
    if any(c > 0xFFFFFF for _, c in entries):
        fail("tcp01: code point beyond 24 bits")
    return entries


# ---------------------------------------------------------------- names

def names(sections, name, want):
    out = []
    for line in sections[name][1]:
        f = fields(line)
        origin_of(name, f)
        if len(f) != 3 or not re.match(r"^\d{4}$", f[0]) or len(f[1]) > 72:
            fail("%s: %s" % (name, line))
        out.append((f[0], f[1]))
    if len(out) != want:
        fail("%s: %d names, not %d" % (name, len(out), want))
    return out


# ---------------------------------------------------------------- segments

def segments(sections):
    maps, rules, builds = (listed(sections, n) for n in ("maps", "rules", "builds"))
    if (len(maps), len(rules), len(builds)) != (258, 37, 121):
        fail("segments: %d maps, %d rules, %d builds" % (len(maps), len(rules), len(builds)))
    segs = [(s, MAP) for s in maps] + [(s, RULE) for s in rules] + [(s, BUILD) for s in builds]
    ids = [s for s, _ in segs]
    if len(set(ids)) != len(ids):
        fail("segment directory has duplicates")
    for s in ids:
        if not SEG_ID.match(s):
            fail("segment identifier %r" % s)
    return segs


def gb18030_runs():
    """The BMP runs whose four-byte GB18030 codes follow each other without a gap."""
    def linear(b):
        return (((b[0] - 0x81) * 10 + (b[1] - 0x30)) * 126 + (b[2] - 0x81)) * 10 + (b[3] - 0x30)
    runs, cur = [], None
    for c in range(0x80, 0x10000):
        b = None if 0xD800 <= c <= 0xDFFF else chr(c).encode("gb18030")
        if b is None or len(b) != 4:
            if cur:
                runs.append(cur)
            cur = None
            continue
        if cur and cur[1] == c - 1 and cur[3] == linear(b) - 1:
            cur[1], cur[3] = c, linear(b)
        else:
            if cur:
                runs.append(cur)
            cur = [c, c, b, linear(b)]
    if cur:
        runs.append(cur)
    longest = sorted(runs, key=lambda r: (-(r[1] - r[0]), r[0]))[:GB_RUNS]
    return ["%04X,%04X,%s" % (r[0], r[1], r[2].hex().upper()) for r in sorted(longest)]


def rule_records(sections, segs):
    rules = [s for s, k in segs if k == RULE]
    recs = []
    for line in sections["rule"][1]:
        f = fields(line)
        origin_of("rule", f)
        if len(f) != 5:
            fail("rule: %s" % line)
        sid, num, a1, a2 = f[0], int(f[1]), f[2], f[3]
        if not 0 <= num <= 127 or len(a1) > ATTR_LEN or len(a2) > ATTR_LEN:
            fail("rule %s: number or attribute out of range" % sid)
        recs.append((sid, num, a1, a2))
    if [r[0] for r in recs] != rules:
        fail("rule records are not the rules of the directory, in its order")
    gb = [r[2] for r in recs if re.match(r"^GB18[1-9A-C]$", r[0])]
    want = gb18030_runs()
    if gb != want:
        fail("GB181..GB18C %s differ from the GB18030 runs %s" % (gb, want))
    return recs


def build_records(sections, segs, catalogue_builds):
    kind = dict(segs)
    builds = [s for s, k in segs if k == BUILD]
    recs = {}
    order = []
    for line in sections["build"][1]:
        f = fields(line)
        sid, origin = f[0], f[1]
        if origin not in ORIGINS:
            fail("build %s: origin %r" % (sid, origin))
        rows = []
        for item in f[2:]:
            m = re.match(r"^([A-Z0-9_]{1,5})/(\d+)/(\d)/([01])([01])$", item)
            if not m:
                fail("build %s: row %r" % (sid, item))
            seg, seq, rk, o_out, o_in = m.group(1), int(m.group(2)), int(m.group(3)), \
                int(m.group(4)), int(m.group(5))
            if seg not in kind:
                fail("build %s: segment %s does not exist" % (sid, seg))
            if not 0 <= seq <= 127 or not 0 <= rk <= 7:
                fail("build %s: row %r out of range" % (sid, item))
            rows.append((seg, seq, rk, o_out, o_in))
        if not rows or len(rows) > MAX_BUILD_ROWS:
            fail("build %s: %d rows" % (sid, len(rows)))
        seqs = [r[1] for r in rows]
        if len(set(seqs)) != len(seqs) and sid != "1810T":
            fail("build %s: sequence numbers repeat" % sid)
        recs[sid] = rows
        order.append(sid)
    if order != builds:
        fail("build records are not the builds of the directory, in its order")
    dup = [r for r in recs["1810T"] if r[1] == 5]
    if sorted(r[0] for r in dup) != ["BXASC", "IS8GB"]:
        fail("1810T: BXASC and IS8GB must share sequence 5")

    def depth(sid, seen):
        if sid in seen:
            fail("build cycle through %s" % sid)
        inner = [depth(r[0], seen | {sid}) for r in recs[sid] if kind[r[0]] == BUILD]
        return 1 + max(inner, default=0)
    for sid in builds:
        if depth(sid, frozenset()) > MAX_BUILD_DEPTH:
            fail("build %s nests deeper than %d" % (sid, MAX_BUILD_DEPTH))
    used = set(catalogue_builds)
    for rows in recs.values():
        used |= {r[0] for r in rows}
    unused = [s for s, _ in segs if s not in used]
    if unused:
        fail("segments no build or code page uses: %s" % unused)
    return recs


def elements(sections, segs):
    maps = {s for s, k in segs if k == MAP}
    out = {}
    for line in sections["element"][1]:
        f = fields(line)
        origin_of("element", f)
        sid, arr, cp, code = f[0], f[1], int(f[2], 16), bytes.fromhex(f[3])
        if sid not in maps:
            fail("element of %s, which is not a map" % sid)
        lens = {"spt1": (1,), "spt2": (2,), "spts": (3, 4), "sptl": (6, 7, 8)}
        if arr not in lens or len(code) not in lens[arr] or cp > 0xFFFFFF:
            fail("element %s %s %06X: %d bytes" % (sid, arr, cp, len(code)))
        out.setdefault(sid, {}).setdefault(arr, []).append((cp, code))
    return out


# ---------------------------------------------------------------- output

def cident(sid):
    return sid


def chars(text, n):
    return "{" + ", ".join("'%s'" % c for c in text.ljust(n)) + "}"


def octal(data):
    return "".join("\\%03o" % b for b in data)


def hexlist(data):
    return ", ".join("0x%02X" % b for b in data)


def constants(sections):
    c = {}
    for line in sections["constants"][1]:
        f = fields(line)
        origin_of("constants", f)
        c[f[0]] = f[1]
    want = {"rscpf5_version": "20140930", "rscpf5_CP00_fields": "24",
            "F5_TCP01_kuvcode_max": "65278", "rscp_utf16_cc_s": "4103", "rscp_utf8_cc_s": "4110"}
    if c != want:
        fail("constants: %s" % c)
    return c


def literal(w, data):
    """Bytes as string-literal lines: printable ASCII as it is, the rest as
    three-digit octal escapes, which never run into a following digit."""
    line = ""
    for b in data:
        c = chr(b)
        line += c if 32 <= b < 127 and c not in '\\"?' else "\\%03o" % b
        if len(line) >= 96:
            w('    "%s"' % line)
            line = ""
    w('    "%s";' % line)


def compose(sections, segs, builds, rules, raw00, given):
    kinds = dict(segs)
    cps = cpcompose.load_codepages(sections)
    compiled = listed(sections, "compiled")
    if sorted(cps) != sorted(compiled):
        fail("[codepage] rows are not the compiled-in code pages")
    ledger = cpcompose.load_ledger()
    if os.environ.get("CPCOMPOSE_NO_CROSS") != "1":
        cpcompose.cross_check(cps, ledger)
    views = cpcompose.make_views(cps, ledger)
    cpcompose.check_derivations(cpcompose.load_derivations(sections), views)
    ranges = []
    for _, num, a1, _ in rules:
        if num == 68:
            m = re.match(r"^([0-9A-F]{1,6}),?([0-9A-F]{1,6})", a1)
            ranges.append((int(m.group(1), 16), int(m.group(2), 16)))
    cpcompose.RULE_RANGES = ranges
    maps = cpcompose.compose_maps(sections, views, given)
    want = {s for s, k in segs if k == MAP}
    if set(maps) != want:
        fail("maps without recipe: %s; recipes of no map: %s" % (
            sorted(want - set(maps)), sorted(set(maps) - want)))
    cat_build = {r[:4].decode() if isinstance(r, bytes) else r[:4]: r[92:97].strip()
                 for r in raw00}
    rule_of = {sid: (num, a1, a2) for sid, num, a1, a2 in rules}
    cpcompose.check_builds(cps, views, cat_build, kinds, builds, maps, rule_of)
    totals(maps)
    return maps


def totals(maps):
    """The element totals beside those the data's description gives."""
    n = {"spt1": 0, "spt2": 0, "spts": 0, "sptl": 0}
    above = 0
    for elems in maps.values():
        for a, v in cpcompose.split_arrays(elems).items():
            n[a] += len(v)
        above += sum(1 for c, _ in elems if c > 0x10FFFF)
    print("gen_rscpf5: elements SPT1 %d (described 11238), SPT2 %d (169712), SPTS %d (7497), "
          "SPTL %d (55), above U+10FFFF %d (1489)" % (n["spt1"], n["spt2"], n["spts"], n["sptl"],
                                                     above))


def write(out, sections):
    segs = segments(sections)
    const = constants(sections)
    raw00, cat_builds = catalogue(sections, segs)
    t01 = tcp01(sections)
    http = names(sections, "http", 55)
    java = names(sections, "java", 45)
    rules = rule_records(sections, segs)
    builds = build_records(sections, segs, cat_builds)
    elems = elements(sections, segs)
    maps = compose(sections, segs, builds, rules, raw00, elems)

    L = []
    w = L.append
    w("// Generated by tools/gen/gen_rscpf5.py from tools/gen/rscpf5.manifest; change")
    w("// those and run the generator again, never this file.")
    w("//")
    w("// The compiled-in code page data: catalogue, character numbers, code page")
    w("// names and the segment directory with its maps, rules and builds.")
    w('#include "krn/rscp/rscpf5.h"')
    w("")
    w("const int64_t rscpf5_version = %s;" % const["rscpf5_version"])
    w("const int rscpf5_CP00_fields = %s;" % const["rscpf5_CP00_fields"])
    w("const int32_t F5_TCP01_kuvcode_max = %s;" % const["F5_TCP01_kuvcode_max"])
    w('const KUV_UC rscp_utf16_cc_s[5] = "%s";' % const["rscp_utf16_cc_s"])
    w('const KUV_UC rscp_utf8_cc_s[5] = "%s";' % const["rscp_utf8_cc_s"])
    w("")
    w("// Catalogue (TCP00): %d compressed rows of %d bytes and an end row of blanks."
      % (len(raw00), TCP00_RAW))
    w("const unsigned char F5_TCP00contents[%d * %d + 1] =" % (len(raw00) + 1, TCP00_RAW))
    for r in raw00:
        w('    "%s"' % r)
    w('    "%s";' % (" " * TCP00_RAW))
    w("")
    w("// Character numbers (TCP01): %d entries of 5 bytes (number, 16 bits, and code" % len(t01))
    w("// point, 24 bits, both most significant byte first) and an end entry of zeros.")
    w("const unsigned char F5_TCP01contents[%d * 5 + 1] =" % (len(t01) + 1))
    data = [bytes([n >> 8, n & 0xFF, c >> 16, (c >> 8) & 0xFF, c & 0xFF]) for n, c in t01]
    data.append(bytes(5))
    for i in range(0, len(data), 6):
        w('    "%s"%s' % ("".join(octal(d) for d in data[i:i + 6]),
                          ";" if i + 6 >= len(data) else ""))
    w("")
    for tname, tab in (("F5_TCP00A_HTTP", http), ("F5_TCP00A_JAVA", java)):
        w("const rscpF5Name_t %s[%d] = {" % (tname, len(tab) + 1))
        for cp, nm in tab:
            w('    {%s, {0, 0, 0, 0}, "%s"},' % (chars(cp, 4), nm))
        w("    {{' ', ' ', ' ', ' '}, {0, 0, 0, 0}, nullptr}};")
        w("")
    w("// An empty element array is a dummy of one element.")
    w("static const unsigned char F5_SPT1_dummy[4] = {0};")
    w("static const unsigned char F5_SPT2_dummy[8] = {0};")
    w("static const unsigned char F5_SPTS_dummy[8] = {0};")
    w("static const rscpF5Sptl_t F5_SPTL_dummy[1] = {};")
    w("")
    digests = []
    for sid, k in segs:
        if k != MAP:
            continue
        e = cpcompose.split_arrays(maps[sid])
        ptr = {}
        blob = b""
        for arr in ("spt1", "spt2", "spts"):
            if not e[arr]:
                ptr[arr] = "F5_%s_dummy" % arr.upper()
                continue
            name = "F5_%s_%s" % (arr.upper(), cident(sid))
            items = []
            for cp, code in e[arr]:
                cpb = bytes([cp & 0xFF, (cp >> 8) & 0xFF, cp >> 16])
                if arr == "spt1":
                    items.append(cpb + code)
                elif arr == "spt2":
                    items.append(cpb + code + bytes(3))
                else:
                    items.append(cpb + bytes([len(code)]) + code.ljust(4, b"\0"))
            data = b"".join(items)
            blob += data
            w("static const unsigned char %s[%d] =" % (name, len(data) + 1))
            literal(w, data)
            ptr[arr] = name
        if e["sptl"]:
            name = "F5_SPTL_%s" % cident(sid)
            for i, (cp, code) in enumerate(e["sptl"]):
                w("static const unsigned char %s_%d[] = {%s};" % (name, i, hexlist(code)))
                blob += bytes([cp & 0xFF, (cp >> 8) & 0xFF, cp >> 16, len(code)]) + code
            w("static const rscpF5Sptl_t %s[] = {" % name)
            for i, (cp, code) in enumerate(e["sptl"]):
                w("    {{%s}, %d, {0, 0, 0, 0}, %s_%d}," % (
                    hexlist(bytes([cp & 0xFF, (cp >> 8) & 0xFF, cp >> 16])), len(code), name, i))
            w("};")
            ptr["sptl"] = name
        else:
            ptr["sptl"] = "F5_SPTL_dummy"
        counts = ", ".join(str(len(e[a])) for a in ("spt1", "spt2", "spts", "sptl"))
        w("static const rscpF5Map_t F5_SPT__%s = {%s, %s, %s, %s, %s};" % (
            cident(sid), counts, ptr["spt1"], ptr["spt2"], ptr["spts"], ptr["sptl"]))
        digests.append((sid, counts, hashlib.sha256(blob).hexdigest()))
    w("")
    for sid, num, a1, a2 in rules:
        bits = num | (min(len(a1), ATTR_LEN) << 7) | (min(len(a2), ATTR_LEN) << 12)
        w("static const rscpF5Rule_t F5_SRULE_%s = {{%s}," % (
            cident(sid), hexlist(bytes([bits & 0xFF, (bits >> 8) & 0xFF, bits >> 16]))))
        w("    %s," % chars(a1, ATTR_LEN))
        w("    %s, 0};" % chars(a2, ATTR_LEN))
    w("")
    for sid, k in segs:
        if k != BUILD:
            continue
        w("static const rscpF5BuildRow_t F5_SBUILD_%s[] = {" % cident(sid))
        for seg, seq, rk, o_out, o_in in builds[sid]:
            word = seq | (rk << 7) | (o_out << 10) | (o_in << 11)
            w("    {%s, {0x%02X, 0x%02X}, 0}," % (chars(seg, 5), word & 0xFF, word >> 8))
        w("    {{' ', ' ', ' ', ' ', ' '}, {0, 0}, 0}};")
    w("")
    w("// Segment directory (TCPSEG): %d maps, %d rules and %d builds, then the end entry."
      % tuple(sum(1 for _, k in segs if k == x) for x in (MAP, RULE, BUILD)))
    w("const rscpF5Seg_t F5_SEG[%d] = {" % (len(segs) + 1))
    prefix = {MAP: "F5_SPT__", RULE: "F5_SRULE_", BUILD: "F5_SBUILD_"}
    for sid, k in segs:
        target = prefix[k] + cident(sid)
        w("    {%s, %d, {0, 0}, %s%s}," % (chars(sid, 5), k, "" if k == BUILD else "&", target))
    w("    {{' ', ' ', ' ', ' ', ' '}, 0, {0, 0}, nullptr}};")
    w("")
    w("// Map digests: identifier, element counts (SPT1, SPT2, SPTS, SPTL) and the")
    w("// SHA-256 of the elements (long elements as code point, length and bytes).")
    for sid, counts, d in digests:
        w("//   %-5s %-22s %s" % (sid, counts.replace(" ", ""), d))
    text = "\n".join(L) + "\n"
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "..", "..", "krn", "rscp", "rscpf5dat.cpp")
    write(out, read_manifest(MANIFEST))


if __name__ == "__main__":
    main()
