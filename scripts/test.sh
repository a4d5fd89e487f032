#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; builds the room, video and device tests once more under ThreadSanitizer and runs
# them (label tsan); then runs each fuzz target for a bounded time on its seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# ccache keys on paths relative to the checkout, so another clone of the same tree hits the cache.
export CCACHE_BASEDIR="$root"

build="$root/build-test"
# Line tables are enough for sanitizer reports and keep the build small.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DTOVEL_SANITIZE=ON -DTOVEL_TESTS=ON -DTOVEL_BENCH=ON
cmake --build "$build" -j "$jobs"

# Windows and GL contexts of the tests go to one virtual screen. A test that fails runs once
# more before it counts as failed: the tests wait on real peers on a shared machine, and a
# fault, unlike a stall of the machine, fails both runs (both are printed).
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2 "$@"

# The layers whose threads share state, under ThreadSanitizer (a build dir of its own).
if [ -z "${TOVEL_SKIP_TSAN:-}" ]; then
  tsan="$root/build-tsan"
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DTOVEL_TSAN=ON -DTOVEL_TESTS=ON -DTOVEL_BENCH=OFF
  cmake --build "$tsan" -j "$jobs" --target tsan_tests
  # Glib and GStreamer are not instrumented: their own locking is invisible to the tool, so
  # their calls are not judged. The echo tests measure frame rates and wait on media with
  # tight time-outs, which do not hold at the tool's speed; they run in the build above. The
  # lost-session tests and the TURN test read the gateway through its admin API with Debian's
  # cpp-httplib, whose uninstrumented strings trip the tool's allocator check; they too run above. Two at
  # a time: the media of the room tests must keep flowing at the tool's speed.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp" \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    ctest --test-dir "$tsan" -j 2 -L tsan -E '^Echo|LostSession|TurnServerFor' --output-on-failure --timeout 300 \
      --repeat until-pass:2
fi

if [ -z "${TOVEL_SKIP_FUZZ:-}" ]; then
  bash "$root/scripts/fuzz.sh"
fi
