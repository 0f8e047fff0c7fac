#!/usr/bin/env bash
# tools/apt-repo.sh makes a repository that apt trusts through the exported
# keyring alone, for each of amd64, arm64 and armhf, where a later package
# replaces the earlier one, and that apt refuses under another key. The
# packages are small stand-ins made here with dpkg-deb, the key a throw-away
# one in a GnuPG home of the test's own; apt runs with a configuration of its
# own, so the machine's package state is never touched.
#
#   apt_repo.sh        (exits 77, skipped, without reprepro or gpg)
set -euo pipefail
source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
for tool in reprepro gpg apt-get dpkg-deb; do
  command -v $tool >/dev/null || {
    echo "skipped: $tool is not installed"
    exit 77
  }
done
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

throwaway_key() { # HOME_DIR NAME
  mkdir -m 0700 "$1"
  GNUPGHOME=$1 gpg --batch --quiet --passphrase '' --quick-gen-key "$2 <apt@test.invalid>" \
    ed25519 sign never 2>/dev/null
  GNUPGHOME=$1 gpg --batch --with-colons --list-secret-keys 2>/dev/null | sed -n 's/^fpr:*\([0-9A-F]*\):$/\1/p' |
    head -n 1
}
stand_in() { # ARCH VERSION
  local tree="$work/deb-$1-$2"
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/vorlantix-connector-headless"
  printf 'Package: vorlantix-connector-headless\nVersion: %s\nArchitecture: %s\n' "$2" "$1" \
    >"$tree/DEBIAN/control"
  printf 'Section: utils\nPriority: optional\nMaintainer: Test <apt@test.invalid>\nDescription: stand-in\n' >>"$tree/DEBIAN/control"
  echo "$1 $2" >"$tree/usr/share/doc/vorlantix-connector-headless/built"
  dpkg-deb --root-owner-group -b "$tree" "$work/vorlantix-connector-headless_$2_$1.deb" >/dev/null
  echo "$work/vorlantix-connector-headless_$2_$1.deb"
}

key=$(throwaway_key "$work/gnupg" "Repository")
other=$(throwaway_key "$work/gnupg-other" "Someone else")
export GNUPGHOME="$work/gnupg"

debs=()
for arch in amd64 arm64 armhf; do debs+=("$(stand_in $arch 1.0-1)"); done
VX_APT_KEY=$key bash "$source/tools/apt-repo.sh" "$work/repo" "${debs[@]}" >/dev/null
# A newer build for one architecture, added later, takes the old one's place.
VX_APT_KEY=$key bash "$source/tools/apt-repo.sh" "$work/repo" "$(stand_in arm64 1.1-1)" >/dev/null
[ -s "$work/repo/public/dists/bookworm/InRelease" ] || fail "no InRelease"
[ ! -e "$work/repo/public/pool/main/v/vorlantix-connector/vorlantix-connector-headless_1.0-1_arm64.deb" ] ||
  fail "the replaced arm64 package stays in the pool"

a="$work/apt"
apt_trusting() { # KEYRING: a fresh apt state whose only entry is the repository under KEYRING
  local keyring=$1
  rm -rf "$a" && mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts" "$a/trusted"
  : >"$a/status"
  # The entry a user adds, with the repository's folder as its address.
  sed -e "s|^URIs: .*|URIs: file:$work/repo/public|" -e "s|^Signed-By: .*|Signed-By: $keyring|" \
    "$work/repo/public/vorlantix.sources" >"$a/parts/vorlantix.sources"
  cat >"$a/apt.conf" <<EOF
Dir::State::Lists "$a/lists";
Dir::State::status "$a/status";
Dir::Cache "$a/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$a/parts";
Dir::Etc::TrustedParts "$a/trusted";
APT::Architecture "amd64";
APT::Architectures { "amd64"; "arm64"; "armhf"; };
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
}
apt_get() { APT_CONFIG="$a/apt.conf" apt-get -q "$@"; }

keyring="$work/repo/public/vorlantix-archive-keyring.gpg"
apt_trusting "$keyring"
if ! said=$(apt_get update 2>&1) || grep -q '^[WE]:' <<<"$said"; then
  fail "apt-get update under the exported keyring: $said"
fi
for row in amd64:1.0-1 arm64:1.1-1 armhf:1.0-1; do
  arch=${row%%:*} version=${row#*:}
  # apt-get download fetches the file and checks it against the signed lists.
  if ! (mkdir -p "$work/got" && cd "$work/got" && apt_get download "vorlantix-connector-headless:$arch" >"$work/got.log" 2>&1); then
    fail "apt-get download of the $arch package: $(cat "$work/got.log")"
  elif [ "$(dpkg-deb -f "$work/got/vorlantix-connector-headless_${version}_$arch.deb" Version)" != "$version" ] ||
    [ "$(dpkg-deb --fsys-tarfile "$work/got/vorlantix-connector-headless_${version}_$arch.deb" |
      tar -xOf - ./usr/share/doc/vorlantix-connector-headless/built)" != "$arch $version" ]; then
    fail "the $arch package from the repository is not the $version one"
  fi
done

GNUPGHOME="$work/gnupg-other" gpg --batch --export "$other" >"$work/other.gpg"
apt_trusting "$work/other.gpg"
if said=$(apt_get update 2>&1) && ! grep -q '^[WE]:' <<<"$said"; then
  fail "apt-get update trusted the repository under another key"
fi
if VX_APT_KEY=$other bash "$source/tools/apt-repo.sh" "$work/repo" "${debs[0]}" >/dev/null 2>&1; then
  fail "tools/apt-repo.sh signed with a key whose secret half it does not have"
fi

[ $status -eq 0 ] && echo "signed repository for amd64, arm64 and armhf; refused under another key"
exit $status
