#!/usr/bin/env python3
"""Golden table of control-pilot trace texts, made by an encoder independent
of the tool: Python's lzma (raw format, delta + LZMA2 filters), zlib's CRC-32
and base64.

Run once; the tests read the committed output:
    python3 tests/data/pwm/generate_traces.py > tests/data/pwm/traces.jsonl

Each line is one JSON object:
  {"kind": "trace", "values": [100 ints], "trace": "..."}          little-endian writer
  {"kind": "trace_be", "values": [100 ints], "trace": "..."}       big-endian writer
  {"kind": "b64", "text": "...", "hex": "..."} or {..., "error": "..."}

The oracle decides which base64 texts decode and to what bytes; the "error"
of a refused text is the tool's own text for the kind of fault.
"""
import base64
import binascii
import json
import lzma
import random
import struct
import zlib

FILTERS = [
    {"id": lzma.FILTER_DELTA, "dist": 2},
    {"id": lzma.FILTER_LZMA2, "preset": 4, "dict_size": 4096, "lc": 0, "lp": 0,
     "pb": 1, "nice_len": 64, "mf": lzma.MF_BT2},
]
MAGIC = 0x0A1B2C3D


def trace(values, order):
    block = struct.pack(order + "100H", *values)
    packed = lzma.compress(block, format=lzma.FORMAT_RAW, filters=FILTERS)
    data = struct.pack(order + "I", MAGIC) + packed + struct.pack(">I", zlib.crc32(block))
    return base64.b64encode(data).decode("ascii")


B64_ALPHABET = frozenset(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


def refusal(text):
    """The tool's text for a base64 text the oracle refuses, from the kind of
    fault the oracle finds.

    A text with bytes outside ASCII is refused whole. Otherwise the data
    characters end inside a group: a group cut after two or three characters
    is made whole by '=' padding, which the oracle then accepts; a lone
    character left over is not. Decoding stops only at padding that completes
    a group, so a refused text has all its alphabet characters as data.
    """
    if not text.isascii():
        return "the text holds characters outside ASCII"
    for pad in ("=", "=="):
        try:
            base64.b64decode(text + pad)
        except binascii.Error:
            continue
        return ("the base64 text ends inside a group of four characters "
                "(wrong or missing '=' padding)")
    count = sum(c in B64_ALPHABET for c in text)
    assert count % 4 == 1, text
    return f"the base64 text has {count} data characters, one more than a multiple of 4"


def realistic(rng):
    period = rng.choice([24510, 25000, 25510, 0, rng.randrange(20000, 30000)])
    duty = rng.randrange(0, 1001)
    volt = rng.choice([941, 707, 473, 5, rng.randrange(0, 1024)])
    noise = rng.choice([0, 1, 3, 20, 500])
    def jitter(v):
        return max(0, min(0xFFFF, v + rng.randint(-noise, noise)))
    raw_f = [jitter(period) for _ in range(32)]
    raw_d = [jitter(period * duty // 1000) for _ in range(32)]
    raw_v = [jitter(volt) for _ in range(32)]
    freq = 0 if period == 0 else round(1 / (period * 4e-08))
    return raw_f + raw_d + raw_v + [volt, freq, duty, rng.choice([0, 0, 1, 255])]


def uniform(rng):
    return [rng.randrange(0, 0x10000) for _ in range(99)] + [rng.randrange(0, 256)]


def main():
    rng = random.Random(20261217)
    sets = [[0] * 100, [0xFFFF] * 99 + [255], list(range(100)), [0x1234] * 99 + [0]]
    sets += [realistic(rng) for _ in range(250)]
    sets += [uniform(rng) for _ in range(100)]
    out = []
    for values in sets:
        out.append({"kind": "trace", "values": values, "trace": trace(values, "<")})
    for values in sets[:20]:
        out.append({"kind": "trace_be", "values": values, "trace": trace(values, ">")})

    b64_cases = [
        "", "QQ==", "QUI=", "QUJD", "QUJDRA==", "Q", "QQ", "QUI", "QUJDR", "QQ=", "QQ===",
        "Q\nQ\n==", " Q U J D ", "QUJD\r\nRA==", "QQ==QUJD", "=QQ==", "Q=Q==", "QU=I=",
        "QUI=x", "QUI=", "QU*JD", "@@@@", "QUJD====", "QUJDRA", "QUJDRA=", "QUJDRA=x=",
        "////", "+/+/", "-_-_", "QUJDRA==QUJD", "Q===", "QU==", "QUJ=", "Q=U=J=D=",
        "a", "ab", "abc", "abcd", "abcde", "YWJjZA", "YWJjZGU", "\tYWJj\tZGVm\n",
    ]
    for text in b64_cases:
        try:
            data = base64.b64decode(text)
            out.append({"kind": "b64", "text": text, "hex": data.hex()})
        except (binascii.Error, ValueError):
            out.append({"kind": "b64", "text": text, "error": refusal(text)})
    for item in out:
        print(json.dumps(item))


if __name__ == "__main__":
    main()
