/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The bus and its trace: time charged per access, accesses outside the map,
   the Mmio seam, and the trace's loop collapse, which must lose nothing. */
#include "PlatformFixture.h"

#include "HardwareFacts.h"
#include "RegisterAccess.h"
#include "Timebase.h"

#include <random>
#include <sstream>

namespace sim::testing {
namespace {

class BusTest : public PlatformTest {};

TEST_F(BusTest, EveryAccessChargesTheConfiguredCost) {
  Platform &p = start({.accessCost = 5});
  MmioRead32(hw::TIMER_CONFIG_ADDRESS);
  MmioWrite8(hw::TIMER_CONFIG_ADDRESS, 0x80);
  MmioRead16(hw::COMMAND_ADDRESS);
  EXPECT_EQ(p.clock().now(), 15u);
  EXPECT_EQ(p.bus().accessCount(), 3u);
  /* Each access is stamped with the tick it started at. */
  const auto accesses = trace().all();
  ASSERT_EQ(accesses.size(), 3u);
  EXPECT_EQ(accesses[0].tick, 0u);
  EXPECT_EQ(accesses[1].tick, 5u);
  EXPECT_EQ(accesses[2].tick, 10u);
  EXPECT_EQ(Bus::DEFAULT_ACCESS_COST, 14u);
}

/* Outside every window, on an offset no register claims, and across two
   dwords: all flagged, reads all ones of the width, writes go nowhere. */
TEST(Bus, AccessesOutsideTheMapAreFlaggedAndReadAllOnes) {
  Simulation s;
  Platform &p = s.platform;
  EXPECT_EQ(MmioRead8(0x1000), 0xFFu);                          /* no window */
  EXPECT_EQ(MmioRead16(0xFED1F400), 0xFFFFu);                   /* chipset block, no register */
  EXPECT_EQ(MmioRead32(hw::HPET_COUNTER_ADDRESS), 0xFFFFFFFFu); /* HPET while not decoded */
  EXPECT_EQ(MmioRead32(0xF8000000), 0xFFFFFFFFu);               /* function 0:0.0 is not modelled */
  EXPECT_EQ(MmioRead32(0xFED1F406), 0xFFFFFFFFu);               /* spans TimerConfig and the next dword */
  MmioWrite32(0xFED1F3FC, 0x12345678);
  EXPECT_EQ(p.chipset().timerConfig(), 0u);
  EXPECT_EQ(p.bus().unmappedCount(), 6u);
  ASSERT_EQ(p.bus().unmapped().size(), 6u);
  EXPECT_EQ(p.bus().unmapped()[5].address, 0xFED1F3FCu);
  EXPECT_EQ(p.bus().unmapped()[5].rw, Rw::Write);
  EXPECT_EQ(p.trace().countUnmapped(), 6u);
  EXPECT_NE(p.trace().str().find("outside the map"), std::string::npos);
  /* An access inside the map is not flagged. */
  MmioRead8(hw::TIMER_CONFIG_ADDRESS);
  EXPECT_EQ(p.bus().unmappedCount(), 6u);
}

TEST(Bus, ScopesNestAndTheOuterBusComesBack) {
  Platform first;
  Platform second({.timerConfig = 0x80});
  ActiveBus outer(first.bus());
  {
    ActiveBus inner(second.bus());
    EXPECT_EQ(MmioRead8(hw::TIMER_CONFIG_ADDRESS), 0x80u);
  }
  EXPECT_EQ(MmioRead8(hw::TIMER_CONFIG_ADDRESS), 0x00u);
  EXPECT_EQ(first.bus().accessCount(), 1u);
  EXPECT_EQ(second.bus().accessCount(), 1u);
}

TEST(BusDeathTest, MmioWithoutAnActiveBusFailsLoudly) {
  EXPECT_DEATH(MmioRead32(hw::TIMER_CONFIG_ADDRESS), "no active simulated bus");
}

TEST(Bus, ReplacingADeviceKeepsItsPlaceInTheDecodeOrder) {
  Platform p({.command = 0x0002, .barAddress = 0xFEDB0000});
  ActiveBus scope(p.bus());
  InterfaceRegisters other([&p] { return p.interfaceMemoryBase(); });
  other.engineControlStatus = 0xABCD0008;
  p.interfaceRegisters().engineControlStatus = 0x11111111;

  EXPECT_EQ(MmioRead32(0xFEDB000C), 0x11111111u);
  p.attachInterfaceRegisters(other);
  EXPECT_EQ(MmioRead32(0xFEDB000C), 0xABCD0008u);
  EXPECT_EQ(p.bus().unmappedCount(), 0u);
}

/* ---- Trace ------------------------------------------------------------------- */

class TraceTest : public PlatformTest {};

TEST_F(TraceTest, RecordsEveryFieldAndPrintsOneAccessPerLine) {
  start({.timerConfig = 0x80});
  MmioRead8(hw::TIMER_CONFIG_ADDRESS);
  MmioWrite32(hw::HPET_CONFIGURATION_ADDRESS, 1);
  const auto accesses = trace().all();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].op(), (Op{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80}));
  EXPECT_EQ(accesses[0].name, "TimerConfig[0]");
  EXPECT_EQ(accesses[1].tick, 14u);
  EXPECT_EQ(accesses[1].name, "GeneralConfiguration");
  EXPECT_EQ(Trace::format(accesses[1]),
            "          14          0.978 us  32 0xFED00010 W 0x00000001   GeneralConfiguration");
}

