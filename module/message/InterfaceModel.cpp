/* SPDX-License-Identifier: BSD-2-Clause-Patent */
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
  const UINTN CommandAddress = ConfigRegisterAddress(INTERFACE_COMMAND_ADDRESS);
  if ((MmioRead16(CommandAddress) & PCI_COMMAND_DECODE_BITS) == 0) {
    // The 16-bit width keeps the write off the Status register in the upper half of the same
    // dword, whose error bits are cleared by writing ones.
    MmioOr16(CommandAddress, PCI_COMMAND_DECODE_BITS);
  }
}

} // namespace

EFI_STATUS GetInterfaceBase(EFI_PHYSICAL_ADDRESS *InterfaceBase) {
  const UINT32 Low = MmioRead32(ConfigRegisterAddress(INTERFACE_BAR_LOW_ADDRESS));
  // Both values are turned away before decoding is touched, so a failed lookup changes no register
  // and leaves InterfaceBase unwritten.
  if (Low == 0 || Low == PCI_BAR_UNASSIGNED) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 High = 0;
  // Only a 64-bit BAR continues in the next dword; for a 32-bit one that dword is a separate
  // register, so High stays 0. For example, Low = 0xFEDB0004 gives type 4, High is read, and
  // masking the flags leaves 0xFEDB0000.
  if ((Low & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64BIT) {
    High = MmioRead32(ConfigRegisterAddress(INTERFACE_BAR_HIGH_ADDRESS));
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
  // An absent function returns all ones for its status too, so presence is checked first and the
  // caller's variable stays unwritten on failure.
  if (MmioRead32(ConfigRegisterAddress(INTERFACE_IDENTIFICATION_ADDRESS)) == PCI_ABSENT) {
    return EFI_DEVICE_ERROR;
  }
  *FirmwareStatus = MmioRead32(ConfigRegisterAddress(FIRMWARE_STATUS_ADDRESS));
  return EFI_SUCCESS;
}

UINTN InterfaceAddressOf(EFI_PHYSICAL_ADDRESS InterfaceBase) {
  return static_cast<UINTN>(static_cast<UINT32>(InterfaceBase));
}

UINTN HostBufferWindowAddress(UINTN InterfaceAddress) {
  return InterfaceAddress + HOST_BUFFER_WINDOW_OFFSET;
}
UINTN HostControlStatusAddress(UINTN InterfaceAddress) {
  return InterfaceAddress + HOST_CONTROL_STATUS_OFFSET;
}
UINTN EngineBufferWindowAddress(UINTN InterfaceAddress) {
  return InterfaceAddress + ENGINE_BUFFER_WINDOW_OFFSET;
}
UINTN EngineControlStatusAddress(UINTN InterfaceAddress) {
  return InterfaceAddress + ENGINE_CONTROL_STATUS_OFFSET;
}

BOOLEAN ReadsReady(UINTN ControlStatusAddress) {
  return (MmioRead8(ControlStatusAddress + CONTROL_STATUS_FLAGS_BYTE) & CSR_READY) != 0 ? TRUE : FALSE;
}

// Worked value 0x20050308: flags 0x08 (Ready), read pointer 3, write pointer 5, depth 32, hence 2
// entries filled and 30 free.
UINT8 ReadPointerOf(UINT32 ControlStatusValue) {
  return static_cast<UINT8>((ControlStatusValue >> CSR_READ_POINTER_SHIFT) & CSR_BYTE_MASK);
}

UINT8 WritePointerOf(UINT32 ControlStatusValue) {
  return static_cast<UINT8>((ControlStatusValue >> CSR_WRITE_POINTER_SHIFT) & CSR_BYTE_MASK);
}

UINT8 DepthOf(UINT32 ControlStatusValue) {
  return static_cast<UINT8>((ControlStatusValue >> CSR_DEPTH_SHIFT) & CSR_BYTE_MASK);
}

UINT8 FilledEntries(UINT8 ReadPointer, UINT8 WritePointer) {
  // The operands promote to int, so the cast back brings the difference into 0 to 255 after the
  // write pointer wraps: write 0x02 minus read 0xFE gives 4. Equal pointers mean empty.
  return static_cast<UINT8>(WritePointer - ReadPointer);
}

UINT8 FreeEntries(UINT8 ReadPointer, UINT8 WritePointer, UINT8 Depth) {
  // Meaningful only while the filled count is within Depth: 33 filled of 32 would wrap to 255
  // free.
  return static_cast<UINT8>(Depth - FilledEntries(ReadPointer, WritePointer));
}

BOOLEAN IsBufferOverflowed(UINT32 ControlStatusValue) {
  // Pointers and depth come from a single register read, so they belong to the same moment. A
  // count equal to the depth is a full buffer, not an overflow.
  const UINT8 Filled = FilledEntries(ReadPointerOf(ControlStatusValue), WritePointerOf(ControlStatusValue));
  return Filled > DepthOf(ControlStatusValue) ? TRUE : FALSE;
}

UINT32 MessageLengthOf(MESSAGE_HEADER Header) {
  return MESSAGE_HEADER_LENGTH(Header);
}
UINT32 PayloadDwords(UINT32 Length) {
  return MESSAGE_PAYLOAD_DWORDS(Length);
}
