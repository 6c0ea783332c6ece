/** @file
  Reset, readiness and initialization of the engine interface.
**/
#include "InterfaceModel.h"
#include "MessageService.h"
#include "RegisterAccess.h"
#include "RegisterMap.h"
#include "Timebase.h"

namespace {

/* Polls Register until its Ready bit is set or Ticks have passed. The register
   is read before the deadline is tested, and the deadline decides first: a
   Ready bit counts only when read in a poll that still had time left. */
BOOLEAN WaitForReady(UINTN Register, UINT32 Ticks) {
  DEADLINE Deadline;
  StartDeadline(&Deadline, Ticks);
  for (;;) {
    const UINT32 Value = MmioRead32(Register);
    if (HasDeadlinePassed(&Deadline)) {
      return FALSE;
    }
    if ((Value & CSR_READY) != 0) {
      return TRUE;
    }
  }
}

/* Both sides ready and neither buffer overflowed. */
BOOLEAN IsInterfaceClean(UINT32 EngineValue, UINT32 HostValue) {
  return (EngineValue & CSR_READY) != 0 && (HostValue & CSR_READY) != 0 && !IsBufferOverflowed(EngineValue) &&
                 !IsBufferOverflowed(HostValue)
             ? TRUE
             : FALSE;
}

} // namespace

UINTN InterfaceAddress(EFI_PHYSICAL_ADDRESS InterfaceBase) {
  return static_cast<UINTN>(static_cast<UINT32>(InterfaceBase));
}

EFI_STATUS ResetInterface(VOID) {
  EFI_PHYSICAL_ADDRESS Base;
  const EFI_STATUS Status = GetInterfaceBase(&Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN Host = HostControlStatus(InterfaceAddress(Base));
  const UINTN Engine = EngineControlStatus(InterfaceAddress(Base));

  MmioWrite32(Host, MmioRead32(Host) | CSR_RESET | CSR_INT_GENERATE);
  /* Flushes the posted write before the engine is watched. */
  (void)MmioRead32(Host);

  if (!WaitForReady(Engine, RESET_TIMEOUT_TICKS)) {
    return EFI_TIMEOUT;
  }

  MmioWrite32(Host, (MmioRead32(Host) & ~CSR_RESET) | CSR_READY | CSR_INT_GENERATE);

  /* The host's own Ready, just written, must read back. */
  return WaitForReady(Host, RESET_TIMEOUT_TICKS) ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI WaitEngineReady(VOID) {
  EFI_PHYSICAL_ADDRESS Base;
  if (EFI_ERROR(GetInterfaceBase(&Base))) {
    return EFI_OUT_OF_RESOURCES;
  }
  return WaitForReady(EngineControlStatus(InterfaceAddress(Base)), READY_TIMEOUT_TICKS) ? EFI_SUCCESS
                                                                                        : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI InitializeInterface(VOID) {
  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);

  EFI_PHYSICAL_ADDRESS Base;
  if (EFI_ERROR(GetInterfaceBase(&Base))) {
    /* Returns with the timebase left acquired. */
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN Host = HostControlStatus(InterfaceAddress(Base));
  const UINTN Engine = EngineControlStatus(InterfaceAddress(Base));

  /* An engine asking for a reset gets one first; only the final reset below
     decides the result. */
  if ((MmioRead8(Engine + CONTROL_STATUS_FLAGS_BYTE) & CSR_RESET) != 0) {
    (void)ResetInterface();
  }

  EFI_STATUS Status;
  if (WaitForReady(Engine, READY_TIMEOUT_TICKS)) {
    /* Polling only: interrupts stay disabled. */
    const UINT32 Value = MmioRead32(Host);
    MmioWrite32(Host,
                (Value & ~(CSR_INT_ENABLE | CSR_RESET)) | CSR_INT_STATUS | CSR_INT_GENERATE | CSR_READY);
    Status = EFI_SUCCESS;
  } else {
    Status = EFI_TIMEOUT;
  }

  const UINT32 EngineValue = MmioRead32(Engine);
  const UINT32 HostValue = MmioRead32(Host);
  if (!IsInterfaceClean(EngineValue, HostValue)) {
    Status = ResetInterface();
  }

  ReleaseTimebase(&Timebase);
  return Status;
}
