#!/usr/bin/env bash
# An upgrade from an earlier package to the one debian/ builds, in a Debian 12
# root of its own, keeps what the earlier package's scripts promised: the
# service user (same uid) and its 0700 home with the connection in it, the
# units where systemd reads them; remove keeps the connection, purge removes
# the user and the folder. Not part of ctest: it needs root and a root made
# by debootstrap (about a minute with a Debian mirror).
#
#   deb_upgrade.sh ROOT OLD.deb NEW.deb
set -euo pipefail
root=$1 old=$2 new=$3
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
in_root() { chroot "$root" "$@"; }

mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" "$root/dev/pts" "$root/dev"' EXIT
cp "$old" "$new" "$root/tmp/"
export DEBIAN_FRONTEND=noninteractive
in_root apt-get update -qq
in_root apt-get install -y -qq "/tmp/$(basename "$old")" >/dev/null

uid=$(in_root id -u vorlantix-connector)
# What a pairing as the service user leaves behind, made here by hand.
in_root sh -c 'echo paired >/var/lib/vorlantix-connector/connection.dat &&
  chown vorlantix-connector: /var/lib/vorlantix-connector/connection.dat'

in_root apt-get install -y -qq "/tmp/$(basename "$new")" 2>&1 | grep -v '^debconf:' || true
said=$(in_root dpkg-query -W -f='${Version}' vorlantix-connector-headless)
echo "upgraded to $said"
[ "$(in_root id -u vorlantix-connector)" = "$uid" ] || fail "the service user changed its uid"
[ "$(in_root stat -c '%a %U' /var/lib/vorlantix-connector)" = "700 vorlantix-connector" ] ||
  fail "the home is $(in_root stat -c '%a %U' /var/lib/vorlantix-connector)"
[ "$(in_root cat /var/lib/vorlantix-connector/connection.dat)" = paired ] ||
  fail "the upgrade lost the connection"
for unit in system/vorlantix-connector.service system/vorlantix-connector@.service \
  user/vorlantix-connector.service; do
  [ -s "$root/usr/lib/systemd/$unit" ] || fail "no $unit after the upgrade"
done
in_root vorlantix-connector --version >/dev/null || fail "the program does not start"

in_root apt-get remove -y -qq vorlantix-connector-headless >/dev/null
[ -e "$root/var/lib/vorlantix-connector/connection.dat" ] || fail "remove lost the connection"
in_root id vorlantix-connector >/dev/null 2>&1 || fail "remove took the service user"

in_root apt-get purge -y -qq vorlantix-connector-headless >/dev/null
[ ! -e "$root/var/lib/vorlantix-connector" ] || fail "purge left the service's folder"
! in_root id vorlantix-connector >/dev/null 2>&1 || fail "purge left the service user"
! in_root getent group vorlantix-connector >/dev/null || fail "purge left the service group"

[ $status -eq 0 ] && echo "upgrade, remove and purge kept the earlier package's promises"
exit $status
