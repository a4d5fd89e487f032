#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; builds everything once more as users get it (RelWithDebInfo, no sanitizers, the flags
# scripts/run.sh uses) and runs every test there too; builds the room, video and device tests
# under ThreadSanitizer and runs them (label tsan); then runs each fuzz target for a bounded
# time on its seed corpus.
# TOVEL_SKIP_RELEASE, TOVEL_SKIP_TSAN, TOVEL_SKIP_FUZZ leave a stage out. Arguments go to the
# ctest runs of the first two stages (e.g. -R Lobby).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# How long each stage took, printed at the end with the tests that passed only on retry.
stage_times=()
stage_start=$SECONDS
stage_done() { stage_times+=("$1 $((SECONDS - stage_start)) s"); stage_start=$SECONDS; }

bash "$root/scripts/install-deps.sh"
stage_done "packages"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# ccache keys on paths relative to the checkout, so another clone of the same tree hits the cache.
export CCACHE_BASEDIR="$root"
# Objects with debug information are otherwise cached per build folder, so that another clone
# would compile everything again; the folder only shows in the debuggers' file paths.
export CCACHE_NOHASHDIR=1

build="$root/build-test"
# Line tables are enough for sanitizer reports and keep the build small.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DTOVEL_SANITIZE=ON -DTOVEL_TESTS=ON -DTOVEL_BENCH=ON
cmake --build "$build" -j "$jobs"

stage_done "sanitizer build"

# A test that fails runs once more before it counts as failed: the tests wait on real peers on
# a shared machine, and a fault, unlike a stall of the machine, fails both runs (both are
# printed). Tests that pass only on that second run are listed at the end, so that flakiness
# shows instead of hiding.
retried=()
suite_env=()
run_suite() {
  local name=$1 dir=$2; shift 2
  local first_log="$dir/first-run-failures.txt"
  # Windows and GL contexts of the tests go to one virtual screen.
  if env "${suite_env[@]}" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
       ctest --test-dir "$dir" --output-on-failure --timeout 300 "$@"; then
    return 0
  fi
  local failed_list="$dir/Testing/Temporary/LastTestsFailed.log"
  [ -s "$failed_list" ] || { echo "test: $name: ctest failed without a list of failed tests" >&2; return 1; }
  cut -d: -f2- "$failed_list" >"$first_log"
  echo "test: $name: $(wc -l <"$first_log") failed on the first run; running them once more"
  if env "${suite_env[@]}" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
       ctest --test-dir "$dir" --output-on-failure --timeout 300 --rerun-failed "$@"; then
    while read -r t; do retried+=("$name: $t"); done <"$first_log"
    return 0
  fi
  return 1
}
report_retried() {
  echo "test: stage times: $(IFS=,; echo "${stage_times[*]}")"
  if [ ${#retried[@]} -eq 0 ]; then
    echo "test: no test passed only on retry"
  else
    echo "test: passed on retry (${#retried[@]}), each a fault to find:"
    printf '  %s\n' "${retried[@]}"
  fi
}
trap report_retried EXIT

run_suite sanitizers "$build" -j "$jobs" "$@"
stage_done "sanitizer tests"

# The build users run: the flags of scripts/run.sh, with the tests.
if [ -z "${TOVEL_SKIP_RELEASE:-}" ]; then
  release="$root/build-rel"
  cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEL_TESTS=ON -DTOVEL_BENCH=OFF
  cmake --build "$release" -j "$jobs"
  stage_done "release build"
  suite_env=(-u ASAN_OPTIONS -u LSAN_OPTIONS -u UBSAN_OPTIONS)
  run_suite release "$release" -j "$jobs" "$@"
  suite_env=()
  stage_done "release tests"
fi

# The layers whose threads share state, under ThreadSanitizer (a build dir of its own).
if [ -z "${TOVEL_SKIP_TSAN:-}" ]; then
  tsan="$root/build-tsan"
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DTOVEL_TSAN=ON -DTOVEL_TESTS=ON -DTOVEL_BENCH=OFF
  cmake --build "$tsan" -j "$jobs" --target tsan_tests
  stage_done "ThreadSanitizer build"
  # Glib and GStreamer are not instrumented: their own locking is invisible to the tool, so
  # their calls are not judged. The echo tests measure frame rates and wait on media with
  # tight time-outs, which do not hold at the tool's speed; they run in the builds above. Two
  # at a time: the media of the room tests must keep flowing at the tool's speed.
  suite_env=("TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp")
  run_suite tsan "$tsan" -j 2 -L tsan -E '^Echo'
  suite_env=()
  stage_done "ThreadSanitizer tests"
fi

if [ -z "${TOVEL_SKIP_FUZZ:-}" ]; then
  bash "$root/scripts/fuzz.sh"
  stage_done "fuzzing"
fi
