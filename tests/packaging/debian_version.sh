#!/usr/bin/env bash
# The Debian packages' version (debian/changelog) is the program's own
# (--version) in Debian's order, where "0.8.1-beta" is "0.8.1~beta": a new
# program version without a changelog entry would be packaged under the old
# one, and apt would not upgrade to it.
#
#   debian_version.sh PROGRAM
set -euo pipefail
program=$1
source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
said=$("$program" --version)
packaged=$(cd "$source" && dpkg-parsechangelog -S Version)
if [ "${packaged%-*}" != "${said//-/\~}" ]; then
  echo "debian/changelog is at $packaged, the program says $said: add a changelog entry"
  exit 1
fi
echo "debian/changelog: $packaged for the program's $said"
