#!/usr/bin/env python3
"""Writes tests/data/ini/golden.json: INI inputs and what an independent INI
reader, the oracle (python3's configparser, strict, extended interpolation),
makes of them, in ini_driver's output form.

Each case has an input (a list of parts, each "text" (bytes as code points
0-255) or "repeat" of a text "count" times; "missing" for a path that does
not exist; "directory" for a folder), an optional defaults map given as JSON
text (kept verbatim so that number forms survive), and the expected output.

Run once with python3 (C.UTF-8 locale) when a case is added:
    LC_ALL=C.UTF-8 python3 tests/data/ini/make_golden.py
"""
import configparser
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BLOCK = 8192


def T(s):
    """A text part: str (encoded as UTF-8) or bytes."""
    if isinstance(s, str):
        s = s.encode("utf-8")
    return {"text": s.decode("latin-1")}


def R(s, count):
    if isinstance(s, str):
        s = s.encode("utf-8")
    return {"repeat": s.decode("latin-1"), "count": count}


CASES = []
GROUP = ["dialect"]


def group(name):
    GROUP[0] = name


def case(name, *parts, defaults=None, special=None):
    CASES.append({"name": name, "group": GROUP[0], "parts": list(parts), "defaults": defaults,
                  "special": special})


# --- the dialect -----------------------------------------------------------------
case("contract_example", T("[DEFAULT]\nbase = /srv\n[app]\nDir = ${base}/app\nbad = ${nosuch}\nlist =\n    one\n    two\n"))
case("comments", T("# top\n; top too\n[s]\n  # indented comment\na = 1 ; not a comment\nb = 2 # neither\n;c = 3\n#d = 4\n"))
case("delimiters", T("[s]\na = 1\nb: 2\nc=3=4\nd:5=6\ne = x : y\nf =\ng:\nh = \t  spaced  \t\nkey with blanks = v\n"))
case("key_case", T("[s]\nKey = 1\nMIXED_Case_Key = 2\n[T]\nk = 3\n"))
case("duplicate_key", T("[s]\nkey = 1\nKEY = 2\n"))
case("duplicate_key_other_delimiter", T("[s]\nkey = 1\nkey: 2\n"))
case("duplicate_section", T("[a]\nx = 1\n[b]\n[a]\ny = 2\n"))
case("same_key_two_sections", T("[a]\nx = 1\n[b]\nx = 2\n"))
case("repeated_default", T("[DEFAULT]\nx = 1\n[a]\ny = 2\n[DEFAULT]\nz = 3\n"))
case("repeated_default_duplicate_key", T("[DEFAULT]\nx = 1\n[DEFAULT]\nX = 2\n"))
case("default_lower_case_is_a_section", T("[default]\nx = 1\n[DEFAULT]\ny = 2\n"))
case("entry_before_header", T("x = 1\n[a]\n"))
case("garbage_before_header", T("garbage\n[a]\n"))
case("comment_and_blank_before_header", T("\n# c\n\n[a]\nx = 1\n"))
case("parse_errors_collected", T("[a]\nx = 1\nno delimiter here\n[b]\nanother bad line\ny = 2\n"))
case("parse_error_then_duplicate", T("[a]\nbad line\nx = 1\nx = 2\n"))
case("empty_key", T("[a]\n= value\n"))
case("empty_key_twice", T("[a]\n= 1\n: 2\n"))
case("empty_key_then_continuation", T("[a]\nk = 1\n= v\n  more\n"))
case("empty_file", T(""))
case("only_blanks", T("\n\n   \n\t\n"))
case("header_only", T("[a]"))
case("no_final_newline", T("[a]\nx = 1"))
group("values")
case("multiline", T("[a]\nk = first\n  second\n    third\n  fourth\nnext = 1\n"))
case("multiline_empty_first", T("[a]\nk =\n  one\n  two\n"))
case("multiline_blank_lines_inside", T("[a]\nk = one\n\n  two\n\n\n  three\n\n\nnext = 1\n"))
case("multiline_trailing_blanks", T("[a]\nk = one\n  two\n\n\n\n"))
case("multiline_comment_inside", T("[a]\nk = one\n# comment\n  two\n  ; indented comment\n  three\n"))
case("multiline_only_blanks", T("[a]\nk =\n\n\n[b]\n"))
case("continuation_of_default_key", T("[DEFAULT]\nk = 1\n  2\n[a]\n"))
case("key_indented_deeper_is_continuation", T("[a]\nx = 1\n  y = 2\nz = 3\n"))
case("indented_keys_same_level", T("[a]\n  x = 1\n  y = 2\n    z = 3\n"))
case("indented_header_after_header", T("[a]\n  [b]\nx = 1\n"))
case("indented_header_after_key_is_continuation", T("[a]\nx = 1\n  [b]\ny = 2\n"))
case("header_after_key_same_indent", T("[a]\n  x = 1\n  [b]\n  y = 2\n"))
case("parse_error_resets_indent", T("[a]\n  k = 1\nbad\n  more\n"))
case("header_forms", T("[ spaced name ]\na = 1\n[x[y]z]\nb = 2\n[q] trailing text\nc = 3\n[r]]\nd = 4\n[s] = [t]\ne = 5\n"))
case("empty_brackets", T("[a]\n[]\n"))
case("empty_brackets_before_header", T("[]\n[a]\n"))
case("bracket_only_close", T("[a]\n[]]\nx = 1\n"))
case("header_with_delimiter", T("[a=b]\nx = 1\n[c:d]\ny = 2\n"))
case("semicolon_in_value", T("[ccs]\nccs_ifname = eth1 ; the modem's interface\nother = a;b\n"))
case("hash_in_value", T("[a]\ncolor = #ff0000\nx = 1 #2\n"))
case("value_with_nul", T(b"[a]\nx = a\x00b\n"))
case("key_unicode_case", T("[a]\n\u00c4\u00d6 = 1\n\u0130 = 2\n\u03a3\u0391\u03a3 = 3\n\u1e9e = 4\n"))
case("key_final_sigma_lookup", T("[a]\n\u039f\u0394\u039f\u03a3 = 1\nref = ${\u03bf\u03b4\u03bf\u03c2}\nref2 = ${\u039f\u0394\u039f\u03a3}\n"))
case("unicode_whitespace_strip", T("[a]\n\u00a0x\u00a0=\u3000v\u3000\ny = \x1c v \x1f\n"))
case("unicode_indent_counts_characters", T("[a]\n\u3000k = 1\n  two\n"))
case("unicode_indent_three_chars", T("[a]\n   k = 1\n\u3000\u3000next = 2\n"))
case("vertical_tab_form_feed", T("[a]\nx = 1\x0b\n\x0cy = 2\n"))
case("section_name_case_kept", T("[CCS]\nx = 1\n[ccs]\ny = 2\n"))

