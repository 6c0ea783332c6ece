/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trapped engine: configuration page, interface page, time and replies.
**/
#include "TrappedEngine.h"

#include "FreestandingHelpers.h"

namespace {

// These three values are positions in the Pages array that TrappedEngineStart gives to
// PageTrapInstall, and the trap passes the same position back as Page in ReadPage and WritePage.
// The array order and these constants must therefore change together. Position 2 is filled only
// when CounterStopped is set.
constexpr UINT32 CONFIG_PAGE = 0;
constexpr UINT32 INTERFACE_PAGE = 1;
constexpr UINT32 HPET_PAGE = 2;

/* The HPET registers served while its page is trapped, by offset. */
constexpr UINT32 HPET_COUNTER_OFFSET = 0x0F0;
constexpr UINT32 HPET_CAPABILITIES_OFFSET = 0x000;
constexpr UINT32 HPET_CONFIGURATION_OFFSET = 0x010;
constexpr UINT32 PAGE_MASK = 0xFFFFF000u;
/* The model's time per trapped access while the counter is stopped: about
   what one access took on QEMU's 100 MHz HPET under OVMF. */
constexpr UINT64 TICKS_PER_ACCESS = 500;

constexpr UINT32 IDENTIFICATION_OFFSET = 0x00;
constexpr UINT32 COMMAND_OFFSET = 0x04;
constexpr UINT32 BAR_LOW_OFFSET = 0x10;
constexpr UINT32 FIRMWARE_STATUS_OFFSET = 0x40;
constexpr UINT32 DWORD_BYTES = 4;
constexpr UINT32 ABSENT = 0xFFFFFFFFu;
constexpr UINT16 COMMAND_MEMORY_SPACE = 0x0002;
constexpr UINT32 BAR_FLAGS_MASK = 0xFu;

constexpr UINT8 DEPTH = 0xFF;
constexpr UINT32 MESSAGE_COMPLETE = 0x80000000u;
constexpr UINT32 LENGTH_SHIFT = 16;
constexpr UINT32 LENGTH_MASK = 0x1FFu;
constexpr UINT32 HOST_ADDRESS_SHIFT = 8;
constexpr UINT32 ADDRESS_MASK = 0xFFu;
/* The host's answer to the flow-control address gets no reply. */
constexpr UINT32 FLOW_CONTROL_HEADER = 0x80080000u;
constexpr UINT32 FLOW_CONTROL_COMMAND = 0x08;
constexpr UINT32 FLOW_CONTROL_DWORDS = 3;

// Keeps the low Width bytes of a dword: 1 gives 0xFF, 2 gives 0xFFFF, 4 gives all 32 bits. Width
// must be 1 to 4, because 0 would shift by 32, which the language leaves undefined.
UINT32 WidthMask(UINT32 Width) {
  return 0xFFFFFFFFu >> (32 - 8 * Width);
}

// The access is made at exactly the asked width, since device registers can react to the size of a
// read. Any Width other than 1 or 2 takes the dword path. The volatile cast keeps the compiler
// from dropping or merging reads.
UINT32 Load(UINT32 Address, UINT32 Width) {
  switch (Width) {
  case 1:
    return *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address));
  case 2:
    return *reinterpret_cast<volatile UINT16 *>(static_cast<UINTN>(Address));
  default:
    return *reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(Address));
  }
}

VOID Store(UINT32 Address, UINT32 Width, UINT32 Value) {
  switch (Width) {
  case 1:
    *reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address)) = static_cast<UINT8>(Value);
    return;
  case 2:
    *reinterpret_cast<volatile UINT16 *>(static_cast<UINTN>(Address)) = static_cast<UINT16>(Value);
    return;
  default:
    *reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(Address)) = Value;
    return;
  }
}

/* The configuration page of the function that is really there. */
UINT32 RealConfig(const TRAPPED_ENGINE *Engine, UINT32 Offset, UINT32 Width) {
  // Goes through the address PageTrapPhysical gives, not Engine->ConfigPage, because accesses to
  // the latter are what the trap catches.
  return Load(PageTrapPhysical(&Engine->Trap, CONFIG_PAGE) + Offset, Width);
}

