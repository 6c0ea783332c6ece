/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine message service: everything a consumer module needs to locate the
  service PPI and exchange messages with the engine through it.

  Which PPI to depend on. The module installs the status PPI
  (gEngineStartupStatusPpiGuid) on every outcome of its bring-up, and the
  message service (gEngineMessagePpiGuid) only when the bring-up succeeded. A
  consumer's dependency expression should name the status PPI: the consumer
  then runs after the module whatever happened, locates the message service
  and finds it or not. A dependency on the message service itself leaves the
  consumer undispatched on every outcome without it. The status PPI's
  interface is one byte: 1 when the message service is installed in the PPI
  database and the status HOB created, else 0 (also when the installation of
  the service failed, in which case no HOB is created either).

  The record ENGINE_MESSAGE_PPI is published under gEngineMessagePpiGuid. Its
  six operations are reached by slot position; slots 3 to 5 take the record
  they were called through as their first argument. Every operation runs to
  completion on the caller's processor, polling the hardware; how long each
  can take at most is given with it, in HPET ticks (the module never reads the
  counter period; the seconds given are at 14.31818 MHz) while the HPET
  counter runs, and in deadline tests whatever it reads. Every wait ends as a
  timeout after at most as many tests of its deadline as the deadline has
  ticks (a poll takes at least one tick on a real bus), and after 1024 tests
  that read the counter no further than the test before: 1024 tests on a
  counter that stands still or reads all ones, 2048 on one that swings between
  two values. A counter that steps back once and runs on is running: the wait
  goes on to its deadline. Where a wait's passes run further waits, each pass
  may run them whole on a counter that does not move, so the tests multiply
  there; the figure for such a counter is given with each slot.

  Messages are arrays of UINT32: element 0 holds the MESSAGE_HEADER, elements 1
  to N the payload (N = (Length + 3) / 4), payload byte i at byte offset 4 + i.
  A buffer that receives must hold 4 + 4 * MESSAGE_PAYLOAD_DWORDS(Capacity)
  bytes, since whole dwords are stored. No message is longer than 511 bytes,
  so a capacity above 511 counts as 511: the module never writes more than
  4 + 4 * 128 = 516 bytes, whatever *MessageLength holds.

  The module comes as an IA-32 and as an X64 image, for a PEI phase in
  protected mode or in long mode; a consumer calls the service installed by
  the image of its own phase, with EFIAPI (cdecl on IA-32, the Microsoft x64
  convention on X64). The record's slots are pointer-sized:

                          IA-32    X64
    slot N (0 to 5)       4 N      8 N
    FlowControlAddress    24       48
    sizeof                28       56

  The GUIDs and ENGINE_STATUS_HOB (26 bytes on either) serve later phases of
  any width.

  In an EDK2 build: include <PiPei.h> (or <PiDxe.h>) before this file. EDK2's
  ProcessorBind.h, which those bring in, defines MDE_CPU_IA32 or MDE_CPU_X64;
  with either defined, this file takes the PI types from EDK2 and adds only
  its own records, and declares the GUIDs as EDK2's AutoGen does (non-const),
  so the GUIDs of EngineInterfacePkg.dec named in a module's INF match them
  (their C names there begin with gEngineInterfacePkg).
  Elsewhere it brings the PI types itself (PeiBase.h).

  C-compatible: a C translation unit may include this file.
**/
#ifndef ENGINE_MESSAGE_PPI_H_
#define ENGINE_MESSAGE_PPI_H_

#if defined(MDE_CPU_IA32) || defined(MDE_CPU_X64)
#define ENGINE_MESSAGE_PPI_IN_EDK2 1
#else
#include "PeiBase.h"
#endif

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

#ifdef ENGINE_MESSAGE_PPI_IN_EDK2
/* Defined by the AutoGen code of a module that names them in its INF, under
   the C names of EngineInterfacePkg.dec, which carry the package's name so
   that no other package's GUID of the same name can take their place. The
   names without it stay usable in a consumer's code. */
