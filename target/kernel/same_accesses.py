#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the same case on the IA-32 test kernel (the IA-32 image) and on the
long-mode one (the X64 image) and checks that both made the same register
accesses: every count the trap served, per register and direction, the
outcome, the registers after the run and what the consumer printed, field
by field. Left out: what differs by construction (the stack each used; the
raw status, whose error bit is bit 31 on IA-32 and bit 63 on X64, where the
status name is compared) and the HPET counter, which holds the time the run
took. The cases are those whose waits end at their first poll, so that the
counts do not depend on how fast the emulator ran each.

  same_accesses.py --qemu-ia32 QEMU --kernel-ia32 K --qemu-x64 QEMU --kernel-x64 K
                   --append LINE [--device D]...
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from case_output import fields_of  # noqa: E402
from qemu_machine import kernel_boot  # noqa: E402

COMPARED_LABELS = ("served", "outcome", "after", "consumer", "consumer-entry")
NOT_COMPARED = {("outcome", "StackUsed"), ("outcome", "Raw"), ("after", "HpetCounter")}


def boot(qemu, kernel, append, devices):
    with tempfile.TemporaryDirectory() as work:
        debug = Path(work) / "debug.log"
        run = subprocess.run(kernel_boot(qemu, kernel, append, devices, debug), stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=40)
        output = run.stdout.decode(errors="replace") + debug.read_text(errors="replace")
    return run.returncode, output


def facts(output):
    return {(label, key): value for label, key, value in fields_of(output)
            if label in COMPARED_LABELS and (label, key) not in NOT_COMPARED}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for arch in ("ia32", "x64"):
        parser.add_argument(f"--qemu-{arch}", required=True)
        parser.add_argument(f"--kernel-{arch}", required=True)
    parser.add_argument("--append", required=True)
    parser.add_argument("--device", action="append", default=[])
    args = parser.parse_args()

    runs = {}
    for arch in ("ia32", "x64"):
        code, output = boot(getattr(args, f"qemu_{arch}"), getattr(args, f"kernel_{arch}"), args.append,
                            args.device)
        print(f"---- {arch}: exit status {code}\n{output}")
        runs[arch] = (code, facts(output))
    failures = []
    if runs["ia32"][0] != runs["x64"][0]:
        failures.append(f"exit status {runs['ia32'][0]} on IA-32, {runs['x64'][0]} on X64")
    ia32, x64 = runs["ia32"][1], runs["x64"][1]
    if not any(label == "served" for label, _ in ia32):
        failures.append("the IA-32 kernel printed no served counts")
    for field in sorted(set(ia32) | set(x64)):
        if ia32.get(field) != x64.get(field):
            failures.append(f"{field[0]}.{field[1]}: {ia32.get(field, 'absent')} on IA-32, "
                            f"{x64.get(field, 'absent')} on X64")
    for failure in failures:
        print(f"FAILED  {failure}")
    if not failures:
        print(f"ok      the same {len(ia32)} facts on both, "
              f"{sum(1 for label, _ in ia32 if label == 'served')} of them served counts")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
