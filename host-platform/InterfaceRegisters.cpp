/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The stand-in engine interface memory registers.
**/
#include "InterfaceRegisters.h"

#include "InterfaceLayout.h"

namespace sim {

using namespace interface_layout;

const char *InterfaceRegisters::dwordName(std::uint64_t offset) const {
  return interface_layout::registerName(offset);
}

ReadShortcut InterfaceRegisters::dwordShortcut(std::uint64_t offset) const {
  switch (offset) {
  case HOST_CONTROL_STATUS:
    return ReadShortcut::word(hostControlStatus);
  case ENGINE_CONTROL_STATUS:
    return ReadShortcut::word(engineControlStatus);
  default: /* a read of EngineBufferWindow takes a value */
    return {};
  }
}

std::uint32_t InterfaceRegisters::readDword(std::uint64_t offset) {
  switch (offset) {
  case HOST_CONTROL_STATUS:
    return hostControlStatus;
  case ENGINE_BUFFER_WINDOW: {
    if (engineBuffer.empty()) {
      return 0;
    }
    const std::uint32_t value = engineBuffer.front();
    engineBuffer.pop_front();
    return value;
  }
  case ENGINE_CONTROL_STATUS:
    return engineControlStatus;
  default: /* HostBufferWindow is write-only */
    return 0;
  }
}

void InterfaceRegisters::writeDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
  case HOST_BUFFER_WINDOW:
    hostWrites_.push_back(value);
    break;
  case HOST_CONTROL_STATUS:
    hostControlStatus = merge(hostControlStatus, value, lanes);
    break;
  case ENGINE_CONTROL_STATUS:
    ++engineControlStatusWrites_;
    break;
  default: /* EngineBufferWindow is read-only */
    break;
  }
}

} // namespace sim
