/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Reset handshake, the wait for the engine's Ready, and initialization of the
   interface, against the engine model on the simulated platform. */
#include "ServiceFixture.h"

#include <functional>
#include <string>

namespace sim::test {
namespace {

/* ResetInterface and WaitEngineReady count on a caller that holds the
   timebase; the tests hold it the same way. */
void holdTimebase() {
  TIMEBASE_STATE state;
  AcquireTimebase(&state);
}

using ResetInterfaceTest = ServiceTest;

TEST_F(ResetInterfaceTest, ReadyEngineTakesOnePollOfEachWait) {
  engine.config().resetDelay = 0;
  holdTimebase();
  const Trace::Mark mark = trace().mark();
  EXPECT_EQ(ResetInterface(), EFI_SUCCESS);
  EXPECT_EQ(interfaceOps(mark),
            (std::vector<Op>{
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255),
                wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::RESET | hw::INT_GENERATE),
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::RESET | hw::INT_GENERATE),
                rd(32, hw::ENGINE_CSR_ADDRESS, DEPTH_255 | hw::READY), /* the one poll of the first wait */
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::RESET | hw::INT_GENERATE),
                wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY | hw::INT_GENERATE),
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY | hw::INT_GENERATE), /* and the second */
            }));
  EXPECT_EQ(engine.resets(), 1u);
}

