/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Simulated boots: the assembly of a platform from a scenario, the PEI dispatch of a module entry on it and
the record of what the boot left behind.
**/
#include "BootScenario.h"

#include "EngineMessagePpi.h"
#include "Platform.h"
#include "RegisterMap.h"
#include "SimulatedMachine.h"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <ostream>

namespace sim {

namespace {

/* This side's own copies of the names the module publishes under. */
const EFI_GUID kServiceGuid = ENGINE_MESSAGE_PPI_GUID;
const EFI_GUID kStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;
const EFI_GUID kStatusHobGuid = ENGINE_STATUS_HOB_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;

// Both offsets index the data of the "Setup" variable. A variable of 967 bytes holds the enable
// byte at index 966 but not the policy byte at index 986, which needs at least 987 bytes.
constexpr std::size_t SETUP_ENABLE_OFFSET = 966;
constexpr std::size_t SETUP_S3_POLICY_OFFSET = 986;

/* ---- Steps recognised on the bus ----------------------------------------- */

struct StepProbe {
  const char *what;
  // A plain function pointer, so the probes are lambdas that capture nothing; whatever they need
  // beyond the access comes from the platform argument. It is called on accesses in order until it
  // first returns true.
  bool (*match)(const Access &access, Platform &platform);
  /* The register whose value the match looks at besides which register was
     reached and how (ANY_REGISTER for more than one), or none: only such a
     probe can match a later pass of a loop, at that register. */
  std::optional<std::uint64_t> valuesOf = std::nullopt;
  // Set at the first match, so a step is recorded once however often its access repeats.
  bool done = false;
};
constexpr std::uint64_t ANY_REGISTER = ~std::uint64_t{0};

bool isRead(const Access &a, std::uint64_t address) {
  return a.rw == Rw::Read && a.address == address;
}
bool isWrite(const Access &a, std::uint64_t address) {
  return a.rw == Rw::Write && a.address == address;
}

// Builds a fresh list for each search, so every done flag starts out false. All probes are tried
// on each access, so one access can complete several steps: the first FirmwareStatus read, if it
// is already settled in state 2, completes the poll, settled and usable steps together.
std::vector<StepProbe> stepProbes() {
  return {
      {"ChipsetControl bit 0 set",
       [](const Access &a, Platform &p) { return isWrite(a, p.chipsetControl().address()); }},
      {"flash descriptor: signature checked under selector 0",
       [](const Access &a, Platform &) { return isRead(a, DESCRIPTOR_DATA_ADDRESS); }},
      {"flash descriptor: section 4, index 0 selected",
       [](const Access &a, Platform &) {
         // Only this exact value counts; writes that select something else leave the probe open.
         // Since the match depends on the value, the register is named below so that later passes
         // of a loop are still looked at.
         return isWrite(a, DESCRIPTOR_CONTROL_ADDRESS) && a.value == 0x4000;
       },
       DESCRIPTOR_CONTROL_ADDRESS},
      {"engine interface probed (identification dword)",
       [](const Access &a, Platform &) { return isRead(a, INTERFACE_IDENTIFICATION_ADDRESS); }},
      {"HPET counter started (timebase acquired)",
       [](const Access &a, Platform &) {
         // The HPET may be decoded at any of four bases one stride apart, so the range covers all
         // four and the low 12 bits pick the register within the block. The step is the write that
         // sets the enable bit, not just any configuration write. With four possible addresses,
         // the probe has to watch ANY_REGISTER.
         return a.rw == Rw::Write && a.address >= HPET_BASE &&
                a.address < HPET_BASE + 4 * HPET_SELECT_STRIDE &&
                (a.address & 0xFFF) == HPET_CONFIGURATION_OFFSET && (a.value & HPET_ENABLE_CNF) != 0;
       },
       ANY_REGISTER},
      {"first FirmwareStatus poll",
       [](const Access &a, Platform &) { return isRead(a, FIRMWARE_STATUS_ADDRESS); }},
      {"FirmwareStatus first reads settled (bits 15:12 clear)",
       [](const Access &a, Platform &) {
         // Polling reads the same address again and again with changing values. A read of 0x1005
         // still has bit 12 set and is passed over; a later 0x0005 matches.
         return isRead(a, FIRMWARE_STATUS_ADDRESS) && (a.value & FIRMWARE_SETTLING_MASK) == 0;
       },
       FIRMWARE_STATUS_ADDRESS},
      {"FirmwareStatus first reads usable (settled, state 2 or 5)",
       [](const Access &a, Platform &) {
         // The state is taken from the value before the address is checked, but it counts only
         // once isRead has confirmed that the access is a FirmwareStatus read.
         const std::uint32_t state = a.value & FIRMWARE_STATE_MASK;
         return isRead(a, FIRMWARE_STATUS_ADDRESS) && (a.value & FIRMWARE_SETTLING_MASK) == 0 &&
                (state == 2 || state == 5);
       },
       FIRMWARE_STATUS_ADDRESS},
      {"Base Address Register programmed",
       [](const Access &a, Platform &) { return isWrite(a, INTERFACE_BAR_LOW_ADDRESS); }},
      {"interface initialization: first engine register access",
       [](const Access &a, Platform &) {
         // Reads and writes both count here, anywhere in the first 16 bytes of the interface.
         return a.address >= ENGINE_INTERFACE_BASE && a.address < ENGINE_INTERFACE_BASE + 0x10;
       }},
      {"interface reset requested (host Reset set)",
       [](const Access &a, Platform &) {
         return isWrite(a, ENGINE_INTERFACE_BASE + HOST_CONTROL_STATUS_OFFSET) && (a.value & CSR_RESET) != 0;
       },
       ENGINE_INTERFACE_BASE + HOST_CONTROL_STATUS_OFFSET},
      {"host side declared ready",
       [](const Access &a, Platform &) {
         return isWrite(a, ENGINE_INTERFACE_BASE + HOST_CONTROL_STATUS_OFFSET) && (a.value & CSR_READY) != 0;
       },
       ENGINE_INTERFACE_BASE + HOST_CONTROL_STATUS_OFFSET},
      {"AuxFirmwareStatus read",
       [](const Access &a, Platform &) { return isRead(a, AUX_FIRMWARE_STATUS_ADDRESS); }},
      {"FunctionDisable written (S3 policy)",
       [](const Access &a, Platform &) { return isWrite(a, FUNCTION_DISABLE_ADDRESS); }},
  };
}

PlatformConfig platformConfig(const BootScenario &s) {
  PlatformConfig c;
  c.interfacePresent = s.enginePresent;
  c.firmwareStatus = 0;
  // Steps at tick 0 give the value the platform starts with, and the last of them wins. Later
  // steps are left to the Assembly constructor: with value 1 at tick 0 and value 5 at tick 500,
  // the platform starts at 1 and the clock brings in the 5.
  for (const FirmwareStatusStep &step : s.firmwareStatus) {
    if (step.tick == 0) {
      c.firmwareStatus = step.value;
    }
  }
  c.auxFirmwareStatus = s.auxFirmwareStatus;
  c.blockBaseRegister = s.blockBaseRegister;
  c.chipsetControl = s.chipsetControl;
  c.functionDisable = s.functionDisable;
  c.timerConfig = s.timerConfig;
  c.hpetCounterStart = s.hpetCounter;
  c.hpetEnabled = s.hpetCounterRunning;
  c.descriptorPresent = s.descriptorPresent;
  c.descriptorSignature = s.descriptorSignature;
  c.accessCost = s.accessCost;
  // The trace has to be on: outcomeOf counts accesses in it, findSteps walks it, and each
  // installation stamp takes its size.
  c.trace = true;
  return c;
}

PeiConfig peiConfig(const BootScenario &s) {
  PeiConfig c;
  c.bootMode = s.bootMode;
  c.getBootModeStatus = s.getBootModeStatus;
  // The storage cases differ in how the lookup fails: NoPpi leaves out the variable PPI,
  // Unreadable keeps the variable but makes reads return EFI_DEVICE_ERROR, and Absent provides a
  // working PPI without the variable.
  c.installVariablePpi = s.setup.storage != SetupStorage::NoPpi;
  c.variableReadStatus = s.setup.storage == SetupStorage::Unreadable ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  if (s.setup.storage != SetupStorage::Absent) {
    std::vector<UINT8> data(s.setup.size, 0);
    // The size checks let a scenario supply a variable too short for either byte; the byte is then
    // left out instead of being written past the end. Bytes not set here stay zero.
    if (data.size() > SETUP_ENABLE_OFFSET) {
      data[SETUP_ENABLE_OFFSET] = s.setup.enable;
    }
    if (data.size() > SETUP_S3_POLICY_OFFSET) {
      data[SETUP_S3_POLICY_OFFSET] = s.setup.s3Policy;
    }
    c.variables.set(u"Setup", kSetupGuid, std::move(data), 0x7 /* NV, BS, RT */);
  }
  c.poolFailures = s.poolFailures;
  c.hobFailures = s.hobFailures;
  return c;
}

MachineConfig machineConfig(const BootScenario &s) {
  MachineConfig c;
  c.platform = platformConfig(s);
  c.engine = s.engine;
  c.faults = s.engineFaults;
  c.pei = peiConfig(s);
  c.hiddenFromIdentificationRead = s.interfaceFaults.hiddenFromIdentificationRead;
  return c;
}

/* The row of the entry's outcomes that a boot ended on, told apart by what
   reached the bus where two rows share a status. */
std::string outcomeOf(const BootResult &r, const Trace &trace) {
  // These three facts separate outcomes that share a status. EFI_NOT_READY, for instance, means a
  // failed interface initialization if the Base Address Register was written, and firmware that
  // never settled if it was not.
  const bool descriptorProbed = trace.count(DESCRIPTOR_CONTROL_ADDRESS, Rw::Write) > 0;
  const bool firmwarePolled = trace.count(FIRMWARE_STATUS_ADDRESS, Rw::Read) > 0;
  const bool barProgrammed = trace.count(INTERFACE_BAR_LOW_ADDRESS, Rw::Write) > 0;
  switch (r.status) {
  case EFI_SUCCESS:
    // A missing status HOB does not change the status the entry returns, so with the service
    // installed only the HOB tells these two rows apart.
    if (r.service) {
      return r.statusHob ? "every step succeeds" : "CreateHob fails";
    }
    if (r.setupReads == 0) {
      return "no read-only variable PPI found";
    }
    return descriptorProbed ? "firmware state not 1, 2 or 5"
                            : "\"Setup\" not readable, or its enable byte not 1";
  case EFI_UNSUPPORTED:
    return "ReadFlashDescriptor fails";
  case EFI_DEVICE_ERROR:
    return firmwarePolled ? "first GetFirmwareStatus fails" : "WaitFirmwareSettled: engine interface absent";
  case EFI_NOT_READY:
    return barProgrammed ? "InitializeInterface does not return EFI_SUCCESS"
                         : "WaitFirmwareSettled: bits 15:12 not clear by the deadline";
  case EFI_TIMEOUT:
    return "firmware state 1, and neither 2 nor 5 seen by the deadline";
  case EFI_OUT_OF_RESOURCES:
    return "AllocatePool fails";
  default:
    return "not an outcome of the entry";
  }
}

} // namespace

std::string_view statusName(EFI_STATUS status) {
  switch (status) {
  case EFI_SUCCESS:
    return "EFI_SUCCESS";
  case EFI_INVALID_PARAMETER:
    return "EFI_INVALID_PARAMETER";
  case EFI_UNSUPPORTED:
    return "EFI_UNSUPPORTED";
  case EFI_BAD_BUFFER_SIZE:
    return "EFI_BAD_BUFFER_SIZE";
  case EFI_BUFFER_TOO_SMALL:
    return "EFI_BUFFER_TOO_SMALL";
  case EFI_NOT_READY:
    return "EFI_NOT_READY";
  case EFI_DEVICE_ERROR:
    return "EFI_DEVICE_ERROR";
  case EFI_OUT_OF_RESOURCES:
    return "EFI_OUT_OF_RESOURCES";
  case EFI_NOT_FOUND:
    return "EFI_NOT_FOUND";
  case EFI_NO_RESPONSE:
    return "EFI_NO_RESPONSE";
  case EFI_TIMEOUT:
    return "EFI_TIMEOUT";
  default:
    return "status";
  }
}

// Folds a status into 32 bits whatever the width of EFI_STATUS, moving the error flag from the top
// bit to bit 31. On a 64-bit build EFI_NOT_READY, 0x8000000000000006, becomes 0x80000006;
// EFI_SUCCESS stays 0.
std::uint32_t statusCode32(EFI_STATUS status) {
  const std::uint32_t code = static_cast<std::uint32_t>(status) & 0x7FFFFFFFu;
  return EFI_ERROR(status) ? code | 0x80000000u : code;
}

/* ---- The assembled boot -------------------------------------------------- */

struct SimulatedBoot::Assembly {
  /* A notification that stamps an installation with the clock; the
     descriptor comes first, so the callback finds its watch from it. */
  struct Watch {
    EFI_PEI_NOTIFY_DESCRIPTOR descriptor;
    Assembly *assembly;
    const char *name;
  };

