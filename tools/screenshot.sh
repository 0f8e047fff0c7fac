#!/usr/bin/env bash
# Starts the real connector window under a virtual X display and saves a
# screenshot of it (default: window.png). Uses a throw-away data folder, so
# no saved connection of yours is touched. Arguments after the file name pass
# to the program (for example --development).
#
#   tools/screenshot.sh --scenes [DIR]   (default: scenes)
# instead saves the window at the moments a user meets (a resumed connection,
# a transfer in progress, the last job's line, the Recent jobs view, the
# Diagnose report), with the real window and agent against the test fakes on
# loopback; it builds the test fakes for that.
#
# QT_SCALE_FACTOR (for example 1.5) shows the window at that display scaling;
# the virtual screen grows with it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scenes=false
if [ "${1:-}" = "--scenes" ]; then
  scenes=true
  shift
  out=$(realpath -m "${1:-scenes}")
else
  out=$(realpath -m "${1:-window.png}")
fi
shift || true

need=()
for p in xvfb xauth imagemagick trayer; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

build="${VX_BUILD_DIR:-$root/build}"
# The virtual screen: 900 × 900 at 100 %, larger by the scale factor.
side=$(awk -v s="${QT_SCALE_FACTOR:-1}" 'BEGIN { printf "%d", 900 * s + 0.5 }')
bash "$root/tools/install-deps.sh"
if $scenes; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target window_scenes >&2
  # trayer stands in for the desktop's notification area.
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${side}x${side}x24" sh -c '
    trayer --edge top --align right --widthtype request --height 24 --transparent false \
      --tint 0x333333 >/dev/null 2>&1 &
    sleep 1
    "$0" "$1"
    status=$?
    kill $! 2>/dev/null
    exit $status' "$build/tests/window/window_scenes" "$out"
  exit 0
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorlantix-connector >&2

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
LOCALAPPDATA="$data" XDG_CONFIG_HOME="$data/config" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 800x900x24" sh -c \
  "\"$build/connector/program/vorlantix-connector\" $* & pid=\$!; sleep 3; import -window root \"$out\"; kill \$pid"
echo "Saved $out"
