/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The host backend of the register boundary: each Mmio call is exactly one
  access of the width named to the bus that the innermost ActiveBus scope made
  active. This is the only link-time seam between the module and the host.
**/
#include "Bus.h"

#include "RegisterAccess.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

Bus *gActiveBus = nullptr;

[[noreturn]] void noActiveBus(const char *function, UINTN address) {
  std::fprintf(stderr, "%s(0x%llX) called with no active simulated bus (create a sim::ActiveBus scope)\n",
               function, static_cast<unsigned long long>(address));
  std::abort();
}

Bus &activeBus(const char *function, UINTN address) {
  if (gActiveBus == nullptr) {
    noActiveBus(function, address);
  }
  return *gActiveBus;
}

} // namespace

ActiveBus::ActiveBus(Bus &bus) : previous_(gActiveBus) {
  gActiveBus = &bus;
}
ActiveBus::~ActiveBus() {
  gActiveBus = previous_;
}
Bus *ActiveBus::current() {
  return gActiveBus;
}

} // namespace sim

extern "C" {

UINT8 MmioRead8(UINTN Address) {
  return static_cast<UINT8>(sim::activeBus(__func__, Address).read(Address, sim::Width::Byte));
}

UINT16 MmioRead16(UINTN Address) {
  return static_cast<UINT16>(sim::activeBus(__func__, Address).read(Address, sim::Width::Word));
}

UINT32 MmioRead32(UINTN Address) {
  return sim::activeBus(__func__, Address).read(Address, sim::Width::Dword);
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  sim::activeBus(__func__, Address).write(Address, sim::Width::Byte, Value);
  return Value;
}

UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  sim::activeBus(__func__, Address).write(Address, sim::Width::Word, Value);
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  sim::activeBus(__func__, Address).write(Address, sim::Width::Dword, Value);
  return Value;
}

} // extern "C"
