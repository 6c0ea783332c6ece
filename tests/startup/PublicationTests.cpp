/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What a completed bring-up publishes, byte for byte, and what other modules
  see of it while it is being published: the service record and its
  descriptor, the status HOB, the status PPI and its byte, and what a
  notification callback finds inside each of the two installations.
**/
#include "BootFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace startup_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// An empty span also passes, since all_of holds for no elements, so callers first assert that the
// block was recorded at all. A write that happens to store the fill value cannot be told from no
// write.
bool poisoned(std::span<const UINT8> bytes) {
  return std::ranges::all_of(bytes, [](UINT8 b) { return b == sim::PeiFoundation::POISON; });
}

TEST(Publication, ServiceRecordAndDescriptorAreFilledFromZeroedPool) {
  Boot boot;
  ASSERT_EQ(boot.run(), EFI_SUCCESS);

  // Pool blocks are recorded in request order: the service record first, its descriptor second.
  // The count is asserted because both are reached by index, and a third allocation would fail
  // here too.
  const auto &allocations = boot.pei.allocations();
  ASSERT_EQ(allocations.size(), 2u);
  const auto *record = static_cast<const ENGINE_MESSAGE_PPI *>(allocations[0].address);
  const auto *descriptor = static_cast<const EFI_PEI_PPI_DESCRIPTOR *>(allocations[1].address);

  /* The six operations in slot order; FlowControlAddress and the padding
     behind it zero from the fill (the pool hands out poisoned bytes). */
  EXPECT_EQ(record->InitializeInterface, &InitializeInterface);
  EXPECT_EQ(record->GetFirmwareStatus, &GetFirmwareStatus);
  EXPECT_EQ(record->WaitEngineReady, &WaitEngineReady);
  EXPECT_EQ(record->SendAndReceive, &SendAndReceive);
  EXPECT_EQ(record->SendMessage, &SendMessage);
  EXPECT_EQ(record->ReceiveMessage, &ReceiveMessage);
  // The span ends where the allocation ends, not where the field ends, so every byte handed out
  // from FlowControlAddress on must be zero. Bytes left unfilled would still show the pool's
  // pattern.
  const auto tail =
      sim::PeiFoundation::bytes(allocations[0]).subspan(offsetof(ENGINE_MESSAGE_PPI, FlowControlAddress));
  EXPECT_THAT(tail, Each(0));

  EXPECT_EQ(descriptor->Flags, PPI_LIST);
  // This compares addresses, the next line compares contents: a copy of the GUID elsewhere would
  // pass the second check but not this one.
  EXPECT_EQ(descriptor->Guid, &gEngineMessagePpiGuid) << "the module's own GUID object";
  EXPECT_TRUE(sim::sameGuid(*descriptor->Guid, MESSAGE_PPI_GUID));
  EXPECT_EQ(descriptor->Ppi, record);

  /* That descriptor, and nothing else, is what went into the database. */
  ASSERT_EQ(boot.pei.installations().size(), 2u);
  // Index 0 is the service and index 1 the status, the order in which they were installed.
  // Comparing descriptor addresses ties the installation to the pool block checked above.
  EXPECT_EQ(boot.pei.installations()[0].descriptor, descriptor);
  const EFI_PEI_PPI_DESCRIPTOR *status = boot.pei.installations()[1].descriptor;
  EXPECT_EQ(status->Flags, PPI_LIST);
  EXPECT_TRUE(sim::sameGuid(*status->Guid, STATUS_PPI_GUID));
}

TEST(Publication, ServicesAreCalledInTheOrderOfTheBringUp) {
  Boot boot;
  ASSERT_EQ(boot.run(), EFI_SUCCESS);
  std::vector<std::string_view> calls;
  for (const sim::ServiceCall &c : boot.pei.calls()) {
    calls.push_back(c.service);
  }
  // ElementsAre matches the whole sequence, so an extra, missing or swapped call fails. The first
  // InstallPpi is the service, the second the status, with the HOB made in between. GetBootMode
  // comes last because it only decides whether the S3 policy applies once everything is published.
  EXPECT_THAT(calls, ElementsAre("LocatePpi", "PeiGetVariable", "AllocatePool", "AllocatePool", "InstallPpi",
                                 "CreateHob", "InstallPpi", "GetBootMode"));

  ASSERT_EQ(boot.pei.variableReads().size(), 1u);
  const sim::VariableRead &read = boot.pei.variableReads()[0];
  EXPECT_EQ(read.name, u"Setup");
  ASSERT_TRUE(read.guid.has_value());
  EXPECT_TRUE(sim::sameGuid(*read.guid, SETUP_GUID));
  // The size going in is the capacity of the caller's buffer, the same 1110 bytes that SetupSize
  // uses as its upper limit.
  EXPECT_EQ(read.dataSizeIn, std::optional<UINTN>(1110));
  EXPECT_FALSE(read.attributesRequested);
}

