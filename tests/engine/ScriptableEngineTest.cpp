/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The engine model on its own: driven through its Device interface as the bus
   would drive it, with time moved by hand on the virtual clock. */
#include "ScriptableEngine.h"
#include "HardwareFacts.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sim {
namespace {

// One control/status register taken apart. The pointers are 8-bit counters that wrap, so the fill
// level is write minus read modulo 256.
struct Fields {
  std::uint8_t flags, read, write, depth;
};
// The narrowing casts keep the low byte of each shift. 0xFF15120A gives flags 0x0A, read 0x12,
// write 0x15 and depth 0xFF, which is 3 entries waiting.
Fields fields(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// GoogleTest builds a new fixture for each test, so clock, pointers, faults and records start
// afresh and the tests can run in any order.
class ScriptableEngineTest : public ::testing::Test {
protected:
  // The configuration is fixed when the engine is built, hence the parameter for derived fixtures.
  // The lambda reads base at each call, so a test can take the base away later.
  explicit ScriptableEngineTest(EngineConfig config = {})
      : engine(
            clock, [this] { return base; }, config) {}

  // A read goes through the device like a bus access and can change it: on the engine window it
  // takes an entry from the buffer.
  std::uint32_t read32(std::uint64_t offset) { return engine.read(offset, Width::Dword); }
  std::uint8_t read8(std::uint64_t offset) {
    return static_cast<std::uint8_t>(engine.read(offset, Width::Byte));
  }
  void write32(std::uint64_t offset, std::uint32_t value) { engine.write(offset, Width::Dword, value); }
  /* The host's read-modify-write of its control/status register. */
  void setHostBits(std::uint32_t set, std::uint32_t clear = 0) {
    // The whole register is written back, so flags already set are written as 1 again; an
    // INT_GENERATE left set rings once more on a later call. Clear is applied before set, so a bit
    // in both ends up set.
    write32(hw::HOST_CSR_OFFSET, (read32(hw::HOST_CSR_OFFSET) & ~clear) | set);
  }
  /* The host's reset request: its Reset bit set anew. */
  void hostReset() {
    // The model acts on Reset going from 0 to 1. Without this first write, a Reset left over from
    // an earlier request would make the second write no request at all.
    setHostBits(0, hw::RESET);
    setHostBits(hw::RESET);
  }
  void writeMessage(const std::vector<std::uint32_t> &dwords) {
    // This fills the host buffer and nothing more; the engine takes the message when the test sets
    // INT_GENERATE afterwards.
    for (std::uint32_t d : dwords) {
      write32(hw::HOST_WINDOW_OFFSET, d);
    }
  }
  std::vector<std::uint32_t> drainEngine() {
    std::vector<std::uint32_t> out;
    // The pointers are compared for inequality because they wrap: read may be 0xFA while write is
    // 0x02. Each window read moves the read pointer on, so the loop would not end under
    // engineBufferNeverEmpties.
    while (fields(read32(hw::ENGINE_CSR_OFFSET)).read != fields(read32(hw::ENGINE_CSR_OFFSET)).write) {
      out.push_back(read32(hw::ENGINE_WINDOW_OFFSET));
    }
    return out;
  }

  // The engine uses the clock and base, so both are declared before it: members are built in this
  // order and destroyed in reverse.
  VirtualClock clock;
  std::optional<std::uint64_t> base = hw::INTERFACE_BASE_ADDRESS;
  ScriptableEngine engine;
};

// The header announces 6 payload bytes, so the last dword is half used: 0x6655 belongs to the
// message and 0xAAAA is filler that must not show up in payloadBytes().
const std::vector<std::uint32_t> REQUEST = {engineHeader(0x07, 0x21, 6), 0x44332211, 0xAAAA6655};

TEST_F(ScriptableEngineTest, DecodesOnlyWhileTheInterfaceHasABase) {
  ASSERT_TRUE(engine.window());
  EXPECT_EQ(engine.window()->base, hw::INTERFACE_BASE_ADDRESS);
  EXPECT_EQ(engine.window()->size, 0x10u);
  // Clearing the base after construction shows that the window is worked out anew at each query
  // and not remembered.
  base.reset();
  EXPECT_FALSE(engine.window());
}

TEST_F(ScriptableEngineTest, ByteReadsAreTheBytesOfTheRegister) {
  engine.setHostPointers(0x12, 0x15);
  // Write is behind read here, a wrapped buffer: 0x02 - 0xFA modulo 256 is 8 entries. The pointer
  // values also differ from each other, so a byte read from the wrong position shows.
  engine.setEnginePointers(0xFA, 0x02);
  setHostBits(hw::READY | hw::INT_STATUS);
  for (std::uint64_t reg : {hw::HOST_CSR_OFFSET, hw::ENGINE_CSR_OFFSET}) {
    const std::uint32_t whole = read32(reg);
    for (std::uint64_t byte = 0; byte < 4; ++byte) {
      EXPECT_EQ(read8(reg + byte), static_cast<std::uint8_t>(whole >> (8 * byte))) << reg << " byte " << byte;
    }
  }
  EXPECT_EQ(read32(hw::HOST_CSR_OFFSET), 0xFF15120Au);
  EXPECT_EQ(read32(hw::ENGINE_CSR_OFFSET), 0xFF02FA08u);
  EXPECT_EQ(engine.registerName(hw::HOST_CSR_OFFSET + 2, Width::Byte), "HostControlStatus[2]");
  EXPECT_EQ(engine.registerName(hw::ENGINE_WINDOW_OFFSET, Width::Dword), "EngineBufferWindow");
}

TEST_F(ScriptableEngineTest, HostWritesTakeOnlyTheFlagByte) {
  // Tries to put 0x55, 0x66 and 0x77 into read, write and depth, which must all ignore it. The
  // 0xE0 bits lie in the flag byte and are kept as written.
  write32(hw::HOST_CSR_OFFSET, 0x77665500u | hw::READY | 0xE0);
  const Fields host = fields(read32(hw::HOST_CSR_OFFSET));
  EXPECT_EQ(host.flags, hw::READY | 0xE0);
  EXPECT_EQ(host.read, 0);
  EXPECT_EQ(host.write, 0);
  EXPECT_EQ(host.depth, 0xFF);
}

TEST_F(ScriptableEngineTest, TakesAWrittenMessageOnlyAtTheDoorbellAndEchoesIt) {
  writeMessage(REQUEST);
  EXPECT_EQ(fields(read32(hw::HOST_CSR_OFFSET)).write, 3);
  EXPECT_EQ(fields(read32(hw::HOST_CSR_OFFSET)).read, 0) << "no doorbell yet";
  EXPECT_TRUE(engine.received().empty());

  setHostBits(hw::INT_GENERATE);
  EXPECT_EQ(fields(read32(hw::HOST_CSR_OFFSET)).read, 3);
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.received()[0].dwords, REQUEST);
  // Payload bytes come out of each dword lowest first, so 0x44332211 yields 11 22 33 44, and the
  // length of 6 cuts the last dword after 55 66.
  EXPECT_EQ(engine.received()[0].payloadBytes(),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));

