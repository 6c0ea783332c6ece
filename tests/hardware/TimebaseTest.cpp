/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The HPET timebase on the simulated platform: what each acquire finds and
   changes, what each release undoes, deadlines at their boundaries and across
   the 32-bit wrap, and stalls measured on the virtual clock. */
#include "platform/PlatformFixture.h"

#include "BrokenCounters.h"
#include "HardwareFacts.h"
#include "Timebase.h"

#include <cstdint>

namespace sim::testing {
namespace {

constexpr std::uint32_t CAPABILITIES = 0xA201; /* what the HPET model reports */

class TimebaseTest : public PlatformTest {};

/* ---- Acquire and release: the three states ------------------------------ */

TEST_F(TimebaseTest, TimerConfigZeroIsDecodedAndStartedAndBothAreUndone) {
  Platform &p = start({.timerConfig = 0, .hpetEnabled = false});
  TIMEBASE_STATE state = 0xDEAD;

  AcquireTimebase(&state);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(p.chipset().timerConfig(), 0x80u);
  EXPECT_TRUE(p.hpet().enabled());
  EXPECT_EQ(opsSince({}), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x00},
                               {32, hw::TIMER_CONFIG_ADDRESS, R, 0x00},
                               {32, hw::TIMER_CONFIG_ADDRESS, R, 0x00},
                               {32, hw::TIMER_CONFIG_ADDRESS, W, 0x80},
                               {32, hw::hpetAddress(0, 0x000), R, CAPABILITIES},
                               {32, hw::hpetAddress(0, 0x010), R, 0},
                               {32, hw::hpetAddress(0, 0x010), W, 1}}));
  EXPECT_EQ(trace().countNamed("GeneralCapabilities"), 1u);

  const auto mark = trace().mark();
  ReleaseTimebase(&state);
  /* The counter stops while the HPET is still decoded, then decoding ends. */
  EXPECT_EQ(opsSince(mark), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                                 {32, hw::hpetAddress(0, 0x010), R, 1},
                                 {32, hw::hpetAddress(0, 0x010), W, 0},
                                 {32, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                                 {32, hw::TIMER_CONFIG_ADDRESS, W, 0x00}}));
  EXPECT_EQ(p.chipset().timerConfig(), 0u);
  EXPECT_FALSE(p.hpet().enabled());
}

TEST_F(TimebaseTest, DecodedButStoppedCounterIsStartedAndStoppedAgain) {
  Platform &p = start({.timerConfig = 0x81, .hpetEnabled = false});
  TIMEBASE_STATE state = 0;

  AcquireTimebase(&state);
  EXPECT_EQ(state, 1u) << "decoding was enabled";
  EXPECT_EQ(opsSince({}), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x81},
                               {32, hw::TIMER_CONFIG_ADDRESS, R, 0x81},
                               {32, hw::hpetAddress(1, 0x010), R, 0},
                               {32, hw::hpetAddress(1, 0x010), R, 0},
                               {32, hw::hpetAddress(1, 0x010), W, 1}}));
  EXPECT_TRUE(p.hpet().enabled());

  const auto mark = trace().mark();
  ReleaseTimebase(&state);
  EXPECT_EQ(opsSince(mark), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x81},
                                 {32, hw::hpetAddress(1, 0x010), R, 1},
                                 {32, hw::hpetAddress(1, 0x010), W, 0}}));
  EXPECT_EQ(p.chipset().timerConfig(), 0x81u);
  EXPECT_FALSE(p.hpet().enabled());
  EXPECT_EQ(trace().count(hw::TIMER_CONFIG_ADDRESS, W), 0u);
}

TEST_F(TimebaseTest, RunningCounterIsRewrittenAsRunningAndReleaseWritesNothing) {
  Platform &p = start({.timerConfig = 0x80, .hpetEnabled = true});
  TIMEBASE_STATE state = 0;

  AcquireTimebase(&state);
  EXPECT_EQ(state, 3u) << "decoding was enabled, the counter was running";
  EXPECT_EQ(opsSince({}), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                               {32, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                               {32, hw::hpetAddress(0, 0x010), R, 1},
                               {32, hw::hpetAddress(0, 0x010), R, 1},
                               {32, hw::hpetAddress(0, 0x010), W, 1}}));

  const auto mark = trace().mark();
  ReleaseTimebase(&state);
  EXPECT_EQ(opsSince(mark), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80}}));
  EXPECT_TRUE(p.hpet().enabled());
  EXPECT_EQ(p.chipset().timerConfig(), 0x80u);
}

/* Select bits left set without the decode enable: decoding is turned on at
   the selected base for the bracket and turned off again by the release. */
