/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The fault layers.
**/
#include "Layers.h"

#include "InterfaceLayout.h"
#include "WorstCase.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

void Fail(const char *format, ...) {
  std::fputs("fuzz property failed: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

namespace {

using namespace sim::interface_layout;

bool isControlStatus(std::uint64_t reg) {
  return reg == HOST_CONTROL_STATUS || reg == ENGINE_CONTROL_STATUS;
}

} // namespace

std::uint32_t InterfaceLayer::read(std::uint64_t offset, sim::Width width) {
  /* The control/status registers read without an access's bookkeeping,
     where the engine allows it, as they would with no layer in between. */
  std::uint32_t value =
      sim::readThrough(engine_.readShortcut(offset, width), engine_, offset, width, clock_.now());
  const std::uint64_t reg = offset & ~std::uint64_t{3};
  if (reg == ENGINE_BUFFER_WINDOW && width == sim::Width::Dword) {
    engineReads.push_back(value);
    return value;
  }
  if (!isControlStatus(reg)) {
    return value;
  }
  const std::uint32_t shift = 8 * static_cast<std::uint32_t>(offset & 3);
  std::optional<std::uint32_t> &lie = reg == HOST_CONTROL_STATUS ? hostLie_ : engineLie_;
  if (lie) {
    value = (*lie >> shift) & sim::widthMask(width);
    lie.reset();
  }
  if (noiseRate_ != 0 && (noise_.next() & 0xFF) < noiseRate_) {
    value ^= (noiseMask_ >> shift) & sim::widthMask(width);
  }
  return value;
}

void InterfaceLayer::write(std::uint64_t offset, sim::Width width, std::uint32_t value) {
  if (offset == HOST_BUFFER_WINDOW && width == sim::Width::Dword) {
    hostWrites.push_back(value);
  }
  engine_.write(offset, width, value);
}

std::uint32_t CounterLayer::read(std::uint64_t offset, sim::Width width) {
  if (offset != MAIN_COUNTER || width != sim::Width::Dword) {
    return realRead(offset, width);
  }
  /* The bus counts an access before the model answers it. */
  const std::uint64_t accesses = platform_.bus().accessCount();
  noteGap(accesses - lastReadingAccess_ - 1);
  ++readings_;
  lastReadingAccess_ = accesses;
  /* A reading of the main counter has no side effect: a plan that replaces
     it does without it. */
  return planned(followsCounter() ? realRead(offset, width) : 0);
}

std::uint32_t CounterLayer::realRead(std::uint64_t offset, sim::Width width) {
  sim::Hpet &hpet = platform_.hpet();
  /* An HPET that is not decoded answers nothing: the read gives all ones. */
  if (!hpet.decoded()) {
    return sim::widthMask(width);
  }
  if (offset == MAIN_COUNTER && width == sim::Width::Dword) {
    return sim::readThrough(mainCounter_, hpet, offset, width, platform_.clock().now());
  }
  return hpet.read(offset, width);
}

bool CounterLayer::followsCounter() const {
  switch (plan_.mode) {
  case CounterMode::Running:
    return true;
  case CounterMode::Sequence:
    return plan_.sequence.empty();
  case CounterMode::StopsLater:
    return readingsInPlan_ < plan_.second;
  default:
    return false;
  }
}

void CounterLayer::startCall() {
  lastReadingAccess_ = platform_.bus().accessCount();
}

void CounterLayer::checkGap() {
  noteGap(platform_.bus().accessCount() - lastReadingAccess_);
}

void CounterLayer::noteGap(std::uint64_t gap) {
  largestGap_ = gap > largestGap_ ? gap : largestGap_;
  if (gap > gapLimit_) {
    Fail("%llu accesses between two readings of the counter (at most %llu on any path)",
         static_cast<unsigned long long>(gap), static_cast<unsigned long long>(gapLimit_));
  }
}

std::uint64_t CounterLayer::testsPerDeadline() const {
  switch (plan_.mode) {
  case CounterMode::Running:
  case CounterMode::Stopped:
  case CounterMode::AllOnes:
    /* Running, yet a call that does not start it finds it stopped, or the
       HPET undecoded and reading all ones. */
    return sim::worst_case::UNMOVING_COUNTER;
  case CounterMode::Alternating:
    return sim::worst_case::swingingCounter(2);
  case CounterMode::Sequence:
    return sim::worst_case::swingingCounter(plan_.sequence.empty() ? 1 : plan_.sequence.size());
  case CounterMode::Random:
    /* Almost every random reading lies outside the deadline's span and ends
       it; readings inside it move back as often as forward. */
    return sim::worst_case::swingingCounter(8);
  case CounterMode::StopsLater:
    /* Up to `second` readings of the running counter, then stopped. */
    return plan_.second + sim::worst_case::UNMOVING_COUNTER;
  }
  return sim::worst_case::ANY_COUNTER;
}

std::uint32_t CounterLayer::planned(std::uint32_t real) {
  const std::uint64_t n = readingsInPlan_++;
  switch (plan_.mode) {
  case CounterMode::Running:
    return real;
  case CounterMode::Stopped:
    return plan_.first;
  case CounterMode::AllOnes:
    return 0xFFFFFFFFu;
  case CounterMode::Alternating:
    return (n & 1) == 0 ? plan_.first : plan_.second;
  case CounterMode::Sequence:
    return plan_.sequence.empty() ? real : plan_.sequence[n % plan_.sequence.size()];
  case CounterMode::Random:
    return random_.next();
  case CounterMode::StopsLater:
    if (n < plan_.second) {
      plan_.first = real;
    }
    return plan_.first;
  }
  return real;
}

} // namespace fuzz
