/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The PCI Express configuration window at 0xF8000000 (256 MiB: bus * 1 MiB +
  device * 32 KiB + function * 4 KiB + offset) and the three functions behind
  it that the firmware uses: the engine interface 0:22.0, its auxiliary
  function 0:22.1 and the chipset bridge 0:31.0.

  Where the models had to guess:
  - Only the registers listed per function are modelled. Any other offset, and
    any other function, is outside the map (the bus flags it; reads give all
    ones, as an absent function does on the hardware).
  - An absent function (a present flag cleared) reads all ones at every
    modelled offset and ignores writes; that is how the firmware probes it.
  - The Command register keeps every bit written, so a test sees whatever the
    firmware wrote; the Status register above it reads 0 and ignores writes.
  - The BAR decodes 16 bytes: bits 31:4 are writable, bits 3:0 are read-only
    type bits (0 for a 32-bit memory BAR, 0x4 for a 64-bit one). The high
    dword at 0x14 is writable only on a 64-bit BAR and reads 0 otherwise.
    `setBarLowRaw` overrides all 32 bits, type bits included, for faults.
  - FirmwareStatus, AuxFirmwareStatus and BlockBaseRegister are read-only to
    the firmware; tests set them (or schedule changes on the clock).
  - The configuration byte at 0xA0 is a plain read/write byte in a dword
    whose other bytes read 0.
**/
#pragma once

#include "RegisterTable.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim {

enum class BarType : std::uint8_t { Memory32, Memory64 };

/* One function's configuration registers, at offsets into its 4 KiB. A
   decode source: the configuration window follows whether the function is
   present, and other devices follow some of its registers. */
class PciFunction : public RegisterFile, public DecodeSource {
public:
  bool present() const { return present_; }
  void setPresent(bool present) {
    present_ = present;
    notifyFollowers();
  }
  std::uint32_t identification() const { return identification_; }
  void setIdentification(std::uint32_t value) { identification_ = value; }

protected:
  PciFunction(bool present, std::uint32_t identification)
      : present_(present), identification_(identification) {}

  bool present_;
  Kept<std::uint32_t> identification_;
};

/* 0:22.0, the engine interface. */
class EngineInterfaceFunction : public RegisterTable<EngineInterfaceFunction, PciFunction> {
public:
  struct Config {
    bool present = true;
    std::uint32_t identification = 0x7E405EA1;
    std::uint16_t command = 0;
    BarType barType = BarType::Memory32;
    std::uint32_t barAddress = 0; /* bits 31:4 of the BAR */
    std::uint32_t barHigh = 0;
    std::uint32_t firmwareStatus = 0;
    std::uint8_t configA0 = 0;
  };

  explicit EngineInterfaceFunction(const Config &config);

  std::uint16_t command() const { return static_cast<std::uint16_t>(command_); }
  void setCommand(std::uint16_t value) {
    command_ = value;
    notifyFollowers();
  }
  BarType barType() const { return barType_; }
  std::uint32_t barLow() const { return barLow_; }
  /* Sets the BAR low dword, keeping the type bits. */
  void setBarAddress(std::uint32_t address) {
    barLow_ = (address & ~0xFu) | typeBits();
    notifyFollowers();
  }
  /* Sets all 32 bits, type bits included: a BAR that reads what the test says. */
  void setBarLowRaw(std::uint32_t value) {
    barLow_ = value;
    notifyFollowers();
  }
  std::uint32_t barHigh() const { return barHigh_; }
  void setBarHigh(std::uint32_t value) {
    barHigh_ = value;
    notifyFollowers();
  }
  std::uint32_t firmwareStatus() const { return firmwareStatus_; }
  void setFirmwareStatus(std::uint32_t value) { firmwareStatus_ = value; }
  std::uint8_t configA0() const { return static_cast<std::uint8_t>(configA0_); }

  /* Where the memory registers are decoded: present, memory space enabled
     and a base in the BAR (bits 2:1 = 10b make it 64 bits wide). */
  std::optional<std::uint64_t> memoryBase() const;

