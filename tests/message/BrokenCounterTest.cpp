/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Every wait and stall of the message service on an HPET counter that does
   not run: each ends as its own timeout ends, long before a counter put right
   by the watchdog could have let it. */
#include "BrokenCounters.h"
#include "ServiceFixture.h"
#include "WorstCase.h"

#include <functional>
#include <optional>
#include <string>

namespace sim::test {
namespace {

struct Outcome {
  EFI_STATUS status;
  std::uint32_t length = UNTOUCHED; /* *MessageLength on return, where there is one */
};

Outcome receiveOutcome(Rig &r, std::uint32_t capacity) {
  std::vector<std::uint32_t> message(MESSAGE_MAX_DWORDS + 1, UNTOUCHED);
  Outcome out{0, capacity};
  out.status = ReceiveMessage(&r.record, message.data(), &out.length);
  return out;
}

struct WaitCase {
  std::string wait;
  std::function<void(Rig &)> setup;
  std::function<Outcome(Rig &)> call;
  Outcome expected;
  /* Where a wait nested in this one meets the swinging counter first. */
  std::optional<Outcome> alternating{};
};

const std::vector<WaitCase> &waitCases() {
  /* The readiness waits count on a caller that holds the timebase. */
  static const auto heldTimebase = [] {
    TIMEBASE_STATE state;
    AcquireTimebase(&state);
  };
  static const std::vector<WaitCase> cases = {
      {"WaitEngineReady through slot 2, engine never ready",
       [](Rig &r) {
         r.engine.faults().neverReady = true;
         r.platform.chipset().setTimerConfig(0x80); /* decoded, as a consumer may leave it */
       },
       [](Rig &r) { return Outcome{r.record.WaitEngineReady()}; }, Outcome{EFI_TIMEOUT}},
      {"ResetInterface, the engine's Ready never comes",
       [](Rig &r) { r.engine.faults().resetNeverCompletes = true; },
       [](Rig &) {
         heldTimebase();
         return Outcome{ResetInterface()};
       },
       Outcome{EFI_TIMEOUT}},
      {"ResetInterface, the host's Ready never reads back",
       [](Rig &r) {
         r.engine.config().resetDelay = 0;
         r.engine.faults().hostReadyNeverReadsBack = true;
       },
       [](Rig &) {
         heldTimebase();
         return Outcome{ResetInterface()};
       },
       Outcome{EFI_TIMEOUT}},
      {"InitializeInterface, engine never ready: its wait and the final reset",
       [](Rig &r) { r.engine.faults().neverReady = true; },
       [](Rig &) { return Outcome{InitializeInterface()}; }, Outcome{EFI_TIMEOUT}},
      /* Each pass reads the counter three times (the pass's test, then slot 2's
         start and test), so the readiness wait of the second pass starts on
         the later value and takes the earlier one as its passed deadline; the
         reset after it does the same, and the pass gives up. */
      {"ReceiveMessage, no reply comes", [](Rig &) {}, [](Rig &r) { return receiveOutcome(r, 64); },
       Outcome{EFI_NO_RESPONSE, 0}, Outcome{EFI_NOT_READY, 64}},
      {"ReceiveMessage, nothing behind the header",
       [](Rig &r) { r.engine.place(std::vector<std::uint32_t>{engineHeader(0x07, 0x21, 8)}); },
       [](Rig &r) { return receiveOutcome(r, 64); }, Outcome{EFI_NO_RESPONSE, 0}},
      {"ReceiveMessage, half the payload",
       [](Rig &r) {
         r.engine.place(std::vector<std::uint32_t>{engineHeader(0x07, 0x21, 8), 0x11111111});
       },
       [](Rig &r) { return receiveOutcome(r, 64); }, Outcome{EFI_BAD_BUFFER_SIZE, 0}},
      {"SendMessage, no room in the host buffer: every stall", [](Rig &r) { r.engine.setHostDepth(2); },
       [](Rig &r) {
         std::vector<std::uint32_t> message = request(8); /* 3 entries */
         return Outcome{SendMessage(&r.record, message.data())};
       },
       /* Each stall on the swinging counter takes an even number of tests, so
          the readiness wait after one starts on the later value and takes the
          earlier one as its passed deadline. */
       Outcome{EFI_NOT_READY}, Outcome{EFI_TIMEOUT}},
      {"SendAndReceive, every send fails: the stalls between attempts",
       [](Rig &r) { r.engine.setHostDepth(2); },
       [](Rig &r) {
         std::vector<std::uint32_t> message = request(8);
         message.resize(MESSAGE_MAX_DWORDS, UNTOUCHED);
         Outcome out{0, 64};
         out.status = SendAndReceive(&r.record, message.data(), &out.length);
         return out;
       },
       Outcome{EFI_NOT_READY, 64}, Outcome{EFI_TIMEOUT, 64}},
      {"ReceiveMessage answered by a flow-control send that finds no room",
       [](Rig &r) {
         r.record.FlowControlAddress = 0x07;
         r.engine.setHostDepth(2);
         r.engine.place(std::vector<std::uint32_t>{engineHeader(0x07, 0x21, 4), 0xCAFE});
       },
       [](Rig &r) { return receiveOutcome(r, 64); }, Outcome{EFI_SUCCESS, 4}},
  };
  return cases;
}

TEST(BrokenCounter, EveryWaitEndsAsItsTimeout) {
  for (const WaitCase &c : waitCases()) {
    for (const broken_counter::Counter &counter : broken_counter::COUNTERS) {
      SCOPED_TRACE(c.wait + ", counter " + counter.name);
      Rig r;
      r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY); /* host side initialized */
      c.setup(r);
      const std::uint64_t repairAt = broken_counter::breakCounter(r.platform, counter);

      const Outcome got = c.call(r);

      EXPECT_LT(r.platform.clock().now(), repairAt) << "ended only once the counter ran again";
      const bool swinging = counter.readings == broken_counter::ALTERNATING.readings;
      const Outcome expected = swinging && c.alternating ? *c.alternating : c.expected;
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.length, expected.length);
      EXPECT_EQ(r.platform.bus().unmappedCount(), 0u);
      EXPECT_EQ(r.engine.violations(), std::vector<std::string>{});
    }
  }
}

