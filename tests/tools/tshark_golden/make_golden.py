#!/usr/bin/env python3
"""Builds the golden table of standard HomePlug AV and SLAC frames as tshark's
HomePlug AV dissector reads them.

The frames are packed here from the message tables on their own (not with the
tool's codec). text2pcap turns them into a capture, tshark dissects it (PDML),
and every field the dissector shows is located on the tables' layout: a
dissected field must start and end on a field (or array element) boundary of
the layout, else the layouts disagree and this script fails.

Output (tests/data/hpgp_tshark_golden.json): one entry per frame with the
class name, the frame's bytes (unpadded) and the dissected fields with their
offset, size, raw value and the layout fields they cover. The unit tests use
the table; tshark is not needed to run them.

Run once: python3 tests/tools/tshark_golden/make_golden.py
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "data", "hpgp_tshark_golden.json")

DST = bytes.fromhex("00B052000001")
SRC = bytes.fromhex("020000000001")

# (name, mmtype, [(field, width, count)]): width in bytes per element, count
# None for a single value.
RUNID = 8
UID = 17
MAC = 6
NGROUPS = 58
TABLES = [
    ("CC_CCO_APPOINT__REQ", 0x0000, [("REQTYPE", 1, None), ("MACADDR", 1, MAC)]),
    ("CC_CCO_APPOINT__CNF", 0x0001, [("RESULT", 1, None)]),
    ("CM_UNASSOCIATED_STA__IND", 0x6002, [("NID", 1, 7), ("CCOCAP", 1, None)]),
    ("CM_NW_INFO__REQ", 0x6038, []),
    ("CM_NW_INFO__CNF", 0x6039, [
        ("NumNWs", 1, None), ("NID0", 1, 7), ("SNID0", 1, None), ("TEI0", 1, None),
        ("StationRole0", 1, None), ("CCo_MACAddr0", 1, MAC), ("Access0", 1, None),
        ("NumCordNWs0", 1, None)]),
    ("CM_HFID__REQ", 0x6040, [("ReqType", 1, None)]),
    ("CM_HFID__CNF", 0x6041, [("ResType", 1, None), ("HFID", 1, 64)]),
    ("CM_NW_STATS__REQ", 0x6048, []),
    ("CM_NW_STATS__CNF", 0x6049, [
        ("NumSTAs", 1, None), ("DA0", 1, MAC), ("AvgPHYDR_TX0", 1, None), ("AvgPHYDR_RX0", 1, None)]),
    ("CM_SLAC_PARAM__REQ", 0x6064, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("RunID", 1, RUNID)]),
    ("CM_SLAC_PARAM__CNF", 0x6065, [
        ("MSOUND_TARGET", 1, MAC), ("NUM_SOUNDS", 1, None), ("TIME_OUT", 1, None),
        ("RESP_TYPE", 1, None), ("FORWARDING_STA", 1, MAC), ("APPLICATION_TYPE", 1, None),
        ("SECURITY_TYPE", 1, None), ("RunID", 1, RUNID)]),
    ("CM_START_ATTEN_CHAR__IND", 0x606A, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("NUM_SOUNDS", 1, None),
        ("TIME_OUT", 1, None), ("RESP_TYPE", 1, None), ("FORWARDING_STA", 1, MAC),
        ("RunID", 1, RUNID)]),
    ("CM_MNBC_SOUND__IND", 0x6076, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("SenderID", 1, UID),
        ("CNT", 1, None), ("RunID", 1, RUNID), ("RSVD", 1, 8), ("RND", 1, 16)]),
    ("CM_ATTEN_PROFILE__IND", 0x6086, [
        ("PEV_MAC", 1, MAC), ("NumGroups", 1, None), ("RSVD", 1, None), ("AAG", 1, NGROUPS)]),
    ("CM_ATTEN_CHAR__IND", 0x606E, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("SOURCE_ADDRESS", 1, MAC),
        ("RunID", 1, RUNID), ("SOURCE_ID", 1, UID), ("RESP_ID", 1, UID), ("NUM_SOUNDS", 1, None),
        ("NumGroups", 1, None), ("AAG", 1, NGROUPS)]),
    ("CM_ATTEN_CHAR__RSP", 0x606F, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("SOURCE_ADDRESS", 1, MAC),
        ("RunID", 1, RUNID), ("SOURCE_ID", 1, UID), ("RESP_ID", 1, UID), ("Result", 1, None)]),
    ("CM_VALIDATE__REQ", 0x6078, [("SignalType", 1, None), ("Timer", 1, None), ("Result", 1, None)]),
    ("CM_VALIDATE__CNF", 0x6079, [("SignalType", 1, None), ("ToggleNum", 1, None), ("Result", 1, None)]),
    ("CM_SLAC_MATCH__REQ", 0x607C, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("MVFLength", 2, None),
        ("PEV_ID", 1, UID), ("PEV_MAC", 1, MAC), ("EVSE_ID", 1, UID), ("EVSE_MAC", 1, MAC),
        ("RunID", 1, RUNID), ("RSVD", 1, 8)]),
    ("CM_SLAC_MATCH__CNF", 0x607D, [
        ("APPLICATION_TYPE", 1, None), ("SECURITY_TYPE", 1, None), ("MVFLength", 2, None),
        ("PEV_ID", 1, UID), ("PEV_MAC", 1, MAC), ("EVSE_ID", 1, UID), ("EVSE_MAC", 1, MAC),
        ("RunID", 1, RUNID), ("RSVD1", 1, 8), ("NID", 1, 7), ("RSVD2", 1, None), ("NMK", 1, 16)]),
    ("CM_SET_KEY__REQ", 0x6008, [
        ("KEYTYPE", 1, None), ("MYNOUNCE", 4, None), ("YOURNOUNCE", 4, None), ("PID", 1, None),
        ("PRN", 2, None), ("PMN", 1, None), ("CCOCAP", 1, None), ("NID", 1, 7), ("NEWEKS", 1, None),
        ("NEWKEY", 1, 16)]),
    ("CM_SET_KEY__CNF", 0x6009, [
        ("RESULT", 1, None), ("MYNOUNCE", 4, None), ("YOURNOUNCE", 4, None), ("PID", 1, None),
        ("PRN", 2, None), ("PMN", 1, None), ("CCOCAP", 1, None)]),
    ("CM_AMP_MAP__REQ", 0x601C, [("AMLEN", 2, None), ("AMDATA_B", 1, NGROUPS // 2)]),
    ("CM_AMP_MAP__CNF", 0x601D, [("ResType", 1, None)]),
]

# Values that steer the dissector (counts, selectors); every other field gets
# a counting pattern of its own.
FIXED = {
    "APPLICATION_TYPE": b"\x00",
    "SECURITY_TYPE": b"\x00",
    "NumGroups": bytes([NGROUPS]),
    "NumNWs": b"\x01",
    "NumSTAs": b"\x01",
    "KEYTYPE": b"\x01",
    "PID": b"\x04",
    "NEWEKS": b"\x01",
    "AMLEN": struct.pack("<H", NGROUPS // 2),
    "HFID": b"orvexa test modem".ljust(64, b"\x00"),
}
MATCH_LEN = {"CM_SLAC_MATCH__REQ": 0x3E, "CM_SLAC_MATCH__CNF": 0x56}


def layout(fields):
    """[(name, offset, size, count)] of the payload fields, offsets in the frame."""
    out, off = [], 19
    for name, width, count in fields:
        size = width * (count or 1)
        out.append((name, off, size, width, count))
        off += size
    return out


def payload(cls, fields):
    body = b""
    for i, (name, width, count) in enumerate(fields):
        size = width * (count or 1)
        if cls in MATCH_LEN and name == "MVFLength":
            v = struct.pack("<H", MATCH_LEN[cls])
        elif name in FIXED:
            v = FIXED[name]
        else:
            seed = 0x10 * (i + 1) + 3
            v = bytes((seed + k) & 0xFF for k in range(size))
        assert len(v) == size, (cls, name)
        body += v
    return body


def frame(mmtype, body):
    return DST + SRC + b"\x88\xe1" + b"\x01" + struct.pack("<H", mmtype) + b"\x00\x00" + body


HEADER_ITEMS = [("ODA", 0, 6), ("OSA", 6, 6), ("MTYPE", 12, 2), ("MMV", 14, 1), ("MMTYPE", 15, 2),
                ("FMSN", 17, 1), ("FMID", 18, 1)]


def items(fields):
    """Whole fields and array elements with their place: (label, offset, size)."""
    whole = list(HEADER_ITEMS)
    elems = []
    for name, off, size, width, count in layout(fields):
        whole.append((name, off, size))
        if count:
            elems += [("%s[%d]" % (name, k), off + k * width, width) for k in range(count)]
    return whole, elems


def locate(pos, size, whole, elems):
    """The layout items a dissected field covers, or None when it does not
    fall on their boundaries."""
    for label, off, sz in whole + elems:
        if off == pos and sz == size:
            return [label]
    run, at = [], pos
    for label, off, sz in whole:
        if off == at and at < pos + size:
            run.append(label)
            at += sz
    if run and at == pos + size:
        return run
    return None


# Dissected fields whose children repeat the parent's bytes in parts.
PARENTS_TAKEN = {"homeplug_av.mmhdr.mmtype", "homeplug_av.mmhdr.fmi"}


def leaves(elem):
    for f in elem.findall("field"):
        name = f.get("name", "")
        children = f.findall("field")
        if name in PARENTS_TAKEN or not children:
            if f.get("value") is not None and int(f.get("size", "0")) > 0:
                yield f
        else:
            yield from leaves(f)


def main():
    frames = []
    for cls, mmtype, fields in TABLES:
        raw = frame(mmtype, payload(cls, fields))
        assert len(raw) == 19 + sum(w * (c or 1) for _, w, c in fields)
        frames.append((cls, mmtype, fields, raw))

    with tempfile.TemporaryDirectory() as tmp:
        txt, pcap = os.path.join(tmp, "frames.txt"), os.path.join(tmp, "frames.pcap")
        with open(txt, "w") as f:
            for _, _, _, raw in frames:
                padded = raw.ljust(60, b"\x00")
                for off in range(0, len(padded), 16):
                    f.write("%06x %s\n" % (off, " ".join("%02x" % b for b in padded[off:off + 16])))
                f.write("\n")
        subprocess.run(["text2pcap", "-q", txt, pcap], check=True)
        pdml = subprocess.run(["tshark", "-r", pcap, "-T", "pdml"], check=True,
                              capture_output=True, text=True).stdout
    version = subprocess.run(["tshark", "--version"], capture_output=True, text=True).stdout.splitlines()[0]

    packets = ET.fromstring(pdml).findall("packet")
    assert len(packets) == len(frames), "tshark saw %d frames" % len(packets)
    table, problems = [], []
    for (cls, mmtype, fields, raw), pkt in zip(frames, packets):
        whole, elems = items(fields)
        entry = {"class": cls, "mmtype": mmtype, "frame": raw.hex().upper(), "fields": []}
        for proto in pkt.findall("proto"):
            if proto.get("name") not in ("eth", "homeplug-av"):
                continue
            if proto.get("name") == "eth":
                # The addresses and the type; not the bit fields inside them.
                found = [f for f in proto.findall("field") if f.get("name") in ("eth.dst", "eth.src", "eth.type")]
            else:
                found = list(leaves(proto))
            for f in found:
                name, pos, size = f.get("name"), int(f.get("pos")), int(f.get("size"))
                if pos + size > len(raw):
                    continue  # beyond the layout: the zero fill
                covers = locate(pos, size, whole, elems)
                if covers is None:
                    problems.append("%s: %s at %d+%d is not on a field boundary" % (cls, name, pos, size))
                    continue
                value = raw[pos:pos + size].hex().upper()
                entry["fields"].append({"tshark": name, "show": f.get("show"), "offset": pos,
                                        "size": size, "value": value, "covers": covers})
        table.append(entry)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        sys.exit(1)
    with open(OUT, "w") as f:
        json.dump({"generator": "tests/tools/tshark_golden/make_golden.py", "tshark": version,
                   "frames": table}, f, indent=1)
        f.write("\n")
    print("wrote %s: %d frames, %d dissected fields" % (
        os.path.normpath(OUT), len(table), sum(len(e["fields"]) for e in table)))


if __name__ == "__main__":
    main()
