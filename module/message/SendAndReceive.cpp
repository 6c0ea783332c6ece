/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One request and its reply in one buffer, with up to three attempts.
**/
#include "InterfaceModel.h"
#include "MessageService.h"
#include "Timebase.h"

namespace {

constexpr UINT8 EXCHANGE_ATTEMPTS = 3;

/* Gives the engine time between attempts; leaves the timebase as found. */
void StallBeforeRetry() {
  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);
  StallTicks(RETRY_STALL_TICKS);
  ReleaseTimebase(&Timebase);
}

void CopyDwords(UINT32 *Destination, const UINT32 *Source, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    Destination[Index] = Source[Index];
  }
}

} // namespace

EFI_STATUS EFIAPI SendAndReceive(ENGINE_MESSAGE_PPI *This, UINT32 *Message, UINT32 *MessageLength) {
  /* A failed receive overwrites the request with what it read; each retry
     sends the request as given, header and payload dwords only. */
  const UINT32 Capacity = *MessageLength;
  const UINT32 RequestDwords = 1 + PayloadDwords(MessageLengthOf(Message[0]));
  UINT32 Request[MESSAGE_MAX_DWORDS];
  CopyDwords(Request, Message, RequestDwords);

  EFI_STATUS Status;
  UINT8 Attempts = EXCHANGE_ATTEMPTS;
  do {
    Status = SendMessage(This, Message);
    if (EFI_ERROR(Status)) {
      /* A failed send never writes the caller's buffer. */
      Attempts--;
      StallBeforeRetry();
      continue;
    }

    Status = ReceiveMessage(This, Message, MessageLength);
    if (!EFI_ERROR(Status) || Status == EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    Attempts--;
    StallBeforeRetry();
    *MessageLength = Capacity;
    CopyDwords(Message, Request, RequestDwords);
  } while (Attempts != 0);

  return Status;
}
