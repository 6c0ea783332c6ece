/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Fault layers that stand in front of two of the platform's models on the
  bus: the engine model and the HPET keep their one implementation, and the
  layer changes only what the fuzzer asks for.

  InterfaceLayer, in front of the engine model: logs every dword the module
  takes out of EngineBufferWindow and puts into HostBufferWindow, and makes
  the control/status registers lie (one planted value for the next read of a
  register, or noise: a chosen mask XORed into a share of the reads).

  CounterLayer, in front of the HPET: sees every reading of the main counter
  (also while the HPET is not decoded, when the reading is all ones, as on
  the hardware) and can replace the readings with arbitrary values: stopped,
  all ones, alternating, a sequence, random, or running and then stopping.
  Its watch fails a run in which more accesses than any path needs pass
  between two readings.
**/
#pragma once

#include "ScriptableEngine.h"
#include "Platform.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace fuzz {

[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* A small deterministic generator for noise and random counters. */
struct XorShift {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

class InterfaceLayer : public sim::Device {
public:
  InterfaceLayer(sim::ScriptableEngine &engine, const sim::VirtualClock &clock)
      : engine_(engine), clock_(clock) {}

  std::optional<sim::Window> window() const override { return engine_.window(); }
  bool claims(std::uint64_t offset, sim::Width width) const override { return engine_.claims(offset, width); }
  std::string registerName(std::uint64_t offset, sim::Width width) const override {
    return engine_.registerName(offset, width);
  }
  std::uint32_t read(std::uint64_t offset, sim::Width width) override;
  void write(std::uint64_t offset, sim::Width width, std::uint32_t value) override;

  /* The next read of HostControlStatus (host) or EngineControlStatus gives
     this 32-bit value, or its byte that the read asks for. */
  void plant(bool host, std::uint32_t value) { (host ? hostLie_ : engineLie_) = value; }
  /* XORs `mask` into about rate/256 of the control/status reads. */
  void setNoise(std::uint32_t mask, std::uint8_t rate, std::uint32_t seed) {
    noiseMask_ = mask;
    noiseRate_ = rate;
    noise_.state = seed | 1;
  }

  std::vector<std::uint32_t> engineReads; /* EngineBufferWindow, in order */
  std::vector<std::uint32_t> hostWrites;  /* HostBufferWindow, in order */

private:
  sim::ScriptableEngine &engine_;
  const sim::VirtualClock &clock_;
  std::optional<std::uint32_t> hostLie_;
  std::optional<std::uint32_t> engineLie_;
  std::uint32_t noiseMask_ = 0;
  std::uint8_t noiseRate_ = 0;
  XorShift noise_{1};
};

enum class CounterMode : std::uint8_t {
  Running,
  Stopped,
  AllOnes,
  Alternating,
  Sequence,
  Random,
  StopsLater
};

struct CounterPlan {
  CounterMode mode = CounterMode::Running;
  std::uint32_t first = 0;  /* Stopped: the value; Alternating: one of the two; Random: the seed */
  std::uint32_t second = 0; /* Alternating: the other; StopsLater: readings before it stops */
  std::vector<std::uint32_t> sequence;
};

class CounterLayer : public sim::Device {
public:
  /* Its window follows TimerConfig, as the HPET's does. */
  explicit CounterLayer(sim::Platform &platform)
      : platform_(platform), mainCounter_(platform.hpet().readShortcut(MAIN_COUNTER, sim::Width::Dword)) {
    platform.chipset().addFollower(*this);
  }

  /* The window of the HPET that TimerConfig selects, decoded or not. */
  std::optional<sim::Window> window() const override {
    return sim::Window{platform_.hpet().base(), sim::Hpet::SIZE};
  }
  bool claims(std::uint64_t offset, sim::Width width) const override {
    return !platform_.hpet().decoded() || platform_.hpet().claims(offset, width);
  }
  std::string registerName(std::uint64_t offset, sim::Width width) const override {
    return platform_.hpet().registerName(offset, width);
  }
  std::uint32_t read(std::uint64_t offset, sim::Width width) override;
  void write(std::uint64_t offset, sim::Width width, std::uint32_t value) override {
    if (platform_.hpet().decoded()) {
      platform_.hpet().write(offset, width, value);
    }
  }

  /* From now on the readings follow the plan. */
  void follow(const CounterPlan &plan) {
    plan_ = plan;
    readingsInPlan_ = 0;
    random_.state = plan.first | 1;
  }
  bool running() const { return plan_.mode == CounterMode::Running; }
  /* The most tests a deadline can take on the readings of the plan, when the
     counter does not run. */
  std::uint64_t testsPerDeadline() const;

  std::uint64_t readings() const { return readings_; }
  /* Fails once more than `limit` accesses of one call pass between two
     readings (or between the start of the call or its end and a reading);
     checked at each reading and by `checkGap` at the end of a call. */
  void watchGaps(std::uint64_t limit) { gapLimit_ = limit; }
  void startCall();
  void checkGap();
  std::uint64_t largestGap() const { return largestGap_; }

private:
  static constexpr std::uint64_t MAIN_COUNTER = 0x0F0;

  std::uint32_t planned(std::uint32_t real);
  std::uint32_t realRead(std::uint64_t offset, sim::Width width);
  /* Whether the next planned reading is the counter's own. */
  bool followsCounter() const;
  void noteGap(std::uint64_t gap);

  sim::Platform &platform_;
  /* How the HPET's main counter reads without its read(), as the bus
     would read it: a running count, unless the HPET's own readings apply. */
  sim::ReadShortcut mainCounter_;
  CounterPlan plan_;
  std::uint64_t readingsInPlan_ = 0;
  XorShift random_{1};
  std::uint64_t readings_ = 0;
  std::uint64_t lastReadingAccess_ = 0;
  std::uint64_t largestGap_ = 0;
  std::uint64_t gapLimit_ = ~std::uint64_t{0};
};

} // namespace fuzz
