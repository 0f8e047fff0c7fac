#!/usr/bin/env bash
# The package installed as a Pi user would, in a Debian 12 root of the Pi's
# architecture booted with systemd under systemd-nspawn and the emulator:
#
#   pi_install.sh arm64|armhf PACKAGE.deb [--repo] [LOG]
#
# 1. apt install ./PACKAGE.deb (with its dependencies from Debian), or, with
#    --repo, apt-get update && apt-get install vorlantix-connector-headless
#    from a repository that tools/apt-repo.sh makes of it and of the other
#    architectures' packages beside it (every vorlantix-connector*.deb in
#    its folder), signed with a throw-away key, added as the README's Pi
#    section says and served on a loopback address;
# 2. pairing by standard input as the service user, against the demo's
#    stand-in for Vorlantix and its simulated OctoPrint on loopback (the
#    root shares this machine's network);
# 3. systemctl enable --now: the connector relays the demo's upload and
#    start;
# 4. an upgrade to a newer build (the same package with its version raised,
#    or, with --repo, that build added to the repository and apt-get
#    upgrade) keeps the connection and the journal and restarts the running
#    connector with the new program;
# 5. apt remove stops it and keeps the connection; apt purge removes it,
#    the service user and its folder.
#
# What each command printed goes to LOG (default pi-install-ARCH.log). Not
# part of ctest: it needs root, systemd-nspawn (systemd-container), a few
# minutes under the emulator and the demo's peers of a host build
# (VX_BUILD_DIR, default build-dev; target demo_peers). The root comes from
# tools/pi-root.sh and is thrown away afterwards.
set -euo pipefail
source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage="usage: pi_install.sh arm64|armhf PACKAGE.deb [--repo] [LOG]"
arch=${1:?$usage}
deb=$(realpath "${2:?$usage}")
shift 2
repo=""
if [ "${1:-}" = --repo ]; then
  repo=yes
  shift
fi
log=$(realpath -m "${1:-pi-install-$arch.log}")
build="${VX_BUILD_DIR:-$source/build-dev}"
peers_program="$build/demo/demo_peers"
[ -x "$peers_program" ] || { echo "no $peers_program: build the target demo_peers" >&2 && exit 2; }
command -v systemd-nspawn >/dev/null || { echo "needs systemd-nspawn (systemd-container)" >&2 && exit 2; }