  // The clock callbacks and the watches keep a pointer to this object, so it must not move after
  // construction; SimulatedBoot holds it on the heap for that.
  Assembly(const BootScenario &s, EFI_PEIM_ENTRY_POINT e) : scenario(s), entry(e), machine(machineConfig(s)) {
    platform.auxFunction().setPresent(s.enginePresent);
    for (const FirmwareStatusStep &step : s.firmwareStatus) {
      if (step.tick != 0) {
        // Copied so that the callback owns its value: it fires during the boot, when the caller's
        // scenario may be gone.
        const std::uint32_t value = step.value;
        platform.clock().at(step.tick,
                            [this, value] { platform.engineInterface().setFirmwareStatus(value); });
      }
    }
    watches[0] = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   const_cast<EFI_GUID *>(&kServiceGuid), &Assembly::installed},
                  this,
                  "message service"};
    watches[1] = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   const_cast<EFI_GUID *>(&kStatusPpiGuid), &Assembly::installed},
                  this,
                  "status PPI"};
    // Registered before the dispatch, so that installations made by the entry reach the callback.
    for (Watch &w : watches) {
      (void)(*foundation.services())->NotifyPpi(foundation.services(), &w.descriptor);
    }
  }

  static EFI_STATUS EFIAPI installed(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *) {
    const Watch *watch = reinterpret_cast<const Watch *>(descriptor);
    Assembly &assembly = *watch->assembly;
    // The trace size is the number of accesses made before this installation. findSteps uses it to
    // place the installation among the accesses, which a tick alone could not do when several
    // events share one.
    assembly.stamps.push_back({{watch->name, *descriptor->Guid, assembly.platform.clock().now()},
                               assembly.platform.trace().size()});
    return EFI_SUCCESS;
  }

  void record();
  void findSteps(Trace::Mark end);

  BootScenario scenario;
  EFI_PEIM_ENTRY_POINT entry;
  SimulatedMachine machine;
  // The three references bind to parts of machine, so machine must stay declared before them:
  // members are initialized in order of declaration.
  Platform &platform = machine.platform;
  ScriptableEngine &engine = machine.engine;
  PeiFoundation &foundation = machine.foundation();
  Watch watches[2]{};
  struct Stamp : InstalledPpi {
    std::uint64_t accessesBefore;
  };
  std::vector<Stamp> stamps;
  bool booted = false;
  BootResult result;
};

