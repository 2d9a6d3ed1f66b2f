#!/bin/sh
# Two network namespaces joined by a veth pair, for tests of devices on one network segment.
#   two_hosts.sh up <tag>       creates <tag>a (10.77.0.1/24) and <tag>b (10.77.0.2/24)
#   two_hosts.sh down <tag>     removes both
#   two_hosts.sh add <tag> <ns-suffix> <address/len>   adds an address inside one namespace
# Needs root and iproute2; exits non-zero (and says why) when the namespaces cannot be made.
set -eu
action=$1
tag=$2
case "$action" in
  up)
    ip netns add "${tag}a"
    ip netns add "${tag}b"
    ip link add "${tag}va" type veth peer name "${tag}vb"
    ip link set "${tag}va" netns "${tag}a"
    ip link set "${tag}vb" netns "${tag}b"
    for side in a b; do
      n=1; [ "$side" = b ] && n=2
      ip -n "${tag}${side}" link set lo up
      ip -n "${tag}${side}" addr add "10.77.0.${n}/24" dev "${tag}v${side}"
      ip -n "${tag}${side}" link set "${tag}v${side}" up
      ip -n "${tag}${side}" route add 224.0.0.0/4 dev "${tag}v${side}"
    done
    ;;
  down)
    ip netns del "${tag}a" 2>/dev/null || true
    ip netns del "${tag}b" 2>/dev/null || true
    ;;
  add)
    ip -n "${tag}$3" addr add "$4" dev "${tag}v$3"
    ;;
  *)
    echo "unknown action $action" >&2
    exit 2
    ;;
esac
