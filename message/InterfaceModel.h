/** @file
  The engine interface as the message service sees it: where its memory
  registers are, the fields of its two control/status registers and the
  buffer arithmetic on them, and the firmware status it reports.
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

/** Slot 1 of the service record; see ENGINE_GET_FIRMWARE_STATUS. **/
EFI_STATUS EFIAPI GetFirmwareStatus(UINT32 *FirmwareStatus);

/** TRUE when a control/status value shows more filled entries than Depth. **/
BOOLEAN IsBufferOverflowed(UINT32 ControlStatus);

/* Fields of a 32-bit control/status value. */
UINT8 ReadPointerOf(UINT32 ControlStatus);
UINT8 WritePointerOf(UINT32 ControlStatus);
UINT8 DepthOf(UINT32 ControlStatus);

/* Buffer arithmetic, in 8-bit modular arithmetic on one register's bytes. */
UINT8 FilledEntries(UINT8 ReadPointer, UINT8 WritePointer);
UINT8 FreeEntries(UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth);

/* The four memory registers at a base from GetInterfaceBase. */
UINTN HostBufferWindow(UINTN InterfaceBase);
UINTN HostControlStatus(UINTN InterfaceBase);
UINTN EngineBufferWindow(UINTN InterfaceBase);
UINTN EngineControlStatus(UINTN InterfaceBase);

/* Framing: the payload Length of a header and the dwords that carry it. */
UINT32 MessageLengthOf(MESSAGE_HEADER Header);
UINT32 PayloadDwords(UINT32 Length);

#endif /* INTERFACE_MODEL_H_ */
