/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Receiving one message: wait for data in the engine buffer, read the header
  and payload, acknowledge, and answer with flow control when the message
  comes from the record's FlowControlAddress.
**/
#include "InterfaceModel.h"
#include "MessageService.h"
#include "RegisterAccess.h"
#include "RegisterMap.h"
#include "Timebase.h"

namespace {

constexpr UINT32 FLOW_CONTROL_ENGINE_ADDRESS_SHIFT = 8;
constexpr UINT32 FLOW_CONTROL_HOST_ADDRESS_SHIFT = 16;

/* Waits until an entry stands behind the header just read.

   @retval EFI_SUCCESS      An entry is there.
   @retval EFI_NO_RESPONSE  None came in time; *MessageLength is set to 0.
   @retval EFI_NOT_READY    The engine buffer overflowed; the interface was reset.
   @retval other            The engine dropped Ready and the reset failed. */
EFI_STATUS WaitForEntryBehindHeader(UINTN InterfaceAddress, UINT32 *MessageLength) {
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);
  DEADLINE Deadline;
  StartTimeout(&Deadline, SETTLE_TIMEOUT_TICKS);
  for (;;) {
    if (IsTimedOut(&Deadline)) {
      *MessageLength = 0;
      return EFI_NO_RESPONSE;
    }
    if (!ReadsReady(EngineStatusAddress)) {
      const EFI_STATUS Status = ResetInterface();
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    if (IsBufferOverflowed(MmioRead32(EngineStatusAddress))) {
      (void)ResetInterface();
      return EFI_NOT_READY;
    }
    const UINT8 ReadPointer = MmioRead8(EngineStatusAddress + CONTROL_STATUS_READ_POINTER_BYTE);
    const UINT8 WritePointer = MmioRead8(EngineStatusAddress + CONTROL_STATUS_WRITE_POINTER_BYTE);
    if (ReadPointer != WritePointer) {
      return EFI_SUCCESS;
    }
  }
}

/* Waits until the engine buffer holds the whole payload; *MessageLength is
   set to 0 when it does not in time. */
BOOLEAN WaitForPayload(UINTN InterfaceAddress, UINT32 Dwords, UINT32 *MessageLength) {
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);
  DEADLINE Deadline;
  StartTimeout(&Deadline, READY_TIMEOUT_TICKS);
  for (;;) {
    if (IsTimedOut(&Deadline)) {
      *MessageLength = 0;
      return FALSE;
    }
    const UINT8 ReadPointer = MmioRead8(EngineStatusAddress + CONTROL_STATUS_READ_POINTER_BYTE);
    const UINT8 WritePointer = MmioRead8(EngineStatusAddress + CONTROL_STATUS_WRITE_POINTER_BYTE);
    if (Dwords <= FilledEntries(ReadPointer, WritePointer)) {
      return TRUE;
    }
  }
}

} // namespace

EFI_STATUS ReadMessageBody(UINTN InterfaceAddress, UINT32 *Message, UINT32 *MessageLength) {
  const UINTN WindowAddress = EngineBufferWindowAddress(InterfaceAddress);

  /* The header is stored before anything can fail, so the caller can always
     see whom the message came from. */
  Message[0] = MmioRead32(WindowAddress);
  const UINT32 Length = MessageLengthOf(Message[0]);
  const UINT32 Dwords = PayloadDwords(Length);

  /* A message of Length 0 is complete with its header: nothing stands behind
     it to wait for, and an entry that does belongs to the next message. */
  if (Length != 0) {
    const EFI_STATUS Status = WaitForEntryBehindHeader(InterfaceAddress, MessageLength);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  /* No Length exceeds 511, so a capacity from 511 up admits every message,
     as 511 does: the module writes at most the 516 bytes the header tells a
     caller to allocate for any capacity. */
  if (Length > *MessageLength) {
    /* The payload stays in the engine buffer; the next send drains it. */
    *MessageLength = Length;
    return EFI_BUFFER_TOO_SMALL;
  }

  if (Length != 0) {
    if (!WaitForPayload(InterfaceAddress, Dwords, MessageLength)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    for (UINT32 Index = 1; Index <= Dwords; Index++) {
      Message[Index] = MmioRead32(WindowAddress);
    }
  }
  *MessageLength = Length;

  if (!ReadsReady(EngineControlStatusAddress(InterfaceAddress))) {
    *MessageLength = 0;
    return EFI_NOT_READY;
  }
  const UINTN HostStatusAddress = HostControlStatusAddress(InterfaceAddress);
  MmioOr32(HostStatusAddress, CSR_INT_STATUS | CSR_INT_GENERATE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReceiveMessage(ENGINE_MESSAGE_PPI *This, UINT32 *Message, UINT32 *MessageLength) {
  EFI_PHYSICAL_ADDRESS InterfaceBase;
  const EFI_STATUS BaseStatus = GetInterfaceBase(&InterfaceBase);
  if (EFI_ERROR(BaseStatus)) {
    return BaseStatus;
  }
  const UINTN InterfaceAddress = InterfaceAddressOf(InterfaceBase);
  const UINTN EngineStatusAddress = EngineControlStatusAddress(InterfaceAddress);

  /* The returns inside the wait leave the timebase acquired. */
  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);

  DEADLINE Deadline;
  StartTimeout(&Deadline, RESET_TIMEOUT_TICKS);
  for (;;) {
    if (IsTimedOut(&Deadline)) {
      *MessageLength = 0;
      return EFI_NO_RESPONSE;
    }
    /* Through the record, so a consumer's own readiness wait is honoured. */
    if (EFI_ERROR(This->WaitEngineReady()) && EFI_ERROR(ResetInterface())) {
      return EFI_NOT_READY;
    }
    if (IsBufferOverflowed(MmioRead32(EngineStatusAddress))) {
      (void)ResetInterface();
      return EFI_NOT_READY;
    }
    const UINT8 WritePointer = MmioRead8(EngineStatusAddress + CONTROL_STATUS_WRITE_POINTER_BYTE);
    const UINT8 ReadPointer = MmioRead8(EngineStatusAddress + CONTROL_STATUS_READ_POINTER_BYTE);
    if (WritePointer != ReadPointer) {
      break;
    }
  }

  const EFI_STATUS Status = ReadMessageBody(InterfaceAddress, Message, MessageLength);
  ReleaseTimebase(&Timebase);

  /* Message[0] holds the header whatever the read gave. */
  const UINT8 EngineAddress = MESSAGE_HEADER_ENGINE_ADDRESS(Message[0]);
  if (EngineAddress == This->FlowControlAddress) {
    (void)SendFlowControl(This, EngineAddress, MESSAGE_HEADER_HOST_ADDRESS(Message[0]));
  }
  return Status;
}

EFI_STATUS SendFlowControl(ENGINE_MESSAGE_PPI *This, UINT8 EngineAddress, UINT8 HostAddress) {
  /* FLOW_CONTROL_MESSAGE as dwords: header; Command, EngineAddress,
     HostAddress and a zero byte; four zero bytes. */
  UINT32 Message[sizeof(FLOW_CONTROL_MESSAGE) / sizeof(UINT32)];
  Message[0] = FLOW_CONTROL_HEADER;
  Message[1] = FLOW_CONTROL_COMMAND |
               (static_cast<UINT32>(EngineAddress) << FLOW_CONTROL_ENGINE_ADDRESS_SHIFT) |
               (static_cast<UINT32>(HostAddress) << FLOW_CONTROL_HOST_ADDRESS_SHIFT);
  Message[2] = 0;
  return SendMessage(This, Message);
}
