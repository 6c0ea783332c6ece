/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Assembly of the simulated machine.
**/
#include "SimulatedMachine.h"

#include "RegisterMap.h"

namespace sim {

/* The PCI configuration window with a function that goes away during the
   boot: it forwards everything, and hides the engine interface from the
   given read of its identification dword on. */
class SimulatedMachine::HidingInterface : public Device {
public:
  HidingInterface(PciConfigSpace &inner, EngineInterfaceFunction &function, unsigned fromRead)
      : inner_(inner), function_(function), remaining_(fromRead) {}

  std::optional<Window> window() const override { return inner_.window(); }
  std::uint32_t read(std::uint64_t offset, Width width) override {
    if (offset == INTERFACE_IDENTIFICATION_ADDRESS - PciConfigSpace::BASE && remaining_ > 0 &&
        --remaining_ == 0) {
      function_.setPresent(false);
    }
    return inner_.read(offset, width);
  }
  void write(std::uint64_t offset, Width width, std::uint32_t value) override {
    inner_.write(offset, width, value);
  }
  std::string registerName(std::uint64_t offset, Width width) const override {
    return inner_.registerName(offset, width);
  }
  bool claims(std::uint64_t offset, Width width) const override { return inner_.claims(offset, width); }

private:
  PciConfigSpace &inner_;
  EngineInterfaceFunction &function_;
  unsigned remaining_;
};

SimulatedMachine::SimulatedMachine(MachineConfig config)
    : platform(config.platform),
      engine(
          platform.clock(), [this] { return platform.interfaceMemoryBase(); }, config.engine) {
  engine.faults() = config.faults;
  platform.attachInterfaceRegisters(engine);
  if (config.pei) {
    pei.emplace(std::move(*config.pei));
  }
  if (config.hiddenFromIdentificationRead) {
    hiding_ = std::make_unique<HidingInterface>(platform.pciConfig(), platform.engineInterface(),
                                                *config.hiddenFromIdentificationRead);
    platform.bus().replace(platform.pciConfig(), *hiding_);
  }
  if (config.active) {
    scope_.emplace(platform.bus());
  }
}

SimulatedMachine::~SimulatedMachine() = default;

} // namespace sim
