"""Vendor (MStar) answers of the emulated modem (mode "mstar").

Written from the vendor message tables on their own. Every vendor message
carries, right after the 19-byte header, MMENTRY: the OUI 00 13 D7; its own
fields follow at offset 22 of the frame. Multi-byte integers are
little-endian.

  VS_GET_VERSION  0xA000/0xA001  answered by behaviour_setup (its one home)
  VS_RESET.REQ    0xA008  (no fields)
  VS_RESET.CNF    0xA009  RESULT(1)
  VS_GET_STATUS.REQ 0xA030  (no fields)
  VS_GET_STATUS.CNF 0xA031  RESULT STATUS CCO PREF_CCO BACKUP_CCO PROXY_CCO
                            SIMPLE_CONNECT LINK_STATE PLC_READY (1 each)
                            FREQ_ERROR(8, signed) FREQ_OFFSET(8, signed)
                            UPTIME(8) AUTH_TIME(8) AUTH_COUNT(2)
  VS_FILE_ACCESS.REQ 0xA4FC  OP_CODE(1) FILE_TYPE(1) PARAMETER(32) TOTAL_FRAGMENTS(2)
                             FRAGMENT_SEQUENCE_NUMBER(2) OFFSET(4) CHECKSUM(4)
                             LENGTH(2) DATA(LENGTH)
  VS_FILE_ACCESS.CNF 0xA4FD  STATUS(1) OP_CODE(1) FILE_TYPE(1) PARAMETER(32)
                             TOTAL_FRAGMENTS(2) FRAGMENT_SEQUENCE_NUMBER(2)
                             OFFSET(4) LENGTH(2) DATA(LENGTH)

File access: OP_CODE 0 writes, 1 reads; fragments of 1024 bytes. A write is
checked fragment by fragment (type, name, total, sequence, offset, length and
the checksum: the data as little-endian 32-bit words, the last completed with
zero bytes, XOR-ed together and inverted) and the file is stored, byte for
byte, when its last fragment is in. A refusal has STATUS 1 and the error text
in DATA followed by two NUL bytes.

Options (--opt KEY=VALUE):
  fs=DIR             the modem's file system: type 2 "/name" is DIR/name,
                     type 0 DIR/bootloader.rom, type 1 DIR/greenphy.simage
  reset_results=A,B  RESULT of successive reset confirmations (the last one
                     repeats; default 0)
  uptime=N           UPTIME of status confirmations (default 1234)
  refuse_read=N      refuse the request for fragment N of every read
  misnumber_read=N   answer the request for fragment N as fragment N+1
  refuse_write=N     refuse fragment N of every write
  refuse_file=N      refuse the first fragment of the N-th file written
                     (counting from 1)
  overwrite=PATH     once the first file is stored whole, and before its
                     last fragment is confirmed, overwrite PATH in place
                     with as many zero bytes as it holds (a package file
                     rewritten while the tool flashes it)
  error_hex=HEX      the error text of those refusals (default "refused")
  hold_file=N        keep the confirmation of the first fragment of the N-th
                     file written (counting from 1) until the file named by
                     release= exists (at most 20 s): the tool waits there
  release=PATH       see hold_file
  write_delay_ms=N   confirm each written fragment N ms late: the tool is
                     then waiting, its output flushed
  noise=1            before every answer send a statistics indication and a
                     frame of an unregistered vendor type, which the tool
                     must skip
  reboot=1           restart after confirming a reset: send a status
                     confirmation with UPTIME 0, as a restarted modem does
  reboot_after_image=1  restart the same way once a firmware image (type 1)
                     is written whole
  new_version=TEXT   the AV stack version answered after a restart
  log=PATH           one line per file written whole, in order:
                     "<FILE_TYPE> <name or -> <size>"
  foreign=MAC        a station on the power line that answers in the modem's
                     place, before the modem: from the second version
                     request on with the version FOREIGN-6.6.6, and every
                     file request with a confirmation of success
  (and version=..., version_hex=..., then=... of behaviour_setup)
"""
import os
import struct
import time

import emulated_modem
import codec
from behaviour_setup import OUI, VS_GET_VERSION_CNF, VS_GET_VERSION_REQ, install_version, version_cnf

VS_RESET_REQ, VS_RESET_CNF = 0xA008, 0xA009
VS_GET_STATUS_REQ, VS_GET_STATUS_CNF = 0xA030, 0xA031
VS_FILE_ACCESS_REQ, VS_FILE_ACCESS_CNF = 0xA4FC, 0xA4FD
VS_GET_PWM_STATS_IND = 0xA10E
VS_GET_TONEMAP_CNF = 0xA035  # a member without classes: unknown to the tool

