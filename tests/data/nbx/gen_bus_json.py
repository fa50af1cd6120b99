#!/usr/bin/python3
"""Writes bus_json.jsonl: random values as the standard json module writes and
reads them, the oracle of the bus JSON's writer and reader.

Each line is one case:
  value  - the value in a tagged form that needs no number or text
           conversion to read back: {"i": "<decimal>"}, {"f": "<float.hex>"},
           {"s": [code points]}, {"b": bool}, {"n": 0}, {"a": [...]},
           {"o": [[[key code points], value], ...]}
  dumps  - json.dumps(value) (the default settings)
  input  - hex of another text of the same value, as json.loads reads it:
           other separators and white space, non-ASCII left as UTF-8
           (surrogates as their three-byte forms)

Run once; the output is committed. Seeded, so a re-run gives the same file.
"""
import json
import random
import struct
import sys

rng = random.Random(20261217)

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e16, 1e-05, 1e-4, 9999999999999998.0, 1e22,
                  5e-324, 1.7976931348623157e308, float('inf'), float('-inf'), float('nan'),
                  230.0, 0.5, 123456789.125, 2.5e-310]
SPECIAL_INTS = [0, 1, -1, 230, 2**31 - 1, -2**31, 2**53 + 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1]


def rand_float():
    k = rng.random()
    if k < 0.25:
        return rng.choice(SPECIAL_FLOATS)
    if k < 0.5:
        bits = rng.getrandbits(64)
        x = struct.unpack('<d', struct.pack('<Q', bits))[0]
        return x if x == x else 0.25
    if k < 0.75:
        return round(rng.uniform(-1000, 1000), rng.randint(0, 6))
    return rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)


def rand_int():
    k = rng.random()
    if k < 0.3:
        return rng.choice(SPECIAL_INTS)
    if k < 0.6:
        return rng.randint(-1000, 1000)
    return rng.randint(-2**63, 2**64 - 1)


def rand_char():
    k = rng.random()
    if k < 0.5:
        return chr(rng.randint(0x20, 0x7E))
    if k < 0.6:
        return rng.choice('"\\/\b\f\n\r\t\x00\x1f\x7f')
    if k < 0.8:
        return chr(rng.randint(0x80, 0xD7FF))
    if k < 0.9:
        return chr(rng.randint(0x10000, 0x10FFFF))
    if k < 0.95:
        return chr(rng.randint(0xE000, 0xFFFF))
    return chr(rng.randint(0xD800, 0xDFFF))  # a lone surrogate


def rand_str():
    s = ''.join(rand_char() for _ in range(rng.randint(0, 8)))
    # A high surrogate right before a low one would read back as one
    # character; keep such pairs out of the table.
    out = []
    for c in s:
        if out and 0xD800 <= ord(out[-1]) <= 0xDBFF and 0xDC00 <= ord(c) <= 0xDFFF:
            c = 'x'
        out.append(c)
    return ''.join(out)


def rand_value(depth=0):
    k = rng.random()
    if depth < 2 and k < 0.2:
        return [rand_value(depth + 1) for _ in range(rng.randint(0, 5))]
    if depth < 2 and k < 0.4:
        return {rand_str(): rand_value(depth + 1) for _ in range(rng.randint(0, 5))}
    k = rng.random()
    if k < 0.3:
        return rand_int()
    if k < 0.6:
        return rand_float()
    if k < 0.85:
        return rand_str()
    return rng.choice([True, False, None])


def tag(v):
    if v is None:
        return {"n": 0}
    if isinstance(v, bool):
        return {"b": v}
    if isinstance(v, int):
        return {"i": str(v)}
    if isinstance(v, float):
        return {"f": v.hex() if v == v and abs(v) != float('inf') else repr(v)}
    if isinstance(v, str):
        return {"s": [ord(c) for c in v]}
    if isinstance(v, list):
        return {"a": [tag(x) for x in v]}
    return {"o": [[[ord(c) for c in k], tag(x)] for k, x in v.items()]}


def other_text(v):
    seps = rng.choice([(',', ':'), (', ', ': '), (' ,\n', ' :\t'), ('\r\n,', ':  ')])
    text = json.dumps(v, ensure_ascii=rng.random() < 0.5, separators=seps)
    text = rng.choice(['', ' ', '\n\t']) + text + rng.choice(['', ' ', '\r\n'])
    assert json.loads(text) == v or text.count('NaN')
    return text.encode('utf-8', 'surrogatepass').hex()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'bus_json.jsonl'
    with open(out, 'w') as f:
        for _ in range(1000):
            # Message bodies are objects; other values come as members.
            v = rand_value(1) if rng.random() < 0.3 else {rand_str(): rand_value(1) for _ in range(rng.randint(0, 10))}
            f.write(json.dumps({"value": tag(v), "dumps": json.dumps(v), "input": other_text(v)}) + '\n')


if __name__ == '__main__':
    main()
