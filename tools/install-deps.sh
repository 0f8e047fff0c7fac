#!/usr/bin/env bash
# Installs the Debian packages the connector, its tests and benchmarks need;
# with --fuzz also clang and libFuzzer for the fuzz command (tools/fuzz.sh);
# with --package what building the Debian packages needs (tools/package-deb.sh);
# with --cross ARCH (arm64 or armhf, may be repeated) Debian's cross compiler
# for the Pi's architecture, the libraries of that architecture the windowless
# program and its tests link, and the emulator that runs them
# (tools/cross-test.sh).
# Idempotent: asks dpkg first and only runs apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev openssl libcurl4-openssl-dev curl libmosquitto-dev mosquitto mosquitto-dev
  libsqlite3-dev libzip-dev nlohmann-json3-dev libcli11-dev
  libboost-url1.81-dev libboost1.81-dev qt6-base-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  clang-format clang-tidy iproute2 zip xvfb trayer xdotool reprepro gnupg
)
# The libraries a cross build links, in the Pi's architecture beside the
# machine's own (multiarch). Only libraries: a program of another
# architecture would replace the machine's own (mosquitto:arm64 replaces the
# broker the tests start with one that cannot run here). nlohmann-json and
# CLI11 are the same for every architecture.
CROSS_LIBRARIES=(
  libssl-dev libcurl4-openssl-dev libmosquitto-dev libsqlite3-dev libzip-dev
  libboost-url1.81-dev libboost1.81-dev libgtest-dev libgmock-dev libcpp-httplib-dev pkgconf
)
architectures=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    --package) PACKAGES+=(debhelper lintian dpkg-dev) ;;
    --cross)
      case "${2:-}" in
        arm64 | armhf) ;;
        *) echo "--cross takes arm64 or armhf" >&2 && exit 2 ;;
      esac
      architectures+=("$2")
      PACKAGES+=(debhelper dpkg-dev qemu-user-static "crossbuild-essential-$2")
      for p in "${CROSS_LIBRARIES[@]}"; do PACKAGES+=("$p:$2"); done
      shift
      ;;
    *) echo "install-deps.sh: unknown option $1" >&2 && exit 2 ;;
  esac
  shift
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# A foreign architecture is known to dpkg before apt can list its packages.
added=no
for a in "${architectures[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    $SUDO dpkg --add-architecture "$a"
    added=yes
  fi
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ $added = no ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
