#!/usr/bin/env python3
"""Median and spread of benchmark counters over repetitions.

Reads Google Benchmark JSON files (--benchmark_out=F --benchmark_out_format=json, with
--benchmark_repetitions=N) and prints, for each benchmark and each counter asked for, the
median over the repetitions with the lowest and highest value: "median [min-max] (n)".

    bench/summary.py [--counters a,b,...] FILE.json [FILE.json ...]
"""

import argparse
import json
import statistics
import sys
from collections import OrderedDict


def runs(paths):
    """Each repetition's row (no aggregates), by benchmark name, in the order met."""
    rows = OrderedDict()
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            sys.exit(f"summary.py: {path}: {e}")
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or "error_message" in b:
                continue
            rows.setdefault(b.get("run_name", b["name"]), []).append(b)
    return rows


def figure(values):
    values = sorted(values)
    median = statistics.median(values)
    return f"{median:.4g} [{values[0]:.4g}-{values[-1]:.4g}] ({len(values)})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counters", default="", help="comma-separated counter names")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    wanted = [c for c in args.counters.split(",") if c]
    for name, rows in runs(args.files).items():
        counters = wanted or [k for k, v in rows[0].items() if isinstance(v, (int, float))
                              and k not in ("iterations", "repetitions", "repetition_index",
                                            "threads", "family_index",
                                            "per_family_instance_index", "real_time",
                                            "cpu_time")]
        parts = []
        for c in counters:
            values = [r[c] for r in rows if isinstance(r.get(c), (int, float))]
            if values:
                parts.append(f"{c}={figure(values)}")
        print(f"{name}: " + "  ".join(parts))


if __name__ == "__main__":
    main()
