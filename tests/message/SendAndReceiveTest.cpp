/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* One request and its reply with up to three attempts, against the engine
   model: what each attempt sends, the stalls between them, and what the
   caller's buffer and length hold on return. */
#include "ServiceFixture.h"

namespace sim::test {
namespace {

/* One attempt that fails quickly: a send against an engine whose reset never
   completes fails after the reset's first wait. */
constexpr std::uint64_t FAILED_SEND = hw::RESET_TICKS;
/* What an attempt costs besides its waits and stalls: some hundred accesses. */
constexpr std::uint64_t ATTEMPT = 10 * SLACK;

class SendAndReceiveTest : public ServiceTest {
protected:
  void SetUp() override {
    hostFlagsBefore(hw::READY);
    /* A reply the request cannot be mistaken for. */
    engine.setResponder([](const EngineMessage &m) -> std::optional<EngineReply> {
      if (m.isFlowControl()) {
        return std::nullopt;
      }
      return EngineReply{
          .dwords = {engineHeader(m.engineAddress(), m.hostAddress(), 6), 0xD4C3B2A1, 0x0000F6E5}};
    });
  }

  /* The caller's buffer: the request, then dwords that are not part of it. */
  std::vector<std::uint32_t> buffer(const std::vector<std::uint32_t> &message) {
    std::vector<std::uint32_t> b(MESSAGE_MAX_DWORDS, UNTOUCHED);
    std::copy(message.begin(), message.end(), b.begin());
    return b;
  }

  EFI_STATUS exchange(std::vector<std::uint32_t> &b, std::uint32_t &length) {
    return SendAndReceive(&record, b.data(), &length);
  }
  /* ReceiveMessage is the only reader of the engine's WritePointer byte. */
  std::uint64_t receivePasses() { return count(hw::ENGINE_CSR_ADDRESS + 2, Rw::Read); }
};

TEST_F(SendAndReceiveTest, SuccessAtTheFirstAttempt) {
  const std::vector<std::uint32_t> req = request(8);
  std::vector<std::uint32_t> b = buffer(req);
  std::uint32_t length = 64;
  const std::uint64_t start = now();
  EXPECT_EQ(exchange(b, length), EFI_SUCCESS);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(b[0], engineHeader(0x07, 0x21, 6));
  EXPECT_EQ(b[1], 0xD4C3B2A1u);
  EXPECT_EQ(b[2], 0x0000F6E5u);
  EXPECT_EQ(engine.received().size(), 1u);
  EXPECT_LT(now() - start, hw::RETRY_STALL_TICKS) << "no stall";
  EXPECT_TRUE(timebaseLeftAcquired()) << "the send's acquisition stays";
}

TEST_F(SendAndReceiveTest, BufferTooSmallIsReturnedAtOnce) {
  const std::vector<std::uint32_t> req = request(8);
  std::vector<std::uint32_t> b = buffer(req);
  std::uint32_t length = 5;
  const std::uint64_t start = now();
  EXPECT_EQ(exchange(b, length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u) << "the Length the reply needs";
  EXPECT_EQ(engine.received().size(), 1u) << "no further attempt";
  EXPECT_LT(now() - start, hw::RETRY_STALL_TICKS) << "no stall";
}

TEST_F(SendAndReceiveTest, ThreeFailedSendsNeverReceive) {
  engine.setReady(false);
  engine.faults().resetNeverCompletes = true;
  std::vector<std::uint32_t> b = buffer(request(8));
  const std::vector<std::uint32_t> given = b;
  std::uint32_t length = 64;
  const std::uint64_t start = now();
  EXPECT_EQ(exchange(b, length), EFI_NOT_READY);
  EXPECT_EQ(receivePasses(), 0u);
  EXPECT_EQ(engine.resets(), 1u) << "the host's Reset stays set after the first failure";
  const std::uint64_t expected = 3 * (FAILED_SEND + hw::RETRY_STALL_TICKS);
  EXPECT_GE(now() - start, expected) << "three sends, each followed by a stall";
  EXPECT_LE(now() - start, expected + 3 * ATTEMPT);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(b, given);
  /* Each send left the timebase acquired; each stall found it so and left it
     so (the release of state 3 writes nothing). */
  EXPECT_TRUE(timebaseLeftAcquired());
  EXPECT_EQ(count(hw::TIMER_CONFIG_ADDRESS, Rw::Write), 1u)
      << "only the first send's acquire wrote TimerConfig";
}

TEST_F(SendAndReceiveTest, EveryRetrySendsTheRequestGivenOnEntry) {
  engine.faults().silent = true;
  const std::vector<std::uint32_t> req = request(5);
  std::vector<std::uint32_t> b = buffer(req);
  std::uint32_t length = 64;
  const std::uint64_t start = now();
  EXPECT_EQ(exchange(b, length), EFI_NO_RESPONSE);
  ASSERT_EQ(engine.received().size(), 3u);
  for (const EngineMessage &m : engine.received()) {
    EXPECT_EQ(m.dwords, framed(req));
  }
  const std::uint64_t expected = 3 * (hw::RESET_TICKS + hw::RETRY_STALL_TICKS);
  EXPECT_GE(now() - start, expected);
  EXPECT_LE(now() - start, expected + 3 * ATTEMPT);
  EXPECT_EQ(length, 64u) << "the value on entry, not the 0 of the failed receive";
  EXPECT_EQ(b, buffer(req));
  /* Three receive waits of 12-access passes, each folded into one loop. */
  EXPECT_LT(trace().storedRecords(), 1000u);
}

/* A reply header whose Length exceeds the request's is stored, then the
   payload does not come: the retry sends exactly the request's dwords. */
TEST_F(SendAndReceiveTest, RetryAfterALongReplyHeaderSendsOnlyTheRequest) {
  engine.setResponder([](const EngineMessage &m) -> std::optional<EngineReply> {
    return EngineReply{.dwords = {engineHeader(m.engineAddress(), m.hostAddress(), 100), 0x11111111}};
  });
  const std::vector<std::uint32_t> req = request(4);
  std::vector<std::uint32_t> b = buffer(req);
  std::uint32_t length = 100;
  EXPECT_EQ(exchange(b, length), EFI_BAD_BUFFER_SIZE);
  ASSERT_EQ(engine.received().size(), 3u);
  for (const EngineMessage &m : engine.received()) {
    EXPECT_EQ(m.dwords, req);
  }
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(b, buffer(req)) << "the reply header was replaced by the request";
}

TEST_F(SendAndReceiveTest, FailedSendThenSuccessStallsOnce) {
  engine.setReady(false);
  engine.faults().resetNeverCompletes = true;
  /* The engine recovers during the first stall. */
  platform.clock().at(FAILED_SEND + hw::RETRY_STALL_TICKS / 2, [this] {
    engine.faults().resetNeverCompletes = false;
    engine.setReady(true);
  });
  std::vector<std::uint32_t> b = buffer(request(8));
  std::uint32_t length = 64;
  EXPECT_EQ(exchange(b, length), EFI_SUCCESS);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(engine.received().size(), 1u);
  EXPECT_GE(now(), FAILED_SEND + hw::RETRY_STALL_TICKS);
  EXPECT_LE(now(), FAILED_SEND + hw::RETRY_STALL_TICKS + 2 * ATTEMPT) << "one stall";
}

} // namespace
} // namespace sim::test
