#!/usr/bin/env bash
# Builds the connector's signed apt repository from the packages that
# tools/package-deb.sh made, for amd64, arm64 and armhf:
#
#   VX_APT_KEY=KEY_ID tools/apt-repo.sh DIR PACKAGE.deb...
#
# The packages go into DIR/public (dists/bookworm/main/binary-ARCH, pool/),
# which is what a web server serves; DIR/conf and DIR/db are reprepro's own
# and stay beside it, so a later call with newer packages adds them to the
# same repository (the older version of a package gives way). Release and
# InRelease are signed with the key VX_APT_KEY names (its id or fingerprint)
# from the GnuPG home GNUPGHOME names (default ~/.gnupg): the key is a setting
# of the build and never lives in the tree. The public half goes to
# DIR/public/vorlantix-archive-keyring.gpg, the file a user puts in
# /etc/apt/keyrings, and DIR/public/vorlantix.sources is the entry that goes
# beside it (its address is VX_APT_URL, default https://apt.vorlantix.com).
set -euo pipefail
usage="usage: VX_APT_KEY=KEY_ID tools/apt-repo.sh DIR PACKAGE.deb..."
dir=${1:?$usage}
shift
[ $# -gt 0 ] || { echo "$usage" >&2 && exit 2; }
key=${VX_APT_KEY:-}
if [ -z "$key" ]; then
  echo "tools/apt-repo.sh: set VX_APT_KEY to the signing key's id (GNUPGHOME to its GnuPG home)" >&2
  exit 2
fi
url=${VX_APT_URL:-https://apt.vorlantix.com}
for tool in reprepro gpg; do
  command -v $tool >/dev/null || {
    echo "tools/apt-repo.sh needs $tool (apt-get install $tool)" >&2
    exit 2
  }
done
# Only a secret key may sign; a public one alone would make reprepro fail
# late, after the pool was written.
fingerprint=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null |
  sed -n 's/^fpr:*\([0-9A-F]*\):$/\1/p' | head -n 1)
if [ -z "$fingerprint" ]; then
  echo "tools/apt-repo.sh: no secret key $key in ${GNUPGHOME:-~/.gnupg}" >&2
  exit 2
fi

mkdir -p "$dir/conf" "$dir/public"
dir=$(realpath "$dir")
# The packages are built against Debian 12's libraries, which Raspberry Pi
# OS 12 shares: one distribution, bookworm.
cat >"$dir/conf/distributions" <<EOF
Origin: Vorlantix
Label: Vorlantix Connector
Codename: bookworm
Architectures: amd64 arm64 armhf
Components: main
Description: The Vorlantix Connector for Debian 12 and Raspberry Pi OS 12
SignWith: $fingerprint
EOF
cat >"$dir/conf/options" <<EOF
outdir $dir/public
EOF

for deb in "$@"; do
  reprepro --silent -b "$dir" includedeb bookworm "$deb"
done
# A second run with nothing new still signs again, so a changed key shows.
reprepro --silent -b "$dir" export bookworm

gpg --batch --yes --export -- "$fingerprint" >"$dir/public/vorlantix-archive-keyring.gpg"
cat >"$dir/public/vorlantix.sources" <<EOF
Types: deb
URIs: $url
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/vorlantix-archive-keyring.gpg
EOF
reprepro -b "$dir" list bookworm
