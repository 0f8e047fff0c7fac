#!/usr/bin/env bash
# Runs the window tests that need a desktop session with a notification
# area: a virtual display of its own (Xvfb), with trayer as the
# notification-area host, both stopped afterwards.
#
#   tests/window/desktop_session.sh TEST_WINDOW [GTEST ARGS...]
#
# Exits 77 (skipped) when Xvfb, trayer or xdotool is missing.
set -uo pipefail
test_window="$1"
shift
for tool in Xvfb trayer xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "desktop_session.sh: $tool is not installed; skipped" >&2
    exit 77
  fi
done

work=$(mktemp -d)
xvfb=""
tray=""
cleanup() {
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The display number Xvfb picks itself comes back on a pipe.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 900x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 10 -u "$display_fd" number || { cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$number" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" VX_DESKTOP_SESSION=1
trayer --edge top --align right --widthtype request --height 24 --transparent false \
  --tint 0x333333 >"$work/trayer.log" 2>&1 &
tray=$!
# The host owns the notification-area selection once it is up.
for _ in $(seq 50); do
  xdotool search --class trayer >/dev/null 2>&1 && break
  sleep 0.1
done
# In the sanitizer build, what the desktop's own libraries keep is theirs.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-desktop.supp"
"$test_window" --gtest_filter='DesktopSession.*' "$@"
