/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine model on the simulated platform: the freestanding engine core
  (engine-core/EngineCore.h, whose head lists how the engine's own side is
  guessed) on virtual time, with a responder and a record of what the host
  did. What only this model guesses:

  - The engine takes the entries a doorbell leaves one per consumeInterval
    ticks, moving the host register's ReadPointer (all at once with 0).
  - Ready comes back resetDelay ticks after a reset starts, while the host's
    Reset is still set.
  - A Ready dropped by a fault comes back only through a reset.
  - The default answer keeps the request's addresses: EngineAddress and
    HostAddress name the two ends whatever the direction, so a reply comes
    from the engine address that was asked and goes to the host address that
    asked. A flow-control message gets no answer.
  - Both Depths default to 255, room for the largest message (129 entries).
**/
#include "ScriptableEngine.h"

#include "InterfaceLayout.h"

#include <algorithm>

namespace sim {
namespace {

using namespace interface_layout;

constexpr std::uint64_t WINDOW_SIZE = 0x10;

constexpr std::uint32_t FLOW_CONTROL_HEADER = 0x80080000u;
constexpr std::uint32_t FLOW_CONTROL_COMMAND = 0x08;

const char *registerAt(std::uint64_t offset) {
  const char *name = interface_layout::registerName(offset);
  return name != nullptr ? name : "beyond the interface registers";
}

} // namespace

std::vector<std::uint8_t> EngineMessage::payloadBytes() const {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t dword : payload()) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(dword >> (8 * i)));
    }
  }
  bytes.resize(std::min<std::size_t>(bytes.size(), length()));
  return bytes;
}

bool EngineMessage::isFlowControl() const {
  return dwords.size() == 3 && header() == FLOW_CONTROL_HEADER && (dwords[1] & 0xFF) == FLOW_CONTROL_COMMAND;
}

ScriptableEngine::ScriptableEngine(VirtualClock &clock, BaseProvider base, EngineConfig config)
    : clock_(clock), base_(std::move(base)), config_(config) {
  EngineCoreInitialize(&core_, config.readyAtStart);
}

std::optional<Window> ScriptableEngine::window() const {
  const auto base = base_();
  if (!base) {
    return std::nullopt;
  }
  return Window{*base, WINDOW_SIZE};
}

std::string ScriptableEngine::registerName(std::uint64_t offset, Width width) const {
  std::string name = registerAt(offset);
  if (width != Width::Dword || (offset & 3) != 0) {
    name += "[" + std::to_string(offset & 3) + "]";
  }
  return name;
}

std::string ScriptableEngine::describe(const Violation &violation) {
  const std::string bits = std::to_string(widthBits(violation.width));
  std::string what;
  switch (violation.kind) {
  case ENGINE_VIOLATION_NONE:
    break;
  case ENGINE_VIOLATION_HOST_WINDOW_READ:
    what = "read of HostBufferWindow";
    break;
  case ENGINE_VIOLATION_ENGINE_WINDOW_WIDTH:
    what = "EngineBufferWindow read at width " + bits;
    break;
  case ENGINE_VIOLATION_CONTROL_READ_WIDTH:
    what = std::string(registerAt(violation.offset)) + " read at width " + bits;
    break;
  case ENGINE_VIOLATION_WRITE_WIDTH:
    what = std::string(registerAt(violation.offset)) + " written at width " + bits;
    break;
  case ENGINE_VIOLATION_READ_ONLY_WRITE:
    what = std::string("write of read-only ") + registerAt(violation.offset);
    break;
  case ENGINE_VIOLATION_EMPTY_ENGINE_WINDOW_READ:
    what = "read of an empty EngineBufferWindow";
    break;
  }
  return "tick " + std::to_string(violation.tick) + ": " + what;
}

const std::vector<std::string> &ScriptableEngine::violations() const {
  for (std::size_t i = violations_.size(); i < violationRecords_.size(); ++i) {
    violations_.push_back(describe(violationRecords_[i]));
  }
  return violations_;
}

ENGINE_SETTINGS ScriptableEngine::settings() const {
  return {
      .HostDepth = config_.hostDepth,
      .EngineDepth = config_.engineDepth,
      .Faults = faults_.bits(),
      .HostReadyDelay = config_.hostReadyDelay,
      .DropReadyAtHostWrite = faults_.dropReadyAtHostWrite.value_or(0),
      .DropReadyAtEngineRead = faults_.dropReadyAtEngineRead.value_or(0),
  };
}