TEST_F(ResetInterfaceTest, Paths) {
  struct Case {
    std::string name;
    std::function<void(Rig &)> setup;
    EFI_STATUS status;
    std::uint64_t minTicks, maxTicks;
    std::uint8_t hostFlags; /* as the host last wrote them */
    std::uint64_t hostWrites;
  };
  const std::vector<Case> cases = {
      {"engine ready again after its delay", [](Rig &r) { r.engine.config().resetDelay = 5000; }, EFI_SUCCESS,
       5000, 5000 + SLACK, hw::READY | hw::INT_GENERATE, 2},
      {"host Ready reads back late", [](Rig &r) { r.engine.config().hostReadyDelay = 3000; }, EFI_SUCCESS,
       1432 + 3000, 1432 + 3000 + SLACK, hw::READY | hw::INT_GENERATE, 2},
      {"engine keeps Ready clear: step 6 never runs",
       [](Rig &r) { r.engine.faults().resetNeverCompletes = true; }, EFI_TIMEOUT, hw::RESET_TICKS,
       hw::RESET_TICKS + SLACK, hw::RESET | hw::INT_GENERATE, 1},
      {"host Ready never reads back: the second wait times out",
       [](Rig &r) {
         r.engine.config().resetDelay = 0;
         r.engine.faults().hostReadyNeverReadsBack = true;
       },
       EFI_TIMEOUT, hw::RESET_TICKS, hw::RESET_TICKS + SLACK, hw::READY | hw::INT_GENERATE, 2},
      {"no memory base", [](Rig &r) { r.platform.engineInterface().setBarLowRaw(0); }, EFI_OUT_OF_RESOURCES,
       0, SLACK, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    holdTimebase();
    const std::uint64_t start = r.platform.clock().now();
    EXPECT_EQ(ResetInterface(), c.status);
    const std::uint64_t elapsed = r.platform.clock().now() - start;
    EXPECT_GE(elapsed, c.minTicks);
    EXPECT_LE(elapsed, c.maxTicks);
    EXPECT_EQ(r.engine.hostFlagsWritten(), c.hostFlags);
    EXPECT_EQ(r.platform.trace().count(hw::HOST_CSR_ADDRESS, Rw::Write), c.hostWrites);
    EXPECT_EQ(r.platform.bus().unmappedCount(), 0u);
  }
}

using WaitEngineReadyTest = ServiceTest;

TEST_F(WaitEngineReadyTest, ReadyEngineTakesOnePollAndWritesNothing) {
  holdTimebase();
  const Trace::Mark mark = trace().mark();
  EXPECT_EQ(WaitEngineReady(), EFI_SUCCESS);
  const std::vector<Op> ops = trace().ops(mark);
  ASSERT_EQ(ops.size(), 7u) << "base lookup (BAR, Command), deadline (2), one poll (3 reads)";
  EXPECT_TRUE(std::none_of(ops.begin(), ops.end(), [](const Op &op) { return op.rw == Rw::Write; }));
  EXPECT_EQ((std::vector<Op>(ops.begin() + 4, ops.end())),
            (std::vector<Op>{rd(32, hw::ENGINE_CSR_ADDRESS, DEPTH_255 | hw::READY),
                             rd(8, hw::TIMER_CONFIG_ADDRESS, 0x80),
                             rd(32, hw::HPET_COUNTER_ADDRESS, ops[6].value)}));
}

TEST_F(WaitEngineReadyTest, TimesOutOnAnEngineThatNeverGetsReady) {
  engine.faults().neverReady = true;
  holdTimebase();
  const std::uint64_t start = now();
  EXPECT_EQ(WaitEngineReady(), EFI_TIMEOUT);
  EXPECT_GE(now() - start, hw::READY_TICKS);
  EXPECT_LE(now() - start, hw::READY_TICKS + SLACK);
  EXPECT_EQ(interfaceOps().size(), count(hw::ENGINE_CSR_ADDRESS, Rw::Read))
      << "nothing but polls of EngineControlStatus";
}

TEST_F(WaitEngineReadyTest, NoMemoryBase) {
  removeInterfaceBase();
  holdTimebase();
  EXPECT_EQ(WaitEngineReady(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(interfaceOps().empty());
}

/* The deadline decides first: Ready read in the poll whose deadline test
   finds the time up does not count; one poll earlier it does. */
TEST(WaitEngineReadyBoundary, ReadyReadInThePollWhereTheDeadlinePassesIsATimeout) {
  std::uint64_t lastPoll;
  {
    Rig dry;
    dry.engine.setReady(false);
    holdTimebase();
    ASSERT_EQ(WaitEngineReady(), EFI_TIMEOUT);
    lastPoll = dry.lastAccessTick(hw::ENGINE_CSR_ADDRESS);
  }
  const std::uint64_t pollTicks = 3 * Bus::DEFAULT_ACCESS_COST;
  for (const auto &[raiseAt, status] :
       {std::pair{lastPoll, EFI_TIMEOUT}, std::pair{lastPoll - pollTicks, EFI_SUCCESS}}) {
    Rig r;
    r.engine.setReady(false);
    r.platform.clock().at(raiseAt, [&r] { r.engine.setReady(true); });
    holdTimebase();
    EXPECT_EQ(WaitEngineReady(), status) << "Ready raised at " << raiseAt;
    EXPECT_EQ(r.lastAccessTick(hw::ENGINE_CSR_ADDRESS), raiseAt)
        << "the wait ended on the poll that saw Ready";
  }
}

/* Slot 2 called by a consumer with the counter stopped: the deadline can
   never pass, and the wait still ends. */
TEST(WaitEngineReadySlot, EndsWithTimeoutWhileTheCounterIsStopped) {
  PlatformConfig config = programmedInterface();
  config.timerConfig = 0x80; /* decoded, ENABLE_CNF clear */
  config.hpetCounterStart = 0x1234;
  Rig r(config);
  r.engine.faults().neverReady = true;
  r.platform.trace().setEnabled(false);
  EXPECT_EQ(r.record.WaitEngineReady(), EFI_TIMEOUT);
  EXPECT_EQ(r.platform.hpet().counter(), 0x1234u) << "the counter never ran";
  EXPECT_FALSE(r.platform.hpet().enabled()) << "slot 2 does not start it";
  /* Base lookup (2), the deadline's two reads, then three reads per poll: the
     1024th poll that finds the counter at the reading the deadline started
     from ends the wait. */
  EXPECT_EQ(r.platform.bus().accessCount(), 2u + 2u + 3ull * 1024);
  EXPECT_EQ(r.platform.bus().unmappedCount(), 0u);
}

using InitializeInterfaceTest = ServiceTest;

TEST_F(InitializeInterfaceTest, CleanStartDeclaresTheHostReady) {
  hostFlagsBefore(hw::INT_ENABLE | 0xE0);
  const Trace::Mark mark = trace().mark();
  EXPECT_EQ(InitializeInterface(), EFI_SUCCESS);
  EXPECT_EQ(
      interfaceOps(mark),
      (std::vector<Op>{
          rd(8, hw::ENGINE_CSR_ADDRESS, hw::READY), /* Reset request? no */
          rd(32, hw::ENGINE_CSR_ADDRESS, DEPTH_255 | hw::READY),
          rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::INT_ENABLE | 0xE0),
          wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | 0xE0 | hw::INT_STATUS | hw::INT_GENERATE | hw::READY),
          rd(32, hw::ENGINE_CSR_ADDRESS, DEPTH_255 | hw::READY), /* final test: engine, */
          rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | 0xE0 | hw::INT_STATUS | hw::INT_GENERATE | hw::READY),
      }));
  EXPECT_EQ(engine.resets(), 0u);
  EXPECT_TRUE(timebaseReleased());
}

/* The outcome table: the wait of step 4 against the final test. */
struct InitializeCase {
  const char *name;
  std::function<void(Rig &)> setup;
  EFI_STATUS status;
  std::uint64_t resets;
  bool hostWrittenBeforeAnyReset;
};

