#!/usr/bin/env bash
# Installs what is missing, checks the format and runs the static analysis,
# builds the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors) and the program without the window, and runs every test.
# Arguments pass through to ctest (for example: -R Pairing).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/install-deps.sh"
# Unformatted code fails before anything is built, and so does a finding of
# the static analysis (.clang-tidy says which checks and why).
bash "$root/tools/format.sh" --check
bash "$root/tools/tidy.sh"

# ccache keys on paths relative to the clone and not on the build folder, so
# a fresh clone elsewhere (as CI makes) reuses the objects an earlier clone
# compiled; debug information may then name that clone's folder.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# The test configuration is the "ci" preset (CMakePresets.json), in a
# folder of this command's own.
build="${VX_TEST_BUILD_DIR:-$root/build-test}"
cmake -S "$root" --preset ci -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The program without the window must keep building without Qt.
cmake -S "$root" -B "$build-nowindow" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_WERROR=ON -DVX_BUILD_WINDOW=OFF -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build-nowindow" -j "$(nproc)" --target vorlantix-connector
"$build-nowindow/connector/program/vorlantix-connector" --version >/dev/null

# The 64-bit Pi's program must keep cross-building, with the distribution's
# cross compiler and arm64 libraries, and start and relay a job under the
# emulator, against the demo's peers of the test build (tools/cross-test.sh
# arm64 runs its whole test suite there).
VX_CROSS_BUILD_DIR="$build-arm64" VX_DEMO_PEERS="$build/demo/demo_peers" \
  bash "$root/tools/cross-test.sh" arm64 --smoke

# The "ci" test preset sets the same, and like it ctest below shows a failing
# test's output and runs two tests at a time; here a caller's own sanitizer
# options win, which a preset's cannot.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Tests that need private addresses (the Kobra X, the subnet search) run in a
# network namespace of their own; everything else runs on loopback here.
if [ -f "$root/tools/netns.sh" ]; then
  bash "$root/tools/netns.sh" run -- ctest --test-dir "$build" --output-on-failure -j 2 "$@"
else
  ctest --test-dir "$build" --output-on-failure -j 2 "$@"
fi
