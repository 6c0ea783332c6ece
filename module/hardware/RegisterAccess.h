/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The one boundary between the module and the hardware.

  Every register access of the module is exactly one call of one of these
  functions. The module defines none of them: the IA-32 image links plain
  volatile loads and stores, the host links the simulated bus. Whatever
  answers, it must make one bus access per call, of exactly the width named,
  with no caching, merging or reordering. A read-modify-write is one read
  call followed by one write call at the same width. The write functions
  return the value written.
**/
#ifndef REGISTER_ACCESS_H_
#define REGISTER_ACCESS_H_

#include "PeiBase.h"

#ifdef __cplusplus
extern "C" {
#endif

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);

#ifdef __cplusplus
}

/* Setting and clearing bits: one read of the register, then one write of the
   same width with every other bit as read. Each returns the value written. */
inline UINT32 MmioAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndData) | OrData);
}
inline UINT32 MmioOr32(UINTN Address, UINT32 OrData) {
  return MmioWrite32(Address, MmioRead32(Address) | OrData);
}
inline UINT32 MmioAnd32(UINTN Address, UINT32 AndData) {
  return MmioWrite32(Address, MmioRead32(Address) & AndData);
}
inline UINT16 MmioOr16(UINTN Address, UINT16 OrData) {
  return MmioWrite16(Address, static_cast<UINT16>(MmioRead16(Address) | OrData));
}
#endif

#endif /* REGISTER_ACCESS_H_ */
