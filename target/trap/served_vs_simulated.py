#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the same case twice, on the simulated platform and on QEMU with the
engine model behind trapped pages, and checks that the trap served exactly
the engine accesses the simulation traced: per register, reads and writes.

  served_vs_simulated.py --engine-boot ENGINE_BOOT --qemu QEMU --kernel KERNEL
                         --scenario NAME --payload HEX --append LINE [--device D]...

The simulated run is engine-boot's scenario with its consumer exchange; the
QEMU run is the test kernel with the module and the consumer's PEIM image.
Both consumers send the same payload, so the module makes the same accesses
whenever its waits end on their first poll, which the chosen cases ensure.
"""
import argparse
import json
import re
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from qemu_machine import kernel_boot  # noqa: E402

# Register names of the simulated trace (a byte of a register is "Name[k]")
# and the served counter each access adds to.
CONFIG_REGISTERS = {"Identification", "Command", "BarLow", "BarHigh", "ConfigA0"}
INTERFACE_REGISTERS = ["HostBufferWindow", "HostControlStatus", "EngineBufferWindow", "EngineControlStatus"]


def served_key(register, direction):
    name = register.split("[")[0]
    if name in INTERFACE_REGISTERS:
        return name + ("Reads" if direction == "R" else "Writes")
    if name == "FirmwareStatus" and direction == "R":
        return "FirmwareStatusReads"
    if name in CONFIG_REGISTERS:
        return "ConfigReads" if direction == "R" else "ConfigWrites"
    return None


def simulated_counts(engine_boot, scenario, payload):
    with tempfile.TemporaryDirectory() as work:
        trace = Path(work) / "trace.txt"
        report = subprocess.run([engine_boot, "--scenario", scenario, "--payload", payload, "--json",
                                 "--trace-out", str(trace)], capture_output=True, text=True)
        if report.returncode != 0:
            sys.exit(f"engine-boot failed ({report.returncode}): {report.stderr}")
        counts = Counter()
        line = re.compile(r"^\s*\d+\s+\S+ us\s+\d+ 0x[0-9A-F]+ ([RW]) 0x[0-9A-F]+\s+(\S+)$")
        for text in trace.read_text().splitlines():
            m = line.match(text)
            if m and served_key(m.group(2), m.group(1)):
                counts[served_key(m.group(2), m.group(1))] += 1
            elif m is None and not text.startswith("====") and "register" not in text:
                sys.exit(f"a trace line this check cannot count (a folded poll loop?): {text}")
        engine = json.loads(report.stdout)["engine"]
        counts["Messages"] = engine["messages_received"]
        counts["Resets"] = engine["resets"]
        return counts


def served_counts(qemu, kernel, append, devices):
    run = subprocess.run(kernel_boot(qemu, kernel, append, devices), stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=60)
    output = run.stdout.decode(errors="replace")
    served = [l for l in output.splitlines() if l.startswith("served ")]
    if len(served) != 1:
        sys.exit(f"the kernel printed no served line (exit status {run.returncode}):\n{output}")
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", served[0])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine-boot", required=True)
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--payload", required=True)
    parser.add_argument("--append", required=True)
    parser.add_argument("--device", action="append", default=[])
    args = parser.parse_args()

    simulated = simulated_counts(args.engine_boot, args.scenario, args.payload)
    served = served_counts(args.qemu, args.kernel, args.append, args.device)
    keys = sorted(set(simulated) | {k for k in served if k.endswith(("Reads", "Writes"))} | {"Messages", "Resets"})
    failures = 0
    print(f"{'register':28} {'simulated':>9} {'served':>7}")
    for key in keys:
        mark = "" if simulated.get(key, 0) == served.get(key, 0) else "   <- differs"
        failures += bool(mark)
        print(f"{key:28} {simulated.get(key, 0):9} {served.get(key, 0):7}{mark}")
    for key in ("Unserved", "Violations", "Undecoded", "Outside"):
        if served.get(key, 0) != 0:
            print(f"FAILED  served {key}={served[key]}")
            failures += 1
    print("ok      the trap served what the simulation traced" if failures == 0 else f"FAILED  {failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
