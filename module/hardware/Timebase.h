/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Timed waits on the HPET main counter, in raw ticks.

  AcquireTimebase makes the HPET decoded and its counter run, recording what
  it found in a caller-owned TIMEBASE_STATE; ReleaseTimebase puts back what
  that acquire changed. Deadlines and stalls only read TimerConfig and the
  low 32 bits of the counter, with all arithmetic modulo 2^32; they count on a
  running counter, and a DEADLINE ends also when the counter shows it does
  not run. The HPET base is formed again by every operation from the
  TimerConfig select bits.
**/
#ifndef TIMEBASE_H_
#define TIMEBASE_H_

#include "PeiBase.h"

/* Bit 0: HPET decoding was already enabled. Bit 1: the counter was running.
   Only 0, 1 and 3 arise. */
typedef UINT32 TIMEBASE_STATE;
constexpr TIMEBASE_STATE TIMEBASE_DECODE_WAS_ENABLED = 0x1;
constexpr TIMEBASE_STATE TIMEBASE_COUNTER_WAS_RUNNING = 0x2;

/* Deadlines. */
constexpr UINT32 READY_TIMEOUT_TICKS = 15366755u;                /* 0xEA7A63 */
constexpr UINT32 RESET_TIMEOUT_TICKS = 2 * READY_TIMEOUT_TICKS;  /* 0x1D4F4C6 */
constexpr UINT32 SETTLE_TIMEOUT_TICKS = 5 * READY_TIMEOUT_TICKS; /* 0x49463EF */
/* Stalls. */
constexpr UINT32 RETRY_STALL_TICKS = (READY_TIMEOUT_TICKS + 1) / 2; /* 0x753D32 */
constexpr UINT32 SEND_RETRY_STALL_TICKS = 0x5000u;

static_assert(RESET_TIMEOUT_TICKS == 0x1D4F4C6u, "reset deadline");
static_assert(SETTLE_TIMEOUT_TICKS == 0x49463EFu, "settle deadline");
static_assert(RETRY_STALL_TICKS == 0x753D32u, "retry stall");

/**
  Makes the HPET decoded and its counter run.

  A TimerConfig whose decode enable (bit 7) is clear is set up here: bit 7 is
  set and the select bits are kept (a TimerConfig of 0 selects the first
  base). With bit 7 set the timer counts as set up by the platform. ENABLE_CNF
  is always written as 1.

  @param[out] State  What the acquire found, for the ReleaseTimebase of the
                     same bracket.
**/
void AcquireTimebase(TIMEBASE_STATE *State);

/**
  Undoes what the AcquireTimebase that filled State changed: the counter is
  stopped when it was stopped before, and decoding ends when the acquire
  turned it on, always after the counter has stopped.
**/
void ReleaseTimebase(const TIMEBASE_STATE *State);

/** Reads the counter into Start and sets End = Start + Ticks (mod 2^32). **/
void StartTimeout(UINT32 *Start, UINT32 *End, UINT32 Ticks);

/** TRUE once the deadline Start..End has passed; handles the 32-bit wrap. **/
BOOLEAN IsTimedOut(UINT32 Start, UINT32 End);

/**
  A deadline as a wait holds it: Start and End from StartTimeout, and what its
  tests have seen of the counter since. It lives in the waiting caller's
  locals, since the image has no writable data.

  Every wait and stall of the module tests its deadline with
  HasDeadlinePassed, which ends it as a timeout also on a counter that stops,
  reads all ones (an HPET that does not decode) or alternates between values:
  the deadline passes as well once STALLED_COUNTER_TESTS tests in a row have
  not seen the counter get further from Start than it already had.
**/
typedef struct {
  UINT32 Start;
  UINT32 End;
  UINT32 Furthest;     /* the most ticks past Start that a test has read */
  UINT32 StalledTests; /* tests in a row that read no more than Furthest */
} DEADLINE;

/* Each test is at least two uncached reads (TimerConfig, the counter), so
   this many tests take thousands of uncached accesses: hundreds of
   microseconds, while a running HPET (10 MHz or more) ticks every 100 ns or
   sooner. The count is reached only on a counter that does not run. */
constexpr UINT32 STALLED_COUNTER_TESTS = 1024;

/** Starts a deadline Ticks from now: StartTimeout's one reading. **/
void StartDeadline(DEADLINE *Deadline, UINT32 Ticks);

/**
  One test of a deadline, with IsTimedOut's two register reads and nothing
  more. TRUE once the deadline has passed, or once the counter has made no
  progress for STALLED_COUNTER_TESTS tests in a row.
**/
BOOLEAN HasDeadlinePassed(DEADLINE *Deadline);

/** Busy-waits until Ticks ticks have passed on the counter (or the counter
    shows it does not run, as HasDeadlinePassed tells). **/
void StallTicks(UINT32 Ticks);

#endif /* TIMEBASE_H_ */
