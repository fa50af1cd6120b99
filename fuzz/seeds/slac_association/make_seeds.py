#!/usr/bin/env python3
# Seed inputs for fuzz_slac_association: a whole association of each side,
# so that a short fuzzing run reaches the key exchanges from its first inputs;
# and the charger's association where a third station's CM_SLAC_MATCH.REQ,
# naming the run's vehicle, comes before the vehicle's own, so that the run
# reaches the rule that the key goes only to the station that asked for it.
# Usage: python3 make_seeds.py OUT_DIR
import struct, os, sys
out = sys.argv[1]
HOST = bytes.fromhex('020000000010')
MODEM = bytes.fromhex('00b052000020')
EVSE = bytes.fromhex('0200000000e5')
PEV = bytes.fromhex('02000000000e')
BC = b'\xff' * 6
def frame(dst, src, mmtype, body):
    return dst + src + b'\x88\xe1\x01' + struct.pack('<HBB', mmtype, 0, 0) + body
def record(f, delay=0):
    assert len(f) < 256
    return bytes([delay, len(f)]) + f
z = lambda n: bytes(n)
# Vehicle side: the machine's RunID is the fake random source's first bytes.
run = bytes(range(8))
nid, nmk = bytes(range(0x50, 0x57)), bytes(range(0x60, 0x70))
pev = bytes([0x02])
pev += record(frame(HOST, EVSE, 0x6065, BC + bytes([10, 6, 1]) + HOST + bytes([0, 0]) + run))
pev += record(frame(HOST, EVSE, 0x606E, bytes([0, 0]) + HOST + run + z(17) + z(17) + bytes([10, 58]) + bytes([30]) * 58))
pev += record(frame(HOST, EVSE, 0x607D, bytes([0, 0]) + struct.pack('<H', 86) + z(17) + HOST + z(17) + EVSE + run + z(8) + nid + b'\x00' + nmk))
pev += record(frame(HOST, MODEM, 0x6009, bytes([0]) + z(8) + bytes([4]) + z(2) + z(2)))
open(os.path.join(out, 'pev'), 'wb').write(pev)
# Charger side: the vehicle's run.
run = bytes([0xA0 + i for i in range(8)])
evse = bytes([0x07])
evse += record(frame(BC, PEV, 0x6064, bytes([0, 0]) + run), 10)
evse += record(frame(BC, PEV, 0x606A, bytes([0, 0, 10, 6, 1]) + PEV + run), 5)
evse += record(frame(BC, PEV, 0x6076, bytes([0, 0]) + z(17) + bytes([0]) + run + z(8) + bytes(16)), 5)
evse += record(frame(HOST, MODEM, 0x6086, PEV + bytes([58, 0]) + bytes([30]) * 58), 1)
evse += record(frame(HOST, PEV, 0x606F, bytes([0, 0]) + PEV + run + z(17) + z(17) + bytes([0])), 25)
match = bytes([0, 0]) + struct.pack('<H', 62) + z(17) + PEV + z(17) + HOST + run + z(8)
evse_head = evse
evse += record(frame(HOST, PEV, 0x607C, match), 5)
open(os.path.join(out, 'evse'), 'wb').write(evse)
# The same run with the vehicle's very request sent first by a third station.
THIRD = bytes.fromhex('020000000033')
third = evse_head + record(frame(HOST, THIRD, 0x607C, match), 5) + record(frame(HOST, PEV, 0x607C, match), 5)
open(os.path.join(out, 'evse_third_station_match'), 'wb').write(third)