TEST_F(TimebaseTest, SelectBitsWithoutDecodeEnableAreDecodedForTheBracketOnly) {
  Platform &p = start({.timerConfig = 0x01, .hpetCounterStart = 5000, .hpetEnabled = false});
  TIMEBASE_STATE state = 0xDEAD;

  AcquireTimebase(&state);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(opsSince({}), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x01},
                               {32, hw::TIMER_CONFIG_ADDRESS, R, 0x01},
                               {32, hw::TIMER_CONFIG_ADDRESS, R, 0x01},
                               {32, hw::TIMER_CONFIG_ADDRESS, W, 0x81},
                               {32, hw::hpetAddress(1, 0x000), R, CAPABILITIES},
                               {32, hw::hpetAddress(1, 0x010), R, 0},
                               {32, hw::hpetAddress(1, 0x010), W, 1}}));
  ASSERT_TRUE(p.hpet().window());
  EXPECT_EQ(p.hpet().window()->base, 0xFED01000u);

  /* The counter answers at the selected base during the bracket. */
  DEADLINE deadline;
  StartTimeout(&deadline, 10);
  EXPECT_GE(deadline.Start, 5000u);
  EXPECT_EQ(trace().count(hw::hpetAddress(1, 0x0F0), R), 1u);

  const auto mark = trace().mark();
  ReleaseTimebase(&state);
  EXPECT_EQ(opsSince(mark), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x81},
                                 {32, hw::hpetAddress(1, 0x010), R, 1},
                                 {32, hw::hpetAddress(1, 0x010), W, 0},
                                 {32, hw::TIMER_CONFIG_ADDRESS, R, 0x81},
                                 {32, hw::TIMER_CONFIG_ADDRESS, W, 0x01}}));
  EXPECT_EQ(p.chipset().timerConfig(), 0x01u);
  EXPECT_FALSE(p.hpet().window());
}

/* The read-modify-writes change only their own bit: reserved TimerConfig bits
   and the legacy-routing bit of General Configuration are written back. */
TEST_F(TimebaseTest, ReadModifyWritesKeepEveryOtherBit) {
  Platform &p = start({.timerConfig = 0x0000A502, .hpetEnabled = false});
  p.hpet().setConfiguration(0x2); /* LEG_RT_CNF */
  TIMEBASE_STATE state = 0;

  AcquireTimebase(&state);
  ReleaseTimebase(&state);
  const Ops writes = [&] {
    Ops result;
    for (const Op &op : trace().ops()) {
      if (op.rw == W) {
        result.push_back(op);
      }
    }
    return result;
  }();
  EXPECT_EQ(writes, (Ops{{32, hw::TIMER_CONFIG_ADDRESS, W, 0x0000A582},
                         {32, hw::hpetAddress(2, 0x010), W, 0x3},
                         {32, hw::hpetAddress(2, 0x010), W, 0x2},
                         {32, hw::TIMER_CONFIG_ADDRESS, W, 0x0000A502}}));
  EXPECT_EQ(p.chipset().timerConfig(), 0x0000A502u);
  EXPECT_EQ(p.hpet().configuration(), 0x2u);
}

/* ---- Deadlines ------------------------------------------------------------ */

struct DeadlineCase {
  UINT32 start;
  UINT32 end;
  UINT32 now;
  bool passed;
};

class IsTimedOutTest : public TimebaseTest, public ::testing::WithParamInterface<DeadlineCase> {};

/* Now is the stopped counter's value, so each case reads exactly that. */
TEST_P(IsTimedOutTest, DecidesOnOneReadingOfTheCounter) {
  const DeadlineCase c = GetParam();
  start({.timerConfig = 0x80, .hpetCounterStart = c.now, .hpetEnabled = false});

  DEADLINE deadline = {c.start, c.end, 0xFFFFFFFF, 0, 0};
  EXPECT_EQ(IsTimedOut(&deadline), c.passed ? TRUE : FALSE);
  EXPECT_EQ(opsSince({}),
            (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80}, {32, hw::hpetAddress(0, 0x0F0), R, c.now}}));
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, IsTimedOutTest,
    ::testing::Values(
        /* Start < End: passed from End on, and below Start (wrapped past End). */
        DeadlineCase{100, 200, 100, false}, DeadlineCase{100, 200, 199, false},
        DeadlineCase{100, 200, 200, true}, DeadlineCase{100, 200, 0xFFFFFFFF, true},
        DeadlineCase{100, 200, 99, true},
        /* Start > End: the deadline passes at End + 1. */
        DeadlineCase{0xFFFFFFF0, 0x10, 0xFFFFFFF0, false}, DeadlineCase{0xFFFFFFF0, 0x10, 0xFFFFFFFF, false},
        DeadlineCase{0xFFFFFFF0, 0x10, 0, false}, DeadlineCase{0xFFFFFFF0, 0x10, 0x10, false},
        DeadlineCase{0xFFFFFFF0, 0x10, 0x11, true}, DeadlineCase{0xFFFFFFF0, 0x10, 0xFFFFFFEF, true},
        /* Start = End: passed whatever Now is. */
        DeadlineCase{7, 7, 7, true}, DeadlineCase{7, 7, 6, true}, DeadlineCase{0, 0, 0xFFFFFFFF, true}));

