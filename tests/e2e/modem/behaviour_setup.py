"""The version answer that the tool's set-up asks for before every command.

Mode "version": answers every vendor version request (VS_GET_VERSION.REQ,
MMTYPE 0xA000) with a confirmation (0xA001) whose AV stack version is the
option version=TEXT (default MSTAR-2.6.8, which chooses the new statistics
layout). The option version_hex=HEX gives the 64-byte field as raw bytes
instead (zero-filled), for versions that are not text. The option
versions_hex=HEX,HEX,... gives one field per request, in turn (the last one
repeats). The option
then=MMTYPE:HEX,... lists frames (MMTYPE in hex, payload in hex, zero-filled to
the Ethernet minimum) sent to the tool right after each version confirmation,
that is once the tool's set-up is done and its command reads. With
repeat=N (and every=SECONDS, default 0.02) the then= frames are sent N more
times after the first version confirmation, that far apart.

Confirmation layout after the 19-byte header: the vendor OUI 00 13 D7, RESULT
(1 byte), DEVICE_ID (2, little-endian), IMAGE_INDEX (1), APP_VERSION (16),
AV_STACK_VERSION (64), APP_ALTERNATIVE (16), BOOTLOADER_VERSION (64): 186 bytes
in all.
"""
import struct

import emulated_modem

VS_GET_VERSION_REQ = 0xA000
VS_GET_VERSION_CNF = 0xA001
OUI = b"\x00\x13\xd7"


def field(data, length):
    return data[:length].ljust(length, b"\x00")


def version_cnf(av_stack_version, app_version=b"APP-1.0", result=0, device_id=0x1234,
                image_index=1, app_alternative=b"ALT-1.0", bootloader=b"BL-1.0"):
    return (OUI + struct.pack("<BHB", result, device_id, image_index)
            + field(app_version, 16) + field(av_stack_version, 64)
            + field(app_alternative, 16) + field(bootloader, 64))


def answer_version(modem, frame):
    turns = modem.state.get("versions")
    if turns:
        modem.state["av_stack_version"] = turns.pop(0) if len(turns) > 1 else turns[0]
    modem.reply(frame, VS_GET_VERSION_CNF, version_cnf(modem.state["av_stack_version"]))
    for mmtype, payload in modem.state.get("then", []):
        modem.reply(frame, mmtype, payload)
    repeat = modem.state.pop("repeat", None)
    if repeat:
        frames = modem.state.get("then", [])
        modem.repeatedly(*repeat, lambda: [modem.reply(frame, t, p) for t, p in frames])


def parse_frames(text):
    """The frames of a then=... option: [(mmtype, payload bytes)]."""
    frames = []
    for item in filter(None, text.split(",")):
        mmtype, _, payload = item.partition(":")
        frames.append((int(mmtype, 16), bytes.fromhex(payload)))
    return frames


def install_version(modem, args):
    """Makes `modem` answer version requests as the options say."""
    if "versions_hex" in args.opts:
        modem.state["versions"] = [bytes.fromhex(v) for v in args.opts["versions_hex"].split(",")]
        modem.state["av_stack_version"] = modem.state["versions"][0]
    elif "version_hex" in args.opts:
        modem.state["av_stack_version"] = bytes.fromhex(args.opts["version_hex"])
    else:
        modem.state["av_stack_version"] = args.opts.get("version", "MSTAR-2.6.8").encode()
    modem.state["then"] = parse_frames(args.opts.get("then", ""))
    if "repeat" in args.opts:
        modem.state["repeat"] = (int(args.opts["repeat"]), float(args.opts.get("every", "0.02")))
    modem.handlers[VS_GET_VERSION_REQ] = answer_version


@emulated_modem.mode("version")
def _version_mode(modem, args):
    install_version(modem, args)
