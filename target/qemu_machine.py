# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The emulated q35 machine the boots here run on, as QEMU is told to build it.

The guest's clock is its instruction count (QEMU's icount), not the host's
time: every 2**8 ns of virtual time the CPU executes one instruction, and an
idle guest's time jumps to its next timer. The HPET, the ACPI timer and the
TSC then count the guest's own work, so a timeout's poll loop, or a delay
loop of OVMF's PEI phase (it waits on the ACPI timer), runs the same number
of instructions on a fast machine, a slow one, or one shared with other work,
and no boot spends its time waiting for the host's seconds to pass.
"""

INSTRUCTION_CLOCK = ["-icount", "shift=8,sleep=off"]


def kernel_boot(qemu, kernel, append, devices=(), debug_log=None):
    """The test kernel's boot: serial output on standard output, the debug
    port (0x402) into debug_log when given, exit through isa-debug-exit."""
    command = [qemu, "-machine", "q35", "-accel", "tcg", *INSTRUCTION_CLOCK, "-m", "128", "-nographic",
               "-monitor", "none", "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if debug_log is not None:
        command += ["-debugcon", f"file:{debug_log}", "-global", "isa-debugcon.iobase=0x402"]
    command += ["-kernel", str(kernel), "-append", append]
    for device in devices:
        command += ["-device", device]
    return command
