#!/usr/bin/env bash
# The whole relay in one command, without a Vorlantix account or a printer:
# a local stand-in for the Vorlantix service and a simulated printer (made
# from the test fakes) start on this computer, the connector pairs with them
# in development mode, and the stand-in queues an upload of a small G-code
# file and then a start of it. Watch it in the window (the default) or on
# the terminal (--headless).
#
#   tools/demo.sh [--headless] [--printer octoprint|moonraker|prusalink|kobrax] [--seconds N]
#                 [--habit late-listing|late-start|busy|full]
#
# A habit teaches the simulated OctoPrint, Moonraker or PrusaLink a real
# printer's timing (see demo/demo_peers.cpp).
#
# The simulated Kobra X (pairing over its LAN, MQTT over TLS with the pinned
# certificate, its upload service) takes a private address, so that demo
# runs as root inside a network namespace of its own (tools/netns.sh): not a
# packet of it reaches your network.
#
# It works in a folder of its own (never your data folder), stops everything
# it started when it ends or on Ctrl-C, and exits 0 once the printer started
# the file, 1 when that did not happen within N seconds (default 60). With the
# window, the demo ends when you close it: the stand-in and the printer keep
# answering until then. VX_BUILD_DIR chooses the build folder (default
# build-demo).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

arguments=("$@")
headless=false
printer=octoprint
seconds=60
habit=()
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=true ;;
    --printer) printer="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --habit) habit=(--habit "$2"); shift ;;
    *) echo "usage: tools/demo.sh [--headless] [--printer octoprint|moonraker|prusalink|kobrax] [--seconds N] [--habit late-listing|late-start|busy|full]" >&2
       exit 2 ;;
  esac
  shift
done

build="${VX_BUILD_DIR:-$root/build-demo}"
if [ -z "${VX_DEMO_PREBUILT:-}" ]; then
  bash "$root/tools/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target demo_peers vorlantix-connector >&2
fi
program="$build/connector/program/vorlantix-connector"
if [ "$printer" = kobrax ] && ! ip -4 addr show dev lo 2>/dev/null | grep -q ' 10\.77\.0\.1/'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The Kobra X demo needs a network namespace of its own: run it as root." >&2
    exit 2
  fi
  VX_BUILD_DIR="$build" VX_DEMO_PREBUILT=1 exec bash "$root/tools/netns.sh" run -- \
    bash "$root/tools/demo.sh" "${arguments[@]}"
fi
if ! $headless && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop to show the window on: run tools/demo.sh --headless." >&2
  exit 2
fi

home=$(mktemp -d)
peers=""
connector=""
cleanup() {
  for pid in $connector $peers; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $connector $peers; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The connector's data folder and sealing key live in the demo's folder.
export LOCALAPPDATA="$home/data" XDG_CONFIG_HOME="$home/config"

# The window keeps its connection after the demo's jobs: the peers stay too.
stay=""
$headless || stay="--stay"
"$build/demo/demo_peers" --printer "$printer" --seconds "$seconds" $stay "${habit[@]}" "$home/code" &
peers=$!
for _ in $(seq 100); do
  [ -s "$home/code" ] && [ "$(wc -l <"$home/code")" -ge 3 ] && break
  sleep 0.1
done
{ read -r code; read -r address; read -r key; } <"$home/code"

echo "[demo] Pairing the connector: vorlantix-connector --pair --address $address (the code on standard input)"
if [ "$printer" = kobrax ]; then
  # The consent a person gives on the terminal, given by flag.
  printf '%s\n' "$code" |
    "$program" --development --pair --address "$address" --allow-lan-pairing |
    sed 's/^/[connector] /'
else
  # The code and the key on standard input, where other users cannot read them.
  printf '%s\n%s\n' "$code" "$key" |
    "$program" --development --pair --address "$address" --secret-file - |
    sed 's/^/[connector] /'
fi

if $headless; then
  "$program" --development --headless > >(sed -u 's/^/[connector] /') &
else
  "$program" --development &
fi
connector=$!

status=0
if $headless; then
  wait "$peers" || status=$?
else
  echo "[demo] Close the window to end the demo."
  wait "$connector" || true
  connector=""
  kill -TERM "$peers"
  wait "$peers" || status=$?
fi
peers=""
exit "$status"