// Runs after record, over the trace up to the given mark, and turns the first match of each probe
// into a step. It then merges in the installations and the return of the entry.
void SimulatedBoot::Assembly::findSteps(Trace::Mark end) {
  std::vector<StepProbe> probes = stepProbes();
  std::size_t left = probes.size();
  /* A probe looks at no tick: a pass of a loop that repeats the one before
     but for its ticks matches nothing new. */
  platform.trace().visitDistinct(end, [&](const Access &access, std::uint64_t index, bool again) {
    bool watched = false; /* a later pass of this access may match a probe not yet done */
    for (StepProbe &probe : probes) {
      // On its first pass an access is shown to every open probe. On a repeated pass only a probe
      // that looks at values, at this very register, can still find something new.
      const bool canMatch =
          !again ||
          (probe.valuesOf && (*probe.valuesOf == ANY_REGISTER || *probe.valuesOf == access.address));
      if (probe.done || !canMatch) {
        continue;
      }
      if (probe.match(access, platform)) {
        probe.done = true;
        --left;
        result.steps.push_back({probe.what, access.tick, index});
      } else {
        // Stays false on a first pass. On a repeated one, an open probe that could have matched
        // but did not keeps the access under watch.
        watched = watched || again;
      }
    }
    // With every step found, the rest of the trace need not be walked.
    if (left == 0) {
      return Trace::Visited::Stop;
    }
    // Drops a repeated access once no open probe depends on its value. In a FirmwareStatus polling
    // loop the reads stay watched until both the settled and the usable step are found, and can be
    // skipped from then on.
    return again && !watched ? Trace::Visited::NotAgain : Trace::Visited::Next;
  });
  std::vector<BootStep> installations;
  for (const Stamp &stamp : stamps) {
    installations.push_back({stamp.name + " installed", stamp.tick, stamp.accessesBefore});
  }
  // Installations go in front because the stable sort below keeps the order of equal keys. An
  // installation with 120 accesses before it and the access of index 120 both carry 120, and the
  // installation must come first. The return of the entry is appended last for the same reason.
  result.steps.insert(result.steps.begin(), installations.begin(), installations.end());
  result.steps.push_back({"entry returned", result.endTick, end.index});
  /* An installation makes no access: it comes before the access that has as
     many accesses before it. */
  std::ranges::stable_sort(
      result.steps, [](const BootStep &a, const BootStep &b) { return a.accessesBefore < b.accessesBefore; });
}