extern EFI_GUID gEngineInterfacePkgMessagePpiGuid;
extern EFI_GUID gEngineInterfacePkgStartupStatusPpiGuid;
extern EFI_GUID gEngineInterfacePkgStatusHobGuid;
extern EFI_GUID gEngineInterfacePkgSetupVariableGuid;
#define gEngineMessagePpiGuid gEngineInterfacePkgMessagePpiGuid
#define gEngineStartupStatusPpiGuid gEngineInterfacePkgStartupStatusPpiGuid
#define gEngineStatusHobGuid gEngineInterfacePkgStatusHobGuid
#else
/* The module defines these; a consumer in another image defines its own copy
   from the initializers above. */
extern const EFI_GUID gEngineMessagePpiGuid;
extern const EFI_GUID gEngineStartupStatusPpiGuid;
extern const EFI_GUID gEngineStatusHobGuid;
extern const EFI_GUID gSetupVariableGuid;
#endif

/* ---- MESSAGE_HEADER ------------------------------------------------------ */

/* One dword, the first of every message in either direction:
   bits 7:0 EngineAddress, 15:8 HostAddress, 24:16 Length (payload bytes,
   0 to 511), 30:25 reserved, 31 MessageComplete.

   The two addresses name the ends of a message: EngineAddress a party on the
   engine's side, HostAddress one on the host's side. A request carries the
   party it is for and the one it is from; the engine's reply comes with the
   addresses it gives it. The module sends a consumer's header exactly as
   written, all 32 bits, and stores a received one as read; the one address
   it looks at is a received EngineAddress, compared with the record's
   FlowControlAddress. */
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
/* Payload dwords of a message with the given Length, or of a receive buffer
   with the given capacity: (Length + 3) / 4, with a Length above 511 counted
   as 511 (so that no capacity wraps the sum). Evaluates Length twice. */
#define MESSAGE_PAYLOAD_DWORDS(Length)                                                                       \
  ((((UINT32)(Length) > MESSAGE_MAX_LENGTH ? MESSAGE_MAX_LENGTH : (UINT32)(Length)) + 3u) / 4u)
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

/* How long a call can block. The operations wait on deadlines of R =
   15,366,755 HPET ticks (1.07 s at 14.31818 MHz), 2 R and 5 R, and stall
   S = 7,683,378 ticks between passes and exchange attempts and s = 20,480
   ticks between send attempts. A reset of the interface waits on two
   deadlines of 2 R, 4 R in all. The longest call of each slot below follows
   from them: every deadline on its longest path running out, every stall,
   every reset succeeding just before its deadlines (so that the caller goes
   on) and every retry taken. The accesses in between add little: the drain
   before a send reads at most 1024 dwords, a message at most 129.

   What a caller must provide. As with other PI services, the arguments are
   not checked: a call that breaks one of these rules has no defined result.
   - This is the record located under gEngineMessagePpiGuid, not a copy: the
     module calls its WaitEngineReady slot and reads its FlowControlAddress.
   - Pointer arguments are not NULL, and point to memory the caller owns for
     the whole call.
   - Message is an array of UINT32, 4-byte aligned, holding the request's
     header and payload dwords (slots 3 and 4), and, where a reply is
     received (slots 3 and 5), 4 + 4 * MESSAGE_PAYLOAD_DWORDS(*MessageLength)
     bytes at least.
   - MessageLength does not point into Message: the module stores the header
     in Message[0] before it reads *MessageLength.
   - Calls are not nested: no operation is called from inside another one,
     such as from a notification the caller's own call set off. */

