/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine on the other side of the interface's two circular buffers: the
  four 32-bit memory registers at the interface's memory base, and an engine
  behind them that takes messages, answers them and follows the Ready and
  Reset handshakes.

    +0x0  HostBufferWindow     32-bit writes only: each appends one entry
    +0x4  HostControlStatus    flags as the host wrote them, the engine's
                               ReadPointer, the host's WritePointer, Depth
    +0x8  EngineBufferWindow   32-bit reads only: each takes one entry
    +0xC  EngineControlStatus  read only: Ready, Reset request, pointers, Depth

  Byte k of a control/status register reads on its own at +4+k or +0xC+k.
  Pointers are free-running 8-bit counters; an entry lives at ring[pointer],
  so filled = WritePointer - ReadPointer (mod 256) as the module computes it.

  By default the engine is sensible: ready from the start, it takes every
  message the host rings the doorbell (IntGenerate) for and echoes it back.
  Faults are layered on top, through faults() and the state setters, and can
  be timed with VirtualClock::at. Time comes only from the clock; everything
  the engine does later is a clock event, so runs are deterministic.
**/
#pragma once

#include "Device.h"
#include "EngineCore.h"
#include "EngineFaults.h"
#include "VirtualClock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

/* One message as it reached the engine, header first. */
struct EngineMessage {
  std::vector<std::uint32_t> dwords;
  std::uint64_t tick = 0; /* when the engine took its last dword */

  std::uint32_t header() const { return dwords.at(0); }
  std::uint32_t length() const { return (header() >> 16) & 0x1FFu; }
  std::uint8_t engineAddress() const { return static_cast<std::uint8_t>(header()); }
  std::uint8_t hostAddress() const { return static_cast<std::uint8_t>(header() >> 8); }
  std::span<const std::uint32_t> payload() const { return std::span(dwords).subspan(1); }
  /* The bytes of the payload, Length of them. */
  std::vector<std::uint8_t> payloadBytes() const;
  /* The host's answer to a message from the flow-control address. */
  bool isFlowControl() const;
};

/* What the engine places into its buffer in answer, and when. The dwords need
   not be one message: a test may put a further entry behind a reply. */
struct EngineReply {
  std::vector<std::uint32_t> dwords;
  std::uint64_t delay = 0;                /* ticks from taking the request to the first piece */
  std::size_t pieceDwords = 0;            /* dwords per piece; 0 places all at once */
  std::uint64_t pieceInterval = 0;        /* ticks between pieces */
  std::optional<std::size_t> stopAfter{}; /* a payload that stops: only this many dwords come */
};

using EngineResponder = std::function<std::optional<EngineReply>(const EngineMessage &)>;

/* Builds a header as the engine sends it: MessageComplete set. */
constexpr std::uint32_t engineHeader(std::uint8_t engineAddress, std::uint8_t hostAddress,
                                     std::uint32_t length) {
  return 0x80000000u | ((length & 0x1FFu) << 16) | (std::uint32_t{hostAddress} << 8) | engineAddress;
}

struct EngineConfig {
  std::uint8_t hostDepth = 0xFF;
  std::uint8_t engineDepth = 0xFF;
  /* Ticks the engine spends on each host entry it takes; 0 takes a written
     message at the doorbell. */
  std::uint64_t consumeInterval = 0;
  /* Ticks from the host's Reset to the engine's Ready. */
  std::uint64_t resetDelay = 1432; /* 100 us */
  /* Ticks from the host's write of its Ready to the bit reading back. */
  std::uint64_t hostReadyDelay = 0;
  bool readyAtStart = true;
};

/* Faults layered on the sensible engine: a flag for each kind of the fault
   table (EngineFaults.h says what each changes and when a boot meets it),
   and two timed drops of Ready. Each takes effect at once. */
