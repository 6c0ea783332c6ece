/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The bus's short paths: remembered (and predicted) decodes that stay right
   without being told, reads from model state that give what the models'
   tables give, and poll loops that the trace takes without a call, exact
   whatever changes around them. */
#include "HardwareFacts.h"
#include "PlatformFixture.h"
#include "SimulatedMachine.h"

#include "RegisterAccess.h"

#include <functional>

namespace sim::testing {
namespace {

constexpr std::uint64_t TIMER_CONFIG = 0xFED1F404;
constexpr std::uint64_t FUNCTION_DISABLE = 0xFED1F428;
constexpr std::uint64_t HPET_COUNTER = 0xFED000F0;

/* A device in front of the others whose window the test moves by hand: it
   follows nothing, so the bus must ask it on every access. */
class Overlay : public Device {
public:
  std::optional<Window> where;
  std::optional<Window> window() const override { return where; }
  std::uint32_t read(std::uint64_t, Width width) override { return 0x5A5A5A5Au & widthMask(width); }
  void write(std::uint64_t, Width, std::uint32_t) override {}
  std::string registerName(std::uint64_t, Width) const override { return "Overlay"; }
};

/* A window that opens over an address another device answered, in front of
   it in the decode order, answers from the next access on. */
TEST(Decode, AnUnreportedMoveAheadOfARememberedDecodeIsSeen) {
  VirtualClock clock;
  Bus bus(clock);
  FlashDescriptor descriptor;
  ChipsetBlock chipset(descriptor, 0x80);
  Overlay overlay;
  bus.attach(overlay);
  bus.attach(chipset);
  EXPECT_EQ(bus.read(TIMER_CONFIG, Width::Byte), 0x80u);
  EXPECT_EQ(bus.read(TIMER_CONFIG, Width::Byte), 0x80u);
  overlay.where = Window{TIMER_CONFIG & ~std::uint64_t{3}, 4};
  EXPECT_EQ(bus.read(TIMER_CONFIG, Width::Byte), 0x5Au);
  overlay.where.reset();
  EXPECT_EQ(bus.read(TIMER_CONFIG, Width::Byte), 0x80u);
}

/* State a window follows, changed by a setter, a bus write or a clock event,
   moves the decode at once; nobody tells the bus. */
TEST(Decode, WindowsFollowTheirStateHoweverItChanges) {
  struct Case {
    const char *name;
    std::function<void(Platform &)> move;
    std::uint64_t answersAt; /* the HPET capabilities after the move */
    std::uint64_t goneAt;
  };
  const Case cases[] = {
      {"setter", [](Platform &p) { p.chipset().setTimerConfig(0x82); }, 0xFED02000, 0xFED00000},
      {"bus write", [](Platform &) { MmioWrite8(TIMER_CONFIG, 0x83); }, 0xFED03000, 0xFED00000},
      {"clock event",
       [](Platform &p) {
         p.clock().at(p.clock().now() + 1, [&p] { p.chipset().setTimerConfig(0x81); });
         MmioRead8(TIMER_CONFIG); /* the event runs as this access is charged */
       },
       0xFED01000, 0xFED00000},
      {"decoding off", [](Platform &p) { p.chipset().setTimerConfig(0x00); }, 0, 0xFED00000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Simulation s({.timerConfig = 0x80});
    for (int i = 0; i < 8; ++i) { /* a loop, so that its steps keep the decode */
      EXPECT_EQ(MmioRead32(0xFED00000), 0x0000A201u);
    }
    c.move(s.platform);
    EXPECT_EQ(MmioRead32(c.goneAt), 0xFFFFFFFFu);
    if (c.answersAt != 0) {
      EXPECT_EQ(MmioRead32(c.answersAt), 0x0000A201u);
    }
    EXPECT_EQ(s.platform.bus().unmappedCount(), 1u);
  }
}

/* Each register the bus reads without its model reads what the model's own
   read() gives, at every width it is polled at. */
TEST(Decode, ShortcutsReadWhatTheModelsRead) {
  Simulation s({.command = 0x0006,
                .barAddress = 0xFEDB0000,
                .firmwareStatus = 0x1234F005,
                .auxFirmwareStatus = 0x00C0FFEE,
                .chipsetControl = 0x00000011,
                .functionDisable = 0x44332211,
                .timerConfig = 0x80,
                .hpetCounterStart = 0x1FFFFFF00,
                .hpetEnabled = true});
  Platform &p = s.platform;
  p.interfaceRegisters().hostControlStatus = 0x20010208;
  p.interfaceRegisters().engineControlStatus = 0x10030108;
  struct Case {
    std::uint64_t address;
    Width width;
    Device &device;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {TIMER_CONFIG, Width::Byte, p.chipset(), 0x3404},
      {TIMER_CONFIG, Width::Dword, p.chipset(), 0x3404},
      {FUNCTION_DISABLE + 2, Width::Word, p.chipset(), 0x342A},
      {FUNCTION_DISABLE + 3, Width::Byte, p.chipset(), 0x342B},
      {0xFED1F310, Width::Dword, p.chipsetControl(), 0},
      {0xFED00000, Width::Dword, p.hpet(), 0x000},
      {0xFED00004, Width::Dword, p.hpet(), 0x004},
      {0xFED00010, Width::Dword, p.hpet(), 0x010},
      {HPET_COUNTER, Width::Dword, p.hpet(), 0x0F0},
      {HPET_COUNTER + 1, Width::Byte, p.hpet(), 0x0F1},
      {HPET_COUNTER + 4, Width::Dword, p.hpet(), 0x0F4},
      {0xF80B0000, Width::Dword, p.pciConfig(), 0xB0000},
      {0xF80B0010, Width::Dword, p.pciConfig(), 0xB0010},
      {0xF80B0040, Width::Dword, p.pciConfig(), 0xB0040},
      {0xF80B0041, Width::Byte, p.pciConfig(), 0xB0041},
      {0xF80B1040, Width::Dword, p.pciConfig(), 0xB1040},
      {0xF80F80F0, Width::Dword, p.pciConfig(), 0xF80F0},
      {0xFEDB0004, Width::Dword, p.interfaceRegisters(), 0x4},
      {0xFEDB000D, Width::Byte, p.interfaceRegisters(), 0xD},
  };
  /* With the trace on and off, the second read from the remembered decode. */
  for (const bool traced : {true, false}) {
    p.trace().setEnabled(traced);
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.address << (traced ? " traced" : ""));
      for (int again = 0; again < 2; ++again) {
        const std::uint32_t model = c.device.read(c.offset, c.width);
        EXPECT_EQ(p.bus().read(c.address, c.width), model);
      }
    }
  }
  /* A remembered decode of the counter follows it when it stops. */
  MmioRead32(HPET_COUNTER);
  p.hpet().setConfiguration(0);
  p.clock().advance(100);
  EXPECT_EQ(MmioRead32(HPET_COUNTER), p.hpet().read(0x0F0, Width::Dword));
  p.trace().setEnabled(true);
  /* An absent function reads all ones at every register. */
  p.engineInterface().setPresent(false);
  EXPECT_EQ(MmioRead32(0xF80B0040), 0xFFFFFFFFu);
  EXPECT_EQ(p.pciConfig().read(0xB0040, Width::Dword), 0xFFFFFFFFu);
  EXPECT_EQ(p.bus().unmappedCount(), 0u);
}

/* A two-access poll (a chipset register and the HPET counter), interrupted
   part-way by a change the bus does not make, recorded with and without
   collapse and run with the trace off: the values the firmware reads, the
   time and every access of the trace come out the same, and the loop folds
   again afterwards. */
TEST(ShortPath, PollLoopsStayExactAcrossOutsideChanges) {
  struct Case {
    const char *name;
    std::uint64_t polled;
    std::function<void(Platform &)> change;
  };
  const Case cases[] = {
      {"clock advanced", FUNCTION_DISABLE, [](Platform &p) { p.clock().advance(5); }},
      {"access cost changed", FUNCTION_DISABLE, [](Platform &p) { p.bus().setAccessCost(9); }},
      {"register set by a setter", FUNCTION_DISABLE, [](Platform &p) { p.chipset().setFunctionDisable(7); }},
      {"register set by an event", FUNCTION_DISABLE,
       [](Platform &p) { p.clock().at(p.clock().now() + 30, [&p] { p.chipset().setFunctionDisable(3); }); }},
      {"field written directly", 0xFEDB000C,
       [](Platform &p) { p.interfaceRegisters().engineControlStatus = 0x10030008; }},
      {"counter stopped", FUNCTION_DISABLE, [](Platform &p) { p.hpet().setConfiguration(0); }},
      {"counter set", FUNCTION_DISABLE, [](Platform &p) { p.hpet().setCounter(0xFFFFFFF0); }},
      {"counter readings set", FUNCTION_DISABLE,
       [](Platform &p) {
         p.hpet().setCounterReadings({5, 6});
       }},
      {"HPET moved", FUNCTION_DISABLE, [](Platform &p) { p.chipset().setTimerConfig(0x81); }},
      {"trace switched off and on", FUNCTION_DISABLE,
       [](Platform &p) {
         p.trace().setEnabled(false);
         p.trace().setEnabled(true);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&c](bool collapse, bool traced, std::vector<std::uint32_t> &values) {
      auto s = std::make_unique<Simulation>(PlatformConfig{
          .command = 0x0006, .barAddress = 0xFEDB0000, .timerConfig = 0x80, .hpetEnabled = true});
      s->platform.trace().setCollapse(collapse);
      s->platform.trace().setEnabled(traced);
      for (int pass = 0; pass < 200; ++pass) {
        if (pass == 100) {
          c.change(s->platform);
        }
        values.push_back(MmioRead32(c.polled));
        values.push_back(MmioRead32(HPET_COUNTER));
      }
      return s;
    };
    std::vector<std::uint32_t> collapsedValues;
    std::vector<std::uint32_t> plainValues;
    const auto collapsed = run(true, true, collapsedValues);
    const auto plain = run(false, true, plainValues);
    ASSERT_EQ(collapsedValues, plainValues);
    /* With the trace off the bus follows the loop by its decodes. */
    std::vector<std::uint32_t> untracedValues;
    const auto untraced = run(true, false, untracedValues);
    ASSERT_EQ(untracedValues, plainValues);
    EXPECT_EQ(untraced->platform.clock().now(), plain->platform.clock().now());
    EXPECT_EQ(untraced->platform.bus().accessCount(), 400u);
    const Trace &t = collapsed->platform.trace();
    const auto rebuilt = t.all();
    const auto original = plain->platform.trace().all();
    ASSERT_EQ(rebuilt.size(), original.size());
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
      ASSERT_EQ(rebuilt[i].op(), original[i].op()) << "access " << i;
      ASSERT_EQ(rebuilt[i].tick, original[i].tick) << "access " << i;
    }
    EXPECT_EQ(collapsed->platform.bus().accessCount(), 400u);
    EXPECT_EQ(t.count(HPET_COUNTER), 200u);
    EXPECT_LT(t.storedRecords(), 40u);
  }
}

/* Two buses on one clock: the accesses of one move the time of the other,
   whose loop must not take that for its own pace. */
TEST(ShortPath, AnotherBusOnTheClockBreaksTheLoopsTiming) {
  auto run = [](bool collapse) {
    VirtualClock clock;
    Trace trace;
    trace.setCollapse(collapse);
    Bus polling(clock, &trace);
    Bus other(clock);
    FlashDescriptor descriptor;
    ChipsetBlock chipset(descriptor, 0x80);
    ChipsetBlock otherChipset(descriptor, 0x80);
    polling.attach(chipset);
    other.attach(otherChipset);
    for (int pass = 0; pass < 100; ++pass) {
      polling.read(TIMER_CONFIG, Width::Byte);
      if (pass % 10 == 9) {
        other.read(TIMER_CONFIG, Width::Byte);
      }
    }
    std::vector<std::uint64_t> ticks;
    for (const Access &access : trace.all()) {
      ticks.push_back(access.tick);
    }
    return ticks;
  };
  const std::vector<std::uint64_t> collapsed = run(true);
  EXPECT_EQ(collapsed.size(), 100u);
  EXPECT_EQ(collapsed, run(false));
}

/* A machine whose interface decodes at its base, active while it lives. */
MachineConfig activeInterface() {
  MachineConfig config;
  config.platform.command = 0x0006;
  config.platform.barAddress = hw::INTERFACE_BASE_ADDRESS;
  config.active = true;
  return config;
}

/* The engine's control/status registers, which the bus reads from words the
   engine keeps, read what the engine's state gives after every kind of
   change: its setters, a fault or a setting changed through its references,
   a clock event, the host's own accesses, and the host's Ready while it has
   yet to read back. */
TEST(ShortPath, EngineControlStatusFollowsEveryChange) {
  struct Case {
    const char *name;
    std::function<void(SimulatedMachine &)> change;
  };
  const Case cases[] = {
      {"Ready dropped", [](SimulatedMachine &m) { m.engine.setReady(false); }},
      {"reset requested", [](SimulatedMachine &m) { m.engine.requestReset(); }},
      {"pointers set",
       [](SimulatedMachine &m) { m.engine.setEnginePointers(3, 7), m.engine.setHostPointers(1, 4); }},
      {"entries placed and one read",
       [](SimulatedMachine &m) {
         const std::uint32_t entries[] = {5, 6};
         m.engine.place(entries);
         MmioRead32(hw::ENGINE_WINDOW_ADDRESS);
       }},
      {"never-ready", [](SimulatedMachine &m) { m.engine.faults().neverReady = true; }},
      {"host-ready-never-reads-back",
       [](SimulatedMachine &m) { m.engine.faults().hostReadyNeverReadsBack = true; }},
      {"depths", [](SimulatedMachine &m) { m.engine.config().engineDepth = 9, m.engine.setHostDepth(5); }},
      {"Ready dropped by an event",
       [](SimulatedMachine &m) { m.engine.dropReadyAt(m.platform.clock().now() + 300); }},
      {"host Ready written, reading back later",
       [](SimulatedMachine &m) {
         m.engine.config().hostReadyDelay = 2000;
         MmioWrite32(hw::HOST_CSR_ADDRESS, hw::READY);
       }},
  };
  const std::uint64_t registers[] = {hw::HOST_CSR_ADDRESS, hw::ENGINE_CSR_ADDRESS};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedMachine m(activeInterface());
    auto poll = [&m, &registers] {
      for (int pass = 0; pass < 40; ++pass) {
        for (const std::uint64_t address : registers) {
          const bool host = address == hw::HOST_CSR_ADDRESS;
          /* the value now, at the tick of the read */
          const std::uint32_t expected = host ? m.engine.hostControlStatus() : m.engine.engineControlStatus();
          ASSERT_EQ(MmioRead32(address), expected) << "pass " << pass;
          for (unsigned byte = 0; byte < 4; ++byte) {
            const std::uint32_t now = host ? m.engine.hostControlStatus() : m.engine.engineControlStatus();
            ASSERT_EQ(MmioRead8(address + byte), static_cast<std::uint8_t>(now >> (8 * byte)))
                << "pass " << pass;
          }
        }
      }
    };
    poll();
    c.change(m);
    poll();
    EXPECT_EQ(m.engine.violations(), std::vector<std::string>{});
  }
}

/* A probe set after the registers were read from the kept words still sees
   every read. */
TEST(ShortPath, AProbeSeesEveryControlStatusRead) {
  SimulatedMachine m(activeInterface());
  for (int i = 0; i < 8; ++i) {
    MmioRead32(hw::ENGINE_CSR_ADDRESS);
    MmioRead8(hw::HOST_CSR_ADDRESS + 1);
  }
  unsigned probed = 0;
  m.engine.onAccess([&probed](std::uint64_t, Width, bool) { ++probed; });
  for (int i = 0; i < 8; ++i) {
    MmioRead32(hw::ENGINE_CSR_ADDRESS);
    MmioRead8(hw::HOST_CSR_ADDRESS + 1);
  }
  EXPECT_EQ(probed, 16u);
}

} // namespace
} // namespace sim::testing
