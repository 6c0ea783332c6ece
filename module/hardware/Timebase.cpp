/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The HPET timebase: acquire and release of the counter, deadlines and stalls.
**/
#include "Timebase.h"

#include "RegisterAccess.h"
#include "RegisterMap.h"

namespace {

/* The address of the HPET that TimerConfig selects now: one 8-bit read. */
UINT32 HpetBaseAddress() {
  const UINT8 Select = MmioRead8(TIMER_CONFIG_ADDRESS) & TIMER_CONFIG_SELECT_MASK;
  return HPET_BASE + HPET_SELECT_STRIDE * Select;
}

UINT32 ReadCounter(UINT32 HpetAddress) {
  return MmioRead32(HpetAddress + HPET_MAIN_COUNTER_OFFSET);
}

void ClearCounterEnable(UINT32 HpetAddress) {
  const UINT32 ConfigurationValue = MmioRead32(HpetAddress + HPET_CONFIGURATION_OFFSET);
  MmioWrite32(HpetAddress + HPET_CONFIGURATION_OFFSET, ConfigurationValue & ~HPET_ENABLE_CNF);
}

/* IsTimedOut that also hands back the counter reading it judged. */
BOOLEAN IsTimedOutReading(UINT32 Start, UINT32 End, UINT32 *Reading) {
  const UINT32 Now = ReadCounter(HpetBaseAddress());
  *Reading = Now;

  if (Start < End) {
    /* A reading below Start means the counter went past End and wrapped. */
    return (Now >= End || Now < Start) ? TRUE : FALSE;
  }
  if (Start > End) {
    return (Now > End && Now < Start) ? TRUE : FALSE;
  }
  return TRUE;
}

} // namespace

void AcquireTimebase(TIMEBASE_STATE *State) {
  const UINT32 HpetAddress = HpetBaseAddress();
  *State = 0;

  const UINT32 TimerConfigValue = MmioRead32(TIMER_CONFIG_ADDRESS);
  if ((TimerConfigValue & TIMER_CONFIG_DECODE_ENABLE) != 0) {
    /* The platform set the timer up: decoding stays as it is. */
    *State |= TIMEBASE_DECODE_WAS_ENABLED;
    if ((MmioRead32(HpetAddress + HPET_CONFIGURATION_OFFSET) & HPET_ENABLE_CNF) != 0) {
      *State |= TIMEBASE_COUNTER_WAS_RUNNING;
    }
  } else {
    /* Decoding is off. With TimerConfig 0 this selects the HPET at its first
       base. Select bits left set without the enable bit are kept and their
       base decoded: trusting them as set up would poll an undecoded counter,
       which reads all ones and never lets a deadline pass. */
    MmioWrite32(TIMER_CONFIG_ADDRESS, MmioRead32(TIMER_CONFIG_ADDRESS) | TIMER_CONFIG_DECODE_ENABLE);
    /* The first access to the freshly decoded block; its value is not needed. */
    (void)MmioRead32(HpetAddress + HPET_CAPABILITIES_OFFSET);
  }

  /* Written even when already set: harmless, and keeps one path. */
  const UINT32 ConfigurationValue = MmioRead32(HpetAddress + HPET_CONFIGURATION_OFFSET);
  MmioWrite32(HpetAddress + HPET_CONFIGURATION_OFFSET, ConfigurationValue | HPET_ENABLE_CNF);
}

void ReleaseTimebase(const TIMEBASE_STATE *State) {
  const UINT32 HpetAddress = HpetBaseAddress();

  if (*State == 0) {
    /* Stop the counter while its registers are still decoded. */
    ClearCounterEnable(HpetAddress);
    MmioWrite32(TIMER_CONFIG_ADDRESS, MmioRead32(TIMER_CONFIG_ADDRESS) & ~TIMER_CONFIG_DECODE_ENABLE);
    return;
  }
  if ((*State & TIMEBASE_COUNTER_WAS_RUNNING) == 0) {
    ClearCounterEnable(HpetAddress);
  }
}

void StartTimeout(UINT32 *Start, UINT32 *End, UINT32 Ticks) {
  const UINT32 Now = ReadCounter(HpetBaseAddress());
  *Start = Now;
  *End = Now + Ticks;
}

BOOLEAN IsTimedOut(UINT32 Start, UINT32 End) {
  UINT32 Now;
  return IsTimedOutReading(Start, End, &Now);
}

void StartDeadline(DEADLINE *Deadline, UINT32 Ticks) {
  StartTimeout(&Deadline->Start, &Deadline->End, Ticks);
  Deadline->Furthest = 0;
  Deadline->StalledTests = 0;
}

BOOLEAN HasDeadlinePassed(DEADLINE *Deadline) {
  UINT32 Now;
  if (IsTimedOutReading(Deadline->Start, Deadline->End, &Now)) {
    return TRUE;
  }
  /* Short of the deadline, the ticks past Start lie between 0 and the
     deadline's length. A running counter only ever adds to them; one that
     stops, sticks or swings between values stops adding, and a wait on it
     would never end. Progress is measured against the furthest reading, not
     the last one, so that values taking turns are no progress either. */
  const UINT32 Elapsed = Now - Deadline->Start;
  if (Elapsed > Deadline->Furthest) {
    Deadline->Furthest = Elapsed;
    Deadline->StalledTests = 0;
    return FALSE;
  }
  Deadline->StalledTests++;
  return Deadline->StalledTests == STALLED_COUNTER_TESTS ? TRUE : FALSE;
}

void StallTicks(UINT32 Ticks) {
  DEADLINE Deadline;
  StartDeadline(&Deadline, Ticks);
  while (!HasDeadlinePassed(&Deadline)) {
  }
}
