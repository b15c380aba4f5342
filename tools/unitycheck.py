#!/usr/bin/env python3
"""Find what one source file of a unity batch leaks into the files after it.

A unity batch compiles several sources as one translation unit, so whatever a
file leaves behind reaches every later file of the batch, mostly without a
compile error. For every batch CMake wrote into the build folders
(**/Unity/unity_*_cxx.cxx and unity_*_c.c), this reports:

  macro      a macro a source file leaves defined, or undefines without having
             defined it, whose name a later file of the batch, or a project header
             a later file reads first, uses, tests or defines; a reserved name
             (leading underscore) or NDEBUG is reported whenever a file follows
  include    a macro a file defines before an #include when a project header
             behind that include tests it and an earlier file of the batch has
             read that header already (the header is not read again), or when
             the name is reserved and the file is not the first of its batch
  using      a using-directive at namespace scope, or a using-declaration
             there whose name a later file of the batch names
  pragma     a #pragma pack, GCC/clang diagnostic, push_options or visibility
             state a file leaves open at its end
  clash      a file-local name (static at namespace scope, or in an anonymous
             namespace) that a later file of the batch declares file-local too:
             a redefinition, or for two functions a silent overload
  local      a file-local name that a later file of the batch names
             unqualified without declaring it itself

Usage: tools/unitycheck.py [--match REGEX] [BUILD_DIR ...]   (default: build)
--match keeps only the batches whose path matches REGEX. The exit status is 1
when anything is reported. The scan is lexical: both arms of an #if count.
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|::|->|\.\.\.|[0-9][0-9A-Za-z_.']*|\S")
NOT_TYPES = {"return", "case", "goto", "new", "delete", "throw", "sizeof", "else", "do",
             "co_return", "co_yield", "co_await", "typename", "using", "namespace"}
KEYWORDS = set("""alignas alignof asm auto bool break case catch char char8_t char16_t char32_t
class concept const consteval constexpr constinit const_cast continue co_await co_return
co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept nullptr
operator private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true
try typedef typeid typename union unsigned using virtual void volatile wchar_t while
final override""".split())


def strip(text):
    """The text with comments removed and literals emptied; lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j) or " ")
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def logical_lines(text):
    """(first line number, text) for every line, continuations joined."""
    lines = strip(text).split("\n")
    res, buf, start = [], "", None
    for no, line in enumerate(lines, 1):
        if start is None:
            start = no
        if line.endswith("\\"):
            buf += line[:-1] + " "
            continue
        res.append((start, buf + line))
        buf, start = "", None
    return res