struct EngineFaults {
  bool neverReady = false;
  bool resetNeverCompletes = false;
  bool hostReadyNeverReadsBack = false;
  bool hostBufferNeverDrains = false;
  bool engineBufferNeverEmpties = false;
  bool engineOverrunsDepth = false;
  bool silent = false;
  /* Ready drops right after the write into HostBufferWindow that brings
     hostWindowWrites() to this count: a drop in the middle of a write. Fires
     once, then clears itself. */
  std::optional<std::uint64_t> dropReadyAtHostWrite;
  /* How many times that drop fires in all: after each, it fires again at the
     next write into HostBufferWindow, so a count of many writes drops Ready
     in every write of every message until it has run out. */
  std::uint64_t dropReadyAtHostWriteTimes = 1;
  /* The same for the host's reads of EngineBufferWindow: Ready drops right
     after the read that brings engineWindowReads() to this count. */
  std::optional<std::uint64_t> dropReadyAtEngineRead;

  /* The flag of one kind of the table. */
  bool &operator[](ENGINE_FAULT kind);
  bool operator[](ENGINE_FAULT kind) const;
  /* The flags set, one EngineFaultBit each. */
  std::uint32_t bits() const;
};

/* The flag of each kind, in the table's order. */
inline constexpr bool EngineFaults::*ENGINE_FAULT_FLAGS[ENGINE_FAULT_KINDS] = {
    &EngineFaults::neverReady,
    &EngineFaults::resetNeverCompletes,
    &EngineFaults::hostReadyNeverReadsBack,
    &EngineFaults::hostBufferNeverDrains,
    &EngineFaults::engineBufferNeverEmpties,
    &EngineFaults::engineOverrunsDepth,
    &EngineFaults::silent,
};

inline bool &EngineFaults::operator[](ENGINE_FAULT kind) {
  return this->*ENGINE_FAULT_FLAGS[kind];
}
inline bool EngineFaults::operator[](ENGINE_FAULT kind) const {
  return this->*ENGINE_FAULT_FLAGS[kind];
}
inline std::uint32_t EngineFaults::bits() const {
  std::uint32_t bits = 0;
  for (unsigned kind = 0; kind < ENGINE_FAULT_KINDS; ++kind) {
    bits |= (*this)[static_cast<ENGINE_FAULT>(kind)] ? EngineFaultBit(static_cast<ENGINE_FAULT>(kind)) : 0u;
  }
  return bits;
}

class ScriptableEngine : public Device {
public:
  using BaseProvider = std::function<std::optional<std::uint64_t>()>;

  ScriptableEngine(VirtualClock &clock, BaseProvider base, EngineConfig config = {});

  std::optional<Window> window() const override;
  std::uint32_t read(std::uint64_t offset, Width width) override;
  /* A control/status register read whole or one byte on its own: the bus
     reads it from a word the engine keeps as the register reads, computed
     again from the engine's state at the first read after a change (and at
     every read while it depends on the time, or while a probe is set). */
  ReadShortcut readShortcut(std::uint64_t offset, Width width) const override;
  void write(std::uint64_t offset, Width width, std::uint32_t value) override;
  std::string registerName(std::uint64_t offset, Width width) const override;

  /* The default responder: the payload echoed at once under the request's
     header (same addresses and Length, MessageComplete set); no answer to a
     flow-control message. */
  static std::optional<EngineReply> echo(const EngineMessage &request);
  /* Replaces the responder; an empty function restores the echo. */
  void setResponder(EngineResponder responder);

  /* Faults may change at any time: a change through the reference counts
     from the next access on, made before it (ask for the reference again
     after an access). */
  EngineFaults &faults() {
    changed();
    return faults_;
  }
  /* Depths, pace and delays may change at any time, the same way;
     readyAtStart counts only at construction. */
  EngineConfig &config() {
    changed();
    return config_;
  }
  const EngineConfig &config() const { return config_; }

  /* ---- State changes, at once (time them with VirtualClock::at) -------- */
  /* Raises or drops the engine's Ready. A dropped Ready comes back with the
     next reset handshake. */
  void setReady(bool ready);
  void dropReadyAt(std::uint64_t tick);
  /* Sets the engine's Reset request; the host's next Reset clears it. */
  void requestReset();
  void setHostPointers(std::uint8_t readPointer, std::uint8_t writePointer);
  void setEnginePointers(std::uint8_t readPointer, std::uint8_t writePointer);
  void setHostDepth(std::uint8_t depth) { config().hostDepth = depth; }
  void setEngineDepth(std::uint8_t depth) { config().engineDepth = depth; }
  /* Places dwords into the engine buffer now, as if left from before. */
  void place(std::span<const std::uint32_t> dwords);
  /* Schedules a reply as the responder would, counted from now. */
  void send(EngineReply reply);

