/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Small helpers that the freestanding test programs share (the q35 test
  kernel, the trap, the firmware cases' PEIMs and UEFI application): they run
  without a C library, so each would otherwise carry its own copy.
**/
#ifndef TARGET_FREESTANDING_HELPERS_H_
#define TARGET_FREESTANDING_HELPERS_H_

#include "PeiBase.h"

/* Value in decimal, written into Text; returns Text. */
inline const char *DecimalText(UINT32 Value, char (&Text)[11]) {
  char Reversed[10];
  UINT32 Length = 0;
  do {
    Reversed[Length++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINT32 Index = 0; Index < Length; ++Index) {
    Text[Index] = Reversed[Length - 1 - Index];
  }
  Text[Length] = '\0';
  return Text;
}

inline BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  const auto *X = reinterpret_cast<const UINT8 *>(A);
  const auto *Y = reinterpret_cast<const UINT8 *>(B);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

#endif /* TARGET_FREESTANDING_HELPERS_H_ */
