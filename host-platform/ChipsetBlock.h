/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The chipset register block: TimerConfig, FunctionDisable and the flash
  descriptor observation registers at the fixed block base 0xFED1C000, and
  ChipsetControl at the base that BlockBaseRegister (0:31.0, offset 0xF0)
  gives, bits 3:0 dropped, + 0x3310.

  Where the models had to guess:
  - The block answers at 0xFED1C000 whatever BlockBaseRegister holds (the
    firmware reaches its registers at that constant); only ChipsetControl
    follows BlockBaseRegister. Offsets of the block that are not modelled,
    ChipsetControl's offset included when it lives elsewhere, are outside
    the map.
  - TimerConfig: bits 7 and 1:0 are writable; the other bits keep the value
    the test gave them (read-only to the firmware).
  - ChipsetControl and FunctionDisable keep every bit written.
  - DescriptorControl keeps every bit written and reads back as written.
    DescriptorData shows the descriptor dword that the section (bits 19:12)
    and index (bits 9:2) of DescriptorControl select: the signature at
    section 0, index 0 when the descriptor is present, the test's data
    elsewhere, all ones (erased flash) for anything not given, and all ones
    everywhere when no descriptor is present.
**/
#pragma once

#include "RegisterTable.h"
#include "PciConfigSpace.h"

#include <cstdint>
#include <map>
#include <span>

namespace sim {

class FlashDescriptor {
public:
  static constexpr std::uint32_t SIGNATURE = 0x0FF0A55A;

  static constexpr std::uint32_t selector(std::uint8_t section, std::uint8_t index) {
    return (std::uint32_t{section} << 12) | (std::uint32_t{index} << 2);
  }

  bool present = true;
  std::uint32_t signature = SIGNATURE;
  std::map<std::uint32_t, std::uint32_t> data; /* by selector(section, index) */

  /* The dword a DescriptorControl value selects. */
  std::uint32_t read(std::uint32_t control) const;
};

/* A decode source: the HPET follows TimerConfig. */
class ChipsetBlock final : public RegisterTable<ChipsetBlock>, public DecodeSource {
public:
  static constexpr std::uint64_t BASE = 0xFED1C000;
  static constexpr std::uint64_t SIZE = 0x4000;

  /* Out of line with the register handlers, so that the accesses the bus
     makes reach them without a further call. */
  ChipsetBlock(FlashDescriptor &descriptor, std::uint32_t timerConfig, std::uint32_t functionDisable = 0);

  std::uint32_t timerConfig() const { return timerConfig_; }
  void setTimerConfig(std::uint32_t value) {
    timerConfig_ = value;
    notifyFollowers();
  }
  std::uint32_t functionDisable() const { return functionDisable_; }
  void setFunctionDisable(std::uint32_t value) { functionDisable_ = value; }
  std::uint32_t descriptorControl() const { return descriptorControl_; }

  std::optional<Window> window() const override { return Window{BASE, SIZE}; }
  bool reportsWindowMoves() const override { return true; }

  static std::span<const RegisterRow<ChipsetBlock>> registers();

private:
  static const RegisterRow<ChipsetBlock> REGISTERS[];

  FlashDescriptor &descriptor_;
  Kept<std::uint32_t> timerConfig_;
  Kept<std::uint32_t> functionDisable_;
  Kept<std::uint32_t> descriptorControl_ = 0;
};

/* ChipsetControl, decoded where BlockBaseRegister puts the block. Attach it
   ahead of ChipsetBlock so that it answers inside the fixed block too. */
class ChipsetControl final : public RegisterTable<ChipsetControl> {
public:
  static constexpr std::uint64_t OFFSET = 0x3310;

  ChipsetControl(const BridgeFunction &bridge, std::uint32_t value) : bridge_(bridge), value_(value) {
    bridge.addFollower(*this);
  }

  std::uint32_t value() const { return value_; }
  void setValue(std::uint32_t value) { value_ = value; }
  /* The address BlockBaseRegister gives it now. */
  std::uint64_t address() const { return (bridge_.blockBaseRegister() & ~std::uint64_t{0xF}) + OFFSET; }

  std::optional<Window> window() const override { return Window{address(), 4}; }

  static std::span<const RegisterRow<ChipsetControl>> registers();

private:
  static const RegisterRow<ChipsetControl> REGISTERS[];

  const BridgeFunction &bridge_;
  Kept<std::uint32_t> value_;
};

} // namespace sim
