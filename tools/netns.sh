#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, so that tests can use
# private addresses without a single packet reaching the real network:
#
#   bash tools/netns.sh run -- COMMAND [ARGS...]
#
# The namespace has only its loopback interface, with these test addresses:
#   10.77.0.0/17     local: every address answers (bind servers here; a port
#                    nobody listens on refuses at once)
#   10.77.200.0/24   routed nowhere: connections to it stay silent
# and multicast switched on, so that an SSDP search and its answers meet on
# loopback. 10.77.0.1 is the marker tests look for to know they are inside.
#
# Without root or without `ip netns` the command runs directly; the tests that
# need the namespace then skip. The namespace is always deleted afterwards and
# the command's exit status is passed through.
set -uo pipefail

if [ "${1:-}" != "run" ] || [ "${2:-}" != "--" ] || [ $# -lt 3 ]; then
  echo "usage: bash tools/netns.sh run -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift 2

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
  echo "netns.sh: no network namespace available (needs root and iproute2); running directly" >&2
  exec "$@"
fi

name="vx-test-$$-${RANDOM}"
cleanup() {
  # Nothing started inside may outlive the run.
  local pids
  pids=$(ip netns pids "$name" 2>/dev/null || true)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
  fi
  ip netns del "$name" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! ip netns add "$name"; then
  echo "netns.sh: could not create a network namespace; running directly" >&2
  trap - EXIT
  exec "$@"
fi

ip -n "$name" link set lo up
ip -n "$name" link set lo multicast on
ip -n "$name" addr add 10.77.0.1/24 dev lo
ip -n "$name" route add local 10.77.0.0/17 dev lo
ip -n "$name" route add 10.77.200.0/24 dev lo

ip netns exec "$name" "$@"
status=$?
exit $status
