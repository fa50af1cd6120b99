#!/usr/bin/env bash
# The tool's main job for real, on a fresh Debian 12 machine, as root:
# installs what the build needs, builds orvexa-cli (Release), installs it into
# build/demo-stage, and runs `orvexa-cli get-version` and `orvexa-cli
# get-status` against the emulated modem (tests/e2e/modem) over a veth pair
# eth1 <-> modem0 inside a throwaway network namespace. The namespace and the
# emulated modem are removed on exit, also on failure or Ctrl-C; nothing
# outside the namespace is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ $(id -u) != 0 ]]; then
  echo "demo: needs root (packet sockets, network namespaces)" >&2
  exit 1
fi

# The board's cross compiler is not needed here.
ORVEXA_NO_ARMHF=1 bash scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVEXA_BUILD_TESTS=OFF -DORVEXA_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target orvexa-cli -j "$(nproc)"
cmake --install build/release --prefix "$root/build/demo-stage" --strip >/dev/null
cli=$root/build/demo-stage/bin/orvexa-cli

ns=orvexa-demo-$$
work=$(mktemp -d)
modem_pid=
cleanup() {
  [[ -n $modem_pid ]] && kill "$modem_pid" 2>/dev/null && wait "$modem_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip -n "$ns" link add eth1 type veth peer name modem0
ip -n "$ns" link set eth1 up
ip -n "$ns" link set modem0 up

# The emulated modem in the mode that answers version, status, reset and
# file requests.
ip netns exec "$ns" python3 -u tests/e2e/modem/emulated_modem.py \
  --ifname modem0 --mode mstar --opt "fs=$work" >"$work/modem.log" 2>&1 &
modem_pid=$!
for _ in $(seq 100); do
  grep -qx ready "$work/modem.log" 2>/dev/null && break
  kill -0 "$modem_pid" 2>/dev/null || { cat "$work/modem.log" >&2; exit 1; }
  sleep 0.05
done
grep -qx ready "$work/modem.log" || { echo "demo: the emulated modem did not start" >&2; exit 1; }

echo "\$ orvexa-cli get-version"
ip netns exec "$ns" "$cli" get-version
echo "\$ orvexa-cli get-status"
ip netns exec "$ns" "$cli" get-status