// A PCI function that is not there reads as all ones, which no real identification dword does.
BOOLEAN FunctionPresent(const TRAPPED_ENGINE *Engine) {
  return RealConfig(Engine, IDENTIFICATION_OFFSET, DWORD_BYTES) != ABSENT;
}

/* The interface answers where the function's BAR puts it, with memory
   decoding on. */
BOOLEAN InterfaceDecoded(const TRAPPED_ENGINE *Engine) {
  if (!FunctionPresent(Engine)) {
    return FALSE;
  }
  // Command and BAR are read afresh on each interface access, so a configuration write that moves
  // the BAR or turns memory decoding off takes effect on the very next access. The low four BAR
  // bits are type flags, not address, and are masked before the compare.
  const UINT32 Command = RealConfig(Engine, COMMAND_OFFSET, 2);
  const UINT32 Base = RealConfig(Engine, BAR_LOW_OFFSET, DWORD_BYTES) & ~BAR_FLAGS_MASK;
  return (Command & COMMAND_MEMORY_SPACE) != 0 && Base == Engine->InterfacePage;
}

// ReadPage and WritePage call this first, so a reset that has fallen due completes before the
// access is answered. With the counter stopped, time moves only by accesses: an instruction that
// both reads and writes memory goes through both callbacks and costs 1000 ticks.
VOID AdvanceTime(TRAPPED_ENGINE *Engine) {
  if (Engine->Options.CounterStopped) {
    Engine->Now += TICKS_PER_ACCESS;
  } else {
    const UINT32 Counter = Load(Engine->HpetCounter, DWORD_BYTES);
    // The first access only sets the starting point, so the time before it adds nothing to Now.
    if (!Engine->TimeStarted) {
      Engine->TimeStarted = TRUE;
      Engine->LastCounter = Counter;
    }
    // The 32-bit unsigned difference survives one wrap of the counter: from 0xFFFFFFF0 to
    // 0x00000010 it gives 32 ticks. Two accesses a full wrap or more apart lose the whole wraps
    // between them.
    Engine->Now += static_cast<UINT32>(Counter - Engine->LastCounter);
    Engine->LastCounter = Counter;
  }
  if (Engine->ResetPending && Engine->Now >= Engine->ResetDue) {
    Engine->ResetPending = FALSE;
    // FollowUp recorded the generation when the reset began. If Core.Generation has changed since,
    // the completion belongs to an outdated reset and is dropped.
    if (Engine->ResetGeneration == Engine->Core.Generation) {
      EngineCoreCompleteReset(&Engine->Core);
    }
  }
}

UINT32 FirmwareStatus(TRAPPED_ENGINE *Engine) {
  // The clock for the states starts at the first status read, not at TrappedEngineStart, so that
  // read sees Since as 0.
  if (!Engine->StatesStarted) {
    Engine->StatesStarted = TRUE;
    Engine->StatesStart = Engine->Now;
  }
  const UINT64 Since = Engine->Now - Engine->StatesStart;
  UINT32 Current = 0;
  // The highest index whose tick has been reached wins. With ticks 0, 1000 and 5000 and Since at
  // 1200, Current ends as 1. If no tick has been reached, state 0 stands.
  for (UINT32 Index = 0; Index < Engine->Options.StateCount; ++Index) {
    if (Engine->Options.StateTick[Index] <= Since) {
      Current = Index;
    }
  }
  // One bit per state seen, so Current must stay below 32. With no states configured, bit 0 is
  // still set and the status reads as 0.
  Engine->Counts.StatesRead |= 1u << Current;
  return Engine->Options.StateCount == 0 ? 0 : Engine->Options.StateValue[Current];
}

// The header must match whole: complete, length 8 and both address bytes zero. Eight payload bytes
// are two dwords, which with the header make the count of 3. Only the low byte of the first
// payload dword is compared.
BOOLEAN IsFlowControl(const UINT32 *Message, UINT32 Count) {
  return Count == FLOW_CONTROL_DWORDS && Message[0] == FLOW_CONTROL_HEADER &&
         (Message[1] & ADDRESS_MASK) == FLOW_CONTROL_COMMAND;
}

