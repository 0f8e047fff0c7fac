#!/usr/bin/env bash
# An installation of the build (cmake --install into a prefix of its own)
# holds exactly the files the Debian package ships, with the package's modes,
# under the prefix and nowhere else; the user unit is the user unit under the
# name systemd looks for; and the installed program runs.
#
#   install_tree.sh CMAKE BUILD_DIR WINDOW   (WINDOW: ON or OFF)
set -euo pipefail
cmake=$1 build=$2 window=$3
source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

"$cmake" --install "$build" --prefix "$stage/usr" >/dev/null

expected=(
  "755 usr/bin/vorlantix-connector"
  "644 usr/lib/systemd/system/vorlantix-connector.service"
  "644 usr/lib/systemd/system/vorlantix-connector@.service"
  "644 usr/lib/systemd/user/vorlantix-connector.service"
  "644 usr/lib/sysusers.d/vorlantix-connector.conf"
  "644 usr/lib/tmpfiles.d/vorlantix-connector.conf"
  "644 usr/share/doc/vorlantix-connector/README.md"
  "644 usr/share/doc/vorlantix-connector/docs/operations.md"
  "644 usr/share/doc/vorlantix-connector/docs/user-guide.md"
  "644 usr/share/man/man1/vorlantix-connector.1"
)
if [ "$window" = ON ]; then
  expected+=("644 usr/share/applications/vorlantix-connector.desktop")
  for size in 16 24 32 48 64 96 128 256; do
    expected+=("644 usr/share/icons/hicolor/${size}x${size}/apps/vorlantix-connector.png")
  done
fi

status=0
installed=$(cd "$stage" && find . -mindepth 1 ! -type d -printf '%m %P\n' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$installed" != "$wanted" ]; then
  echo "The installation differs from the package's files (< installed, > expected):"
  diff <(echo "$installed") <(echo "$wanted") || true
  status=1
fi
# A folder the package makes must not be closed to other users by the
# builder's umask.
closed=$(cd "$stage" && find usr -type d ! -perm 0755 -printf '%m %P\n')
if [ -n "$closed" ]; then
  printf 'Folders not of mode 755:\n%s\n' "$closed"
  status=1
fi

if ! cmp -s "$source/packaging/systemd/vorlantix-connector.user.service" \
  "$stage/usr/lib/systemd/user/vorlantix-connector.service"; then
  echo "usr/lib/systemd/user/vorlantix-connector.service is not the user unit"
  status=1
fi

said=$("$stage/usr/bin/vorlantix-connector" --version)
if [ "$said" != "$(cat "$build/connector/program/version.txt")" ]; then
  echo "The installed program says '$said' to --version"
  status=1
fi
[ $status -eq 0 ] && echo "installed: $(echo "$installed" | wc -l) files, as the package ships them"
exit $status
