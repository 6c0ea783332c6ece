/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The accesses of a successful SendAndReceive, as the exchange-costs command
   measures them, against the count that the algorithms give step by step. */
#include "ExchangeCosts.h"

#include "Bus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sim {
namespace {

/* Reads and writes per register, as the steps below add them up. */
struct Counts {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> byRegister;

  Counts &r(const std::string &name, std::uint64_t n = 1) {
    byRegister[name].first += n;
    return *this;
  }
  Counts &w(const std::string &name, std::uint64_t n = 1) {
    byRegister[name].second += n;
    return *this;
  }
  Counts operator+(const Counts &other) const {
    Counts sum = *this;
    for (const auto &[name, rw] : other.byRegister) {
      sum.r(name, rw.first).w(name, rw.second);
    }
    return sum;
  }
  std::uint64_t total() const {
    std::uint64_t n = 0;
    for (const auto &[name, rw] : byRegister) {
      n += rw.first + rw.second;
    }
    return n;
  }
};

const std::string HBW = "HostBufferWindow", HCS = "HostControlStatus", EBW = "EngineBufferWindow",
                  ECS = "EngineControlStatus", PCI = "PCI configuration", TC = "TimerConfig",
                  CAPS = "HPET capabilities", CONF = "HPET configuration", COUNTER = "HPET main counter";

/* The steps, each with the accesses its algorithm makes on this path. */
Counts interfaceBase() {
  return Counts{}.r(PCI, 2);
} /* BAR low; Command, decoding already on */
Counts hpetBase() {
  return Counts{}.r(TC);
} /* the 8-bit read of TimerConfig */
Counts counterRead() {
  return hpetBase().r(COUNTER);
}
Counts startTimeout() {
  return counterRead();
}
Counts isTimedOut() {
  return counterRead();
}
/* From TimerConfig 0: set bit 7, read the capabilities once, set ENABLE_CNF. */
Counts acquireFromOff() {
  return hpetBase().r(TC).r(TC).w(TC).r(CAPS).r(CONF).w(CONF);
}
/* Found decoded and running: test ENABLE_CNF, write it as 1 again. */
Counts acquireRunning() {
  return hpetBase().r(TC).r(CONF).r(CONF).w(CONF);
}
Counts releaseRunning() {
  return hpetBase();
} /* state 3: nothing to undo */
/* A readiness wait (read, then deadline test) whose first poll finds Ready. */
Counts readyAtFirstPoll(const std::string &reg) {
  return startTimeout() + Counts{}.r(reg) + isTimedOut();
}

Counts sendMessage(std::uint32_t length) {
  const std::uint64_t dwords = 1 + (length + 3) / 4;
  Counts c = interfaceBase() + acquireFromOff();
  c.r(ECS).r(HCS);                                 /* both sides ready */
  c = c + interfaceBase() + Counts{}.r(ECS);       /* drain: the buffer is empty */
  c = c + interfaceBase() + readyAtFirstPoll(ECS); /* WaitEngineReady */
  c.r(ECS).r(HCS).r(HCS).r(HCS, 3);                /* readiness, overflow, space */
  c.w(HBW, dwords);                                /* header and payload */
  c.r(ECS).r(HCS).w(HCS);                          /* still ready: the doorbell */
  return c;
}

Counts receiveMessage(std::uint32_t length) {
  const std::uint64_t payload = (length + 3) / 4;
  Counts c = interfaceBase() + acquireRunning() + startTimeout();
  c = c + isTimedOut() + interfaceBase() + readyAtFirstPoll(ECS); /* one pass: slot 2, */
  c.r(ECS).r(ECS, 2);                                             /* overflow, WritePointer, ReadPointer */
  c.r(EBW);                                                       /* the header */
  if (length != 0) {
    c = c + startTimeout() + isTimedOut();
    c.r(ECS).r(ECS).r(ECS, 2); /* behind the header: Ready, overflow, the pointers */
    c = c + startTimeout() + isTimedOut();
    c.r(ECS, 2);       /* the whole payload is there */
    c.r(EBW, payload); /* copied */
  }
  c.r(ECS).r(HCS).w(HCS); /* still ready: acknowledge */
  return c + releaseRunning();
}

TEST(ExchangeCosts, CountsAreWhatTheAlgorithmsGive) {
  for (std::uint32_t length : {0u, 5u, 8u, 64u, 511u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const ExchangeCosts measured = measureExchange(length, length);
    ASSERT_EQ(measured.status, EFI_SUCCESS);
    const Counts expected = sendMessage(length) + receiveMessage(length);
    for (const RegisterCount &reg : measured.registers) {
      const auto found = expected.byRegister.find(reg.name);
      const std::pair<std::uint64_t, std::uint64_t> want =
          found == expected.byRegister.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : found->second;
      EXPECT_EQ(reg.reads, want.first) << reg.name << " reads";
      EXPECT_EQ(reg.writes, want.second) << reg.name << " writes";
    }
    EXPECT_EQ(measured.other, 0u) << "no access to any other register";
    EXPECT_EQ(measured.total, expected.total());
    /* No wait spun and no stall ran: time is the accesses' cost alone. */
    EXPECT_EQ(measured.ticks, measured.total * Bus::DEFAULT_ACCESS_COST);
  }
}

TEST(ExchangeCosts, RequestAndReplyLengthsCountSeparately) {
  const ExchangeCosts measured = measureExchange(64, 8);
  ASSERT_EQ(measured.status, EFI_SUCCESS);
  EXPECT_EQ(measured.at(HBW).writes, 1u + 16u);
  EXPECT_EQ(measured.at(EBW).reads, 1u + 2u);
}

} // namespace
} // namespace sim
