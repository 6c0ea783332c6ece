/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Sending one message: drain the engine buffer, write the message into the
  host buffer and ring the doorbell, with passes and attempts.
**/
#include "InterfaceModel.h"
#include "MessageService.h"
#include "RegisterAccess.h"
#include "RegisterMap.h"
#include "Timebase.h"

namespace {

constexpr UINT8 WRITE_PASSES = 4;

constexpr UINT8 SEND_ATTEMPTS = 4;
constexpr UINT32 BITS_PER_BYTE = 8;
constexpr UINT32 BYTES_PER_DWORD = 4;

/* The engine's Ready first; the host's is read only when the engine's is set. */
BOOLEAN AreBothSidesReady(UINTN InterfaceAddress) {
  return ReadsReady(EngineControlStatusAddress(InterfaceAddress)) &&
                 ReadsReady(HostControlStatusAddress(InterfaceAddress))
             ? TRUE
             : FALSE;
}

/* Free entries of the host buffer from three separate byte reads. */
UINT8 HostBufferFreeEntries(UINTN InterfaceAddress) {
  const UINTN HostStatusAddress = HostControlStatusAddress(InterfaceAddress);
  const UINT8 ReadPointer = MmioRead8(HostStatusAddress + CONTROL_STATUS_READ_POINTER_BYTE);
  const UINT8 WritePointer = MmioRead8(HostStatusAddress + CONTROL_STATUS_WRITE_POINTER_BYTE);
  const UINT8 Depth = MmioRead8(HostStatusAddress + CONTROL_STATUS_DEPTH_BYTE);
  return FreeEntries(ReadPointer, WritePointer, Depth);
}

/* The last payload dword with the bytes beyond Length replaced by zero. */
UINT32 LastPayloadDword(UINT32 Dword, UINT32 Length) {
  const UINT32 Used = Length % BYTES_PER_DWORD;
  return Used == 0 ? Dword : Dword & ((1u << (Used * BITS_PER_BYTE)) - 1u);
}

/* The header exactly as given, then the payload dwords in ascending order. */
void WriteFrame(UINTN InterfaceAddress, const UINT32 *Message, UINT32 Length) {
  const UINTN WindowAddress = HostBufferWindowAddress(InterfaceAddress);
  MmioWrite32(WindowAddress, Message[0]);
  if (Length == 0) {
    return;
  }
  const UINT32 Dwords = PayloadDwords(Length);
  for (UINT32 Index = 1; Index < Dwords; Index++) {
    MmioWrite32(WindowAddress, Message[Index]);
  }
  MmioWrite32(WindowAddress, LastPayloadDword(Message[Dwords], Length));
}

void RingDoorbell(UINTN InterfaceAddress) {
  const UINTN HostStatusAddress = HostControlStatusAddress(InterfaceAddress);
  MmioOr32(HostStatusAddress, CSR_INT_GENERATE);
}

} // namespace

EFI_STATUS FlushAndWaitReady(VOID) {
  EFI_PHYSICAL_ADDRESS InterfaceBase;
  const EFI_STATUS Status = GetInterfaceBase(&InterfaceBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN InterfaceAddress = InterfaceAddressOf(InterfaceBase);
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);

  /* Whatever the engine left behind belongs to no request of ours. The drain
     is bounded: an engine whose buffer never runs empty must not hang the
     boot, and is reported as not becoming ready. */
  UINT32 EngineStatus = MmioRead32(EngineStatusAddress);
  for (UINT32 Drained = 0; WritePointerOf(EngineStatus) != ReadPointerOf(EngineStatus); Drained++) {
    if (Drained == FLUSH_MAX_ENTRIES) {
      return EFI_TIMEOUT;
    }
    (void)MmioRead32(EngineBufferWindowAddress(InterfaceAddress));
    EngineStatus = MmioRead32(EngineStatusAddress);
  }

  return WaitEngineReady();
}

EFI_STATUS WriteMessage(UINTN InterfaceAddress, const UINT32 *Message) {
  const UINT32 Length = MessageLengthOf(Message[0]);
  const UINT32 NeededEntries = PayloadDwords(Length) + 1;
  const UINTN HostStatusAddress = HostControlStatusAddress(InterfaceAddress);
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);
  UINT8 Passes = WRITE_PASSES;

  /* 1. Both sides ready, the engine's Ready read first. */
  BOOLEAN Ready = AreBothSidesReady(InterfaceAddress);
  for (;;) {
    /* 6. A side not ready, or an engine that dropped Ready while the message
       was written, gets a reset. One that succeeds leads to the pass gate:
       readiness is not tested again before the message is written again
       from its header. */
    if (!Ready && EFI_ERROR(ResetInterface())) {
      return EFI_NOT_READY;
    }

    /* 2. Each pass that found no room or lost the engine while writing used
       up one of the four. */
    if (Passes == 0) {
      return EFI_NOT_READY;
    }

    /* 3. Overflow: an overflowed host buffer has no free entries to count. */
    if (IsBufferOverflowed(MmioRead32(HostStatusAddress)) && EFI_ERROR(ResetInterface())) {
      return EFI_NOT_READY;
    }

    /* 4. Space for the header and every payload dword; else give the engine
       time to take entries, and start over from the readiness test. */
    if (NeededEntries > HostBufferFreeEntries(InterfaceAddress)) {
      Passes--;
      StallTicks(RETRY_STALL_TICKS);
      Ready = AreBothSidesReady(InterfaceAddress);
      continue;
    }

    /* 5. Write the message, then ring the doorbell if the engine is still
       ready. One that dropped Ready meanwhile keeps what it got of this
       write; the whole message goes again after a reset. */
    WriteFrame(InterfaceAddress, Message, Length);
    if (ReadsReady(EngineStatusAddress)) {
      RingDoorbell(InterfaceAddress);
      return EFI_SUCCESS;
    }
    Passes--;
    Ready = FALSE;
  }
}

EFI_STATUS EFIAPI SendMessage(ENGINE_MESSAGE_PPI *This, UINT32 *Message) {
  (void)This;
  EFI_PHYSICAL_ADDRESS InterfaceBase;
  EFI_STATUS Status = GetInterfaceBase(&InterfaceBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN InterfaceAddress = InterfaceAddressOf(InterfaceBase);

  /* Released only after the last failed attempt; every other return leaves
     the counter running for the caller. */
  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);

  UINT8 Attempts = SEND_ATTEMPTS;
  do {
    const UINT32 EngineStatus = MmioRead32(EngineControlStatusAddress(InterfaceAddress));
    const UINT32 HostStatus = MmioRead32(HostControlStatusAddress(InterfaceAddress));
    if (((EngineStatus & HostStatus) & CSR_READY) == 0 && EFI_ERROR(ResetInterface())) {
      return EFI_NOT_READY;
    }

    Status = FlushAndWaitReady();
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (WriteMessage(InterfaceAddress, Message) == EFI_SUCCESS) {
      return EFI_SUCCESS;
    }

    Attempts--;
    StallTicks(SEND_RETRY_STALL_TICKS);
  } while (Attempts != 0);

  ReleaseTimebase(&Timebase);
  return EFI_NOT_READY;
}
