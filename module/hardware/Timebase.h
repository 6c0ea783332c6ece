/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Timed waits on the HPET main counter, in raw ticks.

  AcquireTimebase makes the HPET decoded and its counter run, recording what
  it found in a caller-owned TIMEBASE_STATE; ReleaseTimebase puts back what
  that acquire changed. Deadlines and stalls only read TimerConfig and the
  low 32 bits of the counter, with all arithmetic modulo 2^32. They count on a
  running counter, and yet a DEADLINE ends after a bounded number of tests
  whatever the counter reads. The HPET base is formed again by every
  operation from the TimerConfig select bits.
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

/**
  A deadline as a wait holds it, in the waiting caller's locals (the image has
  no writable data): Start and End, and what bounds its tests whatever the
  counter reads.

  It passes once a reading of the counter shows End reached: from Start to
  End, across the 32-bit wrap, as the table of IsTimedOut says. On a counter
  that does not run true it also passes:
  - at its Ticks-th test. A poll takes at least one tick of a 10 MHz or faster
    HPET on every real bus, so a true counter has reached End by then, and a
    creeping or swinging one cannot hold a wait any longer;
  - at the STALLED_COUNTER_TESTS-th test that reads the counter no further from
    Start than the test before it. A running counter moves on between any two
    tests, so only a counter that stands still, reads all ones, swings or
    creeps adds to that count; one step back and running on from there costs
    a single test of it, and the wait goes on to its deadline.
**/
typedef struct {
  UINT32 Start;
  UINT32 End;
  UINT32 TestsLeft;    /* tests before the deadline passes whatever the counter reads */
  UINT32 Elapsed;      /* ticks past Start that the last test read */
  UINT32 UnmovedTests; /* tests that read the counter no further than the one before */
} DEADLINE;

/* Each test is two uncached reads (TimerConfig, the counter), so this many
   tests take thousands of uncached accesses, hundreds of microseconds, while
   a running HPET ticks every 100 ns or sooner. */
constexpr UINT32 STALLED_COUNTER_TESTS = 1024;

/** Starts Deadline Ticks from now: one reading of the counter gives Start,
    and End = Start + Ticks (mod 2^32). **/
void StartTimeout(DEADLINE *Deadline, UINT32 Ticks);

/**
  One test of Deadline: exactly two register reads (TimerConfig, the
  counter). TRUE once it has passed: with Start < End when the reading is at
  or past End, or below Start; with Start > End (End wrapped) when the
  reading lies after End and before Start; with Start = End always. TRUE as
  well at its Ticks-th test and at its STALLED_COUNTER_TESTS-th test that read
  the counter no further than the test before.
**/
BOOLEAN IsTimedOut(DEADLINE *Deadline);

/** Busy-waits until Ticks ticks have passed: a deadline of Ticks, tested
    until it passes, with nothing in between. **/
void StallTicks(UINT32 Ticks);

#endif /* TIMEBASE_H_ */
