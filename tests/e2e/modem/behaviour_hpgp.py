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
  CM_ATTEN_PROFILE.IND 0x6086  PEV_MAC(6) NumGroups(1) RSVD(1) AAG(58)

Multi-byte integers are little-endian. The modem also answers the version
request of the tool's set-up (behaviour_setup). Options (--opt KEY=VALUE):
  hfid=TEXT         the identifier sent in CM_HFID.CNF
  hfid_reply=KIND   what answers CM_HFID.REQ: cnf (default), status (a vendor
                    status confirmation, which has no HFID) or unknown (a
                    frame of a kind the tool does not know)
  setkey_result=N   RESULT of CM_SET_KEY.CNF (default 0)
  setkey_reply=KIND what answers CM_SET_KEY.REQ: cnf (default), no (nothing),
                    hfid (a CM_HFID.CNF), unknown (a frame of an unknown type)
  after_version=LIST frames sent right after each version answer, comma-separated:
                    profile-N (an attenuation profile, all 58 groups N, NumGroups 58),
                    ramp (groups 0..57, NumGroups 10), hfid, unknown

Every key-setting request is reported on stdout as one line
  setkey key=<NEWKEY hex> nid=<NID hex> expected_nid=<NID of NEWKEY, hashlib>
so that a test can check the tool's identifier against an independent SHA-256.
"""
import hashlib
import struct

import behaviour_setup
import emulated_modem

MODEM_NONCE = 0x0BADCAFE
CM_HFID_CNF = 0x6041
CM_ATTEN_PROFILE_IND = 0x6086
UNKNOWN_TYPE = 0x60F2  # a management type the tool has no class for
NGROUPS = 58


def nid_of(nmk, level=0):
    d = hashlib.sha256(nmk).digest()
    for _ in range(4):
        d = hashlib.sha256(d).digest()
    d = bytearray(d[:7])
    d[6] = (d[6] >> 4) | (level << 4)
    return bytes(d)


def hfid_cnf(req_type, hfid):
    return bytes([req_type]) + hfid[:64].ljust(64, b"\x00")


def atten_profile(pev_mac, groups, num_groups=NGROUPS):
    return pev_mac + struct.pack("<BB", num_groups, 0) + bytes(groups)


def send_named(m, frame, name):
    if name.startswith("profile-"):
        m.reply(frame, CM_ATTEN_PROFILE_IND, atten_profile(m.mac, [int(name[8:])] * NGROUPS))
    elif name == "ramp":
        m.reply(frame, CM_ATTEN_PROFILE_IND, atten_profile(m.mac, range(NGROUPS), 10))
    elif name == "hfid":
        m.reply(frame, CM_HFID_CNF, hfid_cnf(0, b"unexpected"))
    elif name == "unknown":
        m.reply(frame, UNKNOWN_TYPE, b"\x00" * 8)
    elif name:
        raise ValueError("unknown frame name " + name)


@emulated_modem.mode("hpgp")
def _hpgp(modem, args):
    hfid = args.opts.get("hfid", "emulated modem").encode()
    result = int(args.opts.get("setkey_result", "0"))
    setkey_reply = args.opts.get("setkey_reply", "cnf")
    hfid_reply = args.opts.get("hfid_reply", "cnf")
    after_version = [x for x in args.opts.get("after_version", "").split(",") if x]
    modem.state["nmk"] = b"\x00" * 16
    behaviour_setup.install_version(modem, args)

    def on_version(m, frame):
        behaviour_setup.answer_version(m, frame)
        for name in after_version:
            send_named(m, frame, name)

    def on_hfid(m, frame):
        req_type = frame.payload[0] if frame.payload else 0
        if hfid_reply == "status":
            m.reply(frame, 0xA031, behaviour_setup.OUI + bytes(43))
        elif hfid_reply == "unknown":
            send_named(m, frame, "unknown")
        else:
            m.reply(frame, CM_HFID_CNF, hfid_cnf(req_type, hfid))

    def on_set_key(m, frame):
        p = frame.payload
        if len(p) < 38:
            return
        keytype, mynonce, _yournonce, pid, prn, pmn, ccocap = struct.unpack_from("<BIIBHBB", p, 0)
        nid, key = bytes(p[14:21]), bytes(p[22:38])
        print("setkey key=%s nid=%s expected_nid=%s" % (key.hex(), nid.hex(), nid_of(key).hex()), flush=True)
        m.state["nmk"] = key
        if setkey_reply == "cnf":
            m.reply(frame, 0x6009, struct.pack("<BIIBHBB", result, MODEM_NONCE, mynonce, pid, prn, pmn, ccocap))
        elif setkey_reply != "no":
            send_named(m, frame, setkey_reply)

    def on_nw_info(m, frame):
        body = struct.pack("<B7sBBB6sBB", 1, nid_of(m.state["nmk"]), 0x01, 0x02, 0x00, m.mac, 0, 0)
        m.reply(frame, 0x6039, body)

    modem.handlers[behaviour_setup.VS_GET_VERSION_REQ] = on_version
    modem.handlers[0x6040] = on_hfid
    modem.handlers[0x6008] = on_set_key
    modem.handlers[0x6038] = on_nw_info