  // With no responder set the engine echoes, and with the default configuration it does so within
  // the doorbell write, so the clock need not move.
  EXPECT_EQ(fields(read32(hw::ENGINE_CSR_OFFSET)).write, 3);
  EXPECT_EQ(drainEngine(), REQUEST);
  EXPECT_EQ(fields(read32(hw::ENGINE_CSR_OFFSET)).read, 3);
  EXPECT_EQ(engine.doorbells(), 1u);
  EXPECT_TRUE(engine.violations().empty());
}

TEST_F(ScriptableEngineTest, IntGenerateLeftSetStillRingsOnEveryWrite) {
  // This doorbell finds an empty buffer: it is counted but delivers nothing, which is why the
  // total below is 2 with one message received.
  setHostBits(hw::READY | hw::INT_GENERATE);
  writeMessage({engineHeader(1, 2, 0)});
  EXPECT_TRUE(engine.received().empty());
  setHostBits(hw::INT_GENERATE); /* already set: written as 1 again */
  EXPECT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.doorbells(), 2u);
}

class PacedEngineTest : public ScriptableEngineTest {
protected:
  // The base constructor passes the configuration on, since the interval must be known when the
  // engine is built.
  PacedEngineTest() : ScriptableEngineTest(EngineConfig{.consumeInterval = 10}) {}
};

