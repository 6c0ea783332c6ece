/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Port I/O and physical memory loads and stores of the test programs that run
  on the emulated machine: the q35 test kernel and the PEIMs of the firmware
  cases. Each call is one access at its width.
**/
#ifndef TARGET_MACHINE_ACCESS_H_
#define TARGET_MACHINE_ACCESS_H_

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

#endif /* TARGET_MACHINE_ACCESS_H_ */
