#!/usr/bin/env bash
# Signs the Windows program FILE in place with Authenticode (osslsigncode),
# with the certificate of the build settings, never one from the tree:
#
#   VX_SIGN_PKCS12         the PKCS#12 file with the code-signing
#                          certificate, its chain and its key
#   VX_SIGN_PASSWORD_FILE  a file that holds that file's password
#   VX_SIGN_TIMESTAMP      optional: an RFC 3161 time-stamping address, so
#                          that the signature stays valid after the
#                          certificate expires
#
#   packaging/windows/sign.sh FILE
#
# tools/windows.sh signs both programs and the installer with it, and
# makensis the uninstaller inside the installer (!uninstfinalize).
set -Eeuo pipefail
file=$1
: "${VX_SIGN_PKCS12:?the PKCS#12 file to sign with}"
: "${VX_SIGN_PASSWORD_FILE:?the file with its password}"
stamp=()
if [ -n "${VX_SIGN_TIMESTAMP:-}" ]; then stamp=(-ts "$VX_SIGN_TIMESTAMP"); fi
# A signature replaces one made before (a second packaging of the same file).
old=$(mktemp)
trap 'rm -f "$old"' EXIT
if osslsigncode extract-signature -in "$file" -out "$old" >/dev/null 2>&1; then
  osslsigncode remove-signature -in "$file" -out "$file.unsigned" >/dev/null
  mv "$file.unsigned" "$file"
fi
osslsigncode sign -pkcs12 "$VX_SIGN_PKCS12" -readpass "$VX_SIGN_PASSWORD_FILE" -h sha256 \
  -n "Vorlantix Connector" "${stamp[@]}" -in "$file" -out "$file.signed" >/dev/null
mv "$file.signed" "$file"
