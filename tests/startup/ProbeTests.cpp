/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The start-up probes called on their own: the chipset control bit, the
  flash descriptor read, the programming of the interface and the wait for
  the firmware to settle. Each is checked against the exact accesses the
  bus saw and the registers left behind.
**/
#include "BootFixture.h"
#include "StartupProbes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace startup_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr std::uint64_t COST = sim::Bus::DEFAULT_ACCESS_COST;

/* ---- SetChipsetControlBit ---------------------------------------------- */

struct BlockBaseCase {
  std::uint32_t blockBaseRegister;
  std::uint64_t chipsetControl; /* where the register must be reached */
};

class ChipsetControlBit : public ::testing::TestWithParam<BlockBaseCase> {};

/* The register sits where BlockBaseRegister puts the block, flag bits 3:0
   dropped; elsewhere than the fixed block it is reachable only there. */
TEST_P(ChipsetControlBit, IsSetAtTheBaseTheBridgeReports) {
  sim::PlatformConfig config = healthyPlatform();
  config.blockBaseRegister = GetParam().blockBaseRegister;
  config.chipsetControl = 0xDEADBEE0;
  Bench bench(config);
  SetChipsetControlBit();

  const std::uint64_t at = GetParam().chipsetControl;
  EXPECT_THAT(bench.ops(),
              ElementsAre(Op{32, hw::BLOCK_BASE_ADDRESS, R, GetParam().blockBaseRegister},
                          Op{32, at, R, 0xDEADBEE0}, Op{32, at, W, 0xDEADBEE1}, Op{32, at, R, 0xDEADBEE1}));
  EXPECT_EQ(bench.platform.chipsetControl().value(), 0xDEADBEE1u);
  EXPECT_EQ(bench.platform.bus().unmappedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Startup, ChipsetControlBit,
                         ::testing::Values(BlockBaseCase{0xFED1C001, 0xFED1F310},
                                           BlockBaseCase{0xFED1C000, 0xFED1F310},
                                           BlockBaseCase{0xFEC0000F, 0xFEC03310},
                                           BlockBaseCase{0xFED2C00A, 0xFED2F310}));

/* A base that nothing decodes (a bridge not given its block, or a window
   where no bridge answers) is not written through: the block base register
   is read and nothing else is touched, so RAM at 0x3310 (or 0x3300, wrapped)
   keeps what it holds. */
TEST(ChipsetControlBit, IsLeftAloneWhenTheBlockBaseIsNothing) {
  for (const std::uint32_t blockBase : {0x00000000u, 0x0000000Fu, 0x00000001u, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
    SCOPED_TRACE(blockBase);
    sim::PlatformConfig config = healthyPlatform();
    config.blockBaseRegister = blockBase;
    Bench bench(config);
    SetChipsetControlBit();
    EXPECT_THAT(bench.ops(), ElementsAre(Op{32, hw::BLOCK_BASE_ADDRESS, R, blockBase}));
    EXPECT_EQ(bench.platform.bus().unmappedCount(), 0u);
  }
}

TEST(ChipsetControlBit, AlreadySetIsWrittenAgainUnchanged) {
  sim::PlatformConfig config = healthyPlatform();
  config.chipsetControl = 0xFFFFFFFF;
  Bench bench(config);
  SetChipsetControlBit();
  EXPECT_EQ(bench.platform.chipsetControl().value(), 0xFFFFFFFFu);
  EXPECT_EQ(bench.platform.trace().count(hw::CHIPSET_CONTROL_ADDRESS, W), 1u);
}

/* ---- ReadFlashDescriptor ----------------------------------------------- */

struct SelectorCase {
  std::uint8_t section;
  std::uint8_t index;
  std::uint32_t selector;
};

class FlashDescriptorRead : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(FlashDescriptorRead, ChecksTheSignatureThenReadsTheSelectedDword) {
  const SelectorCase &c = GetParam();
  sim::PlatformConfig config = healthyPlatform();
  config.descriptorData[c.selector] = 0x5EC70000u | c.selector;
  Bench bench(config);

  UINT32 value = 0xCAFEF00D;
  EXPECT_EQ(ReadFlashDescriptor(c.section, c.index, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x5EC70000u | c.selector);
  EXPECT_THAT(bench.ops(), ElementsAre(Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, W, 0},
                                       Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, R, 0},
                                       Op{32, hw::DESCRIPTOR_DATA_ADDRESS, R, 0x0FF0A55A},
                                       Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, W, c.selector},
                                       Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, R, c.selector},
                                       Op{32, hw::DESCRIPTOR_DATA_ADDRESS, R, 0x5EC70000u | c.selector}));
  EXPECT_EQ(bench.platform.chipset().descriptorControl(), c.selector);
}

