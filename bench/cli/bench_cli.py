#!/usr/bin/env python3
"""Whole-process figures of orvexa-cli against the emulated modem (root).

  python3 bench/cli/bench_cli.py BUILD_DIR [--runs N] [--frames N]

In a throwaway network namespace with a veth pair eth1 <-> modem0 and the
emulated modem (mode mstar) on modem0:
  1. `orvexa-cli get-version`, N runs: CPU time (user+sys) and peak resident
     memory of the whole process (wait4's rusage), and its wall time against
     a minimal C program that opens, binds and closes a packet socket, run
     alternately in the same loop (closing a packet socket waits for a
     kernel grace period, which bounds both from below);
  2. `orvexa-cli read` under a flood of frames of an unknown kind sent by a C
     flooder on modem0 at increasing rates: the frames printed (blocks
     "New message at") against the frames sent.
Each run is started by a small C launcher (measure.c), so that the figures
are the tool's own. The C helpers are compiled from this folder with the system's cc.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def timed(measure, argv):
    """(user+sys seconds, peak RSS KiB, wall seconds) of one run, measured by
    the small C launcher (a child's peak RSS counts the memory of whatever it
    was forked from, so Python must not fork it)."""
    r = subprocess.run([measure] + argv, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (argv, r.stderr.decode()))
    cpu, rss, wall = map(int, r.stderr.decode().split()[-3:])
    return cpu / 1e6, rss, wall / 1e6


def inner(args):
    """Runs inside the namespace."""
    cli = os.path.join(args.build, "src", "orvexa-cli")
    work = tempfile.mkdtemp()
    modem = subprocess.Popen([sys.executable, "-u", os.path.join(ROOT, "tests/e2e/modem/emulated_modem.py"),
                              "--ifname", "modem0", "--mode", "mstar", "--opt", "fs=" + work],
                             stdout=subprocess.PIPE)
    try:
        assert modem.stdout.readline().strip() == b"ready"
        for _ in range(5):  # warm the page cache
            timed(args.measure, [cli, "get-version"])
        cpu, rss, wall, floor = [], [], [], []
        for _ in range(args.runs):
            c, r, w = timed(args.measure, [cli, "get-version"])
            cpu.append(c)
            rss.append(r)
            wall.append(w)
            floor.append(timed(args.measure, [args.close_socket, "eth1"])[2])
        ms = lambda xs: "%.2f ms" % (1000 * statistics.median(xs))  # noqa: E731
        print("get-version, %d runs:" % args.runs)
        print("  CPU (user+sys)  median %s, max %.2f ms" % (ms(cpu), 1000 * max(cpu)))
        print("  peak RSS        median %.2f MiB, max %.2f MiB" % (statistics.median(rss) / 1024, max(rss) / 1024))
        print("  wall            median %s; open+bind+close of a packet socket: median %s (ratio %.3f)"
              % (ms(wall), ms(floor), statistics.median(wall) / statistics.median(floor)))
    finally:
        modem.send_signal(signal.SIGTERM)
        modem.wait()

    # The flood: the emulated modem answers the set-up's version request,
    # then the flooder sends; read prints every frame as a None block.
    print("read under a flood of %d frames:" % args.frames)
    for rate in args.rates:
        modem = subprocess.Popen([sys.executable, "-u", os.path.join(ROOT, "tests/e2e/modem/emulated_modem.py"),
                                  "--ifname", "modem0", "--mode", "version"], stdout=subprocess.PIPE)
        assert modem.stdout.readline().strip() == b"ready"
        out = tempfile.TemporaryFile()
        reader = subprocess.Popen([cli, "read"], stdout=out, stderr=subprocess.DEVNULL)
        # Ready once the set-up's version request went out and its answer came.
        time.sleep(0.5)
        modem.send_signal(signal.SIGTERM)
        modem.wait()
        t0 = time.perf_counter()
        sent = subprocess.run([args.flood, "modem0", str(args.frames), str(rate)], check=True,
                              stderr=subprocess.PIPE).stderr.decode().strip()
        took = time.perf_counter() - t0
        time.sleep(0.5)  # let the reader drain
        reader.send_signal(signal.SIGINT)
        reader.wait()
        out.seek(0)
        printed = out.read().count(b"New message at ")
        print("  asked %7d/s: %s; printed %d, lost %d (%.0f frames/s printed while flooding)"
              % (rate, sent, printed, args.frames - printed, printed / took))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build", help="a Release build folder (holds src/orvexa-cli)")
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--frames", type=int, default=200000)
    p.add_argument("--rates", type=int, nargs="+", default=[100000, 150000, 200000, 300000])
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--flood", help=argparse.SUPPRESS)
    p.add_argument("--close-socket", help=argparse.SUPPRESS)
    p.add_argument("--measure", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.inner:
        return inner(args)
    tools = tempfile.mkdtemp()
    for name in ("flood", "close_socket", "measure"):
        sh("cc", "-O2", "-Wall", "-o", os.path.join(tools, name), os.path.join(HERE, name + ".c"))
    ns = "orvexa-bench-%d" % os.getpid()
    sh("ip", "netns", "add", ns)
    try:
        sh("ip", "-n", ns, "link", "add", "eth1", "type", "veth", "peer", "name", "modem0")
        sh("ip", "-n", ns, "link", "set", "eth1", "up")
        sh("ip", "-n", ns, "link", "set", "modem0", "up")
        sh("ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), args.build, "--inner",
           "--runs", str(args.runs), "--frames", str(args.frames), "--rates", *map(str, args.rates),
           "--flood", os.path.join(tools, "flood"), "--close-socket", os.path.join(tools, "close_socket"),
           "--measure", os.path.join(tools, "measure"))
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    main()
