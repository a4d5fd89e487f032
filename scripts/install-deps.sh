#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and non-interactive; waits for another apt to finish instead of failing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git clang libclang-rt-14-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libjsoncpp-dev libcjson-dev libpugixml-dev libcurl4-openssl-dev libssl-dev libminizip-dev zlib1g-dev
  libvpx-dev libopus-dev libsrtp2-dev libusrsctp-dev libmp3lame-dev libspeex-dev libspeexdsp-dev
  libsoundtouch-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  libopenh264-dev libx264-dev libyuv-dev libglew-dev libglfw3-dev libgl-dev libwebsockets-dev
  libsqlite3-dev libstb-dev libjpeg-dev libturbojpeg0-dev libprotobuf-dev libcpp-httplib-dev
  liblua5.1-0-dev libtolua++5.1-dev lua-socket lua-cjson libmpg123-dev libwebm-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  # real-time media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-tools gstreamer1.0-libav libnice-dev
  # peers the tests start on loopback
  janus janus-doc coturn nginx libnginx-mod-rtmp ffmpeg gmediarender chromium
  xvfb x11-utils xauth libgl1-mesa-dri mesa-utils imagemagick espeak-ng sox iproute2 procps psmisc curl
  fonts-dejavu-core
  # screen capture over X11; the MP3 encoder the benchmarks compare with
  libx11-dev libxext-dev libxfixes-dev lame
)

export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 "$@"; }

# One query for all of them: a package dpkg does not know is simply not listed.
# (dpkg-query fails when one of them was never installed: that must not end the script.)
installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
# Debian enables services on install; the tests start their own instances on free ports.
for svc in janus coturn nginx gmediarender; do
  systemctl disable --now "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
done
