#!/usr/bin/env bash
# Builds the Debian package of the connector:
#
#   tools/package-deb.sh [--headless] [OUT_DIR]   (default OUT_DIR: the current folder)
#
# The package holds what the build installs (cmake --install; packaging/
# CMakeLists.txt says what): the program (/usr/bin/vorlantix-connector), the
# systemd user and system units (and the system template
# vorlantix-connector@.service, one connector per printer), the README with
# docs/user-guide.md and docs/operations.md (in docs/ as in the repository,
# so the README's links hold), and, unless --headless, the desktop entry of
# the window and its icon. --headless builds the program without Qt and the
# window, for a computer without a desktop. The system unit's user
# (vorlantix-connector, home /var/lib/vorlantix-connector) is made on install
# and removed with the package's purge. VX_BUILD_DIR chooses the build folder
# (default build-package or build-package-headless); VX_PROGRAM packages a
# program built before instead of building one (the build folder is then
# only configured, for the other files).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
window=ON
suffix=""
if [ "${1:-}" = "--headless" ]; then
  window=OFF
  suffix="-headless"
  shift
fi
out=$(realpath -m "${1:-.}")
mkdir -p "$out"

bash "$root/tools/install-deps.sh"
build="${VX_BUILD_DIR:-$root/build-package$suffix}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF \
  -DVX_BUILD_WINDOW="$window" >/dev/null

name=vorlantix-connector$suffix
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/pkg"
mkdir -m 0755 "$pkg"
program="${VX_PROGRAM:-}"
if [ -z "$program" ]; then
  cmake --build "$build" -j "$(nproc)" --target vorlantix-connector >&2
  cmake --install "$build" --prefix "$pkg/usr" >/dev/null
else
  cmake --install "$build" --prefix "$pkg/usr" --component data >/dev/null
  install -D -m 0755 "$program" "$pkg/usr/bin/vorlantix-connector"
fi
strip --strip-unneeded "$pkg/usr/bin/vorlantix-connector"

program_version=$("$pkg/usr/bin/vorlantix-connector" --version)
# "0.8.1-beta" sorts before "0.8.1" in Debian's order as "0.8.1~beta".
version="${program_version//-/\~}-1"
arch=$(dpkg --print-architecture)

# The shared libraries the program needs, as Debian package names.
mkdir -p "$stage/debian"
printf 'Source: vorlantix-connector\n\nPackage: %s\nArchitecture: any\n' "$name" \
  >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e"pkg/usr/bin/vorlantix-connector" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')

mkdir -p "$pkg/DEBIAN"
conflicts=vorlantix-connector
[ -z "$suffix" ] && conflicts=vorlantix-connector-headless
cat >"$pkg/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: Vorlantix <support@vorlantix.com>
Section: utils
Priority: optional
Depends: adduser, $depends
Conflicts: $conflicts
Description: links one 3D printer on the home network to Vorlantix
 The Vorlantix Connector reports the printer's state to the Vorlantix
 service and carries out its print jobs, each at most once. It runs as a
 window, or without one as a systemd service (vorlantix-connector --headless).
EOF
cat >"$pkg/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  if ! getent passwd vorlantix-connector >/dev/null; then
    adduser --system --group --home /var/lib/vorlantix-connector \
      --gecos "Vorlantix Connector" vorlantix-connector >/dev/null
  fi
  # The connection and the sealing key live here: the service user's alone.
  chmod 0700 /var/lib/vorlantix-connector
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload >/dev/null || true
  fi
fi
EOF
cat >"$pkg/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ "$1" = remove ]; then
  systemctl stop vorlantix-connector.service 'vorlantix-connector@*.service' >/dev/null 2>&1 || true
  systemctl disable vorlantix-connector.service >/dev/null 2>&1 || true
  # Each printer's instance that was enabled, by the link that enabled it.
  for link in /etc/systemd/system/*.wants/vorlantix-connector@*.service; do
    [ -L "$link" ] || continue
    systemctl disable "$(basename "$link")" >/dev/null 2>&1 || true
  done
fi
EOF
cat >"$pkg/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null || true
fi
# The service's connection and journal stay until the package is purged.
if [ "$1" = purge ]; then
  rm -rf /var/lib/vorlantix-connector
  if getent passwd vorlantix-connector >/dev/null; then
    deluser --system vorlantix-connector >/dev/null || true
  fi
  if getent group vorlantix-connector >/dev/null; then
    delgroup --system vorlantix-connector >/dev/null || true
  fi
fi
EOF
chmod 0755 "$pkg/DEBIAN/postinst" "$pkg/DEBIAN/prerm" "$pkg/DEBIAN/postrm"

file="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$file" >/dev/null
echo "$file"