// Must run after the dispatch and after endTick is set. The outcome is worked out last, since
// outcomeOf reads the service, HOB and Setup read fields filled in above it.
void SimulatedBoot::Assembly::record() {
  for (const PpiInstallation &installation : foundation.installations()) {
    // An installation that no watch stamped keeps its formatted GUID as the name and tick 0.
    InstalledPpi ppi{formatGuid(installation.guid), installation.guid, 0};
    for (const InstalledPpi &stamp : stamps) {
      // If a GUID was stamped more than once, the last stamp gives the name and the tick.
      if (sameGuid(stamp.guid, installation.guid)) {
        ppi.name = stamp.name;
        ppi.tick = stamp.tick;
      }
    }
    result.installed.push_back(ppi);
  }
  result.service = foundation.findPpi(kServiceGuid) != nullptr;
  if (const EFI_HOB_GUID_TYPE *hob = foundation.findGuidHob(kStatusHobGuid)) {
    const auto bytes = PeiFoundation::bytes(&hob->Header);
    // Copies the bytes, so the result does not point into the foundation's HOB list.
    result.statusHob.emplace(bytes.begin(), bytes.end());
  }
  if (const EFI_PEI_PPI_DESCRIPTOR *status = foundation.findPpi(kStatusPpiGuid)) {
    result.statusByte = *static_cast<const UINT8 *>(status->Ppi);
  }

  HardwareState &hw = result.hardware;
  // These values come from the models' own accessors, not from reads on the bus.
  hw.chipsetControl = platform.chipsetControl().value();
  hw.descriptorControl = platform.chipset().descriptorControl();
  hw.barLow = platform.engineInterface().barLow();
  hw.barHigh = platform.engineInterface().barHigh();
  hw.command = platform.engineInterface().command();
  hw.configA0 = platform.engineInterface().configA0();
  hw.functionDisable = platform.chipset().functionDisable();
  hw.timerConfig = platform.chipset().timerConfig();
  hw.hpetEnabled = platform.hpet().enabled();
  hw.hpetCounter = platform.hpet().counter();
  hw.firmwareStatus = platform.engineInterface().firmwareStatus();

  result.accesses = platform.bus().accessCount();
  result.unmapped = platform.bus().unmappedCount();
  result.setupReads = foundation.variableReads().size();
  result.poolAllocations = foundation.allocations().size();
  result.outcome = outcomeOf(result, platform.trace());
}

