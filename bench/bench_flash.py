#!/usr/bin/env python3
"""Flashing benchmark: orvexa-cli flash-simage writes a 1 MiB image (1024
fragments of 1024 bytes) into the emulated modem over a veth pair in a
network namespace of its own, with the progress display on a terminal (a
pseudo-terminal, so the display redraws in place).

Reports, over several runs (the best and the median):
  - whole-process time of the tool and fragments per second;
  - the tool's own CPU time (user + system, from wait4) per fragment: the
    CPU time of the 1 MiB run minus that of a one-fragment run, over the
    1023 extra fragments, so process start, set-up and the version exchange
    drop out; the progress display is included.

Run as root from the source tree, against a Release build:
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target orvexa-cli
  python3 bench/bench_flash.py build/release/src/orvexa-cli [--runs 5]
"""
import argparse
import ctypes
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODEM = os.path.join(HERE, "..", "tests", "e2e", "modem", "emulated_modem.py")
CLONE_NEWNET = 0x40000000


def enter_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) (run as root)")
    for cmd in (["ip", "link", "add", "eth1", "type", "veth", "peer", "name", "modem0"],
                ["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "eth1", "up"],
                ["ip", "link", "set", "modem0", "up"]):
        subprocess.run(cmd, check=True)


def run_on_pty(argv):
    """Runs argv with stdout and stderr on a pseudo-terminal; returns (wall
    seconds, CPU seconds, exit status, output)."""
    master, slave = os.openpty()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=slave, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    out = bytearray()
    while True:
        r, _, _ = select.select([master], [], [], 30)
        if not r:
            proc.kill()
            raise RuntimeError("the tool did not finish within 30 s")
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal's other end is closed
            break
        if not chunk:
            break
        out += chunk
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    os.close(master)
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("cli")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    cli = os.path.abspath(args.cli)
    enter_namespace()
    with tempfile.TemporaryDirectory() as tmp:
        fsdir = os.path.join(tmp, "modem")
        os.mkdir(fsdir)
        modem = subprocess.Popen([sys.executable, "-u", MODEM, "--ifname", "modem0", "--mode", "mstar",
                                  "--opt", "fs=" + fsdir, "--opt", "reboot_after_image=1"],
                                 stdout=subprocess.PIPE)
        assert modem.stdout.readline() == b"ready\n"
        images = {}
        for name, size in (("small.simage", 1000), ("big.simage", 1 << 20)):
            images[name] = os.path.join(tmp, name)
            with open(images[name], "wb") as f:
                f.write(os.urandom(size))
        results = {name: [] for name in images}
        try:
            for _ in range(args.runs):
                for name, path in images.items():
                    wall, cpu, status, out = run_on_pty([cli, "flash-simage", path])
                    if status != 0 or b"Current version is:" not in out:
                        raise RuntimeError("flash-simage failed (%d): %r" % (status, out[-300:]))
                    with open(os.path.join(fsdir, "greenphy.simage"), "rb") as f, open(path, "rb") as g:
                        if f.read() != g.read():
                            raise RuntimeError("the modem holds another image")
                    results[name].append((wall, cpu))
        finally:
            modem.terminate()
            modem.wait()
    big, small = results["big.simage"], results["small.simage"]
    fragments = 1024
    walls = [w for w, _ in big]
    per_fragment = [(cb - cs) / (fragments - 1) * 1e6 for (_, cb), (_, cs) in zip(big, small)]
    print("1 MiB image, %d fragments, %d runs, progress display on a terminal" % (fragments, args.runs))
    print("whole process: best %.3f s, median %.3f s" % (min(walls), statistics.median(walls)))
    print("fragments per second: best %.0f, median %.0f" % (fragments / min(walls),
                                                             fragments / statistics.median(walls)))
    print("tool CPU per fragment: best %.1f us, median %.1f us" % (min(per_fragment),
                                                                 statistics.median(per_fragment)))
    print("tool CPU, whole 1 MiB run: median %.1f ms; one-fragment run: median %.1f ms" % (
        statistics.median(c for _, c in big) * 1e3, statistics.median(c for _, c in small) * 1e3))


if __name__ == "__main__":
    main()
