/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The entry's wait for a usable firmware state: an initializing firmware
  (state 1) is polled until it reads normal (2) or recovery (5) or the
  deadline passes, the deadline tested first in every pass. Checked on the
  FirmwareStatus reads and HPET counter values the bus saw.
**/
#include "BootFixture.h"

#include <gtest/gtest.h>

namespace startup_test {
namespace {

/* One pass of the wait: identification and FirmwareStatus (the state read
   through slot 1), then TimerConfig and the counter (the deadline). */
constexpr std::uint64_t PASS_ACCESSES = 4;
/* The wait's release on a platform whose HPET was off: TimerConfig byte,
   General Configuration read and write, TimerConfig read and write. */
constexpr std::uint64_t RELEASE_ACCESSES = 5;

BootConfig initializing() {
  BootConfig config;
  config.platform.firmwareStatus = hw::FW_INITIALIZING;
  return config;
}

/* The FirmwareStatus reads of a boot, in order. */
std::vector<Access> statusReads(Boot &boot) {
  std::vector<Access> reads;
  for (const Access &a : boot.accesses()) {
    if (a.address == hw::FIRMWARE_STATUS_ADDRESS && a.rw == R) {
      reads.push_back(a);
    }
  }
  return reads;
}

std::uint64_t firstWriteTick(Boot &boot, std::uint64_t address) {
  for (const Access &a : boot.accesses()) {
    if (a.address == address && a.rw == W) {
      return a.tick;
    }
  }
  return ~std::uint64_t{0};
}

TEST(FirmwareStateWait, DoesNotStopAtThreeAndEndsAtTheFirstTwo) {
  constexpr std::uint64_t TO_THREE = 150000; /* 10.5 ms */
  constexpr std::uint64_t TO_TWO = 300000;   /* 21 ms */
  Boot boot(initializing());
  auto &function = boot.platform.engineInterface();
  boot.platform.clock().at(TO_THREE, [&] { function.setFirmwareStatus(0x3); });
  boot.platform.clock().at(TO_TWO, [&] { function.setFirmwareStatus(hw::FW_NORMAL); });

  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_EQ(boot.installed(), (std::vector<std::string>{"service", "status"}));
  EXPECT_EQ(boot.statusByte(), 1);

  const std::vector<Access> reads = statusReads(boot);
  std::size_t threes = 0;
  std::size_t twos = 0;
  for (const Access &a : reads) {
    threes += a.value == 0x3;
    twos += a.value == hw::FW_NORMAL;
  }
  EXPECT_GT(threes, 1000u) << "the wait went on through state 3";
  ASSERT_EQ(twos, 1u) << "the wait ended at the first read of 2";
  const Access &two = reads.back();
  EXPECT_EQ(two.value, hw::FW_NORMAL);
  EXPECT_GE(two.tick, TO_TWO);
  EXPECT_LT(reads[reads.size() - 2].tick, TO_TWO);
  EXPECT_GT(firstWriteTick(boot, hw::BAR_LOW_ADDRESS), two.tick) << "programmed only after the usable state";
  EXPECT_EQ(boot.timerConfig(), 0u);
  EXPECT_FALSE(boot.counterRunning());
}

/* A firmware usable at the first read is not waited for: the state is read
   once by the settle and once through slot 1, and nothing more. */
TEST(FirmwareStateWait, UsableAtTheFirstReadIsNotWaitedFor) {
  for (const std::uint32_t state : {hw::FW_NORMAL, hw::FW_RECOVERY}) {
    BootConfig config;
    config.platform.firmwareStatus = state;
    Boot boot(config);
    ASSERT_EQ(boot.run(), EFI_SUCCESS) << "state " << state;
    EXPECT_EQ(statusReads(boot).size(), 2u) << "state " << state;
    EXPECT_EQ(boot.count(hw::IDENTIFICATION_ADDRESS, R), 2u) << "state " << state;
  }
}

struct HpetCase {
  std::uint32_t timerConfig;
  bool running;
};

class FirmwareStateWaitTimebase : public ::testing::TestWithParam<HpetCase> {};

/* Three brackets in one boot (settle, state wait, initialization): the HPET
   is left as the platform had it. */
TEST_P(FirmwareStateWaitTimebase, LeavesTheHpetAsThePlatformHadIt) {
  BootConfig config = initializing();
  config.platform.timerConfig = GetParam().timerConfig;
  config.platform.hpetEnabled = GetParam().running;
  Boot boot(config);
  boot.platform.clock().at(20000, [&] { boot.platform.engineInterface().setFirmwareStatus(hw::FW_NORMAL); });
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_EQ(boot.timerConfig(), GetParam().timerConfig);
  EXPECT_EQ(boot.counterRunning(), GetParam().running);
  EXPECT_EQ(boot.platform.bus().unmappedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Startup, FirmwareStateWaitTimebase,
                         ::testing::Values(HpetCase{0x00, false}, HpetCase{0x81, false}, HpetCase{0x80, true},
                                           HpetCase{0x82, true}));

/* Where the wait's own deadline starts: its StartTimeout is the third
   counter read of the boot, after the settle's two. */
std::uint32_t waitStart(Boot &boot, std::uint64_t *tick) {
  unsigned counterReads = 0;
  for (const Access &a : boot.platform.trace().since({0}, sim::Trace::Mark{80})) {
    if (a.address == hw::HPET_COUNTER_ADDRESS && ++counterReads == 3) {
      *tick = a.tick;
      return a.value;
    }
  }
  ADD_FAILURE() << "no deadline started";
  return 0;
}

/* A firmware that stays initializing: the wait runs to the deadline on the
   HPET and stops at the first pass past it. A dry run of it also gives the
   tick of the FirmwareStatus read in that last pass; a state of 2 that
   turns up exactly there comes too late, since the deadline is tested
   first, while one pass earlier it is in time. */
TEST(FirmwareStateWait, StaysInitializingUntilTheDeadlineWhichIsTestedFirst) {
  std::uint64_t lastRead = 0;
  std::uint64_t readBefore = 0;
  {
    Boot boot(initializing());
    ASSERT_EQ(boot.run(), EFI_TIMEOUT);
    EXPECT_EQ(boot.installed(), std::vector<std::string>{"status"});
    EXPECT_EQ(boot.statusByte(), 0);
    EXPECT_EQ(boot.writes(hw::BAR_LOW_ADDRESS), 0u);

    std::uint64_t startTick = 0;
    const std::uint32_t start = waitStart(boot, &startTick);
    const std::vector<Access> tail = boot.tail(2 * PASS_ACCESSES + RELEASE_ACCESSES);
    const Access &previousCounter = tail[3];
    const Access &lastStatus = tail[5];
    const Access &lastCounter = tail[7];
    ASSERT_EQ(previousCounter.address, hw::HPET_COUNTER_ADDRESS);
    ASSERT_EQ(lastStatus.address, hw::FIRMWARE_STATUS_ADDRESS);
    ASSERT_EQ(lastCounter.address, hw::HPET_COUNTER_ADDRESS);
    EXPECT_LT(previousCounter.value - start, hw::RESET_TICKS);
    EXPECT_GE(lastCounter.value - start, hw::RESET_TICKS);
    EXPECT_EQ(lastCounter.tick - startTick, lastCounter.value - start) << "the counter ran with the clock";

    /* Released: the counter stopped, then decoding ended. */
    EXPECT_EQ(tail[9].op(), (Op{32, hw::HPET_CONFIGURATION_ADDRESS, R, 1}));
    EXPECT_EQ(tail[10].op(), (Op{32, hw::HPET_CONFIGURATION_ADDRESS, W, 0}));
    EXPECT_EQ(tail[12].op(), (Op{32, hw::TIMER_CONFIG_ADDRESS, W, 0}));
    EXPECT_EQ(boot.timerConfig(), 0u);
    EXPECT_FALSE(boot.counterRunning());

    lastRead = lastStatus.tick;
    readBefore = tail[1].tick;
    ASSERT_EQ(tail[1].address, hw::FIRMWARE_STATUS_ADDRESS);
  }
  {
    Boot boot(initializing());
    boot.platform.clock().at(lastRead,
                             [&] { boot.platform.engineInterface().setFirmwareStatus(hw::FW_NORMAL); });
    EXPECT_EQ(boot.run(), EFI_TIMEOUT) << "a 2 read after the deadline has passed";
    const std::vector<Access> tail = boot.tail(PASS_ACCESSES + RELEASE_ACCESSES);
    EXPECT_EQ(tail[1].op(), (Op{32, hw::FIRMWARE_STATUS_ADDRESS, R, hw::FW_NORMAL}));
    EXPECT_EQ(tail[1].tick, lastRead);
    EXPECT_EQ(boot.installed(), std::vector<std::string>{"status"});
    EXPECT_EQ(boot.writes(hw::BAR_LOW_ADDRESS), 0u);
  }
  {
    Boot boot(initializing());
    boot.platform.clock().at(readBefore,
                             [&] { boot.platform.engineInterface().setFirmwareStatus(hw::FW_RECOVERY); });
    EXPECT_EQ(boot.run(), EFI_SUCCESS) << "a 5 read one pass before the deadline";
    EXPECT_EQ(boot.installed(), (std::vector<std::string>{"service", "status"}));
  }
}

} // namespace
} // namespace startup_test
