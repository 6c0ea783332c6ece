/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Start-up probes and the programming of the engine interface.
**/
#include "StartupProbes.h"

#include "RegisterAccess.h"
#include "RegisterMap.h"
#include "Timebase.h"

void SetChipsetControlBit(VOID) {
  /* This register sits at the block base the bridge reports, not at the
     constant base the other chipset registers use. */
  const UINT32 BlockBaseAddress =
      MmioRead32(ConfigRegisterAddress(BLOCK_BASE_REGISTER_ADDRESS)) & ~BLOCK_BASE_FLAGS_MASK;
  /* Nothing decodes at such a base: the register would be whatever lies at
     0x3310 or, wrapped, at 0x3300 (RAM, on a platform whose window is
     elsewhere). The bit is left unset and the start-up goes on. */
  if (BlockBaseAddress == BLOCK_BASE_NONE || BlockBaseAddress == BLOCK_BASE_ALL_ONES) {
    return;
  }
  const UINTN ChipsetControlAddress = BlockBaseAddress + CHIPSET_CONTROL_OFFSET;
  MmioOr32(ChipsetControlAddress, CHIPSET_CONTROL_BIT);
  /* Read back so the write has reached the chipset before going on. */
  (void)MmioRead32(ChipsetControlAddress);
}

EFI_STATUS ReadFlashDescriptor(UINT8 Section, UINT8 Index, UINT32 *Value) {
  /* Each selector write is read back before DescriptorData is looked at. */
  MmioWrite32(DESCRIPTOR_CONTROL_ADDRESS, 0);
  (void)MmioRead32(DESCRIPTOR_CONTROL_ADDRESS);
  if (MmioRead32(DESCRIPTOR_DATA_ADDRESS) != DESCRIPTOR_SIGNATURE) {
    return EFI_NOT_FOUND;
  }

  const UINT32 Selector = (static_cast<UINT32>(Section) << DESCRIPTOR_SECTION_SHIFT) |
                          (static_cast<UINT32>(Index) << DESCRIPTOR_INDEX_SHIFT);
  MmioWrite32(DESCRIPTOR_CONTROL_ADDRESS, Selector);
  (void)MmioRead32(DESCRIPTOR_CONTROL_ADDRESS);
  *Value = MmioRead32(DESCRIPTOR_DATA_ADDRESS);
  return EFI_SUCCESS;
}

void ProgramInterfaceBase(VOID) {
  /* Plain stores: the Command register's upper byte is not written. */
  MmioWrite32(ConfigRegisterAddress(INTERFACE_BAR_LOW_ADDRESS), ENGINE_INTERFACE_BASE);
  MmioWrite32(ConfigRegisterAddress(INTERFACE_BAR_HIGH_ADDRESS), 0);
  MmioWrite8(ConfigRegisterAddress(INTERFACE_COMMAND_ADDRESS), INTERFACE_COMMAND_VALUE);
  MmioWrite8(ConfigRegisterAddress(INTERFACE_CONFIG_A0_ADDRESS), 0);
}

EFI_STATUS WaitFirmwareSettled(VOID) {
  if (MmioRead32(ConfigRegisterAddress(INTERFACE_IDENTIFICATION_ADDRESS)) == PCI_ABSENT) {
    return EFI_DEVICE_ERROR;
  }

  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);
  DEADLINE Deadline;
  StartTimeout(&Deadline, SETTLE_TIMEOUT_TICKS);

  EFI_STATUS Status;
  for (;;) {
    const UINT32 FirmwareStatus = MmioRead32(ConfigRegisterAddress(FIRMWARE_STATUS_ADDRESS));
    /* The deadline decides first: settling seen after it does not count. */
    if (IsTimedOut(&Deadline)) {
      Status = EFI_NOT_READY;
      break;
    }
    if ((FirmwareStatus & FIRMWARE_SETTLING_MASK) == 0) {
      Status = EFI_SUCCESS;
      break;
    }
  }

  ReleaseTimebase(&Timebase);
  return Status;
}
