/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A plain stand-in for the engine interface's four memory registers, decoded
  at the memory base that the engine interface function gives (BAR with bits
  3:0 cleared, while memory space is enabled). It has no engine behind it:
  tests set the register values, and the engine model replaces it on the bus
  when a test needs an engine that answers.

  Where the model had to guess:
  - HostControlStatus keeps every bit written; EngineControlStatus ignores
    writes (the firmware never writes it) but counts them.
  - A write to HostBufferWindow is kept in `hostWrites()`; a read of
    EngineBufferWindow takes the next value queued by the test, or 0 once the
    queue is empty. Neither moves a buffer pointer.
**/
#pragma once

#include "RegisterTable.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim {

class InterfaceRegisters final : public RegisterTable<InterfaceRegisters> {
public:
  static constexpr std::uint64_t SIZE = 0x10;

  explicit InterfaceRegisters(std::function<std::optional<std::uint64_t>()> base) : base_(std::move(base)) {}

  Kept<std::uint32_t> hostControlStatus = 0;
  Kept<std::uint32_t> engineControlStatus = 0;
  std::deque<std::uint32_t> engineBuffer; /* next values of EngineBufferWindow */

  const std::vector<std::uint32_t> &hostWrites() const { return hostWrites_; }
  std::uint64_t engineControlStatusWrites() const { return engineControlStatusWrites_; }

  std::optional<Window> window() const override {
    const std::optional<std::uint64_t> base = base_();
    if (!base) {
      return std::nullopt;
    }
    return Window{*base, SIZE};
  }

  static std::span<const RegisterRow<InterfaceRegisters>> registers();

private:
  static const RegisterRow<InterfaceRegisters> REGISTERS[];

  std::function<std::optional<std::uint64_t>()> base_;
  std::vector<std::uint32_t> hostWrites_;
  std::uint64_t engineControlStatusWrites_ = 0;
};

} // namespace sim
