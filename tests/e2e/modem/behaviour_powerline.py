"""Two modems joined by an emulated power line (mode "powerline").

The modem of --ifname is the vehicle's; the option charger_if=IF names the
interface of the charger's modem, served by the same process. Each modem:

- answers the vendor version request (0xA000) and CM_SET_KEY.REQ (0x6008)
  itself, and never forwards a local management frame (one addressed to the
  local management address 00:B0:52:00:00:01 or to the modem itself, or of a
  vendor type 0xA000-0xBFFF);
- forwards broadcasts, and frames for a host seen on the other side,
  unchanged to the other side;
- on the vehicle side, after forwarding each CM_MNBC_SOUND.IND (0x6076), sends
  the charger host a CM_ATTEN_PROFILE.IND (0x6086) for the sounding vehicle:
  PEV_MAC(6) NumGroups(1)=58 RSVD(1)=0 AAG(58).

Options (--opt KEY=VALUE):
  charger_if=IF          the charger modem's interface (required)
  atten=N                the attenuation of every group (default 20)
  profiles=no            send no attenuation profiles
  profile_mac=MAC        the PEV_MAC of the profiles (default: the sounder's)
  pev_setkey_result=N    RESULT of the vehicle modem's CM_SET_KEY.CNF (default 0)
  evse_setkey_result=N   the same for the charger's modem

Every key-setting request is reported on stdout as
  setkey side=<pev|evse> key=<NEWKEY hex> nid=<NID hex>
and every profile sent as
  profile pev_mac=<MAC> atten=<N>
The --pcap capture holds every frame either host sent, and the profiles.
"""
import struct

import behaviour_setup
import codec
import emulated_modem

LOCAL_MANAGEMENT = bytes.fromhex("00b052000001")
CM_SET_KEY_REQ = 0x6008
CM_SET_KEY_CNF = 0x6009
CM_MNBC_SOUND_IND = 0x6076
CM_ATTEN_PROFILE_IND = 0x6086
NGROUPS = 58
SET_KEY_LEN = 38


def is_local(modem, frame):
    return (frame.dst in (LOCAL_MANAGEMENT, modem.mac)
            or 0xA000 <= frame.mmtype <= 0xBFFF)


def set_key_handler(side, result):
    def on_set_key(m, frame):
        p = frame.payload
        if len(p) < SET_KEY_LEN:
            return
        keytype, mynonce, _yournonce, pid, prn, pmn, ccocap = struct.unpack_from("<BIIBHBB", p, 0)
        nid, key = bytes(p[14:21]), bytes(p[22:38])
        print("setkey side=%s key=%s nid=%s" % (side, key.hex(), nid.hex()), flush=True)
        m.reply(frame, CM_SET_KEY_CNF,
                struct.pack("<BIIBHBB", result, 0x0BADCAFE, mynonce, pid, prn, pmn, ccocap))
    return on_set_key


@emulated_modem.mode("powerline")
def _powerline(pev, args):
    opts = args.opts
    evse = emulated_modem.Modem(opts["charger_if"], pcap=None)
    evse.pcap = pev.pcap
    pev.companions.append(evse)
    pev.far, evse.far = evse, pev
    # Hosts seen on each side, learnt from the source of their frames.
    pev.hosts, evse.hosts = set(), set()
    atten = int(opts.get("atten", "20"))
    profiles = opts.get("profiles", "yes") != "no"
    profile_mac = codec.mac_bytes(opts["profile_mac"]) if "profile_mac" in opts else None

    def send_profile(frame):
        mac = profile_mac or frame.src
        dst = next(iter(evse.hosts), codec.BROADCAST)
        raw = codec.build(dst, evse.mac, CM_ATTEN_PROFILE_IND,
                          mac + struct.pack("<BB", NGROUPS, 0) + bytes([atten] * NGROUPS))
        evse.sock.send(raw)
        if evse.pcap:
            evse.pcap.write(raw, emulated_modem.time.time())
        print("profile pev_mac=%s atten=%d" % (codec.mac_text(mac), atten), flush=True)

    def line(m, frame):
        m.hosts.add(frame.src)
        if is_local(m, frame):
            handler = m.local.get(frame.mmtype)
            if handler:
                handler(m, frame)
            return
        if frame.dst == codec.BROADCAST or frame.dst in m.far.hosts:
            m.far.sock.send(frame.raw)
        if m is pev and frame.mmtype == CM_MNBC_SOUND_IND and profiles:
            send_profile(frame)

    behaviour_setup.install_version(pev, args)
    evse.state.update(pev.state)
    for m, side in ((pev, "pev"), (evse, "evse")):
        m.local = {
            behaviour_setup.VS_GET_VERSION_REQ: behaviour_setup.answer_version,
            CM_SET_KEY_REQ: set_key_handler(side, int(opts.get(side + "_setkey_result", "0"))),
        }
        m.handlers = {}
        m.default_handler = line
