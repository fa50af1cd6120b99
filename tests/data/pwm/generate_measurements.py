#!/usr/bin/env python3
"""Golden table of control-pilot measurement lines: an independent model of
the measurement record (calibration, medians, noise detector, text form) in
Python, an oracle written apart from the tool: its float text (shortest
round-trip), round() (half to even) and '%' formatting give the expected
lines.

Run once; the tests read the committed output:
    python3 tests/data/pwm/generate_measurements.py > tests/data/pwm/measurements.jsonl

Each line: {"name", "layout": "old"|"new", "values": [100 ints as in a trace
sample block], "flags": [sort, freq, duty, volt], "duty": [slope, offset],
"volt": [slope, offset], "duty_ranges": [[lo, hi], ...] or null,
"volt_states": [...] or null, "params": {...19 entries...}, "line": "..."}
The trace text is left out of "line" (it is checked on its own): the line
holds trace=<TRACE> in its place.
"""
import json
import random

TICK = 4e-08

DEFAULT_PARAMS = {
    "quantifier": {"frequency": [0, 0], "duty_cycle": [0, 1], "voltage": [1, 0]},
    "decision": {"frequency": [15, 15], "duty_cycle": [15, 1], "voltage": [14, 15]},
    "good_ranges": {"frequency": {"min": 980, "max": 1020},
                    "voltage": {"margin": 0.5, "offset_A": 0, "offset_B": 0, "offset_C": 0, "F_max": 0.113}},
}


