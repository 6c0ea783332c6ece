/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Reset, readiness and initialization of the engine interface.
**/
#include "InterfaceModel.h"
#include "MessageService.h"
#include "RegisterAccess.h"
#include "RegisterMap.h"
#include "Timebase.h"

namespace {

/* Polls the register at RegisterAddress until its Ready bit is set or Ticks
   have passed. The register is read before the deadline is tested, and the
   deadline decides first: a Ready bit counts only when read in a poll that
   still had time left. */
BOOLEAN WaitForReady(UINTN RegisterAddress, UINT32 Ticks) {
  DEADLINE Deadline;
  StartTimeout(&Deadline, Ticks);
  for (;;) {
    const UINT32 Value = MmioRead32(RegisterAddress);
    if (IsTimedOut(&Deadline)) {
      return FALSE;
    }
    if ((Value & CSR_READY) != 0) {
      return TRUE;
    }
  }
}

/* Both sides ready and neither buffer overflowed. */
BOOLEAN IsInterfaceClean(UINT32 EngineStatus, UINT32 HostStatus) {
  return (EngineStatus & CSR_READY) != 0 && (HostStatus & CSR_READY) != 0 &&
                 !IsBufferOverflowed(EngineStatus) && !IsBufferOverflowed(HostStatus)
             ? TRUE
             : FALSE;
}

} // namespace

EFI_STATUS ResetInterface(VOID) {
  EFI_PHYSICAL_ADDRESS InterfaceBase;
  const EFI_STATUS Status = GetInterfaceBase(&InterfaceBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN InterfaceAddress = InterfaceAddressOf(InterfaceBase);
  const UINTN HostStatusAddress = HostControlStatusAddress(InterfaceAddress);
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);

  MmioOr32(HostStatusAddress, CSR_RESET | CSR_INT_GENERATE);
  /* Flushes the posted write before the engine is watched. */
  (void)MmioRead32(HostStatusAddress);

  if (!WaitForReady(EngineStatusAddress, RESET_TIMEOUT_TICKS)) {
    return EFI_TIMEOUT;
  }

  MmioAndThenOr32(HostStatusAddress, ~CSR_RESET, CSR_READY | CSR_INT_GENERATE);

  /* The host's own Ready, just written, must read back. */
  return WaitForReady(HostStatusAddress, RESET_TIMEOUT_TICKS) ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI WaitEngineReady(VOID) {
  EFI_PHYSICAL_ADDRESS InterfaceBase;
  if (EFI_ERROR(GetInterfaceBase(&InterfaceBase))) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddressOf(InterfaceBase));
  return WaitForReady(EngineStatusAddress, READY_TIMEOUT_TICKS) ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI InitializeInterface(VOID) {
  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);

  EFI_PHYSICAL_ADDRESS InterfaceBase;
  if (EFI_ERROR(GetInterfaceBase(&InterfaceBase))) {
    /* Returns with the timebase left acquired. */
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN InterfaceAddress = InterfaceAddressOf(InterfaceBase);
  const UINTN HostStatusAddress = HostControlStatusAddress(InterfaceAddress);
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);

  /* An engine asking for a reset gets one first; only the final reset below
     decides the result. */
  if ((MmioRead8(EngineStatusAddress + CONTROL_STATUS_FLAGS_BYTE) & CSR_RESET) != 0) {
    (void)ResetInterface();
  }

  EFI_STATUS Status;
  if (WaitForReady(EngineStatusAddress, READY_TIMEOUT_TICKS)) {
    /* Polling only: interrupts stay disabled. */
    MmioAndThenOr32(HostStatusAddress, ~(CSR_INT_ENABLE | CSR_RESET),
                    CSR_INT_STATUS | CSR_INT_GENERATE | CSR_READY);
    Status = EFI_SUCCESS;
  } else {
    Status = EFI_TIMEOUT;
  }

  const UINT32 EngineStatus = MmioRead32(EngineStatusAddress);
  const UINT32 HostStatus = MmioRead32(HostStatusAddress);
  if (!IsInterfaceClean(EngineStatus, HostStatus)) {
    Status = ResetInterface();
  }

  ReleaseTimebase(&Timebase);
  return Status;
}