// The low byte of the register is split over two HOB bytes, bit 0 in one and bits 7:1, shifted
// down by one, in the other. For 0xA7 (binary 10100111) that is 1 and 0x53.
struct AuxCase {
  std::uint32_t aux;
  std::uint8_t bit0;
  std::uint8_t bits7To1;
};

class StatusHob : public ::testing::TestWithParam<AuxCase> {};

TEST_P(StatusHob, CarriesTheLowByteOfAuxFirmwareStatus) {
  BootConfig config;
  config.platform.auxFirmwareStatus = GetParam().aux;
  Boot boot(config);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);

  ASSERT_EQ(boot.pei.hobRequests().size(), 1u);
  EXPECT_EQ(boot.pei.hobRequests()[0].type, EFI_HOB_TYPE_GUID_EXTENSION);
  // 26 bytes are the 8-byte generic header, the 16-byte GUID and two data bytes.
  EXPECT_EQ(boot.pei.hobRequests()[0].length, 26u);
  // With a single read, both data bytes come from the same register value even if the register
  // could change between reads.
  EXPECT_EQ(boot.count(hw::AUX_FIRMWARE_STATUS_ADDRESS, R), 1u);

  const EFI_HOB_GUID_TYPE *hob = boot.statusHob();
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hob->Header.HobLength, 32u) << "26 bytes asked, rounded to the HOB list's 8-byte grain";
  const auto bytes = sim::PeiFoundation::bytes(&hob->Header);
  const EFI_GUID name = STATUS_HOB_GUID;
  // The GUID follows the 8-byte generic header, which puts the two data bytes at 8 + 16 = 24 and
  // 25. Bytes 26 to 31 are the rounding and are not checked.
  EXPECT_EQ(std::memcmp(bytes.data() + 8, &name, sizeof name), 0);
  EXPECT_EQ(bytes[24], GetParam().bit0);
  EXPECT_EQ(bytes[25], GetParam().bits7To1);
  EXPECT_EQ(boot.statusByte(), 1);
}

INSTANTIATE_TEST_SUITE_P(Startup, StatusHob,
                         ::testing::Values(AuxCase{0x00000000, 0, 0}, AuxCase{0x00000001, 1, 0},
                                           AuxCase{0x000000FE, 0, 127}, AuxCase{0x000000A7, 1, 0x53},
                                           AuxCase{0xFFFFFF02, 0, 1} /* bits above 7 are not carried */));

/* ---- Where the status byte lives ---------------------------------------- */

/* The byte sits in the module's constant data: each boot's status PPI keeps
   reading what that boot ended with, whatever later boots in the same
   process end with. */
