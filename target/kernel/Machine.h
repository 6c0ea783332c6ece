/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The test kernel's view of the machine (port I/O and physical memory accesses
  come from MachineAccess.h): control registers, the serial console and the
  exit of the emulator.
**/
#ifndef KERNEL_MACHINE_H_
#define KERNEL_MACHINE_H_

#include "FreestandingHelpers.h"
#include "MachineAccess.h"

/* PCI configuration through the legacy ports, usable before the window exists. */
UINT32 PortConfigRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset);
void PortConfigWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, UINT32 Value);

/* COM1, 115200 8N1. Text goes out as it is written. */
void ConsoleInit();
void Print(const char *Text);
void PrintHex(UINT32 Value); /* 0x%08x */
void PrintDecimal(UINT32 Value);
/* "Key=0x%08x " */
void PrintField(const char *Key, UINT32 Value);

/* Leaves QEMU through isa-debug-exit: the process exits with 2 * Code + 1. */
[[noreturn]] void ExitEmulator(UINT8 Code);

constexpr UINT8 EXIT_DONE = 0x10;  /* exit status 33 */
constexpr UINT8 EXIT_FAULT = 0x11; /* exit status 35 */

#endif /* KERNEL_MACHINE_H_ */
