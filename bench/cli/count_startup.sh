#!/bin/bash
# Instructions one orvexa-cli run executes, counted by callgrind (root).
#
#   bash bench/cli/count_startup.sh CLI [OUT]
#
# CLI is the orvexa-cli binary (a Release build, e.g. build/release/src/orvexa-cli).
# In a throwaway network namespace with a veth pair eth1 <-> modem0 and the
# emulated modem (mode mstar) on modem0, it runs `CLI get-version` and
# `CLI --help` once each under valgrind's callgrind and prints the
# instruction count of each; the profiles are kept as OUT.get-version.cg and
# OUT.help.cg (OUT defaults to ./startup) for callgrind_annotate
# --inclusive=yes. Unlike CPU time, the count does not depend on the
# machine's load, so it shows what a change to start-up work saves. Not a
# test.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: bash bench/cli/count_startup.sh CLI [OUT]" >&2
    exit 2
fi
CLI=$(readlink -f "$1")
OUT=$(readlink -f "${2:-startup}")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ns=orvexa-count-$$
work=$(mktemp -d)
cleanup() {
    [ -n "${modem:-}" ] && kill "$modem" 2>/dev/null && wait "$modem" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link add eth1 type veth peer name modem0
ip -n "$ns" link set eth1 up
ip -n "$ns" link set modem0 up
ip netns exec "$ns" python3 -u "$ROOT/tests/e2e/modem/emulated_modem.py" --ifname modem0 --mode mstar \
    --opt "fs=$work" > "$work/modem.out" &
modem=$!
for _ in $(seq 100); do grep -q ready "$work/modem.out" 2>/dev/null && break; sleep 0.1; done
for run in get-version help; do
    arg=$run
    [ "$run" = help ] && arg=--help
    ip netns exec "$ns" valgrind --tool=callgrind --callgrind-out-file="$OUT.$run.cg" "$CLI" "$arg" \
        > /dev/null 2> "$work/$run.log" || { cat "$work/$run.log" >&2; exit 1; }
    printf '%-12s %s instructions\n' "$run" "$(sed -n 's/.*Collected : //p' "$work/$run.log")"
done
