/** @file
  The engine message service: everything a consumer module needs to locate the
  service PPI and exchange messages with the engine through it.

  The record ENGINE_MESSAGE_PPI is published under gEngineMessagePpiGuid. Its
  six operations are reached by slot position; slots 3 to 5 take the record
  they were called through as their first argument.

  Messages are arrays of UINT32: element 0 holds the MESSAGE_HEADER, elements 1
  to N the payload (N = (Length + 3) / 4), payload byte i at byte offset 4 + i.
  A buffer that receives must hold 4 + 4 * ((Capacity + 3) / 4) bytes, since
  whole dwords are stored.

  C-compatible: a C translation unit may include this file.
**/
#ifndef ENGINE_MESSAGE_PPI_H_
#define ENGINE_MESSAGE_PPI_H_

#include "PeiBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- GUIDs ----------------------------------------------------------------- */

/* clang-format off */
/* The message service PPI. */
#define ENGINE_MESSAGE_PPI_GUID {0xC46A5134, 0xA64E, 0x4FCF, {0xB5, 0x74, 0x04, 0x7E, 0xD5, 0x53, 0x33, 0xFF}}

/* The status PPI: its interface is one byte, 1 when the bring-up completed. */
#define ENGINE_STARTUP_STATUS_PPI_GUID {0x2160C9E0, 0x9708, 0x48E7, {0xBC, 0x69, 0x0A, 0x97, 0x0C, 0xA8, 0x0E, 0xCC}}

/* The name of ENGINE_STATUS_HOB. */
#define ENGINE_STATUS_HOB_GUID {0x5B29C66F, 0xCE8A, 0x4B2B, {0xB8, 0xFB, 0xC6, 0x9F, 0x60, 0x60, 0x5D, 0x0E}}

/* The vendor GUID of the "Setup" variable that gates the bring-up. */
#define SETUP_VARIABLE_GUID {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}}

/* clang-format on */

/* The module defines these; a consumer in another image defines its own copy
   from the initializers above. */
extern const EFI_GUID gEngineMessagePpiGuid;
extern const EFI_GUID gEngineStartupStatusPpiGuid;
extern const EFI_GUID gEngineStatusHobGuid;
extern const EFI_GUID gSetupVariableGuid;

/* ---- MESSAGE_HEADER ------------------------------------------------------ */

/* One dword, the first of every message in either direction:
   bits 7:0 EngineAddress, 15:8 HostAddress, 24:16 Length (payload bytes,
   0 to 511), 30:25 reserved, 31 MessageComplete. */
typedef UINT32 MESSAGE_HEADER;

#define MESSAGE_HEADER_ENGINE_ADDRESS_SHIFT 0
#define MESSAGE_HEADER_HOST_ADDRESS_SHIFT 8
#define MESSAGE_HEADER_LENGTH_SHIFT 16
#define MESSAGE_HEADER_ADDRESS_MASK 0xFFu
#define MESSAGE_HEADER_LENGTH_MASK 0x1FFu
#define MESSAGE_HEADER_COMPLETE 0x80000000u

#define MESSAGE_HEADER_ENGINE_ADDRESS(Header)                                                                \
  ((UINT8)(((Header) >> MESSAGE_HEADER_ENGINE_ADDRESS_SHIFT) & MESSAGE_HEADER_ADDRESS_MASK))
#define MESSAGE_HEADER_HOST_ADDRESS(Header)                                                                  \
  ((UINT8)(((Header) >> MESSAGE_HEADER_HOST_ADDRESS_SHIFT) & MESSAGE_HEADER_ADDRESS_MASK))
#define MESSAGE_HEADER_LENGTH(Header)                                                                        \
  ((UINT32)(((Header) >> MESSAGE_HEADER_LENGTH_SHIFT) & MESSAGE_HEADER_LENGTH_MASK))

/* A complete header for the given addresses and payload length. */
#define MESSAGE_HEADER_BUILD(EngineAddress, HostAddress, Length)                                             \
  ((MESSAGE_HEADER)(MESSAGE_HEADER_COMPLETE |                                                                \
                    (((UINT32)(Length)&MESSAGE_HEADER_LENGTH_MASK) << MESSAGE_HEADER_LENGTH_SHIFT) |         \
                    (((UINT32)(HostAddress)&MESSAGE_HEADER_ADDRESS_MASK)                                     \
                     << MESSAGE_HEADER_HOST_ADDRESS_SHIFT) |                                                 \
                    ((UINT32)(EngineAddress)&MESSAGE_HEADER_ADDRESS_MASK)))

#define MESSAGE_MAX_LENGTH 511u
/* Payload dwords of a message with the given Length: (Length + 3) / 4. */
#define MESSAGE_PAYLOAD_DWORDS(Length) (((UINT32)(Length) + 3u) / 4u)
/* The largest message: its header and 128 payload dwords. */
#define MESSAGE_MAX_DWORDS (1u + MESSAGE_PAYLOAD_DWORDS(MESSAGE_MAX_LENGTH))