/* In a run where step 4 times out, the first access to HostControlStatus is
   the final test's, right after its read of EngineControlStatus. */
std::uint64_t finalTestTick() {
  Rig dry;
  dry.engine.faults().neverReady = true;
  std::uint64_t firstHostAccess;
  dry.probeFirstAccess(hw::HOST_CSR_OFFSET, firstHostAccess);
  (void)InitializeInterface();
  return firstHostAccess - Bus::DEFAULT_ACCESS_COST;
}

const InitializeCase INITIALIZE_CASES[] = {
    {"SuccessClean", [](Rig &) {}, EFI_SUCCESS, 0, true},
    {"SuccessHostBufferOverflowedResetDecides",
     [](Rig &r) {
       r.engine.setHostDepth(0x10);
       r.engine.setHostPointers(0x00, 0x30);
       r.engine.faults().hostBufferNeverDrains = true; /* the doorbell does not clear it */
     },
     EFI_SUCCESS, 1, true},
    {"SuccessEngineBufferOverflowedResetFails",
     [](Rig &r) {
       r.engine.setEngineDepth(0x10);
       r.engine.setEnginePointers(0x00, 0x11);
       r.engine.faults().resetNeverCompletes = true;
     },
     EFI_TIMEOUT, 1, true},
    {"SuccessHostReadyNeverReadsBackNorInTheReset",
     [](Rig &r) { r.engine.config().hostReadyDelay = hw::RESET_TICKS; }, EFI_TIMEOUT, 1, true},
    /* The engine became ready after the deadline, the host's Ready is from before. */
    {"TimeoutClean",
     [](Rig &r) {
       const std::uint64_t finalTest = finalTestTick();
       r.engine.setReady(false);
       r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY);
       r.platform.clock().at(finalTest, [&r] { r.engine.setReady(true); });
     },
     EFI_TIMEOUT, 0, false},
    {"TimeoutNotCleanResetSucceeds", [](Rig &r) { r.engine.setReady(false); }, EFI_SUCCESS, 1, false},
    {"TimeoutNotCleanResetFails",
     [](Rig &r) {
       r.engine.setReady(false);
       r.engine.faults().resetNeverCompletes = true;
     },
     EFI_TIMEOUT, 1, false},
    /* The reset of step 3 times out; the engine is ready in time for step 4. */
    {"ResetRequestedOnEntryFailsRestClean",
     [](Rig &r) {
       r.engine.requestReset();
       r.engine.config().resetDelay = hw::RESET_TICKS + 1000;
     },
     EFI_SUCCESS, 1, false},
};

class InitializeInterfaceOutcome : public ::testing::TestWithParam<InitializeCase> {};

TEST_P(InitializeInterfaceOutcome, Result) {
  const InitializeCase &c = GetParam();
  Rig rig;
  Rig *r = &rig;
  c.setup(rig); /* a dry run inside it restores this rig's bus when it ends */
  const std::size_t setupWrites = r->engine.hostControlWrites().size();
  EXPECT_EQ(InitializeInterface(), c.status);
  EXPECT_EQ(r->engine.resets(), c.resets);
  /* Whether the write of step 4 came before any reset's write. */
  const auto &writes = r->engine.hostControlWrites();
  EXPECT_EQ(writes.size() > setupWrites && (writes[setupWrites].value & hw::RESET) == 0,
            c.hostWrittenBeforeAnyReset);
  EXPECT_EQ(r->platform.chipset().timerConfig(), 0u) << "released";
  EXPECT_FALSE(r->platform.hpet().enabled()) << "released";
  EXPECT_EQ(r->platform.bus().unmappedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, InitializeInterfaceOutcome, ::testing::ValuesIn(INITIALIZE_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(InitializeInterfaceTest, NoMemoryBaseLeavesTheTimebaseAcquired) {
  removeInterfaceBase();
  EXPECT_EQ(InitializeInterface(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(timebaseLeftAcquired());
  EXPECT_TRUE(interfaceOps().empty());
}

TEST_F(InitializeInterfaceTest, ResetRequestedOnEntryIsHandledBeforeTheWait) {
  engine.requestReset();
  EXPECT_EQ(InitializeInterface(), EFI_SUCCESS);
  const std::vector<Op> ops = interfaceOps();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0], rd(8, hw::ENGINE_CSR_ADDRESS, hw::READY | hw::RESET));
  EXPECT_EQ(ops[2], wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::RESET | hw::INT_GENERATE))
      << "the reset comes first";
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_EQ(engine.hostFlagsWritten(), hw::INT_STATUS | hw::INT_GENERATE | hw::READY);
}

} // namespace
} // namespace sim::test
