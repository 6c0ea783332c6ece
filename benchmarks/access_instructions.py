#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Splits one callgrind profile of the platform benchmark between the bus and
the code that calls it: the instructions spent inside the Mmio functions
(with everything they call), how many calls they took, and what is left,
which is the module's own code and the benchmark around it.

    access_instructions.py LABEL PROFILE

The two sides of a comparison may build different module sources; the
instructions an access costs inside the Mmio functions are the platform's
alone, whatever the module around them does."""
import re
import sys

CALLED = re.compile(r"cfn=\((\d+)\)(?: (.*))?")
FUNCTION = re.compile(r"c?fn=\((\d+)\)(?: (.*))?")


def split(path):
    names = {}
    total = None
    calls = instructions = 0
    called = None
    pending = False
    with open(path) as profile:
        for line in profile:
            if line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
                continue
            named = FUNCTION.match(line)
            if named:
                number, name = named.groups()
                if name:
                    names[number] = name
                if line.startswith("cfn="):
                    called = names.get(number, "")
                continue
            if line.startswith("calls="):
                pending = called is not None and called.startswith("Mmio")
                if pending:
                    calls += int(line.split()[0].split("=")[1])
                continue
            if pending:
                # the line after calls= holds the cost of those calls, callees included
                instructions += int(line.split()[1])
                pending = False
    if total is None or calls == 0:
        sys.exit(f"{path}: no totals or no Mmio calls in this profile")
    return total, calls, instructions


def main():
    label, path = sys.argv[1], sys.argv[2]
    total, calls, instructions = split(path)
    print(f"{label}: {total} instructions; {calls} accesses, {instructions} instructions in the Mmio functions "
          f"({instructions / calls:.1f} an access), {total - instructions} outside them")


if __name__ == "__main__":
    main()
