/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The simulated platform: virtual clock, bus, access trace and every register
  model the firmware reaches, assembled from one configuration. Tests read the
  hardware state left behind through the model accessors and schedule changes
  on the clock (`platform.clock().at(T, ...)`).

  Decode order on the bus: HPET, ChipsetControl, chipset block, engine
  interface memory registers, PCI configuration window.

  The firmware reaches the platform through the Mmio functions once its bus
  is active: `sim::ActiveBus scope(platform.bus());`.
**/
#pragma once

#include "Bus.h"
#include "ChipsetBlock.h"
#include "Hpet.h"
#include "InterfaceRegisters.h"
#include "PciConfigSpace.h"
#include "Trace.h"
#include "VirtualClock.h"

#include <cstdint>
#include <map>
#include <optional>

namespace sim {

struct PlatformConfig {
  /* Engine interface function 0:22.0. */
  bool interfacePresent = true;
  std::uint32_t identification = 0x7E405EA1;
  std::uint16_t command = 0;
  BarType barType = BarType::Memory32;
  std::uint32_t barAddress = 0; /* bits 31:4 of the BAR low dword */
  std::uint32_t barHigh = 0;
  std::uint32_t firmwareStatus = 0;
  /* Auxiliary function 0:22.1. */
  std::uint32_t auxFirmwareStatus = 0;
  /* Chipset bridge 0:31.0 and the chipset block. */
  std::uint32_t blockBaseRegister = 0xFED1C001;
  std::uint32_t chipsetControl = 0;
  std::uint32_t functionDisable = 0;
  std::uint32_t timerConfig = 0;
  /* HPET main counter. */
  std::uint64_t hpetCounterStart = 0;
  bool hpetEnabled = false;
  /* Flash descriptor. */
  bool descriptorPresent = true;
  std::uint32_t descriptorSignature = FlashDescriptor::SIGNATURE;
  std::map<std::uint32_t, std::uint32_t> descriptorData{}; /* by FlashDescriptor::selector */
  /* Bus and trace. */
  std::uint64_t accessCost = Bus::DEFAULT_ACCESS_COST;
  bool trace = true;
};

class Platform {
public:
  using Config = PlatformConfig;

  explicit Platform(const Config &config = {});
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  VirtualClock &clock() { return clock_; }
  Bus &bus() { return bus_; }
  Trace &trace() { return trace_; }

  EngineInterfaceFunction &engineInterface() { return engineInterface_; }
  AuxStatusFunction &auxFunction() { return aux_; }
  BridgeFunction &bridge() { return bridge_; }
  PciConfigSpace &pciConfig() { return pci_; }
  ChipsetBlock &chipset() { return chipset_; }
  ChipsetControl &chipsetControl() { return chipsetControl_; }
  FlashDescriptor &descriptor() { return descriptor_; }
  Hpet &hpet() { return hpet_; }
  /* The stand-in memory registers (whether or not they are on the bus). */
  InterfaceRegisters &interfaceRegisters() { return interfaceRegisters_; }

  /* Where the engine interface's memory registers are decoded now. */
  std::optional<std::uint64_t> interfaceMemoryBase() const { return engineInterface_.memoryBase(); }
  /* Puts another model of the memory registers on the bus in place of the
     one there now (the stand-in at first). Its window must be where the
     engine interface function puts the memory registers, as
     interfaceMemoryBase() gives it: the bus trusts it to move only with
     that function's state. */
  void attachInterfaceRegisters(Device &device);

private:
  VirtualClock clock_;
  Trace trace_;
  Bus bus_;
  EngineInterfaceFunction engineInterface_;
  AuxStatusFunction aux_;
  BridgeFunction bridge_;
  PciConfigSpace pci_;
  FlashDescriptor descriptor_;
  ChipsetBlock chipset_;
  ChipsetControl chipsetControl_;
  Hpet hpet_;
  InterfaceRegisters interfaceRegisters_;
  Device *interfaceDevice_;
};

} // namespace sim
