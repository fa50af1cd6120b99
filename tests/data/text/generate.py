#!/usr/bin/env python3
"""Generates the golden tables of the exact text helpers (float text,
rounding, number parsing, quoted forms, JSON text, the pretty-printer, literal
values) with python3 as an independent oracle. Deterministic: run once and
commit the tables; the unit tests read them and need no python3.

    python3 tests/data/text/generate.py tests/data/text
"""
import ast
import json
import math
import os
import pprint
import random
import struct
import sys

INT64_MIN, INT64_MAX, UINT64_MAX = -(1 << 63), (1 << 63) - 1, (1 << 64) - 1


def bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def text_field(s):
    """A text as a table field: plain when it is UTF-8, else its bytes in hex."""
    if isinstance(s, bytes):
        return {"hex": s.hex()}
    try:
        s.encode("utf-8")
        return s
    except UnicodeEncodeError:
        return {"hex": s.encode("utf-8", "surrogateescape").hex()}


# The tables hold the tool's own text for each refusal. The oracle decides
# whether an input is refused; what the refusal names (the input's quoted
# form, cut as a long input is shown, or the part of a value that cannot be
# held) is found here from the input itself, in the tool's words.
KINDS = {"set": "a set", "bytes": "a byte string", "complex": "a complex number",
         "ellipsis": "an ellipsis (...)", "tuple": "a tuple", "list": "a list", "dict": "a map"}


def refused(s, why, cut=None):
    """A number text the oracle refuses: its quoted form (cut to `cut`
    characters, as a long input is shown) and why."""
    return {"err": "ValueError", "msg": repr(s)[:cut] + why}




class Writer:
    def __init__(self, folder, name):
        self.f = open(os.path.join(folder, name), "w", encoding="ascii")
        self.n = 0

    def row(self, obj):
        self.f.write(json.dumps(obj, ensure_ascii=True) + "\n")
        self.n += 1

    def close(self):
        self.f.close()


def interesting_doubles(rng, n):
    out = [0.0, -0.0, 1.0, -1.0, 0.1, 0.113, 1e-4, 9.999e-5, 1e-5, 1e15, 9999999999999998.0,
           1e16, 1e17, 1.5e16, 123456789012345678.0, 5e-324, 2.2250738585072014e-308,
           1.7976931348623157e308, 2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 63, 2.0 ** 64, 0.3,
           2.675, 1 / 3, 100.0, 1e22, 1e23, 4.35, 0.000123, 1234.5678]
    for e in range(-25, 25):
        out += [10.0 ** e, -(10.0 ** e) * 1.5, 10.0 ** e * 9.999999999999999]
    while len(out) < n:
        k = rng.randrange(6)
        if k == 0:  # any bit pattern
            x = from_bits(rng.getrandbits(64))
            if math.isfinite(x):
                out.append(x)
        elif k == 1:  # short decimals over the whole range
            out.append(float("%de%d" % (rng.randrange(1, 10 ** rng.randrange(1, 8)), rng.randrange(-330, 300))))
        elif k == 2:  # human-scale decimals
            out.append(round(rng.uniform(-1000, 1000), rng.randrange(0, 8)))
        elif k == 3:  # integers
            out.append(float(rng.randrange(-(2 ** rng.randrange(1, 70)), 2 ** rng.randrange(1, 70))))
        elif k == 4:  # subnormals
            out.append(from_bits(rng.getrandbits(52)) * rng.choice((1, -1)))
        else:  # near the form boundaries
            out.append(rng.choice((1e-4, 1e-5, 1e16, 1e15)) * rng.uniform(0.9, 1.1))
    return out


def gen_float_repr(folder, rng):
    w = Writer(folder, "float_repr.jsonl")
    for x in interesting_doubles(rng, 6000):
        w.row([bits(x), repr(x)])
    for x in (math.inf, -math.inf, math.nan):
        w.row([bits(x), repr(x)])
    w.close()


