"""Frames of every shape for the association codec's reads.

Mode "slac_frames": each SLAC parameter request (CM_SLAC_PARAM.REQ, MMTYPE
0x6064) is answered with, in this order and at once:
  1. a parameter confirmation (0x6065) cut to 29 bytes (its layout has 44);
  2. a whole parameter confirmation, padded to the Ethernet minimum (60 bytes);
  3. a parameter confirmation with ethertype 0x88E2 (another protocol);
  4. a parameter confirmation with MMV 0;
  5. a vendor confirmation (MMTYPE 0xA001);
and, late=MS milliseconds later (default 700), one more whole parameter
confirmation, unpadded. Each confirmation carries the request's RunID and
the requester's MAC as FORWARDING_STA.
"""
import struct
import threading

import codec
import emulated_modem

SLAC_PARAM_REQ = 0x6064
SLAC_PARAM_CNF = 0x6065
VENDOR_CNF = 0xA001


def param_cnf_payload(frame):
    run_id = frame.payload[2:10].ljust(8, b"\x00")
    return codec.BROADCAST + struct.pack("<BBB", 10, 6, 1) + frame.src + b"\x00\x00" + run_id


def answer(modem, frame, late_ms):
    payload = param_cnf_payload(frame)
    whole = codec.build(frame.src, modem.mac, SLAC_PARAM_CNF, payload, pad=False)
    modem.send(whole[:29])
    modem.send(codec.build(frame.src, modem.mac, SLAC_PARAM_CNF, payload, pad=True))
    other = bytearray(whole)
    other[12:14] = b"\x88\xe2"
    modem.send(bytes(other))
    modem.send(codec.build(frame.src, modem.mac, SLAC_PARAM_CNF, payload, mmv=0, pad=False))
    modem.send(codec.build(frame.src, modem.mac, VENDOR_CNF, b"\x00\x13\xd7\x00", pad=False))
    threading.Timer(late_ms / 1000.0, modem.send, args=(whole,)).start()


@emulated_modem.mode("slac_frames")
def _slac_frames_mode(modem, args):
    late_ms = float(args.opts.get("late", "700"))
    modem.handlers[SLAC_PARAM_REQ] = lambda m, f: answer(m, f, late_ms)