TEST_F(TraceTest, SwitchedOffRecordsNothing) {
  Platform &p = start();
  trace().setEnabled(false);
  MmioRead32(hw::TIMER_CONFIG_ADDRESS);
  EXPECT_EQ(trace().size(), 0u);
  EXPECT_EQ(p.bus().accessCount(), 1u);
  trace().setEnabled(true);
  MmioRead32(hw::TIMER_CONFIG_ADDRESS);
  EXPECT_EQ(trace().size(), 1u);
}

TEST_F(TraceTest, MarksSliceTheAccessesSince) {
  start();
  MmioRead32(hw::TIMER_CONFIG_ADDRESS);
  const auto mark = trace().mark();
  MmioWrite32(hw::FUNCTION_DISABLE_ADDRESS, 0x10);
  MmioRead32(hw::FUNCTION_DISABLE_ADDRESS);
  EXPECT_EQ(opsSince(mark),
            (Ops{{32, hw::FUNCTION_DISABLE_ADDRESS, W, 0x10}, {32, hw::FUNCTION_DISABLE_ADDRESS, R, 0x10}}));
  EXPECT_EQ(trace().ops(Trace::Mark{}, mark), (Ops{{32, hw::TIMER_CONFIG_ADDRESS, R, 0}}));
}

/* The same wait recorded with and without collapse: the collapsed trace
   stores a few records yet rebuilds every access, tick and counter value. */
TEST(TraceCollapse, LosesNothingOfAWait) {
  auto run = [](bool collapse) {
    auto s = std::make_unique<Simulation>(
        PlatformConfig{.timerConfig = 0x80, .hpetCounterStart = 0xFFFFF000, .hpetEnabled = true});
    s->platform.trace().setCollapse(collapse);
    /* a flag polled unchanged until it clears at tick 20000, then a stall */
    s->platform.chipset().setFunctionDisable(1);
    s->platform.clock().at(20000, [p = &s->platform] { p->chipset().setFunctionDisable(0); });
    while (MmioRead32(hw::FUNCTION_DISABLE_ADDRESS) != 0) {
    }
    StallTicks(0x3000);
    return s;
  };
  const auto collapsed = run(true);
  const auto plain = run(false);
  const Trace &c = collapsed->platform.trace();
  const Trace &u = plain->platform.trace();

  ASSERT_EQ(c.size(), u.size());
  EXPECT_LT(c.storedRecords(), 40u);
  EXPECT_EQ(u.storedRecords(), u.size());
  const auto rebuilt = c.all();
  const auto original = u.all();
  ASSERT_EQ(rebuilt.size(), original.size());
  for (std::size_t i = 0; i < rebuilt.size(); ++i) {
    ASSERT_EQ(rebuilt[i].op(), original[i].op()) << "access " << i;
    ASSERT_EQ(rebuilt[i].tick, original[i].tick) << "access " << i;
    ASSERT_EQ(rebuilt[i].name, original[i].name) << "access " << i;
  }
  for (const std::uint64_t address :
       {hw::FUNCTION_DISABLE_ADDRESS, hw::TIMER_CONFIG_ADDRESS, hw::HPET_COUNTER_ADDRESS}) {
    EXPECT_EQ(c.count(address), u.count(address));
    EXPECT_EQ(c.count(address, R), u.count(address, R));
  }
  EXPECT_EQ(c.countNamed("MainCounter"), u.countNamed("MainCounter"));
  /* A slice that starts and ends inside a loop. */
  const Trace::Mark from{c.size() / 2 + 1};
  const Trace::Mark to{c.size() - 3};
  EXPECT_EQ(c.ops(from, to), u.ops(from, to));
}

/* Random poll-like patterns (cycles of 1 to 16 accesses of mixed widths,
   registers changed by writes and clock events part-way, time skipped now and
   then) recorded with and without collapse: every access, tick, name, count
   and slice must come out the same. */
