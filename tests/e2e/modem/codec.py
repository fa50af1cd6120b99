"""The emulated modem's own small codec for HomePlug management frames.

Written from the frame layout on its own (not from the tool's codec), so that a
layout mistake cannot hide on both sides.

Frame header (19 bytes): destination MAC (6), source MAC (6), ethertype 0x88E1
(big-endian on the wire), MMV (1), MMTYPE (2, little-endian), FMSN (1), FMID (1).
"""
import struct

ETHERTYPE = 0x88E1
HEADER_LEN = 19
MIN_FRAME = 60  # Ethernet minimum without the FCS
BROADCAST = b"\xff" * 6


class Frame:
    __slots__ = ("dst", "src", "mmv", "mmtype", "fmsn", "fmid", "payload", "raw")

    def __init__(self, dst, src, mmtype, payload=b"", mmv=1, fmsn=0, fmid=0, raw=None):
        self.dst, self.src, self.mmtype, self.payload = dst, src, mmtype, payload
        self.mmv, self.fmsn, self.fmid, self.raw = mmv, fmsn, fmid, raw

    def __repr__(self):
        return "Frame(dst=%s src=%s mmtype=0x%04X len=%d)" % (
            mac_text(self.dst), mac_text(self.src), self.mmtype, len(self.payload))


def parse(raw):
    """The frame in `raw`, or None when it is not a HomePlug management frame."""
    if len(raw) < HEADER_LEN:
        return None
    dst, src, ethertype, mmv, mmtype, fmsn, fmid = struct.unpack_from("!6s6sHBHBB", raw)
    if ethertype != ETHERTYPE:
        return None
    mmtype = struct.unpack_from("<H", raw, 15)[0]
    return Frame(dst, src, mmtype, bytes(raw[HEADER_LEN:]), mmv, fmsn, fmid, bytes(raw))


def build(dst, src, mmtype, payload=b"", mmv=1, fmsn=0, fmid=0, pad=True):
    raw = struct.pack("!6s6sHB", dst, src, ETHERTYPE, mmv) + struct.pack("<HBB", mmtype, fmsn, fmid)
    raw += payload
    if pad and len(raw) < MIN_FRAME:
        raw += b"\x00" * (MIN_FRAME - len(raw))
    return raw


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def mac_text(b):
    return ":".join("%02x" % x for x in b)