def gen_round(folder, rng):
    w = Writer(folder, "round.jsonl")
    cases = []
    for x, n in ((2.675, 2), (0.125, 2), (0.375, 2), (2.5, 0), (1.5, 0), (-0.5, 0), (0.5, 0),
                 (-0.001, 2), (1234.5, -1), (1250.0, -2), (1350.0, -2), (5e-324, 323), (5e-324, 324),
                 (1e-320, 320), (1.7976931348623157e308, -308), (1.7976931348623157e308, -307),
                 (1e308, -308), (5e307, -308), (4e307, -308), (123.0, 400), (123.0, -400), (-123.0, -400),
                 (123.0, -309), (123.0, -308), (0.0, 3), (-0.0, 3), (15.0, -1), (25.0, -1), (35.0, -1),
                 (-25.0, -1), (0.045, 2), (1.005, 2), (9.995, 2), (2 ** 60 + 0.0, -3),
                 (math.inf, 2), (-math.inf, 0), (math.nan, 1)):
        cases.append((x, n))
    for _ in range(2500):  # exact ties and near ties
        m = rng.randrange(1, 12)
        x = rng.randrange(-10 ** 6, 10 ** 6) / 2 ** m
        cases.append((x, rng.randrange(-3, m + 2)))
    for x in interesting_doubles(rng, 3500):
        cases.append((x, rng.randrange(-20, 25)))
    for x, n in cases:
        try:
            w.row([bits(x), n, bits(round(x, n))])
        except OverflowError:
            # The result does not fit a float: the refusal names the rounding.
            w.row([bits(x), n, {"err": "OverflowError",
                                "msg": "cannot round %r to %d decimal places: the result is too "
                                       "large for a float" % (x, n)}])
    w.close()


SPACES = [" ", "\t", "\n", "\r", "\v", "\f", "\x1c", "\x1f", "\x85", "\xa0", "\u2003", "\u3000", "\u200b"]


def number_text(rng, float_like):
    parts = []
    for _ in range(rng.randrange(0, 3)):
        parts.append(rng.choice(SPACES))
    if rng.random() < 0.4:
        parts.append(rng.choice("+-"))
    if rng.random() < 0.03:
        parts.append(rng.choice("+- "))
    r = rng.random()
    if float_like and r < 0.12:
        word = rng.choice(["inf", "infinity", "nan", "Inf", "INFINITY", "NaN", "infinit", "in", "nana", "infi"])
        parts.append(word)
    elif r < 0.15:
        parts.append(rng.choice(["", "0x10", "0b1", "0o7", "abc", "1a", "--1", "1-", ".", "e5", "1e",
                                 "1e+", "_", "1 2", "\x00", "1\x00", "\u0661", "1.5", "١٢", "1,0"]))
    else:
        def digits():
            s = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 25 if rng.random() < 0.2 else 6)))
            if rng.random() < 0.3:
                i = rng.randrange(0, len(s) + 1)
                s = s[:i] + rng.choice(["_", "__"]) + s[i:]
            return s
        s = digits() if rng.random() < 0.9 else ""
        if float_like or rng.random() < 0.05:
            if rng.random() < 0.5:
                s += "." + (digits() if rng.random() < 0.8 else "")
            if rng.random() < 0.4:
                s += rng.choice("eE") + rng.choice(["", "+", "-"]) + (
                    digits() if rng.random() < 0.9 else "") + ("" if rng.random() < 0.9 else rng.choice(["0" * 3, "999"]))
        parts.append(s)
    for _ in range(rng.randrange(0, 3)):
        parts.append(rng.choice(SPACES))
    return "".join(parts)