TEST(StatusByte, EachBootSeesItsOwnOutcome) {
  // The two boots that end with 0 get there differently: here the enable byte is 0 and the service
  // is never published, while noHob publishes the service and fails only at its first HOB request.
  // Both still return EFI_SUCCESS.
  BootConfig disabled;
  disabled.pei.variables.set(u"Setup", SETUP_GUID, setupData(0));
  BootConfig noHob;
  noHob.pei.hobFailures = sim::CallFailures::call(1);

  Boot first;
  ASSERT_EQ(first.run(), EFI_SUCCESS);
  Boot second(disabled);
  ASSERT_EQ(second.run(), EFI_SUCCESS);
  Boot third(noHob);
  ASSERT_EQ(third.run(), EFI_SUCCESS);
  Boot fourth;
  ASSERT_EQ(fourth.run(), EFI_SUCCESS);

  // The bytes are read only after the fourth boot has run, and all four boots stay alive until
  // then. If they shared one writable byte, the last boot would have left 1 in it and the second
  // and third checks would fail; checking after each run would hide that.
  EXPECT_EQ(first.statusByte(), 1);
  EXPECT_EQ(second.statusByte(), 0);
  EXPECT_EQ(third.statusByte(), 0);
  EXPECT_EQ(fourth.statusByte(), 1);

  /* Not a byte in any boot's pool or HOB list. */
  for (Boot *boot : {&first, &second, &third, &fourth}) {
    const auto *byte = static_cast<const UINT8 *>(boot->pei.findPpi(STATUS_PPI_GUID)->Ppi);
    for (const sim::Allocation &a : boot->pei.allocations()) {
      const auto *block = static_cast<const UINT8 *>(a.address);
      // The ranges are half open: the address just past a block is not part of it.
      EXPECT_FALSE(byte >= block && byte < block + a.size);
    }
    for (const EFI_HOB_GENERIC_HEADER *h : boot->pei.hobs()) {
      const auto *start = reinterpret_cast<const UINT8 *>(h);
      EXPECT_FALSE(byte >= start && byte < start + h->HobLength);
    }
  }
}

/* ---- Order of visibility -------------------------------------------------- */

/* What a callback found inside the installation that notified it. */
struct Sighting {
  const VOID *ppi = nullptr;
  bool hob = false;
  bool statusPpi = false;
  bool servicePpi = false;
  std::optional<std::uint8_t> statusByte;
  std::uint32_t hostControlStatus = 0;
  std::uint32_t barLow = 0;
  // Reads and writes are counted together, up to the moment of the callback, so 0 means the S3
  // policy has not started yet.
  std::uint64_t functionDisableAccesses = 0;
};

struct Watcher {
  // This must stay the first member. The callback is handed only the descriptor's address and
  // casts it back to the Watcher around it, which works only at offset 0.
  EFI_PEI_NOTIFY_DESCRIPTOR descriptor;
  Boot *boot;
  std::vector<Sighting> sightings;
};

// Runs while boot.run() is still inside the installation, so it copies the state into a Sighting
// instead of asserting on it later: by the time run() returns, the HOB, the other PPI and
// FunctionDisable may have changed.
EFI_STATUS EFIAPI onInstall(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi) {
  auto *watcher = reinterpret_cast<Watcher *>(descriptor);
  Boot &boot = *watcher->boot;
  Sighting s;
  s.ppi = ppi;
  s.hob = boot.statusHob() != nullptr;
  s.statusPpi = boot.pei.findPpi(STATUS_PPI_GUID) != nullptr;
  s.servicePpi = boot.pei.findPpi(MESSAGE_PPI_GUID) != nullptr;
  s.statusByte = boot.statusByte();
  s.hostControlStatus = boot.engine.hostControlStatus();
  s.barLow = boot.platform.engineInterface().barLow();
  s.functionDisableAccesses = boot.count(hw::FUNCTION_DISABLE_ADDRESS);
  watcher->sightings.push_back(s);
  return EFI_SUCCESS;
}

class Visibility : public ::testing::Test {
protected:
  // Call this before boot.run(), so the notification is registered when the bring-up installs its
  // PPIs. The descriptor keeps pointers to the watcher and the GUID, so both must stay in place
  // until the run is over.
  void watch(Boot &boot, Watcher &watcher, const EFI_GUID &guid) {
    // The list holds a single descriptor, so it must carry the terminate flag; without it the
    // foundation would walk on into the memory behind it.
    watcher.descriptor = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                          const_cast<EFI_GUID *>(&guid), onInstall};
    watcher.boot = &boot;
    CONST EFI_PEI_SERVICES **services = boot.pei.services();
    // A fatal assertion in a helper leaves only the helper, not the test; the test's own check on
    // the number of sightings then catches a registration that failed.
    ASSERT_EQ((*services)->NotifyPpi(services, &watcher.descriptor), EFI_SUCCESS);
  }
};

