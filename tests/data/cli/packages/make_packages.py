#!/usr/bin/env python3
"""Writes the firmware-package fixtures of the command-line tests with
Python's own zipfile (an independent ZIP writer). Run once; the archives are
committed beside this script.

Member contents (the tests rebuild them the same way):
  vozo.conf        b'{"vozo": 1}\\n'
  board.conf       b'[board]\\nid = 7\\n'
  bootloader.rom   bytes((i * 7) % 256 for i in range(3000))
  greenphy.simage  bytes((i * 31 + 5) % 256 for i in range(5000))
and large.zip: each member 2 MiB of its own byte, the members' index + 1
in the order below.
"""
import os
import warnings
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

CONTENT = {
    "vozo.conf": b'{"vozo": 1}\n',
    "board.conf": b"[board]\nid = 7\n",
    "bootloader.rom": bytes((i * 7) % 256 for i in range(3000)),
    "greenphy.simage": bytes((i * 31 + 5) % 256 for i in range(5000)),
}
ORDER = ["greenphy.simage", "board.conf", "vozo.conf", "bootloader.rom"]


def write(name, members, compression=zipfile.ZIP_DEFLATED):
    path = os.path.join(HERE, name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted here
        with zipfile.ZipFile(path, "w", compression) as z:
            for member, data in members:
                info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = compression
                z.writestr(info, data)
    return path


def main():
    full = [(n, CONTENT[n]) for n in ORDER]
    write("deflated.zip", full)
    write("stored.zip", full, zipfile.ZIP_STORED)
    write("in_folder.zip", [("fw/", b"")] + [("fw/" + n, d) for n, d in full])
    write("missing.zip", full[:3])
    write("extra.zip", full + [("readme.txt", b"hello\n")])
    # An extra member whose name would break a report's line, and is long.
    write("odd_name.zip", full + [("read\nme\x1b[2J" + "x" * 300, b"hello\n")])
    write("duplicated.zip", full + [("vozo.conf", b'{"vozo": 2}\n')])
    write("no_members.zip", [])
    write("empty_image.zip", [(n, b"" if n == "greenphy.simage" else d) for n, d in full])
    write("empty_conf.zip", [(n, b"" if n == "vozo.conf" else d) for n, d in full])
    write("empty_confs.zip", [(n, b"" if n.endswith(".conf") else d) for n, d in full])
    # A stored member whose data no longer matches its CRC-32.
    path = write("corrupt.zip", full, zipfile.ZIP_STORED)
    raw = bytearray(open(path, "rb").read())
    at = raw.find(CONTENT["bootloader.rom"][:64])
    raw[at + 100] ^= 0xFF
    open(path, "wb").write(bytes(raw))
    write("large.zip", [(n, bytes([i + 1]) * (2 << 20)) for i, n in enumerate(ORDER)])
    # A member marked as encrypted (flag bit 0 set in its local and central
    # headers; its data stays plain): refused, not read as if it were plain.
    path = write("encrypted.zip", full, zipfile.ZIP_STORED)
    raw = bytearray(open(path, "rb").read())
    for signature, flag_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = -1
        while (at := raw.find(signature, at + 1)) >= 0:
            name_at = at + (30 if signature == b"PK\x03\x04" else 46)
            if raw[name_at:name_at + 14] == b"bootloader.rom":
                raw[at + flag_at] |= 0x01
    open(path, "wb").write(bytes(raw))
    with zipfile.ZipFile(path) as z:
        assert [i.flag_bits & 1 for i in z.infolist()] == [0, 0, 0, 1]
    # Member names in the old code page and in UTF-8, neither flagged as
    # UTF-8: the names are written with placeholders of the same length,
    # which are then replaced in the local and the central headers.
    path = write("unflagged_names.zip", [("cafX.conf", b"1"), ("cafYZ.conf", b"2"), ("plain.conf", b"3")])
    raw = open(path, "rb").read()
    raw = raw.replace(b"cafX.conf", b"caf\x82.conf").replace(b"cafYZ.conf", "café.conf".encode())
    open(path, "wb").write(raw)
    with zipfile.ZipFile(path) as z:  # Python reads unflagged names as the old code page
        assert [i.filename for i in z.infolist()] == ["café.conf", "caf├⌐.conf", "plain.conf"]
        assert not any(i.flag_bits & 0x800 for i in z.infolist())
    with open(os.path.join(HERE, "not_a_zip.zip"), "wb") as f:
        f.write(b"this is not an archive\n" * 4)


if __name__ == "__main__":
    main()