TEST_F(PacedEngineTest, ConsumesOneEntryPerInterval) {
  writeMessage(REQUEST);
  setHostBits(hw::INT_GENERATE);
  const std::uint64_t doorbell = clock.now();
  clock.advance(9);
  EXPECT_EQ(fields(read32(hw::HOST_CSR_OFFSET)).read, 0);
  clock.advance(1); /* doorbell + 10: the header */
  EXPECT_EQ(fields(read32(hw::HOST_CSR_OFFSET)).read, 1);
  // Entries are taken at +10, +20 and +30. At +29 the second is gone and the third is not, so the
  // message is still incomplete.
  clock.advance(19); /* doorbell + 29: one more */
  EXPECT_EQ(fields(read32(hw::HOST_CSR_OFFSET)).read, 2);
  EXPECT_TRUE(engine.received().empty());
  clock.advance(1); /* doorbell + 30: the message is complete */
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.received()[0].tick, doorbell + 30);
  EXPECT_EQ(fields(read32(hw::ENGINE_CSR_OFFSET)).write, 3);
}

TEST_F(ScriptableEngineTest, ResetDropsReadyEmptiesBothBuffersAndReturnsAfterTheDelay) {
  // Sets up everything the reset has to clear: the engine's own Reset request, two entries in its
  // buffer and three in the host's.
  engine.requestReset();
  engine.place(std::vector<std::uint32_t>{1, 2});
  writeMessage(REQUEST);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & (hw::READY | hw::RESET), hw::READY | hw::RESET);

  clock.advance(100);
  // Both flags go in one write to show that Reset wins: the message is dropped, not consumed.
  setHostBits(hw::RESET | hw::INT_GENERATE);
  EXPECT_EQ(read32(hw::ENGINE_CSR_OFFSET), 0xFF000000u) << "Ready, Reset request and both pointers cleared";
  EXPECT_EQ(read32(hw::HOST_CSR_OFFSET) & 0x00FFFF00u, 0u);
  EXPECT_EQ(engine.discardedHostEntries(), 3u);
  EXPECT_EQ(engine.doorbells(), 0u) << "a Reset write is no doorbell";

  // Checked one tick before the delay ends and at its end, so a delay off by one fails on one
  // side.
  clock.advance(engine.config().resetDelay - 1);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u);
  clock.advance(1);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, hw::READY);
  EXPECT_EQ(read8(hw::HOST_CSR_OFFSET) & hw::RESET, hw::RESET) << "the host's Reset stays until it clears it";
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_TRUE(engine.received().empty());

  /* A Reset left set is no new request: the next doorbell only rings. */
  writeMessage(REQUEST);
  // The read-modify-write carries the Reset bit back as 1. As it was 1 already there is no new
  // edge, and the doorbell is served.
  setHostBits(hw::INT_GENERATE);
  EXPECT_EQ(engine.resets(), 1u);
  EXPECT_EQ(engine.received().size(), 1u);
}

TEST_F(ScriptableEngineTest, AResetThrowsAwayRepliesNotYetPlaced) {
  engine.setResponder([](const EngineMessage &m) {
    EngineReply r{.dwords = m.dwords};
    // The delay keeps the reply pending when the reset comes in the same tick. The clock then runs
    // well past the time it was due, so a reply that survived would be seen.
    r.delay = 50;
    return r;
  });
  writeMessage(REQUEST);
  setHostBits(hw::INT_GENERATE);
  setHostBits(hw::RESET);
  clock.advance(engine.config().resetDelay + 100);
  EXPECT_EQ(engine.engineFilled(), 0u);
  // The reset discards buffers and pending replies but not the test's record of what was received.
  EXPECT_EQ(engine.received().size(), 1u);
}

TEST_F(ScriptableEngineTest, HostReadyReadsBackAsConfigured) {
  struct Case {
    const char *name;
    std::uint64_t delay;
    bool never;
    std::uint64_t after;
    bool visible;
  };
  for (const Case c : {Case{"at once", 0, false, 0, true}, Case{"delayed, early", 40, false, 39, false},
                       Case{"delayed, due", 40, false, 40, true}, Case{"never", 0, true, 1000, false}}) {
    // Each case needs its own model because hostReadyDelay is fixed at construction, and its own
    // clock so that the time starts again.
    VirtualClock localClock;
    ScriptableEngine model(
        localClock, [] { return hw::INTERFACE_BASE_ADDRESS; }, EngineConfig{.hostReadyDelay = c.delay});
    model.faults().hostReadyNeverReadsBack = c.never;
    model.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY | hw::INT_GENERATE);
    localClock.advance(c.after);
    EXPECT_EQ((model.read(hw::HOST_CSR_OFFSET, Width::Dword) & hw::READY) != 0, c.visible) << c.name;
    // What the host wrote is recorded at once, even where the register does not show it yet or
    // never will.
    EXPECT_EQ(model.hostFlagsWritten() & hw::READY, hw::READY) << c.name;
  }
}