TEST_F(Visibility, InsideTheServiceInstallationTheInterfaceIsUpButNothingElseIsPublished) {
  BootConfig config;
  // Policy 0x00 on an S3 resume is chosen because it does change FunctionDisable, to 0x1E (bits 1
  // to 4). Zero accesses inside the callback therefore show the order, not a policy that never
  // applied.
  config.pei = enabledPei(0x00, BOOT_ON_S3_RESUME);
  Boot boot(config);
  Watcher watcher;
  watch(boot, watcher, MESSAGE_PPI_GUID);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);

  ASSERT_EQ(watcher.sightings.size(), 1u);
  const Sighting &s = watcher.sightings[0];
  EXPECT_EQ(s.ppi, boot.service());
  EXPECT_TRUE(s.servicePpi);
  EXPECT_FALSE(s.hob);
  EXPECT_FALSE(s.statusPpi);
  /* Initialized: the host's Ready is set and the base is programmed. */
  EXPECT_NE(s.hostControlStatus & hw::READY, 0u);
  EXPECT_EQ(s.barLow, hw::INTERFACE_BASE_ADDRESS);
  /* The S3 policy comes after both installations. */
  EXPECT_EQ(s.functionDisableAccesses, 0u);
  EXPECT_EQ(boot.platform.chipset().functionDisable(), 0x1Eu);
}

TEST_F(Visibility, InsideTheStatusInstallationTheByteIsFinalAndTheHobIsThere) {
  BootConfig config;
  config.pei = enabledPei(0x00, BOOT_ON_S3_RESUME);
  Boot boot(config);
  Watcher watcher;
  watch(boot, watcher, STATUS_PPI_GUID);
  ASSERT_EQ(boot.run(), EFI_SUCCESS);

  ASSERT_EQ(watcher.sightings.size(), 1u);
  const Sighting &s = watcher.sightings[0];
  // This reads through the saved pointer after the run has ended. The next line uses the value
  // copied inside the callback, and it is that one which shows the byte was already final at the
  // time.
  EXPECT_EQ(*static_cast<const UINT8 *>(s.ppi), 1);
  EXPECT_EQ(s.statusByte, 1);
  EXPECT_TRUE(s.hob);
  EXPECT_TRUE(s.servicePpi);
  EXPECT_EQ(s.functionDisableAccesses, 0u);
  EXPECT_EQ(boot.platform.chipset().functionDisable(), 0x1Eu);
}

/* On a path that stops early the status PPI is still installed once, with
   its byte already 0 for the callback. */
TEST_F(Visibility, AStatusCallbackOnAFailedBringUpReadsZero) {
  BootConfig config;
  // A wrong signature makes ReadFlashDescriptor return EFI_NOT_FOUND, while the boot as a whole
  // returns EFI_UNSUPPORTED.
  config.platform.descriptorSignature = 0;
  Boot boot(config);
  Watcher status;
  Watcher service;
  watch(boot, status, STATUS_PPI_GUID);
  watch(boot, service, MESSAGE_PPI_GUID);
  ASSERT_EQ(boot.run(), EFI_UNSUPPORTED);

  ASSERT_EQ(status.sightings.size(), 1u);
  EXPECT_EQ(*static_cast<const UINT8 *>(status.sightings[0].ppi), 0);
  EXPECT_FALSE(status.sightings[0].hob);
  EXPECT_TRUE(service.sightings.empty());
}

/* ---- Pool that runs out --------------------------------------------------- */

TEST(PoolFailure, FirstAllocationLeavesItsBlockUntouchedAndPublishesOnlyTheStatus) {
  BootConfig config;
  config.pei.poolFailures = sim::CallFailures::call(1);
  Boot boot(config);
  EXPECT_EQ(boot.run(), EFI_OUT_OF_RESOURCES);

  ASSERT_EQ(boot.pei.allocations().size(), 1u);
  // The simulated pool records a block even for the call it fails, which lets the test see a write
  // through a pointer that came with an error status.
  EXPECT_TRUE(poisoned(sim::PeiFoundation::bytes(boot.pei.allocations()[0]))) << "a failed block was written";
  EXPECT_EQ(boot.installed(), std::vector<std::string>{"status"});
  EXPECT_EQ(boot.statusByte(), 0);
  EXPECT_EQ(boot.statusHob(), nullptr);
  EXPECT_EQ(boot.pei.hobRequests().size(), 0u);
}

