#!/usr/bin/env bash
# A peer that is not on loopback gets 401 with the Basic challenge, with or without credentials.
# The test runs in a network namespace of its own (unshare: unprivileged where user namespaces
# are allowed, else as root), whose 10.x address exists only there; the peer talks from that
# address. Exits 77 (skipped) only when no namespace can be had.
set -euo pipefail
host_bin=$1

if [[ ${NETNS_TEST_INSIDE:-} != 1 ]]; then
  for how in "unshare -rn" "unshare -n"; do
    if [[ $how == "unshare -n" && $EUID -ne 0 ]]; then continue; fi
    if err=$($how true 2>&1); then
      exec env NETNS_TEST_INSIDE=1 $how bash "$0" "$@"
    fi
    reasons+="$how: $err; "
  done
  echo "skipped: needs root or unprivileged user namespaces (${reasons:-none})"
  exit 77
fi

tag=$$
addr="10.$((200 + tag % 50)).$(((tag / 50) % 250)).1"
work=$(mktemp -d)
relay_pid=

cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip addr add "$addr/32" dev lo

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
  out=$(curl -sS --max-time 10 --interface "$addr" -D - -o "$work/body" \
        "$@" "http://$addr:$port/api")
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
