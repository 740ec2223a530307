#!/usr/bin/env bash
# RTSP peers off loopback: refused while no credentials are configured, refused without or with
# wrong credentials, served with the right ones; loopback peers are served without any. The
# test runs in a network namespace of its own (as the relay's API test does), whose 10.x address
# exists only there; ffprobe plays from that address. Exits 77 (skipped) only when no namespace
# can be had.
set -euo pipefail
host_bin=$(realpath -s "$1")  # links kept: the name it runs under picks the host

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
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip addr add "$addr/32" dev lo

port=
start_host() {  # name, user, pass; sets port
  local name=$1
  mkdir -p "$work/$name"
  (cd "$work/$name" && RTSP_HOST_LISTEN=":0" RTSP_HOST_USER=$2 RTSP_HOST_PASS=$3 \
     exec "$host_bin" >"$work/$name/out" 2>&1 </dev/null) &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^rtsp=' "$work/$name/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^rtsp=\([0-9]*\)$/\1/p' "$work/$name/out")
  [[ -n $port ]] || { echo "host $name did not report a port"; cat "$work/$name/out"; exit 1; }
}

fail=0
check() {  # name, want (served|refused), url
  local name=$1 want=$2 url=$3 got
  if out=$(timeout 60 ffprobe -v error -rtsp_transport tcp -of json -show_streams "$url" 2>&1) \
     && grep -q '"codec_name": "h264"' <<<"$out"; then
    got=served
  else
    got=refused
  fi
  if [[ $got == "$want" ]]; then echo "ok $name"; else echo "FAIL $name: $got: $out"; fail=1; fi
}

start_host open "" ""
open_port=$port
check "no settings, no credentials" refused "rtsp://$addr:$open_port/cam"
check "no settings, any credentials" refused "rtsp://admin:admin@$addr:$open_port/cam"
check "no settings, loopback" served "rtsp://127.0.0.1:$open_port/cam"

start_host login viewer 's3cret'
login_port=$port
check "login, no credentials" refused "rtsp://$addr:$login_port/cam"
check "login, wrong credentials" refused "rtsp://viewer:wrong@$addr:$login_port/cam"
check "login, right credentials" served "rtsp://viewer:s3cret@$addr:$login_port/cam"
check "login, loopback" served "rtsp://127.0.0.1:$login_port/cam"

# The secret never reaches a log line.
if grep -rq 's3cret' "$work/login"; then echo "FAIL the password was logged"; fail=1; fi
exit $fail
