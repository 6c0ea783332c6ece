/** @file
  The interface model: memory base lookup, firmware status, buffer arithmetic
  and message framing.
**/
#include "InterfaceModel.h"

#include "RegisterAccess.h"
#include "RegisterMap.h"

namespace {

/* Memory decoding and bus mastering are completed only when both are off:
   one enable bit that is set is taken as the platform's choice. */
void EnableInterfaceDecoding() {
  if ((MmioRead16(INTERFACE_COMMAND) & PCI_COMMAND_DECODE_BITS) == 0) {
    const UINT16 Command = MmioRead16(INTERFACE_COMMAND);
    MmioWrite16(INTERFACE_COMMAND, static_cast<UINT16>(Command | PCI_COMMAND_DECODE_BITS));
  }
}

} // namespace

EFI_STATUS GetInterfaceBase(EFI_PHYSICAL_ADDRESS *InterfaceBase) {
  const UINT32 Low = MmioRead32(INTERFACE_BAR_LOW);
  if (Low == 0 || Low == PCI_BAR_UNASSIGNED) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 High = 0;
  if ((Low & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64BIT) {
    High = MmioRead32(INTERFACE_BAR_HIGH);
    /* Register addresses are formed from the low dword only, so a base above
       4 GiB would send every access somewhere else. */
    if (High != 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  EnableInterfaceDecoding();

  *InterfaceBase = (static_cast<EFI_PHYSICAL_ADDRESS>(High) << 32) | (Low & ~PCI_BAR_FLAGS_MASK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFirmwareStatus(UINT32 *FirmwareStatus) {
  if (MmioRead32(INTERFACE_IDENTIFICATION) == PCI_ABSENT) {
    return EFI_DEVICE_ERROR;
  }
  *FirmwareStatus = MmioRead32(FIRMWARE_STATUS);
  return EFI_SUCCESS;
}

UINT8 ReadPointerOf(UINT32 ControlStatus) {
  return static_cast<UINT8>((ControlStatus >> CSR_READ_POINTER_SHIFT) & CSR_BYTE_MASK);
}

UINT8 WritePointerOf(UINT32 ControlStatus) {
  return static_cast<UINT8>((ControlStatus >> CSR_WRITE_POINTER_SHIFT) & CSR_BYTE_MASK);
}

UINT8 DepthOf(UINT32 ControlStatus) {
  return static_cast<UINT8>((ControlStatus >> CSR_DEPTH_SHIFT) & CSR_BYTE_MASK);
}

UINT8 FilledEntries(UINT8 ReadPointer, UINT8 WritePointer) {
  return static_cast<UINT8>(WritePointer - ReadPointer);
}

UINT8 FreeEntries(UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth) {
  return static_cast<UINT8>(Depth - FilledEntries(ReadPointer, WritePointer));
}

BOOLEAN IsBufferOverflowed(UINT32 ControlStatus) {
  const UINT8 Filled = FilledEntries(ReadPointerOf(ControlStatus), WritePointerOf(ControlStatus));
  return Filled > DepthOf(ControlStatus) ? TRUE : FALSE;
}

UINTN HostBufferWindow(UINTN InterfaceBase) {
  return InterfaceBase + HOST_BUFFER_WINDOW_OFFSET;
}
UINTN HostControlStatus(UINTN InterfaceBase) {
  return InterfaceBase + HOST_CONTROL_STATUS_OFFSET;
}
UINTN EngineBufferWindow(UINTN InterfaceBase) {
  return InterfaceBase + ENGINE_BUFFER_WINDOW_OFFSET;
}
UINTN EngineControlStatus(UINTN InterfaceBase) {
  return InterfaceBase + ENGINE_CONTROL_STATUS_OFFSET;
}

UINT32 MessageLengthOf(MESSAGE_HEADER Header) {
  return MESSAGE_HEADER_LENGTH(Header);
}
UINT32 PayloadDwords(UINT32 Length) {
  return MESSAGE_PAYLOAD_DWORDS(Length);
}
