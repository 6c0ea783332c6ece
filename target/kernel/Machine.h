/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The test kernel's view of the machine: port I/O, physical memory accesses,
  control registers, the serial console and the exit of the emulator.
**/
#ifndef KERNEL_MACHINE_H_
#define KERNEL_MACHINE_H_

#include "PeiBase.h"

inline void OutByte(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}
inline void OutDword(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port));
}
inline UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

inline UINT32 Peek32(UINTN Address) {
  return *reinterpret_cast<volatile UINT32 *>(Address);
}
inline UINT16 Peek16(UINTN Address) {
  return *reinterpret_cast<volatile UINT16 *>(Address);
}
inline UINT8 Peek8(UINTN Address) {
  return *reinterpret_cast<volatile UINT8 *>(Address);
}
inline void Poke32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
}
inline void Poke16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16 *>(Address) = Value;
}
inline void Poke8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}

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
