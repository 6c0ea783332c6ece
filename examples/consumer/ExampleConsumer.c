/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The example consumer: locate the service, frame the request, exchange it,
  hand the reply back.
**/
#include "ExampleConsumer.h"

/* This image's own copy of the service's name. */
static CONST EFI_GUID mEngineMessagePpiGuid = ENGINE_MESSAGE_PPI_GUID;

/* The request goes out from this buffer and the reply comes back into it:
   room for the largest message either way. */
typedef struct {
  UINT32 Dwords[MESSAGE_MAX_DWORDS];
} MESSAGE_BUFFER;

static VOID PutPayload(MESSAGE_BUFFER *Buffer, CONST UINT8 *Payload, UINT32 Length) {
  UINT32 Index;
  for (Index = 1; Index < MESSAGE_MAX_DWORDS; Index++) {
    Buffer->Dwords[Index] = 0;
  }
  for (Index = 0; Index < Length; Index++) {
    Buffer->Dwords[1 + Index / 4] |= (UINT32)Payload[Index] << (8 * (Index % 4));
  }
}

static VOID TakePayload(CONST MESSAGE_BUFFER *Buffer, UINT8 *Payload, UINT32 Length) {
  UINT32 Index;
  for (Index = 0; Index < Length; Index++) {
    Payload[Index] = (UINT8)(Buffer->Dwords[1 + Index / 4] >> (8 * (Index % 4)));
  }
}

EFI_STATUS EFIAPI ExampleConsumerExchange(CONST EFI_PEI_SERVICES **PeiServices, UINT8 EngineAddress,
                                          UINT8 HostAddress, CONST UINT8 *Payload, UINT32 PayloadLength,
                                          UINT32 ReplyCapacity, EXAMPLE_EXCHANGE *Exchange) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  ENGINE_MESSAGE_PPI *Service;
  MESSAGE_BUFFER Buffer;
  UINT32 Length;
  EFI_STATUS Status;

  if (PeiServices == NULL || Exchange == NULL || (Payload == NULL && PayloadLength != 0) ||
      PayloadLength > MESSAGE_MAX_LENGTH || ReplyCapacity > MESSAGE_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }

  Exchange->Request = MESSAGE_HEADER_BUILD(EngineAddress, HostAddress, PayloadLength);
  Exchange->Reply = 0;
  Exchange->ReplyLength = ReplyCapacity;

  Service = NULL;
  Status = (*PeiServices)->LocatePpi(PeiServices, &mEngineMessagePpiGuid, 0, &Descriptor, (VOID **)&Service);
  if (EFI_ERROR(Status) || Service == NULL) {
    Exchange->Status = EFI_NOT_FOUND;
    return EFI_NOT_FOUND;
  }

  Buffer.Dwords[0] = Exchange->Request;
  PutPayload(&Buffer, Payload, PayloadLength);
  Length = ReplyCapacity;
  Status = Service->SendAndReceive(Service, Buffer.Dwords, &Length);

  Exchange->Status = Status;
  Exchange->ReplyLength = Length;
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
    Exchange->Reply = Buffer.Dwords[0];
  }
  if (Status == EFI_SUCCESS) {
    TakePayload(&Buffer, Exchange->ReplyPayload, Length);
  }
  return Status;
}
