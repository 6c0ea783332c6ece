/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The chipset register block and the flash descriptor behind it.
**/
#include "ChipsetBlock.h"

namespace sim {

namespace {

constexpr std::uint64_t TIMER_CONFIG = 0x3404;
constexpr std::uint64_t FUNCTION_DISABLE = 0x3428;
constexpr std::uint64_t DESCRIPTOR_CONTROL = 0x38B0;
constexpr std::uint64_t DESCRIPTOR_DATA = 0x38B4;

constexpr std::uint32_t TIMER_CONFIG_WRITABLE = 0x83;

} // namespace

std::uint32_t FlashDescriptor::read(std::uint32_t control) const {
  if (!present) {
    return 0xFFFFFFFFu;
  }
  const std::uint32_t selected = control & (selector(0xFF, 0) | selector(0, 0xFF));
  if (selected == 0) {
    return signature;
  }
  const auto found = data.find(selected);
  return found != data.end() ? found->second : 0xFFFFFFFFu;
}

ChipsetBlock::ChipsetBlock(FlashDescriptor &descriptor, std::uint32_t timerConfig,
                           std::uint32_t functionDisable)
    : descriptor_(descriptor), timerConfig_(timerConfig), functionDisable_(functionDisable) {}

const char *ChipsetBlock::dwordName(std::uint64_t offset) const {
  switch (offset) {
  case TIMER_CONFIG:
    return "TimerConfig";
  case FUNCTION_DISABLE:
    return "FunctionDisable";
  case DESCRIPTOR_CONTROL:
    return "DescriptorControl";
  case DESCRIPTOR_DATA:
    return "DescriptorData";
  default:
    return nullptr;
  }
}

std::uint32_t ChipsetBlock::readDword(std::uint64_t offset) {
  switch (offset) {
  case TIMER_CONFIG:
    return timerConfig_;
  case FUNCTION_DISABLE:
    return functionDisable_;
  case DESCRIPTOR_CONTROL:
    return descriptorControl_;
  case DESCRIPTOR_DATA:
    return descriptor_.read(descriptorControl_);
  default:
    return 0xFFFFFFFFu;
  }
}

ReadShortcut ChipsetBlock::dwordShortcut(std::uint64_t offset) const {
  switch (offset) {
  case TIMER_CONFIG:
    return ReadShortcut::word(timerConfig_);
  case FUNCTION_DISABLE:
    return ReadShortcut::word(functionDisable_);
  case DESCRIPTOR_CONTROL:
    return ReadShortcut::word(descriptorControl_);
  default: /* DescriptorData follows the descriptor, which tests change at will */
    return {};
  }
}

void ChipsetBlock::writeDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
  case TIMER_CONFIG:
    setTimerConfig(merge(timerConfig_, value, lanes & TIMER_CONFIG_WRITABLE));
    break;
  case FUNCTION_DISABLE:
    functionDisable_ = merge(functionDisable_, value, lanes);
    break;
  case DESCRIPTOR_CONTROL:
    descriptorControl_ = merge(descriptorControl_, value, lanes);
    break;
  default: /* DescriptorData is read-only */
    break;
  }
}

} // namespace sim