TEST_F(ScriptableEngineTest, ReplyArrivesInPiecesAndCanStop) {
  engine.setResponder([](const EngineMessage &) {
    // The header and 20 payload bytes make 6 dwords, sent two at a time from +100 every 50 ticks.
    // stopAfter cuts the third piece to one, so the fill level goes 2, 4, 5 and the sixth dword
    // does not come.
    return EngineReply{.dwords = {engineHeader(3, 4, 20), 1, 2, 3, 4, 5},
                       .delay = 100,
                       .pieceDwords = 2,
                       .pieceInterval = 50,
                       .stopAfter = 5};
  });
  writeMessage({engineHeader(3, 4, 0)});
  setHostBits(hw::INT_GENERATE);
  const std::vector<std::pair<std::uint64_t, std::uint8_t>> filledAt = {{99, 0},  {100, 2}, {149, 2},
                                                                        {150, 4}, {200, 5}, {10000, 5}};
  const std::uint64_t start = clock.now();
  for (auto [tick, filled] : filledAt) {
    // advance() takes a distance, so the absolute time in the table is turned into one. The
    // arithmetic is unsigned: the table must stay in ascending order.
    clock.advance(start + tick - clock.now());
    EXPECT_EQ(engine.engineFilled(), filled) << "at +" << tick;
  }
  EXPECT_EQ(drainEngine(), (std::vector<std::uint32_t>{engineHeader(3, 4, 20), 1, 2, 3, 4}));
}

TEST_F(ScriptableEngineTest, AReplyWaitsForRoomInTheEngineBuffer) {
  engine.setEngineDepth(4);
  engine.setResponder([](const EngineMessage &) {
    return EngineReply{.dwords = {engineHeader(1, 1, 20), 1, 2, 3, 4, 5}};
  });
  writeMessage({engineHeader(1, 1, 0)});
  setHostBits(hw::INT_GENERATE);
  EXPECT_EQ(engine.engineFilled(), 4u);
  EXPECT_EQ(engine.pendingReplyDwords(), 2u);
  // Draining returns all six although four fit, because each read makes room for a waiting dword
  // before the loop compares the pointers again.
  EXPECT_EQ(drainEngine(), (std::vector<std::uint32_t>{engineHeader(1, 1, 20), 1, 2, 3, 4, 5}));

  engine.faults().engineOverrunsDepth = true;
  writeMessage({engineHeader(1, 1, 0)});
  setHostBits(hw::INT_GENERATE);
  EXPECT_EQ(engine.engineFilled(), 6u) << "past Depth: overflowed";
}

TEST_F(ScriptableEngineTest, FlowControlMessagesAreNotAnswered) {
  writeMessage({0x80080000u, 0x00210708u, 0});
  setHostBits(hw::INT_GENERATE);
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_TRUE(engine.received()[0].isFlowControl());
  // The default engine would echo a message, so the empty buffer shows that flow control is left
  // out of the replies.
  EXPECT_EQ(engine.engineFilled(), 0u);
}

TEST_F(ScriptableEngineTest, ReadinessFaults) {
  engine.faults().neverReady = true;
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u);
  hostReset();
  clock.advance(engine.config().resetDelay * 10);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u)
      << "not even a reset makes a never-ready engine ready";

  engine.faults().neverReady = false;
  engine.faults().resetNeverCompletes = true;
  // hostReset() and not a plain setHostBits(): Reset is still set from the request before, and a
  // new one needs a fresh edge.
  hostReset();
  clock.advance(engine.config().resetDelay * 10);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u);

  engine.faults().resetNeverCompletes = false;
  hostReset();
  clock.advance(engine.config().resetDelay);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, hw::READY);

  // The time is absolute on the virtual clock; Ready is still there at +4 and gone at +5.
  engine.dropReadyAt(clock.now() + 5);
  clock.advance(4);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, hw::READY);
  clock.advance(1);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u);
}

