#!/usr/bin/env python3
"""Runs the benchmarks of two builds side by side and prints the ratio of their medians.

    bench/compare.py BEFORE_BUILD AFTER_BUILD [--rounds N] [--filter REGEX]

Each round runs every benchmark program of BEFORE_BUILD, then the same of AFTER_BUILD
(10 repetitions each), so that both see the same machine; the figure of a benchmark is
the median of its per-round medians. Programs: bench/core/bench_raw_and_log,
bench/core/bench_register_commands, bench/service/bench_service (run it as root in a
network namespace of its own, e.g. `unshare -n bench/compare.py ...`: it binds the
fixed service address).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

PROGRAMS = ["bench/core/bench_raw_and_log", "bench/core/bench_register_commands",
            "bench/service/bench_service"]


def run(build, program, bench_filter):
    path = os.path.join(build, program)
    args = [path, "--benchmark_format=json", "--benchmark_repetitions=10",
            "--benchmark_report_aggregates_only=true"]
    if bench_filter:
        args.append("--benchmark_filter=" + bench_filter)
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    medians = {}
    if not out.strip():  # the filter matched none of this program's benchmarks
        return medians
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = (b["real_time"], b["time_unit"])
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--filter", default="")
    args = parser.parse_args()
    figures = {}  # (program, benchmark) -> {"before": [...], "after": [...]}
    for _ in range(args.rounds):
        for program in PROGRAMS:
            for side, build in (("before", args.before), ("after", args.after)):
                for name, (time, unit) in run(build, program, args.filter).items():
                    entry = figures.setdefault((program, name), {"before": [], "after": [], "unit": unit})
                    entry[side].append(time)
    print(f"{'benchmark':44} {'before':>12} {'after':>12} {'after/before':>12}")
    for (program, name), entry in figures.items():
        if not entry["before"] or not entry["after"]:
            continue
        before = statistics.median(entry["before"])
        after = statistics.median(entry["after"])
        unit = entry["unit"]
        print(f"{os.path.basename(program) + ':' + name:44} {before:10.1f}{unit:>2} "
              f"{after:10.1f}{unit:>2} {after / before:12.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
