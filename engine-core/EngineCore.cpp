/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine's register semantics and buffers. What the engine does on its
  own side is a guess where the message service does not rely on it:

  - IntGenerate reads back as written and is never cleared by the engine, as
    the host never clears it either. The doorbell is therefore every 32-bit
    write of HostControlStatus with IntGenerate set, not an edge of the bit.
  - The engine takes host entries only after a doorbell, and only the entries
    written before it. A message is complete when its header and
    (Length + 3) / 4 payload dwords have been taken.
  - A write that sets the host's Reset (clear in the write before) starts a
    reset: the engine drops Ready, clears its Reset request, sets all four
    pointers to 0, and throws away partial messages and replies not yet
    placed. A Reset left set by a failed reset is no new request, so the
    read-modify-writes that follow it (a doorbell) do not reset the engine
    again; a doorbell in the write that sets Reset is no doorbell.
  - A reply waits for room in the engine buffer: it is placed while fewer than
    Depth entries are filled, and continues as the host reads.
  - A read of an empty EngineBufferWindow returns 0 and moves nothing; a read
    of the write-only HostBufferWindow returns all ones. Both, and every access
    at a width or to a register the interface does not define, are reported
    as violations and otherwise ignored.
  - The host's flag bits other than Ready, Reset and IntGenerate only read
    back. The pointer and Depth bytes of a write are read-only and ignored.
**/
#include "EngineCore.h"

namespace {

constexpr UINT32 READ_POINTER_SHIFT = 8;
constexpr UINT32 WRITE_POINTER_SHIFT = 16;
constexpr UINT32 DEPTH_SHIFT = 24;
constexpr UINT32 DWORD_ALIGNMENT_MASK = 3;

/* Entries the engine adds when its buffer is to never run empty. */
constexpr UINT32 FILLER = 0xF1110000u;
constexpr UINT32 FILLER_COUNT_MASK = 0xFFFF;

UINT32 WidthMask(UINT32 Width) {
  return 0xFFFFFFFFu >> (32 - 8 * Width);
}

UINT8 Filled(UINT8 WritePointer, UINT8 ReadPointer) {
  return static_cast<UINT8>(WritePointer - ReadPointer);
}

VOID Pump(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings) {
  while (Core->OutboxCount != 0 && (EngineFaultIn(Settings->Faults, ENGINE_FAULT_OVERRUNS_DEPTH) ||
                                    Filled(Core->EngineWrite, Core->EngineRead) < Settings->EngineDepth)) {
    Core->EngineRing[Core->EngineWrite++] = Core->Outbox[Core->OutboxFirst];
    Core->OutboxFirst = (Core->OutboxFirst + 1) % ENGINE_OUTBOX_ENTRIES;
    --Core->OutboxCount;
  }
}

VOID StartReset(ENGINE_CORE *Core) {
  ++Core->Resets;
  ++Core->Generation;
  Core->DiscardedHostEntries += Filled(Core->HostWrite, Core->HostRead) + Core->AssemblyCount;
  Core->HostRead = Core->HostWrite = Core->TakeUntil = 0;
  Core->EngineRead = Core->EngineWrite = 0;
  Core->AssemblyCount = 0;
  Core->OutboxFirst = Core->OutboxCount = 0;
  Core->EngineReady = FALSE;
  Core->EngineResetRequest = FALSE;
}

UINT8 WriteHostControlStatus(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, UINT32 Value, UINT64 Now) {
  UINT8 Started = ENGINE_HOST_CONTROL_WRITTEN;
  const auto Flags = static_cast<UINT8>(Value);
  const UINT8 Before = Core->HostFlags;
  Core->HostFlags = Flags;
  if ((Flags & ENGINE_FLAG_READY) != 0 && (Before & ENGINE_FLAG_READY) == 0) {
    Core->HostReadyVisibleAt = Now + Settings->HostReadyDelay;
  }
  if ((Flags & ENGINE_FLAG_RESET) != 0 && (Before & ENGINE_FLAG_RESET) == 0) {
    StartReset(Core);
    Started |= ENGINE_STARTED_RESET;
  } else if ((Flags & ENGINE_FLAG_INT_GENERATE) != 0) {
    ++Core->Doorbells;
    Core->TakeUntil = Core->HostWrite;
    Started |= ENGINE_RANG_DOORBELL;
  }
  return Started;
}

UINT8 WriteHostWindow(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, UINT32 Value) {
  Core->HostRing[Core->HostWrite++] = Value;
  ++Core->HostWindowWrites;
  if (Settings->DropReadyAtHostWrite != 0 && Settings->DropReadyAtHostWrite == Core->HostWindowWrites) {
    Core->EngineReady = FALSE;
    return ENGINE_DROPPED_AT_HOST_WRITE;
  }
  return 0;
}

UINT32 ReadEngineWindow(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, ENGINE_ACCESS *Access) {
  ++Core->EngineWindowReads;
  if (Core->EngineRead == Core->EngineWrite) {
    Access->Violation = ENGINE_VIOLATION_EMPTY_ENGINE_WINDOW_READ;
    return 0;
  }
  const UINT32 Value = Core->EngineRing[Core->EngineRead++];
  Pump(Core, Settings);
  if (Settings->DropReadyAtEngineRead != 0 && Settings->DropReadyAtEngineRead == Core->EngineWindowReads) {
    Core->EngineReady = FALSE;
    Access->Started |= ENGINE_DROPPED_AT_ENGINE_READ;
  }
  if (EngineFaultIn(Settings->Faults, ENGINE_FAULT_ENGINE_BUFFER_NEVER_EMPTIES) &&
      Core->EngineRead == Core->EngineWrite) {
    Core->EngineRing[Core->EngineWrite++] =
        FILLER + static_cast<UINT32>(Core->EngineWindowReads & FILLER_COUNT_MASK);
  }
  return Value;
}

} // namespace

