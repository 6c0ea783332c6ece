/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The four 32-bit memory registers of the engine interface, as every model of
  them lays them out: their offsets from the memory base and their names.
**/
#pragma once

#include <cstdint>

namespace sim::interface_layout {

constexpr std::uint64_t HOST_BUFFER_WINDOW = 0x0;
constexpr std::uint64_t HOST_CONTROL_STATUS = 0x4;
constexpr std::uint64_t ENGINE_BUFFER_WINDOW = 0x8;
constexpr std::uint64_t ENGINE_CONTROL_STATUS = 0xC;

/* The name of the register whose dword holds the offset, or nullptr beyond
   the four. */
constexpr const char *registerName(std::uint64_t offset) {
  switch (offset & ~std::uint64_t{3}) {
  case HOST_BUFFER_WINDOW:
    return "HostBufferWindow";
  case HOST_CONTROL_STATUS:
    return "HostControlStatus";
  case ENGINE_BUFFER_WINDOW:
    return "EngineBufferWindow";
  case ENGINE_CONTROL_STATUS:
    return "EngineControlStatus";
  default:
    return nullptr;
  }
}

} // namespace sim::interface_layout