/* The answer to one message: the request echoed under its own addresses, or
   a reply of the chosen length whose payload bytes count up from the
   request's first one. */
VOID Respond(TRAPPED_ENGINE *Engine, const UINT32 *Message, UINT32 Count) {
  ++Engine->Counts.Messages;
  // The message is already counted here, so Messages includes those left without a reply.
  if (IsFlowControl(Message, Count) || EngineFaultIn(Engine->Settings.Faults, ENGINE_FAULT_SILENT)) {
    return;
  }
  UINT32 Reply[ENGINE_MESSAGE_MAX_DWORDS];
  if (Engine->Options.ReplyLength == TRAPPED_ENGINE_ECHO) {
    for (UINT32 Index = 0; Index < Count; ++Index) {
      Reply[Index] = Message[Index];
    }
    Reply[0] |= MESSAGE_COMPLETE;
    EngineCoreRelease(&Engine->Core, &Engine->Settings, Reply, Count);
    return;
  }
  const UINT32 Length = Engine->Options.ReplyLength & LENGTH_MASK;
  // Keeps the low 16 bits, both address bytes, in the places the request had them. With a
  // ReplyLength of 6 and a request header of 0x80040720, the reply header becomes 0x80060720.
  const UINT32 Addresses = Message[0] & (ADDRESS_MASK | (ADDRESS_MASK << HOST_ADDRESS_SHIFT));
  Reply[0] = MESSAGE_COMPLETE | (Length << LENGTH_SHIFT) | Addresses;
  // A request that is only a header has no payload byte to start from, so counting begins at 0.
  const UINT32 First = Count > 1 ? (Message[1] & ADDRESS_MASK) : 0;
  const UINT32 Dwords = EngineMessagePayloadDwords(Reply[0]);
  for (UINT32 Index = 0; Index < Dwords; ++Index) {
    UINT32 Dword = 0;
    for (UINT32 Byte = 0; Byte < 4; ++Byte) {
      // The lowest byte comes first: with First at 0x08 the first dword is 0x0B0A0908 and the next
      // 0x0F0E0D0C. The mask makes the count wrap from 0xFF to 0x00.
      Dword |= ((First + 4 * Index + Byte) & ADDRESS_MASK) << (8 * Byte);
    }
    Reply[1 + Index] = Dword;
  }
  EngineCoreRelease(&Engine->Core, &Engine->Settings, Reply, 1 + Dwords);
}

// Carries out what the core reported for one access, after the core has handled it. Both reads and
// writes come through here.
VOID FollowUp(TRAPPED_ENGINE *Engine, const ENGINE_ACCESS *Access) {
  if (Access->Violation != ENGINE_VIOLATION_NONE) {
    ++Engine->Counts.Violations;
  }
  if ((Access->Started & ENGINE_STARTED_RESET) != 0 &&
      !EngineFaultIn(Engine->Settings.Faults, ENGINE_FAULT_RESET_NEVER_COMPLETES)) {
    // With no delay the reset is complete before the trapped instruction's access ends. Otherwise
    // AdvanceTime completes it on a later access: a delay of 1200 ticks with the counter stopped
    // is met at the third one, after 1500.
    if (Engine->Options.ResetDelayTicks == 0) {
      EngineCoreCompleteReset(&Engine->Core);
    } else {
      Engine->ResetPending = TRUE;
      Engine->ResetDue = Engine->Now + Engine->Options.ResetDelayTicks;
      Engine->ResetGeneration = Engine->Core.Generation;
    }
  }
  if ((Access->Started & ENGINE_RANG_DOORBELL) != 0 &&
      !EngineFaultIn(Engine->Settings.Faults, ENGINE_FAULT_HOST_BUFFER_NEVER_DRAINS)) {
    UINT32 Message[ENGINE_MESSAGE_MAX_DWORDS];
    // Drains all that the host has queued within this one access. A take that returns 0 gives no
    // message to answer, and the loop goes on to the next entry. With the never-drains fault set,
    // the entries stay in the buffer.
    while (EngineCoreHasEntriesToTake(&Engine->Core)) {
      const UINT32 Count = EngineCoreTakeOne(&Engine->Core, Message);
      if (Count != 0) {
        Respond(Engine, Message, Count);
      }
    }
  }
}