std::uint32_t ScriptableEngine::read(std::uint64_t offset, Width width) {
  if (probe_) {
    probe_(offset, width, false);
  }
  changed();
  const ENGINE_SETTINGS now = settings();
  ENGINE_ACCESS access;
  const std::uint32_t value = EngineCoreRead(&core_, &now, static_cast<UINT32>(offset),
                                             static_cast<UINT32>(width), clock_.now(), &access);
  afterAccess(access, offset, width);
  return value;
}

ReadShortcut ScriptableEngine::readShortcut(std::uint64_t offset, Width width) const {
  const std::uint64_t dword = offset & ~std::uint64_t{3};
  const bool whole = width == Width::Dword && offset == dword;
  if ((dword == HOST_CONTROL_STATUS || dword == ENGINE_CONTROL_STATUS) && (whole || width == Width::Byte)) {
    const Side side = dword == HOST_CONTROL_STATUS ? HOST : ENGINE;
    ReadShortcut shortcut = ReadShortcut::word(word_[side], static_cast<std::uint8_t>(8 * (offset & 3)));
    shortcut.unless = &stale_[side];
    shortcut.compute = &ScriptableEngine::readControlStatus;
    return shortcut;
  }
  return {};
}

/* Such a read has no effect on the engine: no violation, nothing started.
   The word is kept for the reads after it unless a probe must see them, or
   the host's Ready has yet to read back (the value then depends on the
   time). */
std::uint32_t ScriptableEngine::readControlStatus(Device &device, std::uint64_t offset, Width width,
                                                  std::uint64_t now) {
  auto &engine = static_cast<ScriptableEngine &>(device);
  if (engine.probe_) {
    return engine.read(offset, width);
  }
  const Side side = (offset & ~std::uint64_t{3}) == HOST_CONTROL_STATUS ? HOST : ENGINE;
  const ENGINE_SETTINGS settings = engine.settings();
  const ENGINE_CORE &core = engine.core_;
  const std::uint32_t value = EngineCoreControlStatus(&core, &settings, side == HOST ? TRUE : FALSE, now);
  const bool readyYetToReadBack = side == HOST && (core.HostFlags & ENGINE_FLAG_READY) != 0 &&
                                  !EngineFaultIn(settings.Faults, ENGINE_FAULT_HOST_READY_NEVER_READS_BACK) &&
                                  now < core.HostReadyVisibleAt;
  engine.word_[side] = value;
  engine.stale_[side] = readyYetToReadBack;
  return (value >> (8 * (offset & 3))) & widthMask(width);
}

void ScriptableEngine::write(std::uint64_t offset, Width width, std::uint32_t value) {
  if (probe_) {
    probe_(offset, width, true);
  }
  changed();
  const ENGINE_SETTINGS now = settings();
  ENGINE_ACCESS access;
  EngineCoreWrite(&core_, &now, static_cast<UINT32>(offset), static_cast<UINT32>(width), value, clock_.now(),
                  &access);
  if ((access.Started & ENGINE_HOST_CONTROL_WRITTEN) != 0) {
    hostControlWrites_.push_back({clock_.now(), value});
  }
  afterAccess(access, offset, width);
}

void ScriptableEngine::afterAccess(const ENGINE_ACCESS &access, std::uint64_t offset, Width width) {
  if (access.Violation == ENGINE_VIOLATION_NONE && access.Started == 0) {
    return; /* most accesses: nothing to record or follow up */
  }
  if (access.Violation != ENGINE_VIOLATION_NONE) {
    violationRecords_.push_back({clock_.now(), access.Violation, width, offset});
  }
  /* The drop faults fire once, the one at a host write as often as asked. */
  if ((access.Started & ENGINE_DROPPED_AT_HOST_WRITE) != 0) {
    if (faults_.dropReadyAtHostWriteTimes > 1) {
      --faults_.dropReadyAtHostWriteTimes;
      faults_.dropReadyAtHostWrite = core_.HostWindowWrites + 1;
    } else {
      faults_.dropReadyAtHostWrite.reset();
    }
  }
  if ((access.Started & ENGINE_DROPPED_AT_ENGINE_READ) != 0) {
    faults_.dropReadyAtEngineRead.reset();
  }
  if ((access.Started & ENGINE_STARTED_RESET) != 0) {
    taking_ = false;
    if (faults_.resetNeverCompletes) {
      return;
    }
    if (config_.resetDelay == 0) {
      EngineCoreCompleteReset(&core_);
      return;
    }
    clock_.at(clock_.now() + config_.resetDelay, [this, generation = core_.Generation] {
      if (generation == core_.Generation && !faults_.resetNeverCompletes) {
        changed();
        EngineCoreCompleteReset(&core_);
      }
    });
  } else if ((access.Started & ENGINE_RANG_DOORBELL) != 0) {
    takeEntries();
  }
}

