/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One simulated boot of the engine interface module: a description of the
  whole platform as the module finds it (chipset, HPET, engine, flash
  descriptor, "Setup" variable, boot mode, firmware status over time, PEI
  pool and HOB failures), the run of the PEI dispatch of the module entry on
  it, and a record of everything the boot left behind.

  The named scenarios, with what each is expected to end with, are files
  that engine-boot reads (scenarios/).
**/
#pragma once

#include "Bus.h"
#include "ScriptableEngine.h"
#include "PeiBase.h"
#include "PeiFoundation.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

/* ---- The description ------------------------------------------------------ */

/* How the "Setup" variable stands in the variable store. */
enum class SetupStorage : std::uint8_t {
  Stored,     /* stored with `size` bytes, the two bytes at their offsets */
  Absent,     /* not in the store: the read fails with EFI_NOT_FOUND */
  Unreadable, /* the read-only variable PPI fails every read (EFI_DEVICE_ERROR) */
  NoPpi,      /* no read-only variable PPI in the database at all */
};

struct SetupDescription {
  SetupStorage storage = SetupStorage::Stored;
  std::size_t size = 1110;   /* below 987 the two bytes are not there; above 1110 it does not fit */
  std::uint8_t enable = 1;   /* offset 966: only 1 enables */
  std::uint8_t s3Policy = 0; /* offset 986: bits 3 and 0 choose the S3 function-disable policy */
};

/* FirmwareStatus takes `value` once the clock reaches `tick`. */
struct FirmwareStatusStep {
  std::uint64_t tick = 0;
  std::uint32_t value = 0;
  bool operator==(const FirmwareStatusStep &) const = default;
};

/* Faults of the engine interface's PCI function. */
struct InterfaceFaults {
  /* The function is hidden during the boot: from this read of its
     identification dword on (1 = the first), it answers all ones. */
  std::optional<unsigned> hiddenFromIdentificationRead;
};

struct BootScenario {
  std::string name;
  std::string summary;

  /* Chipset. */
  std::uint32_t blockBaseRegister = 0xFED1C001; /* bits 3:0 are flags: the block is at 0xFED1C000 */
  std::uint32_t chipsetControl = 0;
  std::uint32_t functionDisable = 0;
  /* Ticks of the HPET that each register access takes. */
  std::uint64_t accessCost = Bus::DEFAULT_ACCESS_COST;
  /* HPET: TimerConfig in the chipset block, and whether the counter runs. */
  std::uint32_t timerConfig = 0;
  bool hpetCounterRunning = false;
  std::uint64_t hpetCounter = 0;

  /* Flash descriptor: the dword under selector 0, or no descriptor at all. */
  bool descriptorPresent = true;
  std::uint32_t descriptorSignature = 0x0FF0A55A;

  /* Engine interface (0:22.0, its auxiliary function 0:22.1) and the engine. */
  bool enginePresent = true;
  std::vector<FirmwareStatusStep> firmwareStatus{{0, 0x00000002}};
  std::uint32_t auxFirmwareStatus = 0;
  InterfaceFaults interfaceFaults;
  EngineConfig engine;
  EngineFaults engineFaults;

  /* PEI. */
  SetupDescription setup;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  EFI_STATUS getBootModeStatus = EFI_SUCCESS;
  CallFailures poolFailures;
  CallFailures hobFailures;
};

/* ---- What a boot left behind --------------------------------------------- */

/* A point of the boot recognised on the bus or in the PPI database. */
struct BootStep {
  std::string what;
  std::uint64_t tick = 0;
  std::uint64_t accessesBefore = 0; /* register accesses made before it */
};

struct InstalledPpi {
  std::string name; /* "message service", "status PPI", or the GUID */
  EFI_GUID guid{};
  std::uint64_t tick = 0; /* when it entered the database */
};

struct HardwareState {
  std::uint32_t chipsetControl = 0;
  std::uint32_t descriptorControl = 0;
  std::uint32_t barLow = 0;
  std::uint32_t barHigh = 0;
  std::uint16_t command = 0;
  std::uint8_t configA0 = 0;
  std::uint32_t functionDisable = 0;
  std::uint32_t timerConfig = 0;
  bool hpetEnabled = false; /* ENABLE_CNF */
  std::uint64_t hpetCounter = 0;
  std::uint32_t firmwareStatus = 0;
};

struct BootResult {
  EFI_STATUS status = EFI_SUCCESS;
  /* Where the start-up stopped, as the row of the entry's outcomes. */
  std::string outcome;
  std::vector<InstalledPpi> installed; /* in order */
  bool service = false;
  std::optional<std::vector<std::uint8_t>> statusHob; /* the whole HOB, header included */
  std::optional<std::uint8_t> statusByte;             /* none when the status PPI is missing */
  std::vector<BootStep> steps;                        /* in tick order */
  HardwareState hardware;
  std::uint64_t accesses = 0; /* register accesses made by the entry */
  std::uint64_t unmapped = 0; /* of which outside the register map */
  std::uint64_t endTick = 0;  /* when the entry returned */
  std::size_t setupReads = 0;
  std::size_t poolAllocations = 0;
};

class Platform;

/* The assembled platform of one scenario, with the module entry to dispatch
   on it. The engine model answers behind the interface's memory registers
   when the interface is present. After run() the platform stays as the boot
   left it, so later PEI modules can use what was published. */
class SimulatedBoot {
public:
  SimulatedBoot(const BootScenario &scenario, EFI_PEIM_ENTRY_POINT entry);
  ~SimulatedBoot();
  SimulatedBoot(const SimulatedBoot &) = delete;
  SimulatedBoot &operator=(const SimulatedBoot &) = delete;

  /* Dispatches the module entry; only the first call boots. */
  const BootResult &run();

  /* What a piece of later PEI code cost on the bus. */
  struct Cost {
    std::uint64_t accesses = 0;
    std::uint64_t ticks = 0;
  };
  /* Runs `code` with the platform's bus active and the PEI services table,
     as a later PEI module would run. */
  Cost measure(const std::function<void(CONST EFI_PEI_SERVICES **)> &code);

  /* The register trace of everything run so far (poll loops collapsed). */
  void printTrace(std::ostream &out) const;

  Platform &platform();
  PeiFoundation &foundation();
  ScriptableEngine &engine();

private:
  struct Assembly;
  std::unique_ptr<Assembly> assembly_;
};

/* "EFI_NOT_READY" for a status the module returns, else "status". */
std::string_view statusName(EFI_STATUS status);
/* The status as the IA-32 module returns it: 32 bits, bit 31 for errors. */
std::uint32_t statusCode32(EFI_STATUS status);

} // namespace sim
