/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The example consumer as a PEI module of its own: the whole pattern a
  consumer of the engine message service follows.

  Its dependency expression names the status PPI, which the engine interface
  module installs on every outcome; the message service itself is installed
  only when the bring-up succeeded. So the consumer runs after the module
  whatever happened, locates the service through the PEI Foundation, and
  finds it or not. Where it may run first all the same (a dependency
  expression of TRUE, an a-priori list), it asks to be called back when the
  service is installed.

  What it did goes to the debug port (0x402), one line per exchange:
    consumer Service=found|notified Request=0x... Status=... Reply=0x...
             ReplyLength=N Payload=hex
  and, when the service is absent at its entry:
    consumer-absent NotifyPpi=0x... (the status of the call-back request)
**/
#include "ExampleConsumer.h"

/* What it sends: 8 bytes to engine address 0x07 from host address 0x21, and
   room for 64 reply bytes. */
#define CONSUMER_ENGINE_ADDRESS 0x07
#define CONSUMER_HOST_ADDRESS 0x21
#define CONSUMER_REPLY_CAPACITY 64
#define DEBUG_PORT 0x402

static CONST EFI_GUID mServiceGuid = ENGINE_MESSAGE_PPI_GUID;
static CONST UINT8 mRequestPayload[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
static CONST CHAR8 mDigits[] = "0123456789abcdef";

static VOID PutChar(CHAR8 Character) {
  __asm__ volatile("outb %0, %1" : : "a"(Character), "Nd"((UINT16)DEBUG_PORT));
}

static VOID Print(CONST CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    PutChar(*Text);
  }
}

static VOID PrintHex(CONST CHAR8 *Key, UINT32 Value) {
  INT32 Shift;
  Print(Key);
  Print("=0x");
  for (Shift = 28; Shift >= 0; Shift -= 4) {
    PutChar(mDigits[(Value >> Shift) & 0xF]);
  }
  Print(" ");
}

static VOID PrintDecimal(CONST CHAR8 *Key, UINT32 Value) {
  CHAR8 Text[11];
  INT32 Length = 0;
  Print(Key);
  Print("=");
  do {
    Text[Length++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Length > 0) {
    PutChar(Text[--Length]);
  }
  Print(" ");
}

static CONST CHAR8 *StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS:
    return "EFI_SUCCESS";
  case EFI_BUFFER_TOO_SMALL:
    return "EFI_BUFFER_TOO_SMALL";
  case EFI_NOT_FOUND:
    return "EFI_NOT_FOUND";
  case EFI_DEVICE_ERROR:
    return "EFI_DEVICE_ERROR";
  case EFI_NOT_READY:
    return "EFI_NOT_READY";
  case EFI_TIMEOUT:
    return "EFI_TIMEOUT";
  case EFI_NO_RESPONSE:
    return "EFI_NO_RESPONSE";
  default:
    return "other";
  }
}

static VOID ExchangeAndReport(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR8 *HowFound) {
  EXAMPLE_EXCHANGE Exchange;
  UINT32 Index;
  ExampleConsumerExchange(PeiServices, CONSUMER_ENGINE_ADDRESS, CONSUMER_HOST_ADDRESS, mRequestPayload,
                          sizeof(mRequestPayload), CONSUMER_REPLY_CAPACITY, &Exchange);
  Print("consumer Service=");
  Print(HowFound);
  Print(" ");
  PrintHex("Request", Exchange.Request);
  Print("Status=");
  Print(StatusName(Exchange.Status));
  Print(" ");
  PrintHex("Reply", Exchange.Reply);
  PrintDecimal("ReplyLength", Exchange.ReplyLength);
  if (Exchange.Status == EFI_SUCCESS) {
    Print("Payload=");
    for (Index = 0; Index < Exchange.ReplyLength; Index++) {
      PutChar(mDigits[Exchange.ReplyPayload[Index] >> 4]);
      PutChar(mDigits[Exchange.ReplyPayload[Index] & 0xF]);
    }
  }
  Print("\n");
}

static EFI_STATUS EFIAPI ServiceInstalled(EFI_PEI_SERVICES **PeiServices,
                                          EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  (VOID) Descriptor;
  (VOID) Ppi;
  ExchangeAndReport((CONST EFI_PEI_SERVICES **)PeiServices, "notified");
  return EFI_SUCCESS;
}

/* Read-only: the module may run in place, where its data cannot change. */
static CONST EFI_PEI_NOTIFY_DESCRIPTOR mServiceNotify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                             EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                         (EFI_GUID *)&mServiceGuid, ServiceInstalled};

EFI_STATUS EFIAPI ExampleConsumerPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                          CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Service;
  EFI_STATUS Status;
  (VOID) FileHandle;
  Service = NULL;
  if ((*PeiServices)->LocatePpi(PeiServices, &mServiceGuid, 0, NULL, &Service) == EFI_SUCCESS &&
      Service != NULL) {
    ExchangeAndReport(PeiServices, "found");
    return EFI_SUCCESS;
  }
  /* Absent now: the bring-up failed, or the module has not run yet. */
  Status = (*PeiServices)->NotifyPpi(PeiServices, &mServiceNotify);
  Print("consumer-absent ");
  PrintHex("NotifyPpi", (UINT32)Status);
  Print("\n");
  return Status;
}
