"""Composes the contents of the map segments from the committed character set
dumps (tools/gen/cpdata/*.map), the ledger (cpdata/LEDGER) and the manifest's
[codepage] and [map] sections. Used by gen_rscpf5.py; standard library only.

A code page's view is what its maps must convert to: its primary source with
the ledger's changes. A map is a slice of a view (byte ranges, round-trip,
decode-only or encode-only pairs) or a list of explicit elements. Before
anything is written, every code page whose view is known is built from its
segments the way the loader builds slot 1 (plain segments, then control-code
segments, with the rows' overwrite flags) and must give its view exactly; and
every place where the other sources disagree with the primary one must be in
the ledger.
"""
import codecs
import os
import re
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
CPDATA = os.path.join(HERE, "cpdata")
STATUSES = ("taken", "public", "assumed", "provisional")
DROP = "drop"
RULE_RANGES = []       # code point ranges of the range rules (68), set by the generator          # output entry of rule 72: the code point is left out
CONTROL_KINDS = (2, 3, 4)


def fail(msg):
    raise SystemExit("gen_rscpf5: " + msg)


# ---------------------------------------------------------------- dumps

class Source:
    """dec: bytes -> code point, enc: code point -> bytes."""

    def __init__(self, name):
        self.name = name
        self.dec = {}
        self.enc = {}


def bump(b):
    n = int.from_bytes(b, "big") + 1
    return n.to_bytes(len(b), "big")


def load_dump(name):
    path = os.path.join(CPDATA, name + ".map")
    src = Source(name)
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            p = line.split()
            tag, b, c = p[0], bytes.fromhex(p[1]), int(p[2], 16)
            n = int(p[3]) if len(p) > 3 else 1
            for i in range(n):
                if i:
                    b, c = bump(b), c + 1
                if tag in "RD":
                    src.dec[b] = c
                if tag in "RE":
                    src.enc[c] = b
    return src


def python_source(codec):
    """Python's codec as a source, decode direction: every single byte and,
    after each byte that does not stand alone from 0x81 on, every trail byte
    0x40 to 0xFE. The encode direction is taken for single bytes only (the
    charmap codecs are their own inverse)."""
    src = Source("py:" + codec)
    leads = []
    for i in range(256):
        b = bytes([i])
        try:
            s = b.decode(codec)
        except UnicodeDecodeError:
            if i >= 0x81:
                leads.append(i)
            continue
        if len(s) == 1:
            src.dec[b] = ord(s)
            try:
                if chr(ord(s)).encode(codec) == b:
                    src.enc[ord(s)] = b
            except UnicodeEncodeError:
                pass
    for lead in leads:
        for trail in range(0x40, 0xFF):
            b = bytes([lead, trail])
            try:
                s = b.decode(codec)
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                src.dec[b] = ord(s)
    return src


_dumps = {}


def source(name):
    if name.startswith("py:"):
        codecs.lookup(name[3:])
        return python_source(name[3:])
    if name not in _dumps:
        _dumps[name] = load_dump(name)
    return _dumps[name]


# ---------------------------------------------------------------- ledger

def hexbytes(text):
    return bytes.fromhex(text)


