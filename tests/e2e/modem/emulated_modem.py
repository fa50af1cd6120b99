#!/usr/bin/env python3
"""An emulated HomePlug Green PHY modem for the end-to-end tests.

It listens on one interface for ethertype 0x88E1 frames and answers them the
way a modem would. Answers are produced by handlers registered per MMTYPE in
the behaviour modules beside this file; a behaviour is chosen with --mode.

Modes:
  echo   send every management frame back to its sender (rig check)
  silent receive and record only

Every received frame can be recorded (--record FILE, one hex line per frame) so
that a test can check what the tool sent, and captured with its arrival time
(--pcap FILE, a classic libpcap file with microsecond stamps, flushed frame by
frame) for tshark and for measuring the spacing of frames. "ready" is printed
on stdout once the socket is bound.
"""
import argparse
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codec  # noqa: E402

sys.modules.setdefault("emulated_modem", sys.modules[__name__])

ETH_P_ALL = 0x0003


class PcapWriter:
    """A libpcap capture file (Ethernet link type), one record per frame."""

    def __init__(self, path):
        self.f = open(path, "wb")
        # magic, version 2.4, GMT offset 0, accuracy 0, snap length, DLT_EN10MB
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.f.flush()

    def write(self, raw, stamp):
        sec = int(stamp)
        usec = int(round((stamp - sec) * 1e6))
        if usec >= 1000000:
            sec, usec = sec + 1, usec - 1000000
        self.f.write(struct.pack("<IIII", sec, usec, len(raw), len(raw)) + raw)
        self.f.flush()


class Modem:
    def __init__(self, ifname, record=None, pcap=None):
        self.ifname = ifname
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(codec.ETHERTYPE))
        self.sock.bind((ifname, codec.ETHERTYPE))
        self.mac = self.sock.getsockname()[4][:6]
        self.record = open(record, "a", buffering=1) if record else None
        self.pcap = PcapWriter(pcap) if pcap else None
        self.handlers = {}
        self.default_handler = None
        self.state = {}
        # Further modems that a behaviour serves in the same process.
        self.companions = []

    def send(self, raw):
        self.sock.send(raw)

    def reply(self, frame, mmtype, payload, **kw):
        """Sends `payload` as `mmtype` back to the sender of `frame`."""
        self.send(codec.build(frame.src, self.mac, mmtype, payload, **kw))

    def receive_one(self):
        raw, addr = self.sock.recvfrom(65536)
        stamp = time.time()
        if addr[2] == socket.PACKET_OUTGOING:
            return
        frame = codec.parse(raw)
        if frame is None or frame.src == self.mac:
            return
        if self.record:
            self.record.write(raw.hex() + "\n")
        if self.pcap:
            self.pcap.write(raw, stamp)
        handler = self.handlers.get(frame.mmtype, self.default_handler)
        if handler is not None:
            handler(self, frame)

    def repeatedly(self, times, every, send):
        """Calls `send()` `times` times, `every` seconds apart, from a thread
        of its own: a modem that keeps talking while the tool works."""
        def run():
            for _ in range(times):
                time.sleep(every)
                send()
        threading.Thread(target=run, daemon=True).start()

    def serve(self):
        serve_all([self] + self.companions)


def serve_all(modems):
    """Serves several modems of one process (the two ends of an emulated
    power line) from one loop, frame by frame as they arrive."""
    by_fd = {m.sock.fileno(): m for m in modems}
    while True:
        r, _, _ = select.select(list(by_fd), [], [])
        for fd in r:
            by_fd[fd].receive_one()


def echo(modem, frame):
    modem.send(codec.build(frame.src, modem.mac, frame.mmtype, frame.payload,
                           mmv=frame.mmv, fmsn=frame.fmsn, fmid=frame.fmid, pad=False))


MODES = {}


def mode(name):
    def deco(fn):
        MODES[name] = fn
        return fn
    return deco


@mode("echo")
def _echo_mode(modem, args):
    modem.default_handler = echo


@mode("silent")
def _silent_mode(modem, args):
    pass


def load_behaviours():
    """Imports every behaviour module (behaviour_*.py) beside this file; each
    registers its modes with @mode."""
    here = os.path.dirname(os.path.abspath(__file__))
    for name in sorted(os.listdir(here)):
        if name.startswith("behaviour_") and name.endswith(".py"):
            __import__(name[:-3])


def main(argv=None):
    load_behaviours()
    p = argparse.ArgumentParser()
    p.add_argument("--ifname", required=True)
    p.add_argument("--mode", default="echo", choices=sorted(MODES))
    p.add_argument("--record")
    p.add_argument("--pcap")
    p.add_argument("--opt", action="append", default=[],
                   help="KEY=VALUE option for the chosen behaviour")
    args = p.parse_args(argv)
    args.opts = dict(o.split("=", 1) for o in args.opt)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    modem = Modem(args.ifname, args.record, args.pcap)
    MODES[args.mode](modem, args)
    print("ready", flush=True)
    try:
        modem.serve()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
