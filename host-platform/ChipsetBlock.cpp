/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The chipset register block and the flash descriptor behind it.
**/
#include "ChipsetBlock.h"

namespace sim {

namespace {

// A write from the bus can change only these bits: writing 0xFFFFFFFF over 0 leaves 0x83.
constexpr std::uint32_t TIMER_CONFIG_WRITABLE = 0x83;

} // namespace

/* DescriptorData follows the descriptor, which tests change at will: the
   model reads it every time. */
const RegisterRow<ChipsetBlock> ChipsetBlock::REGISTERS[] = {
    {0x3404, 4, "TimerConfig", RegisterRead<ChipsetBlock>::field(&ChipsetBlock::timerConfig_),
     RegisterWrite<ChipsetBlock>::through([](ChipsetBlock &c, std::uint32_t value, std::uint32_t lanes) {
       // The setter also notifies the devices that follow this value; a plain assignment would
       // leave buses with stale decodes. Lanes of 0xFF00 mask to 0, so the old value is stored
       // again.
       c.setTimerConfig(mergeLanes(c.timerConfig_, value, lanes & TIMER_CONFIG_WRITABLE));
     })},
    {0x3428, 4, "FunctionDisable", RegisterRead<ChipsetBlock>::field(&ChipsetBlock::functionDisable_),
     RegisterWrite<ChipsetBlock>::keep(&ChipsetBlock::functionDisable_)},
    {0x38B0, 4, "DescriptorControl", RegisterRead<ChipsetBlock>::field(&ChipsetBlock::descriptorControl_),
     RegisterWrite<ChipsetBlock>::keep(&ChipsetBlock::descriptorControl_)},
    {0x38B4, 4, "DescriptorData", RegisterRead<ChipsetBlock>::through([](ChipsetBlock &c) {
       return c.descriptor_.read(c.descriptorControl_);
     }),
     RegisterWrite<ChipsetBlock>::ignore()},
};

std::span<const RegisterRow<ChipsetBlock>> ChipsetBlock::registers() {
  return REGISTERS;
}

// The offset is 0 because window() starts at the register itself: a base of 0xFED1C001 puts it at
// 0xFED1F310.
const RegisterRow<ChipsetControl> ChipsetControl::REGISTERS[] = {
    {0, 4, "ChipsetControl", RegisterRead<ChipsetControl>::field(&ChipsetControl::value_),
     RegisterWrite<ChipsetControl>::keep(&ChipsetControl::value_)},
};

std::span<const RegisterRow<ChipsetControl>> ChipsetControl::registers() {
  return REGISTERS;
}

std::uint32_t FlashDescriptor::read(std::uint32_t control) const {
  if (!present) {
    return 0xFFFFFFFFu;
  }
  // The mask is 0xFF3FC, so stray bits cannot spoil the map key: 0x1007 becomes 0x1004, which is
  // selector(1, 1).
  const std::uint32_t selected = control & (selector(0xFF, 0) | selector(0, 0xFF));
  // Tested before the map, so an entry stored in data under key 0 is never returned.
  if (selected == 0) {
    return signature;
  }
  const auto found = data.find(selected);
  return found != data.end() ? found->second : 0xFFFFFFFFu;
}

// The descriptor is held by reference and must outlive the block. The initial timerConfig is
// stored whole, without the write mask.
ChipsetBlock::ChipsetBlock(FlashDescriptor &descriptor, std::uint32_t timerConfig,
                           std::uint32_t functionDisable)
    : descriptor_(descriptor), timerConfig_(timerConfig), functionDisable_(functionDisable) {}

} // namespace sim
