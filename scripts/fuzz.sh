#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on a copy of
# its seed corpus. A crash fails the run; its input is left in build-fuzz/crashes/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each target runs TOVEL_FUZZ_SECONDS, else an equal share of TOVEL_FUZZ_BUDGET seconds (default
# 150, so that CI's time stays bounded as targets are added), at least 5.
budget=${TOVEL_FUZZ_BUDGET:-150}
# A fixed seed makes a run repeatable: a short run explores what a longer one with the same
# seed explored first. TOVEL_FUZZ_SEED=0 asks libFuzzer for a new seed each run.
seed=${TOVEL_FUZZ_SEED:-1}
build="$root/build-fuzz"
export CCACHE_BASEDIR="$root"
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
seconds=${TOVEL_FUZZ_SECONDS:-$(( budget / (count > 0 ? count : 1) ))}
[ "$seconds" -ge 5 ] || seconds=5
mkdir -p "$build/crashes"
failed=0; ran=0
while read -r exe corpus; do
  name=$(basename "$exe")
  work="$build/corpus/$name"; rm -rf "$work"; mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -seed="$seed" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$build/crashes/$name-" "$work" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$build/$name.log"; failed=$((failed + 1))
  fi
  ran=$((ran + 1))
done <"$list"
echo "fuzz: $((ran - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
