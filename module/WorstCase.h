/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The longest each operation can take against a hostile engine, from its
  nested deadlines, stalls and retry counts: in ticks while the HPET counter
  runs, and in deadline tests and accesses whatever the counter reads.

  Ticks. Along the longest path of an operation every deadline runs out,
  every stall runs, every reset succeeds just before each of its two
  deadlines (so the caller goes on to its next step instead of giving up) and
  every retry is taken. The figure adds the full length of every deadline and
  stall on that path. A deadline whose passes run further waits (the wait for
  a message, the wait behind a header) covers all its passes but the last,
  which can start just before it passes and runs its own waits to their end.

  Tests. A deadline passes at its Ticks-th test whatever the counter reads,
  and at its 1024th test that reads the counter no further than the test
  before it (Timebase.h): a counter that does not move ends each deadline
  after 1024 tests, one that swings between n values after at most n x 1024.
  The figures take that limit as a parameter. Where the counter does not run,
  the passes of a deadline no longer cover the waits inside them: each of its
  passes may run its nested waits whole, so the tests multiply there.

  What a call spends besides its deadline tests is counted apart, priced per
  access: beyond its deadline a wait makes at most one more poll, the code
  between two waits makes a few dozen accesses, and what is not bounded by a
  wait is bounded by a count (the drain before a send reads at most 1024
  entries, a message is at most 129 dwords).
**/
#pragma once

#include "Timebase.h"

#include <cstdint>

namespace sim::worst_case {

/* Retry counts of the operations. */
constexpr std::uint64_t WRITE_PASSES = 4;
constexpr std::uint64_t SEND_ATTEMPTS = 4;
constexpr std::uint64_t EXCHANGE_ATTEMPTS = 3;

/* Accesses outside the deadline tests: per wait (one poll past its deadline
   and the straight code up to the next wait), per drain (the engine's
   control/status register before each of 1024 window reads, and once more),
   per message framed or copied (header and 128 payload dwords). */
constexpr std::uint64_t ACCESSES_PER_WAIT = 32;
constexpr std::uint64_t ACCESSES_PER_DRAIN = 2 * 1024 + 1;
constexpr std::uint64_t ACCESSES_PER_FRAME = 129;
/* Accesses per test of a deadline, the test's own two included, besides
   those of the waits nested in its pass: the polled register, the pointer
   bytes and the overflow read of a pass. */
constexpr std::uint64_t ACCESSES_PER_TEST = 16;

/* The most accesses between two readings of the counter: a drain, with the
   base lookups and readiness reads around it. */
constexpr std::uint64_t ACCESSES_BETWEEN_COUNTER_READINGS = 2200;

/* Limits on the tests of one deadline. On any counter a deadline ends at its
   Ticks-th test; on one that does not move (stopped, reading all ones), at
   its STALLED_COUNTER_TESTS-th. */
constexpr std::uint64_t ANY_COUNTER = ~std::uint64_t{0};
constexpr std::uint64_t UNMOVING_COUNTER = STALLED_COUNTER_TESTS;
/* One that swings between `values` readings moves forward at most values - 1
   times between two tests that do not. */
constexpr std::uint64_t swingingCounter(std::uint64_t values) {
  return values * STALLED_COUNTER_TESTS;
}

constexpr std::uint64_t testsOf(std::uint64_t ticks, std::uint64_t limit) {
  const std::uint64_t tests = ticks < limit ? ticks : limit;
  return tests == 0 ? 1 : tests; /* a deadline of 0 ticks passes at its first test */
}

struct Cost {
  /* On a running counter: */
  std::uint64_t ticks = 0;  /* deadlines and stalls along the path */
  std::uint64_t waits = 0;  /* deadlines and stalls started on it */
  std::uint64_t drains = 0; /* drains of the engine buffer on it */
  std::uint64_t frames = 0; /* messages written or copied on it */
  /* On the counter the figure is for, whatever it reads: */
  std::uint64_t tests = 0;    /* deadline tests along the path */
  std::uint64_t accesses = 0; /* every access along it */