VOID EngineCoreInitialize(ENGINE_CORE *Core, BOOLEAN ReadyAtStart) {
  /* A dword at a time: the record holds dwords, so it is a whole number of
     them and aligned to one. */
  static_assert(sizeof(ENGINE_CORE) % sizeof(UINT32) == 0 && alignof(ENGINE_CORE) >= alignof(UINT32));
  auto *Dwords = reinterpret_cast<volatile UINT32 *>(Core);
  for (UINTN Index = 0; Index < sizeof(*Core) / sizeof(UINT32); ++Index) {
    Dwords[Index] = 0;
  }
  Core->EngineReady = ReadyAtStart;
}

BOOLEAN EngineCoreReady(const ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings) {
  return Core->EngineReady && !EngineFaultIn(Settings->Faults, ENGINE_FAULT_NEVER_READY);
}

UINT32 EngineCoreControlStatus(const ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, BOOLEAN Host,
                               UINT64 Now) {
  UINT32 Flags;
  UINT8 ReadPointer;
  UINT8 WritePointer;
  UINT8 Depth;
  if (Host) {
    Flags = Core->HostFlags;
    const BOOLEAN ReadsBack = !EngineFaultIn(Settings->Faults, ENGINE_FAULT_HOST_READY_NEVER_READS_BACK) &&
                              Now >= Core->HostReadyVisibleAt;
    if (!ReadsBack) {
      Flags &= ~static_cast<UINT32>(ENGINE_FLAG_READY);
    }
    ReadPointer = Core->HostRead;
    WritePointer = Core->HostWrite;
    Depth = Settings->HostDepth;
  } else {
    Flags = (EngineCoreReady(Core, Settings) ? ENGINE_FLAG_READY : 0u) |
            (Core->EngineResetRequest ? ENGINE_FLAG_RESET : 0u);
    ReadPointer = Core->EngineRead;
    WritePointer = Core->EngineWrite;
    Depth = Settings->EngineDepth;
  }
  return Flags | static_cast<UINT32>(ReadPointer) << READ_POINTER_SHIFT |
         static_cast<UINT32>(WritePointer) << WRITE_POINTER_SHIFT | static_cast<UINT32>(Depth) << DEPTH_SHIFT;
}

