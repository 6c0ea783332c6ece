/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The host backend of the register boundary: each Mmio call is exactly one
  access of the width named to the bus that the innermost ActiveBus scope made
  active. This is the only link-time seam between the module and the host.
**/
#include "Bus.h"

#include "RegisterAccess.h"

namespace sim {

namespace {

/* The bus reached while no scope is open: it has no devices and aborts the
   program with a message at the first access, so an Mmio call asks nothing
   before it goes to the bus. */
struct RefusingBus {
  RefusingBus() { bus.refuseAccesses(); }
  VirtualClock clock;
  Bus bus{clock};
};
RefusingBus gNoBus;

Bus *gActiveBus = &gNoBus.bus;

} // namespace

ActiveBus::ActiveBus(Bus &bus) : previous_(gActiveBus) {
  gActiveBus = &bus;
}
ActiveBus::~ActiveBus() {
  gActiveBus = previous_;
}
Bus *ActiveBus::current() {
  return gActiveBus == &gNoBus.bus ? nullptr : gActiveBus;
}

} // namespace sim

extern "C" {

UINT8 MmioRead8(UINTN Address) {
  return sim::gActiveBus->read<sim::Width::Byte>(Address);
}

UINT16 MmioRead16(UINTN Address) {
  return sim::gActiveBus->read<sim::Width::Word>(Address);
}

UINT32 MmioRead32(UINTN Address) {
  return sim::gActiveBus->read<sim::Width::Dword>(Address);
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  sim::gActiveBus->write<sim::Width::Byte>(Address, Value);
  return Value;
}

UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  sim::gActiveBus->write<sim::Width::Word>(Address, Value);
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  sim::gActiveBus->write<sim::Width::Dword>(Address, Value);
  return Value;
}

} // extern "C"