TEST(TraceCollapse, RandomPatternsRebuildExactly) {
  const std::uint64_t addresses[] = {hw::TIMER_CONFIG_ADDRESS, hw::HPET_COUNTER_ADDRESS,
                                     hw::FUNCTION_DISABLE_ADDRESS, 0x1000, 0xFED000F4};
  auto run = [&](bool collapse, std::uint64_t seed) {
    auto s = std::make_unique<Simulation>(PlatformConfig{.timerConfig = 0x80, .hpetEnabled = true});
    Platform &p = s->platform;
    p.trace().setCollapse(collapse);
    std::mt19937_64 random(seed);
    for (int left = 3000; left > 0;) {
      const int period = 1 + static_cast<int>(random() % 16);
      const int passes = 1 + static_cast<int>(random() % 40);
      std::vector<std::pair<std::uint64_t, int>> cycle;
      for (int i = 0; i < period; ++i) {
        cycle.emplace_back(addresses[random() % 5], static_cast<int>(random() % 3));
      }
      if (random() % 7 == 0) {
        p.chipset().setFunctionDisable(static_cast<std::uint32_t>(random() % 3));
      }
      if (random() % 9 == 0) {
        p.clock().at(p.clock().now() + random() % 500,
                     [&p, value = static_cast<std::uint32_t>(random() % 2)] {
                       p.chipset().setFunctionDisable(value);
                     });
      }
      for (int pass = 0; pass < passes && left > 0; ++pass) {
        for (const auto &[address, width] : cycle) {
          --left;
          if (width == 0) {
            MmioRead8(address);
          } else if (width == 1) {
            MmioRead16(address);
          } else {
            MmioRead32(address);
          }
          if (random() % 500 == 0) {
            MmioWrite32(hw::FUNCTION_DISABLE_ADDRESS, static_cast<UINT32>(random() % 2));
          }
          if (random() % 300 == 0) {
            p.clock().advance(random() % 3);
          }
        }
      }
    }
    return s;
  };
  std::mt19937_64 seeds(42);
  for (int round = 0; round < 100; ++round) {
    const std::uint64_t seed = seeds();
    SCOPED_TRACE(seed);
    const auto collapsed = run(true, seed);
    const auto plain = run(false, seed);
    const Trace &c = collapsed->platform.trace();
    const Trace &u = plain->platform.trace();
    ASSERT_EQ(c.size(), u.size());
    const auto rebuilt = c.all();
    const auto original = u.all();
    ASSERT_EQ(rebuilt.size(), original.size());
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
      ASSERT_EQ(rebuilt[i].op(), original[i].op()) << "access " << i;
      ASSERT_EQ(rebuilt[i].tick, original[i].tick) << "access " << i;
      ASSERT_EQ(rebuilt[i].name, original[i].name) << "access " << i;
      ASSERT_EQ(rebuilt[i].unmapped, original[i].unmapped) << "access " << i;
    }
    for (const std::uint64_t address : addresses) {
      EXPECT_EQ(c.count(address), u.count(address));
    }
    EXPECT_EQ(c.countUnmapped(), u.countUnmapped());
    const Trace::Mark from{seed % (c.size() + 1)};
    EXPECT_EQ(c.ops(from), u.ops(from));
  }
}

/* A loop broken part-way through its cycle keeps the accesses it made. */
TEST(TraceCollapse, LoopBrokenMidCycle) {
  Simulation s;
  for (int i = 0; i < 10; ++i) {
    MmioRead32(hw::FUNCTION_DISABLE_ADDRESS);
    MmioRead32(hw::TIMER_CONFIG_ADDRESS);
  }
  MmioRead32(hw::FUNCTION_DISABLE_ADDRESS);
  MmioWrite32(hw::FUNCTION_DISABLE_ADDRESS, 7);
  const Trace &t = s.platform.trace();
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.count(hw::FUNCTION_DISABLE_ADDRESS, R), 11u);
  EXPECT_EQ(t.count(hw::TIMER_CONFIG_ADDRESS), 10u);
  EXPECT_EQ(t.ops(Trace::Mark{19}), (Ops{{32, hw::TIMER_CONFIG_ADDRESS, R, 0},
                                         {32, hw::FUNCTION_DISABLE_ADDRESS, R, 0},
                                         {32, hw::FUNCTION_DISABLE_ADDRESS, W, 7}}));
  const std::string printed = t.str();
  EXPECT_NE(printed.find("loop of 2 accesses, 21 accesses in all"), std::string::npos) << printed;
}

/* The longest poll of the module with the trace on: 76,833,775 ticks of a
   FirmwareStatus poll against a deadline, bounded memory, exact counts. */
TEST(TraceCollapse, SettleLengthPollStaysBounded) {
  Simulation s({.firmwareStatus = 0x0000F000, .timerConfig = 0x80, .hpetEnabled = true});
  DEADLINE deadline;
  StartTimeout(&deadline, SETTLE_TIMEOUT_TICKS);
  std::uint64_t passes = 0;
  while (true) {
    const UINT32 status = MmioRead32(hw::FIRMWARE_STATUS_ADDRESS);
    ++passes;
    if (IsTimedOut(&deadline) || (status & 0xF000) == 0) {
      break;
    }
  }
  const Trace &t = s.platform.trace();
  /* 3 accesses of 14 ticks per pass: the first reading at least 76,833,775
     ticks past Start comes after ceil(76833775 / 42) passes. */
  EXPECT_EQ(passes, (SETTLE_TIMEOUT_TICKS + 41) / 42);
  EXPECT_EQ(t.size(), 2 + 3 * passes);
  EXPECT_EQ(t.count(hw::FIRMWARE_STATUS_ADDRESS), passes);
  EXPECT_EQ(t.count(hw::HPET_COUNTER_ADDRESS), 1 + passes);
  EXPECT_LT(t.storedRecords(), 32u);
  EXPECT_LT(t.str().size(), 4096u);
}

} // namespace
} // namespace sim::testing