TEST_F(ScriptableEngineTest, ReadyDropsAtAGivenWindowAccess) {
  // The count starts at 1, so the second window write drops Ready. The fault then clears itself,
  // and the reset below can bring Ready back for good.
  engine.faults().dropReadyAtHostWrite = 2;
  write32(hw::HOST_WINDOW_OFFSET, REQUEST[0]);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, hw::READY);
  write32(hw::HOST_WINDOW_OFFSET, REQUEST[1]);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u);
  EXPECT_FALSE(engine.faults().dropReadyAtHostWrite) << "fires once";

  setHostBits(hw::RESET);
  clock.advance(engine.config().resetDelay);
  engine.place(std::vector<std::uint32_t>{1, 2});
  engine.faults().dropReadyAtEngineRead = 2;
  (void)read32(hw::ENGINE_WINDOW_OFFSET);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, hw::READY);
  (void)read32(hw::ENGINE_WINDOW_OFFSET);
  EXPECT_EQ(read8(hw::ENGINE_CSR_OFFSET) & hw::READY, 0u);
}

TEST_F(ScriptableEngineTest, BufferFaults) {
  engine.faults().hostBufferNeverDrains = true;
  writeMessage(REQUEST);
  setHostBits(hw::INT_GENERATE);
  EXPECT_EQ(engine.hostFilled(), 3u);
  EXPECT_TRUE(engine.received().empty());

  engine.faults().engineBufferNeverEmpties = true;
  engine.place(std::vector<std::uint32_t>{0xAB});
  // 600 reads take an 8-bit pointer round more than twice, so a model that merely started with a
  // large distance would meet read == write on the way.
  for (int i = 0; i < 600; ++i) {
    (void)read32(hw::ENGINE_WINDOW_OFFSET);
    ASSERT_NE(fields(read32(hw::ENGINE_CSR_OFFSET)).read, fields(read32(hw::ENGINE_CSR_OFFSET)).write);
  }

  engine.faults().hostBufferNeverDrains = false;
  engine.faults().engineBufferNeverEmpties = false;
  engine.faults().silent = true;
  // The three entries held back earlier are still in the host buffer, so this doorbell delivers
  // that first request without a new write.
  setHostBits(hw::INT_GENERATE);
  EXPECT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.engineFilled(), 1u) << "only the filler left over, no reply";
}

TEST_F(ScriptableEngineTest, OverflowedPointersShowInTheRegisters) {
  engine.setHostDepth(0x10);
  engine.setHostPointers(0x00, 0x30);
  engine.setEngineDepth(0x20);
  engine.setEnginePointers(0xF0, 0x31);
  const Fields host = fields(read32(hw::HOST_CSR_OFFSET));
  const Fields eng = fields(read32(hw::ENGINE_CSR_OFFSET));
  // The operands are promoted to int, so the cast is what makes the difference wrap. For the
  // engine 0x31 - 0xF0 is negative as an int but 0x41 as a byte, which is 65 entries against a
  // depth of 32.
  EXPECT_GT(static_cast<std::uint8_t>(host.write - host.read), host.depth);
  EXPECT_GT(static_cast<std::uint8_t>(eng.write - eng.read), eng.depth);
}

TEST_F(ScriptableEngineTest, RecordsAccessesTheInterfaceDoesNotDefine) {
  (void)read32(hw::HOST_WINDOW_OFFSET);
  (void)engine.read(hw::ENGINE_WINDOW_OFFSET, Width::Byte);
  (void)read32(hw::ENGINE_WINDOW_OFFSET); /* empty */
  write32(hw::ENGINE_CSR_OFFSET, 0);
  write32(hw::ENGINE_WINDOW_OFFSET, 0);
  engine.write(hw::HOST_CSR_OFFSET, Width::Byte, hw::READY);
  (void)engine.read(hw::HOST_CSR_OFFSET + 2, Width::Word);
  // One for each of the seven accesses above: wrong direction, wrong width or an empty buffer.
  // Accesses added to this test change the count.
  EXPECT_EQ(engine.violations().size(), 7u);
  EXPECT_EQ(engine.hostFlagsWritten(), 0u) << "a byte write changes nothing";
  EXPECT_EQ(engine.engineWindowReads(), 1u) << "only the dword read takes from the buffer";
}

} // namespace
} // namespace sim
