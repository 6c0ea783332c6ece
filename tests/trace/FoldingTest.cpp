/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trace writers fold poll loops as the access trace does: for random
  access patterns recorded into a real trace, the text writer without marks
  prints exactly what the trace prints, and every access rebuilds.
**/
#include "TraceWriters.h"

#include "Device.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using sim::Access;
using sim::Rw;
using sim::Trace;
using sim::Width;

/* Names registers by offset, as a register model would. */
class NamedRegisters : public sim::Device {
public:
  std::optional<sim::Window> window() const override { return sim::Window{0x1000, 0x100}; }
  std::uint32_t read(std::uint64_t, Width) override { return 0; }
  void write(std::uint64_t, Width, std::uint32_t) override {}
  std::string registerName(std::uint64_t offset, Width) const override {
    return "Register" + std::to_string(offset / 4);
  }
};

/* Polls of random shape: cycles of 1 to 16 accesses with a flag polled
   unchanged, a counter stepping with the ticks or a value stepping by its
   own constant, run for 1 to 12 passes (folded from 4), broken off early, by a change or
   by a late access, between runs of single accesses, one in ten outside the map. */
void recordRandomPattern(Trace &trace, const sim::Device &device, std::mt19937 &random) {
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
  std::uint64_t tick = 0;
  const Width widths[] = {Width::Byte, Width::Word, Width::Dword};
  auto access = [&](std::uint64_t offset, Width width, Rw rw, std::uint32_t value, bool unmapped) {
    if (pick(40) == 0) {
      tick += 1 + pick(20); /* a clock event between two accesses of a poll */
    }
    trace.record(tick, unmapped ? nullptr : &device, offset, 0x1000 + offset, width, rw,
                 value & sim::widthMask(width));
    tick += 14;
  };
  for (int piece = 0; piece < 40; ++piece) {
    if (pick(2) == 0) {
      for (std::uint32_t i = pick(6); i > 0; --i) {
        access(pick(8) * 4, widths[pick(3)], pick(2) == 0 ? Rw::Read : Rw::Write, random(), pick(10) == 0);
      }
      continue;
    }
    struct Poll {
      std::uint64_t offset;
      Width width;
      Rw rw;
      std::uint32_t value;
      std::uint32_t step;
      bool unmapped;
    };
    std::vector<Poll> cycle(1 + pick(16));
    for (Poll &p : cycle) {
      const std::uint32_t kind = pick(3);
      p = {pick(8) * 4,
           widths[pick(3)],
           pick(4) == 0 ? Rw::Write : Rw::Read,
           static_cast<std::uint32_t>(random()),
           kind == 0   ? 0u
           : kind == 1 ? static_cast<std::uint32_t>(14 * cycle.size())
                       : static_cast<std::uint32_t>(random()),
           pick(10) == 0};
    }
    const std::uint32_t passes = 1 + pick(12);
    const std::uint32_t brokenAt = pick(3) == 0 ? pick(static_cast<std::uint32_t>(cycle.size())) : ~0u;
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
      for (std::uint32_t i = 0; i < cycle.size(); ++i) {
        if (pass + 1 == passes && i == brokenAt) {
          access(cycle[i].offset, cycle[i].width, cycle[i].rw, cycle[i].value + 1, cycle[i].unmapped);
          break;
        }
        access(cycle[i].offset, cycle[i].width, cycle[i].rw, cycle[i].value + pass * cycle[i].step,
               cycle[i].unmapped);
      }
    }
    if (pick(4) == 0) {
      tick += 1 + pick(100); /* time passes without an access */
    }
  }
}

TEST(Folding, RandomPatternsFoldAsTheTracePrintsThemAndRebuildExactly) {
  const NamedRegisters device;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    Trace trace;
    recordRandomPattern(trace, device, random);

    sim::trace::BootRecording recording;
    recording.segments = sim::trace::foldTrace(trace);
    std::ostringstream written;
    sim::trace::writeTextTrace(written, recording);
    ASSERT_EQ(written.str(), trace.str()) << "seed " << seed;

    const std::vector<Access> all = trace.all();
    ASSERT_EQ(recording.accesses(), all.size()) << "seed " << seed;
    for (const sim::trace::Segment &segment : recording.segments) {
      for (std::uint64_t k = 0; k < segment.count; ++k) {
        const Access rebuilt = segment.at(k);
        const Access &recorded = all[segment.first + k];
        ASSERT_EQ(rebuilt.tick, recorded.tick) << "seed " << seed;
        ASSERT_EQ(rebuilt.op(), recorded.op()) << "seed " << seed;
        ASSERT_EQ(rebuilt.name, recorded.name) << "seed " << seed;
      }
    }
  }
}

TEST(Folding, NoLoopRunsAcrossACut) {
  /* One flag polled 40 times; the cut at 20 makes two loops of 20. */
  const NamedRegisters device;
  Trace trace;
  for (std::uint64_t i = 0; i < 40; ++i) {
    trace.record(i * 14, &device, 4, 0x1004, Width::Dword, Rw::Read, 0x8);
  }
  const std::vector<sim::trace::Segment> segments = sim::trace::foldTrace(trace, {20});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].count, 20u);
  EXPECT_EQ(segments[1].first, 20u);
  EXPECT_EQ(segments[1].count, 20u);
  EXPECT_TRUE(segments[1].isLoop());
}

} // namespace