def load_ledger():
    """{code page: [(op, bytes or range or None, code point or None, reason)]}"""
    out = {}
    with open(os.path.join(CPDATA, "LEDGER"), encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            p = line.split(None, 4)
            if len(p) < 5:
                fail("LEDGER line %d: cp op bytes codepoint reason" % n)
            cp, op, b, c, why = p
            if op not in ("note", "set", "in", "out", "unmap", "drop", "fill"):
                fail("LEDGER line %d: unknown change %s" % (n, op))
            if b == "-":
                b = None
            elif "-" in b:
                lo, hi = b.split("-")
                b = (hexbytes(lo), hexbytes(hi))
            else:
                b = hexbytes(b)
            if op == "fill":
                if not isinstance(b, tuple) or not c.startswith("="):
                    fail("LEDGER line %d: fill needs a byte range and =code page" % n)
            elif c in ("-", "*"):
                c = None
            elif "-" in c:
                lo, hi = c.split("-")
                c = (int(lo, 16), int(hi, 16))
            else:
                c = int(c, 16)
            if isinstance(c, tuple) and op not in ("unmap", "note"):
                fail("LEDGER line %d: a code point range only for unmap and note" % n)
            if op in ("set", "in", "out") and (not isinstance(b, bytes) or c is None):
                fail("LEDGER line %d: %s needs bytes and a code point" % (n, op))
            if op == "unmap" and b is None and not isinstance(c, tuple):
                fail("LEDGER line %d: unmap needs bytes or a code point range" % n)
            if op == "drop" and c is None:
                fail("LEDGER line %d: drop needs a code point" % n)
            out.setdefault(cp, []).append((op, b, c, why))
    return out


# ---------------------------------------------------------------- views

class View:
    def __init__(self, dec, enc):
        self.dec = dict(dec)
        self.enc = dict(enc)

    def pairs(self):
        """(bytes, code point, kind) with kind rt, in or out."""
        out = []
        for b, c in self.dec.items():
            out.append((b, c, "rt" if self.enc.get(c) == b else "in"))
        for c, b in self.enc.items():
            if b != DROP and self.dec.get(b) != c:
                out.append((b, c, "out"))
        return out


def apply_ledger(view, ops, views=None):
    for op, b, c, _ in ops:
        if op == "fill":
            other, (lo, hi) = views[c[1:]], b
            inside = lambda x: len(x) == len(lo) and lo <= x <= hi
            for k, v in other.dec.items():
                if inside(k) and k not in view.dec:
                    view.dec[k] = v
            for k, v in other.enc.items():
                if v != DROP and inside(v) and k not in view.enc:
                    view.enc[k] = v
        elif op == "set":
            old = view.dec.get(b)
            if old is not None and view.enc.get(old) == b:
                del view.enc[old]
            view.dec[b] = c
            view.enc[c] = b
        elif op == "in":
            view.dec[b] = c
        elif op == "out":
            view.enc[c] = b
        elif op == "unmap" and b is None:
            for k in [k for k in view.enc if c[0] <= k <= c[1]]:
                del view.enc[k]
        elif op == "unmap":
            lo, hi = b if isinstance(b, tuple) else (b, b)
            for k in [k for k in view.dec if len(k) == len(lo) and lo <= k <= hi]:
                del view.dec[k]
            for k in [k for k, v in view.enc.items()
                      if v != DROP and len(v) == len(lo) and lo <= v <= hi]:
                del view.enc[k]
        elif op == "drop":
            view.enc[c] = DROP


def load_codepages(sections):
    """[codepage] rows: cp status primary|- [cross sources...]"""
    rows = {}
    for line in sections["codepage"][1]:
        f = line.split()
        if len(f) < 3 or f[1] not in STATUSES:
            fail("codepage row: %s" % line)
        rows[f[0]] = {"status": f[1], "primary": None if f[2] == "-" else f[2],
                      "cross": f[3:]}
    return rows


def make_views(cps, ledger):
    views = {}
    for cp, row in cps.items():
        if row["primary"] is None:
            continue
        prim = row["primary"]
        if prim.startswith("="):          # another code page's view
            base = views[prim[1:]]
        else:
            base = source(prim)
        v = View(base.dec, base.enc)
        apply_ledger(v, ledger.get(cp, []), views)
        views[cp] = v
    unknown = {cp for cp, ops in ledger.items() if any(op[0] != "note" for op in ops)} - set(views)
    if unknown:
        fail("LEDGER changes code pages without a view: %s" % sorted(unknown))
    return views


def covered(ops, bs, cs):
    """A ledger line covers its bytes (or byte range) in both directions and
    its code point."""
    for _, lb, lc, _ in ops:
        for b in bs:
            if b is None:
                continue
            if isinstance(lb, tuple):
                if len(b) == len(lb[0]) and lb[0] <= b <= lb[1]:
                    return True
            elif lb == b:
                return True
        if isinstance(lc, tuple):
            if any(c is not None and lc[0] <= c <= lc[1] for c in cs):
                return True
        elif lc is not None and lc in cs:
            return True
    return False


def cross_check(cps, ledger):
    """Every place where a cross source disagrees with the primary one must be
    recorded in the ledger."""
    missing = []
    for cp, row in cps.items():
        prim = row["primary"]
        if prim is None or prim.startswith("="):
            continue
        p = source(prim)
        ops = ledger.get(cp, [])
        for x in row["cross"]:
            s = source(x)
            for b in sorted(set(p.dec) | set(s.dec)):
                if x.startswith("py:") and len(b) > 2:
                    continue            # Python's sources are read up to two bytes
                if p.dec.get(b) != s.dec.get(b) and \
                        not covered(ops, [b], [p.dec.get(b), s.dec.get(b)]):
                    missing.append("%s %s decode: %s says %s, %s says %s" % (
                        cp, b.hex().upper(), prim, fmt_cp(p.dec.get(b)), x, fmt_cp(s.dec.get(b))))
            if x.startswith("py:"):
                continue
            for c in sorted(set(p.enc) | set(s.enc)):
                if p.enc.get(c) != s.enc.get(c) and \
                        not covered(ops, [p.enc.get(c), s.enc.get(c)], [c]):
                    missing.append("%s U+%04X encode: %s says %s, %s says %s" % (
                        cp, c, prim, fmt_b(p.enc.get(c)), x, fmt_b(s.enc.get(c))))
    if missing:
        fail("disagreements of the sources not in the ledger:\n  " + "\n  ".join(missing) +
             "\n  %d in all" % len(missing))


def fmt_cp(c):
    return "-" if c is None else "U+%04X" % c


def fmt_b(b):
    return "-" if b is None else b.hex().upper()


# ---------------------------------------------------------------- maps

def byte_ranges(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.append((hexbytes(lo), hexbytes(hi or lo)))
    return out


def in_ranges(b, ranges):
    return any(len(b) == len(lo) and lo <= b <= hi for lo, hi in ranges)


def compose_maps(sections, views, given):
    """{map id: set of (code point, bytes)} from the [map] recipes and the
    given elements. A recipe may name other maps (except=, exceptpairs=,
    exceptcps=) wherever they stand in the section."""
    recipes = {}
    for line in sections["map"][1]:
        f = line.split()
        if f[0] in recipes:
            fail("map %s has two recipes" % f[0])
        recipes[f[0]] = f[1:]
    maps, busy = {}, set()

    def get(sid):
        if sid not in maps:
            if sid not in recipes:
                fail("a recipe names map %s, which has none" % sid)
            if sid in busy:
                fail("the recipe of map %s needs itself" % sid)
            busy.add(sid)
            maps[sid] = compose_one(recipes[sid], views, get)
            busy.discard(sid)
        return maps[sid]

    for sid in recipes:
        get(sid)
    for sid, arr in given.items():
        maps.setdefault(sid, set())
        for a in arr.values():
            for c, b in a:
                maps[sid].add((c, b))
    return maps


def compose_one(what, views, get):
    elems = set()
    if what == ["empty"]:
        return elems
    # cp [ranges] [rt|in|out|all] ; several slices separated by "+"
    for piece in " ".join(what).split(" + "):
        p = piece.split()
        cp, kinds, ranges, cps_only = p[0], {"rt"}, None, None
        taken, last, same, norule, cps_taken = set(), None, set(), False, set()
        for arg in p[1:]:
            if arg.startswith("exceptpairs="):
                for other in arg[12:].split(","):
                    same |= get(other)
            elif arg.startswith("exceptcps="):
                for other in arg[10:].split(","):
                    cps_taken |= {c for c, _ in get(other)}
            elif arg == "notrules":
                norule = True
            elif arg.startswith("except="):
                for other in arg[7:].split(","):
                    taken |= {b for _, b in get(other)}
            elif arg.startswith("last="):
                lo, _, hi = arg[5:].partition("-")
                last = (int(lo, 16), int(hi or lo, 16))
            elif arg in ("rt", "in", "out"):
                kinds = {arg}
            elif arg == "all":
                kinds = {"rt", "in", "out"}
            elif arg.startswith("U+"):
                cps_only = []
                for r in arg[2:].split(","):
                    lo, _, hi = r.partition("-")
                    cps_only.append((int(lo, 16), int(hi or lo, 16)))
            else:
                ranges = byte_ranges(arg)
        for b, c, k in view_of(cp, views, cps_only).pairs():
            if k not in kinds or (ranges and not in_ranges(b, ranges)):
                continue
            if cps_only and not any(lo <= c <= hi for lo, hi in cps_only):
                continue
            if b in taken or (last and not last[0] <= b[-1] <= last[1]):
                continue
            if c in cps_taken or (c, b) in same or \
                    (norule and any(lo <= c <= hi for lo, hi in RULE_RANGES)):
                continue
            elems.add((c, b))
    return elems


def view_of(name, views, cps_only):
    if name.startswith("xlit:"):
        return View({}, transliterations(name[5:], cps_only))
    if name.startswith("pairs:"):
        enc = tables().get(name[6:]) or fail("no table %s in cpdata/XLIT" % name[6:])
        return View({b: c for c, b in enc.items()}, enc)
    if name.startswith("src:"):
        s = source(name[4:])
        return View(s.dec, s.enc)
    if name.startswith("form:"):
        if not cps_only:
            fail("%s needs code point ranges" % name)
        v = View({}, {})
        for lo, hi in cps_only:
            for c in range(lo, hi + 1):
                b = chr(c).encode(name[5:])
                v.dec[b], v.enc[c] = c, b
        return v
    if name not in views:
        fail("code page %s has no view" % name)
    return views[name]


_tables = None


def tables():
    """cpdata/XLIT as {table: {code point: bytes}}."""
    global _tables
    if _tables is None:
        _tables = {}
        with open(os.path.join(CPDATA, "XLIT"), encoding="ascii") as f:
            for n, raw in enumerate(f, 1):
                if raw.startswith("#") or not raw.strip():
                    continue
                p = raw.split()
                if len(p) != 3:
                    fail("XLIT line %d: table code point text" % n)
                b = bytes.fromhex(p[2][1:]) if p[2].startswith("=") else p[2].encode("ascii")
                _tables.setdefault(p[0], {})[int(p[1], 16)] = b
    return _tables


CHAINS = {"fold": ("latin",), "de": ("de", "latin")}


def transliterate(name, c):
    """ASCII text of code point C after table NAME (see cpdata/XLIT), or None."""
    for t in CHAINS.get(name, (name,)):
        if c in tables().get(t, {}):
            return tables()[t][c]
    base = "".join(ch for ch in unicodedata.normalize("NFD", chr(c))
                   if unicodedata.category(ch) != "Mn")
    if len(base) == 1 and ord(base) != c:
        if base.isascii():
            return base.encode() if base.isalpha() else None
        return transliterate(name, ord(base))
    return None


def transliterations(name, cps_only):
    """{code point: bytes}: table NAME alone, or each code point of the ranges
    that the table or its folding writes as ASCII."""
    if name not in CHAINS and name not in tables():
        fail("no table %s in cpdata/XLIT" % name)
    if not cps_only:
        return dict(tables()[name])
    out = {}
    for lo, hi in cps_only:
        for c in range(lo, hi + 1):
            t = transliterate(name, c)
            if t is not None:
                if not all(0x20 <= x < 0x7F for x in t) or len(t) == 5 or len(t) > 8:
                    fail("transliteration of U+%04X by %s: %r" % (c, name, t))
                out[c] = t
    return out


def split_arrays(elems):
    """Elements by array, each sorted by code point and bytes."""
    out = {"spt1": [], "spt2": [], "spts": [], "sptl": []}
    for c, b in sorted(elems):
        n = len(b)
        arr = "spt1" if n == 1 else "spt2" if n == 2 else "spts" if n <= 4 else "sptl"
        if n > 8 or n == 5:
            fail("element U+%04X: %d bytes" % (c, n))
        out[arr].append((c, b))
    return out


# ---------------------------------------------------------------- build simulation

def simulate(build, kinds, builds, maps, rules):
    """Slot 1 of a code page as the loader builds it: (input bytes -> code point,
    output code point -> bytes or DROP)."""
    t1, t2 = {}, {}

    def load(sid, usage, o_out, o_in, want):
        k = kinds[sid]
        if k == 3:
            for seg, seq, rk, oo, oi in sorted(builds[sid], key=lambda r: r[1]):
                load(seg, 2 if rk in CONTROL_KINDS else 1, oo, oi, want)
            return
        if usage != 0 and usage != want:
            return
        if k == 1:
            for c, b in sorted(maps.get(sid, ())):
                if c > 0x10FFFF:
                    continue
                if o_out or c not in t2:
                    t2[c] = b
                if o_in or b not in t1:
                    t1[b] = c
        elif k == 2:
            num, a1, a2 = rules[sid]
            if num == 68:
                for c, b in range_rule(a1, a2):
                    if o_out or c not in t2:
                        t2[c] = b
                    if o_in or b not in t1:
                        t1[b] = c
            if num == 72:
                lo, hi = int(a1, 16), int(a2, 16)
                for c in range(lo, hi + 1):
                    if o_out or c not in t2:
                        t2[c] = DROP
    load(build, 1, 0, 0, 1)     # slot 0: plain segments
    load(build, 2, 0, 0, 2)     # slot 1 adds the control-code segments
    return t1, t2


def range_rule(a1, a2):
    """The BMP characters of a range rule (68) with their byte sequences."""
    m = re.match(r"^([0-9A-Fa-f]{1,6})[;,]?([0-9A-Fa-f]{1,6})[;,]?([0-9A-Fa-f]*)", a1)
    first, last, start = int(m.group(1), 16), int(m.group(2), 16), bytes.fromhex(m.group(3))
    n = len(start)
    lows = bytes.fromhex(a2.replace(";", ",").split(",")[0])
    highs = bytes.fromhex(a2.replace(";", ",").split(",")[1])
    cur = list(start)
    for c in range(first, min(last, 0xFFFF) + 1):
        yield c, bytes(cur)
        i = n - 1
        while i >= 0:
            if cur[i] < highs[i]:
                cur[i] += 1
                break
            cur[i] = lows[i]
            i -= 1


def check_builds(cps, views, cat_build, kinds, builds, maps, rules):
    bad = []
    for cp, v in views.items():
        t1, t2 = simulate(cat_build[cp], kinds, builds, maps, rules)
        for b in sorted(set(t1) | set(v.dec)):
            if t1.get(b) != v.dec.get(b):
                bad.append("%s input %s: maps give %s, view %s" % (
                    cp, b.hex().upper(), fmt_cp(t1.get(b)), fmt_cp(v.dec.get(b))))
        for c in sorted(set(t2) | set(v.enc)):
            if t2.get(c) != v.enc.get(c):
                bad.append("%s output U+%04X: maps give %s, view %s" % (
                    cp, c, show(t2.get(c)), show(v.enc.get(c))))
    if bad:
        fail("builds do not give their code pages' views:\n  " + "\n  ".join(bad[:60]) +
             ("\n  ... %d in all" % len(bad) if len(bad) > 60 else ""))


def show(b):
    return b if b == DROP else fmt_b(b)


# ---------------------------------------------------------------- derived code pages

def load_derivations(sections):
    """[derive] rows: cp base through A B b:t... (both directions' exceptions)"""
    out = {}
    for line in sections.get("derive", (None, []))[1]:
        f = line.split()
        if len(f) < 5 or f[2] != "through":
            fail("derive row: %s" % line)
        exc = {}
        for x in f[5:]:
            b, t = x.split(":")
            exc[hexbytes(b)] = hexbytes(t)
        out[f[0]] = (f[1], f[3], f[4], exc)
    return out


def derive(base, a, b, exc):
    """A code page that is BASE translated byte by byte into A's bytes (with
    the exceptions) and read as B: the way the CPI-C tables define 0610 and
    0700."""
    dec, enc = {}, {}
    for byte, c in base.dec.items():
        t = exc.get(byte, a.enc.get(c))
        dec[byte] = b.dec.get(t, c) if t is not None else c
    for byte, t in exc.items():
        if byte not in dec and t in b.dec:
            dec[byte] = b.dec[t]
    for byte, c in sorted(dec.items()):
        if byte in exc:
            enc[c] = byte
    for byte, c in sorted(dec.items()):
        if c not in enc and base.enc.get(base.dec[byte]) == byte:
            enc[c] = byte
    return View(dec, enc)


def check_derivations(derivs, views):
    for cp, (base, a, b, exc) in derivs.items():
        bv = views[base[1:]] if base.startswith("=") else source(base)
        want = derive(bv, source(a), source(b), exc)
        got = views[cp]
        if want.dec != got.dec or want.enc != got.enc:
            lines = ledger_lines(cp, got, want)
            fail("the ledger of %s does not give its derivation; it would need:\n%s" % (
                cp, "\n".join(lines)))


def ledger_lines(cp, have, want):
    """The set/in/out/unmap lines that turn view HAVE into WANT (a help for
    writing the ledger)."""
    out = []
    for byte in sorted(set(have.dec) | set(want.dec)):
        c = want.dec.get(byte)
        if c is None:
            out.append("%s  unmap  %s  -" % (cp, byte.hex().upper()))
        elif have.dec.get(byte) != c or have.enc.get(c) != want.enc.get(c):
            op = "set" if want.enc.get(c) == byte else "in"
            out.append("%s  %-5s  %s  %04X" % (cp, op, byte.hex().upper(), c))
    return out
