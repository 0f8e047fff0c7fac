#!/usr/bin/env bash
# A Debian 12 root of a Raspberry Pi's architecture, to install the
# connector's package in as a Pi user would, on this machine:
#
#   tools/pi-root.sh arm64|armhf DIR
#
# makes DIR a fresh copy of a minimal Debian 12 (bookworm) root for arm64
# (64-bit Raspberry Pi OS) or armhf (32-bit), with systemd, sudo and ca-certificates
# as on Raspberry Pi OS. The root is made once with debootstrap from the
# Debian mirror this machine's apt uses, its programs run by the emulator
# (qemu-user-static through binfmt), and kept as a tar file in
# ~/.cache/vorlantix-connector/pi-root/ (about two minutes and 130 to 180 MB each); every
# later call only unpacks it, so each run starts from the same root. Needs
# root (debootstrap, chroot, files of other owners).
set -euo pipefail
arch=${1:-}
dir=${2:-}
case "$arch" in
  arm64) cpu=aarch64 ;;
  armhf) cpu=arm ;;
  *) echo "usage: tools/pi-root.sh arm64|armhf DIR" >&2 && exit 2 ;;
esac
[ -n "$dir" ] || { echo "usage: tools/pi-root.sh arm64|armhf DIR" >&2 && exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/pi-root.sh needs root (debootstrap and chroot)." >&2
  exit 2
fi

missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
[ -e "/usr/lib/binfmt.d/qemu-$cpu.conf" ] || missing+=(qemu-user-static)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
[ -e "$binfmt/qemu-$cpu" ] || cat "/usr/lib/binfmt.d/qemu-$cpu.conf" >"$binfmt/register"

cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorlantix-connector/pi-root"
tarball="$cache/bookworm-$arch.tar"
# What the recipe below says, so that a changed recipe makes the root again.
recipe=$(sed -n '/^ *# recipe:/,/^ *# end of recipe/p' "${BASH_SOURCE[0]}" | sha256sum | cut -c1-16)
if [ ! -s "$tarball" ] || [ "$(cat "$tarball.recipe" 2>/dev/null)" != "$recipe" ]; then
  mkdir -p "$cache"
  # The mirror of the machine's own Debian entry (deb822 or one-line form).
  mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || mirror=$(sed -n 's|^deb \(\[[^]]*\] \)*\(http[^ ]*/debian\)/* .*|\2|p' \
    /etc/apt/sources.list 2>/dev/null | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian}
  work=$(mktemp -d "$cache/make-$arch.XXXX")
  trap 'rm -rf "$work"' EXIT
  started=$SECONDS
  # recipe:
  debootstrap --arch="$arch" --variant=minbase \
    --include=systemd,systemd-sysv,dbus,sudo,ca-certificates bookworm "$work/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2
    echo "debootstrap of the $arch root failed" >&2
    exit 1
  }
  # No package lists, no downloaded packages: a Pi user's first step is
  # apt update, and the root stays small.
  rm -rf "$work/root"/var/lib/apt/lists/* "$work/root"/var/cache/apt/archives/*.deb
  # The machine's name resolution, so that apt inside reaches the mirror,
  # and the host name of a fresh Raspberry Pi OS (sudo looks it up).
  cp /etc/resolv.conf "$work/root/etc/resolv.conf"
  echo raspberrypi >"$work/root/etc/hostname"
  printf '127.0.1.1\traspberrypi\n' >>"$work/root/etc/hosts"
  # end of recipe
  tar -C "$work/root" -cf "$tarball.new" .
  mv "$tarball.new" "$tarball"
  echo "$recipe" >"$tarball.recipe"
  echo "made the $arch root in $((SECONDS - started)) s ($tarball)" >&2
fi

rm -rf "$dir"
mkdir -p "$dir"
tar -C "$dir" -xf "$tarball"
