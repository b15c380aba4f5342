#!/usr/bin/env python3
"""Compares the names a shared library exports with a committed list.

Usage: check_exports.py NM LIBRARY LIST

The list holds one name a line; lines starting with # and empty lines are
ignored. Left out on both sides: instantiations of the standard C++ library's
templates, which the compiler exports whatever the source says, and the names
a sanitizer run adds.
"""
import re
import subprocess
import sys

IGNORED = re.compile(r'^(_Z(T[VISHW]|GV)?Z?(N[KVr]*)?St|__(asan|odr_asan|tsan|ubsan|lsan|sanitizer)[_.])')


def exported(nm, library):
    out = subprocess.run([nm, '-D', '--defined-only', library], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            names.add(fields[2].split('@')[0])
    return {n for n in names if not IGNORED.match(n)}


def listed(path):
    names = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#'):
                names.append(line)
    return names


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    nm, library, list_path = sys.argv[1:]
    names = listed(list_path)
    twice = sorted({n for n in names if names.count(n) > 1})
    have = exported(nm, library)
    want = set(names)
    extra = sorted(have - want)
    missing = sorted(want - have)
    for n in twice:
        print('listed twice: ' + n)
    for n in extra:
        print('exported, not listed: ' + n)
    for n in missing:
        print('listed, not exported: ' + n)
    if twice or extra or missing:
        print('%s: %d exported, %d listed' % (library, len(have), len(want)))
        return 1
    print('%d exported names as listed' % len(have))
    return 0


if __name__ == '__main__':
    sys.exit(main())
