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
  MmioAnd32(HpetAddress + HPET_CONFIGURATION_OFFSET, ~HPET_ENABLE_CNF);
}

/* The deadline's comparison on one reading of the counter. */
BOOLEAN HasReadingPassed(UINT32 Start, UINT32 End, UINT32 Now) {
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
    MmioOr32(TIMER_CONFIG_ADDRESS, TIMER_CONFIG_DECODE_ENABLE);
    /* The first access to the freshly decoded block; its value is not needed. */
    (void)MmioRead32(HpetAddress + HPET_CAPABILITIES_OFFSET);
  }

  /* Written even when already set: harmless, and keeps one path. */
  MmioOr32(HpetAddress + HPET_CONFIGURATION_OFFSET, HPET_ENABLE_CNF);
}

void ReleaseTimebase(const TIMEBASE_STATE *State) {
  const UINT32 HpetAddress = HpetBaseAddress();

  if (*State == 0) {
    /* Stop the counter while its registers are still decoded. */
    ClearCounterEnable(HpetAddress);
    MmioAnd32(TIMER_CONFIG_ADDRESS, ~TIMER_CONFIG_DECODE_ENABLE);
    return;
  }
  if ((*State & TIMEBASE_COUNTER_WAS_RUNNING) == 0) {
    ClearCounterEnable(HpetAddress);
  }
}

/* One copy, called from every wait: the image is smaller for it. */
[[gnu::noinline]] void StartTimeout(DEADLINE *Deadline, UINT32 Ticks) {
  const UINT32 Now = ReadCounter(HpetBaseAddress());
  Deadline->Start = Now;
  Deadline->End = Now + Ticks;
  Deadline->TestsLeft = Ticks;
  Deadline->Elapsed = 0;
  Deadline->UnmovedTests = 0;
}

BOOLEAN IsTimedOut(DEADLINE *Deadline) {
  const UINT32 Now = ReadCounter(HpetBaseAddress());
  if (HasReadingPassed(Deadline->Start, Deadline->End, Now)) {
    return TRUE;
  }
  /* Short of End, the ticks past Start lie between 0 and the deadline's
     length, and a running counter adds to them at every test. A test that
     reads no more than the one before is a counter that stands, swings or
     creeps; the last reading, not the furthest, is the measure, so that a
     counter that steps back once and runs on is running again at once. */
  const UINT32 Elapsed = Now - Deadline->Start;
  if (Elapsed <= Deadline->Elapsed) {
    Deadline->UnmovedTests++;
  }
  Deadline->Elapsed = Elapsed;
  Deadline->TestsLeft--;
  return Deadline->TestsLeft == 0 || Deadline->UnmovedTests == STALLED_COUNTER_TESTS ? TRUE : FALSE;
}

void StallTicks(UINT32 Ticks) {
  DEADLINE Deadline;
  StartTimeout(&Deadline, Ticks);
  while (!IsTimedOut(&Deadline)) {
  }
}
