/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A register model declared as a table: one row per register, giving its
  offset, width and name, how it reads and how it takes a write. The table
  gives the bus everything else: which offsets answer, the names in the
  trace, and which reads the bus may make from the model's state without
  calling it. The words and flags those reads rest on are Kept values, so
  that every change of them counts (StateChanges.h).

  A register is 1, 2 or 4 bytes wide and lies inside one dword; several may
  share a dword (Command and Status). An access reaches the byte lanes of
  the dword that holds it, as on the hardware: a read returns the lanes of
  the registers it covers (0 where no register lies), a write changes only
  the lanes it covers, each register taking its own. A dword with no row is
  outside the map. The bus never delivers an access that spans two dwords.

  Names: an access of exactly one register, or of the whole dword, takes the
  names of the registers it covers ("Command", "Command+Status"); any other
  access is named after the register at or below its first byte, with that
  byte's index ("EngineControlStatus[1]", "Status[0]").
**/
#pragma once

#include "Device.h"

#include <cstdint>
#include <span>
#include <string>

namespace sim {

/* Merges the lanes of a write into a register's old value. */
constexpr std::uint32_t mergeLanes(std::uint32_t old, std::uint32_t value, std::uint32_t lanes) {
  return (old & ~lanes) | (value & lanes);
}

/* How a register reads. A word, a constant and a running count have no side
   effects: the bus reads them from the model's state. A call runs the
   model's code on every read, which may have side effects (a read that takes
   an entry, or a value of a fault layer). A model with a running count gives
   the clock it runs with as `clockOf()`. */
template <typename Model> struct RegisterRead {
  enum class Kind : std::uint8_t { Zero, Word, Constant, Count, Call };
  Kind kind = Kind::Zero;
  std::uint8_t countShift = 0; /* Count: the bits of the count the register shows from */
  Kept<std::uint32_t> Model::*word = nullptr;
  const std::uint32_t *constant = nullptr;
  RunningCount Model::*count = nullptr;
  std::uint32_t (*call)(Model &) = nullptr; /* Call: may have side effects */
  /* Count: while this flag of the model is set, a read goes to `call`
     instead (a fault layer whose reads take values). */
  Kept<bool> Model::*callWhile = nullptr;

  static constexpr RegisterRead zero() { return {}; }
  static constexpr RegisterRead field(Kept<std::uint32_t> Model::*word) { return {Kind::Word, 0, word}; }
  static constexpr RegisterRead constantWord(const std::uint32_t &value) {
    return {Kind::Constant, 0, nullptr, &value};
  }
  static constexpr RegisterRead runningCount(RunningCount Model::*count, std::uint8_t shift,
                                             Kept<bool> Model::*callWhile = nullptr,
                                             std::uint32_t (*call)(Model &) = nullptr) {
    return {Kind::Count, shift, nullptr, nullptr, count, call, callWhile};
  }
  static constexpr RegisterRead through(std::uint32_t (*call)(Model &)) {
    return {Kind::Call, 0, nullptr, nullptr, nullptr, call};
  }
};

/* How a register takes a write: not at all, by keeping the writable bits
   of the lanes written, or through the model's code (which gets the value
   and lanes at the register's own position). */
template <typename Model> struct RegisterWrite {
  enum class Kind : std::uint8_t { Ignore, Keep, Call };
  Kind kind = Kind::Ignore;
  Kept<std::uint32_t> Model::*word = nullptr;
  std::uint32_t writable = 0;
  void (*call)(Model &, std::uint32_t value, std::uint32_t lanes) = nullptr;

  static constexpr RegisterWrite ignore() { return {}; }
  static constexpr RegisterWrite keep(Kept<std::uint32_t> Model::*word,
                                      std::uint32_t writable = 0xFFFFFFFFu) {
    return {Kind::Keep, word, writable};
  }
  static constexpr RegisterWrite through(void (*call)(Model &, std::uint32_t, std::uint32_t)) {
    return {Kind::Call, nullptr, 0, call};
  }
};

template <typename Model> struct RegisterRow {
  std::uint32_t offset; /* of its first byte */
  std::uint8_t width;   /* bytes */
  const char *name;
  RegisterRead<Model> read;
  RegisterWrite<Model> write;

  std::uint32_t end() const { return offset + width; }
  std::uint32_t mask() const { return width >= 4 ? 0xFFFFFFFFu : (1u << (8u * width)) - 1u; }
};

/* The accesses, names and read shortcuts of a model, from its table
   (`static std::span<const RegisterRow<Model>> registers()`). `Base` is the
   interface it serves: a Device on the bus, or a function behind one. */
template <typename Model, typename Base = Device> class RegisterTable : public Base {
public:
  using Base::Base;

  std::uint32_t read(std::uint64_t offset, Width width) override {
    const std::uint64_t dword = offset & ~std::uint64_t{3};
    std::uint32_t value = 0;
    for (const RegisterRow<Model> &r : Model::registers()) {
      if ((r.offset & ~3u) == dword) {
        value |= (readRegister(r) & r.mask()) << (8u * (r.offset & 3u));
      }
    }
    return (value >> laneShift(offset)) & widthMask(width);
  }

  void write(std::uint64_t offset, Width width, std::uint32_t value) override {
    const std::uint64_t dword = offset & ~std::uint64_t{3};
    const std::uint32_t lanes = widthMask(width) << laneShift(offset);
    const std::uint32_t placed = (value << laneShift(offset)) & lanes;
    for (const RegisterRow<Model> &r : Model::registers()) {
      const std::uint32_t shift = 8u * (r.offset & 3u);
      const std::uint32_t own = (lanes >> shift) & r.mask();
      if ((r.offset & ~3u) == dword && own != 0) {
        writeRegister(r, (placed >> shift) & own, own);
      }
    }
  }

  bool claims(std::uint64_t offset, Width) const override {
    return firstIn(offset & ~std::uint64_t{3}) != nullptr;
  }

  std::string registerName(std::uint64_t offset, Width width) const override {
    const std::uint64_t end = offset + static_cast<std::uint64_t>(width);
    const RegisterRow<Model> *below = nullptr;
    std::string covered;
    bool whole = true;
    for (const RegisterRow<Model> &r : Model::registers()) {
      if ((r.offset & ~3u) != (offset & ~std::uint64_t{3})) {
        continue;
      }
      if (r.offset <= offset && (below == nullptr || r.offset > below->offset)) {
        below = &r;
      }
      if (r.offset < end && r.end() > offset) {
        whole = whole && r.offset >= offset && r.end() <= end;
        covered += covered.empty() ? r.name : std::string("+") + r.name;
      }
    }
    const RegisterRow<Model> *named = below != nullptr ? below : firstIn(offset & ~std::uint64_t{3});
    const bool exact =
        named != nullptr && named->offset == offset && named->width == static_cast<unsigned>(width);
    if (!covered.empty() && whole && (width == Width::Dword || exact)) {
      return covered;
    }
    if (named == nullptr) {
      return "(none)";
    }
    return std::string(named->name) + "[" + std::to_string(offset - named->offset) + "]";
  }

  /* A read that lies inside one register whose value is a word or a
     running count of the model. */
  ReadShortcut readShortcut(std::uint64_t offset, Width width) const override {
    for (const RegisterRow<Model> &r : Model::registers()) {
      if (r.offset > offset || r.end() < offset + static_cast<std::uint64_t>(width)) {
        continue;
      }
      const auto shift = static_cast<std::uint8_t>(8u * (offset - r.offset));
      const Model &self = model();
      switch (r.read.kind) {
      case RegisterRead<Model>::Kind::Word:
        return ReadShortcut::word(self.*r.read.word, shift);
      case RegisterRead<Model>::Kind::Constant:
        return ReadShortcut::constant(*r.read.constant, shift);
      case RegisterRead<Model>::Kind::Count:
        if constexpr (requires(const Model &m) { m.clockOf(); }) {
          ReadShortcut shortcut = ReadShortcut::count(self.*r.read.count, self.clockOf(),
                                                      static_cast<std::uint8_t>(r.read.countShift + shift));
          shortcut.unless = r.read.callWhile != nullptr ? &(self.*r.read.callWhile) : nullptr;
          return shortcut;
        }
        return {};
      default:
        return {};
      }
    }
    return {};
  }

protected:
  static constexpr std::uint32_t laneShift(std::uint64_t offset) {
    return static_cast<std::uint32_t>(offset & 3) * 8u;
  }

private:
  Model &model() { return static_cast<Model &>(*this); }
  const Model &model() const { return static_cast<const Model &>(*this); }

  static const RegisterRow<Model> *firstIn(std::uint64_t dword) {
    for (const RegisterRow<Model> &r : Model::registers()) {
      if ((r.offset & ~3u) == dword) {
        return &r;
      }
    }
    return nullptr;
  }

  std::uint32_t readRegister(const RegisterRow<Model> &r) {
    Model &self = model();
    switch (r.read.kind) {
    case RegisterRead<Model>::Kind::Word:
      return self.*r.read.word;
    case RegisterRead<Model>::Kind::Constant:
      return *r.read.constant;
    case RegisterRead<Model>::Kind::Count:
      if (r.read.callWhile != nullptr && self.*r.read.callWhile) {
        return r.read.call(self);
      }
      if constexpr (requires(const Model &m) { m.clockOf(); }) {
        const RunningCount &count = self.*r.read.count;
        return static_cast<std::uint32_t>((count.offset + (self.clockOf().now() & count.runMask)) >>
                                          r.read.countShift);
      }
      return 0;
    case RegisterRead<Model>::Kind::Call:
      return r.read.call(self);
    default:
      return 0;
    }
  }

  void writeRegister(const RegisterRow<Model> &r, std::uint32_t value, std::uint32_t lanes) {
    Model &self = model();
    switch (r.write.kind) {
    case RegisterWrite<Model>::Kind::Keep:
      self.*r.write.word = mergeLanes(self.*r.write.word, value, lanes & r.write.writable);
      break;
    case RegisterWrite<Model>::Kind::Call:
      r.write.call(self, value, lanes);
      break;
    default:
      break;
    }
  }
};

} // namespace sim