/* The HPET as served in software: its capabilities and configuration as
   the module left them, the counter where it stood when the trap began. */
UINT32 ReadHpet(TRAPPED_ENGINE *Engine, UINT32 Offset, UINT32 Width) {
  ++Engine->Counts.HpetAccesses;
  const UINT32 *Dword = NULL;
  const UINT32 Aligned = Offset & ~(DWORD_BYTES - 1);
  if (Aligned == HPET_CAPABILITIES_OFFSET || Aligned == HPET_CAPABILITIES_OFFSET + DWORD_BYTES) {
    Dword = &Engine->HpetCapabilities[(Aligned - HPET_CAPABILITIES_OFFSET) / DWORD_BYTES];
  } else if (Aligned == HPET_CONFIGURATION_OFFSET) {
    Dword = &Engine->HpetConfiguration;
  } else if (Aligned == HPET_COUNTER_OFFSET || Aligned == HPET_COUNTER_OFFSET + DWORD_BYTES) {
    // Only the low dword counts as a counter read, so reading the 64-bit counter in two halves
    // adds one.
    if (Aligned == HPET_COUNTER_OFFSET) {
      ++Engine->Counts.CounterReads;
    }
    Dword = &Engine->HpetCounterValue[(Aligned - HPET_COUNTER_OFFSET) / DWORD_BYTES];
  }
  // Picks the asked bytes out of the aligned dword: a 2-byte read at 0x0F2 shifts the low counter
  // dword by 16 and keeps 0xFFFF. Registers that are not modelled read as 0.
  return Dword == NULL ? 0 : (*Dword >> (8 * (Offset - Aligned))) & WidthMask(Width);
}

VOID WriteHpet(TRAPPED_ENGINE *Engine, UINT32 Offset, UINT32 Width, UINT32 Value) {
  ++Engine->Counts.HpetAccesses;
  // Only a whole-dword write to the configuration register is kept, for ReadHpet to return. Other
  // writes are counted and dropped, and the real HPET is not touched.
  if (Offset == HPET_CONFIGURATION_OFFSET && Width == DWORD_BYTES) {
    Engine->HpetConfiguration = Value; /* kept, and the counter stays where it is */
  }
}

// Runs inside the page fault, before the trapped instruction executes. The returned value is laid
// into the RAM page that the instruction then reads, so it must already be shifted down and cut to
// Width.
UINT32 ReadPage(VOID *Context, UINT32 Page, UINT32 Offset, UINT32 Width) {
  auto *Engine = static_cast<TRAPPED_ENGINE *>(Context);
  AdvanceTime(Engine);
  if (Page == HPET_PAGE) {
    return ReadHpet(Engine, Offset, Width);
  }
  if (Page == CONFIG_PAGE) {
    const BOOLEAN IsStatus =
        Offset >= FIRMWARE_STATUS_OFFSET && Offset < FIRMWARE_STATUS_OFFSET + DWORD_BYTES;
    if (IsStatus && FunctionPresent(Engine)) {
      ++Engine->Counts.FirmwareStatusReads;
      return (FirmwareStatus(Engine) >> (8 * (Offset - FIRMWARE_STATUS_OFFSET))) & WidthMask(Width);
    }
    ++Engine->Counts.ConfigReads;
    return RealConfig(Engine, Offset, Width);
  }
  if (!InterfaceDecoded(Engine)) {
    ++Engine->Counts.Undecoded;
    // An address nobody decodes reads as all ones on PCI, here cut to the access width.
    return WidthMask(Width);
  }
  if (Offset >= ENGINE_REGISTERS_SIZE) {
    ++Engine->Counts.Outside;
    return WidthMask(Width);
  }
  ++Engine->Counts.RegisterReads[Offset / DWORD_BYTES];
  ENGINE_ACCESS Access;
  const UINT32 Value = EngineCoreRead(&Engine->Core, &Engine->Settings, Offset, Width, Engine->Now, &Access);
  FollowUp(Engine, &Access);
  return Value;
}

