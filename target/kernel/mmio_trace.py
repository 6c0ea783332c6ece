#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Records the register accesses of the test kernel's boot cases with QEMU's
own memory-region trace, to compare two builds of the image access by access.

  mmio_trace.py --qemu QEMU --kernel kernel.elf --out DIR
      Boots the cases below and writes DIR/<case>.trace: every access to the
      chipset block, the configuration window, the HPET and the interface's
      BAR, in order, with direction, address, width and (for writes) value.
  mmio_trace.py --compare DIR_A DIR_B
      Says for each case whether the two builds made the same accesses.
  mmio_trace.py --both QEMU_A KERNEL_A QEMU_B KERNEL_B --out DIR
      Records both (DIR/a, DIR/b) and compares them: the IA-32 kernel with
      the IA-32 image against the long-mode one with the X64 image.

Read values are left out (the HPET counter differs from build to build), and
a run of identical cycles of up to 16 accesses (a poll loop, whose length
follows the instructions a poll takes in each build: the guest's clock counts
them) is kept once with a mark. The cases are those whose accesses do not
depend on how long a poll takes otherwise.
"""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from qemu_machine import kernel_boot  # noqa: E402

EXIT_DONE = 2 * 0x10 + 1  # isa-debug-exit turns the kernel's write of 0x10 into exit status 33
# QEMU's q35 names the memory regions of the chipset block, the configuration
# window and the test device's BAR "...-mmio"; the HPET's is "hpet".
REGION_NAME = re.compile(r"'[a-z0-9-]+-mmio'$|'hpet'$")
TESTDEV = ["pci-testdev,addr=16.0"]
CASES = {
    "no_interface": ([], "setup=1 signature=1"),
    "no_descriptor_signature": (TESTDEV, "setup=1 signature=0"),
    "setup_disabled": (TESTDEV, "setup=0 fwsts=5"),
    "settled_state_0": (TESTDEV, "setup=1 fwsts=0"),
    "state_5_programmed": (TESTDEV, "setup=1 fwsts=5 command=0x0500"),
}


OPERATION = re.compile(r"^.*?(memory_region_ops_\w+)")
CPU_AND_REGION = re.compile(r" (cpu -?\d+|mr 0x[0-9a-f]+)")
READ_VALUE = re.compile(r" value 0x[0-9a-f]+")


def normalise(raw_lines):
    lines = []
    for line in raw_lines:
        line = line.rstrip()
        if "memory_region_ops" not in line or not REGION_NAME.search(line):
            continue
        line = CPU_AND_REGION.sub("", OPERATION.sub(r"\1", line, count=1))
        if "ops_read" in line:
            line = READ_VALUE.sub("", line)
        lines.append(line)
    changed = True
    while changed:
        changed = False
        for k in range(1, 17):
            lines, folded = fold_cycles(lines, k)
            changed |= folded
    return lines


def fold_cycles(lines, k):
    """Each run of two or more repeats of the same k lines, kept once with a
    mark, read from the front."""
    out, i, folded = [], 0, False
    while i < len(lines):
        # The first lines of a block and of the one behind it differ at most
        # places: only where they agree are the blocks compared whole.
        if i + 2 * k <= len(lines) and lines[i] == lines[i + k] and lines[i:i + k] == lines[i + k:i + 2 * k]:
            block = lines[i:i + k]
            j = i + 2 * k
            while lines[j:j + k] == block:
                j += k
            out += block + [f"  (cycle of {k} repeated)"]
            i = j
            folded = True
        else:
            out.append(lines[i])
            i += 1
    return out, folded


def record(args):
    return record_into(args.qemu, args.kernel, args.out)


def record_into(qemu, kernel, out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for name, (devices, append) in CASES.items():
        with tempfile.NamedTemporaryFile(suffix=".log") as log:
            run = subprocess.run(kernel_boot(qemu, kernel, append, devices)
                                 + ["-trace", f"enable=memory_region_ops_*,file={log.name}"],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            # A boot that did not reach its end leaves a trace that proves nothing.
            if run.returncode != EXIT_DONE:
                sys.exit(f"{name}: QEMU exit status {run.returncode}, not {EXIT_DONE}: "
                         f"{run.stderr.decode(errors='replace').strip()}")
            lines = normalise(Path(log.name).read_text(errors="replace").splitlines())
        (out / f"{name}.trace").write_text("\n".join(lines) + "\n")
        print(f"{name}: {len(lines)} lines")
    return 0


def compare(a, b):
    status = 0
    for name in CASES:
        same = (Path(a) / f"{name}.trace").read_text() == (Path(b) / f"{name}.trace").read_text()
        print(f"{'same     ' if same else 'DIFFERENT'} {name}")
        status |= not same
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qemu", default="qemu-system-i386")
    parser.add_argument("--kernel")
    parser.add_argument("--out")
    parser.add_argument("--compare", nargs=2)
    parser.add_argument("--both", nargs=4, metavar=("QEMU_A", "KERNEL_A", "QEMU_B", "KERNEL_B"))
    args = parser.parse_args()
    if args.compare:
        return compare(*args.compare)
    if args.both and args.out:
        qemu_a, kernel_a, qemu_b, kernel_b = args.both
        record_into(qemu_a, kernel_a, Path(args.out) / "a")
        record_into(qemu_b, kernel_b, Path(args.out) / "b")
        return compare(Path(args.out) / "a", Path(args.out) / "b")
    if not args.kernel or not args.out:
        parser.error("--kernel and --out, or --compare")
    return record(args)


if __name__ == "__main__":
    sys.exit(main())
