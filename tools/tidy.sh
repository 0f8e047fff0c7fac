#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy on the connector's own
# sources (connector/ and kobra/, without the tests, the benchmarks and the
# fuzz targets); any finding fails. The Windows-only sources are left to the
# Windows build, which compiles them with every warning as an error.
#
#   bash tools/tidy.sh [FILE...]   all sources, or only the files given
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build="${VX_TIDY_BUILD_DIR:-$root/build-tidy}"

# Only the compile commands are needed, not a build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_FUZZ=OFF >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'connector/*.cpp' 'kobra/*.cpp' | grep -v '_windows\.cpp$')
fi
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2> >(grep -v ' warnings generated\.$' >&2)
