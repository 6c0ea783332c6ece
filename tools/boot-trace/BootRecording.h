/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the trace writers of engine-boot read: one boot and the consumer's
  exchanges after it, taken from the bus trace as folded segments, the boot's
  steps as points in it, and the registers as the bus showed them.

  Everything here is read back from the lossless access trace after the run;
  nothing watches the run itself. Poll loops are folded by the trace's own
  rule (a cycle of 1 to 16 accesses seen four times over, ticks a constant
  step apart, each value stepping by its own constant), so a folded loop here
  is the loop that `--trace` prints.

  Register values are those the bus carried: a register shows the value last
  read from it or written to it, byte lanes merged in, and is unknown until
  then. What the engine changes between two reads shows at the next read.
**/
#pragma once

#include "BootScenario.h"
#include "Trace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::trace {

/* A single access, or a poll loop of `cycle.size()` accesses that made
   `count` accesses in all. */
struct Segment {
  std::uint64_t first = 0; /* index of its first access in the trace */
  std::vector<Access> cycle;
  std::vector<std::uint32_t> valueSteps; /* per access of the cycle, per pass */
  std::uint64_t count = 1;
  std::uint64_t tickStep = 0; /* ticks per pass */

  bool isLoop() const { return cycle.size() < count; }
  std::uint64_t period() const { return cycle.size(); }
  /* Whole passes: a loop that ends partway through a pass (a deadline
     noticed after the counter read) made count % period() accesses more. */
  std::uint64_t passes() const { return count / period(); }
  std::uint64_t end() const { return first + count; }
  /* Access k of the segment, rebuilt as the trace rebuilds it. */
  Access at(std::uint64_t k) const;
  Access last() const { return at(count - 1); }
};

/* Folds a stream of accesses as the trace does. */
class LoopFolder {
public:
  explicit LoopFolder(std::vector<Segment> &out) : out_(out) {}
  void push(const Access &access, std::uint64_t index);
  /* Ends the open loop and emits what is pending. */
  void flush();
  /* Whether the accesses given, two passes of the open loop's period,
     continue it: then every later access that steps as they do, pass by
     pass, continues it too, and extend() takes them at once. */
  bool continuedBy(const std::vector<Access> &next) const;
  void extend(std::uint64_t accesses) { out_.back().count += accesses; }

private:
  static constexpr std::size_t MAX_PERIOD = 16;
  static constexpr std::size_t PASSES_TO_COLLAPSE = 4;

  bool continuesLoop(const Access &access);
  void detectLoop();
  void emitSingle(std::size_t pendingIndex);

  std::vector<Segment> &out_;
  std::vector<Access> pending_; /* single accesses not yet emitted */
  std::uint64_t pendingFirst_ = 0;
  bool loopOpen_ = false;
};

/* A named point of the run: a boot step or a mark of the exchange. */
struct Marker {
  std::string what;
  std::uint64_t index = 0; /* accesses before it */
  std::uint64_t tick = 0;
};

/* One call into the module: the entry, or the consumer's exchange. */
struct Call {
  std::string name;
  std::uint64_t firstIndex = 0;
  std::uint64_t endIndex = 0; /* one past its last access */
  std::uint64_t startTick = 0;
  std::uint64_t endTick = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<Marker> markers; /* in index order */
};

/* What the tool knows of one exchange after the boot. */
struct ExchangeSpan {
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t accesses = 0;
  std::uint64_t ticks = 0;
  std::uint64_t startTick = 0;
};

/* A register as the bus showed it: the bits seen so far and their values. */
struct SeenRegister {
  std::uint32_t value = 0;
  std::uint32_t known = 0; /* bits seen; the others are unknown */

  bool seen() const { return known != 0; }
  bool bit(std::uint32_t mask) const { return (value & mask) != 0; }
  bool knows(std::uint32_t mask) const { return (known & mask) == mask; }
  /* Takes in a read or write of `bytes` bytes at byte lane `lane`. */
  void merge(std::uint32_t laneValue, unsigned lane, unsigned bytes);
  bool operator==(const SeenRegister &) const = default;
};

