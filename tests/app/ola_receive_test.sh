#!/usr/bin/env bash
# An independent receiver, OLA's olad, hears what tessara-send sends on a real interface (one end
# of a veth pair in a network namespace of our own): the levels arrive in its universe, and the
# end of the stream reaches it as a stream termination (olad says so in its log).
#   ola_receive_test.sh SENDER
# Exit 77 (skipped) only when OLA is not installed, or without root for the namespace.
set -euo pipefail
sender=$1
# shellcheck source=../../tools/olad_rig.sh
source "$(dirname "$0")/../../tools/olad_rig.sh"

for tool in olad ola_dev_info ola_patch curl jq; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: $tool is missing (tools/deps.sh installs ola, curl and jq)"
    exit 77
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIPPED: the veth pair and running olad as another user need root"
  exit 77
fi
if [[ -z "${TESSARA_IN_NETNS:-}" ]]; then
  exec unshare -n env TESSARA_IN_NETNS=1 "$0" "$@"
fi

work=$(mktemp -d /tmp/tessara-ola-XXXXXX)
chmod 777 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# tx0 sends, rx0 receives: a second interface besides loopback, inside this namespace only.
olad_rig_veth_pair

# olad with the E1.31 plugin alone, on rx0's address; it refuses to run as root.
olad_rig_config "$work"
chmod 666 "$work"/*.conf
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  olad -c "$work" -l 3 --no-register-with-dns-sd -i 127.0.0.1 >"$work/olad.log" 2>&1 &
pids+=($!)

device=$(olad_rig_device "$work/olad.log")
ola_patch -d "$device" -p 0 -i -u 5

dmx() { curl -fsS "http://127.0.0.1:9090/get_dmx?u=5" | jq -c '.dmx[0:4]'; }
wait_for() {
  local want=$1
  for _ in $(seq 100); do
    [[ "$(dmx)" == "$want" ]] && return 0
    sleep 0.1
  done
  echo "olad shows $(dmx) for universe 5, not $want"; tail -20 "$work/olad.log"; return 1
}

echo "== the levels arrive"
cid=7e57a000-0000-4000-8000-00000000beef
"$sender" --iface 10.231.0.1 -u 5 -n "OLA check" --cid "$cid" --check 2 --level 123 -d 60 -q &
send=$!
pids+=($send)
wait_for '[0,123,0,0]'

echo "== the stream's end reaches olad as a termination"
kill -INT $send
wait $send
# olad keeps the last levels of a universe; its log tells that the source said it stopped.
for _ in $(seq 50); do
  grep -q "CID $cid sent a termination for universe 5" "$work/olad.log" && { echo "ok"; exit 0; }
  sleep 0.1
done
echo "olad saw no termination from $cid"; tail -20 "$work/olad.log"
exit 1
