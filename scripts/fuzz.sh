#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them on copies of their seed corpora within
# a fixed total time. A crash fails the run; its input is left in build-fuzz/crashes/.
#
# The time is spent in two rounds: every target first gets an equal short share; what is left
# goes to the targets that were still finding new coverage at the end of their share, in
# proportion to how much they found, continuing from the corpus they grew.
#
#   TOVEL_FUZZ_BUDGET   total seconds (default 420; a long run: TOVEL_FUZZ_BUDGET=3600)
#   TOVEL_FUZZ_SECONDS  fixed seconds per target instead (one round)
#   TOVEL_FUZZ_SEED     libFuzzer seed (default 1, a repeatable run; 0 for a new one each run)
#   TOVEL_FUZZ_GROW=1   afterwards, merge the inputs that add coverage into the corpora in tests/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
budget=${TOVEL_FUZZ_BUDGET:-420}
seed=${TOVEL_FUZZ_SEED:-1}
build="$root/build-fuzz"
export CCACHE_BASEDIR="$root"
# Objects with debug information are otherwise cached per build folder, so that another clone
# would compile everything again; the folder only shows in the debuggers' file paths.
export CCACHE_NOHASHDIR=1
# Leaks inside system libraries that live until exit by design are not the targets' (as in the test run).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
# Undefined behaviour is a finding like a crash, also when this script runs alone: UBSan
# only reports and goes on unless told to halt.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
case "$UBSAN_OPTIONS" in *halt_on_error=1*) ;; *) export UBSAN_OPTIONS="$UBSAN_OPTIONS:halt_on_error=1" ;; esac
rm -f "$build/fuzzers.txt"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DTOVEL_FUZZ=ON -DTOVEL_TESTS=ON >/dev/null
list="$build/fuzzers.txt"
[ -f "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
cmake --build "$build" --target fuzzers -j "$(nproc)"
count=$(wc -l <"$list")
[ "$count" -gt 0 ] || { echo "fuzz: no fuzz targets"; exit 0; }
mkdir -p "$build/crashes"

failed=0
# fuzz_one <exe> <seconds> <log>: one libFuzzer run on the target's working corpus.
fuzz_one() {
  local exe=$1 seconds=$2 log=$3 name
  name=$(basename "$exe")
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -seed="$seed" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$build/crashes/$name-" "$build/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$log"; failed=$((failed + 1))
    return 1
  fi
}
# Inputs with new coverage found in the second half of a run (by executions): a target still
# growing there is worth more time.
late_finds() {
  awk '/INITED/ { on = 1; next }
       on && $2 == "NEW" { sub(/^#/, "", $1); at[++n] = $1 + 0 }
       /^Done [0-9]+ runs/ { total = $2 + 0 }
       END { late = 0; for (i = 1; i <= n; i++) if (at[i] > total / 2) late++; print late }' "$1"
}

if [ -n "${TOVEL_FUZZ_SECONDS:-}" ]; then
  first=$TOVEL_FUZZ_SECONDS
else
  first=$(( budget * 2 / 5 / count ))
fi
[ "$first" -ge 5 ] || first=5

declare -A finds=()
total_finds=0
while read -r exe corpus; do
  name=$(basename "$exe")
  work="$build/corpus/$name"; rm -rf "$work"; mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  if fuzz_one "$exe" "$first" "$build/$name.log"; then
    n=$(late_finds "$build/$name.log")
    if [ "$n" -gt 0 ]; then finds[$exe]=$n; total_finds=$((total_finds + n)); fi
  fi
done <"$list"

left=$(( budget - first * count ))
if [ -z "${TOVEL_FUZZ_SECONDS:-}" ] && [ "$left" -ge 5 ] && [ "$total_finds" -gt 0 ]; then
  echo "fuzz: ${left}s more for the ${#finds[@]} targets still finding coverage"
  for exe in "${!finds[@]}"; do
    share=$(( left * finds[$exe] / total_finds ))
    [ "$share" -ge 5 ] || continue
    fuzz_one "$exe" "$share" "$build/$(basename "$exe").2.log" || true
  done
fi

if [ -n "${TOVEL_FUZZ_GROW:-}" ]; then
  while read -r exe corpus; do
    name=$(basename "$exe")
    [ -d "$corpus" ] || mkdir -p "$corpus"
    "$exe" -merge=1 "$corpus" "$build/corpus/$name" >"$build/$name.merge.log" 2>&1 &&
      echo "fuzz: $name corpus now $(ls "$corpus" | wc -l) inputs"
  done <"$list"
fi

echo "fuzz: $((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