UINT32 EngineCoreRead(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, UINT32 Offset, UINT32 Width,
                      UINT64 Now, ENGINE_ACCESS *Access) {
  Access->Violation = ENGINE_VIOLATION_NONE;
  Access->Started = 0;
  const UINT32 Register = Offset & ~DWORD_ALIGNMENT_MASK;
  const UINT32 Byte = Offset & DWORD_ALIGNMENT_MASK;
  switch (Register) {
  case CORE_HOST_BUFFER_WINDOW_OFFSET:
    Access->Violation = ENGINE_VIOLATION_HOST_WINDOW_READ;
    return WidthMask(Width);
  case CORE_ENGINE_BUFFER_WINDOW_OFFSET:
    if (Width != 4 || Byte != 0) {
      Access->Violation = ENGINE_VIOLATION_ENGINE_WINDOW_WIDTH;
      return WidthMask(Width);
    }
    return ReadEngineWindow(Core, Settings, Access);
  default: {
    /* Control/status: the whole register, or one byte of it on its own. */
    if (Width == 2 || (Width == 4 && Byte != 0)) {
      Access->Violation = ENGINE_VIOLATION_CONTROL_READ_WIDTH;
    }
    const UINT32 Value =
        EngineCoreControlStatus(Core, Settings, Register == CORE_HOST_CONTROL_STATUS_OFFSET, Now);
    return (Value >> (8 * Byte)) & WidthMask(Width);
  }
  }
}

VOID EngineCoreWrite(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, UINT32 Offset, UINT32 Width,
                     UINT32 Value, UINT64 Now, ENGINE_ACCESS *Access) {
  Access->Violation = ENGINE_VIOLATION_NONE;
  Access->Started = 0;
  if (Width != 4 || (Offset & DWORD_ALIGNMENT_MASK) != 0) {
    Access->Violation = ENGINE_VIOLATION_WRITE_WIDTH;
    return;
  }
  switch (Offset) {
  case CORE_HOST_BUFFER_WINDOW_OFFSET:
    Access->Started = WriteHostWindow(Core, Settings, Value);
    return;
  case CORE_HOST_CONTROL_STATUS_OFFSET:
    Access->Started = WriteHostControlStatus(Core, Settings, Value, Now);
    return;
  default:
    Access->Violation = ENGINE_VIOLATION_READ_ONLY_WRITE;
    return;
  }
}

VOID EngineCoreCompleteReset(ENGINE_CORE *Core) {
  Core->EngineReady = TRUE;
}

BOOLEAN EngineCoreHasEntriesToTake(const ENGINE_CORE *Core) {
  return Core->HostRead != Core->TakeUntil;
}

UINT32 EngineCoreTakeOne(ENGINE_CORE *Core, UINT32 *Message) {
  Core->Assembly[Core->AssemblyCount++] = Core->HostRing[Core->HostRead++];
  const UINT32 Count = 1 + EngineMessagePayloadDwords(Core->Assembly[0]);
  if (Core->AssemblyCount < Count) {
    return 0;
  }
  for (UINT32 Index = 0; Index < Count; ++Index) {
    Message[Index] = Core->Assembly[Index];
  }
  Core->AssemblyCount = 0;
  return Count;
}

VOID EngineCoreRelease(ENGINE_CORE *Core, const ENGINE_SETTINGS *Settings, const UINT32 *Dwords,
                       UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    if (Core->OutboxCount == ENGINE_OUTBOX_ENTRIES) {
      ++Core->OutboxDropped;
      continue;
    }
    Core->Outbox[(Core->OutboxFirst + Core->OutboxCount) % ENGINE_OUTBOX_ENTRIES] = Dwords[Index];
    ++Core->OutboxCount;
  }
  Pump(Core, Settings);
}

VOID EngineCorePlace(ENGINE_CORE *Core, const UINT32 *Dwords, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    Core->EngineRing[Core->EngineWrite++] = Dwords[Index];
  }
}

VOID EngineCoreSetHostPointers(ENGINE_CORE *Core, UINT8 ReadPointer, UINT8 WritePointer) {
  Core->HostRead = ReadPointer;
  Core->HostWrite = WritePointer;
  Core->TakeUntil = ReadPointer;
}

VOID EngineCoreSetEnginePointers(ENGINE_CORE *Core, UINT8 ReadPointer, UINT8 WritePointer) {
  Core->EngineRead = ReadPointer;
  Core->EngineWrite = WritePointer;
}