SimulatedBoot::SimulatedBoot(const BootScenario &scenario, EFI_PEIM_ENTRY_POINT entry)
    : assembly_(std::make_unique<Assembly>(scenario, entry)) {}

// Defined here, where Assembly is a complete type, because destroying the unique_ptr needs its
// full definition.
SimulatedBoot::~SimulatedBoot() = default;

// Boots once; each later call returns the stored result without dispatching the entry again.
const BootResult &SimulatedBoot::run() {
  Assembly &p = *assembly_;
  if (p.booted) {
    return p.result;
  }
  p.booted = true;
  {
    // The bus is active only inside this block, so it is released before the results are
    // collected.
    ActiveBus scope(p.platform.bus());
    p.result.status = p.foundation.dispatch(p.entry);
  }
  p.result.endTick = p.platform.clock().now();
  p.record();
  p.findSteps(p.platform.trace().mark());
  return p.result;
}

// Runs code on the same platform and returns only what it added: if the access count goes from
// 1200 to 1215, the cost is 15 accesses. The result stored by run is not updated.
SimulatedBoot::Cost SimulatedBoot::measure(const std::function<void(CONST EFI_PEI_SERVICES **)> &code) {
  Assembly &p = *assembly_;
  const std::uint64_t accesses = p.platform.bus().accessCount();
  const std::uint64_t tick = p.platform.clock().now();
  {
    ActiveBus scope(p.platform.bus());
    code(p.foundation.services());
  }
  return {p.platform.bus().accessCount() - accesses, p.platform.clock().now() - tick};
}

void SimulatedBoot::printTrace(std::ostream &out) const {
  assembly_->platform.trace().print(out);
}

// This reference and the two below point into the assembly, so they are valid only as long as the
// SimulatedBoot lives.
Platform &SimulatedBoot::platform() {
  return assembly_->platform;
}
PeiFoundation &SimulatedBoot::foundation() {
  return assembly_->foundation;
}
ScriptableEngine &SimulatedBoot::engine() {
  return assembly_->engine;
}

} // namespace sim