/**
  Slot 0. Waits for the engine, declares the host side ready and resets the
  interface when the outcome is not clean. The module's entry calls it once;
  a consumer may call it again to bring the interface back.

  Blocks at most 9 R = 138,300,795 ticks (9.7 s): a reset the engine asks
  for (4 R), the wait for the engine's Ready (R), the final reset (4 R). On
  a counter that does not move: 5 waits of 1024 tests, about 82,000
  accesses.

  @retval EFI_SUCCESS           The engine reported Ready and the final test
                                then found the interface clean (both sides
                                Ready, neither buffer overflowed); or the
                                final test found it not clean and the reset
                                that followed completed its handshake. The
                                buffers are not tested again after that
                                reset: one may still be overflowed (an engine
                                that keeps its pointers); the next send
                                finds an overflowed host buffer, the next
                                receive an overflowed engine buffer, and
                                resets again.
  @retval EFI_TIMEOUT           The engine did not report Ready in time and
                                the interface then looked clean, so it was
                                not reset; or the final reset timed out.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base (its BAR
                                reads 0 or all ones, or holds a base above
                                4 GiB): the HPET is left decoded and running.
                                Or the final reset found none.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_INITIALIZE_INTERFACE)(VOID);

/**
  Slot 1. Reads the engine firmware status dword. Waits for nothing.

  @param[out] FirmwareStatus  Receives the raw dword; written only on success.

  @retval EFI_SUCCESS       The dword was read.
  @retval EFI_DEVICE_ERROR  The engine interface is absent (its
                            identification dword reads all ones).
**/
typedef EFI_STATUS(EFIAPI *ENGINE_GET_FIRMWARE_STATUS)(UINT32 *FirmwareStatus);

/**
  Slot 2. Waits until the engine reports Ready. Writes no register and leaves
  the HPET as it finds it: the wait runs on the counter as the caller left it
  (on one that does not move, it gives up after 1024 polls).

  Blocks at most R = 15,366,755 ticks (1.07 s); at most R polls on any
  counter.

  @retval EFI_SUCCESS           The engine is Ready.
  @retval EFI_TIMEOUT           It did not become Ready in time.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_WAIT_ENGINE_READY)(VOID);

/**
  Slot 3. Sends the request in Message and reads the reply into the same
  buffer, with up to three attempts, each failed one followed by a stall of S.
  Before each retry the request is put back as it was given on entry (its
  header and payload dwords) and *MessageLength is set back to its value on
  entry. The buffer must hold both the request and the reply capacity.

  Blocks at most 3 x (SendMessage + ReceiveMessage + S) = 16,804,038,162
  ticks (19.6 minutes). On a counter that does not move: at most 16,382,976
  deadline tests, 262,701,563 accesses.

  @param[in]     This           The record the call is made through.
  @param[in,out] Message        In: the request. Out: the reply.
  @param[in,out] MessageLength  In: the reply payload capacity in bytes.
                                Out: see the results.

  @retval EFI_SUCCESS           The reply is in Message; *MessageLength is its
                                Length.
  @retval EFI_BUFFER_TOO_SMALL  The reply's Length exceeds the capacity:
                                returned at once, without a further attempt;
                                *MessageLength is the Length needed and
                                Message[0] the reply's header.
  @retval EFI_NOT_READY         Three attempts failed, and the last one ended
  @retval EFI_TIMEOUT           in this error of SendMessage or
  @retval EFI_OUT_OF_RESOURCES  ReceiveMessage (see their results). Message
  @retval EFI_NO_RESPONSE       holds the request again and *MessageLength
  @retval EFI_BAD_BUFFER_SIZE   its value on entry.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_SEND_AND_RECEIVE)(ENGINE_MESSAGE_PPI *This, UINT32 *Message,
                                                    UINT32 *MessageLength);

/**
  Slot 4. Writes one message into the host buffer and signals the engine.
  Whatever the engine left in its own buffer is read out and discarded
  first, at most 1024 dwords (the bounded drain). Up to four attempts of up
  to four passes each; a pass that finds no room waits S, a failed attempt s.
  A call that got past its base lookup leaves the HPET decoded and running,
  except when its four attempts ran out, after which it is as found.

  Blocks at most 4 x (4 R + R + 36 R + 4 S + s) = 164 R + 16 S + 4 s =
  2,643,163,788 ticks (3.1 minutes): per attempt a reset for a side not
  Ready, the drain and the wait for the engine's Ready, four passes of two
  resets and a stall each and a last reset, then the stall s. On a counter
  that does not move: 104 waits of at most 1024 tests, 1,717,556 accesses.

  @param[in] This     The record the call is made through; not read.
  @param[in] Message  Header and payload dwords; never written. The bytes of
                      the last payload dword beyond Length go out as zero.

  @retval EFI_SUCCESS           The message was written and the engine
                                signalled.
  @retval EFI_NOT_READY         A reset of the interface failed, or four
                                attempts ran out of passes (no room for the
                                message, or the engine dropping Ready while
                                it was written).
  @retval EFI_TIMEOUT           The engine did not become Ready after the
                                drain, or its buffer did not run empty within
                                the 1024 dwords of the drain.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base. When its
                                BAR holds none at the start of the call,
                                nothing was touched. When the base vanishes
                                during the call (the lookup before the
                                drain), the interface may have been reset
                                already and the HPET is left decoded and
                                running.
**/
typedef EFI_STATUS(EFIAPI *ENGINE_SEND_MESSAGE)(ENGINE_MESSAGE_PPI *This, UINT32 *Message);

