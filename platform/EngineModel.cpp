/** @file
  The engine model: the four memory registers and the engine behind them.

  What the message service relies on is modelled as it expects it; the rest
  of the engine's working is unknown, and the model guesses it as follows.

  - IntGenerate reads back as written and is never cleared by the engine, as
    the host never clears it either. The doorbell is therefore every 32-bit
    write of HostControlStatus with IntGenerate set, not an edge of the bit.
  - The engine takes host entries only after a doorbell, and only the entries
    written before it; it takes them one per consumeInterval ticks, moving the
    host register's ReadPointer. A message is complete when its header and
    (Length + 3) / 4 payload dwords have been taken.
  - A write that sets the host's Reset (clear in the write before) starts a
    reset: the engine drops Ready, clears its Reset request, sets all four
    pointers to 0, and throws away partial messages and replies not yet
    placed. Ready comes back resetDelay ticks later, while the host's Reset is
    still set. A Reset left set by a failed reset is no new request, so the
    read-modify-writes that follow it (a doorbell) do not reset the engine
    again; a doorbell in the write that sets Reset is no doorbell.
  - A Ready dropped by a fault comes back only through a reset.
  - A reply waits for room in the engine buffer: it is placed while fewer than
    Depth entries are filled, and continues as the host reads.
  - A read of an empty EngineBufferWindow returns 0 and moves nothing; a read
    of the write-only HostBufferWindow returns all ones. Both, and every access
    at a width or to a register the interface does not define, are recorded as
    violations and otherwise ignored.
  - The host's flag bits other than Ready, Reset and IntGenerate (IntEnable,
    IntStatus, bits 7:5) only read back; the engine ignores them. The
    pointer and Depth bytes of a write are read-only and ignored.
  - The default answer keeps the request's addresses: EngineAddress and
    HostAddress name the two ends whatever the direction, so a reply comes
    from the engine address that was asked and goes to the host address that
    asked. A flow-control message gets no answer.
  - Both Depths default to 255, room for the largest message (129 entries).
**/
#include "EngineModel.h"

#include "InterfaceLayout.h"

#include <algorithm>

