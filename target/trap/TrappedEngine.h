/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  An engine at 0:22.0 for a machine that has none: the engine core serves
  the interface's memory registers, and FirmwareStatus (configuration dword
  0x40) follows a list of states over time, while every other access to the
  function's configuration page goes through to the function that is there
  (or to nothing, which reads all ones). Both pages are trapped with
  PageTrap, so the module's own accesses reach the model unchanged.

  Time is the HPET main counter as it runs: the model sees the ticks that
  pass while the module keeps the counter going, as the module does. With
  CounterStopped the HPET's page is trapped too and served in software: its
  main counter reads one value throughout, whatever the module writes to the
  configuration, and the model's own time moves on by a fixed number of
  ticks per trapped access instead.
**/
#ifndef TRAPPED_ENGINE_H_
#define TRAPPED_ENGINE_H_

#include "EngineCore.h"
#include "PageTrap.h"

constexpr UINT32 TRAPPED_ENGINE_MAX_STATES = 8;
/* ReplyLength for an echo of the request. */
constexpr UINT32 TRAPPED_ENGINE_ECHO = 0xFFFFFFFFu;

struct TRAPPED_ENGINE_OPTIONS {
  /* FirmwareStatus reads Value[k] from Tick[k] on (ticks since the first
     read of it); Tick[0] is 0. */
  UINT32 StateCount;
  UINT64 StateTick[TRAPPED_ENGINE_MAX_STATES];
  UINT32 StateValue[TRAPPED_ENGINE_MAX_STATES];
  UINT32 Faults;          /* the faults of the fault table on from the start, one EngineFaultBit each */
  UINT64 ResetDelayTicks; /* from the host's Reset to the engine's Ready */
  BOOLEAN ResetRequestedAtStart; /* the engine asks for a reset from the start */
  BOOLEAN CounterStopped;        /* the HPET main counter never moves */
  UINT32 ReplyLength;            /* payload bytes of every reply, or TRAPPED_ENGINE_ECHO */
  /* Called on an access the trap cannot serve, after the report of it. */
  VOID (*OnUnserved)(UINT32 Eip, UINT32 Address, const char *Reason);
};

/* What the model served, per register. */
struct TRAPPED_ENGINE_COUNTS {
  UINT32 RegisterReads[4]; /* HostBufferWindow, HostControlStatus, EngineBufferWindow, EngineControlStatus */
  UINT32 RegisterWrites[4];
  UINT32 FirmwareStatusReads;
  UINT32 ConfigReads; /* the function's other configuration registers */
  UINT32 ConfigWrites;
  UINT32 Undecoded; /* interface accesses while its memory base is not decoded */
  UINT32 Outside;   /* interface page accesses beyond the four registers */
  UINT32 Violations;
  UINT32 Messages;
  UINT32 Unserved;
  UINT32 StatesRead;   /* bit k: FirmwareStatus was read while state k held */
  UINT32 CounterReads; /* of the stopped counter's low dword */
  UINT32 HpetAccesses; /* every access to the HPET's page while it is trapped */
};

struct TRAPPED_ENGINE {
  PAGE_TRAP Trap; /* first: its tables are page-aligned */
  PAGE_TRAP_CLIENT Client;
  TRAPPED_ENGINE_OPTIONS Options;
  ENGINE_CORE Core;
  ENGINE_SETTINGS Settings;
  TRAPPED_ENGINE_COUNTS Counts;
  UINT32 ConfigPage;    /* virtual address of 0:22.0's configuration page */
  UINT32 InterfacePage; /* virtual address of the interface's registers */
  UINT32 HpetCounter;   /* address of the HPET main counter's low dword */
  /* The HPET's registers as served while its page is trapped. */
  UINT32 HpetCapabilities[2];
  UINT32 HpetConfiguration;
  UINT32 HpetCounterValue[2];
  BOOLEAN TimeStarted;
  UINT32 LastCounter;
  UINT64 Now;
  BOOLEAN StatesStarted;
  UINT64 StatesStart;
  BOOLEAN ResetPending;
  UINT64 ResetDue;
  UINT64 ResetGeneration;
};

/* Sets up the model and traps both pages. NULL on success, else why not. */
const char *TrappedEngineStart(TRAPPED_ENGINE *Engine, const TRAPPED_ENGINE_OPTIONS *Options,
                               UINT32 ConfigPage, UINT32 InterfacePage, UINT32 HpetCounter);
VOID TrappedEngineStop(TRAPPED_ENGINE *Engine);

/* One line of "Key=decimal" words, "served ..." (no newline), through Put. */
VOID TrappedEngineReport(const TRAPPED_ENGINE *Engine, VOID (*Put)(const char *Text));

#endif /* TRAPPED_ENGINE_H_ */