/**
  Slot 5. Waits for one message from the engine, reads it and acknowledges
  it. Whatever the result, once a header has been read: when its
  EngineAddress equals This->FlowControlAddress the module answers with a
  FLOW_CONTROL_MESSAGE through SendMessage, whose result is not reported.

  Blocks at most 20 R + SendMessage = 2,950,498,888 ticks (3.4 minutes): the
  wait for a message (2 R) and its last pass (a readiness wait and a reset,
  5 R), the wait for an entry behind the header (5 R) and its last pass (two
  resets, 8 R), then the flow-control send. On a counter that does not move
  each of the 1024 passes of the wait for a message may run a readiness wait
  and a reset whole: at most 5,353,472 deadline tests, 85,833,269 accesses.

  @param[in]     This           The record the call is made through: its
                                WaitEngineReady slot is called while waiting,
                                and its FlowControlAddress is read.
  @param[out]    Message        Receives the header and payload dwords
                                (4 + 4 * MESSAGE_PAYLOAD_DWORDS(capacity)
                                bytes: 516 at most).
  @param[in,out] MessageLength  In: the payload capacity in bytes.
                                Out: see the results.

  @retval EFI_SUCCESS           The message is in Message and acknowledged;
                                *MessageLength is its Length.
  @retval EFI_BUFFER_TOO_SMALL  Its Length exceeds the capacity:
                                *MessageLength is the Length, Message[0] the
                                header; the payload stays in the engine's
                                buffer, and the next send discards it.
  @retval EFI_NO_RESPONSE       No message came within 2 R, or nothing came
                                behind its header within 5 R; *MessageLength
                                is 0 (Message[0] the header in the second
                                case).
  @retval EFI_BAD_BUFFER_SIZE   The payload did not arrive whole within R;
                                *MessageLength is 0, Message[0] the header.
  @retval EFI_NOT_READY         The engine's buffer overflowed (the interface
                                was reset), or the engine was not Ready and
                                the reset failed: *MessageLength unchanged.
                                Or the engine dropped Ready after the copy:
                                the message is in Message, unacknowledged,
                                and *MessageLength is 0.
  @retval EFI_TIMEOUT           The engine dropped Ready behind the header
                                and the reset timed out; *MessageLength
                                unchanged, Message[0] the header.
  @retval EFI_OUT_OF_RESOURCES  The interface has no memory base: nothing was
                                touched. Also, behind the header, the reset
                                after a dropped Ready found none.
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
  /* The engine address whose messages ReceiveMessage answers with a
     FLOW_CONTROL_MESSAGE. The module creates the record with 0 and never
     changes it: the platform code that knows which engine party asks for
     flow control sets it, in the record located through the PPI, before the
     receives it concerns. The record is shared by every consumer, so the
     value holds for all of them. With 0, every message from engine address
     0 is answered. */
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
