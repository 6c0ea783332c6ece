/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A fixture image for the stack report: the entry calls a function that ends
  in a tail call (a jmp into a function with a large frame). A walker that
  took the jmp for a conditional branch would not count the large frame.
**/
#include "PeiBase.h"

namespace {

constexpr UINT32 LARGE_FRAME_BYTES = 384;

/* A frame the optimizer cannot shrink: the buffer is written and read through volatile. */
[[gnu::noinline]] UINT32 WithLargeFrame(UINT32 Seed) {
  volatile UINT8 Buffer[LARGE_FRAME_BYTES];
  for (UINT32 Index = 0; Index < LARGE_FRAME_BYTES; ++Index) {
    Buffer[Index] = static_cast<UINT8>(Seed + Index);
  }
  return Buffer[Seed % LARGE_FRAME_BYTES];
}

/* Ends in a tail call: its own frame is gone when WithLargeFrame runs. */
[[gnu::noinline]] UINT32 EndsInTailCall(UINT32 Seed) {
  return WithLargeFrame(Seed * 3 + 1);
}

} // namespace

extern "C" EFI_STATUS EFIAPI StackFixtureEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  (void)PeiServices;
  return EndsInTailCall(static_cast<UINT32>(reinterpret_cast<UINTN>(FileHandle)));
}
