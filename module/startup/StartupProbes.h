/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The probes and programming steps that only the module entry uses, each run
  at most once per boot.
**/
#ifndef STARTUP_PROBES_H_
#define STARTUP_PROBES_H_

#include "PeiBase.h"

/** Sets bit 0 of ChipsetControl, found through BlockBaseRegister. **/
void SetChipsetControlBit(VOID);

/**
  Reads one dword of the flash descriptor, after checking its signature.

  @param[in]  Section  Descriptor section, bits 19:12 of the selector.
  @param[in]  Index    Dword index in the section, bits 9:2 of the selector.
  @param[out] Value    The dword; written only on success.

  @retval EFI_SUCCESS    Value holds the dword.
  @retval EFI_NOT_FOUND  The descriptor signature is not there.
**/
EFI_STATUS ReadFlashDescriptor(UINT8 Section, UINT8 Index, UINT32 *Value);

/** Gives the engine interface its memory base, memory decoding and bus mastering. **/
void ProgramInterfaceBase(VOID);

/**
  Waits until the engine firmware has settled (FirmwareStatus bits 15:12 clear).

  @retval EFI_SUCCESS       The firmware settled.
  @retval EFI_DEVICE_ERROR  The engine interface is absent; nothing was waited for.
  @retval EFI_NOT_READY     The firmware did not settle in time.
**/
EFI_STATUS WaitFirmwareSettled(VOID);

#endif /* STARTUP_PROBES_H_ */