class Source:
    """What one file defines, leaves open and names."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.raw = text.split("\n")
        self.lines = logical_lines(text)
        self.includes = []       # (line, resolved project path or None, raw)
        self.macro_first = {}    # name -> "define"/"undef": its first change
        self.macro_last = {}     # name -> (line, "define"/"undef") of its last change
        self.defined_before = {}  # name -> line: defined before a later #include
        self.directive_names = set()
        self.code_names = set()  # identifiers named unqualified in code
        self.usings = []         # (line, text)
        self.pragmas = []        # (line, what is left open)
        self.locals = {}         # name -> (line, is a function)
        self.declared = set()    # names the file declares itself (at any scope)
        self._scan()

    def _resolve(self, name, angle):
        dirs = ([] if angle else [os.path.dirname(self.path)]) + [ROOT]
        for d in dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None

    def _scan(self):
        code = []
        pending = []  # macros defined so far, waiting for an #include after them
        stacks = {"pack": [], "diagnostic": [], "options": [], "visibility": []}
        loose = {}
        for no, line in self.lines:
            s = line.strip()
            if not s.startswith("#"):
                code.extend((no, t) for t in TOKEN.findall(line))
                continue
            m = re.match(r"#\s*(\w+)\s*(.*)", s)
            if not m:
                continue
            kind, rest = m.group(1), m.group(2)
            if kind == "include":
                raw = self._raw_include(no)
                if raw:
                    path = self._resolve(raw[1:-1], raw[0] == "<")
                    self.includes.append((no, path, raw))
                    for name in pending:
                        self.defined_before.setdefault(name, []).append((no, path, raw))
                continue
            if kind in ("define", "undef"):
                nm = IDENT.match(rest)
                if nm:
                    self.macro_first.setdefault(nm.group(0), kind)
                    self.macro_last[nm.group(0)] = (no, kind)
                    if kind == "define":
                        pending.append(nm.group(0))
                    elif nm.group(0) in pending:
                        pending.remove(nm.group(0))
                    self.directive_names.update(IDENT.findall(rest[nm.end():]))
                continue
            if kind == "pragma":
                self._pragma(no, rest, stacks, loose)
                continue
            self.directive_names.update(IDENT.findall(rest))
        for what, st in stacks.items():
            for no in st:
                self.pragmas.append((no, "#pragma %s push without its pop" % what))
        for what, no in loose.items():
            self.pragmas.append((no, what))
        self._scan_code(code)

    def _raw_include(self, no):
        # The stripped line has lost a quoted name; read the file's own line.
        m = re.match(r'\s*#\s*include\s*([<"][^>"]+[>"])', self.raw[no - 1])
        return m.group(1) if m else None

    def _pragma(self, no, rest, stacks, loose):
        words = re.findall(r"[\w.]+|\S", rest)
        if not words:
            return
        if words[0] == "pack":
            args = "".join(words[1:])
            if "push" in args:
                stacks["pack"].append(no)
            elif "pop" in args:
                if stacks["pack"]:
                    stacks["pack"].pop()
            elif args in ("()", ""):
                loose.pop("pack", None)
            else:
                loose["pack"] = no
            return
        if words[0] in ("GCC", "clang") and len(words) > 1:
            w = words[1]
            if w == "diagnostic" and len(words) > 2:
                if words[2] == "push":
                    stacks["diagnostic"].append(no)
                elif words[2] == "pop":
                    if stacks["diagnostic"]:
                        stacks["diagnostic"].pop()
                elif not stacks["diagnostic"]:
                    loose["#pragma %s diagnostic %s outside push and pop" % (words[0], words[2])] = no
            elif w == "push_options":
                stacks["options"].append(no)
            elif w == "pop_options":
                if stacks["options"]:
                    stacks["options"].pop()
            elif w in ("optimize", "target", "reset_options") and not stacks["options"]:
                loose["#pragma GCC %s outside push_options" % w] = no
            elif w == "visibility" and len(words) > 2:
                if words[2] == "push":
                    stacks["visibility"].append(no)
                elif words[2] == "pop" and stacks["visibility"]:
                    stacks["visibility"].pop()
            elif w in ("unroll", "ivdep", "poison", "system_header", "warning", "error"):
                pass
            else:
                loose["#pragma %s %s (unknown to the checker)" % (words[0], w)] = no
        elif words[0] not in ("once",):
            loose["#pragma %s (unknown to the checker)" % words[0]] = no

    def _scan_code(self, toks):
        # scopes: "ns", "anon", "class", "enum", "block"
        scope = []
        stmt = []
        prev = None
        for k, (no, t) in enumerate(toks):
            # "Type name =", "Type *name)", "int name;": a declaration of the
            # file's own, which hides an earlier file's name of the same spelling.
            if (IDENT.fullmatch(t) and k + 1 < len(toks) and toks[k + 1][1] in "=;,)([{:"
                    and prev is not None and (prev in ("*", "&", "&&", ">")
                    or (IDENT.fullmatch(prev) and prev not in NOT_TYPES))):
                self.declared.add(t)
            if IDENT.fullmatch(t) and t not in KEYWORDS and prev not in (".", "->", "::"):
                self.code_names.add(t)
            prev = t
            at_ns = all(s in ("ns", "anon") for s in scope)
            in_anon = "anon" in scope
            if t == "{":
                kind = self._opens(stmt) if at_ns else "block"
                if at_ns and kind in ("class", "enum", "block"):
                    self._statement(stmt, in_anon)
                scope.append(kind)
                stmt = []
            elif t == "}":
                if scope:
                    scope.pop()
                stmt = []
            elif t == ";":
                if at_ns:
                    self._statement(stmt + [(no, t)], in_anon)
                stmt = []
            elif at_ns:
                stmt.append((no, t))

    @staticmethod
    def _drop_attributes(words):
        """The words without __attribute__((...)), alignas(...) and [[...]]."""
        out = []
        i = 0
        while i < len(words):
            w = words[i]
            if w in ("__attribute__", "alignas", "__declspec") and i + 1 < len(words) and words[i + 1] == "(":
                depth, i = 0, i + 1
                while i < len(words):
                    depth += {"(": 1, ")": -1}.get(words[i], 0)
                    i += 1
                    if depth == 0:
                        break
                continue
            if w == "[" and i + 1 < len(words) and words[i + 1] == "[":
                j = i + 2
                while j + 1 < len(words) and not (words[j] == "]" and words[j + 1] == "]"):
                    j += 1
                i = j + 2
                continue
            out.append(w)
            i += 1
        return out

    @staticmethod
    def _opens(stmt):
        words = [t for _, t in stmt]
        if "namespace" in words:
            i = words.index("namespace")
            return "anon" if i == len(words) - 1 else "ns"
        if words[:1] == ["extern"] and len(words) <= 2:
            return "ns"
        if "(" not in words and "=" not in words:
            if "enum" in words:
                return "enum"
            if any(w in words for w in ("class", "struct", "union")):
                return "class"
        return "block"

    def _statement(self, stmt, in_anon):
        words = self._drop_attributes([t for _, t in stmt])
        if not words:
            return
        no = stmt[0][0]
        if words[0] == "using" and len(words) > 1 and words[1] == "namespace":
            self.usings.append((no, " ".join(words)))
            return
        if words[0] == "using" and "=" not in words:
            self.usings.append((no, " ".join(words)))
            return
        local = in_anon or "static" in words[:4]
        if not local or words[0] in ("static_assert", "extern", "friend"):
            return
        name = None
        for kw in ("class", "struct", "union", "enum"):
            if kw in words[:3] and "(" not in words:
                rest = [w for w in words[words.index(kw) + 1:] if w not in ("class", "struct")]
                if rest and IDENT.fullmatch(rest[0]):
                    name = rest[0]
                break
        if name is None and words[0] == "using" and len(words) > 2:
            name = words[1]
        if name is None and words[0] == "typedef":
            ids = [w for w in words if IDENT.fullmatch(w)]
            name = ids[-1] if ids else None
        function = False
        if name is None:
            depth = 0
            last = None
            for w in words:
                if w == "<":
                    depth += 1
                elif w == ">" and depth:
                    depth -= 1
                elif depth == 0 and w in ("(", "=", "[", "{", ";", ","):
                    function = w == "("
                    break
                if IDENT.fullmatch(w):
                    last = w
            name = last
        if name and name not in KEYWORDS and name != "operator":
            self.locals.setdefault(name, (no, function))


class Checker:
    def __init__(self):
        self.sources = {}

    def source(self, path):
        if path not in self.sources:
            self.sources[path] = Source(path)
        return self.sources[path]

    def reach(self, path, seen=None):
        """The project headers a file reads, directly or through others."""
        seen = set() if seen is None else seen
        for _, h, _ in self.source(path).includes:
            if h and h not in seen:
                seen.add(h)
                self.reach(h, seen)
        return seen

    def names(self, path):
        s = self.source(path)
        return s.code_names | s.directive_names | set(s.macro_last)

    def check(self, files):
        found = []
        before = set()  # headers the earlier files of the batch have read
        reached = [self.reach(f) for f in files]
        for i, f in enumerate(files):
            s = self.source(f)
            later = files[i + 1:]
            rel = os.path.relpath(f, ROOT)
            # Headers a later file is the first to read are parsed with the
            # leftovers of every earlier file.
            fresh = {}
            seen = before | reached[i]
            for j, g in enumerate(later, i + 1):
                fresh[g] = reached[j] - seen
                seen |= reached[j]
            for name, (no, kind) in sorted(s.macro_last.items()):
                if kind == "undef" and s.macro_first[name] == "define":
                    continue  # the file's own macro, put away again
                users = [g for g in later if name in self.names(g)
                         or any(name in self.names(h) for h in fresh[g])]
                reserved = name.startswith("_") or name == "NDEBUG"
                if users or (reserved and later):
                    who = ", ".join(os.path.relpath(g, ROOT) for g in users) or "every later file"
                    found.append("%s:%d: macro: %s %s is left %s for %s" % (
                        rel, no, "#" + kind, name, "defined" if kind == "define" else "undefined", who))
            for name, incs in sorted(s.defined_before.items()):
                for no, h, raw in incs:
                    if h is None:
                        if (name.startswith("_") or name == "NDEBUG") and i > 0:
                            found.append("%s:%d: include: %s is defined before %s, which an earlier file may have read" % (
                                rel, no, name, raw))
                        continue
                    tested = [x for x in ({h} | self.reach(h)) if name in self.names(x)]
                    stale = [x for x in tested if x in before]
                    if stale:
                        found.append("%s:%d: include: %s is defined before %s, but %s was read by an earlier file" % (
                            rel, no, name, raw, os.path.relpath(stale[0], ROOT)))
            for no, text in s.usings:
                # A using-declaration matters where its name is named again;
                # a using-directive's names are not known here.
                last = text.rstrip(" ;").split()[-1]
                reach = later
                if "namespace" not in text.split():
                    reach = [g for g in later if last in self.source(g).code_names]
                if reach:
                    found.append("%s:%d: using: '%s' reaches %s" % (
                        rel, no, text, ", ".join(os.path.relpath(g, ROOT) for g in reach)))
            if later:
                for no, what in s.pragmas:
                    found.append("%s:%d: pragma: %s" % (rel, no, what))
            for name, (no, fn) in sorted(s.locals.items()):
                clash = [g for g in later if name in self.source(g).locals]
                for g in clash:
                    both = fn and self.source(g).locals[name][1]
                    found.append("%s:%d: clash: %s is file-local here and in %s (%s)" % (
                        rel, no, name, os.path.relpath(g, ROOT),
                        "an overload, silent where the parameters differ" if both else "a redefinition"))
                users = [g for g in later if g not in clash and name in self.source(g).code_names
                         and name not in self.source(g).declared]
                if users:
                    found.append("%s:%d: local: %s is named by %s" % (
                        rel, no, name, ", ".join(os.path.relpath(g, ROOT) for g in users)))
            before |= reached[i]
        return found


def live(build_dir):
    """The batches the build files name (older ones stay behind on disk), or
    None when the build has no build.ninja or build.make to tell."""
    names = set()
    told = False
    for base, _, files in os.walk(build_dir):
        for n in files:
            if n not in ("build.ninja", "build.make"):
                continue
            told = True
            with open(os.path.join(base, n), encoding="utf-8", errors="replace") as f:
                for m in re.finditer(r"[^\s:$]*Unity/unity_\w*?\d+_(?:cxx\.cxx|c\.c)", f.read()):
                    p = m.group(0)
                    names.add(os.path.normpath(p if os.path.isabs(p) else os.path.join(build_dir, p)))
    return names if told else None


def batches(build_dirs, match):
    pat = re.compile(match) if match else None
    for d in build_dirs:
        known = live(d)
        for base, _, names in os.walk(d):
            if os.path.basename(base) != "Unity":
                continue
            for n in sorted(names):
                if not re.fullmatch(r"unity_\w*?\d+_(cxx\.cxx|c\.c)", n):
                    continue
                p = os.path.join(base, n)
                if pat and not pat.search(p):
                    continue
                if known is not None and os.path.normpath(p) not in known:
                    continue
                with open(p, encoding="utf-8") as f:
                    files = re.findall(r'^\s*#\s*include\s*"([^"]+)"', f.read(), re.M)
                yield p, [os.path.normpath(x) for x in files]


def main():
    ap = argparse.ArgumentParser(description="Report what a unity batch's files leak into later ones.")
    ap.add_argument("--match", help="check only the batches whose path matches this regular expression")
    ap.add_argument("build", nargs="*", default=["build"])
    a = ap.parse_args()
    checker = Checker()
    n = bad = 0
    for path, files in batches(a.build, a.match):
        n += 1
        found = checker.check(files)
        if found:
            bad += len(found)
            print("%s (%d files)" % (path, len(files)))
            for line in found:
                print("  " + line)
    print("unitycheck: %d batches, %d findings" % (n, bad), file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
