#!/usr/bin/env bash
# The tool's main job for real, on a fresh Debian 12 machine, as root:
# installs what the build needs, builds orvexa-cli (Release), installs it into
# build/demo-stage, and runs `orvexa-cli get-version` and `orvexa-cli
# get-status` against the emulated modem (tests/e2e/modem) over a veth pair
# eth1 <-> modem0 inside a throwaway network namespace; then one SLAC
# association, `orvexa-cli do-slac EVSE` against `orvexa-cli do-slac PEV`,
# each in a host namespace of its own with its own eth1, over the emulated
# power line (two modems in one process). The namespaces and the emulated
# modems are removed on exit, also on failure or Ctrl-C; nothing outside the
# namespaces is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/powerline.sh  # wait_for, powerline_up

if [[ $(id -u) != 0 ]]; then
  echo "demo: needs root (packet sockets, network namespaces)" >&2
  exit 1
fi

# The board's cross compiler is not needed here.
ORVEXA_NO_ARMHF=1 bash scripts/install-deps.sh

# The build's own lines go to a log, shown only when the build fails.
# The tests are configured but not built here: scripts/test.sh builds them
# afterwards in this same folder, on the objects compiled here, and the
# folder keeps one configuration from the demo to the tests.
echo "demo: building orvexa-cli (Release, build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVEXA_BUILD_TESTS=ON -DORVEXA_BUILD_BENCH=OFF -DORVEXA_WERROR="${ORVEXA_WERROR:-OFF}" >/dev/null
build_log=build/release/demo-build.log
if ! cmake --build build/release --target orvexa-cli orvexa-cli-slac -j "$(nproc)" \
  >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "demo: the build failed (log: $build_log)" >&2
  exit 1
fi
cmake --install build/release --prefix "$root/build/demo-stage" --strip >/dev/null
cli=$root/build/demo-stage/bin/orvexa-cli

ns=orvexa-demo-$$
work=$(mktemp -d)
modem_pid=
line_pid=
evse_pid=
# The last line says how it went, also when a step fails on the way.
cleanup() {
  local rc=$?
  for p in $evse_pid $line_pid $modem_pid; do
    # A process that ends on the signal with a status of its own must not
    # end the clean-up (errexit holds in the trap too).
    { kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; } || true
  done
  for n in "$ns" "$ns-pev" "$ns-evse"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
  if ((rc == 0)); then
    echo "demo: every step worked: get-version, get-status, and the vehicle and the charger associated"
  else
    echo "demo: failed (status $rc)" >&2
  fi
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
wait_for "$work/modem.log" "$modem_pid" ready

echo "\$ orvexa-cli get-version"
ip netns exec "$ns" "$cli" get-version
echo "\$ orvexa-cli get-status"
ip netns exec "$ns" "$cli" get-status

# The association: the vehicle's host and the charger's host, each with its
# eth1 on the emulated power line, whose two modems run in the line's
# namespace ($ns).
powerline_up "$ns" "$work/line.log"

ip netns exec "$ns-evse" "$cli" do-slac EVSE >"$work/evse.out" 2>&1 &
evse_pid=$!
wait_for "$work/evse.out" "$evse_pid" "Listening..."
echo "\$ orvexa-cli do-slac PEV"
status=0
ip netns exec "$ns-pev" "$cli" do-slac PEV || status=$?
wait "$evse_pid" || status=$?
evse_pid=
echo "\$ orvexa-cli do-slac EVSE   (the charger's side, run at the same time)"
cat "$work/evse.out"
exit "$status"
