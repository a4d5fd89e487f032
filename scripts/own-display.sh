#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb), for tests that read pixels off the
# screen or click on it: other tests' windows can neither cover theirs nor take their
# clicks. Xvfb picks a free display number itself (-displayfd), so parallel runs do not race.
set -uo pipefail
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 600); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "own-display: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$dir/display" ] || { echo "own-display: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
"$@"