FRAGMENT = 1024
OP_WRITE, OP_READ = 0, 1
NOT_FOUND = b"can't open file"
FILE_REQ_HEAD = struct.Struct("<BB32sHHIIH")   # OP_CODE .. LENGTH, 48 bytes
FILE_CNF_HEAD = struct.Struct("<BBB32sHHIH")   # STATUS .. LENGTH, 45 bytes


def checksum(data):
    padded = data + b"\x00" * (-len(data) % 4)
    total = 0
    for (word,) in struct.iter_unpack("<I", padded):
        total ^= word
    return total ^ 0xFFFFFFFF


def status_cnf(uptime):
    return OUI + struct.pack("<9BqqQQH", 0, 1, 0, 0, 0, 0, 0, 1, 1, -3, 5, uptime, 42, 7)


def file_cnf(status, op, ftype, name, total, seq, offset, data=b""):
    return OUI + FILE_CNF_HEAD.pack(status, op, ftype, name, total, seq, offset, len(data)) + data


class FileSystem:
    def __init__(self, root):
        self.root = root

    def path(self, ftype, name):
        """The host path of a modem file, or None for a name the modem has not."""
        if ftype == 0 and name == b"":
            return os.path.join(self.root, "bootloader.rom")
        if ftype == 1 and name == b"":
            return os.path.join(self.root, "greenphy.simage")
        if ftype == 2 and name.startswith(b"/") and b"/" not in name[1:] and name not in (b"/", b"/.", b"/.."):
            return os.path.join(self.root, name[1:].decode("utf-8", "replace"))
        return None