TEST(PoolFailure, SecondAllocationLeavesItsBlockUntouchedAndPublishesOnlyTheStatus) {
  BootConfig config;
  config.pei.poolFailures = sim::CallFailures::call(2);
  Boot boot(config);
  EXPECT_EQ(boot.run(), EFI_OUT_OF_RESOURCES);

  const auto &allocations = boot.pei.allocations();
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].status, EFI_SUCCESS);
  // The record was already filled when the descriptor's allocation failed. PEI has no service to
  // free pool, so it stays behind, complete but not installed.
  EXPECT_EQ(static_cast<const ENGINE_MESSAGE_PPI *>(allocations[0].address)->GetFirmwareStatus,
            &GetFirmwareStatus);
  EXPECT_TRUE(poisoned(sim::PeiFoundation::bytes(allocations[1])))
      << "the failed descriptor block was written";
  EXPECT_EQ(boot.installed(), std::vector<std::string>{"status"});
  EXPECT_EQ(boot.statusByte(), 0);
  EXPECT_EQ(boot.pei.hobRequests().size(), 0u);
}

/* ---- The "Setup" variable as stored -------------------------------------- */

struct SetupCase {
  const char *name;
  std::size_t size;
  EFI_STATUS readStatus; /* what the variable read itself returned */
  bool enabled;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const SetupCase &c, std::ostream *out) {
  *out << c.name;
}

class SetupSize : public ::testing::TestWithParam<SetupCase> {};

/* The bytes at 966 and 986 exist only in a variable of at least 987 bytes;
   a longer one than the 1110-byte buffer does not fit at all. */
TEST_P(SetupSize, DecidesWhetherTheEnableByteCounts) {
  const SetupCase &c = GetParam();
  BootConfig config;
  /* Byte 966 is 1 whenever the variable reaches it. */
  config.pei.variables.set(u"Setup", SETUP_GUID, setupData(1, 0, c.size));
  Boot boot(config);
  EXPECT_EQ(boot.run(), EFI_SUCCESS);

  ASSERT_EQ(boot.pei.variableReads().size(), 1u);
  EXPECT_EQ(boot.pei.variableReads()[0].status, c.readStatus);
  // At size 986 the read succeeds and byte 966 is present and 1, but the last offset is 985, so
  // the policy byte is missing and the boot counts as disabled. Size 987 is the first that
  // enables, 1110 the last; at 1111 the read itself fails.
  if (c.enabled) {
    EXPECT_EQ(boot.installed(), (std::vector<std::string>{"service", "status"}));
    EXPECT_EQ(boot.statusByte(), 1);
  } else {
    EXPECT_EQ(boot.installed(), std::vector<std::string>{"status"});
    EXPECT_EQ(boot.statusByte(), 0);
    EXPECT_EQ(boot.count(hw::DESCRIPTOR_CONTROL_ADDRESS), 0u) << "a disabled boot probes nothing";
    EXPECT_TRUE(boot.pei.allocations().empty());
  }
  // Checked outside the branches: the chipset control bit is set whether or not the variable
  // enables the bring-up.
  EXPECT_EQ(boot.platform.chipsetControl().value() & 1u, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, SetupSize,
    ::testing::Values(
        SetupCase{.name = "Empty", .size = 0, .readStatus = EFI_SUCCESS, .enabled = false},
        SetupCase{.name = "EndsAtTheEnableByte", .size = 967, .readStatus = EFI_SUCCESS, .enabled = false},
        SetupCase{
            .name = "OneShortOfThePolicyByte", .size = 986, .readStatus = EFI_SUCCESS, .enabled = false},
        SetupCase{.name = "EndsAtThePolicyByte", .size = 987, .readStatus = EFI_SUCCESS, .enabled = true},
        SetupCase{.name = "FillsTheBuffer", .size = 1110, .readStatus = EFI_SUCCESS, .enabled = true},
        SetupCase{
            .name = "OneByteTooLong", .size = 1111, .readStatus = EFI_BUFFER_TOO_SMALL, .enabled = false},
        SetupCase{.name = "FarTooLong", .size = 4096, .readStatus = EFI_BUFFER_TOO_SMALL, .enabled = false}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
} // namespace startup_test
