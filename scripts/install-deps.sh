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
  # the sound server's client library, and the per-test sound server with its tools
  libpulse-dev pulseaudio pulseaudio-utils
  # ALSA's devices where no sound server runs
  libasound2-dev
  # the protocol-buffer compiler: descriptor sets and reference encodings of the Lua module's tests
  protobuf-compiler
  # peers the tests start on loopback
  janus janus-doc coturn nginx libnginx-mod-rtmp ffmpeg gmediarender chromium
  # the browser's interface languages other than en-US: pages get the language the user chose
  chromium-l10n
  xvfb x11-utils xauth libgl1-mesa-dri mesa-utils imagemagick espeak-ng sox iproute2 procps psmisc curl
  xdotool xclip openssl
  fonts-dejavu-core fonts-wqy-microhei
  # launcher tests and bench: the test CA, reference unpacking
  unzip
  # the demo lobby's server, clicks of the lobby test, links opened by pages
  python3 xdg-utils
  # the SWF tests read their movies back with an independent parser
  python3-yaswfp
  # speech: the reference decoder of the alignment benchmark, unpacking the decoder's source
  pocketsphinx dpkg-dev
  # screen capture over X11; the MP3 encoder the benchmarks compare with
  libx11-dev libxext-dev libxfixes-dev lame
  # the canvas: SVG reference renderer and the reference rasteriser of its tests
  librsvg2-bin libcairo2-dev libfreetype-dev libfontconfig-dev
  # the media player's Vorbis sound (WebM)
  libvorbis-dev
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
else
  echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
  # Debian enables services on install; the tests start their own instances on free ports.
  for svc in janus coturn nginx gmediarender; do
    systemctl disable --now "$svc" >/dev/null 2>&1 || service "$svc" stop >/dev/null 2>&1 || true
  done
fi

# The alignment needs PocketSphinx with additions (platform/pocketsphinx/), built from the same
# release as the installed packages. Its Debian source is fetched, verified and unpacked into a
# cache outside the checkout, through a private apt configuration whose deb-src entry takes the
# archive's address from this machine's own apt sources.
fetch_pocketsphinx_source() {
  local cache="${TOVEL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovel-deps}"
  local dest="$cache/pocketsphinx-src"
  if [ -f "$dest/.complete" ]; then
    echo "install-deps: PocketSphinx source present in $dest"
    return 0
  fi
  local suite uri
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  uri=$( { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
             awk -v s="$suite" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i == s) { print ($2 ~ /^\[/ ? $3 : $2); exit } }';
           cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
             awk -v s="$suite" '/^URIs:/ { u = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) { print u; exit } }'; } | head -n 1)
  if [ -z "$uri" ]; then
    echo "install-deps: no apt source for $suite found; cannot fetch the PocketSphinx source" >&2
    return 1
  fi
  local work="$cache/apt-src"
  rm -rf "$work" "$dest"
  mkdir -p "$work/sources.list.d" "$work/lists/partial" "$dest"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
    > "$work/sources.list.d/tovel-src.list"
  local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/sources.list.d"
              -o Dir::State::Lists="$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
              -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -o Acquire::Retries=3 -q update
  (cd "$dest" && apt-get "${opts[@]}" -q source sphinxbase pocketsphinx)
  rm -rf "$work"
  touch "$dest/.complete"
  echo "install-deps: PocketSphinx source unpacked in $dest"
}
fetch_pocketsphinx_source
