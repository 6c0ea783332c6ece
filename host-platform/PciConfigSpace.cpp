/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The configuration window and its three function models.
**/
#include "PciConfigSpace.h"

namespace sim {

namespace {

constexpr std::uint32_t IDENTIFICATION = 0x00;
constexpr std::uint32_t COMMAND_STATUS = 0x04;
constexpr std::uint32_t BAR_LOW = 0x10;
constexpr std::uint32_t BAR_HIGH = 0x14;
constexpr std::uint32_t FIRMWARE_STATUS = 0x40;
constexpr std::uint32_t CONFIG_A0 = 0xA0;
constexpr std::uint32_t BLOCK_BASE = 0xF0;

constexpr std::uint16_t COMMAND_MEMORY_SPACE = 0x0002;

/* What every register of an absent function reads. */
constexpr std::uint32_t ALL_ONES = 0xFFFFFFFFu;

} // namespace

EngineInterfaceFunction::EngineInterfaceFunction(const Config &config)
    : PciFunction(config.present, config.identification), command_(config.command), barType_(config.barType),
      barLow_(0), barHigh_(config.barType == BarType::Memory64 ? config.barHigh : 0),
      firmwareStatus_(config.firmwareStatus), configA0_(config.configA0) {
  setBarAddress(config.barAddress);
}

std::optional<std::uint64_t> EngineInterfaceFunction::memoryBase() const {
  if (!present() || (command_ & COMMAND_MEMORY_SPACE) == 0 || barLow_ == 0xFFFFFFFFu) {
    return std::nullopt;
  }
  std::uint64_t base = barLow_ & ~0xFu;
  if ((barLow_ & 0x6u) == 0x4u) {
    base |= std::uint64_t{barHigh_} << 32;
  }
  if (base == 0) {
    return std::nullopt;
  }
  return base;
}

const char *EngineInterfaceFunction::dwordName(std::uint32_t offset) const {
  switch (offset) {
  case IDENTIFICATION:
    return "Identification";
  case COMMAND_STATUS:
    return "Command";
  case BAR_LOW:
    return "BarLow";
  case BAR_HIGH:
    return "BarHigh";
  case FIRMWARE_STATUS:
    return "FirmwareStatus";
  case CONFIG_A0:
    return "ConfigA0";
  default:
    return nullptr;
  }
}

std::uint32_t EngineInterfaceFunction::readDword(std::uint32_t offset) {
  switch (offset) {
  case IDENTIFICATION:
    return identification();
  case COMMAND_STATUS:
    return command_; /* Status (bits 31:16) reads 0 */
  case BAR_LOW:
    return barLow_;
  case BAR_HIGH:
    return barHigh_;
  case FIRMWARE_STATUS:
    return firmwareStatus_;
  case CONFIG_A0:
    return configA0_;
  default:
    return 0xFFFFFFFFu;
  }
}

ReadShortcut EngineInterfaceFunction::dwordShortcut(std::uint32_t offset) const {
  switch (offset) {
  case BAR_LOW:
    return ReadShortcut::word(barLow_);
  case BAR_HIGH:
    return ReadShortcut::word(barHigh_);
  case FIRMWARE_STATUS:
    return ReadShortcut::word(firmwareStatus_);
  default: /* Command and ConfigA0 are narrower than their dwords */
    return PciFunction::dwordShortcut(offset);
  }
}

void EngineInterfaceFunction::writeDword(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  switch (offset) {
  case COMMAND_STATUS:
    command_ = static_cast<std::uint16_t>(mergeLanes(command_, value, lanes & 0xFFFFu));
    notifyFollowers();
    break;
  case BAR_LOW:
    /* bits 3:0 are the read-only type */
    barLow_ = mergeLanes(barLow_, value, lanes & ~0xFu);
    notifyFollowers();
    break;
  case BAR_HIGH:
    if (barType_ == BarType::Memory64) {
      barHigh_ = mergeLanes(barHigh_, value, lanes);
      notifyFollowers();
    }
    break;
  case CONFIG_A0:
    configA0_ = static_cast<std::uint8_t>(mergeLanes(configA0_, value, lanes & 0xFFu));
    break;
  default: /* identification and FirmwareStatus are read-only */
    break;
  }
}

const char *AuxStatusFunction::dwordName(std::uint32_t offset) const {
  switch (offset) {
  case IDENTIFICATION:
    return "AuxIdentification";
  case FIRMWARE_STATUS:
    return "AuxFirmwareStatus";
  default:
    return nullptr;
  }
}

std::uint32_t AuxStatusFunction::readDword(std::uint32_t offset) {
  return offset == IDENTIFICATION ? identification() : auxFirmwareStatus_;
}

ReadShortcut AuxStatusFunction::dwordShortcut(std::uint32_t offset) const {
  return offset == FIRMWARE_STATUS ? ReadShortcut::word(auxFirmwareStatus_)
                                   : PciFunction::dwordShortcut(offset);
}

const char *BridgeFunction::dwordName(std::uint32_t offset) const {
  switch (offset) {
  case IDENTIFICATION:
    return "BridgeIdentification";
  case BLOCK_BASE:
    return "BlockBaseRegister";
  default:
    return nullptr;
  }
}

std::uint32_t BridgeFunction::readDword(std::uint32_t offset) {
  return offset == IDENTIFICATION ? identification() : blockBaseRegister_;
}

ReadShortcut BridgeFunction::dwordShortcut(std::uint32_t offset) const {
  return offset == BLOCK_BASE ? ReadShortcut::word(blockBaseRegister_) : PciFunction::dwordShortcut(offset);
}

PciFunction *PciConfigSpace::functionAt(std::uint64_t offset) const {
  const auto index = static_cast<std::uint32_t>(offset >> 12);
  for (const Slot &slot : functions_) {
    if (slot.index == index) {
      return slot.function;
    }
  }
  return nullptr;
}

const char *PciConfigSpace::dwordName(std::uint64_t offset) const {
  const PciFunction *function = functionAt(offset);
  return function != nullptr ? function->dwordName(static_cast<std::uint32_t>(offset & 0xFFC)) : nullptr;
}

std::string PciConfigSpace::registerName(std::uint64_t offset, Width width) const {
  /* The Command register is 16 bits wide and the Status register sits above it. */
  if (functionAt(offset) == functions_[0].function && (offset & 0xFFC) == COMMAND_STATUS) {
    if (width == Width::Word) {
      return (offset & 2) != 0 ? "Status" : "Command";
    }
    if (width == Width::Byte) {
      return (offset & 2) != 0 ? "Status[" + std::to_string(offset & 1) + "]"
                               : "Command[" + std::to_string(offset & 1) + "]";
    }
    return "Command+Status";
  }
  if (functionAt(offset) == functions_[0].function && (offset & 0xFFF) == CONFIG_A0 && width == Width::Byte) {
    return "ConfigA0";
  }
  return DwordDevice<PciConfigSpace>::registerName(offset, width);
}

ReadShortcut PciConfigSpace::dwordShortcut(std::uint64_t offset) const {
  const PciFunction *function = functionAt(offset);
  if (function == nullptr || !function->present()) {
    static constexpr std::uint32_t ABSENT = ALL_ONES;
    return ReadShortcut::word(ABSENT);
  }
  return function->dwordShortcut(static_cast<std::uint32_t>(offset & 0xFFC));
}

std::uint32_t PciConfigSpace::readDword(std::uint64_t offset) {
  PciFunction *function = functionAt(offset);
  if (function == nullptr || !function->present()) {
    return ALL_ONES;
  }
  return function->readDword(static_cast<std::uint32_t>(offset & 0xFFC));
}

void PciConfigSpace::writeDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes) {
  PciFunction *function = functionAt(offset);
  if (function != nullptr && function->present()) {
    function->writeDword(static_cast<std::uint32_t>(offset & 0xFFC), value, lanes);
  }
}

} // namespace sim
