/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine interface as the message service sees it: where its memory
  registers are, the fields of its two control/status registers and the
  buffer arithmetic on them, and the firmware status it reports.

  Names say what they hold: an InterfaceBase is the 64-bit base the BAR
  gives, an InterfaceAddress the address the memory registers are formed
  from, a ...Address the address of one register, and a ...Value (or a
  field such as ReadPointer) what a read of it returned.
**/
#ifndef INTERFACE_MODEL_H_
#define INTERFACE_MODEL_H_

#include "EngineMessagePpi.h"

/**
  Finds the memory base of the engine interface from its Base Address
  Register, turning on memory decoding and bus mastering when both are off.

  @param[out] InterfaceBase  The base with its flag bits cleared; written only
                             on success.

  @retval EFI_SUCCESS           The base is in InterfaceBase.
  @retval EFI_OUT_OF_RESOURCES  The BAR holds no base (0 or all ones), or a
                                64-bit base above 4 GiB that the module's
                                32-bit register addresses cannot reach.
**/
EFI_STATUS GetInterfaceBase(EFI_PHYSICAL_ADDRESS *InterfaceBase);

/** The address of the memory registers for a base from GetInterfaceBase:
    its low 32 bits, the only ones GetInterfaceBase lets through. **/
UINTN InterfaceAddressOf(EFI_PHYSICAL_ADDRESS InterfaceBase);

/* The four memory registers, as addresses counted from an interface
   address. */
UINTN HostBufferWindowAddress(UINTN InterfaceAddress);
UINTN HostControlStatusAddress(UINTN InterfaceAddress);
UINTN EngineBufferWindowAddress(UINTN InterfaceAddress);
UINTN EngineControlStatusAddress(UINTN InterfaceAddress);

/** Slot 1 of the service record; see ENGINE_GET_FIRMWARE_STATUS. **/
EFI_STATUS EFIAPI GetFirmwareStatus(UINT32 *FirmwareStatus);

/** Reads the flag byte of the control/status register at
    ControlStatusAddress (one 8-bit read): TRUE when Ready is set. **/
BOOLEAN ReadsReady(UINTN ControlStatusAddress);

/** TRUE when a value read from a control/status register shows more filled
    entries than Depth. Reads nothing itself. **/
BOOLEAN IsBufferOverflowed(UINT32 ControlStatusValue);

/* Fields of a value read from a control/status register. */
UINT8 ReadPointerOf(UINT32 ControlStatusValue);
UINT8 WritePointerOf(UINT32 ControlStatusValue);
UINT8 DepthOf(UINT32 ControlStatusValue);

/* Buffer arithmetic, in 8-bit modular arithmetic on one register's bytes. */
UINT8 FilledEntries(UINT8 ReadPointer, UINT8 WritePointer);
UINT8 FreeEntries(UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth);

/* Framing: the payload Length of a header and the dwords that carry it. */
UINT32 MessageLengthOf(MESSAGE_HEADER Header);
UINT32 PayloadDwords(UINT32 Length);

#endif /* INTERFACE_MODEL_H_ */
