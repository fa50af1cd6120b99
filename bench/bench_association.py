#!/usr/bin/env python3
"""Association benchmark: one whole SLAC association between the vehicle's
and the charger's state machines (the slac_driver test tool, one per side)
over the emulated power line, each side in a network namespace of its own.

The run is dominated by the fixed waits the association prescribes on the
vehicle side: the 1 s settling pause at construction, the 20 ms pause after
each of the 3 start indications and 10 sounds, and the 10 s pause between
writing the key and reporting the link ready (11.26 s in all). The charger's
own settling pause runs before the vehicle starts (the vehicle is started once
the charger listens), so it is not part of the measured time.

Reports, per run and as best and median: the vehicle's whole-process wall time
(start to exit, after a complete association), and the overhead: that time
minus the fixed waits, in seconds and as a share of the fixed waits. The
target is an overhead under 5 %.

Run as root from the source tree, against a Release build:
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target slac_driver
  python3 bench/bench_association.py build/release/tests/tools/slac_driver/slac_driver [--runs 5]
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODEM = os.path.join(HERE, "..", "tests", "e2e", "modem", "emulated_modem.py")
CLONE_NEWNET = 0x40000000
FIXED_WAITS_S = 1.0 + 3 * 0.020 + 10 * 0.020 + 10.0


def enter_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) (run as root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Host:
    """A network namespace of its own, kept by a holder process, joined to
    the line by a veth pair (eth1 inside, `line_if` outside)."""

    def __init__(self, line_if):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", "echo ready; exec sleep infinity"],
                                       stdout=subprocess.PIPE, text=True)
        self.holder.stdout.readline()
        pid = str(self.holder.pid)
        tmp = line_if + "h"
        for cmd in (["ip", "link", "add", tmp, "type", "veth", "peer", "name", line_if],
                    ["ip", "link", "set", tmp, "netns", pid],
                    self.cmd(["ip", "link", "set", tmp, "name", "eth1"]),
                    self.cmd(["ip", "link", "set", "eth1", "up"]),
                    ["ip", "link", "set", line_if, "up"]):
            subprocess.run(cmd, check=True)

    def cmd(self, argv):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "--"] + argv

    def close(self):
        self.holder.kill()
        self.holder.wait()


def one_run(driver, vehicle, charger, config):
    evse = subprocess.Popen(charger.cmd([driver, "--side", "evse", "--config", config]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in evse.stdout:
        if line == "Listening...\n":
            break
    else:
        raise RuntimeError("the charger did not start: " + evse.stderr.read())
    start = time.perf_counter()
    pev = subprocess.run(vehicle.cmd([driver, "--side", "pev"]), capture_output=True, text=True, timeout=60)
    wall = time.perf_counter() - start
    rest, _ = evse.communicate(timeout=30)
    if "> Connected <" not in pev.stdout or "> Connected <" not in rest:
        raise RuntimeError("no association:\n" + pev.stdout[-2000:] + pev.stderr + rest[-2000:])
    return wall


def main():
    p = argparse.ArgumentParser()
    p.add_argument("driver")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    driver = os.path.abspath(args.driver)
    enter_namespace()
    vehicle, charger = Host("pevline"), Host("evseline")
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "charger.cfg")
        with open(config, "w") as f:
            f.write("[slac]\nnmk = 00112233445566778899AABBCCDDEEFF\n")
        line = subprocess.Popen([sys.executable, "-u", MODEM, "--ifname", "pevline", "--mode", "powerline",
                                 "--opt", "charger_if=evseline"], stdout=subprocess.PIPE, text=True)
        try:
            if line.stdout.readline() != "ready\n":
                raise RuntimeError("the emulated power line did not start")
            walls = []
            for i in range(args.runs):
                wall = one_run(driver, vehicle, charger, config)
                walls.append(wall)
                over = wall - FIXED_WAITS_S
                print("run %d: %.3f s, overhead %.3f s (%.2f %% of %.2f s fixed waits)"
                      % (i + 1, wall, over, 100 * over / FIXED_WAITS_S, FIXED_WAITS_S), flush=True)
            for name, value in (("best", min(walls)), ("median", statistics.median(walls))):
                over = value - FIXED_WAITS_S
                print("%s: %.3f s, overhead %.3f s (%.2f %%)" % (name, value, over, 100 * over / FIXED_WAITS_S))
        finally:
            line.terminate()
            line.wait()
            vehicle.close()
            charger.close()


if __name__ == "__main__":
    main()
