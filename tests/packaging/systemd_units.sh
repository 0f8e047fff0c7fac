#!/usr/bin/env bash
# The systemd units the package installs: each one parses without a
# complaint (systemd-analyze verify needs no running systemd; the program
# itself is not installed here, which is the one complaint let through) and
# keeps its sandbox: the exposure level `systemd-analyze security` gives it
# stays at most the one docs/operations.md states.
set -euo pipefail
units="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../packaging/systemd" && pwd)"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the units are not checked"
  exit 77
fi

status=0
check() { # UNIT HIGHEST_EXPOSURE
  local unit=$1 highest=$2 said level
  said=$(systemd-analyze verify "$units/$unit" 2>&1 |
    grep -v "Command /usr/bin/vorlantix-connector is not executable" || true)
  if [ -n "$said" ]; then
    printf '%s does not parse cleanly:\n%s\n' "$unit" "$said"
    status=1
  fi
  level=$(systemd-analyze security --offline=yes "$units/$unit" 2>/dev/null |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
  if [ -z "$level" ] || ! awk -v level="$level" -v highest="$highest" \
    'BEGIN { exit !(level + 0 <= highest + 0) }'; then
    echo "$unit: exposure level '${level}', above ${highest}"
    status=1
  else
    echo "$unit: exposure level $level (at most $highest)"
  fi
}

check vorlantix-connector.service 1.1
check vorlantix-connector@.service 1.1
check vorlantix-connector.user.service 6.2
exit $status
