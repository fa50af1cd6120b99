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
  stranger=WHAT[,WHAT]   a third station on the line, and what it sends:
                           setkey: to each host that asks its modem for a
                             key, a CM_SET_KEY.CNF with RESULT 1, just
                             before the modem's own confirmation;
                           profile: to the charger host, for each sounding,
                             an attenuation profile of its own for the same
                             vehicle (every group 60), just before the
                             charger modem's own
  stranger_mac=MAC       the third station's address (default 02:00:00:00:0e:33)
  modem_param_req=yes    the charger's modem sends the charger host, just
                         before it forwards the vehicle side's first
                         CM_SLAC_PARAM.REQ (0x6064), a copy of that request
                         from the modem's own address

Every key-setting request is reported on stdout as
  setkey side=<pev|evse> key=<NEWKEY hex> nid=<NID hex>
every profile sent as
  profile pev_mac=<MAC> atten=<N>
and every frame of the third station or of the modem's own request as
  stranger <setkey|profile> to=<MAC>
  modem param_req to=<MAC>
The --pcap capture holds every frame either host sent, the profiles, and the
frames of the third station and the modem's own request.
"""
import struct

import behaviour_setup
import codec
import emulated_modem

LOCAL_MANAGEMENT = bytes.fromhex("00b052000001")
CM_SET_KEY_REQ = 0x6008
CM_SET_KEY_CNF = 0x6009
CM_SLAC_PARAM_REQ = 0x6064
CM_MNBC_SOUND_IND = 0x6076
CM_ATTEN_PROFILE_IND = 0x6086
NGROUPS = 58
SET_KEY_LEN = 38
STRANGER_ATTEN = 60


def is_local(modem, frame):
    return (frame.dst in (LOCAL_MANAGEMENT, modem.mac)
            or 0xA000 <= frame.mmtype <= 0xBFFF)


def send_on_line(m, raw):
    """Sends `raw` from modem `m` to its host, into the capture too."""
    m.sock.send(raw)
    if m.pcap:
        m.pcap.write(raw, emulated_modem.time.time())


def set_key_handler(side, result, stranger=None):
    """The modem's answer to a key; `stranger`, when given, is the address
    of a third station that refuses the key first."""
    def on_set_key(m, frame):
        p = frame.payload
        if len(p) < SET_KEY_LEN:
            return
        keytype, mynonce, _yournonce, pid, prn, pmn, ccocap = struct.unpack_from("<BIIBHBB", p, 0)
        nid, key = bytes(p[14:21]), bytes(p[22:38])
        print("setkey side=%s key=%s nid=%s" % (side, key.hex(), nid.hex()), flush=True)
        if stranger:
            send_on_line(m, codec.build(frame.src, stranger, CM_SET_KEY_CNF,
                                        struct.pack("<BIIBHBB", 1, 0x0BADCAFE, mynonce, pid, prn,
                                                    pmn, ccocap)))
            print("stranger setkey to=%s" % codec.mac_text(frame.src), flush=True)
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
    stranger_sends = set(filter(None, opts.get("stranger", "").split(",")))
    stranger = codec.mac_bytes(opts.get("stranger_mac", "02:00:00:00:0e:33"))
    modem_param_req = opts.get("modem_param_req", "no") == "yes"
    state = {"param_req_copied": False}

    def profile(src, mac, value):
        dst = next(iter(evse.hosts), codec.BROADCAST)
        payload = mac + struct.pack("<BB", NGROUPS, 0) + bytes([value] * NGROUPS)
        send_on_line(evse, codec.build(dst, src, CM_ATTEN_PROFILE_IND, payload))
        return dst

    def send_profile(frame):
        mac = profile_mac or frame.src
        if "profile" in stranger_sends:
            dst = profile(stranger, mac, STRANGER_ATTEN)
            print("stranger profile to=%s" % codec.mac_text(dst), flush=True)
        profile(evse.mac, mac, atten)
        print("profile pev_mac=%s atten=%d" % (codec.mac_text(mac), atten), flush=True)

    def copy_param_req(frame):
        # The request as the vehicle sent it, but from the charger modem's
        # own address: a station the charger must never answer.
        state["param_req_copied"] = True
        raw = frame.raw[:6] + evse.mac + frame.raw[12:]
        send_on_line(evse, raw)
        print("modem param_req to=%s" % codec.mac_text(frame.dst), flush=True)

    def line(m, frame):
        m.hosts.add(frame.src)
        if is_local(m, frame):
            handler = m.local.get(frame.mmtype)
            if handler:
                handler(m, frame)
            return
        if (m is pev and modem_param_req and frame.mmtype == CM_SLAC_PARAM_REQ
                and not state["param_req_copied"]):
            copy_param_req(frame)
        if frame.dst == codec.BROADCAST or frame.dst in m.far.hosts:
            m.far.sock.send(frame.raw)
        if m is pev and frame.mmtype == CM_MNBC_SOUND_IND and profiles:
            send_profile(frame)

    behaviour_setup.install_version(pev, args)
    evse.state.update(pev.state)
    for m, side in ((pev, "pev"), (evse, "evse")):
        m.local = {
            behaviour_setup.VS_GET_VERSION_REQ: behaviour_setup.answer_version,
            CM_SET_KEY_REQ: set_key_handler(side, int(opts.get(side + "_setkey_result", "0")),
                                            stranger if "setkey" in stranger_sends else None),
        }
        m.handlers = {}
        m.default_handler = line
