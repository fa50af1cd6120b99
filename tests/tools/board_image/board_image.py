#!/usr/bin/env python3
"""Independent reader and writer of board EEPROM images (standard library only).

The board EEPROM is a 32 KB chip: at 0 a big-endian 16-bit index length and
that many bytes of JSON text mapping file name to [address, size]; the files
from 1024 on 64-byte pages; identifiers in the top 4 KB.

  board_image.py dump IMAGE        print what the image holds, as JSON
  board_image.py build IMAGE SPEC  write a fresh image from a JSON spec:
      {"files": [[name, hex], ...], "eui48": hex, "eui64": hex,
       "identifiers": hex, "serial_number": hex}
"""
import json
import struct
import sys

SIZE = 32768
FILES_START = 1024
PAGE = 64
FIELDS = {"eui48": (0x7F7A, 6), "eui64": (0x7FB8, 8),
          "identifiers": (0x7FFA, 2), "serial_number": (0x7FFC, 4)}


def dump(path):
    image = open(path, "rb").read()
    out = {"size": len(image)}
    (length,) = struct.unpack_from(">H", image, 0)
    out["index_length"] = length
    if length == 0xFFFF:
        out["index"] = None
    else:
        text = image[2:2 + length]
        index = json.loads(text.decode("utf-8"))
        out["index_text"] = text.decode("ascii")
        out["index_text_as_dumped"] = json.dumps(index)
        out["index"] = index
        out["files"] = {name: image[a:a + n].hex() for name, (a, n) in index.items()}
    for name, (a, n) in FIELDS.items():
        out[name] = image[a:a + n].hex()
    print(json.dumps(out))


def build(path, spec_path):
    spec = json.load(open(spec_path))
    image = bytearray(b"\xff" * SIZE)
    index = {}
    address = FILES_START
    for name, hexdata in spec.get("files", []):
        data = bytes.fromhex(hexdata)
        image[address:address + len(data)] = data
        index[name] = [address, len(data)]
        address += (len(data) + PAGE - 1) // PAGE * PAGE or PAGE
    if index:
        text = json.dumps(index).encode("utf-8")
        image[0:2 + len(text)] = struct.pack(">H", len(text)) + text
    for name, (a, n) in FIELDS.items():
        if name in spec:
            field = bytes.fromhex(spec[name])
            assert len(field) == n, name
            image[a:a + n] = field
    open(path, "wb").write(bytes(image))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "build":
        build(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