status=0
fail() {
  echo "FAIL: $*" | tee -a "$log"
  status=1
}
work=$(mktemp -d /var/tmp/vx-pi-$arch.XXXX)
root="$work/root"
nspawn="" leader="" peers="" server=""
cleanup() {
  if [ -d "$work/gnupg" ]; then gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; fi
  if [ -n "$nspawn" ]; then
    # The emulator does not pass on the signal by which systemd-nspawn asks
    # the root's systemd to shut down (SIGRTMIN+3): ask systemd itself. A
    # second SIGTERM makes systemd-nspawn end the root at once.
    [ -n "$leader" ] && inside systemctl poweroff --no-block >/dev/null 2>&1
    for _ in $(seq 60); do
      kill -0 "$nspawn" 2>/dev/null || break
      sleep 1
    done
    kill -TERM "$nspawn" 2>/dev/null && sleep 1 && kill -TERM "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null || true
  fi
  for pid in $peers $server; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $peers $server; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "FAIL: stopped at line $LINENO: $BASH_COMMAND" | tee -a "$log"' ERR
: >"$log"

bash "$source/tools/pi-root.sh" "$arch" "$root"
# The newer build: the same files under a higher version, as a rebuild of
# the package with nothing else changed would be.
old_version=$(dpkg-deb -f "$deb" Version)
new_version="$old_version+rebuild1"
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $new_version/" "$work/newer/DEBIAN/control"
newer="$work/vorlantix-connector-headless_${new_version}_$arch.deb"
dpkg-deb --root-owner-group -b "$work/newer" "$newer" >/dev/null
cp "$deb" "$newer" "$root/root/"

# systemd as the root's first process; its programs run under the emulator.
# The root shares the machine's network, so loopback is the same on both
# sides.
systemd-nspawn -q -D "$root" --hostname=raspberrypi --register=no --keep-unit --console=read-only -b \
  >"$work/boot.log" 2>&1 &
nspawn=$!
for _ in $(seq 600); do
  leader=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -n 1 | tr -d ' ' || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/boot.log" >&2 && echo "the root did not boot" >&2 && exit 1; }
inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Each command as the Pi user types it, and what it printed.
run() {
  printf '\n$ %s\n' "$*" >>"$log"
  local rc=0
  inside sh -c "$*" >>"$log" 2>&1 || rc=$?
  [ $rc -eq 0 ] || echo "(exit status $rc)" >>"$log"
  return $rc
}
until inside systemctl is-system-running --wait >/dev/null 2>&1 ||
  [ "$(inside systemctl is-system-running 2>/dev/null)" = degraded ]; do
  sleep 1
  kill -0 "$nspawn" 2>/dev/null || { cat "$work/boot.log" >&2 && exit 1; }
done
echo "# $arch: $(inside uname -m), $(inside cat /etc/debian_version), systemd $(inside systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p')" >>"$log"

if [ -n "$repo" ]; then
  repo="$work/repo"
  export GNUPGHOME="$work/gnupg"
  mkdir -m 0700 "$GNUPGHOME"
  gpg --batch --quiet --passphrase '' --quick-gen-key "Throw-away <apt@test.invalid>" ed25519 sign never 2>/dev/null
  signing_key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | sed -n 's/^fpr:*\([0-9A-F]*\):$/\1/p' | head -n 1)
  VX_APT_KEY=$signing_key bash "$source/tools/apt-repo.sh" "$repo" "$(dirname "$deb")"/vorlantix-connector*.deb \
    >"$work/repo.list"
  printf '\n(tools/apt-repo.sh listed)\n' >>"$log"
  cat "$work/repo.list" >>"$log"
  # The repository on a loopback address, as a web server would serve it.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$repo/public" "$port" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/dists/bookworm/InRelease')" \
      2>/dev/null && break
    sleep 0.1
  done
  cp "$repo/public/vorlantix-archive-keyring.gpg" "$root/root/"
  sed "s|^URIs: .*|URIs: http://127.0.0.1:$port|" "$repo/public/vorlantix.sources" >"$root/root/vorlantix.sources"
  run install -d -m 0755 /etc/apt/keyrings
  run install -m 0644 /root/vorlantix-archive-keyring.gpg /etc/apt/keyrings/
  run install -m 0644 /root/vorlantix.sources /etc/apt/sources.list.d/
  run cat /etc/apt/sources.list.d/vorlantix.sources
  run apt-get update || fail "apt-get update"
  run apt-get install -y vorlantix-connector-headless || fail "apt-get install from the repository"
else
  run apt-get update -qq || fail "apt-get update"
  run apt install -y "./root/$(basename "$deb")" || fail "apt install of the package"
fi
run vorlantix-connector --version || fail "the installed program does not start"
run systemctl is-enabled vorlantix-connector.service || true

# The demo's stand-in for Vorlantix and its OctoPrint on the machine's
# loopback; they queue an upload once the connector polls, then a start.
"$peers_program" --printer octoprint --seconds 900 --stay "$work/code" >"$work/peers.log" 2>&1 &
peers=$!
for _ in $(seq 100); do
  [ -s "$work/code" ] && [ "$(wc -l <"$work/code")" -ge 3 ] && break
  sleep 0.1
done
{ read -r code; read -r address; read -r key; } <"$work/code"
# The code and the key on standard input, as the operations guide says; the
# demo's stand-in is a development origin.
printf '%s\n%s\n' "$code" "$key" >"$root/root/pairing-input"
printf '\n$ printf '\''%%s\\n%%s\\n'\'' "$CODE" "$API_KEY" | sudo -u vorlantix-connector -H vorlantix-connector --development --pair --address %s --secret-file -\n' \
  "$address" >>"$log"
inside sh -c "sudo -u vorlantix-connector -H vorlantix-connector --development --pair --address $address --secret-file - </root/pairing-input" \
  >>"$log" 2>&1 || fail "pairing by standard input"
rm -f "$root/root/pairing-input"
# The demo's connection is a development one: the unit starts the program
# with --development, through a drop-in as an administrator would add. The
# emulator runs every program with threads of its own, and the kernel
# refuses a user namespace to a process with threads, so PrivateUsers is
# off here (and only here: a Pi's kernel gives the unit its namespace).
mkdir -p "$root/etc/systemd/system/vorlantix-connector.service.d"
printf '[Service]\nExecStart=\nExecStart=/usr/bin/vorlantix-connector --development --headless\n%s\n' \
  PrivateUsers=no >"$root/etc/systemd/system/vorlantix-connector.service.d/demo.conf"
