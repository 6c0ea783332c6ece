/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the simulated bus needs of a register model: the window it decodes now,
  and reads and writes at an offset in that window. Models keep their own
  state; the bus charges time and records the trace.
**/
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

/* Access widths in bytes. */
enum class Width : std::uint8_t { Byte = 1, Word = 2, Dword = 4 };

constexpr std::uint32_t widthBits(Width w) {
  return static_cast<std::uint32_t>(w) * 8u;
}
constexpr std::uint32_t widthMask(Width w) {
  return 0xFFFFFFFFu >> (32u - widthBits(w));
}

/* Bumped whenever a model's window moves by a direct change of model state
   (a test setting a register), so that the bus decodes anew. Moves through
   bus writes and clock events need no report: the bus sees those itself. */
inline std::uint64_t windowGeneration = 0;
inline void windowsMoved() {
  ++windowGeneration;
}

/* A window of the physical address space. */
struct Window {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  bool contains(std::uint64_t address) const { return address >= base && address - base < size; }
};

class Device {
public:
  virtual ~Device() = default;

  /* The window decoded at this moment, or nothing while the device decodes no
     address (a HPET whose decoding is off, an engine interface without a
     memory base). Asked on every access, so it may follow register state. */
  virtual std::optional<Window> window() const = 0;

  /* Accesses at an offset into the window; an access never spans two
     registers. A read returns the value in the low bits of the result. */
  virtual std::uint32_t read(std::uint64_t offset, Width width) = 0;
  virtual void write(std::uint64_t offset, Width width, std::uint32_t value) = 0;

  /* The register's name for traces ("FirmwareStatus", "EngineControlStatus[1]"). */
  virtual std::string registerName(std::uint64_t offset, Width width) const = 0;

  /* Whether a register answers at this offset of the window. The bus flags an
     access to an offset nobody claims as outside the map, the same as one
     outside every window. Models with holes in their window override it. */
  virtual bool claims(std::uint64_t offset, Width width) const {
    (void)offset;
    (void)width;
    return true;
  }

  /* True for a model whose window moves only through bus writes, clock
     events and changes reported with windowsMoved(): the bus may then reuse
     a decode without asking window() again. Others are asked on every access. */
  virtual bool reportsWindowMoves() const { return false; }
};

} // namespace sim