class Vendor:
    def __init__(self, modem, opts):
        self.modem = modem
        self.fs = FileSystem(opts.get("fs", "."))
        self.reset_results = [int(x) for x in opts.get("reset_results", "0").split(",")]
        self.resets = 0
        self.uptime = int(opts.get("uptime", "1234"))
        self.refuse_read = int(opts.get("refuse_read", "-1"))
        self.misnumber_read = int(opts.get("misnumber_read", "-1"))
        self.refuse_write = int(opts.get("refuse_write", "-1"))
        self.refuse_file = int(opts.get("refuse_file", "0"))
        self.overwrite = opts.get("overwrite")
        self.hold_file = int(opts.get("hold_file", "0"))
        self.release = opts.get("release")
        self.write_delay = int(opts.get("write_delay_ms", "0")) / 1000
        self.files_started = 0
        self.files_stored = 0
        self.error = bytes.fromhex(opts["error_hex"]) if "error_hex" in opts else b"refused"
        self.noise = opts.get("noise") == "1"
        self.reboot = opts.get("reboot") == "1"
        self.reboot_after_image = opts.get("reboot_after_image") == "1"
        self.new_version = opts.get("new_version")
        self.log = opts.get("log")
        self.writing = None  # [ftype, name, total, next sequence, bytearray]
        self.read_total = None

    def answer(self, frame, mmtype, payload):
        if self.noise:
            self.modem.reply(frame, VS_GET_PWM_STATS_IND, OUI + bytes(221 - 22))
            self.modem.reply(frame, VS_GET_TONEMAP_CNF, OUI + b"\x00" * 8)
        self.modem.reply(frame, mmtype, payload)

    def restart(self, frame):
        if self.new_version is not None:
            self.modem.state["av_stack_version"] = self.new_version.encode()
        self.answer(frame, VS_GET_STATUS_CNF, status_cnf(0))

    def on_reset(self, modem, frame):
        result = self.reset_results[min(self.resets, len(self.reset_results) - 1)]
        self.resets += 1
        self.answer(frame, VS_RESET_CNF, OUI + bytes([result]))
        if self.reboot:
            self.restart(frame)

    def on_status(self, modem, frame):
        self.answer(frame, VS_GET_STATUS_CNF, status_cnf(self.uptime))

    def on_file(self, modem, frame):
        p = frame.payload
        if len(p) < 3 + FILE_REQ_HEAD.size or p[:3] != OUI:
            return  # not a vendor file request: no answer
        op, ftype, param, total, seq, offset, csum, length = FILE_REQ_HEAD.unpack_from(p, 3)
        name = param.rstrip(b"\x00")
        data = p[3 + FILE_REQ_HEAD.size:3 + FILE_REQ_HEAD.size + length]

        def refuse(text):
            self.answer(frame, VS_FILE_ACCESS_CNF,
                        file_cnf(1, op, ftype, param, total, seq, offset, text + b"\x00\x00"))

        if op == OP_READ:
            self.read(frame, refuse, ftype, name, param, total, seq, offset, csum, length)
        elif op == OP_WRITE:
            self.write(frame, refuse, ftype, name, param, total, seq, offset, csum, length, data)
        else:
            refuse(b"bad operation")

    def read(self, frame, refuse, ftype, name, param, total, seq, offset, csum, length):
        if ftype != 2 or offset or csum or length:
            return refuse(b"bad read request")
        if (seq == 0 and total != 0) or (seq > 0 and total != self.read_total):
            return refuse(b"bad total")
        path = self.fs.path(ftype, name)
        if path is None or not os.path.isfile(path):
            return refuse(NOT_FOUND)
        with open(path, "rb") as f:
            content = f.read()
        count = max(1, (len(content) + FRAGMENT - 1) // FRAGMENT)
        if seq >= count:
            return refuse(b"bad sequence")
        if seq == self.refuse_read:
            return refuse(self.error)
        self.read_total = count
        answered = seq + 1 if seq == self.misnumber_read else seq
        part = content[seq * FRAGMENT:(seq + 1) * FRAGMENT]
        self.answer(frame, VS_FILE_ACCESS_CNF,
                    file_cnf(0, OP_READ, ftype, param, count, answered, seq * FRAGMENT, part))

    def write(self, frame, refuse, ftype, name, param, total, seq, offset, csum, length, data):
        path = self.fs.path(ftype, name)
        if path is None:
            return refuse(b"bad file type or name")
        if seq == 0:
            self.writing = [ftype, name, total, 0, bytearray()]
            self.files_started += 1
        w = self.writing
        if w is None or (ftype, name, total) != (w[0], w[1], w[2]):
            return refuse(b"fragment of another file")
        if total == 0 or seq != w[3]:
            return refuse(b"bad sequence")
        if offset != seq * FRAGMENT:
            return refuse(b"bad offset")
        last = seq == total - 1
        if length != len(data) or length == 0 or length > FRAGMENT or (not last and length != FRAGMENT):
            return refuse(b"bad length")
        if csum != checksum(data):
            return refuse(b"bad checksum")
        if seq == self.refuse_write or (seq == 0 and self.files_started == self.refuse_file):
            return refuse(self.error)
        w[3] += 1
        w[4] += data
        if last:
            with open(path, "wb") as f:
                f.write(bytes(w[4]))
            if self.log:
                with open(self.log, "a") as f:
                    f.write("%d %s %d\n" % (ftype, name.decode("utf-8", "replace") or "-", len(w[4])))
            self.writing = None
            self.files_stored += 1
            if self.overwrite and self.files_stored == 1:
                with open(self.overwrite, "r+b") as f:
                    f.write(bytes(os.fstat(f.fileno()).st_size))
        if seq == 0 and self.files_started == self.hold_file:
            deadline = time.monotonic() + 20
            while not os.path.exists(self.release) and time.monotonic() < deadline:
                time.sleep(0.01)
        time.sleep(self.write_delay)
        self.answer(frame, VS_FILE_ACCESS_CNF, file_cnf(0, OP_WRITE, ftype, param, total, seq, offset))
        if last and ftype == 1 and self.reboot_after_image:
            self.restart(frame)


@emulated_modem.mode("mstar")
def _mstar_mode(modem, args):
    install_version(modem, args)
    vendor = Vendor(modem, args.opts)
    modem.handlers[VS_RESET_REQ] = vendor.on_reset
    modem.handlers[VS_GET_STATUS_REQ] = vendor.on_status
    modem.handlers[VS_FILE_ACCESS_REQ] = vendor.on_file
    if "foreign" in args.opts:
        install_foreign(modem, codec.mac_bytes(args.opts["foreign"]))


def install_foreign(modem, mac):
    answer_version = modem.handlers[VS_GET_VERSION_REQ]
    answer_file = modem.handlers[VS_FILE_ACCESS_REQ]
    versions = [0]

    def on_version(modem, frame):
        versions[0] += 1
        if versions[0] > 1:
            modem.send(codec.build(frame.src, mac, VS_GET_VERSION_CNF, version_cnf(b"FOREIGN-6.6.6")))
        answer_version(modem, frame)

    def on_file(modem, frame):
        p = frame.payload
        if len(p) >= 3 + FILE_REQ_HEAD.size:
            op, ftype, param, total, seq, offset, _, _ = FILE_REQ_HEAD.unpack_from(p, 3)
            modem.send(codec.build(frame.src, mac, VS_FILE_ACCESS_CNF,
                                   file_cnf(0, op, ftype, param, total, seq, offset)))
        answer_file(modem, frame)

    modem.handlers[VS_GET_VERSION_REQ] = on_version
    modem.handlers[VS_FILE_ACCESS_REQ] = on_file