namespace sim {
namespace {

using namespace interface_layout;

constexpr std::uint64_t WINDOW_SIZE = 0x10;

constexpr std::uint8_t INT_GENERATE = 0x04;
constexpr std::uint8_t READY = 0x08;
constexpr std::uint8_t RESET = 0x10;

constexpr std::uint32_t FLOW_CONTROL_HEADER = 0x80080000u;
constexpr std::uint32_t FLOW_CONTROL_COMMAND = 0x08;

/* Entries the engine adds when its buffer is to never run empty. */
constexpr std::uint32_t FILLER = 0xF1110000u;

std::uint32_t payloadDwords(std::uint32_t header) {
  return (((header >> 16) & 0x1FFu) + 3) / 4;
}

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

EngineModel::EngineModel(VirtualClock &clock, BaseProvider base, EngineConfig config)
    : clock_(clock), base_(std::move(base)), config_(config), engineReady_(config.readyAtStart) {}

std::optional<Window> EngineModel::window() const {
  const auto base = base_();
  if (!base) {
    return std::nullopt;
  }
  return Window{*base, WINDOW_SIZE};
}

std::string EngineModel::registerName(std::uint64_t offset, Width width) const {
  std::string name = registerAt(offset);
  if (width != Width::Dword || (offset & 3) != 0) {
    name += "[" + std::to_string(offset & 3) + "]";
  }
  return name;
}

void EngineModel::violation(std::string what) {
  violations_.push_back("tick " + std::to_string(clock_.now()) + ": " + std::move(what));
}

std::uint32_t EngineModel::read(std::uint64_t offset, Width width) {
  if (onAccess) {
    onAccess(offset, width, false);
  }
  const std::uint64_t reg = offset & ~std::uint64_t{3};
  const std::uint64_t byte = offset & 3;
  switch (reg) {
  case HOST_BUFFER_WINDOW:
    violation("read of HostBufferWindow");
    return widthMask(width);
  case ENGINE_BUFFER_WINDOW:
    if (width != Width::Dword || byte != 0) {
      violation("EngineBufferWindow read at width " + std::to_string(widthBits(width)));
      return widthMask(width);
    }
    return readEngineWindow();
  default: {
    /* Control/status: the whole register, or one byte of it on its own. */
    if (width == Width::Word || (width == Width::Dword && byte != 0)) {
      violation(std::string(registerAt(offset)) + " read at width " + std::to_string(widthBits(width)));
    }
    const std::uint32_t value = readControlStatus(reg == HOST_CONTROL_STATUS);
    return (value >> (8 * byte)) & widthMask(width);
  }
  }
}

void EngineModel::write(std::uint64_t offset, Width width, std::uint32_t value) {
  if (onAccess) {
    onAccess(offset, width, true);
  }
  if (width != Width::Dword || (offset & 3) != 0) {
    violation(std::string(registerAt(offset)) + " written at width " + std::to_string(widthBits(width)));
    return;
  }
  switch (offset) {
  case HOST_BUFFER_WINDOW:
    writeHostWindow(value);
    return;
  case HOST_CONTROL_STATUS:
    writeHostControlStatus(value);
    return;
  default:
    violation(std::string("write of read-only ") + registerAt(offset));
    return;
  }
}

std::uint32_t EngineModel::readControlStatus(bool host) const {
  std::uint32_t flags;
  std::uint8_t readPointer;
  std::uint8_t writePointer;
  std::uint8_t depth;
  if (host) {
    flags = hostFlags_;
    const bool readsBack = !faults_.hostReadyNeverReadsBack && clock_.now() >= hostReadyVisibleAt_;
    if (!readsBack) {
      flags &= ~std::uint32_t{READY};
    }
    readPointer = hostRead_;
    writePointer = hostWrite_;
    depth = config_.hostDepth;
  } else {
    flags = (engineReady() ? READY : 0u) | (engineResetRequest_ ? RESET : 0u);
    readPointer = engineRead_;
    writePointer = engineWrite_;
    depth = config_.engineDepth;
  }
  return flags | std::uint32_t{readPointer} << 8 | std::uint32_t{writePointer} << 16 |
         std::uint32_t{depth} << 24;
}

std::uint32_t EngineModel::hostControlStatus() const {
  return readControlStatus(true);
}
std::uint32_t EngineModel::engineControlStatus() const {
  return readControlStatus(false);
}

bool EngineModel::engineReady() const {
  return engineReady_ && !faults_.neverReady;
}

void EngineModel::writeHostControlStatus(std::uint32_t value) {
  hostControlWrites_.push_back({clock_.now(), value});
  const auto flags = static_cast<std::uint8_t>(value);
  const std::uint8_t before = hostFlags_;
  hostFlags_ = flags;
  if ((flags & READY) != 0 && (before & READY) == 0) {
    hostReadyVisibleAt_ = clock_.now() + config_.hostReadyDelay;
  }
  if ((flags & RESET) != 0 && (before & RESET) == 0) {
    startReset();
  } else if ((flags & INT_GENERATE) != 0) {
    ringDoorbell();
  }
}

void EngineModel::writeHostWindow(std::uint32_t value) {
  hostRing_[hostWrite_++] = value;
  ++hostWindowWrites_;
  if (faults_.dropReadyAtHostWrite && *faults_.dropReadyAtHostWrite == hostWindowWrites_) {
    faults_.dropReadyAtHostWrite.reset();
    engineReady_ = false;
  }
}

std::uint32_t EngineModel::readEngineWindow() {
  ++engineWindowReads_;
  if (engineRead_ == engineWrite_) {
    violation("read of an empty EngineBufferWindow");
    return 0;
  }
  const std::uint32_t value = engineRing_[engineRead_++];
  pump();
  if (faults_.dropReadyAtEngineRead && *faults_.dropReadyAtEngineRead == engineWindowReads_) {
    faults_.dropReadyAtEngineRead.reset();
    engineReady_ = false;
  }
  if (faults_.engineBufferNeverEmpties && engineRead_ == engineWrite_) {
    engineRing_[engineWrite_++] = FILLER + static_cast<std::uint32_t>(engineWindowReads_ & 0xFFFF);
  }
  return value;
}

void EngineModel::startReset() {
  ++resets_;
  ++generation_;
  discardedHostEntries_ += hostFilled() + assembly_.size();
  hostRead_ = hostWrite_ = takeUntil_ = 0;
  engineRead_ = engineWrite_ = 0;
  taking_ = false;
  assembly_.clear();
  outbox_.clear();
  engineReady_ = false;
  engineResetRequest_ = false;
  if (faults_.resetNeverCompletes) {
    return;
  }
  if (config_.resetDelay == 0) {
    engineReady_ = true;
    return;
  }
  clock_.at(clock_.now() + config_.resetDelay, [this, generation = generation_] {
    if (generation == generation_ && !faults_.resetNeverCompletes) {
      engineReady_ = true;
    }
  });
}

void EngineModel::ringDoorbell() {
  ++doorbells_;
  takeUntil_ = hostWrite_;
  takeEntries();
}

void EngineModel::takeEntries() {
  if (faults_.hostBufferNeverDrains) {
    return;
  }
  if (config_.consumeInterval == 0) {
    while (hostRead_ != takeUntil_) {
      takeOne();
    }
    return;
  }
  if (taking_ || hostRead_ == takeUntil_) {
    return;
  }
  taking_ = true;
  clock_.at(clock_.now() + config_.consumeInterval, [this, generation = generation_] {
    if (generation != generation_) {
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

void EngineModel::takeOne() {
  assembly_.push_back(hostRing_[hostRead_++]);
  if (assembly_.size() < 1 + payloadDwords(assembly_.front())) {
    return;
  }
  EngineMessage message{std::move(assembly_), clock_.now()};
  assembly_.clear();
  received_.push_back(message);
  respond(received_.back());
}

std::optional<EngineReply> EngineModel::echo(const EngineMessage &request) {
  if (request.isFlowControl()) {
    return std::nullopt;
  }
  EngineReply reply;
  reply.dwords = request.dwords;
  reply.dwords[0] |= 0x80000000u;
  return reply;
}

void EngineModel::setResponder(EngineResponder responder) {
  responder_ = std::move(responder);
}

void EngineModel::respond(const EngineMessage &message) {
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

void EngineModel::send(EngineReply reply) {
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
    clock_.at(when, [this, generation = generation_, chunk = std::move(chunk)]() mutable {
      if (generation == generation_) {
        release(std::move(chunk));
      }
    });
  }
}

void EngineModel::release(std::vector<std::uint32_t> dwords) {
  outbox_.insert(outbox_.end(), dwords.begin(), dwords.end());
  pump();
}

void EngineModel::pump() {
  while (!outbox_.empty() && (faults_.engineOverrunsDepth || engineFilled() < config_.engineDepth)) {
    engineRing_[engineWrite_++] = outbox_.front();
    outbox_.pop_front();
  }
}

void EngineModel::setReady(bool ready) {
  engineReady_ = ready;
}

void EngineModel::dropReadyAt(std::uint64_t tick) {
  clock_.at(tick, [this] { engineReady_ = false; });
}

void EngineModel::requestReset() {
  engineResetRequest_ = true;
}

void EngineModel::setHostPointers(std::uint8_t readPointer, std::uint8_t writePointer) {
  hostRead_ = readPointer;
  hostWrite_ = writePointer;
  takeUntil_ = readPointer;
}

void EngineModel::setEnginePointers(std::uint8_t readPointer, std::uint8_t writePointer) {
  engineRead_ = readPointer;
  engineWrite_ = writePointer;
}

void EngineModel::place(std::span<const std::uint32_t> dwords) {
  for (std::uint32_t dword : dwords) {
    engineRing_[engineWrite_++] = dword;
  }
}

} // namespace sim