/* A counter that steps back a million ticks once, 140 ms into the wait for a
   message and so staying past its Start, and runs on: the wait is still
   running when the reply comes at 537 ms, well inside its 2 R. Measured
   against the furthest reading it ended as EFI_NO_RESPONSE some 12 ms after
   the step, since catching up took more than 1024 of its passes. */
TEST(BrokenCounter, ACounterThatStepsBackOnceIsStillRunning) {
  Rig r;
  r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY);
  constexpr std::uint64_t REPLY_AT = 7689000; /* 537 ms at 14.31818 MHz */
  const std::uint64_t start = r.platform.clock().now();
  r.platform.clock().at(start + 2000000,
                        [&r] { r.platform.hpet().setCounter(r.platform.hpet().counter() - 1000000); });
  r.engine.send(EngineReply{.dwords = {engineHeader(0x07, 0x21, 4), 0xCAFE}, .delay = REPLY_AT});

  const Outcome got = receiveOutcome(r, 64);

  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(got.length, 4u);
  EXPECT_GE(r.platform.clock().now() - start, REPLY_AT);
}

/* Nested waits on a stopped counter: the engine drops Ready after every reset
   that succeeds, and each reset succeeds near the 1020th poll of its wait for
   the engine. Every pass of the wait for a message then runs slot 2's wait to
   its end and a reset almost to its end, for as many passes as the outer
   deadline has tests. The call ends within the bound stated for a counter
   that does not move, in accesses. */
TEST(BrokenCounter, NestedWaitsOnAStoppedCounterEndWithinTheStatedBound) {
  Rig r;
  r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY);
  const std::uint64_t poll = 3 * Bus::DEFAULT_ACCESS_COST; /* the polled register and the deadline test */
  r.engine.config().resetDelay = 1019 * poll;
  r.engine.setReady(false);
  r.engine.onAccess([&r](std::uint64_t offset, Width, bool write) {
    if (write && offset == hw::HOST_CSR_OFFSET) {
      /* Once the write is in: the reset's last write raises the host's Ready. */
      r.platform.clock().at(r.platform.clock().now() + 2 * Bus::DEFAULT_ACCESS_COST, [&r] {
        if ((r.engine.hostFlagsWritten() & (hw::READY | hw::RESET)) == hw::READY && r.engine.engineReady()) {
          r.engine.setReady(false);
        }
      });
    }
  });
  const std::uint64_t bound = worst_case::receiveMessage(worst_case::UNMOVING_COUNTER).boundAccesses();
  r.platform.hpet().setCounterReadings({0x10000000});
  const std::uint64_t startAccesses = r.platform.bus().accessCount();

  const Outcome got = receiveOutcome(r, 64);

  const std::uint64_t accesses = r.platform.bus().accessCount() - startAccesses;
  EXPECT_EQ(got.status, EFI_NO_RESPONSE);
  EXPECT_EQ(got.length, 0u);
  /* A reset in every pass; the 1024th test of the outer deadline ends it. */
  EXPECT_EQ(r.engine.resets(), STALLED_COUNTER_TESTS - 1);
  EXPECT_GT(accesses, 2000u * STALLED_COUNTER_TESTS) << "the passes ran their nested waits";
  EXPECT_LE(accesses, bound);
}

} // namespace
} // namespace sim::test
