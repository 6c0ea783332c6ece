/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Every way the module entry can end, one scenario each: the status returned,
  what was installed and in which order, the status byte, the status HOB,
  and the hardware left behind.
**/
#include "BootFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace startup_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::string> STATUS_ONLY = {"status"};
const std::vector<std::string> SERVICE_THEN_STATUS = {"service", "status"};

/* What the flash-descriptor probe leaves: DescriptorControl, and the
   selector writes and data reads it made. */
struct ProbeFacts {
  std::uint32_t descriptorControl;
  std::uint64_t selectorWrites;
  std::uint64_t dataReads;
  bool operator==(const ProbeFacts &) const = default;
};
const ProbeFacts NOT_PROBED = {0, 0, 0};
const ProbeFacts NO_SIGNATURE = {0, 1, 1}; /* no second selector after a missing signature */
const ProbeFacts FOUND = {0x4000, 2, 2};

/* The pool blocks asked for, with their sizes and results. */
using PoolFacts = std::vector<std::pair<UINTN, EFI_STATUS>>;
const PoolFacts NO_POOL = {};
const PoolFacts BOTH_BLOCKS = {{sizeof(ENGINE_MESSAGE_PPI), EFI_SUCCESS},
                               {sizeof(EFI_PEI_PPI_DESCRIPTOR), EFI_SUCCESS}};
const PoolFacts FIRST_BLOCK_FAILS = {{sizeof(ENGINE_MESSAGE_PPI), EFI_OUT_OF_RESOURCES}};
const PoolFacts SECOND_BLOCK_FAILS = {{sizeof(ENGINE_MESSAGE_PPI), EFI_SUCCESS},
                                      {sizeof(EFI_PEI_PPI_DESCRIPTOR), EFI_OUT_OF_RESOURCES}};

/* A row names what its boot got to: what it leaves out did not happen, and
   only the status PPI was installed unless it says otherwise. */
struct Outcome {
  const char *name;
  std::function<void(BootConfig &)> arrange;
  EFI_STATUS status;
  std::vector<std::string> installed = STATUS_ONLY;
  std::uint8_t statusByte = 0;
  bool hob = false; /* the status HOB was created */
  ProbeFacts probe = NOT_PROBED;
  PoolFacts pool = NO_POOL;
  bool programmed = false; /* BAR, Command and byte 0xA0 were written */
};

void PrintTo(const Outcome &o, std::ostream *out) {
  *out << o.name;
}

void noChange(BootConfig &) {}

constexpr std::uint8_t SETUP_ENABLED_BYTE = 1;

/* Fills the stack below the caller's frame, where the entry's frame will
   lie, with Value. */
[[gnu::noinline]] void paintStack(std::uint8_t value) {
  volatile std::uint8_t area[16 * 1024];
  for (volatile std::uint8_t &byte : area) {
    byte = value;
  }
}

