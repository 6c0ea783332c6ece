/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Assembly of the simulated platform.
**/
#include "Platform.h"

namespace sim {

namespace {

// Copies field by field, so a setting added to both configs stays at the function's default until
// it is also assigned here.
EngineInterfaceFunction::Config interfaceConfig(const PlatformConfig &config) {
  EngineInterfaceFunction::Config result;
  result.present = config.interfacePresent;
  result.identification = config.identification;
  result.command = config.command;
  result.barType = config.barType;
  result.barAddress = config.barAddress;
  result.barHigh = config.barHigh;
  result.firmwareStatus = config.firmwareStatus;
  return result;
}

} // namespace

// Members are built in the order Platform.h declares them: the clock and trace precede the bus,
// and the descriptor precedes the chipset block that takes it. The lambda asks the engine
// interface function for its base on each call, so the window follows that function's current
// state.
Platform::Platform(const Config &config)
    : bus_(clock_, &trace_), engineInterface_(interfaceConfig(config)), aux_(config.auxFirmwareStatus),
      bridge_(config.blockBaseRegister),
      pci_(engineInterface_, aux_, bridge_), descriptor_{config.descriptorPresent, config.descriptorSignature,
                                                         config.descriptorData},
      chipset_(descriptor_, config.timerConfig, config.functionDisable),
      chipsetControl_(bridge_, config.chipsetControl),
      hpet_(clock_, chipset_, config.hpetCounterStart, config.hpetEnabled),
      interfaceRegisters_([this] { return interfaceMemoryBase(); }), interfaceDevice_(&interfaceRegisters_) {
  engineInterface_.addFollower(interfaceRegisters_);
  trace_.setEnabled(config.trace);
  bus_.setAccessCost(config.accessCost);
  // Attached in the decode order that Platform.h documents; keep the two in step.
  bus_.attach(hpet_);
  bus_.attach(chipsetControl_);
  bus_.attach(chipset_);
  bus_.attach(interfaceRegisters_);
  bus_.attach(pci_);
}

// The device is kept by pointer and dereferenced at the next swap, so it must outlive its place
// here. interfaceDevice_ changes last because the earlier steps need it to name the outgoing
// model.
void Platform::attachInterfaceRegisters(Device &device) {
  bus_.replace(*interfaceDevice_, device);
  engineInterface_.removeFollower(*interfaceDevice_);
  engineInterface_.addFollower(device);
  interfaceDevice_ = &device;
}

} // namespace sim
