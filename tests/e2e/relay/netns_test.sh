#!/usr/bin/env bash
# A peer that is not on loopback gets 401 with the Basic challenge, with or without credentials.
# The peer lives in a network namespace of our own, joined to this one by a veth pair whose two
# 10.x addresses exist only on that pair. Needs root; exits 77 (skipped) if namespaces are refused.
set -euo pipefail
host_bin=$1
tag=$$
ns=vidaro-t$tag
outer=vdo$((tag % 100000))
inner=vdi$((tag % 100000))
net="10.$((200 + tag % 50)).$(((tag / 50) % 250)).0"
outer_ip=${net%.0}.1
inner_ip=${net%.0}.2
work=$(mktemp -d)
relay_pid=

cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  ip link del "$outer" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$ns" 2>"$work/netns.err"; then
  echo "skipped: ip netns add refused: $(cat "$work/netns.err")"
  exit 77
fi
ip link add "$outer" type veth peer name "$inner"
ip link set "$inner" netns "$ns"
ip addr add "$outer_ip/30" dev "$outer"
ip link set "$outer" up
ip netns exec "$ns" ip addr add "$inner_ip/30" dev "$inner"
ip netns exec "$ns" ip link set "$inner" up
ip netns exec "$ns" ip link set lo up

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::",0)); print(s.getsockname()[1])')
(cd "$work" && RELAY_HOST_LISTEN=":$port" exec "$host_bin" >"$work/out" 2>&1 </dev/null) &
relay_pid=$!
for _ in $(seq 100); do grep -q '^listen=' "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listen=.*:\([0-9]*\)$/\1/p' "$work/out")
[[ -n $port ]] || { echo "relay did not report a port"; cat "$work/out"; exit 1; }

fail=0
check() {  # name, curl args...
  local name=$1; shift
  local out
  out=$(ip netns exec "$ns" curl -sS --max-time 10 -D - -o "$work/body" \
        "$@" "http://$outer_ip:$port/api")
  local code
  code=$(head -1 <<<"$out" | awk '{print $2}')
  if [[ $code != 401 ]] || ! grep -qi '^www-authenticate: Basic realm="vidaro"' <<<"$out" \
     || [[ $(cat "$work/body") != Unauthorized ]]; then
    echo "FAIL $name: $out $(cat "$work/body")"
    fail=1
  else
    echo "ok $name"
  fi
}
check no_credentials
check with_credentials -u admin:admin
check empty_credentials -u :

# The same request on loopback is served.
code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api")
[[ $code == 200 ]] && echo "ok loopback" || { echo "FAIL loopback: $code"; fail=1; }
exit $fail
