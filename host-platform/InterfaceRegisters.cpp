/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The stand-in engine interface memory registers.
**/
#include "InterfaceRegisters.h"

#include "InterfaceLayout.h"

namespace sim {

using namespace interface_layout;

namespace {

using InterfaceRead = RegisterRead<InterfaceRegisters>;
using InterfaceWrite = RegisterWrite<InterfaceRegisters>;

} // namespace

/* HostBufferWindow is write-only and reads 0; EngineBufferWindow is
   read-only, and each read takes a value. */
const RegisterRow<InterfaceRegisters> InterfaceRegisters::REGISTERS[] = {
    {HOST_BUFFER_WINDOW, 4, interface_layout::registerName(HOST_BUFFER_WINDOW), InterfaceRead::zero(),
     InterfaceWrite::through(
         [](InterfaceRegisters &r, std::uint32_t value, std::uint32_t) { r.hostWrites_.push_back(value); })},
    {HOST_CONTROL_STATUS, 4, interface_layout::registerName(HOST_CONTROL_STATUS),
     InterfaceRead::field(&InterfaceRegisters::hostControlStatus),
     InterfaceWrite::keep(&InterfaceRegisters::hostControlStatus)},
    {ENGINE_BUFFER_WINDOW, 4, interface_layout::registerName(ENGINE_BUFFER_WINDOW),
     InterfaceRead::through([](InterfaceRegisters &r) {
       // The queue is checked first because front() and pop_front() on an empty deque are
       // undefined. The 0 given instead looks the same to the reader as a queued 0.
       if (r.engineBuffer.empty()) {
         return std::uint32_t{0};
       }
       // The value is copied out before pop_front() destroys the element it refers to. A read
       // therefore changes state: with 5 and 7 queued, three reads give 5, 7 and 0, so an extra
       // read loses a value.
       const std::uint32_t value = r.engineBuffer.front();
       r.engineBuffer.pop_front();
       return value;
     }),
     InterfaceWrite::ignore()},
    {ENGINE_CONTROL_STATUS, 4, interface_layout::registerName(ENGINE_CONTROL_STATUS),
     InterfaceRead::field(&InterfaceRegisters::engineControlStatus),
     InterfaceWrite::through(
         [](InterfaceRegisters &r, std::uint32_t, std::uint32_t) { ++r.engineControlStatusWrites_; })},
};

// The rows have static storage and are shared by every instance, so the span stays valid whatever
// happens to the object; the state lives in the object that each row's handler is given.
std::span<const RegisterRow<InterfaceRegisters>> InterfaceRegisters::registers() {
  return REGISTERS;
}

} // namespace sim