std::uint32_t ScriptableEngine::hostControlStatus() const {
  const ENGINE_SETTINGS now = settings();
  return EngineCoreControlStatus(&core_, &now, TRUE, clock_.now());
}
std::uint32_t ScriptableEngine::engineControlStatus() const {
  const ENGINE_SETTINGS now = settings();
  return EngineCoreControlStatus(&core_, &now, FALSE, clock_.now());
}

bool ScriptableEngine::engineReady() const {
  const ENGINE_SETTINGS now = settings();
  return EngineCoreReady(&core_, &now);
}

void ScriptableEngine::takeEntries() {
  if (faults_.hostBufferNeverDrains) {
    return;
  }
  if (config_.consumeInterval == 0) {
    while (EngineCoreHasEntriesToTake(&core_)) {
      takeOne();
    }
    return;
  }
  if (taking_ || !EngineCoreHasEntriesToTake(&core_)) {
    return;
  }
  taking_ = true;
  clock_.at(clock_.now() + config_.consumeInterval, [this, generation = core_.Generation] {
    if (generation != core_.Generation) {
      return;
    }
    taking_ = false;
    if (faults_.hostBufferNeverDrains) {
      return;
    }
    takeOne();
    takeEntries();
  });
}

void ScriptableEngine::takeOne() {
  changed();
  std::uint32_t dwords[ENGINE_MESSAGE_MAX_DWORDS];
  const std::uint32_t count = EngineCoreTakeOne(&core_, dwords);
  if (count == 0) {
    return;
  }
  received_.push_back(EngineMessage{std::vector<std::uint32_t>(dwords, dwords + count), clock_.now()});
  respond(received_.back());
}

std::optional<EngineReply> ScriptableEngine::echo(const EngineMessage &request) {
  if (request.isFlowControl()) {
    return std::nullopt;
  }
  EngineReply reply;
  reply.dwords = request.dwords;
  reply.dwords[0] |= 0x80000000u;
  return reply;
}

void ScriptableEngine::setResponder(EngineResponder responder) {
  responder_ = std::move(responder);
}

void ScriptableEngine::respond(const EngineMessage &message) {
  if (faults_.silent) {
    return;
  }
  /* A copy: the responder may look at received(), which a reply can grow. */
  const EngineMessage request = message;
  auto reply = responder_ ? responder_(request) : echo(request);
  if (reply) {
    send(std::move(*reply));
  }
}

void ScriptableEngine::send(EngineReply reply) {
  const std::size_t count = std::min(reply.dwords.size(), reply.stopAfter.value_or(reply.dwords.size()));
  const std::size_t piece = reply.pieceDwords == 0 ? std::max<std::size_t>(count, 1) : reply.pieceDwords;
  std::uint64_t when = clock_.now() + reply.delay;
  for (std::size_t start = 0; start < count; start += piece, when += reply.pieceInterval) {
    const auto first = reply.dwords.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<std::uint32_t> chunk(first,
                                     first + static_cast<std::ptrdiff_t>(std::min(piece, count - start)));
    if (when == clock_.now()) {
      release(std::move(chunk));
      continue;
    }
    clock_.at(when, [this, generation = core_.Generation, chunk = std::move(chunk)]() mutable {
      if (generation == core_.Generation) {
        release(std::move(chunk));
      }
    });
  }
}

void ScriptableEngine::release(std::vector<std::uint32_t> dwords) {
  changed();
  const ENGINE_SETTINGS now = settings();
  EngineCoreRelease(&core_, &now, dwords.data(), static_cast<UINT32>(dwords.size()));
}

void ScriptableEngine::setReady(bool ready) {
  changed();
  core_.EngineReady = ready;
}

void ScriptableEngine::dropReadyAt(std::uint64_t tick) {
  clock_.at(tick, [this] { setReady(false); });
}

void ScriptableEngine::requestReset() {
  changed();
  core_.EngineResetRequest = true;
}

void ScriptableEngine::setHostPointers(std::uint8_t readPointer, std::uint8_t writePointer) {
  changed();
  EngineCoreSetHostPointers(&core_, readPointer, writePointer);
}

void ScriptableEngine::setEnginePointers(std::uint8_t readPointer, std::uint8_t writePointer) {
  changed();
  EngineCoreSetEnginePointers(&core_, readPointer, writePointer);
}

void ScriptableEngine::place(std::span<const std::uint32_t> dwords) {
  changed();
  EngineCorePlace(&core_, dwords.data(), static_cast<UINT32>(dwords.size()));
}

} // namespace sim