// Runs in the debug exception after the instruction has executed, with the value it left in the
// RAM page.
VOID WritePage(VOID *Context, UINT32 Page, UINT32 Offset, UINT32 Width, UINT32 Value) {
  auto *Engine = static_cast<TRAPPED_ENGINE *>(Context);
  AdvanceTime(Engine);
  if (Page == HPET_PAGE) {
    WriteHpet(Engine, Offset, Width, Value);
    return;
  }
  if (Page == CONFIG_PAGE) {
    const BOOLEAN IsStatus =
        Offset >= FIRMWARE_STATUS_OFFSET && Offset < FIRMWARE_STATUS_OFFSET + DWORD_BYTES;
    if (IsStatus && FunctionPresent(Engine)) {
      ++Engine->Counts.Violations; /* FirmwareStatus is read-only */
      return;
    }
    ++Engine->Counts.ConfigWrites;
    Store(PageTrapPhysical(&Engine->Trap, CONFIG_PAGE) + Offset, Width, Value);
    return;
  }
  if (!InterfaceDecoded(Engine)) {
    ++Engine->Counts.Undecoded;
    return;
  }
  if (Offset >= ENGINE_REGISTERS_SIZE) {
    ++Engine->Counts.Outside;
    return;
  }
  ++Engine->Counts.RegisterWrites[Offset / DWORD_BYTES];
  ENGINE_ACCESS Access;
  EngineCoreWrite(&Engine->Core, &Engine->Settings, Offset, Width, Value, Engine->Now, &Access);
  FollowUp(Engine, &Access);
}

// Called for a fault on a trapped page that the trap will not serve; the fault then goes to the
// previous handler.
VOID Unserved(VOID *Context, UINT32 Eip, UINT32 Address, const char *Reason) {
  auto *Engine = static_cast<TRAPPED_ENGINE *>(Context);
  ++Engine->Counts.Unserved;
  if (Engine->Options.OnUnserved != NULL) {
    Engine->Options.OnUnserved(Eip, Address, Reason);
  }
}

VOID Zero(VOID *Buffer, UINTN Size) {
  // Volatile keeps the compiler from turning the loop into a call to memset, which a freestanding
  // build may lack. CopyBytes does the same for memcpy.
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Size; ++Index) {
    Bytes[Index] = 0;
  }
}

VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const volatile UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
}

VOID PutDecimal(VOID (*Put)(const char *), UINT32 Value) {
  // Ten digits for 4294967295 and the terminating zero.
  char Text[11];
  Put(DecimalText(Value, Text));
}

VOID PutField(VOID (*Put)(const char *), const char *Key, UINT32 Value) {
  Put(" ");
  Put(Key);
  Put("=");
  PutDecimal(Put, Value);
}

} // namespace