# --- line ends and encoding ----------------------------------------------------------
group("encoding")
case("crlf", T("[a]\r\nx = 1\r\nk =\r\n  one\r\n  two\r\n"))
case("lone_cr", T("[a]\rx = 1\rk =\r  one\r  two\r"))
case("mixed_line_ends", T("[a]\r\nx = 1\ry = 2\nk = a\r\n  b\r\r  c\n"))
case("cr_inside_line_splits", T("[a]\nx = 1\ry = 2\n"))
case("bom", T(b"\xef\xbb\xbf[a]\nx = 1\n"))
case("bom_then_comment", T(b"\xef\xbb\xbf# comment\n[a]\n"))
case("bom_in_value", T(b"[a]\nx = \xef\xbb\xbfv\n"))
case("invalid_byte", T(b"[a]\nx = \xff\n"))
case("invalid_continuation", T(b"[a]\nx = \xe2\x28\xa1\n"))
case("surrogate_bytes", T(b"[a]\nx = \xed\xa0\x80\n"))
case("overlong", T(b"[a]\nx = \xc0\x80\n"))
case("latin1_text", T(b"[a]\nname = caf\xe9\n"))
case("truncated_at_eof", T(b"[a]\nx = 1\ny = \xe2\x82"))
case("truncated_at_eof_after_duplicate", T(b"[a]\n[a]\ny = \xe2\x82"))
case("truncated_at_eof_after_parse_error", T(b"[a]\nbad\ny = \xe2\x82"))
case("invalid_first_block_after_duplicate", T(b"[a]\n[a]\nx = \xff\n"))
pad = "# " + "p" * 77 + "\n"  # 80 bytes
case("invalid_later_block_after_duplicate", T("[a]\n[a]\n"), R(pad, 120), T(b"x = \xff\n"))
case("invalid_later_block_after_missing_header", T("x = 1\n"), R(pad, 120), T(b"[a]\ny = \xff\n"))
case("invalid_later_block_after_parse_error", T("[a]\nbad\n"), R(pad, 120), T(b"y = \xff\n"))
# A duplicate on the line that ends exactly at the end of the first block.
head = "[a]\n"
dup = "[a]\n"
fill = BLOCK - len(head) - len(dup)
case("duplicate_ends_at_block_end", T(head), R("#", fill - 1), T("\n" + dup), T(b"x = \xff\n"))
case("duplicate_ends_after_block_end", T(head), R("#", fill), T("\n" + dup), T(b"x = \xff\n"))
case("duplicate_cr_at_block_end", T(head), R("#", fill - 1), T("\n[a]\r"), T(b"x = \xff\n"))
case("duplicate_crlf_split_by_block", T(head), R("#", fill - 1), T("\n[a]\r\n"), T(b"x = \xff\n"))
case("duplicate_cr_before_block_end", T(head), R("#", fill - 2), T("\n[a]\r"), T(b"\nx = \xff\n"))
case("invalid_sequence_split_by_block", T("[a]\n[a]\n"), R("#", BLOCK - 9), T(b"\xe2\x28\n"))
case("invalid_start_at_block_start", T("[a]\n[a]\n"), R("#", BLOCK - 9), T(b"\n\xff\n"))

