/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One boot of the module entry on a fresh simulated platform: the register
  models, the engine behind the interface's memory registers and a PEI
  Foundation of its own. The module keeps no writable data, so a fresh
  platform and foundation are a fresh boot, as many times per process as a
  test likes.

  Helpers read what a boot left behind: the PPIs installed in order, the
  status byte, the status HOB and the register accesses of the entry.
**/
#pragma once

#include "HardwareFacts.h"

#include "EngineInterfacePei.h"
#include "ScriptableEngine.h"
#include "InterfaceModel.h"
#include "MessageService.h"
#include "PeiFoundation.h"
#include "Platform.h"
#include "RegisterMap.h"
#include "SimulatedMachine.h"
#include "Timebase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace startup_test {

using sim::Access;
using sim::Op;
using sim::Rw;
constexpr Rw R = Rw::Read;
constexpr Rw W = Rw::Write;
using Ops = std::vector<Op>;

constexpr UINT32 PPI_LIST = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

/* The GUIDs the module publishes and reads under, as literal values. */
inline const EFI_GUID MESSAGE_PPI_GUID = {
    0xC46A5134, 0xA64E, 0x4FCF, {0xB5, 0x74, 0x04, 0x7E, 0xD5, 0x53, 0x33, 0xFF}};
inline const EFI_GUID STATUS_PPI_GUID = {
    0x2160C9E0, 0x9708, 0x48E7, {0xBC, 0x69, 0x0A, 0x97, 0x0C, 0xA8, 0x0E, 0xCC}};
inline const EFI_GUID STATUS_HOB_GUID = {
    0x5B29C66F, 0xCE8A, 0x4B2B, {0xB8, 0xFB, 0xC6, 0x9F, 0x60, 0x60, 0x5D, 0x0E}};
inline const EFI_GUID SETUP_GUID = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

/* Where the "Setup" variable keeps the two bytes the module reads, and the
   size of the buffer it reads the variable into. */
constexpr std::size_t SETUP_SIZE = 1110;
constexpr std::size_t SETUP_ENABLE_BYTE = 966;
constexpr std::size_t SETUP_POLICY_BYTE = 986;

/* "Setup" data of `size` bytes: zero but for the enable and S3 policy bytes,
   where they fit. */
inline std::vector<UINT8> setupData(std::uint8_t enable, std::uint8_t policy = 0,
                                    std::size_t size = SETUP_SIZE) {
  std::vector<UINT8> data(size, 0);
  if (size > SETUP_ENABLE_BYTE) {
    data[SETUP_ENABLE_BYTE] = enable;
  }
  if (size > SETUP_POLICY_BYTE) {
    data[SETUP_POLICY_BYTE] = policy;
  }
  return data;
}

/* A platform on which every step of the bring-up succeeds. Registers the
   module must keep hold recognisable bits. */
inline sim::PlatformConfig healthyPlatform() {
  sim::PlatformConfig config;
  config.firmwareStatus = hw::FW_NORMAL;
  config.auxFirmwareStatus = 0x000000A7;
  config.command = 0x0500; /* upper byte set: the module must keep it */
  config.chipsetControl = 0x40000000;
  config.descriptorData[sim::FlashDescriptor::selector(4, 0)] = 0x00001234;
  return config;
}

inline sim::PeiConfig enabledPei(std::uint8_t policy = 0,
                                 EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION) {
  sim::PeiConfig config;
  config.bootMode = bootMode;
  config.variables.set(u"Setup", SETUP_GUID, setupData(1, policy));
  return config;
}

struct BootConfig {
  sim::PlatformConfig platform = healthyPlatform();
  sim::PeiConfig pei = enabledPei();
  sim::EngineConfig engine;
  sim::EngineFaults faults;
  /* The engine interface function reads as absent from this read of its
     identification dword on. */
  std::optional<unsigned> interfaceVanishesAtRead;
};

class Boot {
public:
  explicit Boot(const BootConfig &config = {}) : machine(machineConfig(config)) {}

  /* Runs the entry through the foundation's dispatch. The trace holds only
     the entry's accesses afterwards. */
  EFI_STATUS run() {
    platform.trace().clear();
    platform.bus().clearUnmapped();
    startTick = platform.clock().now();
    status = pei.dispatch(EngineInterfacePeiEntry);
    endTick = platform.clock().now();
    return status;
  }

  /* ---- What the boot published ---- */

  /* The PPIs the entry installed, in order: "service", "status" or the GUID. */
  std::vector<std::string> installed() const {
    std::vector<std::string> names;
    for (const sim::PpiInstallation &i : pei.installations()) {
      names.push_back(sim::sameGuid(i.guid, MESSAGE_PPI_GUID)  ? "service"
                      : sim::sameGuid(i.guid, STATUS_PPI_GUID) ? "status"
                                                               : sim::formatGuid(i.guid));
    }
    return names;
  }
  const ENGINE_MESSAGE_PPI *service() const {
    const EFI_PEI_PPI_DESCRIPTOR *d = pei.findPpi(MESSAGE_PPI_GUID);
    return d != nullptr ? static_cast<const ENGINE_MESSAGE_PPI *>(d->Ppi) : nullptr;
  }
  /* The status PPI's byte, read through its Ppi pointer. */
  std::optional<std::uint8_t> statusByte() const {
    const EFI_PEI_PPI_DESCRIPTOR *d = pei.findPpi(STATUS_PPI_GUID);
    if (d == nullptr) {
      return std::nullopt;
    }
    return *static_cast<const UINT8 *>(d->Ppi);
  }
  const EFI_HOB_GUID_TYPE *statusHob() const { return pei.findGuidHob(STATUS_HOB_GUID); }

  /* ---- What the entry did on the bus ---- */

  std::uint64_t count(std::uint64_t address, std::optional<Rw> rw = std::nullopt) const {
    return const_cast<Boot *>(this)->platform.trace().count(address, rw);
  }
  std::uint64_t writes(std::uint64_t address) const { return count(address, W); }
  /* The last `n` accesses of the entry. */
  std::vector<Access> tail(std::uint64_t n) {
    const std::uint64_t size = platform.trace().size();
    return platform.trace().since({size > n ? size - n : 0});
  }
  /* Every access of the entry (only for boots without a long wait). */
  std::vector<Access> accesses() { return platform.trace().all(); }
  /* The values the reads of one register returned, in order. */
  std::vector<std::uint32_t> readsOf(std::uint64_t address) {
    std::vector<std::uint32_t> values;
    for (const Access &a : accesses()) {
      if (a.address == address && a.rw == R) {
        values.push_back(a.value);
      }
    }
    return values;
  }

  /* ---- Hardware state left behind ---- */

  std::uint32_t timerConfig() { return platform.chipset().timerConfig(); }
  bool counterRunning() { return platform.hpet().enabled(); }

  static sim::MachineConfig machineConfig(const BootConfig &config) {
    return {config.platform, config.engine, config.faults, config.pei, config.interfaceVanishesAtRead, true};
  }

  sim::SimulatedMachine machine;
  sim::Platform &platform = machine.platform;
  sim::ScriptableEngine &engine = machine.engine;
  sim::PeiFoundation &pei = machine.foundation();
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t startTick = 0;
  std::uint64_t endTick = 0;
};

/* A platform made active for the Mmio functions, for calling the probes
   directly. The trace is empty when a test starts. */
struct Bench {
  explicit Bench(const sim::PlatformConfig &config = healthyPlatform())
      : platform(config), scope(platform.bus()) {}
  Ops ops() { return platform.trace().ops(); }
  sim::Platform platform;
  sim::ActiveBus scope;
};

} // namespace startup_test