const char *TrappedEngineStart(TRAPPED_ENGINE *Engine, const TRAPPED_ENGINE_OPTIONS *Options,
                               UINT32 ConfigPage, UINT32 InterfacePage, UINT32 HpetCounter) {
  // Engine must stay in place until TrappedEngineStop, because the trap calls back through
  // Engine->Client with Engine as the context. LastCounter, StatesStart and ResetDue need no
  // clearing: each is read only once its flag, cleared below, has been set.
  Zero(&Engine->Counts, sizeof(Engine->Counts));
  CopyBytes(&Engine->Options, Options, sizeof(*Options)); /* no library to copy a record this size */
  EngineCoreInitialize(&Engine->Core, TRUE);
  Zero(&Engine->Settings, sizeof(Engine->Settings));
  Engine->Settings.HostDepth = DEPTH;
  Engine->Settings.EngineDepth = DEPTH;
  Engine->Settings.Faults = Options->Faults;
  Engine->Core.EngineResetRequest = Options->ResetRequestedAtStart;
  Engine->ConfigPage = ConfigPage;
  Engine->InterfacePage = InterfacePage;
  Engine->HpetCounter = HpetCounter;
  Engine->TimeStarted = FALSE;
  Engine->Now = 0;
  Engine->StatesStarted = FALSE;
  Engine->ResetPending = FALSE;
  Engine->Client.Context = Engine;
  Engine->Client.Read = ReadPage;
  Engine->Client.Write = WritePage;
  Engine->Client.Unserved = Unserved;
  /* The HPET as it is now, before its page is trapped: read where it is
     still mapped. */
  const UINT32 HpetPage = HpetCounter & PAGE_MASK;
  // With the counter running, the HPET page stays untrapped, and AdvanceTime reads the real
  // counter.
  if (!Options->CounterStopped) {
    UINT32 Pages[2];
    Pages[CONFIG_PAGE] = ConfigPage;
    Pages[INTERFACE_PAGE] = InterfacePage;
    return PageTrapInstall(&Engine->Trap, &Engine->Client, Pages, 2);
  }
  // These reads must come before PageTrapInstall, which takes the HPET page away. ReadHpet answers
  // from these saved values afterwards.
  Engine->HpetCapabilities[0] = Load(HpetPage + HPET_CAPABILITIES_OFFSET, DWORD_BYTES);
  Engine->HpetCapabilities[1] = Load(HpetPage + HPET_CAPABILITIES_OFFSET + DWORD_BYTES, DWORD_BYTES);
  Engine->HpetConfiguration = Load(HpetPage + HPET_CONFIGURATION_OFFSET, DWORD_BYTES);
  Engine->HpetCounterValue[0] = Load(HpetPage + HPET_COUNTER_OFFSET, DWORD_BYTES);
  Engine->HpetCounterValue[1] = Load(HpetPage + HPET_COUNTER_OFFSET + DWORD_BYTES, DWORD_BYTES);
  UINT32 Pages[3];
  Pages[CONFIG_PAGE] = ConfigPage;
  Pages[INTERFACE_PAGE] = InterfacePage;
  Pages[HPET_PAGE] = HpetPage;
  return PageTrapInstall(&Engine->Trap, &Engine->Client, Pages, 3);
}

VOID TrappedEngineStop(TRAPPED_ENGINE *Engine) {
  PageTrapRemove(&Engine->Trap);
}

// Writes one line of key=value fields without a line end. Register counts are indexed by offset
// divided by 4, so index 1 is the dword at offset 4. StatesRead is a bit mask printed in decimal:
// 5 means states 0 and 2 were read.
VOID TrappedEngineReport(const TRAPPED_ENGINE *Engine, VOID (*Put)(const char *Text)) {
  const TRAPPED_ENGINE_COUNTS *Counts = &Engine->Counts;
  Put("served");
  PutField(Put, "FirmwareStatusReads", Counts->FirmwareStatusReads);
  PutField(Put, "ConfigReads", Counts->ConfigReads);
  PutField(Put, "ConfigWrites", Counts->ConfigWrites);
  PutField(Put, "HostBufferWindowWrites", Counts->RegisterWrites[0]);
  PutField(Put, "HostBufferWindowReads", Counts->RegisterReads[0]);
  PutField(Put, "HostControlStatusReads", Counts->RegisterReads[1]);
  PutField(Put, "HostControlStatusWrites", Counts->RegisterWrites[1]);
  PutField(Put, "EngineBufferWindowReads", Counts->RegisterReads[2]);
  PutField(Put, "EngineBufferWindowWrites", Counts->RegisterWrites[2]);
  PutField(Put, "EngineControlStatusReads", Counts->RegisterReads[3]);
  PutField(Put, "EngineControlStatusWrites", Counts->RegisterWrites[3]);
  PutField(Put, "Messages", Counts->Messages);
  PutField(Put, "Resets", static_cast<UINT32>(Engine->Core.Resets));
  PutField(Put, "Doorbells", static_cast<UINT32>(Engine->Core.Doorbells));
  PutField(Put, "Violations", Counts->Violations);
  PutField(Put, "Undecoded", Counts->Undecoded);
  PutField(Put, "Outside", Counts->Outside);
  PutField(Put, "Unserved", Counts->Unserved);
  PutField(Put, "StatesRead", Counts->StatesRead);
  PutField(Put, "CounterReads", Counts->CounterReads);
  PutField(Put, "HpetAccesses", Counts->HpetAccesses);
  PutField(Put, "Served", Engine->Trap.Served);
}
