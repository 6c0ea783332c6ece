/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine behind the interface's four memory registers, as one record of
  plain state and the operations on it: both circular buffers with their
  pointers and Depth, the host's flag byte, Ready and Reset with the reset
  handshake, the doorbell, the assembly of messages the engine takes and the
  replies waiting for room in its buffer.

  Freestanding (no library, heap or exceptions): the host's simulated
  platform and the firmware that traps the module's accesses on a real
  machine both run it. Time and everything that happens later belong to the
  owner: the core reports what started (a reset, a doorbell, a message taken)
  and the owner completes it when its clock says so. The owner also keeps
  the settings, which may change between any two accesses.
**/
#ifndef ENGINE_CORE_H_
#define ENGINE_CORE_H_

#include "EngineFaults.h"
#include "PeiBase.h"

constexpr UINT32 CORE_HOST_BUFFER_WINDOW_OFFSET = 0x0;
constexpr UINT32 CORE_HOST_CONTROL_STATUS_OFFSET = 0x4;
constexpr UINT32 CORE_ENGINE_BUFFER_WINDOW_OFFSET = 0x8;
constexpr UINT32 CORE_ENGINE_CONTROL_STATUS_OFFSET = 0xC;
constexpr UINT32 ENGINE_REGISTERS_SIZE = 0x10;

constexpr UINT8 ENGINE_FLAG_INT_GENERATE = 0x04;
constexpr UINT8 ENGINE_FLAG_READY = 0x08;
constexpr UINT8 ENGINE_FLAG_RESET = 0x10;

/* A header and 511 payload bytes in dwords. */
constexpr UINT32 ENGINE_MESSAGE_MAX_DWORDS = 129;
constexpr UINT32 ENGINE_RING_ENTRIES = 256;
/* Reply dwords released but not yet placed: several largest replies. */
constexpr UINT32 ENGINE_OUTBOX_ENTRIES = 1024;

/* What the owner chooses, read at each call. */
struct ENGINE_SETTINGS {
  UINT8 HostDepth;
  UINT8 EngineDepth;
  /* The faults on now, one EngineFaultBit each. The core follows never-ready,
     host-ready-never-reads-back, engine-buffer-never-empties and
     overruns-depth; the owner, who takes entries, answers and completes
     resets, follows the rest. */
  UINT32 Faults;
  UINT64 HostReadyDelay; /* ticks from the host's Ready to its reading back */
  /* Ready drops after the host window write, or the engine window read,
     that brings the count to this value; 0 for none. */
  UINT64 DropReadyAtHostWrite;
  UINT64 DropReadyAtEngineRead;
};

/* An access the interface does not define. */
enum ENGINE_VIOLATION : UINT8 {
  ENGINE_VIOLATION_NONE,
  ENGINE_VIOLATION_HOST_WINDOW_READ, /* the window is write-only */
  ENGINE_VIOLATION_ENGINE_WINDOW_WIDTH /* not one aligned dword */,
  ENGINE_VIOLATION_CONTROL_READ_WIDTH, /* a word, or a dword off its start */
  ENGINE_VIOLATION_WRITE_WIDTH,
  ENGINE_VIOLATION_READ_ONLY_WRITE,
  ENGINE_VIOLATION_EMPTY_ENGINE_WINDOW_READ,
};

/* What an access started, for the owner to follow up. */
constexpr UINT8 ENGINE_STARTED_RESET = 0x01;        /* call EngineCoreCompleteReset later */
constexpr UINT8 ENGINE_RANG_DOORBELL = 0x02;        /* entries up to TakeUntil may be taken */
constexpr UINT8 ENGINE_HOST_CONTROL_WRITTEN = 0x04; /* a dword write of HostControlStatus */
constexpr UINT8 ENGINE_DROPPED_AT_HOST_WRITE = 0x08;
constexpr UINT8 ENGINE_DROPPED_AT_ENGINE_READ = 0x10;

struct ENGINE_ACCESS {
  ENGINE_VIOLATION Violation;
  UINT8 Started;
};

struct ENGINE_CORE {
  /* Engine side. */
  BOOLEAN EngineReady;
  BOOLEAN EngineResetRequest;
  UINT32 EngineRing[ENGINE_RING_ENTRIES];
  UINT8 EngineRead;
  UINT8 EngineWrite;
  UINT32 Outbox[ENGINE_OUTBOX_ENTRIES];
  UINT32 OutboxFirst;
  UINT32 OutboxCount;
  UINT64 OutboxDropped; /* reply dwords that found the outbox full */

  /* Host side. */
  UINT8 HostFlags; /* as the host last wrote them */
  UINT64 HostReadyVisibleAt;
  UINT32 HostRing[ENGINE_RING_ENTRIES];
  UINT8 HostRead;
  UINT8 HostWrite;
  UINT8 TakeUntil; /* the host WritePointer at the last doorbell */
  UINT32 Assembly[ENGINE_MESSAGE_MAX_DWORDS];
  UINT32 AssemblyCount;

  /* Every reset bumps it: what an owner scheduled before is stale. */
  UINT64 Generation;

  UINT64 HostWindowWrites;
  UINT64 EngineWindowReads;
  UINT64 Doorbells;
  UINT64 Resets;
  UINT64 DiscardedHostEntries;
};

VOID EngineCoreInitialize(ENGINE_CORE *Core, BOOLEAN ReadyAtStart);

/* One access at Offset (below ENGINE_REGISTERS_SIZE) of Width bytes. */
UINT32 EngineCoreRead(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, UINT32 Offset, UINT32 Width,
                      UINT64 Now, ENGINE_ACCESS *Access);
VOID EngineCoreWrite(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, UINT32 Offset, UINT32 Width,
                     UINT32 Value, UINT64 Now, ENGINE_ACCESS *Access);

/* A control/status register as it reads now, without an access. */
UINT32 EngineCoreControlStatus(const ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, BOOLEAN Host,
                               UINT64 Now);
BOOLEAN EngineCoreReady(const ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings);

/* The engine's side of the reset handshake: Ready comes back. */
VOID EngineCoreCompleteReset(ENGINE_CORE *Core);

/* Whether a doorbell left host entries to take. */
BOOLEAN EngineCoreHasEntriesToTake(const ENGINE_CORE *Core);
/* Takes one host entry. Returns the dword count of the message this entry
   completes, copied to Message (room for ENGINE_MESSAGE_MAX_DWORDS), or 0. */
UINT32 EngineCoreTakeOne(ENGINE_CORE *Core, UINT32 *Message);

/* Reply dwords into the outbox; they enter the engine buffer while it has
   room below Depth. */
VOID EngineCoreRelease(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, const UINT32 *Dwords,
                       UINT32 Count);
/* Dwords straight into the engine buffer, as if left from before. */
VOID EngineCorePlace(ENGINE_CORE *Core, const UINT32 *Dwords, UINT32 Count);
VOID EngineCoreSetHostPointers(ENGINE_CORE *Core, UINT8 ReadPointer, UINT8 WritePointer);
VOID EngineCoreSetEnginePointers(ENGINE_CORE *Core, UINT8 ReadPointer, UINT8 WritePointer);

/* The payload dwords that follow a header. */
constexpr UINT32 EngineMessagePayloadDwords(UINT32 Header) {
  return (((Header >> 16) & 0x1FFu) + 3) / 4;
}

#endif /* ENGINE_CORE_H_ */