/* The registers the traces follow, as the bus showed them. */
struct BusView {
  SeenRegister firmwareStatus;
  SeenRegister hostControlStatus;
  SeenRegister engineControlStatus;
  SeenRegister timerConfig;
  SeenRegister counterConfiguration; /* HPET General Configuration: ENABLE_CNF in bit 0 */
  SeenRegister mainCounter;          /* its low dword */

  /* Takes in one access of any register. */
  void apply(const Access &access);
};

/* Control/status register fields, as the interface lays them out. */
constexpr std::uint32_t CSR_INT_GENERATE = 0x04;
constexpr std::uint32_t CSR_READY = 0x08;
constexpr std::uint32_t CSR_RESET = 0x10;
constexpr unsigned CSR_READ_POINTER_SHIFT = 8;
constexpr unsigned CSR_WRITE_POINTER_SHIFT = 16;
constexpr unsigned CSR_DEPTH_SHIFT = 24;
constexpr std::uint32_t HPET_ENABLE_CNF = 0x1;
constexpr std::uint32_t FIRMWARE_STATE_MASK = 0x0000000F;
constexpr std::uint32_t FIRMWARE_SETTLING_MASK = 0x0000F000;

/* The register an access reaches, without its byte-lane suffix. */
std::string_view baseName(const Access &access);
/* TimerConfig and the HPET registers: what a deadline or stall polls
   besides the register it waits on. */
bool isTimebaseRegister(const Access &access);

struct BootRecording {
  std::vector<Segment> segments; /* every access, in order, folded */
  std::vector<Call> calls;       /* the entry, then the exchange if any */
  std::uint64_t accessCost = 0;  /* ticks per access */
  std::uint64_t endTick = 0;     /* the end of the last call */

  std::uint64_t accesses() const { return segments.empty() ? 0 : segments.back().end(); }
  /* The segment holding access `index`, or segments.size(). */
  std::size_t segmentAt(std::uint64_t index) const;
};

/* A stretch of a call, from one access to another. */
struct Span {
  std::string name;
  std::uint64_t firstIndex = 0;
  std::uint64_t endIndex = 0; /* one past its last access */
  std::uint64_t startTick = 0;
  std::uint64_t endTick = 0;
  std::vector<std::string> parts; /* the markers a step was made of */
};

/* Where the HPET counter ran by the bus (from the write that set ENABLE_CNF
   to the write that cleared it), each widened to the timebase accesses of
   the acquire before it and of the release after it: the operations that
   bracket their waits with the timebase. One still running at the end of
   the run ends there. */
std::vector<Span> timebaseBrackets(const BootRecording &recording);

/* The steps of a call: each marker starts a step that lasts until the next.
   A marker inside a poll loop or inside a bracket moves to the start of it,
   so that steps hold whole operations and whole loops; markers that meet at
   one point make one step. A step with no time at the end of the call is
   left out (the markers give it). */
std::vector<Span> callSteps(const BootRecording &recording, const Call &call,
                            const std::vector<Span> &brackets);

/* A folded loop as a wait on the registers it polls besides the timebase,
   or as a stall when it polls only the counter. */
std::string pollName(const Segment &loop);

/* The tick at which access `index` starts; the end of the run past the last. */
std::uint64_t tickAt(const BootRecording &recording, std::uint64_t index);

/* Every access of the trace, folded; no loop runs across an index of `cuts`. */
std::vector<Segment> foldTrace(const Trace &trace, const std::vector<std::uint64_t> &cuts = {});

/* Reads the trace of a finished boot and of the exchanges that followed it,
   in order; their accesses follow one another in the trace. */
BootRecording recordBoot(SimulatedBoot &boot, const BootResult &result,
                         const std::vector<ExchangeSpan> &exchanges);

} // namespace sim::trace