# --- interpolation -------------------------------------------------------------------
group("interpolation")
case("interpolation_basic", T("[DEFAULT]\nbase = /srv\n[a]\nx = ${base}/x\ny = ${x}/y\nz = ${b:w}\nd = ${DEFAULT:base}\nq = ${Base}\n[b]\nw = ${base}-w\n"))
case("interpolation_other_section_resolves_there", T("[a]\nv = a-v\nref = ${b:r}\n[b]\nv = b-v\nr = ${v}\n"))
case("interpolation_dollars", T("[a]\nprice = $$5\nthree = $$$$$$\nref = ${p}\np = 1$$\nmixed = $${p}\n"))
case("interpolation_missing_key", T("[a]\nx = ${nosuch}\ny = ${nosec:x}\nz = ${b:nosuch}\nok = 1\n[b]\n"))
case("interpolation_syntax_errors", T("[a]\nlone = $x\nend = a$\nunclosed = ${abc\nempty = ${}\ncolons = ${a:b:c}\nbrace = ${a{b}\n"))
case("interpolation_error_order", T("[a]\nx = ${nosuch} $bad\ny = $bad ${nosuch}\n"))
case("interpolation_self_reference", T("[a]\nx = ${x}\n"))
case("interpolation_depth_10_ok", T("[a]\nk1 = ${k2}\nk2 = ${k3}\nk3 = ${k4}\nk4 = ${k5}\nk5 = ${k6}\nk6 = ${k7}\nk7 = ${k8}\nk8 = ${k9}\nk9 = ${k10}\nk10 = end\n"))
case("interpolation_depth_11_error", T("[a]\nk1 = ${k2}\nk2 = ${k3}\nk3 = ${k4}\nk4 = ${k5}\nk5 = ${k6}\nk6 = ${k7}\nk7 = ${k8}\nk8 = ${k9}\nk9 = ${k10}\nk10 = ${k11}\nk11 = end\n"))
case("interpolation_depth_dollar_at_level_11", T("[a]\nk1 = ${k2}\nk2 = ${k3}\nk3 = ${k4}\nk4 = ${k5}\nk5 = ${k6}\nk6 = ${k7}\nk7 = ${k8}\nk8 = ${k9}\nk9 = ${k10}\nk10 = ${k11}\nk11 = $$\n"))
case("interpolation_default_sees_only_defaults", T("[DEFAULT]\nd = ${s}\n[a]\ns = from-a\n"))
case("interpolation_default_section_named", T("[DEFAULT]\nx = dx\n[a]\nx = ax\nr = ${DEFAULT:x}\nr2 = ${a:x}\n"))
case("interpolation_bad_value_other_key_fine", T("[a]\nbad = ${nosuch}\nref = ${bad}\ngood = 1\n"))
case("interpolation_multiline", T("[a]\nx = one\n  two\ny = <${x}>\n"))
case("interpolation_section_name_with_colon_is_split", T("[a:b]\nk = 1\n[c]\nr = ${a:b:k}\n"))
case("interpolation_empty_section_part", T("[a]\nr = ${:k}\nk = 1\n"))
case("interpolation_nested_braces", T("[a]\nr = ${${x}}\nx = 1\n"))
case("interpolation_across_lines_of_value", T("[a]\nr = ${x\n  }\nx = 1\n"))
case("dollar_in_key_and_header", T("[$sec]\n$k = v\n"))

