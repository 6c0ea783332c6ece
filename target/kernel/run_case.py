#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the test kernel on QEMU's q35 machine (TCG) with the options of one
case and checks what it prints on the serial port.

  run_case.py --qemu QEMU --kernel kernel.elf [--device D]... [--append LINE]
              [--expect KEY=VALUE]... [--expect-min KEY=NUMBER]... [--unchanged KEY]...

The kernel prints lines of KEY=VALUE words, each line opened by a label
(platform, interface, before, image, outcome, after). LABEL.KEY names the
field of one line; a bare KEY must hold VALUE wherever it appears. A run
passes when the kernel reached "done", exited through isa-debug-exit, and
every expectation holds. --unchanged KEY asks that after.KEY equal before.KEY.
With --expect-fault the kernel must instead stop on a fault (exit status 35).
What other modules print on the debug port (0x402) is checked as well.
"""
import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from case_output import fields_of, values  # noqa: E402
from qemu_machine import kernel_boot  # noqa: E402

EXIT_DONE = 2 * 0x10 + 1  # isa-debug-exit turns a write of 0x10 into exit status 33
EXIT_FAULT = 2 * 0x11 + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--device", action="append", default=[])
    parser.add_argument("--append", default="")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--expect-min", action="append", default=[])
    parser.add_argument("--unchanged", action="append", default=[])
    parser.add_argument("--expect-fault", action="store_true",
                        help="the kernel must stop on a fault (exit status 35) instead of finishing")
    parser.add_argument("--timeout", type=float, default=40)
    args = parser.parse_args()

    # What other modules print on the debug port (0x402) follows the serial output.
    debug_dir = tempfile.TemporaryDirectory()
    debug_log = Path(debug_dir.name) / "debug.log"
    command = kernel_boot(args.qemu, args.kernel, args.append, args.device, debug_log)
    print("$ " + " ".join(f"'{c}'" if " " in c else c for c in command))
    started = time.monotonic()
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
    except subprocess.TimeoutExpired as expired:
        print((expired.stdout or b"").decode(errors="replace"))
        print(f"FAILED  QEMU still running after {args.timeout} s")
        return 1
    output = run.stdout.decode(errors="replace").replace("\r", "")
    if debug_log.exists():
        output += debug_log.read_bytes().decode(errors="replace")
    print(output)
    if run.stderr:
        print(run.stderr.decode(errors="replace"), file=sys.stderr)
    print(f"QEMU exit status {run.returncode} after {time.monotonic() - started:.2f} s")

    failures = []
    if args.expect_fault:
        if run.returncode != EXIT_FAULT:
            failures.append(f"the kernel did not stop on a fault (exit status {run.returncode}, "
                            f"expected {EXIT_FAULT})")
    elif run.returncode != EXIT_DONE or "\ndone" not in output:
        failures.append(f"the kernel did not finish (exit status {run.returncode}, expected {EXIT_DONE})")
    found = fields_of(output)
    for expectation in args.expect:
        key, _, wanted = expectation.partition("=")
        seen = values(found, key)
        if not seen or any(v != wanted for v in seen):
            failures.append(f"{key}: expected {wanted}, printed {', '.join(seen) or 'nothing'}")
    for expectation in args.expect_min:
        key, _, wanted = expectation.partition("=")
        seen = values(found, key)
        if not seen or any(int(v, 0) < int(wanted, 0) for v in seen):
            failures.append(f"{key}: expected at least {wanted}, printed {', '.join(seen) or 'nothing'}")
    for key in args.unchanged:
        before, after = values(found, "before." + key), values(found, "after." + key)
        if len(before) != 1 or before != after:
            failures.append(f"{key}: expected unchanged, before {before}, after {after}")
    for failure in failures:
        print(f"FAILED  {failure}")
    if not failures:
        print(f"ok      {len(args.expect) + len(args.expect_min) + len(args.unchanged)} expectations hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
