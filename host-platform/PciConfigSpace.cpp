/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The configuration window and its three function models.
**/
#include "PciConfigSpace.h"

namespace sim {

namespace {

// Bit 1 of Command; memoryBase() gives no base while it is clear.
constexpr std::uint16_t COMMAND_MEMORY_SPACE = 0x0002;

/* What every register of an absent function reads. */
constexpr std::uint32_t ALL_ONES = 0xFFFFFFFFu;

template <typename Function> using Read = RegisterRead<Function>;
template <typename Function> using Write = RegisterWrite<Function>;
using Engine = EngineInterfaceFunction;

} // namespace

/* Identification, FirmwareStatus and the Status register above Command are
   read-only; bits 3:0 of the BAR are its read-only type; the high dword takes
   a write only on a 64-bit BAR. */
const RegisterRow<Engine> Engine::REGISTERS[] = {
    {0x00, 4, "Identification", Read<Engine>::field(&Engine::identification_), Write<Engine>::ignore()},
    {0x04, 2, "Command", Read<Engine>::field(&Engine::command_),
     Write<Engine>::through([](Engine &f, std::uint32_t value, std::uint32_t lanes) {
       // Only the lanes the access covers change, so a byte write to Command keeps the other byte.
       f.command_ = mergeLanes(f.command_, value, lanes);
       // Followers are told after the store, so one that asks for memoryBase() again sees the new
       // value.
       f.notifyFollowers();
     })},
    {0x06, 2, "Status", Read<Engine>::zero(), Write<Engine>::ignore()},
    {0x10, 4, "BarLow", Read<Engine>::field(&Engine::barLow_),
     Write<Engine>::through([](Engine &f, std::uint32_t value, std::uint32_t lanes) {
       // Taking bits 3:0 out of the lanes keeps the stored type bits: writing 0xFFFFFFFF leaves
       // 0xFFFFFFF4 on a 64-bit BAR and 0xFFFFFFF0 on a 32-bit one.
       f.barLow_ = mergeLanes(f.barLow_, value, lanes & ~0xFu);
       f.notifyFollowers();
     })},
    {0x14, 4, "BarHigh", Read<Engine>::field(&Engine::barHigh_),
     Write<Engine>::through([](Engine &f, std::uint32_t value, std::uint32_t lanes) {
       // On a 32-bit BAR the write is dropped and nobody is notified, as nothing changed.
       if (f.barType_ == BarType::Memory64) {
         f.barHigh_ = mergeLanes(f.barHigh_, value, lanes);
         f.notifyFollowers();
       }
     })},
    {0x40, 4, "FirmwareStatus", Read<Engine>::field(&Engine::firmwareStatus_), Write<Engine>::ignore()},
    {0xA0, 1, "ConfigA0", Read<Engine>::field(&Engine::configA0_), Write<Engine>::keep(&Engine::configA0_)},
};

std::span<const RegisterRow<Engine>> Engine::registers() {
  return REGISTERS;
}

const RegisterRow<AuxStatusFunction> AuxStatusFunction::REGISTERS[] = {
    {0x00, 4, "AuxIdentification", Read<AuxStatusFunction>::field(&AuxStatusFunction::identification_),
     Write<AuxStatusFunction>::ignore()},
    {0x40, 4, "AuxFirmwareStatus", Read<AuxStatusFunction>::field(&AuxStatusFunction::auxFirmwareStatus_),
     Write<AuxStatusFunction>::ignore()},
};

std::span<const RegisterRow<AuxStatusFunction>> AuxStatusFunction::registers() {
  return REGISTERS;
}

const RegisterRow<BridgeFunction> BridgeFunction::REGISTERS[] = {
    {0x00, 4, "BridgeIdentification", Read<BridgeFunction>::field(&BridgeFunction::identification_),
     Write<BridgeFunction>::ignore()},
    {0xF0, 4, "BlockBaseRegister", Read<BridgeFunction>::field(&BridgeFunction::blockBaseRegister_),
     Write<BridgeFunction>::ignore()},
};

std::span<const RegisterRow<BridgeFunction>> BridgeFunction::registers() {
  return REGISTERS;
}

// barHigh from the configuration counts only for a 64-bit BAR; a 32-bit one starts with 0 there
// whatever the configuration says.
EngineInterfaceFunction::EngineInterfaceFunction(const Config &config)
    : RegisterTable(config.present, config.identification), command_(config.command),
      barType_(config.barType), barLow_(0),
      barHigh_(config.barType == BarType::Memory64 ? config.barHigh : 0),
      firmwareStatus_(config.firmwareStatus), configA0_(config.configA0) {
  // This has to run after barType_ is set, because typeBits() reads it. An address of 0xFED1A00F
  // on a 64-bit BAR is stored as 0xFED1A004.
  setBarAddress(config.barAddress);
}

std::optional<std::uint64_t> EngineInterfaceFunction::memoryBase() const {
  // An all-ones BAR counts as having no base. The normal type bits are 0 or 4, so this value needs
  // type bits set through setBarLowRaw().
  if (!present() || (command_ & COMMAND_MEMORY_SPACE) == 0 || barLow_ == 0xFFFFFFFFu) {
    return std::nullopt;
  }
  std::uint64_t base = barLow_ & ~0xFu;
  // The width comes from the register's own bits, not from barType_, so a raw value can change it.
  // A low dword of 0x4 with a high dword of 1 gives the base 0x100000000.
  if ((barLow_ & 0x6u) == 0x4u) {
    base |= std::uint64_t{barHigh_} << 32;
  }
  // Zero is tested after the high dword is merged in, since a 64-bit base may have a low part of
  // 0.
  if (base == 0) {
    return std::nullopt;
  }
  return base;
}

// Bits above the low 12 select the function: offset 0xB0040 gives index 0xB0, which is 22 * 8 + 0,
// the engine interface. Callers must handle nullptr for every other index.
PciFunction *PciConfigSpace::functionAt(std::uint64_t offset) const {
  const auto index = static_cast<std::uint32_t>(offset >> 12);
  for (const Slot &slot : functions_) {
    if (slot.index == index) {
      return slot.function;
    }
  }
  return nullptr;
}

// Presence is not asked here: an absent function still claims its modelled offsets, so that reads
// there give all ones instead of falling outside the map.
bool PciConfigSpace::claims(std::uint64_t offset, Width width) const {
  const PciFunction *function = functionAt(offset);
  return function != nullptr && function->claims(inFunction(offset), width);
}

std::string PciConfigSpace::registerName(std::uint64_t offset, Width width) const {
  const PciFunction *function = functionAt(offset);
  return function != nullptr ? function->registerName(inFunction(offset), width) : "(none)";
}

ReadShortcut PciConfigSpace::readShortcut(std::uint64_t offset, Width width) const {
  const PciFunction *function = functionAt(offset);
  if (function == nullptr || !function->present()) {
    // The value has static storage, so a shortcut that refers to it stays valid after the return.
    // The choice made here holds only until presence changes; setPresent() then notifies this
    // window, which follows all three functions.
    static constexpr std::uint32_t ABSENT = ALL_ONES;
    return ReadShortcut::constant(ABSENT);
  }
  return function->readShortcut(inFunction(offset), width);
}

std::uint32_t PciConfigSpace::read(std::uint64_t offset, Width width) {
  PciFunction *function = functionAt(offset);
  if (function == nullptr || !function->present()) {
    return widthMask(width);
  }
  return function->read(inFunction(offset), width);
}

void PciConfigSpace::write(std::uint64_t offset, Width width, std::uint32_t value) {
  PciFunction *function = functionAt(offset);
  if (function != nullptr && function->present()) {
    function->write(inFunction(offset), width, value);
  }
}

} // namespace sim