TEST_F(TimebaseTest, StartTimeoutReadsTheLowDwordAndWrapsTheEnd) {
  /* 64-bit counter 0x1_FFFFFFF0: only the low dword is read. */
  start({.timerConfig = 0x83, .hpetCounterStart = 0x1FFFFFFF0ull, .hpetEnabled = false});
  DEADLINE deadline;

  StartTimeout(&deadline, 0x20);
  EXPECT_EQ(deadline.Start, 0xFFFFFFF0u);
  EXPECT_EQ(deadline.End, 0x10u);
  EXPECT_EQ(opsSince({}),
            (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x83}, {32, hw::hpetAddress(3, 0x0F0), R, 0xFFFFFFF0}}));
}

/* ---- Stalls ----------------------------------------------------------------- */

struct StallCase {
  std::uint64_t cost;
  UINT32 ticks;
};

class StallTest : public TimebaseTest, public ::testing::WithParamInterface<StallCase> {};

/* StartTimeout reads the counter at tick c (after the TimerConfig read), each
   poll reads it 2c later, and the stall ends on the first reading at least
   `ticks` past the first, one tick more when End wrapped past 2^32: that is
   ceil(needed / 2c) polls, and the clock moves 2c * (1 + polls) ticks in all.
   The counter starts at 0xFFFFFF00, so the longer stalls cross the wrap. */
TEST_P(StallTest, LastsTheTicksToWithinOnePoll) {
  const StallCase c = GetParam();
  Platform &p =
      start({.timerConfig = 0x80, .hpetCounterStart = 0xFFFFFF00, .hpetEnabled = true, .accessCost = c.cost});
  const auto first = static_cast<UINT32>(0xFFFFFF00 + c.cost);
  const bool wraps = static_cast<UINT32>(first + c.ticks) < first;
  const std::uint64_t needed = std::uint64_t{c.ticks} + (wraps ? 1 : 0);
  const std::uint64_t poll = 2 * c.cost;
  const std::uint64_t polls = (needed + poll - 1) / poll;
  const std::uint64_t before = p.clock().now();

  StallTicks(c.ticks);

  EXPECT_EQ(p.clock().now() - before, poll * (1 + polls));
  EXPECT_EQ(trace().count(hw::hpetAddress(0, 0x0F0), R), 1 + polls);
  EXPECT_EQ(trace().count(hw::TIMER_CONFIG_ADDRESS, R), 1 + polls);
  EXPECT_EQ(trace().count(hw::TIMER_CONFIG_ADDRESS, W) + trace().count(hw::hpetAddress(0, 0x010), W), 0u)
      << "a stall writes nothing";
  const auto accesses = trace().all();
  EXPECT_EQ(accesses[1].value, first);
  const UINT32 elapsed = accesses.back().value - first;
  EXPECT_GE(elapsed, needed);
  EXPECT_LT(elapsed, needed + poll);
}

INSTANTIATE_TEST_SUITE_P(Ticks, StallTest,
                         ::testing::Values(StallCase{14, 1}, StallCase{14, 27}, StallCase{14, 28},
                                           StallCase{14, 29}, StallCase{14, 0x300},
                                           StallCase{14, SEND_RETRY_STALL_TICKS}, StallCase{1, 1},
                                           StallCase{1, 0xF0}, StallCase{1, 0x200}, StallCase{1, 0x201},
                                           StallCase{3, RETRY_STALL_TICKS}));

