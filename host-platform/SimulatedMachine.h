/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The simulated machine, assembled once for every user (the simulated boots,
  the tests' fixtures, the fuzz harness, exchange-costs): the platform, the
  scriptable engine behind the interface's memory registers, a PEI
  Foundation when the machine boots PEI modules, and the interface's
  faults of the PCI function.

  The machine is not active on its own: the Mmio functions reach it inside
  `ActiveBus scope(machine.platform.bus())`, or for the machine's whole life
  with `active = true`.
**/
#pragma once

#include "Bus.h"
#include "PeiFoundation.h"
#include "Platform.h"
#include "ScriptableEngine.h"

#include <memory>
#include <optional>

namespace sim {

struct MachineConfig {
  PlatformConfig platform;
  EngineConfig engine;
  EngineFaults faults;
  /* A PEI Foundation of the machine's own; none for a machine that only
     runs the message service. */
  std::optional<PeiConfig> pei;
  /* The engine interface function is hidden during the boot: from this read
     of its identification dword on (1 = the first), it answers all ones. */
  std::optional<unsigned> hiddenFromIdentificationRead;
  /* The machine's bus is the active one from its construction to its end. */
  bool active = false;
};

class SimulatedMachine {
public:
  explicit SimulatedMachine(MachineConfig config);
  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine &) = delete;
  SimulatedMachine &operator=(const SimulatedMachine &) = delete;

  /* The foundation; only for a machine configured with one. */
  PeiFoundation &foundation() { return *pei; }

  Platform platform;
  ScriptableEngine engine;
  std::optional<PeiFoundation> pei;

private:
  class HidingInterface;
  std::unique_ptr<HidingInterface> hiding_;
  std::optional<ActiveBus> scope_;
};

} // namespace sim
