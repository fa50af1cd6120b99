#!/usr/bin/env bash
# Peak memory (maximum resident set) and wall time of whole do-slac runs:
# `orvexa-cli do-slac EVSE` against `orvexa-cli do-slac PEV` over the
# emulated power line, each in a network namespace of its own, measured by
# GNU time around each process (the hand-over to the companion program
# included, as it happens in the same process). As root:
#
#   bash bench/bench_do_slac.sh BUILD_DIR/src/orvexa-cli
set -euo pipefail
if (( $# != 1 )); then
  echo "usage: bash bench/bench_do_slac.sh CLI" >&2
  exit 2
fi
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

source scripts/powerline.sh
ip netns add "$ns"
powerline_up "$ns" "$work/line.log"

ip netns exec "$ns-evse" /usr/bin/time -f "EVSE: peak RSS %M KiB, %e s, status %x" \
  "$cli" do-slac EVSE >"$work/evse.out" 2>"$work/evse.err" &
evse=$!
wait_for "$work/evse.out" "$evse" "Listening..."
ip netns exec "$ns-pev" /usr/bin/time -f "PEV: peak RSS %M KiB, %e s, status %x" \
  "$cli" do-slac PEV >"$work/pev.out" 2>"$work/pev.err" || true
wait "$evse" || true
tail -n 1 "$work/pev.err" "$work/evse.err" | grep RSS