const Outcome OUTCOMES[] = {
    {.name = "NoVariablePpi",
     .arrange = [](BootConfig &c) { c.pei.installVariablePpi = false; },
     .status = EFI_SUCCESS},
    {.name = "SetupUnreadable",
     .arrange = [](BootConfig &c) { c.pei.variableReadStatus = EFI_DEVICE_ERROR; },
     .status = EFI_SUCCESS},
    /* A warning is no error, but the foundation handed back no PPI. */
    {.name = "VariablePpiLocatedWithAWarningAndNotHandedBack",
     .arrange =
         [](BootConfig &c) {
           c.pei.unwrittenWarnings = {{"LocatePpi", EFI_WARN_UNKNOWN_GLYPH}};
         },
     .status = EFI_SUCCESS},
    {.name = "SetupNotStored", .arrange = [](BootConfig &c) { c.pei.variables = {}; }, .status = EFI_SUCCESS},
    {.name = "EnableByteZero",
     .arrange = [](BootConfig &c) { c.pei.variables.set(u"Setup", SETUP_GUID, setupData(0)); },
     .status = EFI_SUCCESS},
    {.name = "EnableByteTwo",
     .arrange = [](BootConfig &c) { c.pei.variables.set(u"Setup", SETUP_GUID, setupData(2)); },
     .status = EFI_SUCCESS},
    {.name = "EnableByteFF",
     .arrange = [](BootConfig &c) { c.pei.variables.set(u"Setup", SETUP_GUID, setupData(0xFF)); },
     .status = EFI_SUCCESS},
    /* A warning counts as a read, but nothing was written: the enable byte
       is no 1 that the variable holds (the stack is painted with 1s). */
    {.name = "SetupReadWithAWarningAndNothingWritten",
     .arrange =
         [](BootConfig &c) {
           c.pei.unwrittenWarnings = {{"PeiGetVariable", EFI_WARN_BUFFER_TOO_SMALL}};
         },
     .status = EFI_SUCCESS},
    {.name = "SetupUnderOtherGuid",
     .arrange =
         [](BootConfig &c) {
           c.pei.variables = {};
           c.pei.variables.set(u"Setup", STATUS_HOB_GUID, setupData(1));
         },
     .status = EFI_SUCCESS},
    {.name = "DescriptorSignatureWrong",
     .arrange = [](BootConfig &c) { c.platform.descriptorSignature = 0x0FF0A55B; },
     .status = EFI_UNSUPPORTED,
     .probe = NO_SIGNATURE},
    {.name = "NoFlashDescriptor",
     .arrange = [](BootConfig &c) { c.platform.descriptorPresent = false; },
     .status = EFI_UNSUPPORTED,
     .probe = NO_SIGNATURE},
    {.name = "InterfaceAbsent",
     .arrange = [](BootConfig &c) { c.platform.interfacePresent = false; },
     .status = EFI_DEVICE_ERROR,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareNeverSettles",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = hw::FW_SETTLING | hw::FW_NORMAL; },
     .status = EFI_NOT_READY,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    /* Present while the firmware settles, absent for the state read. */
    {.name = "FirmwareStatusUnreadable",
     .arrange = [](BootConfig &c) { c.interfaceVanishesAtRead = 2; },
     .status = EFI_DEVICE_ERROR,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareStateZero",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = 0x0; },
     .status = EFI_SUCCESS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareStateThree",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = 0x3; },
     .status = EFI_SUCCESS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareStateFour",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = 0x4; },
     .status = EFI_SUCCESS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareStateSix",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = 0x6; },
     .status = EFI_SUCCESS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareStateFifteen",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = 0xF; },
     .status = EFI_SUCCESS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "FirmwareStaysInitializing",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = hw::FW_INITIALIZING; },
     .status = EFI_TIMEOUT,
     .probe = FOUND,
     .pool = BOTH_BLOCKS},
    {.name = "InterfaceDoesNotInitialize",
     .arrange = [](BootConfig &c) { c.faults.hostReadyNeverReadsBack = true; },
     .status = EFI_NOT_READY,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    {.name = "CreateHobFails",
     .arrange = [](BootConfig &c) { c.pei.hobFailures = sim::CallFailures::call(1); },
     .status = EFI_SUCCESS,
     .installed = SERVICE_THEN_STATUS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    {.name = "HobCreatedWithAWarningAndNotHandedBack",
     .arrange =
         [](BootConfig &c) {
           c.pei.unwrittenWarnings = {{"CreateHob", EFI_WARN_UNKNOWN_GLYPH}};
         },
     .status = EFI_SUCCESS,
     .installed = SERVICE_THEN_STATUS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    /* The service is not in the PPI database: the byte must not say it is. */
    {.name = "ServiceInstallationFails",
     .arrange = [](BootConfig &c) { c.pei.installFailures = sim::CallFailures::call(1); },
     .status = EFI_SUCCESS,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    {.name = "FirstAllocationFails",
     .arrange = [](BootConfig &c) { c.pei.poolFailures = sim::CallFailures::call(1); },
     .status = EFI_OUT_OF_RESOURCES,
     .probe = FOUND,
     .pool = FIRST_BLOCK_FAILS},
    {.name = "SecondAllocationFails",
     .arrange = [](BootConfig &c) { c.pei.poolFailures = sim::CallFailures::call(2); },
     .status = EFI_OUT_OF_RESOURCES,
     .probe = FOUND,
     .pool = SECOND_BLOCK_FAILS},
    {.name = "NormalState",
     .arrange = noChange,
     .status = EFI_SUCCESS,
     .installed = SERVICE_THEN_STATUS,
     .statusByte = 1,
     .hob = true,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    /* Only bits 3:0 are the state. */
    {.name = "NormalStateWithOtherBits",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = 0xFFFF0FF2; },
     .status = EFI_SUCCESS,
     .installed = SERVICE_THEN_STATUS,
     .statusByte = 1,
     .hob = true,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    {.name = "RecoveryState",
     .arrange = [](BootConfig &c) { c.platform.firmwareStatus = hw::FW_RECOVERY; },
     .status = EFI_SUCCESS,
     .installed = SERVICE_THEN_STATUS,
     .statusByte = 1,
     .hob = true,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
    {.name = "SetupReadWithWarning",
     .arrange = [](BootConfig &c) { c.pei.variableReadStatus = EFI_WARN_BUFFER_TOO_SMALL; },
     .status = EFI_SUCCESS,
     .installed = SERVICE_THEN_STATUS,
     .statusByte = 1,
     .hob = true,
     .probe = FOUND,
     .pool = BOTH_BLOCKS,
     .programmed = true},
};

class EntryOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(EntryOutcome, EndsAsTheTableSays) {
  const Outcome &o = GetParam();
  BootConfig config;
  /* The policy would set FunctionDisable bits on an S3 resume: none of
     these boots is one, so FunctionDisable must stay as it was. */
  config.pei = enabledPei(0x00);
  config.platform.functionDisable = 0x00000100;
  o.arrange(config);
  Boot boot(config);

  /* Whatever the entry decides must come from bytes someone wrote, not from
     what an earlier frame left on the stack. */
  paintStack(SETUP_ENABLED_BYTE);
  EXPECT_EQ(boot.run(), o.status);

  /* Published: the status PPI on every path, exactly once, and last. */
  EXPECT_EQ(boot.installed(), o.installed);
  EXPECT_EQ(boot.statusByte(), o.statusByte);
  EXPECT_EQ(boot.service() != nullptr, o.installed.size() == 2);
  EXPECT_EQ(boot.statusHob() != nullptr, o.hob);
  const std::size_t successfulHobs = std::ranges::count_if(
      boot.pei.hobRequests(), [](const sim::HobRequest &r) { return r.status == EFI_SUCCESS; });
  EXPECT_EQ(successfulHobs, o.hob ? 1u : 0u);

  /* ChipsetControl bit 0 on every run, the other bits kept. */
  EXPECT_EQ(boot.platform.chipsetControl().value(), 0x40000001u);

  /* The descriptor probe, the pool, and the interface's programming (also
     when the initialization fails afterwards). */
  EXPECT_EQ(
      (ProbeFacts{boot.platform.chipset().descriptorControl(), boot.writes(hw::DESCRIPTOR_CONTROL_ADDRESS),
                  boot.count(hw::DESCRIPTOR_DATA_ADDRESS)}),
      o.probe);
  PoolFacts pool;
  for (const sim::Allocation &a : boot.pei.allocations()) {
    pool.emplace_back(a.size, a.status);
  }
  EXPECT_EQ(pool, o.pool);
  auto &function = boot.platform.engineInterface();
  EXPECT_EQ(boot.writes(hw::BAR_LOW_ADDRESS) + boot.writes(hw::BAR_HIGH_ADDRESS) +
                boot.writes(hw::COMMAND_ADDRESS) + boot.writes(hw::CONFIG_A0_ADDRESS),
            o.programmed ? 4u : 0u);
  EXPECT_EQ(function.barLow(), o.programmed ? hw::INTERFACE_BASE_ADDRESS : 0u);
  EXPECT_EQ(function.command(), o.programmed ? 0x0506u : 0x0500u);

  /* Not an S3 resume: FunctionDisable untouched. */
  EXPECT_EQ(boot.count(hw::FUNCTION_DISABLE_ADDRESS), 0u);
  EXPECT_EQ(boot.platform.chipset().functionDisable(), 0x100u);

  /* Every bracket released: the HPET as the platform had it. */
  EXPECT_EQ(boot.timerConfig(), 0u);
  EXPECT_FALSE(boot.counterRunning());

  EXPECT_EQ(boot.platform.bus().unmappedCount(), 0u);
  EXPECT_TRUE(boot.engine.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Startup, EntryOutcome, ::testing::ValuesIn(OUTCOMES),
                         [](const auto &row) { return std::string(row.param.name); });

/* A read-only variable PPI in the database whose interface is NULL is no
   PPI to call: the boot goes on as without one. */
TEST(PeiBoundary, VariablePpiWithANullInterfaceCountsAsNone) {
  BootConfig config;
  config.pei.installVariablePpi = false;
  Boot boot(config);
  EFI_GUID variablePpiGuid = {0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};
  const EFI_PEI_PPI_DESCRIPTOR nullPpi = {PPI_LIST, &variablePpiGuid, nullptr};
  ASSERT_EQ((*boot.pei.services())->InstallPpi(boot.pei.services(), &nullPpi), EFI_SUCCESS);

  EXPECT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_EQ(boot.pei.callCount("LocatePpi"), 1u);
  EXPECT_TRUE(boot.pei.variableReads().empty());
  EXPECT_EQ(boot.statusByte(), 0);
  EXPECT_EQ(boot.count(hw::DESCRIPTOR_CONTROL_ADDRESS), 0u) << "stopped at the Setup gate";
}

/* A boot with the engine disabled sets the chipset control bit and touches
   no other register. */
TEST(EntryAccesses, DisabledBootTouchesOnlyChipsetControl) {
  BootConfig config;
  config.pei.variables.set(u"Setup", SETUP_GUID, setupData(0));
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  EXPECT_THAT(boot.platform.trace().ops(), ElementsAre(Op{32, hw::BLOCK_BASE_ADDRESS, R, 0xFED1C001},
                                                       Op{32, hw::CHIPSET_CONTROL_ADDRESS, R, 0x40000000},
                                                       Op{32, hw::CHIPSET_CONTROL_ADDRESS, W, 0x40000001},
                                                       Op{32, hw::CHIPSET_CONTROL_ADDRESS, R, 0x40000001}));
}

/* With a block base that reads 0 the bit is skipped and the start-up goes on
   exactly as it does with the block decoded: the same outcome, and every
   access after the base read the same. */
TEST(EntryAccesses, UndecodedBlockBaseSkipsOnlyTheChipsetControlBit) {
  Boot decoded;
  ASSERT_EQ(decoded.run(), EFI_SUCCESS);
  BootConfig config;
  config.platform.blockBaseRegister = 0;
  Boot undecoded(config);
  ASSERT_EQ(undecoded.run(), EFI_SUCCESS);
  EXPECT_EQ(undecoded.statusByte(), decoded.statusByte());
  EXPECT_EQ(undecoded.platform.bus().unmappedCount(), 0u);
  const std::vector<Op> expected = decoded.platform.trace().ops();
  const std::vector<Op> seen = undecoded.platform.trace().ops();
  ASSERT_EQ(seen.size() + 3, expected.size());
  EXPECT_EQ(seen[0], (Op{32, hw::BLOCK_BASE_ADDRESS, R, 0}));
  EXPECT_EQ(std::vector<Op>(seen.begin() + 1, seen.end()),
            std::vector<Op>(expected.begin() + 4, expected.end()));
}

/* The probes open every enabled boot in their order: chipset control bit,
   descriptor signature and dword, then the interface's presence. */
TEST(EntryAccesses, EnabledBootOpensWithTheProbes) {
  Boot boot;
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  const std::vector<Op> ops = boot.platform.trace().ops();
  ASSERT_GT(ops.size(), 11u);
  EXPECT_THAT(
      std::vector<Op>(ops.begin(), ops.begin() + 11),
      ElementsAre(
          Op{32, hw::BLOCK_BASE_ADDRESS, R, 0xFED1C001}, Op{32, hw::CHIPSET_CONTROL_ADDRESS, R, 0x40000000},
          Op{32, hw::CHIPSET_CONTROL_ADDRESS, W, 0x40000001},
          Op{32, hw::CHIPSET_CONTROL_ADDRESS, R, 0x40000001}, Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, W, 0},
          Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, R, 0}, Op{32, hw::DESCRIPTOR_DATA_ADDRESS, R, 0x0FF0A55A},
          Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, W, 0x4000},
          Op{32, hw::DESCRIPTOR_CONTROL_ADDRESS, R, 0x4000}, Op{32, hw::DESCRIPTOR_DATA_ADDRESS, R, 0x1234},
          Op{32, hw::IDENTIFICATION_ADDRESS, R, 0x7E405EA1}));
}

/* An absent interface ends the boot at its identification read: the
   timebase is never touched, and the record and descriptor stay in pool,
   filled but unpublished. */
TEST(EntryAccesses, AbsentInterfaceEndsBeforeTheTimebase) {
  BootConfig config;
  config.platform.interfacePresent = false;
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_DEVICE_ERROR);
  const std::vector<Op> ops = boot.platform.trace().ops();
  ASSERT_EQ(ops.size(), 11u);
  EXPECT_EQ(ops.back(), (Op{32, hw::IDENTIFICATION_ADDRESS, R, 0xFFFFFFFF}));
  EXPECT_EQ(boot.count(hw::TIMER_CONFIG_ADDRESS), 0u);
  ASSERT_EQ(boot.pei.allocations().size(), 2u);
  const auto *descriptor = static_cast<const EFI_PEI_PPI_DESCRIPTOR *>(boot.pei.allocations()[1].address);
  EXPECT_EQ(descriptor->Ppi, boot.pei.allocations()[0].address);
  EXPECT_EQ(boot.pei.findPpi(MESSAGE_PPI_GUID), nullptr);
}

} // namespace
} // namespace startup_test
