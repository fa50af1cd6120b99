#!/usr/bin/env python3
"""Start-up cost of orvexa-cli against the smallest programs doing the same (root).

  python3 bench/cli/bench_startup.py CLI [--runs N]

CLI is the orvexa-cli binary to measure (a Release build, e.g.
build/release/src/orvexa-cli, or an installed, stripped one). In a throwaway
network namespace with a veth pair eth1 <-> modem0 and the emulated modem
(mode mstar) on modem0, one interleaved loop runs, N times each and in turn:
  /bin/true                       the cost of any process at all
  C client                        version_client.c: get-version's two round
                                  trips (set-up and command) and nothing else
  orvexa-cli --help
  orvexa-cli get-version
  Python client                   version_client.py: the same two round trips
and prints, per program, the median and 90th percentile of its CPU time
(user+sys, from wait4) and its median peak RSS, then the ratios the tool is
held to. Interleaving makes every program see the same machine load. Each
run is started by the small C launcher measure.c, so the figures are the
program's own. Not a test: the figures depend on the machine and its load.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

from bench_cli import sh, timed  # the same launcher and its figures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The system's interpreter for the Python client, as on the board (not a
# version manager's shim or build).
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def inner(args):
    """Runs inside the namespace."""
    work = tempfile.mkdtemp()
    modem = subprocess.Popen([sys.executable, "-u", os.path.join(ROOT, "tests/e2e/modem/emulated_modem.py"),
                              "--ifname", "modem0", "--mode", "mstar", "--opt", "fs=" + work],
                             stdout=subprocess.PIPE)
    programs = [
        ("/bin/true", ["/bin/true"]),
        ("C client", [args.c_client, "eth1"]),
        ("orvexa-cli --help", [args.cli, "--help"]),
        ("orvexa-cli get-version", [args.cli, "get-version"]),
        ("Python client", [PYTHON, os.path.join(HERE, "version_client.py"), "eth1"]),
    ]
    cpu = {name: [] for name, _ in programs}
    rss = {name: [] for name, _ in programs}
    try:
        assert modem.stdout.readline().strip() == b"ready"
        for _ in range(5):  # warm the page cache
            for _, argv in programs:
                timed(args.measure, argv)
        for _ in range(args.runs):
            for name, argv in programs:
                c, r, _ = timed(args.measure, argv)
                cpu[name].append(c)
                rss[name].append(r)
    finally:
        modem.send_signal(signal.SIGTERM)
        modem.wait()
        shutil.rmtree(work, ignore_errors=True)

    med = {name: statistics.median(xs) for name, xs in cpu.items()}
    print("%d runs each, interleaved; CPU = user+sys from wait4" % args.runs)
    print("  %-24s %12s %12s %14s" % ("program", "CPU median", "CPU p90", "peak RSS med"))
    for name, _ in programs:
        print("  %-24s %9.3f ms %9.3f ms %10.2f MiB"
              % (name, 1000 * med[name], 1000 * quantile(cpu[name], 0.9),
                 statistics.median(rss[name]) / 1024))
    gv, c, py = med["orvexa-cli get-version"], med["C client"], med["Python client"]
    print("get-version / C client:       %.2f   (at most 1.5)" % (gv / c))
    print("Python client / get-version:  %.1f   (at least 10)" % (py / gv))
    print("--help - /bin/true:           %.3f ms (at most 0.2 ms)"
          % (1000 * (med["orvexa-cli --help"] - med["/bin/true"])))
    print("get-version peak RSS:         %.2f MiB (under 4 MiB)"
          % (statistics.median(rss["orvexa-cli get-version"]) / 1024))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("cli", help="the orvexa-cli binary to measure")
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--c-client", help=argparse.SUPPRESS)
    p.add_argument("--measure", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.cli = os.path.abspath(args.cli)
    if args.inner:
        return inner(args)
    tools = tempfile.mkdtemp()
    try:
        sh("cc", "-O2", "-Wall", "-o", os.path.join(tools, "measure"), os.path.join(HERE, "measure.c"))
        sh("cc", "-O2", "-Wall", "-o", os.path.join(tools, "version_client"), os.path.join(HERE, "version_client.c"))
        ns = "orvexa-startup-%d" % os.getpid()
        sh("ip", "netns", "add", ns)
        try:
            sh("ip", "-n", ns, "link", "add", "eth1", "type", "veth", "peer", "name", "modem0")
            sh("ip", "-n", ns, "link", "set", "eth1", "up")
            sh("ip", "-n", ns, "link", "set", "modem0", "up")
            sh("ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), args.cli, "--inner",
               "--runs", str(args.runs), "--c-client", os.path.join(tools, "version_client"),
               "--measure", os.path.join(tools, "measure"))
        finally:
            subprocess.run(["ip", "netns", "del", ns])
    finally:
        shutil.rmtree(tools, ignore_errors=True)


if __name__ == "__main__":
    main()
