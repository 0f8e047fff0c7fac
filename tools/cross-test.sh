#!/usr/bin/env bash
# Builds the program without the window and its tests for a Raspberry Pi's
# architecture and runs them here under the emulator (qemu-user-static
# through binfmt), before a package for that architecture is given out:
#
#   tools/cross-test.sh arm64|armhf [--smoke] [CTEST_ARGS...]
#
# --smoke builds only the program and runs it (--version, --help) under the
# emulator, which CI does for arm64. Installs what is missing first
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
  exit 0
fi
cmake --build "$build" -j "${VX_JOBS:-$(nproc)}"

# What cannot run here is left out, each for its reason:
# - the refused subscription loads a broker plugin into the machine's own
#   mosquitto, and the plugin was built for the Pi;
# - the emulator does not carry the multicast socket options of the SSDP
#   search, so no verified hint arrives;
# - two reliability tests start the window, which this build lacks.
exclude='^(StatusSession.ARefusedReportSubscriptionIsNotAuthorized'
exclude+='|SubnetSearch.AVerifiedSsdpHintEndsTheSearchWithoutAScan'
exclude+='|OneConnectorPerFolder.ASecondStartIsRefusedAndTouchesNothing'
exclude+='|SeveralPrinters.ConnectorsOnTwoDataFoldersServeSideBySide)$'
if [ -f "$root/tools/netns.sh" ]; then
  bash "$root/tools/netns.sh" run -- ctest --test-dir "$build" --output-on-failure \
    -j "${VX_CTEST_JOBS:-4}" -E "$exclude" "$@"
else
  ctest --test-dir "$build" --output-on-failure -j "${VX_CTEST_JOBS:-4}" -E "$exclude" "$@"
fi
