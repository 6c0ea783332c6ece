/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The operations of the engine message service: the six slots of
  ENGINE_MESSAGE_PPI and the internal steps they are built from.

  Only InitializeInterface and SendMessage, ReceiveMessage and SendAndReceive
  acquire the timebase; every other wait here counts on a counter that its
  caller keeps running, and ends as a timeout, like every wait of the module,
  after a bounded number of tests whatever the counter reads (IsTimedOut).
**/
#ifndef MESSAGE_SERVICE_H_
#define MESSAGE_SERVICE_H_

#include "EngineMessagePpi.h"

/* ---- Reset, readiness and initialization ------------------------------- */

/**
  The host side's reset handshake: raise Reset, wait for the engine's Ready,
  then drop Reset, raise the host's Ready and wait for it to read back.

  @retval EFI_SUCCESS           Both sides are ready again.
  @retval EFI_TIMEOUT           One of the two waits ran out.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base.
**/
EFI_STATUS ResetInterface(VOID);

/** Slot 2; see ENGINE_WAIT_ENGINE_READY. **/
EFI_STATUS EFIAPI WaitEngineReady(VOID);

/** Slot 0; see ENGINE_INITIALIZE_INTERFACE. **/
EFI_STATUS EFIAPI InitializeInterface(VOID);

/* ---- Sending ------------------------------------------------------------- */

/**
  Reads out and discards what the engine left in its buffer, then waits for
  the engine to be ready.

  @retval EFI_SUCCESS           The engine buffer is empty and the engine ready.
  @retval EFI_TIMEOUT           The engine did not become ready, or its buffer
                                did not run empty within FLUSH_MAX_ENTRIES reads.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base.
**/
EFI_STATUS FlushAndWaitReady(VOID);

/* The most dwords a drain reads before it gives up on an engine whose buffer
   never runs empty: four times what a buffer with 8-bit pointers can hold. */
constexpr UINT32 FLUSH_MAX_ENTRIES = 4 * 256;

/**
  One attempt of up to four passes at writing Message into the host buffer and
  ringing the doorbell.

  @retval EFI_SUCCESS    The message was written and the engine signalled.
  @retval EFI_NOT_READY  A reset failed or the passes ran out.
**/
EFI_STATUS WriteMessage(UINTN InterfaceAddress, const UINT32 *Message);

/** Slot 4; see ENGINE_SEND_MESSAGE. **/
EFI_STATUS EFIAPI SendMessage(ENGINE_MESSAGE_PPI *This, UINT32 *Message);

/* ---- Receiving --------------------------------------------------------- */

/**
  Reads one message once the engine buffer holds at least its header, and
  acknowledges it. The header is stored in Message[0] before anything can
  fail.
**/
EFI_STATUS ReadMessageBody(UINTN InterfaceAddress, UINT32 *Message, UINT32 *MessageLength);

/** Slot 5; see ENGINE_RECEIVE_MESSAGE. **/
EFI_STATUS EFIAPI ReceiveMessage(ENGINE_MESSAGE_PPI *This, UINT32 *Message, UINT32 *MessageLength);

/** Answers a message from EngineAddress with a FLOW_CONTROL_MESSAGE. **/
EFI_STATUS SendFlowControl(ENGINE_MESSAGE_PPI *This, UINT8 EngineAddress, UINT8 HostAddress);

/* ---- Send and receive -------------------------------------------------- */

/** Slot 3; see ENGINE_SEND_AND_RECEIVE. **/
EFI_STATUS EFIAPI SendAndReceive(ENGINE_MESSAGE_PPI *This, UINT32 *Message, UINT32 *MessageLength);

#endif /* MESSAGE_SERVICE_H_ */
