#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Adds up the figures files that the fuzz targets write at exit (with
ENGINE_FUZZ_FIGURES set) into one Markdown table row per operation: calls are
summed over the targets, the largest accesses, ticks and share of the bound
are the largest any target saw, and the worst case is the operation's own.

    scripts/fuzz-figures.py FIGURES_FILE...
"""
import sys


def read_rows(paths):
    rows = {}
    for path in paths:
        with open(path) as figures:
            next(figures)  # the header line names the columns
            for line in figures:
                op, calls, accesses, ticks, worst, share, broken_calls, broken_accesses = line.split()
                row = rows.setdefault(op, {"calls": 0, "accesses": 0, "ticks": 0, "worst": int(worst),
                                           "share": 0.0, "broken_calls": 0, "broken_accesses": 0})
                row["calls"] += int(calls)
                row["accesses"] = max(row["accesses"], int(accesses))
                row["ticks"] = max(row["ticks"], int(ticks))
                row["share"] = max(row["share"], float(share))
                row["broken_calls"] += int(broken_calls)
                row["broken_accesses"] = max(row["broken_accesses"], int(broken_accesses))
    return rows


def main():
    for op, r in read_rows(sys.argv[1:]).items():
        print(f"| {op} | {r['calls']} | {r['accesses']} | {r['ticks']:.3g} | {r['worst']:.3g} | "
              f"{100 * r['share']:.0f}% | {r['broken_calls']} | {r['broken_accesses']} |")


if __name__ == "__main__":
    main()
