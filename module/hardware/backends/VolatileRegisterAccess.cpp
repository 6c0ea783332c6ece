/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The register boundary of the IA-32 image: each call is one volatile load or
  store of the width named, at the physical address given (PEI runs with a
  flat, identity-mapped address space).
**/
#include "RegisterAccess.h"

extern "C" {

UINT8 MmioRead8(UINTN Address) {
  return *reinterpret_cast<volatile UINT8 *>(Address);
}

UINT16 MmioRead16(UINTN Address) {
  return *reinterpret_cast<volatile UINT16 *>(Address);
}

UINT32 MmioRead32(UINTN Address) {
  return *reinterpret_cast<volatile UINT32 *>(Address);
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
  return Value;
}

UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16 *>(Address) = Value;
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
  return Value;
}

} // extern "C"
