/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Sending: framing, the drain, readiness, the space test, passes and
   attempts, against the engine model on the simulated platform. */
#include "ServiceFixture.h"

#include <string>

namespace sim::test {
namespace {

/* The most dwords a drain reads: four times what 8-bit pointers can hold. */
constexpr std::uint64_t DRAIN_LIMIT = 4 * 256;

class SendMessageTest : public ServiceTest {
protected:
  /* The host's Ready from an earlier initialization. */
  void SetUp() override { hostFlagsBefore(hw::READY); }

  EFI_STATUS send(std::vector<std::uint32_t> &message) { return SendMessage(&record, message.data()); }
};

TEST_F(SendMessageTest, FramesTheMessageWithTheTailBytesZeroed) {
  for (std::uint32_t length : {0u, 5u, 8u, 511u}) {
    SCOPED_TRACE("Length " + std::to_string(length));
    Rig r;
    r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY);
    std::vector<std::uint32_t> message = request(length);
    const std::vector<std::uint32_t> given = message;
    EXPECT_EQ(SendMessage(&r.record, message.data()), EFI_SUCCESS);
    EXPECT_EQ(message, given) << "the caller's buffer is never written";
    ASSERT_EQ(r.engine.received().size(), 1u);
    EXPECT_EQ(r.engine.received()[0].dwords, framed(given));
    EXPECT_EQ(r.engine.hostWindowWrites(), given.size()) << "the header and (Length + 3) / 4 dwords";
    /* The doorbell follows the last dword. */
    const std::vector<Op> ops = r.platform.trace().ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(),
              wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY | hw::INT_GENERATE | (given.size() << 16)));
    EXPECT_TRUE(r.platform.chipset().timerConfig() == 0x80 && r.platform.hpet().enabled())
        << "a successful send leaves the timebase acquired";
  }
  EXPECT_EQ(framed(request(5))[2], 0x00000014u) << "byte 4 kept, three garbage bytes zeroed";
}

TEST_F(SendMessageTest, ExactAccessesOfACleanSend) {
  std::vector<std::uint32_t> message = request(5);
  EXPECT_EQ(send(message), EFI_SUCCESS);
  const std::uint32_t ready = DEPTH_255 | hw::READY;
  EXPECT_EQ(interfaceOps(),
            (std::vector<Op>{
                rd(32, hw::ENGINE_CSR_ADDRESS, ready), /* both sides ready? */
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY),
                rd(32, hw::ENGINE_CSR_ADDRESS, ready),    /* drain: the engine buffer is empty */
                rd(32, hw::ENGINE_CSR_ADDRESS, ready),    /* the wait for Ready, one poll */
                rd(8, hw::ENGINE_CSR_ADDRESS, hw::READY), /* readiness, byte 0 of each */
                rd(8, hw::HOST_CSR_ADDRESS, hw::READY),
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY), /* overflow */
                rd(8, hw::HOST_CSR_ADDRESS + 1, 0), /* space: ReadPointer, WritePointer, Depth */
                rd(8, hw::HOST_CSR_ADDRESS + 2, 0),
                rd(8, hw::HOST_CSR_ADDRESS + 3, 0xFF),
                wr(hw::HOST_WINDOW_ADDRESS, message[0]),
                wr(hw::HOST_WINDOW_ADDRESS, message[1]),
                wr(hw::HOST_WINDOW_ADDRESS, message[2] & 0xFF),
                rd(8, hw::ENGINE_CSR_ADDRESS, hw::READY), /* still ready: ring */
                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY | 3u << 16),
                wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY | 3u << 16 | hw::INT_GENERATE),
            }));
}

TEST_F(SendMessageTest, DrainsWhatTheEngineLeftBeforeTheHeader) {
  engine.place(std::vector<std::uint32_t>{0xA1, 0xA2, 0xA3});
  std::vector<std::uint32_t> message = request(8);
  EXPECT_EQ(send(message), EFI_SUCCESS);
  std::vector<Op> windowOps;
  for (const Op &op : interfaceOps()) {
    if (op.address == hw::ENGINE_WINDOW_ADDRESS || op.address == hw::HOST_WINDOW_ADDRESS) {
      windowOps.push_back(op);
    }
  }
  EXPECT_EQ(
      windowOps,
      (std::vector<Op>{rd(32, hw::ENGINE_WINDOW_ADDRESS, 0xA1), rd(32, hw::ENGINE_WINDOW_ADDRESS, 0xA2),
                       rd(32, hw::ENGINE_WINDOW_ADDRESS, 0xA3), wr(hw::HOST_WINDOW_ADDRESS, message[0]),
                       wr(hw::HOST_WINDOW_ADDRESS, message[1]), wr(hw::HOST_WINDOW_ADDRESS, message[2])}));
}

