/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the simulated bus needs of a register model: the window it decodes now,
  and reads and writes at an offset in that window. Models keep their own
  state (most declare it as a table of registers, RegisterTable.h); the bus
  charges time and records the trace.

  The bus remembers where it found an address. That memory stays right on its
  own: a model whose window can move says so through its decode sources (the
  state its window follows, such as the BAR or TimerConfig), and every change
  of such state reaches the buses its followers are on, whoever made the
  change (a bus write, a clock event or a test calling a setter). A device
  that follows no source is asked for its window on every access. No model
  calls the bus otherwise: the state behind its read shortcuts is made of
  Kept values, whose changes are counted where the bus looks
  (StateChanges.h).
**/
#pragma once

#include "StateChanges.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Bus;
class Device;

/* Access widths in bytes. */
enum class Width : std::uint8_t { Byte = 1, Word = 2, Dword = 4 };

constexpr std::uint32_t widthBits(Width w) {
  return static_cast<std::uint32_t>(w) * 8u;
}
constexpr std::uint32_t widthMask(Width w) {
  return 0xFFFFFFFFu >> (32u - widthBits(w));
}

/* A window of the physical address space. */
struct Window {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  bool contains(std::uint64_t address) const { return address >= base && address - base < size; }
};

/* A counter that runs with the virtual clock: it reads offset + (now &
   runMask), runMask all ones while it runs and 0 while it stands. */
struct RunningCount {
  Kept<std::uint64_t> offset = 0;
  Kept<std::uint64_t> runMask = 0;
};

class VirtualClock;

/* A read the bus may make without the model's read(): the register's value
   is a word of model state (shifted down by `shift`), or a running count of a
   clock, at the moment of the read. Only for reads without side effects;
   while `*unless` is set, the read goes to `compute` when there is one (a
   function of the model that gives the value from the rest of its state, for
   a word the model keeps current only between changes), else to read(). The
   word, the count and the flag are Kept values, or a constant: a bus that
   keeps what it read learns of their changes (StateChanges.h). */
struct ReadShortcut {
  enum class Kind : std::uint8_t { None, Word, Count };
  using Compute = std::uint32_t (*)(Device &model, std::uint64_t offset, Width width, std::uint64_t now);
  Kind kind = Kind::None;
  std::uint8_t shift = 0;
  const void *source = nullptr;        /* const std::uint32_t * or const RunningCount * */
  const VirtualClock *clock = nullptr; /* the clock a count runs with */
  const Kept<bool> *unless = nullptr;
  Compute compute = nullptr; /* the value in the low bits, at the width */

  static ReadShortcut word(const Kept<std::uint32_t> &value, std::uint8_t shift = 0) {
    return {Kind::Word, shift, &value.value(), nullptr};
  }
  /* A word that never changes. */
  static ReadShortcut constant(const std::uint32_t &value, std::uint8_t shift = 0) {
    return {Kind::Word, shift, &value, nullptr};
  }
  static ReadShortcut count(const RunningCount &count, const VirtualClock &clock, std::uint8_t shift = 0) {
    return {Kind::Count, shift, &count, &clock};
  }
};

/* The registers behind a window or a function: reads and writes at an
   offset, their names, which offsets answer, and which reads need no call. */
class RegisterFile {
public:
  virtual ~RegisterFile() = default;

  /* Accesses at an offset; an access never spans two dwords. A read returns
     the value in the low bits of the result. */
  virtual std::uint32_t read(std::uint64_t offset, Width width) = 0;
  virtual void write(std::uint64_t offset, Width width, std::uint32_t value) = 0;

  /* The register's name for traces ("FirmwareStatus", "EngineControlStatus[1]"). */
  virtual std::string registerName(std::uint64_t offset, Width width) const = 0;

  /* Whether a register answers at this offset. The bus flags an access to
     an offset nobody claims as outside the map, the same as one outside
     every window. */
  virtual bool claims(std::uint64_t offset, Width width) const {
    (void)offset;
    (void)width;
    return true;
  }

  /* How the bus may read the register at this offset and width without
     calling read(); Kind::None (the default) for a read that needs the model.
     Asked when the bus decodes the address, kept until the decode is dropped. */
  virtual ReadShortcut readShortcut(std::uint64_t offset, Width width) const {
    (void)offset;
    (void)width;
    return {};
  }
};

/* State that decides where devices are decoded (a BAR, TimerConfig). Models
   call notifyFollowers() whenever it changes; every following device then
   drops what its buses remember of it. */
class DecodeSource {
public:
  DecodeSource() = default;
  DecodeSource(const DecodeSource &) {}
  DecodeSource &operator=(const DecodeSource &) { return *this; }
  ~DecodeSource();

  /* The device's window follows this state from now on (until either ends). */
  void addFollower(Device &device) const;
  void removeFollower(Device &device) const;

protected:
  /* The state changed: every follower's buses decode anew. */
  void notifyFollowers() const;

private:
  friend class Device;
  mutable std::vector<Device *> followers_;
};

class Device : public RegisterFile {
public:
  Device() = default;
  /* A copy is on no bus and follows nothing. */
  Device(const Device &) {}
  Device &operator=(const Device &) { return *this; }
  ~Device() override;

  /* The window decoded at this moment, or nothing while the device decodes no
     address (a HPET whose decoding is off, an engine interface without a
     memory base). */
  virtual std::optional<Window> window() const = 0;

  /* True for a model whose window moves only with its decode sources: the
     bus then reuses a decode without asking window() again. By default, a
     device that follows a source reports its moves. */
  virtual bool reportsWindowMoves() const { return !sources_.empty(); }

private:
  friend class Bus;
  friend class DecodeSource;
  /* The window, or the registers behind it, changed: every bus this device
     is on decodes anew. */
  void decodeChanged() const;

  std::vector<Bus *> buses_;
  std::vector<const DecodeSource *> sources_;
};

/* A read of `model` at `offset` through its shortcut for the register, at
   the moment `now`, as the bus makes it: from the word or the count while the
   shortcut is current, otherwise through the shortcut's function or the
   model's read(). */
std::uint32_t readThrough(const ReadShortcut &shortcut, Device &model, std::uint64_t offset, Width width,
                          std::uint64_t now);

} // namespace sim