  /* ---- What a test observes (no access, no time) ------------------------ */
  std::uint32_t hostControlStatus() const;
  std::uint32_t engineControlStatus() const;
  /* The flag byte exactly as the host last wrote it. */
  std::uint8_t hostFlagsWritten() const { return core_.HostFlags; }
  bool engineReady() const;
  std::uint8_t hostFilled() const { return static_cast<std::uint8_t>(core_.HostWrite - core_.HostRead); }
  std::uint8_t engineFilled() const {
    return static_cast<std::uint8_t>(core_.EngineWrite - core_.EngineRead);
  }
  /* Dwords released but not yet in the engine buffer (waiting for room). */
  std::size_t pendingReplyDwords() const { return core_.OutboxCount; }

  const std::vector<EngineMessage> &received() const { return received_; }
  /* Every 32-bit write of HostControlStatus, in order. */
  struct ControlWrite {
    std::uint64_t tick;
    std::uint32_t value;
  };
  const std::vector<ControlWrite> &hostControlWrites() const { return hostControlWrites_; }
  /* Calls `probe` before every access with its offset, width and direction
     (an empty function for none): for tests that need the tick of a
     particular access. */
  using AccessProbe = std::function<void(std::uint64_t offset, Width width, bool write)>;
  void onAccess(AccessProbe probe) {
    probe_ = std::move(probe);
    changed();
  }
  std::uint64_t hostWindowWrites() const { return core_.HostWindowWrites; }
  std::uint64_t engineWindowReads() const { return core_.EngineWindowReads; }
  std::uint64_t doorbells() const { return core_.Doorbells; }
  /* Reset handshakes the host started (writes that set Reset). */
  std::uint64_t resets() const { return core_.Resets; }
  /* Host entries and partial messages a reset threw away. */
  std::uint64_t discardedHostEntries() const { return core_.DiscardedHostEntries; }
  /* Accesses the interface does not define: the wrong width, a read of a
     write-only window, a write to a read-only register, a read of an empty
     engine buffer. A correct module makes none. */
  const std::vector<std::string> &violations() const;
  /* The same, one record each, in order, as the engine noted them: no text
     is made until violations() asks for it, so a wait that reads an empty
     buffer for long costs no more than one without. */
  struct Violation {
    std::uint64_t tick;
    ENGINE_VIOLATION kind;
    Width width;
    std::uint64_t offset;
  };
  const std::vector<Violation> &violationRecords() const { return violationRecords_; }
  static std::string describe(const Violation &violation);

private:
  enum Side : std::uint8_t { HOST, ENGINE };
  /* The registers' state, settings or faults changed, or may have: the
     next read of a control/status register computes it again. */
  void changed() { stale_[HOST] = stale_[ENGINE] = true; }
  static std::uint32_t readControlStatus(Device &engine, std::uint64_t offset, Width width,
                                         std::uint64_t now);
  ENGINE_SETTINGS settings() const;
  void afterAccess(const ENGINE_ACCESS &access, std::uint64_t offset, Width width);
  void takeEntries();
  void takeOne();
  void respond(const EngineMessage &message);
  void release(std::vector<std::uint32_t> dwords);

  VirtualClock &clock_;
  BaseProvider base_;
  EngineConfig config_;
  EngineFaults faults_;
  EngineResponder responder_;

  /* The registers, both buffers and the handshakes; this class adds time,
     the responder and what a test observes. */
  ENGINE_CORE core_;
  bool taking_ = false; /* a take event is scheduled */
  AccessProbe probe_;
  /* HostControlStatus and EngineControlStatus as they read, each right while
     its flag is clear; the flag stays set while a probe must see the read
     and while the host's Ready has yet to read back. */
  Kept<std::uint32_t> word_[2] = {};
  Kept<bool> stale_[2] = {true, true};

  std::vector<EngineMessage> received_;
  std::vector<ControlWrite> hostControlWrites_;
  std::vector<Violation> violationRecords_;
  /* violationRecords_ described, as far as violations() was asked */
  mutable std::vector<std::string> violations_;
};

} // namespace sim
