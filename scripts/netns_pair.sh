# Sourced by scripts that run programs in two network namespaces of their own, joined by a veth
# pair: netns_pair HOST MODULE HOST_ADDRESS/24 MODULE_ADDRESS/24 makes them ("vh" in HOST, "vm"
# in MODULE, loopback up, multicast routed over the pair); netns_pair_remove HOST MODULE removes
# them. Needs root and iproute2.
netns_pair() {
  local host=$1 module=$2
  ip netns add "$host" || return 1
  ip netns add "$module" || { ip netns del "$host"; return 1; }
  ip link add vh netns "$host" type veth peer name vm netns "$module"
  local ns dev address
  for side in "$host vh $3" "$module vm $4"; do
    read -r ns dev address <<<"$side"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$address" dev "$dev"
    ip -n "$ns" link set "$dev" up
    ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  done
}

netns_pair_remove() {
  local ns
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
}
