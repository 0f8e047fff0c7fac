#!/usr/bin/env bash
# The manual page and the program's --help name the same options: an option
# added to the program without a line in the manual page (or one the program
# dropped) fails here. The page's entries that begin "In the build with the
# window" are left out for a build without it.
#
#   manual_page.sh PROGRAM WINDOW   (WINDOW: ON or OFF)
set -euo pipefail
program=$1 window=$2
page="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../packaging" && pwd)/vorlantix-connector.1"

# --help lists each option at the start of an indented line; the page gives
# each its own .TP entry, as roff (\-\-name).
said=$("$program" --help | sed -n 's/^ *\(-[a-z],\)\{0,1\}\(--[a-z-]*\).*/\2/p' | LC_ALL=C sort -u)
written=$(awk -v window="$window" '
  after_tp == 1 { option = $0; after_tp = 2; next }
  after_tp == 2 {
    if (window == "ON" || $0 !~ /^In the build with the window/) print option
    after_tp = 0
  }
  /^\.TP$/ { after_tp = 1 }' "$page" | grep -o '\\-\\-[a-z-]*' | sed 's/\\-/-/g' | LC_ALL=C sort -u)
if [ "$said" != "$written" ]; then
  echo "The manual page's options differ from --help (< --help, > manual page):"
  diff <(echo "$said") <(echo "$written") || true
  exit 1
fi
echo "manual page: the $(echo "$said" | wc -l) options of --help"