def gen_parse(folder, rng):
    w = Writer(folder, "parse_int.jsonl")
    extra = ["9223372036854775807", "-9223372036854775808", "9223372036854775808",
             "-9223372036854775809", "99999999999999999999", "010", "1_0", "0_0", " -0 ", "x" * 300,
             "1" * 300 + "x", "\u00e9" * 250]
    for s in extra + [number_text(rng, False) for _ in range(900)]:
        try:
            v = int(s)
            if INT64_MIN <= v <= INT64_MAX:
                w.row([text_field(s), str(v)])
            else:  # the helper refuses what does not fit 64 bits
                w.row([text_field(s), {"err": "ValueError", "msg": "integer out of range: " + repr(s)[:200]}])
        except ValueError:
            w.row([text_field(s), refused(s, " is not a decimal integer", 200)])
    w.close()
    w = Writer(folder, "parse_float.jsonl")
    extra = ["1e400", "-1e400", "1e-400", "-1e-400", "0e999999999999999999999", "1e999999999999999999999",
             "1" * 400, "0." + "0" * 400 + "1", "2.4703282292062328e-324", "2.4703282292062327e-324",
             "1.7976931348623158e308", "1.7976931348623159e308", "1.", ".5", "-.5e-3", "+1_0.0_1e1_0",
             "1_.5", "1._5", "1_e5", "1e_5", "nan(1)", "0x1p3", "1.5f", "in_f", "-nan", "+inf"]
    for s in extra + [number_text(rng, True) for _ in range(1500)]:
        try:
            w.row([text_field(s), bits(float(s))])
        except ValueError:
            w.row([text_field(s), refused(s, " is not a decimal number")])
    w.close()


def random_char(rng):
    k = rng.randrange(12)
    if k < 5:
        return chr(rng.randrange(0x20, 0x7f))
    if k == 5:
        return rng.choice("'\"\\\t\n\r\x00\x1b\x7f")
    if k == 6:
        return chr(rng.randrange(0x80, 0x100))
    if k == 7:
        return chr(rng.randrange(0x100, 0x3000))
    if k == 8:
        return chr(rng.randrange(0x3000, 0x10000))
    if k == 9:
        return chr(rng.randrange(0x10000, 0x110000))
    if k == 10:
        return chr(rng.choice((0xad, 0x200b, 0x2028, 0xfeff, 0xe000, 0xfff0, 0x378, 0xe0001, 0x10ffff,
                               0x1f600, 0x20ac, 0xa0, 0x3000)))
    return chr(rng.randrange(0xd800, 0xe000))  # a lone surrogate


def random_text(rng, n):
    return "".join(random_char(rng) for _ in range(n))


def gen_quoted(folder, rng):
    w = Writer(folder, "quoted.jsonl")
    fixed = ["", "'", '"', "'\"", "it's", 'say "x"', "\\", "a\tb\nc\rd", "\x00\x7f\x80\x9f\xa0\xad",
             "\u2028\ufeff\U0001f600\U000e0001\U0010ffff"]
    for s in fixed + [random_text(rng, rng.randrange(0, 12)) for _ in range(800)]:
        w.row([{"hex": s.encode("utf-8", "surrogatepass").hex()}, repr(s)])
    # Bytes that are not UTF-8 show as escaped surrogates.
    bad = [b"\xff", b"\x80abc", b"a\xc0\xafb", b"\xe2\x82A", b"\xf0\x9f\x98", b"\xe0\x80\x80", b"\xf5\x80",
           b"caf\xe9", b"\xf4\x90\x80\x80", b"'\xfe\""]
    for b in bad:
        w.row([{"hex": b.hex()}, repr(b.decode("utf-8", "surrogateescape"))])
    w.close()
    w = Writer(folder, "bytes_repr.jsonl")
    for b in [b"", b"'", b'"', b"'\"", b"\\", bytes(range(256))] + [
            bytes(rng.choice((rng.randrange(256), rng.randrange(0x20, 0x7f), 39, 34)) for _ in range(rng.randrange(12)))
            for _ in range(300)]:
        w.row([b.hex(), repr(b)])
    w.close()


