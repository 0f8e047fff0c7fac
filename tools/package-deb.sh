#!/usr/bin/env bash
# Builds the Debian packages of the connector with dpkg-buildpackage from
# debian/, for this machine or, cross-built, for a Raspberry Pi:
#
#   tools/package-deb.sh [--arch amd64|arm64|armhf] [--headless] [OUT_DIR]
#
# For this machine's architecture it makes both packages, the build with the
# window (vorlantix-connector) and the one without Qt
# (vorlantix-connector-headless); --headless makes only the second. For arm64
# (64-bit Raspberry Pi OS) and armhf (32-bit, ARMv7 and newer) it makes the
# headless package with Debian's cross compiler and that architecture's
# libraries, which it installs first (tools/install-deps.sh --cross). The
# packages go to OUT_DIR (default: the current folder), each checked by
# lintian, and their paths are printed. Run tools/cross-test.sh ARCH before
# giving a Pi's package to anyone: the package build runs no tests.
#
# The build runs in a copy of the tree (the files git knows and the new ones
# it does not ignore) under build-deb/ARCH, so debhelper's files stay out of
# the tree. VX_JOBS sets the parallel compile jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=$(dpkg --print-architecture)
headless=no
out=.
while [ $# -gt 0 ]; do
  case "$1" in
    --arch)
      arch=${2:?--arch takes amd64, arm64 or armhf}
      shift
      ;;
    --headless) headless=yes ;;
    -*) echo "package-deb.sh: unknown option $1" >&2 && exit 2 ;;
    *) out=$1 ;;
  esac
  shift
done
out=$(realpath -m "$out")
mkdir -p "$out"

build_arch=$(dpkg --print-architecture)
profiles=()
if [ "$arch" = "$build_arch" ]; then
  bash "$root/tools/install-deps.sh" --package
  [ $headless = yes ] && profiles+=(pkg.vorlantix-connector.headless)
else
  case "$arch" in
    arm64 | armhf) ;;
    *) echo "package-deb.sh: --arch takes $build_arch, arm64 or armhf" >&2 && exit 2 ;;
  esac
  bash "$root/tools/install-deps.sh" --package --cross "$arch"
  # No Qt of the Pi's architecture beside this machine's: a Pi gets the
  # headless package.
  profiles+=(cross nocheck pkg.vorlantix-connector.headless)
fi

# The package's version is the program's (core/constants.h, which --version
# says) in Debian's order, where "0.8.1~beta" sorts before "0.8.1".
program_version=$(sed -n 's/.*VERSION = "\([^"]*\)".*/\1/p' "$root/connector/core/constants.h")
upstream=${program_version//-/\~}
changelog_version=$(cd "$root" && dpkg-parsechangelog -S Version)
if [ "${changelog_version%-*}" != "$upstream" ]; then
  echo "debian/changelog is at $changelog_version but the program says $program_version:" \
    "add a changelog entry for ${upstream}-1 (dch -v ${upstream}-1)" >&2
  exit 1
fi

stage="$root/build-deb/$arch"
rm -rf "$stage"
src="$stage/vorlantix-connector-$upstream"
mkdir -p "$src"
# (A file deleted but not yet committed is left out.)
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$src"

# debhelper gives each build a home of its own; ccache keeps the caller's
# cache, keyed on paths inside the copy.
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
fi
# The tests ran before (tools/test.sh, tools/cross-test.sh); debian/rules
# runs none.
export DEB_BUILD_OPTIONS="parallel=${VX_JOBS:-$(nproc)} nocheck"
export DEB_BUILD_PROFILES="${profiles[*]}"
started=$SECONDS
(cd "$src" && dpkg-buildpackage -b -us -uc --host-arch="$arch") >"$stage/build.log" 2>&1 || {
  tail -n 40 "$stage/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $stage/build.log" >&2
  exit 1
}
echo "built for $arch in $((SECONDS - started)) s" >&2

changes=$(ls "$stage"/vorlantix-connector_*_"$arch".changes)
# Errors and warnings fail the build; debian/*.lintian-overrides say why a
# finding does not apply.
lintian --fail-on error,warning "$changes" >&2
# The debug symbols (-dbgsym) stay beside the .changes in build-deb/ARCH.
for deb in $(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.deb\)$/\1/p' "$changes" | grep -v -- -dbgsym_); do
  cp "$stage/$deb" "$out/"
  echo "$out/$deb"
done