run systemctl daemon-reload
run systemctl enable --now vorlantix-connector || fail "systemctl enable --now"

started() { grep -q '^\[demo\] The printer started' "$work/peers.log"; }
for _ in $(seq 240); do
  started && break
  sleep 1
done
printf '\n(the demo'\''s peers said)\n' >>"$log"
cat "$work/peers.log" >>"$log"
started || fail "the connector did not relay the upload and the start"
run "journalctl -u vorlantix-connector --no-pager -o cat | tail -n 8"
data=$(inside find /var/lib/vorlantix-connector -type d -name local-testing | head -n 1)
run "sudo -u vorlantix-connector -H vorlantix-connector --development --jobs" || fail "--jobs"
jobs_before=$(inside sudo -u vorlantix-connector -H vorlantix-connector --development --jobs 2>/dev/null | wc -l)
connection_before=$(inside ls "$data" 2>/dev/null | tr '\n' ' ')
pid_before=$(inside systemctl show -P MainPID vorlantix-connector)
run "ls -la '$data'"

# The upgrade.
if [ -n "$repo" ]; then
  # The newer build published as tools/apt-repo.sh would publish it.
  VX_APT_KEY=$signing_key bash "$source/tools/apt-repo.sh" "$repo" "$newer" >/dev/null
  run apt-get update || fail "apt-get update after the newer build"
  run apt-get upgrade -y || fail "apt-get upgrade"
else
  run apt install -y "./root/$(basename "$newer")" || fail "apt install of the newer build"
fi
[ "$(inside dpkg-query -W -f='${Version}' vorlantix-connector-headless)" = "$new_version" ] ||
  fail "the upgrade did not install $new_version"
for _ in $(seq 30); do
  [ "$(inside systemctl is-active vorlantix-connector)" = active ] && break
  sleep 1
done
pid_after=$(inside systemctl show -P MainPID vorlantix-connector)
run "systemctl status vorlantix-connector --no-pager | head -n 4"
# The emulator maps the program it runs: the old one shows as deleted.
run "echo MainPID before the upgrade $pid_before, after $pid_after; grep -m 1 /usr/bin/vorlantix-connector /proc/$pid_after/maps"
if [ "$pid_after" = 0 ] || [ "$pid_after" = "$pid_before" ]; then
  fail "the upgrade did not restart the running connector"
fi
inside grep -q '/usr/bin/vorlantix-connector (deleted)' "/proc/$pid_after/maps" &&
  fail "the connector runs the old program"
[ "$(inside ls "$data" 2>/dev/null | tr '\n' ' ')" = "$connection_before" ] ||
  fail "the upgrade changed the data folder's files"
run "sudo -u vorlantix-connector -H vorlantix-connector --development --jobs" || fail "--jobs after the upgrade"
[ "$(inside sudo -u vorlantix-connector -H vorlantix-connector --development --jobs 2>/dev/null | wc -l)" -ge "$jobs_before" ] ||
  fail "the upgrade lost the journal"
# The restarted connector resumes the saved connection: its first status
# line after the restart says so.
resumed() {
  inside journalctl -u vorlantix-connector --no-pager -o cat |
    sed -n '/^Started vorlantix-connector.service/h; /^Started vorlantix-connector.service/!H; ${x;p}' |
    grep -q 'Connected · printer ready'
}
for _ in $(seq 60); do
  resumed && break
  sleep 1
done
resumed || fail "the restarted connector did not resume the connection"
run "journalctl -u vorlantix-connector --no-pager -o cat | tail -n 4"

run apt-get remove -y vorlantix-connector-headless || fail "apt remove"
run systemctl is-active vorlantix-connector || true
[ "$(inside systemctl is-active vorlantix-connector)" != active ] || fail "remove left the connector running"
run "ls '$data'" || fail "remove lost the connection"
run apt-get purge -y vorlantix-connector-headless || fail "apt purge"
run ls -d /var/lib/vorlantix-connector || true
inside test ! -e /var/lib/vorlantix-connector || fail "purge left the service's folder"
run getent passwd vorlantix-connector || true
! inside getent passwd vorlantix-connector >/dev/null || fail "purge left the service user"

[ $status -eq 0 ] && echo "$arch: installed, paired, relayed, upgraded with a restart, removed and purged" |
  tee -a "$log"
exit $status