# --- defaults map ----------------------------------------------------------------------
group("defaults")
PEV = json.dumps({
    "ccs": {"ccs_ifname": "eth1", "pwm_meas_noise_detector_voltage_good_range_offset_A": 0.113,
            "enabled": True, "disabled": False, "count": 2000, "neg": -7},
    "hardware": {"version": "", "dig_in1": "Not_Connected"},
    "DEFAULT": {"base": "/srv"},
})
case("defaults_only_missing_file", special="missing", defaults=PEV)
case("defaults_then_file_overrides", T("[ccs]\nCCS_IFNAME = eth2\nnew = 1\n[extra]\nx = ${ccs:ccs_ifname}\n"), defaults=PEV)
case("defaults_then_file_repeats_section", T("[ccs]\ncount = 1\n[hardware]\nversion = v\n[DEFAULT]\nbase = /opt\n"), defaults=PEV)
case("defaults_then_file_duplicate", T("[ccs]\ncount = 1\ncount = 2\n"), defaults=PEV)
case("defaults_then_file_error", T("bad\n"), defaults=PEV)
case("defaults_numbers", T(""), defaults='{"n": {"a": 0.113, "b": 0.5, "c": 1.0, "d": -0.0, "e": 0.30000000000000004, '
     '"f": 123456789012345.0, "g": 1e-05, "h": 1e-07, "i": 1e16, "j": 1.5e16, "k": 0.0001, "l": 9999999999999998.0, '
     '"m": 1e22, "o": 5e-324, "p": 1.7976931348623157e308, "q": 2000, "r": -7, "s": 12345678901234567890, '
     '"t": 0, "u": -0, "v": 1E5, "w": 100, "x": 123456789012345678901234567890, "y": -9223372036854775809, '
     '"z": 2.5e-5}}')
case("defaults_texts", T(""), defaults='{"t": {"empty": "", "dollars": "$$5", "ref": "${other}", "other": "o", '
     '"sec": "${t:other}", "unicode": "caf\\u00e9 \\u2603", "nl": "a\\nb", "nul": "a\\u0000b", "Upper": "U"}}')
case("defaults_default_section", T("[a]\nx = ${d}\n"), defaults='{"DEFAULT": {"d": "dv"}, "b": {}}')
case("defaults_duplicate_key_after_folding", T(""), defaults='{"s": {"Key": 1, "KEY": 2}}')
case("defaults_null_value", T(""), defaults='{"s": {"k": null}}')
case("defaults_dollar_rule", T(""), defaults='{"s": {"k": "$x"}}')
case("defaults_dollar_rule_unclosed", T(""), defaults='{"s": {"k": "${x"}}')
case("defaults_empty_section_name", T(""), defaults='{"": {"k": "v"}, "a": {"j": "w"}}')
case("defaults_key_with_colon_file_reference", T("[a]\nr = ${s:k}\n"), defaults='{"s": {"k": "v"}}')

# --- paths ---------------------------------------------------------------------------
group("paths")
case("missing_file", special="missing")
case("directory", special="directory")


def build_input(parts):
    data = b""
    for p in parts:
        if "text" in p:
            data += p["text"].encode("latin-1")
        else:
            data += p["repeat"].encode("latin-1") * p["count"]
    return data


def oracle(path, defaults_path):
    cp = configparser.ConfigParser(strict=True, interpolation=configparser.ExtendedInterpolation())
    try:
        if defaults_path is not None:
            with open(defaults_path, encoding="utf-8") as f:
                cp.read_dict(json.load(f))
        cp.read(path)
    except Exception as e:  # every loading failure is reported by its kind
        return {"error": type(e).__name__}
    out = {"sections": cp.sections(),
           "defaults": dict(cp._defaults),
           "raw": {s: dict(cp._sections[s]) for s in cp.sections()}}
    values = {}
    for name in ["DEFAULT"] + cp.sections():
        view = cp[name]
        d = {}
        for k in view:
            try:
                d[k] = view[k]
            except configparser.InterpolationError as e:
                d[k] = {"error": type(e).__name__}
        values[name] = d
    out["values"] = values
    return out


def main():
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for c in CASES:
            defaults_path = None
            if c["defaults"] is not None:
                defaults_path = os.path.join(tmp, c["name"] + ".json")
                with open(defaults_path, "w", encoding="utf-8") as f:
                    f.write(c["defaults"])
            path = os.path.join(tmp, c["name"] + ".ini")
            if c["special"] == "directory":
                os.mkdir(path)
            elif c["special"] != "missing":
                with open(path, "wb") as f:
                    f.write(build_input(c["parts"]))
            results.append({"name": c["name"], "group": c["group"], "input": c["parts"], "special": c["special"],
                            "defaults": c["defaults"], "expected": oracle(path, defaults_path)})
    with open(os.path.join(HERE, "golden.json"), "w", encoding="ascii") as f:
        json.dump(results, f, ensure_ascii=True, indent=1)
        f.write("\n")
    print("wrote %d cases" % len(results), file=sys.stderr)


if __name__ == "__main__":
    main()
