/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Loads a PE32 image (a PE32+ one in the long-mode kernel) as a PEI Foundation does: headers and sections
copied to their relative addresses in a destination, the rest zero-filled, and the base relocations applied
for the difference between the destination and the image base the linker chose.
**/
#ifndef KERNEL_PE_LOADER_H_
#define KERNEL_PE_LOADER_H_

#include "PeiBase.h"

struct LOADED_IMAGE {
  UINTN Base; /* where the image now lives */
  UINT32 SizeOfImage;
  UINTN LinkedBase; /* ImageBase in the optional header */
  UINTN EntryPoint; /* Base + AddressOfEntryPoint */
  UINT32 Subsystem;
  UINT32 Sections;
  UINT32 Relocations; /* HIGHLOW (PE32) or DIR64 (PE32+) fix-ups applied */
};

/**
  @param[in]  File         The image file.
  @param[in]  FileSize     Its size in bytes.
  @param[in]  Destination  Where to place it; aligned to the section alignment.
  @param[in]  Capacity     Bytes available there.
  @param[out] Image        What was loaded.

  @return NULL on success, else what is wrong with the image.
**/
const char *LoadPeImage(const UINT8 *File, UINT32 FileSize, UINT8 *Destination, UINT32 Capacity,
                        LOADED_IMAGE *Image);

#endif /* KERNEL_PE_LOADER_H_ */
