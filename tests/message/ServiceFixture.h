/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The message service on the simulated platform: the interface programmed at
   its base with decoding on, the engine model on the bus in place of the
   plain registers, and a service record built as the start-up builds it. */
#pragma once

#include "HardwareFacts.h"

#include "ScriptableEngine.h"
#include "InterfaceModel.h"
#include "MessageService.h"
#include "Platform.h"
#include "RegisterMap.h"
#include "SimulatedMachine.h"
#include "Timebase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim::test {

/* A control/status value of the engine model's default buffers: Depth 255,
   both pointers 0, no flags. */
constexpr std::uint32_t DEPTH_255 = 0xFF000000u;

/* What a caller's buffer holds where the module wrote nothing. */
constexpr std::uint32_t UNTOUCHED = 0x5A5A5A5Au;

/* Every loop ends well within this many ticks of its deadline or stall: a
   poll is at most a few accesses of Bus::DEFAULT_ACCESS_COST ticks. */
constexpr std::uint64_t SLACK = 400;

inline Op rd(unsigned bits, std::uint64_t address, std::uint32_t value) {
  return {bits, address, Rw::Read, value};
}
inline Op wr(std::uint64_t address, std::uint32_t value) {
  return {32, address, Rw::Write, value};
}

/* A request to EngineAddress 0x07, which the record's FlowControlAddress 0
   does not answer, with payload bytes 0x10, 0x11, ... and garbage in the
   bytes of the last dword beyond Length. */
inline std::vector<std::uint32_t> request(std::uint32_t length, std::uint8_t engineAddress = 0x07,
                                          std::uint8_t hostAddress = 0x21) {
  std::vector<std::uint32_t> message(1 + (length + 3) / 4, 0xEEEEEEEEu);
  message[0] = engineHeader(engineAddress, hostAddress, length);
  for (std::uint32_t i = 0; i < length; ++i) {
    auto &dword = message[1 + i / 4];
    const std::uint32_t shift = 8 * (i % 4);
    dword = (dword & ~(0xFFu << shift)) | (((0x10u + i) & 0xFF) << shift);
  }
  return message;
}

/* What the engine must receive for a request: the tail bytes zeroed. */
inline std::vector<std::uint32_t> framed(std::vector<std::uint32_t> message) {
  const std::uint32_t length = (message[0] >> 16) & 0x1FF;
  if (length % 4 != 0) {
    message.back() &= (1u << (8 * (length % 4))) - 1;
  }
  return message;
}

inline PlatformConfig programmedInterface() {
  PlatformConfig config;
  config.barAddress = hw::INTERFACE_BASE_ADDRESS;
  config.command = 0x0006; /* memory decoding and bus mastering */
  return config;
}

/* One simulated machine with the service on it. Several may live in one test
   (a dry run to find the tick of a poll); the last one built is active. */
struct Rig {
  explicit Rig(const PlatformConfig &config = programmedInterface()) : machine(activeMachine(config)) {
    record.InitializeInterface = InitializeInterface;
    record.GetFirmwareStatus = GetFirmwareStatus;
    record.WaitEngineReady = WaitEngineReady;
    record.SendAndReceive = SendAndReceive;
    record.SendMessage = SendMessage;
    record.ReceiveMessage = ReceiveMessage;
    record.FlowControlAddress = 0;
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  static MachineConfig activeMachine(const PlatformConfig &config) {
    MachineConfig machine;
    machine.platform = config;
    machine.active = true;
    return machine;
  }

  /* The tick of the last access to `address` among the last few accesses. */
  std::uint64_t lastAccessTick(std::uint64_t address) {
    const Trace &trace = platform.trace();
    std::uint64_t tick = 0;
    for (const Access &access : trace.since(Trace::Mark{trace.size() > 16 ? trace.size() - 16 : 0})) {
      if (access.address == address) {
        tick = access.tick;
      }
    }
    return tick;
  }
  /* The tick of the first access to an interface register at `offset`. */
  void probeFirstAccess(std::uint64_t offset, std::uint64_t &tick) {
    tick = 0;
    engine.onAccess([this, offset, &tick](std::uint64_t at, Width, bool) {
      if (at == offset && tick == 0) {
        tick = platform.clock().now();
      }
    });
  }

  SimulatedMachine machine;
  Platform &platform = machine.platform;
  ScriptableEngine &engine = machine.engine;
  ENGINE_MESSAGE_PPI record{};
};

class ServiceTest : public ::testing::Test {
protected:
  explicit ServiceTest(const PlatformConfig &config = programmedInterface()) : rig(config) {}

  /* A correct module touches nothing outside the map and makes no access
     the interface does not define. */
  void TearDown() override {
    EXPECT_EQ(platform.bus().unmappedCount(), 0u);
    EXPECT_EQ(engine.violations(), std::vector<std::string>{});
  }

  std::uint64_t now() { return platform.clock().now(); }
  Trace &trace() { return platform.trace(); }

  /* The accesses to the four interface registers since a mark. */
  std::vector<Op> interfaceOps(Trace::Mark from = {}) {
    std::vector<Op> ops = trace().ops(from);
    std::erase_if(ops, [](const Op &op) {
      return op.address < hw::HOST_WINDOW_ADDRESS || op.address > hw::ENGINE_CSR_ADDRESS + 3;
    });
    return ops;
  }
  std::uint64_t count(std::uint64_t address, Rw rw) { return trace().count(address, rw); }

  /* The host's flag bits as a test starts from them, set in the model
     without an access. */
  void hostFlagsBefore(std::uint32_t flags) { engine.write(hw::HOST_CSR_OFFSET, Width::Dword, flags); }

  /* The platform starts with TimerConfig 0 and the counter stopped. Released
     means back there after an acquire; left acquired means decoded and
     running; never acquired means TimerConfig was not even read. */
  bool timebaseReleased() {
    return count(hw::TIMER_CONFIG_ADDRESS, Rw::Write) >= 2 && platform.chipset().timerConfig() == 0 &&
           !platform.hpet().enabled();
  }
  bool timebaseLeftAcquired() {
    return platform.chipset().timerConfig() == 0x80 && platform.hpet().enabled();
  }
  bool timebaseNeverAcquired() { return count(hw::TIMER_CONFIG_ADDRESS, Rw::Read) == 0; }

  void removeInterfaceBase() { platform.engineInterface().setBarLowRaw(0); }

  Rig rig;
  Platform &platform = rig.platform;
  ScriptableEngine &engine = rig.engine;
  ENGINE_MESSAGE_PPI &record = rig.record;
};

} // namespace sim::test