class Model:
    def __init__(self, duty, volt, flags, params, duty_ranges, volt_states):
        self.ds, self.do = duty
        self.vs, self.vo = volt
        self.sort, self.rf, self.rd, self.rv = flags
        p = params
        f = p["good_ranges"]["frequency"]
        fb = [(self.ticks_from_time(1 / f["max"]), self.ticks_from_time(1 / f["min"]))]
        g = p["good_ranges"]["voltage"]
        vt = self.voltage_to_wire
        self.vbands = {
            "A": (vt(12 + g["offset_A"] - g["margin"]), vt(12 + g["offset_A"] + g["margin"])),
            "B": (vt(9 + g["offset_B"] - g["margin"]), vt(9 + g["offset_B"] + g["margin"])),
            "C": (vt(6 + g["offset_C"] - g["margin"]), vt(6 + g["offset_C"] + g["margin"])),
            "F": (0, vt(g["F_max"])),
        }
        def bounds(e):
            return (e[0], -e[1] if e[1] else None)
        self.q = {k: bounds(v) for k, v in p["quantifier"].items()}
        self.d = {k: bounds(v) for k, v in p["decision"].items()}
        self.fb = fb
        self.duty_ranges = duty_ranges or [(3, 7), (8, 97)]
        self.sel = [self.vbands[s] for s in (volt_states or ["B", "C"])]

    def ticks_from_time(self, v):
        return round(v / TICK)

    def voltage_to_wire(self, v):
        return v * self.vs + self.vo

    def voltage_from_wire(self, v):
        return (v - self.vo) / self.vs

    def duty_from_wire(self, v):
        if v == 0:
            return 0
        return min(max((v - self.do) / self.ds, 0), 100)

    @staticmethod
    def score(data, ranges, a, b):
        out = 0
        for value in data[a:b]:
            for lo, hi in ranges:
                if lo <= value <= hi:
                    break
            else:
                out += 1
        return out / 32

    def build(self, layout, v):
        raw_f, raw_d, raw_v = v[0:32], v[32:64], v[64:96]
        VOLTAGE, FREQUENCY, DUTY, RESULT = v[96:100]
        if layout == "old":
            return (FREQUENCY, self.duty_from_wire(DUTY), self.voltage_from_wire(VOLTAGE), None, None, False)
        if FREQUENCY == 0:
            return (0, DUTY, self.voltage_from_wire(VOLTAGE), None, None, True)
        if self.sort:
            raw_f, raw_d, raw_v = sorted(raw_f), sorted(raw_d), sorted(raw_v)
        if self.rf:
            mf = raw_f[len(raw_f) // 2]
            freq = 0 if mf == 0 else round(1 / (mf * TICK))
        else:
            freq = FREQUENCY
            mf = self.ticks_from_time(1 / freq)
        if self.rd:
            md = raw_d[len(raw_d) // 2]
            duty = 0 if mf == 0 else round(self.duty_from_wire(1000 * md / mf), 1)
        else:
            duty = self.duty_from_wire(DUTY)
        if self.rv:
            volt = round(self.voltage_from_wire(raw_v[len(raw_v) // 2]), 2)
        else:
            volt = round(self.voltage_from_wire(VOLTAGE), 2)
        ns, fs = [0, 0, 0, 0], [0, 0, 0, 0]
        ns[1] = self.score(raw_f, self.fb, *self.q["frequency"])
        fs[1] = self.score(raw_f, self.fb, *self.d["frequency"])
        dr = [(round(mf * lo / 100), round(mf * hi / 100)) for lo, hi in self.duty_ranges]
        ns[2] = self.score(raw_d, dr, *self.q["duty_cycle"])
        fs[2] = self.score(raw_d, dr, *self.d["duty_cycle"])
        ns[3] = self.score(raw_v, self.sel, *self.q["voltage"])
        fs[3] = self.score(raw_v, self.sel, *self.d["voltage"])
        ns[0] = sum(ns) / 3
        fs[0] = sum(fs) / 3
        return (freq, duty, volt, ns, fs, True)


def scores_text(s):
    if s is None:
        return "None"
    names = ["all", "frequency", "duty_cycle", "voltage"]
    return "(" + ", ".join(f"{n}: {x:.01%}" for n, x in zip(names, s)) + ")"


def line(result):
    freq, duty, volt, ns, fs, has_trace = result
    return (f"PWM_Measurements(frequency={freq!r}, duty_cycle={duty!r}, voltage={volt!r}, "
            f"noise_scores={scores_text(ns)}, filter_scores={scores_text(fs)}, "
            f"trace={'<TRACE>' if has_trace else 'None'})")


def samples(rng, period, duty_pm, volt, noise, result=0):
    def j(x):
        return max(0, min(0xFFFF, x + rng.randint(-noise, noise)))
    raw_f = [j(period) for _ in range(32)]
    raw_d = [j(period * duty_pm // 1000) for _ in range(32)]
    raw_v = [j(volt) for _ in range(32)]
    freq = 0 if period == 0 else round(1 / (period * TICK))
    return raw_f + raw_d + raw_v + [volt, freq, duty_pm, result]


def main():
    rng = random.Random(17122026)
    front = dict(duty=[10, 0], volt=[78.01362231, 5.19036374])
    start_flags = [True, True, True, False]
    cases = []

    def add(name, layout, values, flags=start_flags, duty=front["duty"], volt=front["volt"],
            params=DEFAULT_PARAMS, duty_ranges=None, volt_states=None):
        m = Model(duty, volt, flags, params, duty_ranges, volt_states)
        cases.append({"name": name, "layout": layout, "values": values, "flags": flags, "duty": duty,
                      "volt": volt, "params": params, "duty_ranges": duty_ranges,
                      "volt_states": volt_states, "line": line(m.build(layout, values))})

    base = samples(rng, 25000, 50, 707, 0)
    # Old layout: frequency as sent, calibrated values unrounded, no scores.
    for duty_pm, volt in [(1000, 707), (1001, 941), (0, 5), (999, 473), (50, 0), (1, 1023)]:
        v = list(base)
        v[96], v[97], v[98] = volt, 1000, duty_pm
        add(f"old duty {duty_pm} volt {volt}", "old", v)
    # New layout, FREQUENCY 0: DUTY_CYCLE as sent, unrounded voltage, trace.
    for duty_pm in (1000, 0, 537):
        v = list(base)
        v[96], v[97], v[98] = 707, 0, duty_pm
        add(f"new frequency 0 duty {duty_pm}", "new", v)
    # Period samples all 0: frequency 0, duty 0, bands (0, 0).
    v = list(base)
    v[0:32] = [0] * 32
    add("all periods 0", "new", v)
    # Medians and ties.
    add("clean 1 kHz", "new", samples(rng, 25000, 50, 707, 0))
    add("clean 1020 Hz", "new", samples(rng, 24510, 100, 941, 0))
    add("clean 980 Hz", "new", samples(rng, 25510, 960, 473, 0))
    add("voltage -0.0", "new", samples(rng, 25000, 50, 5, 0), flags=[True, True, True, True])
    add("duty 100.0 unclamped", "new", samples(rng, 25000, 1000, 707, 0))
    v = samples(rng, 25000, 1000, 707, 0)
    v[32:64] = [25100] * 32
    add("duty clamped to 100", "new", v)
    v = samples(rng, 25000, 1000, 707, 0)
    v[32:64] = [0] * 32
    add("duty median 0", "new", v)
    add("duty offset below 0", "new", samples(rng, 25000, 20, 707, 0), duty=[10, 30])
    add("no sort", "new", samples(rng, 25000, 50, 707, 300), flags=[False, True, True, False])
    v = samples(rng, 24510, 50, 707, 10)
    v[97] = 1020
    add("frequency as sent", "new", v, flags=[True, False, True, False])
    add("duty as sent", "new", samples(rng, 25000, 537, 707, 10), flags=[True, True, False, False])
    add("duty 0 as sent", "new", samples(rng, 25000, 0, 707, 10), flags=[True, True, False, False])
    add("voltage median", "new", samples(rng, 25000, 50, 707, 40), flags=[True, True, True, True])
    add("expected duty 4..6", "new", samples(rng, 25000, 50, 707, 60), duty_ranges=[[4, 6]])
    add("expected voltages A F", "new", samples(rng, 25000, 50, 941, 5), volt_states=["A", "F"])
    add("all at 12 V", "new", samples(rng, 25000, 50, 941, 0))
    wide = json.loads(json.dumps(DEFAULT_PARAMS))
    wide["quantifier"]["voltage"] = [-3, 2]
    wide["decision"]["frequency"] = [40, 0]
    wide["good_ranges"]["voltage"] = {"margin": 1.25, "offset_A": -0.5, "offset_B": 0.25, "offset_C": 1,
                                      "F_max": 0.5}
    wide["good_ranges"]["frequency"] = {"min": 900, "max": 1100}
    add("other parameters", "new", samples(rng, 25000, 50, 707, 200), params=wide)
    # Many noisy measurements with the defaults.
    for i in range(120):
        period = rng.choice([24000, 24510, 25000, 25510, 26000, rng.randrange(1, 40000)])
        v = samples(rng, period, rng.randrange(0, 1001), rng.choice([941, 707, 473, 5, rng.randrange(0, 1024)]),
                    rng.choice([0, 1, 5, 50, 400, 3000]), rng.choice([0, 1]))
        if rng.random() < 0.2:
            v[rng.randrange(0, 96)] = rng.randrange(0, 0x10000)
        add(f"random {i}", "new", v)
    for c in cases:
        print(json.dumps(c))


if __name__ == "__main__":
    main()
