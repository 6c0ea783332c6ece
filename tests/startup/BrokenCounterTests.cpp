/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The entry's two firmware waits on an HPET counter that does not run: each
  ends as its own timeout ends, the status PPI is installed and the HPET is
  left as the platform had it, long before a counter put right by the
  watchdog could have let the boot go on.
**/
#include "BootFixture.h"
#include "BrokenCounters.h"

#include <gtest/gtest.h>

namespace startup_test {
namespace {

TEST(BrokenCounter, BothFirmwareWaitsEndAsTheirTimeouts) {
  struct Case {
    const char *wait;
    std::uint32_t firmwareStatus;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"WaitFirmwareSettled, bits 15:12 never clear", hw::FW_SETTLING | hw::FW_NORMAL, EFI_NOT_READY},
      {"the wait for a usable state, firmware stays initializing", hw::FW_INITIALIZING, EFI_TIMEOUT},
  };
  for (const Case &c : cases) {
    for (const broken_counter::Counter &counter : broken_counter::COUNTERS) {
      SCOPED_TRACE(std::string(c.wait) + ", counter " + counter.name);
      BootConfig config;
      config.platform.firmwareStatus = c.firmwareStatus;
      Boot boot(config);
      const std::uint64_t repairAt = broken_counter::breakCounter(boot.platform, counter);

      EXPECT_EQ(boot.run(), c.status);

      EXPECT_LT(boot.endTick, repairAt) << "ended only once the counter ran again";
      EXPECT_EQ(boot.installed(), std::vector<std::string>{"status"});
      EXPECT_EQ(boot.statusByte(), 0);
      EXPECT_EQ(boot.writes(hw::BAR_LOW_ADDRESS), 0u);
      EXPECT_EQ(boot.timerConfig(), 0u) << "released";
      EXPECT_FALSE(boot.counterRunning());
      EXPECT_EQ(boot.platform.bus().unmappedCount(), 0u);
    }
  }
}

} // namespace
} // namespace startup_test