  static std::span<const RegisterRow<EngineInterfaceFunction>> registers();

private:
  static const RegisterRow<EngineInterfaceFunction> REGISTERS[];
  std::uint32_t typeBits() const { return barType_ == BarType::Memory64 ? 0x4u : 0x0u; }

  Kept<std::uint32_t> command_; /* 16 bits */
  BarType barType_;
  Kept<std::uint32_t> barLow_;
  Kept<std::uint32_t> barHigh_;
  Kept<std::uint32_t> firmwareStatus_;
  Kept<std::uint32_t> configA0_; /* 8 bits */
};

/* 0:22.1, which carries AuxFirmwareStatus. */
class AuxStatusFunction : public RegisterTable<AuxStatusFunction, PciFunction> {
public:
  explicit AuxStatusFunction(std::uint32_t auxFirmwareStatus, bool present = true)
      : RegisterTable(present, 0x7E415EA1), auxFirmwareStatus_(auxFirmwareStatus) {}
  std::uint32_t auxFirmwareStatus() const { return auxFirmwareStatus_; }
  void setAuxFirmwareStatus(std::uint32_t value) { auxFirmwareStatus_ = value; }

  static std::span<const RegisterRow<AuxStatusFunction>> registers();

private:
  static const RegisterRow<AuxStatusFunction> REGISTERS[];
  Kept<std::uint32_t> auxFirmwareStatus_;
};

/* 0:31.0, the chipset bridge, which carries BlockBaseRegister. */
class BridgeFunction : public RegisterTable<BridgeFunction, PciFunction> {
public:
  explicit BridgeFunction(std::uint32_t blockBaseRegister)
      : RegisterTable(true, 0x7E005EA1), blockBaseRegister_(blockBaseRegister) {}
  std::uint32_t blockBaseRegister() const { return blockBaseRegister_; }
  void setBlockBaseRegister(std::uint32_t value) {
    blockBaseRegister_ = value;
    notifyFollowers(); /* ChipsetControl follows it */
  }

  static std::span<const RegisterRow<BridgeFunction>> registers();

private:
  static const RegisterRow<BridgeFunction> REGISTERS[];
  Kept<std::uint32_t> blockBaseRegister_;
};

/* The configuration window, routing each access to its function. */
class PciConfigSpace final : public Device {
public:
  static constexpr std::uint64_t BASE = 0xF8000000;
  static constexpr std::uint64_t SIZE = 0x10000000;

  static constexpr std::uint32_t functionIndex(std::uint32_t bus, std::uint32_t device,
                                               std::uint32_t function) {
    return bus * 256 + device * 8 + function;
  }

  PciConfigSpace(EngineInterfaceFunction &engine, AuxStatusFunction &aux, BridgeFunction &bridge)
      : functions_{{{functionIndex(0, 22, 0), &engine},
                    {functionIndex(0, 22, 1), &aux},
                    {functionIndex(0, 31, 0), &bridge}}} {
    for (const Slot &slot : functions_) {
      slot.function->addFollower(*this);
    }
  }

  std::optional<Window> window() const override { return Window{BASE, SIZE}; }
  bool reportsWindowMoves() const override { return true; }

  /* Each access goes to the function's own registers; an absent function
     reads all ones at every one of them and takes no write. */
  std::uint32_t read(std::uint64_t offset, Width width) override;
  void write(std::uint64_t offset, Width width, std::uint32_t value) override;
  std::string registerName(std::uint64_t offset, Width width) const override;
  bool claims(std::uint64_t offset, Width width) const override;
  ReadShortcut readShortcut(std::uint64_t offset, Width width) const override;

private:
  PciFunction *functionAt(std::uint64_t offset) const;
  static constexpr std::uint64_t inFunction(std::uint64_t offset) { return offset & 0xFFF; }

  struct Slot {
    std::uint32_t index;
    PciFunction *function;
  };
  std::array<Slot, 3> functions_;
};

} // namespace sim
