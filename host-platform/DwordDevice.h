/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A register model made of 32-bit registers. An 8- or 16-bit access reaches
  the byte lanes of the dword that holds it, as on the hardware: a narrow read
  returns those lanes, a narrow write changes only those lanes. The bus never
  delivers an access that spans two dwords.

  A model derives from DwordDevice<Model> and provides, without virtual
  dispatch (the bus already paid for one call):
    std::uint32_t readDword(std::uint64_t offset);       aligned; may have side effects
    void writeDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes);
                                                          only the lanes set in `lanes`
    const char *dwordName(std::uint64_t offset) const;   nullptr where no register answers
  and may provide, for dwords whose reads have no side effects,
    ReadShortcut dwordShortcut(std::uint64_t offset) const;  the word that holds the value
**/
#pragma once

#include "Device.h"

#include <cstdint>
#include <string>

namespace sim {

/* Merges the lanes of a write into a register's old value. */
constexpr std::uint32_t mergeLanes(std::uint32_t old, std::uint32_t value, std::uint32_t lanes) {
  return (old & ~lanes) | (value & lanes);
}

template <typename Model> class DwordDevice : public Device {
public:
  std::uint32_t read(std::uint64_t offset, Width width) final {
    if (width == Width::Dword) { /* aligned: the bus delivers no access across two dwords */
      return model().readDword(offset);
    }
    return (model().readDword(offset & ~std::uint64_t{3}) >> laneShift(offset)) & widthMask(width);
  }

  void write(std::uint64_t offset, Width width, std::uint32_t value) final {
    const std::uint32_t shift = laneShift(offset);
    const std::uint32_t lanes = widthMask(width) << shift;
    model().writeDword(offset & ~std::uint64_t{3}, (value << shift) & lanes, lanes);
  }

  /* A narrow read of a dword with a shortcut reads the same word, shifted
     down to its lanes. */
  ReadShortcut readShortcut(std::uint64_t offset, Width) const override {
    ReadShortcut shortcut = model().dwordShortcut(offset & ~std::uint64_t{3});
    shortcut.shift = static_cast<std::uint8_t>(shortcut.shift + laneShift(offset));
    return shortcut;
  }

  bool claims(std::uint64_t offset, Width) const override {
    return model().dwordName(offset & ~std::uint64_t{3}) != nullptr;
  }

  /* The dword's name, with "[n]" for a narrower access starting at byte n. */
  std::string registerName(std::uint64_t offset, Width width) const override {
    const char *name = model().dwordName(offset & ~std::uint64_t{3});
    std::string result = name != nullptr ? name : "(none)";
    if (width != Width::Dword) {
      result += '[';
      result += static_cast<char>('0' + (offset & 3));
      result += ']';
    }
    return result;
  }

protected:
  /* The default: every read goes to readDword(). */
  ReadShortcut dwordShortcut(std::uint64_t) const { return {}; }

  static constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t lanes) {
    return mergeLanes(old, value, lanes);
  }
  static constexpr std::uint32_t laneShift(std::uint64_t offset) {
    return static_cast<std::uint32_t>(offset & 3) * 8u;
  }

private:
  Model &model() { return static_cast<Model &>(*this); }
  const Model &model() const { return static_cast<const Model &>(*this); }
};

} // namespace sim
