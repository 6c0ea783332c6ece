/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The S3-resume function-disable policy: which FunctionDisable bits a boot
  sets for each policy byte, only on an S3 resume, only ever adding bits.
**/
#include "BootFixture.h"

#include <gtest/gtest.h>

#include <ostream>

namespace startup_test {
namespace {

struct PolicyCase {
  const char *name;
  EFI_BOOT_MODE bootMode;
  EFI_STATUS getBootModeStatus;
  std::uint8_t policy;
  std::uint32_t before;
  std::optional<std::uint32_t> after; /* nothing: FunctionDisable not accessed at all */
};

void PrintTo(const PolicyCase &c, std::ostream *out) {
  *out << c.name;
}

constexpr EFI_BOOT_MODE S3 = BOOT_ON_S3_RESUME;
constexpr EFI_BOOT_MODE FULL = BOOT_WITH_FULL_CONFIGURATION;

const PolicyCase POLICIES[] = {
    {"S3Policy00SetsBits1To4", S3, EFI_SUCCESS, 0x00, 0, 0x1E},
    {"S3Policy01SetsBits3And4", S3, EFI_SUCCESS, 0x01, 0, 0x18},
    {"S3Policy08LeavesItAlone", S3, EFI_SUCCESS, 0x08, 0, std::nullopt},
    {"S3Policy09LeavesItAlone", S3, EFI_SUCCESS, 0x09, 0, std::nullopt},
    {"S3PolicyF6SetsBits1To4", S3, EFI_SUCCESS, 0xF6, 0, 0x1E},
    {"S3PolicyF7SetsBits3And4", S3, EFI_SUCCESS, 0xF7, 0, 0x18},
    /* Bits already set stay set; none is cleared. */
    {"S3Policy01KeepsSetBits", S3, EFI_SUCCESS, 0x01, 0x80000007, 0x8000001F},
    {"S3Policy00KeepsSetBits", S3, EFI_SUCCESS, 0x00, 0xFFFFFFE1, 0xFFFFFFFF},
    {"S3PolicyOverBitsAlreadySet", S3, EFI_SUCCESS, 0x00, 0x0000001E, 0x0000001E},
    {"NotS3Resume", FULL, EFI_SUCCESS, 0x00, 0, std::nullopt},
    {"MinimalConfiguration", BOOT_WITH_MINIMAL_CONFIGURATION, EFI_SUCCESS, 0x00, 0, std::nullopt},
    {"GetBootModeFails", S3, EFI_DEVICE_ERROR, 0x00, 0, std::nullopt},
    /* A warning counts as success: the mode was given. */
    {"GetBootModeWarns", S3, EFI_WARN_UNKNOWN_GLYPH, 0x00, 0, 0x1E},
};

class S3Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(S3Policy, SetsTheBitsThePolicyByteChooses) {
  const PolicyCase &c = GetParam();
  BootConfig config;
  config.pei = enabledPei(c.policy, c.bootMode);
  config.pei.getBootModeStatus = c.getBootModeStatus;
  config.platform.functionDisable = c.before;
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  ASSERT_EQ(boot.statusByte(), 1);

  if (!c.after) {
    EXPECT_EQ(boot.count(hw::FUNCTION_DISABLE_ADDRESS), 0u);
    EXPECT_EQ(boot.platform.chipset().functionDisable(), c.before);
    return;
  }
  /* One 32-bit read-modify-write, the last thing the entry does. */
  const std::vector<Access> last = boot.tail(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].op(), (Op{32, hw::FUNCTION_DISABLE_ADDRESS, R, c.before}));
  EXPECT_EQ(last[1].op(), (Op{32, hw::FUNCTION_DISABLE_ADDRESS, W, *c.after}));
  EXPECT_EQ(boot.count(hw::FUNCTION_DISABLE_ADDRESS), 2u);
  EXPECT_EQ(boot.platform.chipset().functionDisable(), *c.after);
}

INSTANTIATE_TEST_SUITE_P(Startup, S3Policy, ::testing::ValuesIn(POLICIES),
                         [](const auto &row) { return std::string(row.param.name); });

/* The policy is applied when the service is up but the HOB could not be
   made, and the policy byte is the one read at the start: "Setup" is not
   read a second time. */
TEST(S3Policy, AppliesAfterAFailedHobFromTheSetupReadOnce) {
  BootConfig config;
  config.pei = enabledPei(0x01, BOOT_ON_S3_RESUME);
  config.pei.hobFailures = sim::CallFailures::call(1);
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_EQ(boot.statusByte(), 0);
  EXPECT_EQ(boot.platform.chipset().functionDisable(), 0x18u);
  EXPECT_EQ(boot.pei.variableReads().size(), 1u);
  EXPECT_EQ(boot.count(hw::AUX_FIRMWARE_STATUS_ADDRESS, R), 1u) << "read before the HOB is asked for";
}

/* A service whose installation failed: no HOB, the status byte 0, and the
   rest of the entry as on success, the policy included. */
TEST(S3Policy, AppliesAfterAFailedInstallationOfTheService) {
  BootConfig config;
  config.pei = enabledPei(0x00, BOOT_ON_S3_RESUME);
  config.pei.installFailures = sim::CallFailures::call(1);
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_EQ(boot.statusByte(), 0);
  EXPECT_EQ(boot.pei.callCount("CreateHob"), 0u);
  EXPECT_EQ(boot.platform.chipset().functionDisable(), 0x1Eu);
}

/* A boot that does not publish the service leaves FunctionDisable alone
   even on an S3 resume. */
TEST(S3Policy, IsNotAppliedWhenTheServiceIsNotPublished) {
  for (const std::uint32_t state : {0x0u, 0x3u}) {
    BootConfig config;
    config.pei = enabledPei(0x00, BOOT_ON_S3_RESUME);
    config.platform.firmwareStatus = state;
    Boot boot(config);
    ASSERT_EQ(boot.run(), EFI_SUCCESS);
    EXPECT_EQ(boot.count(hw::FUNCTION_DISABLE_ADDRESS), 0u) << "state " << state;
    EXPECT_EQ(boot.pei.callCount("GetBootMode"), 0u);
  }
}

/* GetBootMode answering with a warning and no mode: the warning counts as
   success, but the mode is unknown, and an unknown mode is no S3 resume. */
TEST(S3Policy, IsNotAppliedOnAModeTheFoundationDidNotHandBack) {
  BootConfig config;
  config.pei = enabledPei(0x00, BOOT_ON_S3_RESUME);
  config.pei.unwrittenWarnings = {{"GetBootMode", EFI_WARN_UNKNOWN_GLYPH}};
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_EQ(boot.statusByte(), 1);
  EXPECT_EQ(boot.pei.callCount("GetBootMode"), 1u);
  EXPECT_EQ(boot.count(hw::FUNCTION_DISABLE_ADDRESS), 0u);
}

} // namespace
} // namespace startup_test
