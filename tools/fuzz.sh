#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (see `make fuzz`) for a fixed time.
# Each target grows its working corpus in <build>/corpus/<name>, starting from
# the committed one; with FUZZ_MERGE=1 the inputs that reach new code are
# merged into the committed corpus afterwards.
#   tools/fuzz.sh <build> [seconds] [target...]
set -euo pipefail
build=${1:?usage: tools/fuzz.sh <build> [seconds] [target...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
list="$build/fuzz-targets.txt"
[ -f "$list" ] || { echo "no $list: configure the build with -DKUV_FUZZ=ON" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
while read -r name program corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  echo "== $name: ${seconds}s"
  if ! "$program" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" "$corpus"; then
    echo "== $name FAILED: the input is in $artifacts" >&2
    status=1
    continue
  fi
  if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    "$program" -merge=1 "$corpus" "$work"
  fi
done < "$list"
exit $status
