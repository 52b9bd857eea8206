#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own: loopback up,
# multicast on for lo, and 224.0.0.0/4 routed through lo. Every test program
# runs under this wrapper, so tests may bind fixed ports and multicast freely
# without a packet ever reaching the host's own network.
#
#   scripts/netns-run.sh <program> [args...]
#
# As root it uses `unshare --net`; otherwise `unshare --user --map-root-user
# --net`. When no namespace can be had it fails and says why; it never runs
# the command in the host's namespace.
set -u

if [ $# -eq 0 ]; then
  echo "netns-run: usage: netns-run.sh <program> [args...]" >&2
  exit 2
fi

if [ "${DAVED_NETNS_STAGE:-}" != "inner" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    unshare_cmd=(unshare --net)
  else
    unshare_cmd=(unshare --user --map-root-user --net)
  fi
  outer_ns="$(readlink /proc/self/ns/net)"
  if ! err="$("${unshare_cmd[@]}" true 2>&1)"; then
    echo "netns-run: cannot create a private network namespace with '${unshare_cmd[*]}': ${err}" >&2
    echo "netns-run: refusing to run '$1' in the host's network namespace" >&2
    exit 1
  fi
  DAVED_NETNS_STAGE=inner DAVED_OUTER_NETNS="$outer_ns" exec "${unshare_cmd[@]}" -- "$0" "$@"
fi

# Inside: make sure this really is a namespace of our own.
if [ "$(readlink /proc/self/ns/net)" = "${DAVED_OUTER_NETNS:-}" ]; then
  echo "netns-run: still in the host's network namespace; refusing to run '$1'" >&2
  exit 1
fi
unset DAVED_NETNS_STAGE DAVED_OUTER_NETNS
if ! { ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo; } 2>/tmp/netns-run.$$; then
  echo "netns-run: cannot set up loopback in the private namespace: $(cat /tmp/netns-run.$$)" >&2
  rm -f /tmp/netns-run.$$
  exit 1
fi
rm -f /tmp/netns-run.$$
export DAVED_IN_NETNS=1
exec "$@"
