# Shell functions for the emulated power line, sourced by scripts that run
# both ends of an association (run from the project root, as root).

# wait_for LOG PID TEXT: until the line TEXT shows in LOG (at most 10 s);
# fails at once when process PID has ended.
wait_for() {
  for _ in $(seq 200); do
    grep -qx "$3" "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.05
  done
  echo "no '$3' in $1" >&2
  return 1
}

# powerline_up NS LOG: the vehicle's host NS-pev and the charger's host
# NS-evse, each with its eth1 on the emulated power line, whose two modems
# run in NS (which must exist) and log to LOG. Sets line_pid; returns once
# the line is ready.
powerline_up() {
  local side
  for side in pev evse; do
    ip netns add "$1-$side"
    ip -n "$1" link add "${side}line" type veth peer name eth1 netns "$1-$side"
    ip -n "$1" link set "${side}line" up
    ip -n "$1-$side" link set lo up
    ip -n "$1-$side" link set eth1 up
  done
  ip netns exec "$1" python3 -u tests/e2e/modem/emulated_modem.py \
    --ifname pevline --mode powerline --opt charger_if=evseline >"$2" 2>&1 &
  line_pid=$!
  wait_for "$2" "$line_pid" ready
}