/* ---- FLOW_CONTROL_MESSAGE ------------------------------------------------ */

/* The host's answer to a message from the engine address held in the
   record's FlowControlAddress: 12 bytes, sent as one message. */
#define FLOW_CONTROL_HEADER 0x80080000u
#define FLOW_CONTROL_COMMAND 0x08u

typedef struct {
  MESSAGE_HEADER Header;
  UINT8 Command;
  UINT8 EngineAddress;
  UINT8 HostAddress;
  UINT8 Reserved[5];
} FLOW_CONTROL_MESSAGE;

/* ---- The service record -------------------------------------------------- */

typedef struct _ENGINE_MESSAGE_PPI ENGINE_MESSAGE_PPI;

/**
  Slot 0. Waits for the engine, declares the host side ready and resets the
  interface when the outcome is not clean.

  @retval EFI_SUCCESS           The interface is ready for messages.
  @retval EFI_TIMEOUT           The engine did not report ready in time.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_INITIALIZE_INTERFACE)(VOID);

/**
  Slot 1. Reads the engine firmware status dword.

  @param[out] FirmwareStatus  Receives the raw dword; written only on success.

  @retval EFI_SUCCESS       The dword was read.
  @retval EFI_DEVICE_ERROR  The engine interface is absent.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_GET_FIRMWARE_STATUS)(UINT32 *FirmwareStatus);

/**
  Slot 2. Waits until the engine reports ready.

  @retval EFI_SUCCESS           The engine is ready.
  @retval EFI_TIMEOUT           It did not become ready in time.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_WAIT_ENGINE_READY)(VOID);

/**
  Slot 3. Sends the request in Message and reads the reply into the same
  buffer, with up to three attempts.

  @param[in]     This           The record the call is made through.
  @param[in,out] Message        In: the request. Out: the reply.
  @param[in,out] MessageLength  In: the reply payload capacity in bytes.
                                Out: the reply Length, or the value on entry
                                after three failed attempts.

  @retval EFI_SUCCESS           The reply is in Message.
  @retval EFI_BUFFER_TOO_SMALL  The reply needs *MessageLength bytes.
  @retval other                 The error of the last failed attempt.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_SEND_AND_RECEIVE)(ENGINE_MESSAGE_PPI *This, UINT32 *Message,
                                                    UINT32 *MessageLength);

/**
  Slot 4. Writes one message into the host buffer and signals the engine.

  @param[in] This     The record the call is made through.
  @param[in] Message  Header and payload dwords; never written.

  @retval EFI_SUCCESS           The message was written.
  @retval EFI_NOT_READY         The interface could not take it.
  @retval EFI_TIMEOUT           The engine did not become ready.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_SEND_MESSAGE)(ENGINE_MESSAGE_PPI *This, UINT32 *Message);

/**
  Slot 5. Waits for one message from the engine and reads it.

  @param[in]     This           The record the call is made through.
  @param[out]    Message        Receives the header and payload dwords.
  @param[in,out] MessageLength  In: the payload capacity in bytes.
                                Out: the Length received, the Length
                                needed, or 0.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_RECEIVE_MESSAGE)(ENGINE_MESSAGE_PPI *This, UINT32 *Message,
                                                   UINT32 *MessageLength);

struct _ENGINE_MESSAGE_PPI {
  ENGINE_INITIALIZE_INTERFACE InitializeInterface;
  ENGINE_GET_FIRMWARE_STATUS GetFirmwareStatus;
  ENGINE_WAIT_ENGINE_READY WaitEngineReady;
  ENGINE_SEND_AND_RECEIVE SendAndReceive;
  ENGINE_SEND_MESSAGE SendMessage;
  ENGINE_RECEIVE_MESSAGE ReceiveMessage;
  /* The engine address whose messages are answered with a flow-control
     message. 0 when the record is created. */
  UINT8 FlowControlAddress;
};

/* ---- The status HOB ------------------------------------------------------ */

/* A GUID extension HOB of 26 bytes left for later boot phases. The record's
   sizeof includes tail padding; the HOB carries ENGINE_STATUS_HOB_LENGTH. */
typedef struct {
  EFI_HOB_GUID_TYPE Header;
  UINT8 AuxStatusBit0;     /* bit 0 of the auxiliary firmware status */
  UINT8 AuxStatusBits7To1; /* bits 7:1 of it, shifted down by one */
} ENGINE_STATUS_HOB;

#define ENGINE_STATUS_HOB_LENGTH 26u

#ifdef __cplusplus
}
#endif

#endif /* ENGINE_MESSAGE_PPI_H_ */