def random_scalar(rng, texts_long=False):
    k = rng.randrange(8)
    if k == 0:
        return rng.choice((True, False, None))
    if k == 1:
        return rng.choice((rng.randrange(-1000, 1000), rng.randrange(INT64_MIN, INT64_MAX + 1),
                           rng.randrange(0, UINT64_MAX + 1), INT64_MIN, INT64_MAX, UINT64_MAX, 0))
    if k == 2:
        return rng.choice(interesting_doubles(rng, 0) + [round(rng.uniform(-1e4, 1e4), rng.randrange(6))])
    if k == 3 and texts_long:
        words = [random_word(rng) for _ in range(rng.randrange(1, 30))]
        return "".join(w + rng.choice([" ", " ", "  ", "\n", "\t", ", "]) for w in words)
    if k in (3, 4):
        return random_word(rng)
    return random_text(rng, rng.randrange(0, 10)).encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def random_word(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyz_0123456789'\"é€😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 14)))


def random_value(rng, depth, texts_long=False, max_items=6):
    if depth <= 0 or rng.random() < 0.35:
        return random_scalar(rng, texts_long)
    n = rng.randrange(0, max_items)
    if rng.random() < 0.5:
        return [random_value(rng, depth - 1, texts_long, max_items) for _ in range(n)]
    d = {}
    for _ in range(n):
        key = random_word(rng) if rng.random() < 0.9 else random_scalar(rng)
        if isinstance(key, str):
            d[key] = random_value(rng, depth - 1, texts_long, max_items)
    return d


def gen_json(folder, rng):
    w = Writer(folder, "json_dumps.jsonl")
    for _ in range(300):
        v = random_value(rng, 4)
        # The input is written in another layout so the test is no echo.
        w.row([json.dumps(v, ensure_ascii=False, indent=1), json.dumps(v)])
    w.close()


def sized_list(rng, length):
    """A flat list of small items whose one-line form is `length` characters."""
    items, cur = [], 2
    while length - cur > 8:
        x = rng.randrange(1000, 9999)
        items.append(x)
        cur += len(repr(x)) + (2 if len(items) > 1 else 0)
    rest = length - cur - (2 if items else 0) - 2  # quotes of the filler text
    if rest >= 0:
        items.append("x" * rest)
    return items


def gen_pformat(folder, rng):
    w = Writer(folder, "pformat.jsonl")
    cases = []
    # Around the width: one-line forms of 78..82 characters, alone and nested.
    for length in range(76, 84):
        lst = sized_list(rng, length)
        cases += [(lst, 80), ({"k": lst}, 80), ([lst], 80), ({"a": 1, "z": lst}, 80), ([lst, 1], 80),
                  ({"k": {"kk": lst}}, 80)]
        cases.append(("w " * ((length - 2) // 2), 80))
        cases.append(({"key": "word " * ((length - 9) // 5)}, 80))
    for _ in range(350):
        width = rng.choice((80, 80, 80, 40, 20, 120))
        cases.append((random_value(rng, rng.randrange(1, 5), texts_long=True, max_items=7), width))
    for _ in range(20):
        cases.append((random_value(rng, 2, max_items=3), 1))
    for _ in range(100):
        cases.append((random_scalar(rng, texts_long=True), rng.choice((80, 30))))
    for v, width in cases:
        inp = json.dumps(v, ensure_ascii=False)
        if json.loads(inp) != v:
            continue
        w.row([inp, width, pprint.pformat(v, width=width)])
    w.close()


LITERAL_CASES = [
    # The forms of the configuration values.
    "5", "-12", "0x1F", "0o17", "0b101", "2.5", "1e3", "True", "False", "None", "'abc'", '"abc"',
    "[1, 2]", "(1, 2)", "{'k': 1}", "abc", "true", "007", "", "'abc", "[1, abc]", "0x10", " 5", "\t 5",
    "5 ", "x=1", "a.b", "1.2.3", "02:00:00:00:00:01", "2199023255553",
    # Integers.
    "0", "00", "0_0", "0_7", "1_000", "1__0", "1_", "_1", "0x_1f", "0x", "0b", "0b102", "0o8", "0X1f",
    "-0", "+5", "- 5", "+ 5", "-(5)", "(-5)", "--5", "-+5", "9223372036854775807", "-9223372036854775808",
    "18446744073709551615", "0xFFFFFFFFFFFFFFFF", "-0x8000000000000000", "1if 1 else 2", "1ex", "1e", "1e+",
    "1j", "5 5", "18446744073709551616", "-9223372036854775809", "{18446744073709551616: 1}",
    "0x10000000000000000",
    # Floats.
    "1.", ".5", "1.e5", "1.5e-3", "1E+5", "07.5", "09e1", "1_0.5_5e1_0", "1e400", "-1e400", "1e-400", "-0.0",
    "[1e400]", "{1e400: 1}", "1e1_0", "1._5", "1.5_",
    # Complex numbers, sets, byte strings, ellipsis.
    "1+2j", "-1+2j", "1-2j", "1+-2j", "1+2", "1-2", "2j", "-5j", "07j", "(1+2j)+3j", "1+2j+3", "1 \\\n + 2j",
    "set()", "set( )", "set(())", "set([1])", "{1, 2}", "{1,}", "b'x'", 'b"x"', r"rb'\x'", "Br'a'", "...",
    "[1, {2}]", "{(1, 2): 3}", "{b'k': 1}", "{1j: 2}", "{...: 1}", "{1: 1+0j}", "{1: 'a', 1+0j: 'b'}",
    # Texts.
    "'a' 'b'", "u'a' 'b'", "b'a' 'b'", "f'x'", "'a' f'b'", "F'{1}'", r"r'a\b'", r"R'a\nb'", r"'\n\t\x41'",
    r"'\x4'", r"'\u00e9'", r"'\U0001F600'", r"'\U00110000'", r"'\ud800'", r"'\ud83d\ude00'",
    r"'\777'", r"'\0'", r"'\q'", "'\\\n'", "'a\nb'", "'''a\nb'''", '"""a\r\nb"""', "'''a'''", "''''",
    r"'it\'s'", "\"it's\"", "'\u00e9'", "b'\u00e9'", r"'\a\b\f\v\r'", "ur'x'", "'abc'  # note",
    r"r'\''", r"r'\'", "'\\", "'a' 'b' 'c'", "('a'\n 'b')",
    # Containers.
    "[]", "()", "{}", "(1)", "(1,)", "1,", "1, 2", "(,)", "[,]", "[1,]", "[1,,]", "{1:2,}", "{1: 2, 3}",
    "{1: 'a', True: 'b'}", "{1: 2, 1.0: 3}", "{-0.0: 1, 0: 2, False: 3}", "{True: 1, 'a': 2}",
    "{None: 1}", "{1.5: 2}", "{1e16: 0}", "{[1]: 2}", "{(1, [2]): 3}", "{1, [2]}", "{[2], f'x'}",
    "[{[1]: 2}, f'x']", "[f'x', {[1]: 2}]", "{1: {}}[1]", "[1][0]", "(1, (2, (3,)))", "[1, [2, [3]]]",
    "{'a': {'b': {'c': [1, (2, 3), None]}}}", "[\n1,\n2\n]", "[1, # one\n 2]", "{'k': -1, 'j': +2.5}",
    "{**{}}", "[*a]", "x", "\u00e9", "'\u00e9'", "None,", "True False", "{'a': 1, 'a': 2}",
    # Lines and blanks.
    "\f5", " \f5", "\n5", "\n 5", "5 # c", "# c", "5\n\n", "5\n6", "5\n  ", "5\r\n", "5\x00", "5;",
    "\\\n5", "5 \\", "[1,\r\n2]", "5\v", "5\n\f", "5\n  # c", "\n  ", "5\n\t", "[1,\n  ]\n  ",
    # Nesting.
    "[" * 200 + "]" * 200, "[" * 201 + "]" * 201, "(" * 200 + "1" + ")" * 200, "{'a': " * 199 + "1" + "}" * 199,
    "-" * 300 + "5", "1" + "+1" * 300,
]


def random_literal_source(rng, depth):
    """Random source text for a literal-like value, with the usual spellings."""
    k = rng.randrange(14 if depth > 0 else 9)
    if k == 0:
        v = rng.choice((0, 1, 7, 255, rng.randrange(-10 ** 6, 10 ** 6), rng.randrange(0, 1 << 63)))
        form = rng.randrange(6)
        if form == 0 and v >= 0:
            return hex(v)
        if form == 1 and v >= 0:
            return oct(v)
        if form == 2 and v >= 0:
            return bin(v)
        if form == 3 and abs(v) >= 1000:
            return "{:_}".format(v)
        return str(v)
    if k == 1:
        x = rng.choice(interesting_doubles(rng, 0)[:40] + [rng.uniform(-1e6, 1e6)])
        return rng.choice((repr(x), "%e" % x, "%.3f" % x, "%g" % x))
    if k == 2:
        return rng.choice(("True", "False", "None"))
    if k in (3, 4):
        pieces = ["a", "b", " ", "'", '"', r"\n", r"\t", r"\x41", r"\u00e9", "\u00e9", "\\\\", r"\'", r'\"',
                  r"\101", "z", r"\U0001f600", "\u20ac", "\U0001f600"]
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 6)))
        quote = rng.choice(("'", '"', "'''", '"""'))
        if quote in ("'", '"'):
            text = text.replace(quote, "\\" + quote)
        prefix = rng.choice(("", "", "", "u", "r", "R", "b", "f"))
        return prefix + quote + text + quote
    if k == 5:
        return rng.choice(("abc", "x", "set", "inf", "nan", "true", "none", "-", "1e", "'", "[", "}", "1.2.3",
                           "0x", "1__2", "007", "j", "2j", "1+2j", "b'x'", "...", "set()", "{1, 2}"))
    if k == 6:
        return rng.choice(("-", "+", "- ", "--")) + random_literal_source(rng, 0)
    if k in (7, 8):
        return random_literal_source(rng, 0)
    n = rng.randrange(0, 5)
    items = [random_literal_source(rng, depth - 1) for _ in range(n)]
    sep = rng.choice((", ", ",", " , ", ",\n"))
    trail = "," if (n and rng.random() < 0.2) else ""
    if k in (9, 10):
        return "[" + sep.join(items) + trail + "]"
    if k == 11:
        if n == 1 and rng.random() < 0.7:
            trail = ","
        return "(" + sep.join(items) + trail + ")"
    keys = [random_literal_source(rng, 0) if rng.random() < 0.3 else repr(random_word(rng)) for _ in range(n)]
    if k == 12 or not n:
        return "{" + sep.join("%s: %s" % (a, b) for a, b in zip(keys, items)) + trail + "}"
    return "{" + sep.join(items) + trail + "}"


def mutate(rng, s):
    if not s or rng.random() < 0.6:
        return s
    i = rng.randrange(len(s))
    op = rng.randrange(3)
    if op == 0:
        return s[:i] + s[i + 1:]
    if op == 1:
        return s[:i] + rng.choice("[](){},:'\" 1a_.-+j#\\") + s[i:]
    return s[:i] + s[i] + s[i:]


LITERAL_TOO_LARGE = "JSON cannot hold a number beyond 1.7976931348623157e+308 in size"


def unwritable(v):
    """The refusal of the first part of `v` that JSON cannot hold, in the
    order the JSON text is written (a map's key before its value), or None.
    The oracle's writer decides whether a value is refused; which part and
    why is found here from the value itself."""
    def kind(x):
        return KINDS[type(x).__name__]

    def scalar(x):
        if isinstance(x, float) and not math.isfinite(x):
            # A literal too large for a double reads as infinity.
            return {"err": "ValueError", "msg": LITERAL_TOO_LARGE}
        if x is None or isinstance(x, (str, int, float)):
            return None
        return {"err": "TypeError", "msg": "JSON cannot hold " + kind(x)}

    if isinstance(v, (list, tuple)):
        for x in v:
            r = unwritable(x)
            if r:
                return r
        return None
    if isinstance(v, dict):
        for k, x in v.items():
            if k is not None and not isinstance(k, (str, int, float)):
                return {"err": "TypeError",
                        "msg": "a map key must be a text, a number, a truth value or None, not "
                               + kind(k)}
            r = scalar(k) or unwritable(x)
            if r:
                return r
        return None
    return scalar(v)


def unhashable(s):
    """The refusal of a literal that puts a map, a list or a set where a
    key or a set member must be: the first such value in the order the
    literal is built (a container's parts before the container, a key and
    its value before the key goes in), or None."""
    def hashable(v):
        try:
            hash(v)
            return True
        except TypeError:
            return False

    def culprit(v):
        # A tuple is hashed member by member: its first unhashable member is
        # the one refused.
        if isinstance(v, tuple):
            return culprit(next(x for x in v if not hashable(x)))
        return v

    def kind(node):
        v = ast.literal_eval(node)
        if hashable(v):
            return None
        return KINDS[type(culprit(v)).__name__] + " cannot be a key of a map or a member of a set"

    def first(node):
        if isinstance(node, ast.Expression):
            return first(node.body)
        if isinstance(node, (ast.List, ast.Tuple)):
            return next((r for r in map(first, node.elts) if r), None)
        if isinstance(node, ast.Set):
            for e in node.elts:
                r = first(e) or kind(e)
                if r:
                    return r
        if isinstance(node, ast.Dict):
            for k, v in zip(node.keys, node.values):
                r = first(k) or first(v) or kind(k)
                if r:
                    return r
        return None

    why = first(ast.parse(s.lstrip(" \t"), mode="eval"))
    return {"err": "TypeError", "msg": why} if why else None


def literal_outcome(s):
    try:
        v = ast.literal_eval(s)
    except SyntaxError as e:
        if "too many nested parentheses" in str(e):
            return {"err": "ValueError"}  # refused rather than kept as text
        return "text"
    except ValueError:
        return "text"
    except TypeError:
        refusal = unhashable(s)
        if refusal is None:
            raise
        return refusal

    def big(x):
        if isinstance(x, bool):
            return False
        if isinstance(x, int):
            return not INT64_MIN <= x <= UINT64_MAX
        if isinstance(x, (list, tuple)):
            return any(big(i) for i in x)
        if isinstance(x, dict):
            return any(big(a) or big(b) for a, b in x.items())
        return False
    try:
        out = json.dumps(v, allow_nan=False)
    except (TypeError, ValueError):
        refusal = unwritable(v)
        if refusal is None:
            raise
        return refusal
    if big(v):
        return {"err": "ValueError"}  # integers beyond 64 bits are refused
    if json.dumps(json.loads(out)) != out:
        return None  # the text would hold one key twice: not a table case
    return {"json": out}


def gen_literal(folder, rng):
    w = Writer(folder, "literal.jsonl")
    cases = list(LITERAL_CASES)
    for _ in range(1500):
        cases.append(mutate(rng, random_literal_source(rng, rng.randrange(0, 4))))
    seen = set()
    for s in cases:
        if s in seen or "\\N" in s:  # named characters are not read as literals
            continue
        seen.add(s)
        out = literal_outcome(s)
        if out is not None:
            w.row([s, out])
    w.close()


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rng = random.Random(20261217)
    gen_float_repr(folder, rng)
    gen_round(folder, rng)
    gen_parse(folder, rng)
    gen_quoted(folder, rng)
    gen_json(folder, rng)
    gen_pformat(folder, rng)
    gen_literal(folder, rng)


if __name__ == "__main__":
    main()