  constexpr Cost operator+(const Cost &other) const {
    return {ticks + other.ticks,   waits + other.waits, drains + other.drains,
            frames + other.frames, tests + other.tests, accesses + other.accesses};
  }
  constexpr Cost times(std::uint64_t n) const {
    return {ticks * n, waits * n, drains * n, frames * n, tests * n, accesses * n};
  }
  /* Accesses outside the deadlines, on a running counter. */
  constexpr std::uint64_t otherAccesses() const {
    return waits * ACCESSES_PER_WAIT + drains * ACCESSES_PER_DRAIN + frames * ACCESSES_PER_FRAME +
           ACCESSES_PER_WAIT;
  }
  /* The bound on a call's ticks on a running counter when every access costs
     `accessCost` ticks. */
  constexpr std::uint64_t boundTicks(std::uint64_t accessCost) const {
    return ticks + otherAccesses() * accessCost;
  }
  /* The bound on a call's accesses on the counter the figure is for, the
     straight code after its last wait included. */
  constexpr std::uint64_t boundAccesses() const { return accesses + ACCESSES_PER_WAIT; }
};

/* Of two exclusive paths, a bound on both: the larger of each figure. */
constexpr Cost longer(const Cost &a, const Cost &b) {
  const auto most = [](std::uint64_t x, std::uint64_t y) { return x >= y ? x : y; };
  return {most(a.ticks, b.ticks),   most(a.waits, b.waits), most(a.drains, b.drains),
          most(a.frames, b.frames), most(a.tests, b.tests), most(a.accesses, b.accesses)};
}

constexpr Cost deadline(std::uint64_t ticks, std::uint64_t limit) {
  const std::uint64_t tests = testsOf(ticks, limit);
  return {ticks, 1, 0, 0, tests, tests * ACCESSES_PER_TEST + ACCESSES_PER_WAIT};
}
/* A deadline of `ticks` each of whose passes runs `pass`: on a running
   counter the deadline covers every pass but the last; on another, each of
   its passes may run `pass` whole. */
constexpr Cost deadlineOver(std::uint64_t ticks, const Cost &pass, std::uint64_t limit) {
  const std::uint64_t passes = testsOf(ticks, limit);
  Cost all = deadline(ticks, limit) + pass;
  all.tests += pass.tests * (passes - 1);
  all.accesses += pass.accesses * (passes - 1);
  return all;
}
constexpr Cost DRAIN{0, 0, 1, 0, 0, ACCESSES_PER_DRAIN};
constexpr Cost FRAME{0, 0, 0, 1, 0, ACCESSES_PER_FRAME};

/* Raise Reset and wait for the engine's Ready, then raise the host's Ready
   and wait for it to read back: two deadlines. */
constexpr Cost resetInterface(std::uint64_t limit = ANY_COUNTER) {
  return deadline(RESET_TIMEOUT_TICKS, limit) + deadline(RESET_TIMEOUT_TICKS, limit);
}

constexpr Cost waitEngineReady(std::uint64_t limit = ANY_COUNTER) {
  return deadline(READY_TIMEOUT_TICKS, limit);
}

/* The reset the engine asks for, the wait for its Ready, the final reset. */
constexpr Cost initializeInterface(std::uint64_t limit = ANY_COUNTER) {
  return resetInterface(limit) + waitEngineReady(limit) + resetInterface(limit);
}

constexpr Cost flushAndWaitReady(std::uint64_t limit = ANY_COUNTER) {
  return DRAIN + waitEngineReady(limit);
}

/* Each pass: the reset for a side not ready, the reset for an overflowed host
   buffer, and the write or the stall for room; after the last pass the reset
   before the pass gate ends the attempt. */
constexpr Cost writeMessage(std::uint64_t limit = ANY_COUNTER) {
  const Cost pass =
      resetInterface(limit) + resetInterface(limit) + FRAME + deadline(RETRY_STALL_TICKS, limit);
  return pass.times(WRITE_PASSES) + resetInterface(limit);
}

/* Each attempt: the reset for a side not ready, the drain and readiness wait,
   the write, the stall after it fails. */
constexpr Cost sendMessage(std::uint64_t limit = ANY_COUNTER) {
  const Cost attempt = resetInterface(limit) + flushAndWaitReady(limit) + writeMessage(limit) +
                       deadline(SEND_RETRY_STALL_TICKS, limit);
  return attempt.times(SEND_ATTEMPTS);
}

/* The wait for a message, each pass a readiness wait through slot 2 and a
   reset. Behind the header the wait for an entry, each pass a reset for an
   engine not ready; its last pass may reset once more (overflowed), which
   excludes the wait for the payload. Then the flow-control answer, which a
   header from FlowControlAddress draws whatever the read gave. */
constexpr Cost receiveMessage(std::uint64_t limit = ANY_COUNTER) {
  const Cost forMessage =
      deadlineOver(RESET_TIMEOUT_TICKS, waitEngineReady(limit) + resetInterface(limit), limit);
  const Cost behindHeader = deadlineOver(SETTLE_TIMEOUT_TICKS, resetInterface(limit), limit);
  const Cost body =
      behindHeader + longer(resetInterface(limit), deadline(READY_TIMEOUT_TICKS, limit)) + FRAME;
  return forMessage + body + sendMessage(limit);
}

/* Each attempt: a send, a receive, the stall after it fails. */
constexpr Cost sendAndReceive(std::uint64_t limit = ANY_COUNTER) {
  const Cost attempt = sendMessage(limit) + receiveMessage(limit) + deadline(RETRY_STALL_TICKS, limit);
  return attempt.times(EXCHANGE_ATTEMPTS);
}

/* The settling wait, the wait for a usable firmware state, then the
   initialization. */
constexpr Cost entry(std::uint64_t limit = ANY_COUNTER) {
  return deadline(SETTLE_TIMEOUT_TICKS, limit) + deadline(RESET_TIMEOUT_TICKS, limit) +
         initializeInterface(limit);
}

/* GetFirmwareStatus makes three accesses at most and waits for nothing. */
constexpr Cost getFirmwareStatus(std::uint64_t = ANY_COUNTER) {
  return {};
}

} // namespace sim::worst_case
