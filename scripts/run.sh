#!/usr/bin/env bash
# Builds tovel.shell and runs it; arguments are passed to the program.
#
# By default the run is a demo that needs nothing else: a Janus gateway is started on
# loopback from a configuration generated in a temporary folder, a second member of the
# class publishes its stand-in camera there (the room tests' member program), the demo
# lobby (scripts/demo/lobby.html) is served on loopback by python3's http.server (all
# stopped when the program exits), and the program opens the lobby; its "Enter class"
# button enters the class on the gateway with scripts/demo/class.lua, which shows the own
# camera and the other member's video.
# TOVEL_DEMO=0 runs the program alone, with its own config.ini.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# Configured once; later builds re-run CMake by themselves when a CMakeLists.txt changed.
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEL_TESTS=OFF
fi
cmake --build "$root/build" -j "$(nproc)"
program="$root/build/bin/tovel.shell"
if [ -z "${DISPLAY:-}" ]; then
  echo "no X display: the main window cannot open (on a machine without one: xvfb-run -a bash scripts/run.sh)" >&2
fi

if [ "${TOVEL_DEMO:-1}" = "0" ]; then
  exec "$program" "$@"
fi

demo=$(mktemp -d /tmp/tovel-demo-XXXXXX)
janus_pid=
pages_pid=
member_pid=
member_in=
cleanup() {
  # The member leaves first, while the gateway still answers.
  if [ -n "$member_pid" ]; then
    if [ -n "$member_in" ]; then echo quit >&"$member_in" 2>/dev/null || true; exec {member_in}>&-; fi
    for _ in $(seq 100); do kill -0 "$member_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$member_pid" 2>/dev/null || true
    wait "$member_pid" 2>/dev/null || true
  fi
  if [ -n "$janus_pid" ]; then kill "$janus_pid" 2>/dev/null || true; wait "$janus_pid" 2>/dev/null || true; fi
  if [ -n "$pages_pid" ]; then kill "$pages_pid" 2>/dev/null || true; wait "$pages_pid" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two free loopback ports (HTTP, WebSocket): nothing answers on them.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if [ "$port" != "${1:-}" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}
http_port=$(free_port)
ws_port=$(free_port "$http_port")
pages_port=$(free_port "$ws_port")

# The gateway's configuration: the packaged one, bound to 127.0.0.1, ICE on loopback only.
cp /etc/janus/*.jcfg "$demo/"
plugins=/usr/lib/x86_64-linux-gnu/janus/plugins
disabled=$(cd "$plugins" && ls *.so | grep -v '^libjanus_videoroom.so$' | paste -sd, -)
sed -i -e "s|configs_folder = \"/etc/janus\"|configs_folder = \"$demo\"|" \
  -e 's|#interface = "1.2.3.4"|interface = "127.0.0.1"|' \
  -e 's|#full_trickle = true|full_trickle = true|' \
  -e 's|#ignore_mdns = true|ignore_mdns = true|' \
  -e 's|ice_ignore_list = "vmnet"|ice_enforce_list = "lo"|' \
  -e "s|#disable = \"libjanus_voicemail.so,libjanus_recordplay.so\"|disable = \"$disabled\"|" \
  -e 's|#disable = "libjanus_rabbitmq.so"|disable = "libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,libjanus_rabbitmq.so"|' \
  "$demo/janus.jcfg"
sed -i -e 's|json = "indented"|json = "compact"|' -e "s|port = 8088|port = $http_port|" \
  -e 's|#ip = "192.168.0.1"|ip = "127.0.0.1"|' "$demo/janus.transport.http.jcfg"
sed -i -e 's|json = "indented"|json = "compact"|' -e "s|ws_port = 8188|ws_port = $ws_port|" \
  -e 's|#ws_ip = "192.168.0.1"|ws_ip = "127.0.0.1"|' "$demo/janus.transport.websockets.jcfg"
# The gateway skips interfaces flagged loopback when it gathers ICE addresses: a small
# library, loaded into the gateway only, clears that flag.
gcc -shared -fPIC -O2 -o "$demo/loopback_ifaddrs.so" "$root/tests/support/loopback_ifaddrs.c" -ldl

# The gateway's log stays beside the program's log after the run.
log_dir="${XDG_DATA_HOME:-$HOME/.local/share}/tovel.shell/log"
(umask 077 && mkdir -p "$log_dir")
janus_log="$log_dir/demo-gateway.log"
# A session of its own: Ctrl-C in the terminal reaches the program, which then leaves the
# class in order while the gateway still answers.
LD_PRELOAD="$demo/loopback_ifaddrs.so" setsid janus -C "$demo/janus.jcfg" -F "$demo" -o >"$janus_log" 2>&1 &
janus_pid=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$http_port/janus/info"; then break; fi
  if ! kill -0 "$janus_pid" 2>/dev/null; then cat "$janus_log" >&2; echo "the demo gateway did not start" >&2; exit 1; fi
  sleep 0.1
done
echo "demo gateway on http://127.0.0.1:$http_port/janus (log: $janus_log)"

# The second member of the class: the room tests' member program, driven by lines on its
# standard input (a FIFO held open by this script); it joins, then publishes the stand-in
# camera. Its event lines go to its log.
member_log="$log_dir/demo-member.log"
member_program="$root/build/bin/rtc_room_peer"
if [ ! -x "$member_program" ]; then echo "$member_program was not built" >&2; exit 1; fi
mkfifo "$demo/member.in"
TOVEL_ICE_LOOPBACK=1 TOVEL_DEVICES=standin "$member_program" "http://127.0.0.1:$http_port/janus" 1234 member \
  <"$demo/member.in" >"$member_log" 2>&1 &
member_pid=$!
exec {member_in}>"$demo/member.in"
echo connect >&"$member_in"
for _ in $(seq 300); do
  if grep -q '^join ' "$member_log"; then break; fi
  if ! kill -0 "$member_pid" 2>/dev/null; then cat "$member_log" >&2; echo "the demo's second member did not start" >&2; exit 1; fi
  sleep 0.1
done
if ! grep -q '^join ' "$member_log"; then cat "$member_log" >&2; echo "the demo's second member did not join the class" >&2; exit 1; fi
echo publish >&"$member_in"
echo "second member of the class publishing (log: $member_log)"

# The demo lobby page, on loopback only.
python3 -m http.server --bind 127.0.0.1 --directory "$root/scripts/demo" "$pages_port" \
  >"$log_dir/demo-pages.log" 2>&1 &
pages_pid=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$pages_port/lobby.html"; then break; fi
  if ! kill -0 "$pages_pid" 2>/dev/null; then cat "$log_dir/demo-pages.log" >&2; echo "the demo lobby could not be served" >&2; exit 1; fi
  sleep 0.1
done
lobby="http://127.0.0.1:$pages_port/lobby.html"
echo "demo lobby on $lobby"

# The program's settings for the demo: the demo entry script, run when the lobby enters the class.
printf '[App]\nScriptFile=%s\n' "$root/scripts/demo/class.lua" >"$demo/config.ini"
log_file="$log_dir/tovel_0"
echo "program log: $log_file (the demo's lines are tagged lua, the lobby's console lines cef)"
status=0
TOVEL_DEMO_GATEWAY="http://127.0.0.1:$http_port/janus" TOVEL_ICE_LOOPBACK=1 \
  "$program" "--config=$demo/config.ini" "--url=$lobby" "$@" {member_in}>&- || status=$?
exit "$status"
