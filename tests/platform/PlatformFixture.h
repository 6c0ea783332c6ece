/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Test helpers over the simulated platform: a platform whose bus the Mmio
  functions reach, short names for trace tables, and a fixture that fails a
  test whose code touched an address outside the register map.
**/
#pragma once

#include "Platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sim::testing {

constexpr Rw R = Rw::Read;
constexpr Rw W = Rw::Write;
using Ops = std::vector<Op>;

/* A platform made active for the Mmio functions while it lives. */
struct Simulation {
  explicit Simulation(const PlatformConfig &config = {}) : platform(config), scope(platform.bus()) {}
  Platform platform;
  ActiveBus scope;
};

class PlatformTest : public ::testing::Test {
protected:
  Platform &start(const PlatformConfig &config = {}) {
    simulation_.emplace(config);
    return simulation_->platform;
  }
  Platform &platform() { return simulation_->platform; }
  Trace &trace() { return simulation_->platform.trace(); }
  /* The accesses made since `mark`, as tables compare them. */
  Ops opsSince(Trace::Mark mark) { return trace().ops(mark); }

  void TearDown() override {
    if (simulation_) {
      EXPECT_EQ(platform().bus().unmappedCount(), 0u) << "accesses outside the map:\n" << trace().str();
    }
  }

private:
  std::optional<Simulation> simulation_;
};

} // namespace sim::testing