INSTANTIATE_TEST_SUITE_P(Startup, FlashDescriptorRead,
                         ::testing::Values(SelectorCase{4, 0, 0x4000}, SelectorCase{0x12, 0x3F, 0x120FC},
                                           SelectorCase{0xFF, 0xFF, 0xFF3FC}, SelectorCase{0, 1, 0x4}));

/* Whatever the selected dword holds is delivered: erased flash too. */
TEST(FlashDescriptorRead, DeliversAnErasedDword) {
  Bench bench;
  UINT32 value = 0;
  EXPECT_EQ(ReadFlashDescriptor(7, 9, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

struct SignatureCase {
  const char *name;
  std::uint32_t signature;
  bool present;
};

void PrintTo(const SignatureCase &c, std::ostream *out) {
  *out << c.name;
}

class MissingSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(MissingSignature, FailsWithoutASecondSelectorAndLeavesValueAlone) {
  sim::PlatformConfig config = healthyPlatform();
  config.descriptorSignature = GetParam().signature;
  config.descriptorPresent = GetParam().present;
  Bench bench(config);
  /* A selector left from before: the probe itself must put 0 there. */
  bench.platform.bus().write(hw::DESCRIPTOR_CONTROL_ADDRESS, sim::Width::Dword, 0x7000);
  bench.platform.trace().clear();

  UINT32 value = 0xCAFEF00D;
  EXPECT_EQ(ReadFlashDescriptor(4, 0, &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, 0xCAFEF00Du);
  const std::uint32_t shown = GetParam().present ? GetParam().signature : 0xFFFFFFFF;
  EXPECT_THAT(bench.ops(), ElementsAre(Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, W, 0},
                                       Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, R, 0},
                                       Op{32, hw::DESCRIPTOR_DATA_ADDRESS, R, shown}));
  EXPECT_EQ(bench.platform.chipset().descriptorControl(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, MissingSignature,
    ::testing::Values(SignatureCase{.name = "OneBitOff", .signature = 0x0FF0A55B, .present = true},
                      SignatureCase{.name = "ByteSwapped", .signature = 0x5AA5F00F, .present = true},
                      SignatureCase{.name = "Zero", .signature = 0, .present = true},
                      SignatureCase{.name = "NoDescriptor", .signature = 0x0FF0A55A, .present = false}),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- ProgramInterfaceBase ---------------------------------------------- */

TEST(ProgramInterfaceBase, StoresBaseCommandAndByteA0WithoutReadingThem) {
  sim::PlatformConfig config = healthyPlatform();
  config.barType = sim::BarType::Memory64;
  config.barAddress = 0xC0000000;
  config.barHigh = 0x00000012;
  config.command = 0xA5F9; /* upper byte set; low byte with bits the store must clear */
  Bench bench(config);
  bench.platform.bus().write(hw::CONFIG_A0_ADDRESS, sim::Width::Byte, 0x5A);
  bench.platform.trace().clear();

  ProgramInterfaceBase();

  EXPECT_THAT(bench.ops(),
              ElementsAre(Op{32, hw::BAR_LOW_ADDRESS, W, hw::INTERFACE_BASE_ADDRESS},
                          Op{32, hw::BAR_HIGH_ADDRESS, W, 0}, Op{8, hw::COMMAND_ADDRESS, W, 0x06},
                          Op{8, hw::CONFIG_A0_ADDRESS, W, 0}));
  auto &function = bench.platform.engineInterface();
  EXPECT_EQ(function.barLow() & ~0xFu, hw::INTERFACE_BASE_ADDRESS);
  EXPECT_EQ(function.barHigh(), 0u);
  EXPECT_EQ(function.command(), 0xA506u);
  EXPECT_EQ(function.configA0(), 0u);
  EXPECT_EQ(bench.platform.interfaceMemoryBase(), std::optional<std::uint64_t>(hw::INTERFACE_BASE_ADDRESS));
}

/* ---- WaitFirmwareSettled ----------------------------------------------- */

/* The accesses of one settle that finds the firmware settled at once on a
   platform whose HPET is off: the bracket turns decoding and the counter on
   and back off. The counter starts at the ENABLE_CNF write, so its reads
   show the ticks charged since. */
TEST(WaitFirmwareSettled, AlreadySettledTakesOnePassInsideAReleasedBracket) {
  Bench bench;
  EXPECT_EQ(WaitFirmwareSettled(), EFI_SUCCESS);
  EXPECT_THAT(bench.ops(),
              ElementsAre(Op{32, hw::IDENTIFICATION_ADDRESS, R, 0x7E405EA1},
                          /* acquire */
                          Op{8, hw::TIMER_CONFIG_ADDRESS, R, 0}, Op{32, hw::TIMER_CONFIG_ADDRESS, R, 0},
                          Op{32, hw::TIMER_CONFIG_ADDRESS, R, 0}, Op{32, hw::TIMER_CONFIG_ADDRESS, W, 0x80},
                          Op{32, 0xFED00000, R, 0xA201}, Op{32, hw::HPET_CONFIGURATION_ADDRESS, R, 0},
                          Op{32, hw::HPET_CONFIGURATION_ADDRESS, W, 1},
                          /* deadline */
                          Op{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                          Op{32, hw::HPET_COUNTER_ADDRESS, R, static_cast<std::uint32_t>(2 * COST)},
                          /* one pass: the state, then the deadline */
                          Op{32, hw::FIRMWARE_STATUS_ADDRESS, R, hw::FW_NORMAL},
                          Op{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                          Op{32, hw::HPET_COUNTER_ADDRESS, R, static_cast<std::uint32_t>(5 * COST)},
                          /* release: the counter stops before decoding ends */
                          Op{8, hw::TIMER_CONFIG_ADDRESS, R, 0x80},
                          Op{32, hw::HPET_CONFIGURATION_ADDRESS, R, 1},
                          Op{32, hw::HPET_CONFIGURATION_ADDRESS, W, 0},
                          Op{32, hw::TIMER_CONFIG_ADDRESS, R, 0x80}, Op{32, hw::TIMER_CONFIG_ADDRESS, W, 0}));
  EXPECT_EQ(bench.platform.chipset().timerConfig(), 0u);
  EXPECT_FALSE(bench.platform.hpet().enabled());
}

TEST(WaitFirmwareSettled, AbsentInterfaceIsOneReadAndNoTimebase) {
  sim::PlatformConfig config = healthyPlatform();
  config.interfacePresent = false;
  config.timerConfig = 0x81;
  Bench bench(config);
  EXPECT_EQ(WaitFirmwareSettled(), EFI_DEVICE_ERROR);
  EXPECT_THAT(bench.ops(), ElementsAre(Op{32, hw::IDENTIFICATION_ADDRESS, R, 0xFFFFFFFF}));
  EXPECT_EQ(bench.platform.chipset().timerConfig(), 0x81u);
  EXPECT_FALSE(bench.platform.hpet().enabled());
}

struct TimebaseCase {
  std::uint32_t timerConfig;
  bool running;
  std::uint64_t hpet; /* the HPET the select bits choose */
};

class SettleTimebase : public ::testing::TestWithParam<TimebaseCase> {};

/* Whatever the platform left the HPET in, the settle puts it back. */
TEST_P(SettleTimebase, LeavesTheHpetAsItFoundIt) {
  const TimebaseCase &c = GetParam();
  sim::PlatformConfig config = healthyPlatform();
  config.timerConfig = c.timerConfig;
  config.hpetEnabled = c.running;
  config.firmwareStatus = hw::FW_SETTLING | hw::FW_NORMAL;
  Bench bench(config);
  bench.platform.clock().at(5000, [&] { bench.platform.engineInterface().setFirmwareStatus(hw::FW_NORMAL); });

  EXPECT_EQ(WaitFirmwareSettled(), EFI_SUCCESS);
  EXPECT_EQ(bench.platform.chipset().timerConfig(), c.timerConfig);
  EXPECT_EQ(bench.platform.hpet().enabled(), c.running);
  EXPECT_GT(bench.platform.trace().count(c.hpet + 0xF0, R), 2u) << "the deadline ran on the selected HPET";
  EXPECT_EQ(bench.platform.bus().unmappedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Startup, SettleTimebase,
                         ::testing::Values(TimebaseCase{0x00, false, 0xFED00000},
                                           TimebaseCase{0x81, false, 0xFED01000},
                                           TimebaseCase{0x83, true, 0xFED03000},
                                           TimebaseCase{0x80, true, 0xFED00000}));

/* Bits 15:12 clear at tick T: the wait ends at the first pass that reads
   them clear, not before and not later. */
TEST(WaitFirmwareSettled, EndsAtTheFirstPassThatReadsTheBitsClear) {
  constexpr std::uint64_t T = 100000; /* 6.98 ms */
  sim::PlatformConfig config = healthyPlatform();
  config.firmwareStatus = 0xF000 | hw::FW_NORMAL;
  Bench bench(config);
  bench.platform.clock().at(
      T / 2, [&] { bench.platform.engineInterface().setFirmwareStatus(0x1000 | hw::FW_NORMAL); });
  bench.platform.clock().at(
      T, [&] { bench.platform.engineInterface().setFirmwareStatus(0x0F00 | hw::FW_NORMAL); });

  EXPECT_EQ(WaitFirmwareSettled(), EFI_SUCCESS);

  std::vector<Access> statusReads;
  for (const Access &a : bench.platform.trace().all()) {
    if (a.address == hw::FIRMWARE_STATUS_ADDRESS) {
      statusReads.push_back(a);
    }
  }
  ASSERT_GE(statusReads.size(), 2u);
  const Access &last = statusReads.back();
  const Access &before = statusReads[statusReads.size() - 2];
  EXPECT_EQ(last.value, 0x0F02u);
  EXPECT_GE(last.tick, T);
  EXPECT_LT(before.tick, T);
  EXPECT_EQ(before.value, 0x1002u) << "a single bit of 15:12 still set is not settled";
  EXPECT_FALSE(bench.platform.hpet().enabled());
}

/* The settle's deadline, measured on the clock: a dry run that times out
   gives the tick of the last pass's FirmwareStatus read; the bits clearing
   at that very read are seen only after the deadline has passed and do not
   count, one pass earlier they do. */
TEST(WaitFirmwareSettled, TimesOutAtTheDeadlineAndTestsItBeforeTheBits) {
  sim::PlatformConfig config = healthyPlatform();
  config.firmwareStatus = 0x8000 | hw::FW_NORMAL;

  std::uint64_t lastRead = 0;
  std::uint64_t readBefore = 0;
  {
    Bench bench(config);
    EXPECT_EQ(WaitFirmwareSettled(), EFI_NOT_READY);
    /* The tail: the last two passes (status, TimerConfig, counter), then
       the five accesses of the release. */
    const std::uint64_t size = bench.platform.trace().size();
    const std::vector<Access> tail = bench.platform.trace().since({size - 11});
    ASSERT_EQ(tail.size(), 11u);
    ASSERT_EQ(tail[0].address, hw::FIRMWARE_STATUS_ADDRESS);
    ASSERT_EQ(tail[2].address, hw::HPET_COUNTER_ADDRESS);
    ASSERT_EQ(tail[3].address, hw::FIRMWARE_STATUS_ADDRESS);
    ASSERT_EQ(tail[5].address, hw::HPET_COUNTER_ADDRESS);
    /* The start of the deadline: the first counter read. */
    const std::vector<Access> head = bench.platform.trace().since({0}, sim::Trace::Mark{10});
    ASSERT_EQ(head[9].address, hw::HPET_COUNTER_ADDRESS);
    const std::uint32_t start = head[9].value;
    EXPECT_LT(tail[2].value - start, hw::SETTLE_TICKS) << "the pass before the last was still in time";
    EXPECT_GE(tail[5].value - start, hw::SETTLE_TICKS) << "the last pass is the first past the deadline";
    EXPECT_EQ(tail[5].tick - head[9].tick, tail[5].value - start) << "the counter ran with the clock";
    lastRead = tail[3].tick;
    readBefore = tail[0].tick;
    EXPECT_EQ(bench.platform.chipset().timerConfig(), 0u);
    EXPECT_FALSE(bench.platform.hpet().enabled());
  }
  {
    Bench bench(config);
    bench.platform.clock().at(lastRead,
                              [&] { bench.platform.engineInterface().setFirmwareStatus(hw::FW_NORMAL); });
    EXPECT_EQ(WaitFirmwareSettled(), EFI_NOT_READY) << "bits read clear after the deadline still time out";
    const std::uint64_t size = bench.platform.trace().size();
    const std::vector<Access> tail = bench.platform.trace().since({size - 11});
    EXPECT_EQ(tail[3].op(), (Op{32, hw::FIRMWARE_STATUS_ADDRESS, R, hw::FW_NORMAL}));
    EXPECT_EQ(tail[3].tick, lastRead);
  }
  {
    Bench bench(config);
    bench.platform.clock().at(readBefore,
                              [&] { bench.platform.engineInterface().setFirmwareStatus(hw::FW_NORMAL); });
    EXPECT_EQ(WaitFirmwareSettled(), EFI_SUCCESS) << "one pass earlier the bits count";
  }
}

} // namespace
} // namespace startup_test