/* Five stale entries in a host buffer of Depth 8 leave three free. */
TEST(SendMessageSpace, EqualFreeEntriesSufficeOneTooFewStalls) {
  struct Case {
    std::uint32_t length;
    std::uint64_t stalls;
  };
  for (const Case c : {Case{8, 0}, Case{9, 1}}) {
    SCOPED_TRACE("Length " + std::to_string(c.length));
    Rig r;
    r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY);
    r.engine.setHostDepth(8);
    r.engine.setHostPointers(0, 5);
    r.engine.faults().hostBufferNeverDrains = true;
    /* The engine takes the stale entries while the host stalls. */
    r.platform.clock().at(hw::RETRY_STALL_TICKS / 2, [&r] { r.engine.setHostPointers(5, 5); });
    std::vector<std::uint32_t> message = request(c.length);
    const std::uint64_t start = r.platform.clock().now();
    EXPECT_EQ(SendMessage(&r.record, message.data()), EFI_SUCCESS);
    const std::uint64_t elapsed = r.platform.clock().now() - start;
    EXPECT_GE(elapsed, c.stalls * hw::RETRY_STALL_TICKS);
    EXPECT_LE(elapsed, c.stalls * hw::RETRY_STALL_TICKS + 3 * SLACK)
        << "a send without a stall is some 40 accesses";
    EXPECT_EQ(r.platform.trace().count(hw::HOST_CSR_ADDRESS + 3, Rw::Read), c.stalls + 1)
        << "passes that tested space";
    EXPECT_EQ(r.engine.hostWindowWrites(), message.size());
  }
}

TEST_F(SendMessageTest, DepthBelowTheMessageStallsSixteenAndFourTimes) {
  engine.setHostDepth(4);
  std::vector<std::uint32_t> message = request(16); /* 5 entries */
  const std::uint64_t start = now();
  EXPECT_EQ(send(message), EFI_NOT_READY);
  const std::uint64_t stalls = 16ull * hw::RETRY_STALL_TICKS + 4ull * hw::SEND_RETRY_STALL_TICKS;
  EXPECT_GE(now() - start, stalls);
  EXPECT_LE(now() - start, stalls + 20 * SLACK);
  EXPECT_EQ(count(hw::HOST_CSR_ADDRESS + 3, Rw::Read), 16u);
  EXPECT_EQ(engine.hostWindowWrites(), 0u);
  EXPECT_TRUE(timebaseReleased()) << "released after the fourth failed attempt";
}

/* Entering the reset from the readiness test does not use up a pass: with a
   message that never fits, the first attempt still makes four passes. */
TEST_F(SendMessageTest, ReadinessResetKeepsAllFourPasses) {
  engine.setHostDepth(2);
  bool dropped = false;
  engine.onAccess([this, &dropped](std::uint64_t offset, Width width, bool write) {
    if (!dropped && !write && width == Width::Byte && offset == hw::ENGINE_CSR_OFFSET) {
      dropped = true;
      engine.setReady(false); /* seen by WriteMessage's first read */
    }
  });
  std::vector<std::uint32_t> message = request(8);
  EXPECT_EQ(send(message), EFI_NOT_READY);
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_EQ(count(hw::HOST_CSR_ADDRESS + 3, Rw::Read), 16u) << "4 attempts of 4 passes";
}

TEST_F(SendMessageTest, ReadyDroppedDuringTheWriteRewritesTheWholeMessage) {
  engine.faults().dropReadyAtHostWrite = 2;
  std::vector<std::uint32_t> message = request(8);
  EXPECT_EQ(send(message), EFI_SUCCESS);
  EXPECT_EQ(engine.hostWindowWrites(), 6u) << "three dwords, then all three again";
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_EQ(engine.discardedHostEntries(), 3u) << "the reset threw the first copy away";
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.received()[0].dwords, framed(message));
}

/* An engine that drops Ready in every write of the message, while each reset
   brings it back: each attempt writes the message four times, once per pass,
   and gives up; the call ends after four attempts. The fault runs out after
   200 writes, so a send that did not count its passes would end there too,
   late and with success. */
