/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  An example consumer of the engine message service: a PEI module that
  locates the service PPI and exchanges one message with the engine.

  It needs nothing but the public header of the service.
**/
#ifndef EXAMPLE_CONSUMER_H_
#define EXAMPLE_CONSUMER_H_

#include "EngineMessagePpi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What one exchange sent and got back. */
typedef struct {
  /* The header of the request as it was sent. */
  MESSAGE_HEADER Request;
  /* The status of SendAndReceive; EFI_NOT_FOUND when the service is absent. */
  EFI_STATUS Status;
  /* The reply's header: valid with EFI_SUCCESS and EFI_BUFFER_TOO_SMALL. */
  MESSAGE_HEADER Reply;
  /* The reply's Length with EFI_SUCCESS, the Length it needs with
     EFI_BUFFER_TOO_SMALL, else the capacity given. */
  UINT32 ReplyLength;
  /* The reply's payload bytes, ReplyLength of them, with EFI_SUCCESS. */
  UINT8 ReplyPayload[MESSAGE_MAX_LENGTH];
} EXAMPLE_EXCHANGE;

/**
  Locates the engine message service and exchanges one message with it.

  @param[in]  PeiServices    The PEI services table.
  @param[in]  EngineAddress  The engine-side address of the request.
  @param[in]  HostAddress    The host-side address of the request.
  @param[in]  Payload        PayloadLength bytes of request payload; may be NULL
                             when PayloadLength is 0.
  @param[in]  PayloadLength  0 to 511.
  @param[in]  ReplyCapacity  The most reply payload bytes accepted, 0 to 511.
  @param[out] Exchange       Receives the request header, the status and the reply.

  @retval EFI_SUCCESS            The reply is in Exchange.
  @retval EFI_INVALID_PARAMETER  A length is above 511, or a pointer is missing.
  @retval EFI_NOT_FOUND          The service is not installed.
  @retval other                  The error SendAndReceive returned.
**/
EFI_STATUS EFIAPI ExampleConsumerExchange(CONST EFI_PEI_SERVICES **PeiServices, UINT8 EngineAddress,
                                          UINT8 HostAddress, CONST UINT8 *Payload, UINT32 PayloadLength,
                                          UINT32 ReplyCapacity, EXAMPLE_EXCHANGE *Exchange);

#ifdef __cplusplus
}
#endif

#endif /* EXAMPLE_CONSUMER_H_ */
