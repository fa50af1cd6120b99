"""Standard HomePlug AV answers of the emulated modem (mode "hpgp").

Written from the message tables on their own:

  CM_HFID.REQ  0x6040  ReqType(1)
  CM_HFID.CNF  0x6041  ResType(1) HFID(64, zero-padded text)
  CM_SET_KEY.REQ 0x6008  KEYTYPE(1) MYNOUNCE(4) YOURNOUNCE(4) PID(1) PRN(2) PMN(1)
                         CCOCAP(1) NID(7) NEWEKS(1) NEWKEY(16)
  CM_SET_KEY.CNF 0x6009  RESULT(1) MYNOUNCE(4) YOURNOUNCE(4) PID(1) PRN(2) PMN(1) CCOCAP(1)
  CM_NW_INFO.REQ 0x6038  (no payload)
  CM_NW_INFO.CNF 0x6039  NumNWs(1) NID(7) SNID(1) TEI(1) StationRole(1) CCo_MAC(6)
                         Access(1) NumCordNWs(1)

Multi-byte integers are little-endian. Options (--opt KEY=VALUE):
  hfid=TEXT         the identifier sent in CM_HFID.CNF
  setkey_result=N   RESULT of CM_SET_KEY.CNF (default 0)
"""
import hashlib
import struct

import emulated_modem

MODEM_NONCE = 0x0BADCAFE


def nid_of(nmk, level=0):
    d = hashlib.sha256(nmk).digest()
    for _ in range(4):
        d = hashlib.sha256(d).digest()
    d = bytearray(d[:7])
    d[6] = (d[6] >> 4) | (level << 4)
    return bytes(d)


@emulated_modem.mode("hpgp")
def _hpgp(modem, args):
    hfid = args.opts.get("hfid", "emulated modem").encode()
    result = int(args.opts.get("setkey_result", "0"))
    modem.state["nmk"] = b"\x00" * 16

    def on_hfid(m, frame):
        req_type = frame.payload[0] if frame.payload else 0
        m.reply(frame, 0x6041, bytes([req_type]) + hfid[:64].ljust(64, b"\x00"))

    def on_set_key(m, frame):
        p = frame.payload
        if len(p) < 38:
            return
        keytype, mynonce, _yournonce, pid, prn, pmn, ccocap = struct.unpack_from("<BIIBHBB", p, 0)
        m.state["nmk"] = bytes(p[22:38])
        m.reply(frame, 0x6009, struct.pack("<BIIBHBB", result, MODEM_NONCE, mynonce, pid, prn, pmn, ccocap))

    def on_nw_info(m, frame):
        body = struct.pack("<B7sBBB6sBB", 1, nid_of(m.state["nmk"]), 0x01, 0x02, 0x00, m.mac, 0, 0)
        m.reply(frame, 0x6039, body)

    modem.handlers[0x6040] = on_hfid
    modem.handlers[0x6008] = on_set_key
    modem.handlers[0x6038] = on_nw_info
