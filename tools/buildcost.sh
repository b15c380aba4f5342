#!/usr/bin/env bash
# Build cost of one build folder, read from its own ninja log: the sum of
# compile and link time and the ten most expensive steps. Only the newest run
# of every step counts, so an incremental build reports the whole tree as it
# was last built.
# Usage: tools/buildcost.sh [BUILD_DIR]   (default: build)
set -euo pipefail
dir=${1:-build}
log=$dir/.ninja_log
if [ ! -f "$log" ]; then
  echo "buildcost: no ninja log in $dir (build it first)" >&2
  exit 1
fi
awk -F'\t' -v dir="$dir" '
  /^#/ { next }
  NF >= 4 { ms[$4] = $2 - $1 }
  END {
    n = 0
    for (t in ms) {
      s = ms[t] / 1000.0
      if (t ~ /\.(o|obj)$/)                       { comp += s; nc++ }
      else if (t ~ /\.gch$|\.pch$/)               { pch += s; np++ }
      else if (t ~ /\.(a|so|so\.[0-9.]+)$/ || t !~ /\.[A-Za-z]+$/) { link += s; nl++ }
      else                                        { other += s; no++ }
      cost[t] = s
    }
    printf "build cost of %s: %.0f s of compile and link time\n", dir, comp + link + pch + other
    printf "  compile   %7.0f s  %5d objects\n", comp, nc
    printf "  link      %7.0f s  %5d programs and libraries\n", link, nl
    if (np) printf "  headers   %7.0f s  %5d precompiled headers\n", pch, np
    if (no) printf "  other     %7.0f s  %5d steps\n", other, no
    print ""
    print "ten most expensive steps (seconds):"
    # Simple selection of the ten largest; the logs hold a few thousand steps.
    for (i = 1; i <= 10; i++) {
      best = ""; bv = -1
      for (t in cost) if (cost[t] > bv) { bv = cost[t]; best = t }
      if (best == "") break
      printf "  %7.1f  %s\n", bv, best
      delete cost[best]
    }
  }' "$log"
