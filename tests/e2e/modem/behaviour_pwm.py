"""Control-pilot measurement answers of the emulated modem (mode "pwm").

Written from the vendor message tables on their own. Every vendor payload
starts with the OUI 00 13 D7; multi-byte integers are little-endian.

  VS_GET_PWM_STATS.REQ  0xA10C  OUI
  VS_GET_PWM_STATS.CNF  0xA10D  OUI RESULT(1) FREQUENCY(2) DUTY_CYCLE(2) VOLTAGE(2)
                                [RAW_FREQUENCY(32x2) RAW_DUTY_CYCLE(32x2) RAW_VOLTAGE(32x2)]
  VS_GET_PWM_STATS.IND  0xA10E  as the confirmation
                                (the bracketed arrays in the new layout only)
  VS_SET_PWM_CONF.REQ   0xA114  OUI OP_CODE(1) PWM_MODE(1) PUSH_PULL(1) PERIOD(2)
                                FREQUENCY_THRESHOLD(2) DUTY_CYCLE_THRESHOLD(2)
                                VOLTAGE_THRESHOLD(2) VOLTAGE_CALIBRATION_SLOPE(2)
                                VOLTAGE_CALIBRATION_OFFSET(2)
  VS_SET_PWM_CONF.CNF   0xA115  OUI RESULT(1)
  VS_GET_STATUS.CNF     0xA031  OUI RESULT STATUS CCO PREF_CCO BACKUP_CCO PROXY_CCO
                                SIMPLE_CONNECT LINK_STATE PLC_READY (1 each)
                                FREQ_ERROR(8, signed) FREQ_OFFSET(8, signed)
                                UPTIME(8) AUTH_TIME(8) AUTH_COUNT(2)

Options (--opt KEY=VALUE):
  conf_result=N     RESULT of VS_SET_PWM_CONF.CNF (default 0)
  conf_reply=no     never answer VS_SET_PWM_CONF.REQ
  conf_before=ind   send a statistics indication before the configuration answer
  stats_reply=no    never answer VS_GET_PWM_STATS.REQ
  stats_before=LIST frames sent before the statistics answer, comma-separated:
                    status1 / status2 (status with UPTIME 1 / 2), unknown, ind
  layout=old        answer with the old statistics layout (default new)
  push=LIST         frames pushed after the answer to a push configuration
                    (OP_CODE 63), comma-separated: ind, status1, status5,
                    unknown, version (a version confirmation, its texts
                    zero-filled)
  push_repeat=N     push the list N more times after that, push_every=SECONDS
                    apart (default 0.02)
  push_after_version=LIST  the same frames, sent right after each answer to
                    the set-up's version request (a modem already pushing)
  (and version=..., version_hex=... of behaviour_setup, which the mode answers)

The statistics sent: periods 25000 + (i mod 3) ticks, high times 1250 + (i
mod 2), voltages 707 (9 V), VOLTAGE 707, FREQUENCY 1000, DUTY_CYCLE 50.
"""
import struct

import behaviour_setup
import emulated_modem

OUI = b"\x00\x13\xd7"
STATS_CNF, STATS_IND = 0xA10D, 0xA10E
UNKNOWN_VENDOR = 0xA035  # a confirmation of a vendor type without classes


def stats_payload(layout, result=0):
    body = OUI + struct.pack("<BHHH", result, 1000, 50, 707)
    if layout == "new":
        body += struct.pack("<32H", *[25000 + i % 3 for i in range(32)])
        body += struct.pack("<32H", *[1250 + i % 2 for i in range(32)])
        body += struct.pack("<32H", *[707] * 32)
    return body


def status_payload(uptime):
    return OUI + struct.pack("<9BqqQQH", 0, 1, 0, 0, 0, 0, 0, 1, 1, -1, 2, uptime, 0, 0)


def send_extra(m, frame, names, layout):
    for name in names:
        if name == "ind":
            m.reply(frame, STATS_IND, stats_payload(layout))
        elif name.startswith("status"):
            m.reply(frame, 0xA031, status_payload(int(name[len("status"):])))
        elif name == "unknown":
            m.reply(frame, UNKNOWN_VENDOR, OUI + b"\x00")
        elif name == "version":
            m.reply(frame, behaviour_setup.VS_GET_VERSION_CNF, behaviour_setup.version_cnf(b"MSTAR-2.6.8"))
        elif name:
            raise ValueError("unknown frame name " + name)


@emulated_modem.mode("pwm")
def _pwm(modem, args):
    o = args.opts
    layout = o.get("layout", "new")
    conf_result = int(o.get("conf_result", "0"))
    push = [x for x in o.get("push", "").split(",") if x]
    stats_before = [x for x in o.get("stats_before", "").split(",") if x]
    push_after_version = [x for x in o.get("push_after_version", "").split(",") if x]
    push_repeat = int(o.get("push_repeat", "0"))
    push_every = float(o.get("push_every", "0.02"))
    behaviour_setup.install_version(modem, args)

    def on_version(m, frame):
        behaviour_setup.answer_version(m, frame)
        send_extra(m, frame, push_after_version, layout)

    def on_set_conf(m, frame):
        p = frame.payload
        if len(p) < 18 or o.get("conf_reply") == "no":
            return
        op_code = p[3]
        if o.get("conf_before") == "ind":
            send_extra(m, frame, ["ind"], layout)
        m.reply(frame, 0xA115, OUI + bytes([conf_result]))
        if op_code == 63:
            send_extra(m, frame, push, layout)
            if push_repeat:
                m.repeatedly(push_repeat, push_every, lambda: send_extra(m, frame, push, layout))

    def on_get_stats(m, frame):
        if o.get("stats_reply") == "no":
            return
        send_extra(m, frame, stats_before, layout)
        m.reply(frame, STATS_CNF, stats_payload(layout))

    modem.handlers[behaviour_setup.VS_GET_VERSION_REQ] = on_version
    modem.handlers[0xA114] = on_set_conf
    modem.handlers[0xA10C] = on_get_stats
