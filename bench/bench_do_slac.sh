#!/usr/bin/env bash
# Peak memory (maximum resident set) and wall time of whole do-slac runs:
# `orvexa-cli do-slac EVSE` against `orvexa-cli do-slac PEV` over the
# emulated power line, each in a network namespace of its own, measured by
# GNU time around each process (the hand-over to the companion program
# included, as it happens in the same process). As root:
#
#   bash bench/bench_do_slac.sh BUILD_DIR/src/orvexa-cli
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$(realpath "$1")
ns=orvexa-bench-$$
work=$(mktemp -d)
cleanup() {
  for n in "$ns" "$ns-pev" "$ns-evse"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
for side in pev evse; do
  ip netns add "$ns-$side"
  ip -n "$ns" link add "${side}line" type veth peer name eth1 netns "$ns-$side"
  ip -n "$ns" link set "${side}line" up
  ip -n "$ns-$side" link set lo up
  ip -n "$ns-$side" link set eth1 up
done
ip netns exec "$ns" python3 -u tests/e2e/modem/emulated_modem.py \
  --ifname pevline --mode powerline --opt charger_if=evseline >"$work/line.log" 2>&1 &
for _ in $(seq 200); do grep -qx ready "$work/line.log" && break; sleep 0.05; done

ip netns exec "$ns-evse" /usr/bin/time -f "EVSE: peak RSS %M KiB, %e s, status %x" \
  "$cli" do-slac EVSE >"$work/evse.out" 2>"$work/evse.err" &
evse=$!
for _ in $(seq 200); do grep -qx "Listening..." "$work/evse.out" && break; sleep 0.05; done
ip netns exec "$ns-pev" /usr/bin/time -f "PEV: peak RSS %M KiB, %e s, status %x" \
  "$cli" do-slac PEV >"$work/pev.out" 2>"$work/pev.err" || true
wait "$evse" || true
tail -n 1 "$work/pev.err" "$work/evse.err" | grep RSS
