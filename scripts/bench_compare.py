#!/usr/bin/python3
"""Runs one Google Benchmark program from two builds in turn, pinned to one
core, and prints the per-benchmark figures of each build and the ratio
new/base of the chosen counter, median and spread over the rounds.

    scripts/bench_compare.py BASE_BUILD NEW_BUILD [--bench propagation_accuracy]
        [--filter 'NearEarth|MainBelt'] [--rounds 5] [--cpu 3]

BASE_BUILD and NEW_BUILD are build folders holding bench/bench_<name>. The
runs alternate base, new, new, base, ... so that a drift of the machine's
speed falls on both alike. With the accuracy benchmark the end positions of
each build are written to a scratch folder (KORVANIS_BENCH_DUMP) and the
largest distance between the two builds' positions is printed in metres.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile

AU_M = 149597870700.0


def run(binary, bench_filter, cpu, dump, reference):
    env = dict(os.environ)
    if not reference:
        env["KORVANIS_BENCH_NO_REFERENCE"] = "1"
    if dump:
        env["KORVANIS_BENCH_DUMP"] = dump
    cmd = ["taskset", "-c", str(cpu), binary, "--benchmark_format=json",
           "--benchmark_filter=" + bench_filter]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"] if b.get("run_type") != "aggregate"}


def positions(path):
    with open(path) as f:
        return [tuple(float(v) for v in line.split()) for line in f if line.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("--bench", default="propagation_accuracy")
    ap.add_argument("--filter", default="NearEarth|MainBelt")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument("--no-reference", action="store_true",
                    help="skip the tolerance-1e-13 reference runs (no error counters)")
    ap.add_argument("--counter", default="per_orbit_year",
                    help="counter to compare (default per_orbit_year; 'time' for the wall time)")
    args = ap.parse_args()

    builds = {"base": args.base, "new": args.new}
    binaries = {k: os.path.join(v, "bench", "bench_" + args.bench) for k, v in builds.items()}
    for b in binaries.values():
        if not os.access(b, os.X_OK):
            sys.exit("no benchmark program " + b)
    dumps = {k: tempfile.mkdtemp(prefix="bench-" + k + "-") for k in builds}

    results = {"base": [], "new": []}
    for r in range(args.rounds):
        order = ["base", "new"] if r % 2 == 0 else ["new", "base"]
        for k in order:
            # The accuracy against the tight reference runs is measured in the first round only.
            results[k].append(run(binaries[k], args.filter, args.cpu, dumps[k], r == 0 and not args.no_reference))
        print("round", r + 1, "of", args.rounds, "done", file=sys.stderr)

    def value(entry):
        if args.counter == "time":
            return entry["real_time"]
        return entry[args.counter]

    names = list(results["base"][0].keys())
    print("%-22s %12s %12s %8s %8s %8s  %s" % ("benchmark", "base", "new", "ratio", "min", "max",
                                              "evals/step base -> new, error_max_m base / new"))
    for name in names:
        if name not in results["new"][0]:
            continue
        base = [value(x[name]) for x in results["base"]]
        new = [value(x[name]) for x in results["new"]]
        ratios = [n / b for n, b in zip(new, base)]
        scale = 1e3 if args.counter == "per_orbit_year" else 1.0
        extra = ""
        b0, n0 = results["base"][0][name], results["new"][0][name]
        if "error_max_m" in b0 and "error_max_m" in n0:
            extra = "%.2f -> %.2f, %.3g / %.3g" % (b0["evals_per_step"], n0["evals_per_step"],
                                                   b0["error_max_m"], n0["error_max_m"])
        print("%-22s %12.4g %12.4g %8.3f %8.3f %8.3f  %s" % (
            name, statistics.median(base) * scale, statistics.median(new) * scale,
            statistics.median(ratios), min(ratios), max(ratios), extra))

    for name in names:
        file = name.split("/iterations:")[0].replace("/", "_") + ".txt"
        pa, pb = os.path.join(dumps["base"], file), os.path.join(dumps["new"], file)
        if os.path.exists(pa) and os.path.exists(pb):
            a, b = positions(pa), positions(pb)
            worst = max(math.dist(x, y) for x, y in zip(a, b)) * AU_M
            print("%-22s largest end-position difference between the builds: %.3g m" % (name, worst))


if __name__ == "__main__":
    main()
