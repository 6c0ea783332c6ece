/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A consumer of the engine message service as an EDK2 module would write it,
  compiled by the header tests both alone and inside a stand-in of EDK2's
  base header set (CONSUMER_IN_EDK2). Inside it, EngineMessagePpi.h must take
  the PI types from there and add only its own records, and its GUID
  declarations must agree with the ones EDK2's AutoGen makes for the GUIDs
  of the package's DEC.
**/
#ifdef CONSUMER_IN_EDK2
#include <PiPei.h>
#endif

#include "EngineMessagePpi.h"

#ifdef CONSUMER_IN_EDK2
#ifndef ENGINE_MESSAGE_PPI_IN_EDK2
#error "EngineMessagePpi.h did not see the EDK2 build"
#endif
/* What AutoGen declares and defines for the GUIDs an INF names. */
extern EFI_GUID gEngineMessagePpiGuid;
extern EFI_GUID gEngineStartupStatusPpiGuid;
extern EFI_GUID gEngineStatusHobGuid;
EFI_GUID gEngineMessagePpiGuid = ENGINE_MESSAGE_PPI_GUID;
EFI_GUID gEngineStartupStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;
EFI_GUID gEngineStatusHobGuid = ENGINE_STATUS_HOB_GUID;
#else
#ifdef ENGINE_MESSAGE_PPI_IN_EDK2
#error "EngineMessagePpi.h took a build of its own for an EDK2 build"
#endif
/* A consumer in its own image defines its copies. */
const EFI_GUID gEngineMessagePpiGuid = ENGINE_MESSAGE_PPI_GUID;
const EFI_GUID gEngineStartupStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;
const EFI_GUID gEngineStatusHobGuid = ENGINE_STATUS_HOB_GUID;
#endif

/* The layouts the module and later phases rely on, whichever types built them. */
_Static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
_Static_assert(sizeof(MESSAGE_HEADER) == 4, "MESSAGE_HEADER");
_Static_assert(sizeof(FLOW_CONTROL_MESSAGE) == 12, "FLOW_CONTROL_MESSAGE");
_Static_assert(__builtin_offsetof(ENGINE_MESSAGE_PPI, ReceiveMessage) == 5 * sizeof(VOID *), "slot 5");
_Static_assert(__builtin_offsetof(ENGINE_MESSAGE_PPI, FlowControlAddress) == 6 * sizeof(VOID *),
               "FlowControlAddress behind the six slots");
_Static_assert(__builtin_offsetof(ENGINE_STATUS_HOB, AuxStatusBit0) == 24, "HOB byte 24");
_Static_assert(__builtin_offsetof(ENGINE_STATUS_HOB, AuxStatusBits7To1) == 25, "HOB byte 25");
_Static_assert(ENGINE_STATUS_HOB_LENGTH == 26, "HOB length");

/* The pattern of the header's documentation: the status PPI first, then the
   service, which may be absent; one request and its reply in one buffer. */
EFI_STATUS EFIAPI ExchangeOnce(CONST EFI_PEI_SERVICES **PeiServices, UINT8 *StatusByte,
                               MESSAGE_HEADER *Reply) {
  VOID *Status = NULL;
  EFI_STATUS Result = (*PeiServices)->LocatePpi(PeiServices, &gEngineStartupStatusPpiGuid, 0, NULL, &Status);
  if (EFI_ERROR(Result) || Status == NULL) {
    return EFI_NOT_FOUND;
  }
  *StatusByte = *(CONST UINT8 *)Status;

  VOID *Interface = NULL;
  Result = (*PeiServices)->LocatePpi(PeiServices, &gEngineMessagePpiGuid, 0, NULL, &Interface);
  if (EFI_ERROR(Result) || Interface == NULL) {
    return EFI_NOT_FOUND;
  }
  ENGINE_MESSAGE_PPI *Service = (ENGINE_MESSAGE_PPI *)Interface;
  UINT32 Message[MESSAGE_MAX_DWORDS];
  Message[0] = MESSAGE_HEADER_BUILD(0x07, 0x21, 4);
  Message[1] = 0x04030201;
  UINT32 Length = 16;
  Result = Service->SendAndReceive(Service, Message, &Length);
  if (!EFI_ERROR(Result)) {
    *Reply = Message[0];
  }
  return Result;
}

/* What a later phase reads of the status HOB. */
UINT8 AuxStatusLowByte(CONST ENGINE_STATUS_HOB *Hob) {
  return (UINT8)(Hob->AuxStatusBit0 | (Hob->AuxStatusBits7To1 << 1));
}