TEST_F(TimebaseTest, ZeroTickStallMakesOneTest) {
  start({.timerConfig = 0x80, .hpetEnabled = false}); /* a stopped counter cannot hold it up */
  StallTicks(0);
  EXPECT_EQ(opsSince({}), (Ops{{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                               {32, hw::hpetAddress(0, 0x0F0), R, 0},
                               {8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                               {32, hw::hpetAddress(0, 0x0F0), R, 0}}));
}

/* The longest wait of the module under a bracket: the trace keeps a handful
   of entries and still counts every access. */
TEST_F(TimebaseTest, SettleLengthStallUnderABracketKeepsTheTraceSmall) {
  Platform &p = start({.timerConfig = 0, .hpetEnabled = false});
  TIMEBASE_STATE state = 0;
  AcquireTimebase(&state);
  const auto mark = trace().mark();
  const std::uint64_t before = p.clock().now();

  StallTicks(SETTLE_TIMEOUT_TICKS);

  const std::uint64_t polls = (SETTLE_TIMEOUT_TICKS + 27) / 28;
  EXPECT_EQ(p.clock().now() - before, 28 * (1 + polls));
  EXPECT_EQ(trace().size() - mark.index, 2 * (1 + polls));
  EXPECT_EQ(trace().count(hw::hpetAddress(0, 0x0F0), R), 1 + polls);
  EXPECT_LT(trace().storedRecords(), 64u);
  ReleaseTimebase(&state);
  EXPECT_FALSE(p.hpet().enabled());
  EXPECT_EQ(p.chipset().timerConfig(), 0u);
}

/* ---- A counter that does not run ------------------------------------------ */

/* A stall on a counter that does not move ends at the 1024th test that reads
   it no further from Start than the test before, each the usual two reads.
   The swinging counter moves forward at every other test: 2048 tests. */
TEST_F(TimebaseTest, StallOnACounterThatDoesNotRunEndsAfter1024TestsWithoutProgress) {
  const std::vector<std::uint64_t> tests = {1024, 1024, 2048};
  for (std::size_t i = 0; i < broken_counter::COUNTERS.size(); ++i) {
    const broken_counter::Counter &counter = broken_counter::COUNTERS[i];
    SCOPED_TRACE(counter.name);
    Platform &p = start({.timerConfig = 0x80, .hpetEnabled = true});
    const std::uint64_t repairAt = broken_counter::breakCounter(p, counter);

    StallTicks(RETRY_STALL_TICKS);

    EXPECT_LT(p.clock().now(), repairAt);
    EXPECT_EQ(trace().count(hw::HPET_COUNTER_ADDRESS, R), 1 + tests[i]);
    EXPECT_EQ(trace().count(hw::TIMER_CONFIG_ADDRESS, R), 1 + tests[i]);
    EXPECT_EQ(trace().size(), 2 * (1 + tests[i])) << "nothing but the deadline's reads";
  }
}

/* A counter that creeps, one tick per 1023 or per 1024 readings, never stands
   still for 1024 tests in a row: the stall ends at its Ticks-th test, or at
   its 1024th test without a move, whichever comes first. The first reading of
   each value but the first is a move, so the 1024th test without one is test
   1025 at either pace. */
TEST_F(TimebaseTest, StallOnACreepingCounterEndsWithinItsTicksInTests) {
  constexpr UINT32 START = 0x00200000;
  for (const std::uint32_t readingsPerTick : {1023u, 1024u}) {
    std::vector<std::uint32_t> readings;
    for (UINT32 tick = 0; tick < 4; ++tick) {
      readings.insert(readings.end(), readingsPerTick, START + tick);
    }
    for (const UINT32 ticks : {100u, 1000u, 10000u, SETTLE_TIMEOUT_TICKS}) {
      SCOPED_TRACE(std::to_string(readingsPerTick) + " readings a tick, " + std::to_string(ticks) + " ticks");
      start({.timerConfig = 0x80, .hpetEnabled = true});
      platform().hpet().setCounterReadings(readings);

      StallTicks(ticks);

      EXPECT_EQ(trace().count(hw::HPET_COUNTER_ADDRESS, R), 1 + std::min<std::uint64_t>(ticks, 1025));
    }
  }
}

/* A counter that steps back once, staying past Start, and runs on from there
   is a running counter: the stall lasts until the counter reaches its End,
   the step back added, and is not cut short on the way. */
TEST_F(TimebaseTest, StallOnACounterThatStepsBackOnceRunsToItsDeadline) {
  constexpr UINT32 TICKS = 1000000;
  constexpr std::uint64_t STEP_BACK = 100000;
  Platform &p = start({.timerConfig = 0x80, .hpetCounterStart = 0x10000000, .hpetEnabled = true});
  const std::uint64_t before = p.clock().now();
  p.clock().at(before + 300000, [&p] { p.hpet().setCounter(p.hpet().counter() - STEP_BACK); });

  StallTicks(TICKS);

  const auto accesses = trace().all();
  const UINT32 first = accesses[1].value;
  EXPECT_GE(static_cast<UINT32>(accesses.back().value - first), TICKS) << "ended on the counter's End";
  EXPECT_GE(p.clock().now() - before, TICKS + STEP_BACK);
  EXPECT_LT(p.clock().now() - before, TICKS + STEP_BACK + 4 * Bus::DEFAULT_ACCESS_COST);
}

} // namespace
} // namespace sim::testing
