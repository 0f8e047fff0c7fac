#!/usr/bin/env bash
# Installs the Debian packages the connector, its tests and benchmarks need;
# with --fuzz also clang and libFuzzer for the fuzz command (tools/fuzz.sh).
# Idempotent: asks dpkg first and only runs apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev openssl libcurl4-openssl-dev curl libmosquitto-dev mosquitto mosquitto-dev
  libsqlite3-dev libzip-dev nlohmann-json3-dev libcli11-dev
  libboost-url1.81-dev libboost1.81-dev qt6-base-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  clang-format clang-tidy iproute2 zip xvfb trayer xdotool
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
