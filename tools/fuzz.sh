#!/usr/bin/env bash
# Builds the fuzz configuration (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes one target, or every target one
# after another, for SECONDS each on its seed corpus:
#
#   tools/fuzz.sh TARGET|all SECONDS
#
# Targets are the sources of fuzz/ (fuzz/CMakeLists.txt lists them). New
# inputs go to a scratch folder outside the repository (VX_FUZZ_WORK, default
# /tmp/vx-fuzz/<target>/corpus); fuzz/corpus is only read. Findings (crash-,
# leak-, timeout-, oom- files) land in /tmp/vx-fuzz/<target>/findings. Prints
# per target the executions and whether anything was found; fails when
# something was. Extra libFuzzer options can go in VX_FUZZ_OPTIONS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ]; then
  echo "usage: tools/fuzz.sh TARGET|all SECONDS" >&2
  exit 2
fi
what=$1
seconds=$2

mapfile -t all < <(sed -n '/^set(VX_FUZZ_TARGETS/,/^)/{/^  [a-z_]*$/p}' "$root/fuzz/CMakeLists.txt" | tr -d ' ')
if [ "$what" = all ]; then
  targets=("${all[@]}")
elif printf '%s\n' "${all[@]}" | grep -qx "$what"; then
  targets=("$what")
else
  echo "unknown target '$what'; one of: ${all[*]} or all" >&2
  exit 2
fi

bash "$root/tools/install-deps.sh" --fuzz

build="${VX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVX_BUILD_FUZZ=ON \
  -DVX_BUILD_TESTS=OFF -DVX_BUILD_WINDOW=OFF -DVX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >&2

work="${VX_FUZZ_WORK:-/tmp/vx-fuzz}"
found_any=0
for t in "${targets[@]}"; do
  corpus="$work/$t/corpus"
  findings="$work/$t/findings"
  mkdir -p "$corpus" "$findings"
  log="$work/$t/fuzz.log"
  started="$work/$t/.started"
  touch "$started"
  # New inputs go to the first folder only; the seeds are read from the second.
  set +e
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$findings/" ${VX_FUZZ_OPTIONS:-} "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  new_findings=$(find "$findings" -type f -newer "$started" | wc -l)
  if [ "$status" -ne 0 ] || [ "$new_findings" -gt 0 ]; then
    found_any=1
    echo "$t: ${runs:-?} executions (${rate:-?}/s): FOUND something (exit $status); see $log and $findings"
  else
    echo "$t: ${runs:-?} executions (${rate:-?}/s): nothing found"
  fi
done
exit $found_any
