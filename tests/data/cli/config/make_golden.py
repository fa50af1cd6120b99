#!/usr/bin/env python3
"""Writes config_golden.json: the configuration commands' expected results,
computed with Python's ast.literal_eval, json and pprint as independent
oracles of the literal reader, the JSON writer and the pretty-printer. Run
once; commit the table.

Each case: the command line after the group options ("args"), the modem's
configuration file before ("before", null when the modem has none), the file
the modem must receive ("written", byte for byte) and the command's output
("out").
"""
import ast
import json
import os
import pprint

HERE = os.path.dirname(os.path.abspath(__file__))

EXISTING = ('{"hpav": {"m_hfid": "OLD", "keep": 5}, "phy": {"am_infile": [1, 2, 3], "gain": 7},'
            ' "name": "modem \\u00e9 \\ud83d\\ude00", "ratio": 0.1, "big": 12345678901234567890,'
            ' "list": [true, false, null, 1e-05, 1e+16]}')
FLAT = {"phy": {"am_infile": [0] * 58}}


def set_config(data, args):
    for arg in args:
        key, value = arg.split("=")
        levels = key.split(".")
        node = data
        for level in levels[:-1]:
            if level not in node:
                node[level] = {}
            if not isinstance(node[level], dict):
                raise ValueError(level + " in " + key + " is not a subconfig level")
            node = node[level]
        try:
            parsed = ast.literal_eval(value)
        except (ValueError, SyntaxError):
            parsed = value
        node[levels[-1]] = parsed
    return data


def set_amp_map(data, amp_map):
    if amp_map is None:
        data.pop("phy", None)
    else:
        data.setdefault("phy", {})["am_infile"] = amp_map
    return data


def mac_number(address):
    for sep in ".- ":
        address = address.replace(sep, ":")
    blocks = [int(b, 16) for b in address.split(":")]
    return int.from_bytes(bytes([0, 0] + blocks), "big")


def case(args, before, amp_file=None):
    data = json.loads(before) if before is not None else {}
    command = args[0]
    if command == "set-config":
        data = set_config(data, args[1:])
    elif command == "set-mac":
        data = set_config(data, ["mac=%d" % mac_number(args[1])])
    elif command == "set-brisolt-hfid":
        data = set_config(data, ["hpav.m_hfid=BRISOLT", "hpav.u_hfid=BRISOLT",
                                 "hpav.avln_hfid=QZV_NETWORK"])
    elif command == "set-amp-map":
        data = set_amp_map(data, amp_file["phy"]["am_infile"])
    elif command == "attempt-noise-fix01":
        data = set_amp_map(data, FLAT["phy"]["am_infile"])
    elif command in ("clear-amp-map", "revert-noise-fix01"):
        data = set_amp_map(data, None)
    written = json.dumps(data)
    if command in ("set-config", "set-mac", "set-brisolt-hfid"):
        out = "Newly written data:\n" + pprint.pformat(data) + "\n"
    elif command == "set-amp-map":
        out = "Amplitude map updated\n"
    elif command == "clear-amp-map":
        out = "Amplitude map cleared\n"
    else:
        out = "Done\n"
    return {"args": args, "before": before, "amp_file": None if amp_file is None else json.dumps(amp_file),
            "written": written, "out": out}


def main():
    long_list = "[" + ", ".join(str(i * 1111) for i in range(30)) + "]"
    cases = [
        case(["set-config", "a.b=1", "a.c=x"], None),
        case(["set-config"], None),
        case(["set-config"], EXISTING),
        case(["set-config", "x=1e3", "y=0x1F", "z=True", "n=None", "s='abc'", "t=\"a\\nb\"",
              "l=[1, [2, 3]]", "m={'k': 1, 'j': [None]}", "w=007", "e=", "u=true", "v=-12",
              "hpav.m_hfid=NEW"], EXISTING),
        case(["set-config", "x=1", "x=2", "deep.er.level=" + long_list], EXISTING),
        case(["set-config", "phy=5"], EXISTING),
        case(["set-mac", "00-B0-52-00-00-01"], EXISTING),
        case(["set-mac", "02 00.00-00:00:01"], None),
        case(["set-brisolt-hfid"], EXISTING),
        case(["set-brisolt-hfid"], None),
        case(["set-amp-map", "AMP_FILE"], EXISTING, {"phy": {"am_infile": [[1, 2], {"g": 3}]}}),
        case(["set-amp-map", "AMP_FILE"], None, {"phy": {"am_infile": [4] * 58, "other": 1}}),
        case(["clear-amp-map"], EXISTING),
        case(["clear-amp-map"], None),
        case(["attempt-noise-fix01", "--no-reboot"], EXISTING),
        case(["revert-noise-fix01", "--no-reboot"], EXISTING),
    ]
    with open(os.path.join(HERE, "config_golden.json"), "w") as f:
        json.dump(cases, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
