/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Every wait and stall of the message service on an HPET counter that does
   not run: each ends as its own timeout ends, long before a counter put right
   by the watchdog could have let it. */
#include "BrokenCounters.h"
#include "ServiceFixture.h"

#include <functional>
#include <optional>
#include <string>

namespace sim::test {
namespace {

constexpr std::uint32_t UNTOUCHED = 0x5A5A5A5Au;

struct Outcome {
  EFI_STATUS status;
  std::uint32_t length = UNTOUCHED; /* *MessageLength on return, where there is one */
};

Outcome receive(Rig &r, std::uint32_t capacity) {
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
      {"ReceiveMessage, no reply comes", [](Rig &) {}, [](Rig &r) { return receive(r, 64); },
       Outcome{EFI_NO_RESPONSE, 0}, Outcome{EFI_NOT_READY, 64}},
      {"ReceiveMessage, nothing behind the header",
       [](Rig &r) { r.engine.place(std::vector<std::uint32_t>{engineHeader(0x07, 0x21, 8)}); },
       [](Rig &r) { return receive(r, 64); }, Outcome{EFI_NO_RESPONSE, 0}},
      {"ReceiveMessage, half the payload",
       [](Rig &r) {
         r.engine.place(std::vector<std::uint32_t>{engineHeader(0x07, 0x21, 8), 0x11111111});
       },
       [](Rig &r) { return receive(r, 64); }, Outcome{EFI_BAD_BUFFER_SIZE, 0}},
      {"SendMessage, no room in the host buffer: every stall", [](Rig &r) { r.engine.setHostDepth(2); },
       [](Rig &r) {
         std::vector<std::uint32_t> message = request(8); /* 3 entries */
         return Outcome{SendMessage(&r.record, message.data())};
       },
       Outcome{EFI_NOT_READY}},
      {"SendAndReceive, every send fails: the stalls between attempts",
       [](Rig &r) { r.engine.setHostDepth(2); },
       [](Rig &r) {
         std::vector<std::uint32_t> message = request(8);
         message.resize(MESSAGE_MAX_DWORDS, UNTOUCHED);
         Outcome out{0, 64};
         out.status = SendAndReceive(&r.record, message.data(), &out.length);
         return out;
       },
       Outcome{EFI_NOT_READY, 64}},
      {"ReceiveMessage answered by a flow-control send that finds no room",
       [](Rig &r) {
         r.record.FlowControlAddress = 0x07;
         r.engine.setHostDepth(2);
         r.engine.place(std::vector<std::uint32_t>{engineHeader(0x07, 0x21, 4), 0xCAFE});
       },
       [](Rig &r) { return receive(r, 64); }, Outcome{EFI_SUCCESS, 4}},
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

} // namespace
} // namespace sim::test
