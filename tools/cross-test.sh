#!/usr/bin/env bash
# Builds the program without the window and its tests for a Raspberry Pi's
# architecture and runs them here under the emulator (qemu-user-static
# through binfmt), before a package for that architecture is given out:
#
#   tools/cross-test.sh arm64|armhf [--smoke] [CTEST_ARGS...]
#
# --smoke builds only the program and runs it under the emulator, which CI
# does for arm64: --version, --help, then one headless relay against the
# demo's peers built for this machine (VX_DEMO_PEERS, their program;
# default: built in build-demo as tools/demo.sh does), paired by standard
# input, on loopback, ending when the printer started the demo's file.
# Installs what is missing first
# (tools/install-deps.sh --cross ARCH); registering the emulator with binfmt
# needs root. The build folder is build-cross-ARCH; VX_JOBS sets the parallel
# compile jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-}
case "$arch" in
  arm64) cpu=aarch64 ;;
  armhf) cpu=arm ;;
  *) echo "usage: tools/cross-test.sh arm64|armhf [--smoke] [CTEST_ARGS...]" >&2 && exit 2 ;;
esac
shift
smoke=no
if [ "${1:-}" = --smoke ]; then
  smoke=yes
  shift
fi
bash "$root/tools/install-deps.sh" --cross "$arch"

# The tests start programs of their own (the connector, the agent driver of
# the kill matrix), so the kernel must hand every program of the
# architecture to the emulator, not only those CMake starts.
binfmt=/proc/sys/fs/binfmt_misc
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ! -e "$binfmt/register" ]; then
  $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-$cpu" ]; then
  $SUDO sh -c "cat /usr/lib/binfmt.d/qemu-$cpu.conf >$binfmt/register"
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
build="${VX_CROSS_BUILD_DIR:-$root/build-cross-$arch}"
tests=ON
[ $smoke = yes ] && tests=OFF
cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/linux-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON -DVX_BUILD_WINDOW=OFF \
  -DVX_BUILD_TESTS=$tests -DVX_BUILD_BENCH=OFF -DVX_BUILD_FUZZ=OFF >/dev/null
if [ $smoke = yes ]; then
  cmake --build "$build" -j "${VX_JOBS:-$(nproc)}" --target vorlantix-connector
  program="$build/connector/program/vorlantix-connector"
  file -b "$program" | grep -q "$(case $arch in arm64) echo aarch64 ;; armhf) echo ARM, ;; esac)" || {
    echo "$program is not an $arch program" >&2
    exit 1
  }
  version=$("$program" --version)
  if [ "$version" != "$(cat "$build/connector/program/version.txt")" ]; then
    echo "the $arch program says '$version' to --version" >&2
    exit 1
  fi
  "$program" --help | grep -q -- '--headless' || {
    echo "the $arch program's --help does not list --headless" >&2
    exit 1
  }
  echo "$arch program under the emulator: --version says $version, --help lists its options"

  peers_program=${VX_DEMO_PEERS:-}
  if [ -z "$peers_program" ]; then
    cmake -S "$root" -B "$root/build-demo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVX_BUILD_TESTS=ON >/dev/null
    cmake --build "$root/build-demo" -j "${VX_JOBS:-$(nproc)}" --target demo_peers
    peers_program="$root/build-demo/demo/demo_peers"
  fi
  home=$(mktemp -d)
  peers="" connector=""
  cleanup() {
    for pid in $connector $peers; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $connector $peers; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$home"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  # The data folder and the sealing key stay in the throw-away folder.
  export LOCALAPPDATA="$home/data" XDG_CONFIG_HOME="$home/config"
  # The connector takes a job at its poll, every 15 s: the upload comes with
  # the second, so a start within 50 s leaves the emulator room on a
  # machine of two cores.
  "$peers_program" --seconds 50 "$home/code" >"$home/peers.log" 2>&1 &
  peers=$!
  for _ in $(seq 300); do
    [ -s "$home/code" ] && [ "$(wc -l <"$home/code")" -ge 3 ] && break
    kill -0 "$peers" 2>/dev/null || break
    sleep 0.1
  done
  relay_failed() {
    echo "the $arch program's headless relay under the emulator failed: $1" >&2
    sed 's/^/  /' "$home/peers.log" "$home/connector.log" >&2 2>/dev/null || true
    exit 1
  }
  [ -f "$home/code" ] && [ "$(wc -l <"$home/code")" -ge 3 ] || relay_failed "the demo's peers did not start"
  { read -r code; read -r address; read -r key; } <"$home/code"
  printf '%s\n%s\n' "$code" "$key" |
    "$program" --development --pair --address "$address" --secret-file - >"$home/connector.log" 2>&1 ||
    relay_failed "pairing by standard input"
  "$program" --development --headless >>"$home/connector.log" 2>&1 &
  connector=$!
  wait "$peers" || relay_failed "the printer did not start the file"
  peers=""
  # Told to stop after its jobs, the connector ends as a service's stop
  # would have it.
  kill -TERM "$connector"
  rc=0
  wait "$connector" || rc=$?
  connector=""
  [ $rc -eq 0 ] || relay_failed "the connector ended with status $rc when told to stop"
  echo "$arch program under the emulator: paired by standard input, relayed the demo's upload and start"
  exit 0
fi
cmake --build "$build" -j "${VX_JOBS:-$(nproc)}"

# What cannot run here is left out, each for its reason:
# - the refused subscription loads a broker plugin into the machine's own
#   mosquitto, and the plugin was built for the Pi;
# - the emulator does not carry the multicast socket options of the SSDP
#   search and the multicast DNS queries, so no announcement arrives (the
#   Kobra X hint, printers found by name, a .local name);
# - two reliability tests start the window, which this build lacks.
exclude='^(StatusSession.ARefusedReportSubscriptionIsNotAuthorized'
exclude+='|SubnetSearch.AVerifiedSsdpHintEndsTheSearchWithoutAScan'
exclude+='|Announced\..*'
exclude+='|PairCommand.ALocalNameIsLookedUpAndJudgedByTheAddressRule'
exclude+='|FindPrintersCommand.ListsAnnouncedPrintersByNameWithoutASubnet'
exclude+='|OneConnectorPerFolder.ASecondStartIsRefusedAndTouchesNothing'
exclude+='|SeveralPrinters.ConnectorsOnTwoDataFoldersServeSideBySide)$'
if [ -f "$root/tools/netns.sh" ]; then
  bash "$root/tools/netns.sh" run -- ctest --test-dir "$build" --output-on-failure \
    -j "${VX_CTEST_JOBS:-4}" -E "$exclude" "$@"
else
  ctest --test-dir "$build" --output-on-failure -j "${VX_CTEST_JOBS:-4}" -E "$exclude" "$@"
fi
