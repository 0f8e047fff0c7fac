#!/usr/bin/env bash
# Installs what is missing, builds the connector and starts it. Arguments pass
# through to the program (for example: --check-kobra 192.168.1.60).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/install-deps.sh"

build="${VX_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorlantix-connector >&2
exec "$build/connector/program/vorlantix-connector" "$@"
