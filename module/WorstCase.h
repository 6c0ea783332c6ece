/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The longest each operation can take against a hostile engine while the HPET
  counter runs, from its nested deadlines, stalls and retry counts.

  Along the longest path of an operation every deadline runs out, every stall
  runs, every reset succeeds just before each of its two deadlines (so the
  caller goes on to its next step instead of giving up) and every retry is
  taken. The figure adds the full length of every deadline and stall on that
  path, so it is an upper bound on the ticks the operation spends waiting.

  What a call spends besides its waits is counted separately, since it is
  priced per access: beyond its deadline a wait makes at most one more poll,
  the code between two waits makes a few dozen accesses, and what is not
  bounded by a wait is bounded by a count (the drain before a send reads at
  most 1024 entries, a message is at most 129 dwords). A checker adds that at
  the price of an access on its platform.
**/
#pragma once

#include "Timebase.h"

#include <cstdint>

namespace sim::worst_case {

/* Retry counts of the operations. */
constexpr std::uint64_t WRITE_PASSES = 4;
constexpr std::uint64_t SEND_ATTEMPTS = 4;
constexpr std::uint64_t EXCHANGE_ATTEMPTS = 3;

/* Accesses outside the deadlines: per wait (one poll past its deadline and the
   straight code up to the next wait), per drain (the engine's control/status
   register before each of 1024 window reads, and once more), per message
   framed or copied (header and 128 payload dwords). */
constexpr std::uint64_t ACCESSES_PER_WAIT = 32;
constexpr std::uint64_t ACCESSES_PER_DRAIN = 2 * 1024 + 1;
constexpr std::uint64_t ACCESSES_PER_FRAME = 129;

/* The most accesses between two readings of the counter: a drain, with the
   base lookups and readiness reads around it. */
constexpr std::uint64_t ACCESSES_BETWEEN_COUNTER_READINGS = 2200;

struct Cost {
  std::uint64_t ticks = 0;  /* deadlines and stalls along the path */
  std::uint64_t waits = 0;  /* deadlines and stalls on it */
  std::uint64_t drains = 0; /* drains of the engine buffer on it */
  std::uint64_t frames = 0; /* messages written or copied on it */

  constexpr Cost operator+(const Cost &other) const {
    return {ticks + other.ticks, waits + other.waits, drains + other.drains, frames + other.frames};
  }
  constexpr Cost times(std::uint64_t n) const { return {ticks * n, waits * n, drains * n, frames * n}; }
  /* Accesses outside the deadlines. */
  constexpr std::uint64_t otherAccesses() const {
    return waits * ACCESSES_PER_WAIT + drains * ACCESSES_PER_DRAIN + frames * ACCESSES_PER_FRAME +
           ACCESSES_PER_WAIT;
  }
  /* The bound on a call's ticks when every access costs `accessCost` ticks. */
  constexpr std::uint64_t boundTicks(std::uint64_t accessCost) const {
    return ticks + otherAccesses() * accessCost;
  }
};

/* Of two exclusive paths, the longer. */
constexpr Cost longer(const Cost &a, const Cost &b) {
  return a.ticks >= b.ticks ? a : b;
}

constexpr Cost deadline(std::uint64_t ticks) {
  return {ticks, 1, 0, 0};
}
constexpr Cost DRAIN{0, 0, 1, 0};
constexpr Cost FRAME{0, 0, 0, 1};

/* Raise Reset and wait for the engine's Ready, then raise the host's Ready
   and wait for it to read back: two deadlines. */
constexpr Cost resetInterface() {
  return deadline(RESET_TIMEOUT_TICKS) + deadline(RESET_TIMEOUT_TICKS);
}

constexpr Cost waitEngineReady() {
  return deadline(READY_TIMEOUT_TICKS);
}

/* The reset the engine asks for, the wait for its Ready, the final reset. */
constexpr Cost initializeInterface() {
  return resetInterface() + waitEngineReady() + resetInterface();
}

constexpr Cost flushAndWaitReady() {
  return DRAIN + waitEngineReady();
}

/* Each pass: the reset for a side not ready, the reset for an overflowed host
   buffer, and the write or the stall for room; after the last pass the reset
   before the pass gate ends the attempt. */
constexpr Cost writeMessage() {
  const Cost pass = resetInterface() + resetInterface() + FRAME + deadline(RETRY_STALL_TICKS);
  return pass.times(WRITE_PASSES) + resetInterface();
}

/* Each attempt: the reset for a side not ready, the drain and readiness wait,
   the write, the stall after it fails. */
constexpr Cost sendMessage() {
  const Cost attempt =
      resetInterface() + flushAndWaitReady() + writeMessage() + deadline(SEND_RETRY_STALL_TICKS);
  return attempt.times(SEND_ATTEMPTS);
}

/* The wait for a message runs to its deadline, and its last pass, started
   just before it, runs its own readiness wait and reset to their ends. Behind
   the header the last pass resets twice (engine not ready, then overflowed),
   which outlasts a reset followed by the wait for the payload. Then the
   flow-control answer, which a header from FlowControlAddress draws whatever
   the read gave. */
constexpr Cost receiveMessage() {
  const Cost forMessage = deadline(RESET_TIMEOUT_TICKS) + waitEngineReady() + resetInterface();
  const Cost behindHeader = deadline(SETTLE_TIMEOUT_TICKS) + resetInterface();
  const Cost body = longer(behindHeader + resetInterface(), behindHeader + waitEngineReady()) + FRAME;
  return forMessage + body + sendMessage();
}

/* Each attempt: a send, a receive, the stall after it fails. */
constexpr Cost sendAndReceive() {
  const Cost attempt = sendMessage() + receiveMessage() + deadline(RETRY_STALL_TICKS);
  return attempt.times(EXCHANGE_ATTEMPTS);
}

/* The settling wait, the wait for a usable firmware state, then the
   initialization. */
constexpr Cost entry() {
  return deadline(SETTLE_TIMEOUT_TICKS) + deadline(RESET_TIMEOUT_TICKS) + initializeInterface();
}

/* GetFirmwareStatus makes three accesses at most and waits for nothing. */
constexpr Cost getFirmwareStatus() {
  return {};
}

} // namespace sim::worst_case