TEST_F(SendMessageTest, ReadyDroppedInEveryWriteEndsAfterFourWritesAnAttempt) {
  engine.faults().dropReadyAtHostWrite = 1;
  engine.faults().dropReadyAtHostWriteTimes = 200;
  std::vector<std::uint32_t> message = request(8); /* three dwords */
  EXPECT_EQ(send(message), EFI_NOT_READY);
  EXPECT_EQ(engine.hostWindowWrites(), 4u * 4u * 3u) << "four attempts of four writes";
  EXPECT_EQ(engine.resets(), 16u) << "one after each write";
  EXPECT_TRUE(engine.received().empty());
  EXPECT_FALSE(timebaseLeftAcquired()) << "released after the last attempt";
}

TEST_F(SendMessageTest, OverflowedHostBufferIsResetBeforeTheSpaceTest) {
  engine.setHostDepth(0x10);
  engine.setHostPointers(0x00, 0x30);
  std::vector<std::uint32_t> message = request(4);
  EXPECT_EQ(send(message), EFI_SUCCESS);
  const std::vector<Op> ops = interfaceOps();
  const auto resetWrite =
      std::find(ops.begin(), ops.end(), wr(hw::HOST_CSR_ADDRESS, 0x10300008u | hw::RESET | hw::INT_GENERATE));
  ASSERT_NE(resetWrite, ops.end());
  ASSERT_GE(resetWrite - ops.begin(), 3);
  EXPECT_EQ(*(resetWrite - 3), rd(8, hw::HOST_CSR_ADDRESS, hw::READY)) << "readiness,";
  EXPECT_EQ(*(resetWrite - 2), rd(32, hw::HOST_CSR_ADDRESS, 0x10300008u)) << "the overflow test,";
  EXPECT_EQ(*(resetWrite - 1), rd(32, hw::HOST_CSR_ADDRESS, 0x10300008u))
      << "and the reset's read-modify-write";
  EXPECT_EQ(std::find_if(ops.begin(), resetWrite,
                         [](const Op &op) { return op.address == hw::HOST_CSR_ADDRESS + 1; }),
            resetWrite)
      << "no space test before the reset";
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_EQ(engine.received().size(), 1u);
}

/* An engine buffer that never runs empty: the drain gives up, the send fails
   in bounded time and nothing is written. */
TEST_F(SendMessageTest, DrainOfABufferThatNeverEmptiesIsBounded) {
  engine.faults().engineBufferNeverEmpties = true;
  engine.place(std::vector<std::uint32_t>{1});
  std::vector<std::uint32_t> message = request(8);
  const std::uint64_t start = now();
  EXPECT_EQ(send(message), EFI_TIMEOUT);
  EXPECT_EQ(engine.engineWindowReads(), DRAIN_LIMIT);
  EXPECT_LE(now() - start, (2ull * DRAIN_LIMIT + 20) * Bus::DEFAULT_ACCESS_COST);
  EXPECT_EQ(engine.hostWindowWrites(), 0u);
  EXPECT_TRUE(timebaseLeftAcquired());
}

/* The engine passes the first readiness check and then never becomes ready
   again: the wait after the drain times out, and the send returns that
   timeout at once, without an attempt of writing and with the timebase left
   acquired. */
TEST_F(SendMessageTest, EngineNotReadyAfterTheDrainReturnsTheTimeout) {
  engine.onAccess([this](std::uint64_t offset, Width width, bool write) {
    if (offset == hw::HOST_CSR_OFFSET && width == Width::Dword && !write) {
      engine.faults().neverReady = true;
      engine.setReady(false);
    }
  });
  std::vector<std::uint32_t> message = request(8);
  const std::uint64_t start = now();
  EXPECT_EQ(send(message), EFI_TIMEOUT);
  EXPECT_GE(now() - start, hw::READY_TICKS);
  EXPECT_LE(now() - start, hw::READY_TICKS + SLACK);
  EXPECT_EQ(engine.hostWindowWrites(), 0u);
  EXPECT_EQ(engine.resets(), 0u) << "the failed wait is not followed by a reset";
  EXPECT_TRUE(timebaseLeftAcquired());
}

TEST_F(SendMessageTest, FailedResetOfTheFirstCheckLeavesTheTimebaseAcquired) {
  engine.setReady(false);
  engine.faults().resetNeverCompletes = true;
  std::vector<std::uint32_t> message = request(8);
  EXPECT_EQ(send(message), EFI_NOT_READY);
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_EQ(engine.hostWindowWrites(), 0u);
  EXPECT_TRUE(timebaseLeftAcquired());
}

TEST_F(SendMessageTest, NoMemoryBaseReturnsBeforeTheTimebase) {
  removeInterfaceBase();
  std::vector<std::uint32_t> message = request(8);
  EXPECT_EQ(send(message), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(timebaseNeverAcquired());
  EXPECT_TRUE(interfaceOps().empty());
}

} // namespace
} // namespace sim::test
