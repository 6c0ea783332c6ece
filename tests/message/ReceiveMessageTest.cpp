/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Receiving: the wait for a message, the body read with its result table,
   the acknowledgement and the flow-control answer, against the engine model. */
#include "ServiceFixture.h"

#include <functional>
#include <memory>
#include <string>

namespace sim::test {
namespace {

// The two flags the module adds to Ready when it acknowledges a message. The reset handshake ends
// on Ready with INT_GENERATE alone, so INT_STATUS is what tells the two writes apart.
constexpr std::uint32_t ACK = hw::INT_STATUS | hw::INT_GENERATE;

/* Replies from EngineAddress 0x07 to HostAddress 0x21: the record's
   FlowControlAddress 0 does not answer them. */
constexpr std::uint32_t header(std::uint32_t length, std::uint8_t engineAddress = 0x07) {
  return engineHeader(engineAddress, 0x21, length);
}

// What one call left behind. The length goes in as the capacity and comes back as the module set
// it, so a case can check both a changed and an unchanged value.
struct Received {
  EFI_STATUS status;
  std::uint32_t length;
  std::vector<std::uint32_t> message;
};

// The buffer is one dword longer than the longest message and filled with UNTOUCHED, whatever
// capacity is claimed. A store beyond the claimed capacity therefore lands in real memory and
// shows up as a changed marker.
Received receive(Rig &r, std::uint32_t capacity) {
  Received out{0, capacity, std::vector<std::uint32_t>(MESSAGE_MAX_DWORDS + 1, UNTOUCHED)};
  out.status = ReceiveMessage(&r.record, out.message.data(), &out.length);
  return out;
}

/* The host side initialized before the receive. */
void hostReady(Rig &r) {
  // Goes straight to the engine model instead of over the bus, so it does not appear in the traced
  // accesses that a test later compares.
  r.engine.write(hw::HOST_CSR_OFFSET, Width::Dword, hw::READY);
}

// Looks at the last write only, and at its low byte, which holds the flags; the depth sits above
// it. The match is exact, so a reset's closing write does not pass. A flow-control send would
// write after the acknowledgement, which is why the cases using this helper keep to an engine
// address that draws none.
bool acknowledged(Rig &r) {
  const auto &writes = r.engine.hostControlWrites();
  return !writes.empty() && (writes.back().value & 0xFF) == (hw::READY | ACK);
}

/* The outcomes of the body read once an entry has been seen. */
TEST(ReadMessageBody, Table) {
  // Length 8 needs (8 + 3) / 4 = 2 payload dwords, so the whole reply takes three entries of the
  // engine buffer.
  const std::vector<std::uint32_t> reply8 = {header(8), 0x11111111, 0x22222222};
  struct Case {
    std::string name;
    std::function<void(Rig &)> setup;
    std::uint32_t capacity;
    EFI_STATUS status;
    std::uint32_t length;              /* *MessageLength on return */
    std::vector<std::uint32_t> stored; /* Message[0..] as it must read */
    std::uint64_t minTicks = 0;        /* the call's duration, at least */
    std::uint64_t maxTicks = 0;        /* and at most */
    std::uint8_t leftInEngine = 0;     /* entries still in the engine buffer */
    bool ack = false;                  /* acknowledged in HostControlStatus */
  };
  const std::uint64_t quick = 3 * SLACK;
  // Fields a row leaves out keep their defaults: no minimum time, nothing left in the engine, no
  // acknowledgement. An UNTOUCHED at the end of .stored asserts that the module stopped storing
  // there.
  const std::vector<Case> cases = {
      {.name = "message read",
       .setup = [&](Rig &r) { r.engine.place(reply8); },
       .capacity = 8,
       .status = EFI_SUCCESS,
       .length = 8,
       .stored = reply8,
       .maxTicks = quick,
       .ack = true},
      {.name = "Length above the capacity: header only, payload stays",
       .setup = [&](Rig &r) { r.engine.place(reply8); },
       .capacity = 7,
       .status = EFI_BUFFER_TOO_SMALL,
       .length = 8,
       .stored = {header(8), UNTOUCHED},
       .maxTicks = quick,
       .leftInEngine = 2},
      {.name = "capacity 5, Length 5: two whole dwords stored",
       .setup =
           [](Rig &r) {
             // (5 + 3) / 4 = 2 payload dwords. The fifth byte is 0x55; the three 0xEE bytes above
             // it are padding and are stored as well, so a caller's buffer must be rounded up to
             // whole dwords and not sized by Length alone.
             r.engine.place(std::vector<std::uint32_t>{header(5), 0x44332211, 0xEEEEEE55});
           },
       .capacity = 5,
       .status = EFI_SUCCESS,
       .length = 5,
       .stored = {header(5), 0x44332211, 0xEEEEEE55, UNTOUCHED},
       .maxTicks = quick,
       .ack = true},
      {.name = "nothing behind the header",
       .setup = [](Rig &r) { r.engine.place(std::vector<std::uint32_t>{header(8)}); },
       .capacity = 8,
       .status = EFI_NO_RESPONSE,
       .length = 0,
       .stored = {header(8), UNTOUCHED},
       .minTicks = hw::SETTLE_TICKS,
       .maxTicks = hw::SETTLE_TICKS + quick},
      {.name = "overflow while waiting behind the header: reset",
       .setup =
           [](Rig &r) {
             r.engine.place(std::vector<std::uint32_t>{header(8)});
             // The event fires while the module waits for the payload, the header already taken.
             // ReadPointer stays at 1, where that read left it, and WritePointer jumps to 0x31:
             // 0x30 entries in a buffer of 0x10 is an overflow. The reset then succeeds, yet the
             // receive still reports EFI_NOT_READY because the message is lost.
             r.platform.clock().at(5000, [&r] {
               r.engine.setEngineDepth(0x10);
               r.engine.setEnginePointers(0x01, 0x31);
             });
           },
       .capacity = 8,
       .status = EFI_NOT_READY,
       .length = 8,
       .stored = {header(8), UNTOUCHED},
       .minTicks = 5000,
       .maxTicks = 5000 + quick + 1432},
      {.name = "Ready lost behind the header and the reset fails",
       .setup =
           [](Rig &r) {
             r.engine.place(std::vector<std::uint32_t>{header(8)});
             // Both changes come in one event, so the reset that the lost Ready sets off is
             // already bound to fail. Its EFI_TIMEOUT is what the caller gets, in place of the
             // EFI_NOT_READY that follows a successful reset.
             r.platform.clock().at(5000, [&r] {
               r.engine.setReady(false);
               r.engine.faults().resetNeverCompletes = true;
             });
           },
       .capacity = 8,
       .status = EFI_TIMEOUT,
       .length = 8,
       .stored = {header(8), UNTOUCHED},
       .minTicks = 5000 + hw::RESET_TICKS,
       .maxTicks = 5000 + hw::RESET_TICKS + quick},
      {.name = "payload short of (Length + 3) / 4 entries",
       .setup =
           [](Rig &r) {
             // One of the two payload dwords is there. The module waits READY_TICKS for the other
             // and then gives up without copying the first, which is why Message[1] stays
             // untouched and one entry remains in the engine.
             r.engine.place(std::vector<std::uint32_t>{header(8), 0x11111111});
           },
       .capacity = 8,
       .status = EFI_BAD_BUFFER_SIZE,
       .length = 0,
       .stored = {header(8), UNTOUCHED},
       .minTicks = hw::READY_TICKS,
       .maxTicks = hw::READY_TICKS + quick,
       .leftInEngine = 1},
      {.name = "Ready lost after the copy: no acknowledgement",
       .setup =
           [&](Rig &r) {
             r.engine.place(reply8);
             // The third read of the engine window is the last payload dword, after the header and
             // 0x11111111. The copy is thus complete when Ready goes, and the test of Ready before
             // the acknowledgement finds it missing: the data is in the buffer, but the length
             // comes back as 0.
             r.engine.faults().dropReadyAtEngineRead = 3;
           },
       .capacity = 8,
       .status = EFI_NOT_READY,
       .length = 0,
       .stored = reply8,
       .maxTicks = quick},
      {.name = "Length 0 completes with its header",
       .setup = [](Rig &r) { r.engine.place(std::vector<std::uint32_t>{header(0)}); },
       .capacity = 8,
       .status = EFI_SUCCESS,
       .length = 0,
       .stored = {header(0), UNTOUCHED},
       .maxTicks = quick,
       .ack = true},
      {.name = "Length 0 with a further entry behind it, which stays",
       .setup =
           [](Rig &r) {
             // Length 0 gives (0 + 3) / 4 = 0 payload dwords, so the module must not touch 0xBEEF,
             // which belongs to whatever comes next.
             r.engine.place(std::vector<std::uint32_t>{header(0), 0xBEEF});
           },
       .capacity = 8,
       .status = EFI_SUCCESS,
       .length = 0,
       .stored = {header(0), UNTOUCHED},
       .maxTicks = quick,
       .leftInEngine = 1,
       .ack = true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, since faults, pending clock events and the timebase state would
    // otherwise carry over into the next one.
    Rig r;
    hostReady(r);
    c.setup(r);
    const std::uint64_t start = r.platform.clock().now();
    const Received got = receive(r, c.capacity);
    const std::uint64_t elapsed = r.platform.clock().now() - start;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(std::vector<std::uint32_t>(got.message.begin(), got.message.begin() + c.stored.size()),
              c.stored);
    EXPECT_GE(elapsed, c.minTicks);
    EXPECT_LE(elapsed, c.maxTicks);
    EXPECT_EQ(r.engine.engineFilled(), c.leftInEngine);
    EXPECT_EQ(acknowledged(r), c.ack);
    // Holds for failures too: once an entry has been seen, each outcome in this table gives the
    // timebase back. The outcomes of the wait before that leave it acquired.
    EXPECT_EQ(r.platform.chipset().timerConfig(), 0u) << "released once an entry was seen";
    EXPECT_EQ(r.platform.bus().unmappedCount(), 0u);
    EXPECT_EQ(r.engine.violations(), std::vector<std::string>{});
  }
}

/* Any capacity, however large, with a buffer of exactly the size the header
   tells a caller to allocate for it: the longest reply fits, and the module
   writes nothing past the buffer (the sanitizer build checks every store). A
   capacity from 0xFFFFFFFD up used to wrap the formula to a 4-byte buffer. */
TEST(ReceiveMessageCapacity, TheBufferTheHeaderSizesHoldsTheLongestReply) {
  std::vector<std::uint32_t> reply = {header(MESSAGE_MAX_LENGTH)};
  for (std::uint32_t i = 1; i <= MESSAGE_PAYLOAD_DWORDS(MESSAGE_MAX_LENGTH); ++i) {
    // Each dword gets a value of its own, up to 0x80808080 for the 128th, so a skipped, repeated
    // or shifted dword shows in the comparison.
    reply.push_back(0x01010101u * i);
  }
  // The values sit on the edges: 511 is the longest message and 512 the first capacity above it;
  // 0xFFFFFFFC is the last to which 3 can be added in 32 bits, and 0xFFFFFFFD the first where that
  // sum wraps to 0.
  for (const std::uint32_t capacity : {511u, 512u, 0x10000u, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(capacity);
    Rig r;
    hostReady(r);
    r.engine.place(reply);
    const std::size_t dwords = 1 + MESSAGE_PAYLOAD_DWORDS(capacity);
    EXPECT_EQ(dwords, MESSAGE_MAX_DWORDS) << "a capacity above 511 counts as 511";
    const auto buffer = std::make_unique<UINT32[]>(dwords); /* exactly that, on the heap */
    UINT32 length = capacity;

    EXPECT_EQ(ReceiveMessage(&r.record, buffer.get(), &length), EFI_SUCCESS);
    EXPECT_EQ(length, MESSAGE_MAX_LENGTH);
    EXPECT_EQ(std::vector<std::uint32_t>(buffer.get(), buffer.get() + dwords), reply);
  }
}

class ReceiveMessageTest : public ServiceTest {
protected:
  void SetUp() override { hostReady(rig); }
};

TEST_F(ReceiveMessageTest, ExactAccessesOfAPassAndTheBody) {
  engine.place(std::vector<std::uint32_t>{header(4), 0xCAFE});
  const Received got = receive(rig, 4);
  ASSERT_EQ(got.status, EFI_SUCCESS);
  // Two entries, header and payload: WritePointer 2 in bits 16 and up, ReadPointer still 0. Once
  // the header is read, the same register also shows ReadPointer 1 in bits 8 and up.
  const std::uint32_t filled = hw::READY | DEPTH_255 | 2u << 16;
  // Only accesses to the interface are listed; those to the timer are left out. The list ends with
  // the acknowledgement, so it also shows that no flow-control answer went out.
  EXPECT_EQ(interfaceOps(), (std::vector<Op>{
                                rd(32, hw::ENGINE_CSR_ADDRESS, filled), /* slot 2's wait, one poll */
                                rd(32, hw::ENGINE_CSR_ADDRESS, filled), /* overflow */
                                rd(8, hw::ENGINE_CSR_ADDRESS + 2, 2),   /* WritePointer, then ReadPointer */
                                rd(8, hw::ENGINE_CSR_ADDRESS + 1, 0),   /* data: read the body */
                                rd(32, hw::ENGINE_WINDOW_ADDRESS, header(4)),
                                rd(8, hw::ENGINE_CSR_ADDRESS, hw::READY), /* behind the header: Ready, */
                                rd(32, hw::ENGINE_CSR_ADDRESS, filled | 1u << 8), /* overflow, */
                                rd(8, hw::ENGINE_CSR_ADDRESS + 1, 1), /* ReadPointer, WritePointer */
                                rd(8, hw::ENGINE_CSR_ADDRESS + 2, 2),
                                rd(8, hw::ENGINE_CSR_ADDRESS + 1, 1), /* the whole payload? */
                                rd(8, hw::ENGINE_CSR_ADDRESS + 2, 2),
                                rd(32, hw::ENGINE_WINDOW_ADDRESS, 0xCAFE),
                                rd(8, hw::ENGINE_CSR_ADDRESS, hw::READY), /* still ready: acknowledge */
                                rd(32, hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY),
                                wr(hw::HOST_CSR_ADDRESS, DEPTH_255 | hw::READY | ACK),
                            }));
}

TEST_F(ReceiveMessageTest, PayloadInPiecesIsCopiedOnlyWhenAllHaveCome) {
  // The header comes at tick 100 and the payload dwords at 5100, 10100 and 15100, the last being
  // 100 + 3 * 5000.
  engine.send(
      EngineReply{.dwords = {header(12), 1, 2, 3}, .delay = 100, .pieceDwords = 1, .pieceInterval = 5000});
  std::uint64_t reads = 0;
  std::uint64_t firstPayloadRead = 0;
  engine.onAccess([&](std::uint64_t offset, Width, bool write) {
    // The first read of the window takes the header, so the second is the first payload dword. The
    // count moves only on window reads because the tests before it short-circuit.
    if (offset == hw::ENGINE_WINDOW_OFFSET && !write && ++reads == 2) {
      firstPayloadRead = now();
    }
  });
  const Received got = receive(rig, 12);
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(got.message[3], 3u);
  EXPECT_GE(firstPayloadRead, 100u + 3 * 5000) << "not before the last piece came";
  EXPECT_LE(firstPayloadRead, 100u + 3 * 5000 + SLACK);
}

TEST_F(ReceiveMessageTest, WaitsThroughSlotTwoOfTheRecord) {
  // The slot holds a plain function pointer, so the lambda may not capture; a static is reachable
  // without that. It is set to 0 by hand since it outlives a single run of the test.
  static unsigned calls;
  calls = 0;
  record.WaitEngineReady = [] {
    ++calls;
    return WaitEngineReady();
  };
  // The delay makes several passes find the buffer empty. Length 0 matters for the second count
  // below: with a payload, the body read would read WritePointer again and the numbers would
  // differ.
  engine.send(EngineReply{.dwords = {header(0)}, .delay = 2000});
  EXPECT_EQ(receive(rig, 0).status, EFI_SUCCESS);
  EXPECT_GT(calls, 1u) << "once per pass";
  EXPECT_EQ(calls, count(hw::ENGINE_CSR_ADDRESS + 2, Rw::Read)) << "one pointer test per pass";
}

TEST(ReceiveMessageWait, Table) {
  struct Case {
    std::string name;
    std::function<void(Rig &)> setup;
    EFI_STATUS status;
    std::uint32_t length;
    std::uint64_t minTicks, maxTicks;
    bool acquired; /* left acquired, else never acquired */
  };
  // The length tells the outcomes apart: it becomes 0 only when the deadline passes without an
  // entry, and keeps the caller's 8 in the other rows.
  const std::vector<Case> cases = {
      {"no memory base", [](Rig &r) { r.platform.engineInterface().setBarLowRaw(0); }, EFI_OUT_OF_RESOURCES,
       8, 0, SLACK, false},
      {"no entry before the deadline", [](Rig &) {}, EFI_NO_RESPONSE, 0, hw::RESET_TICKS,
       hw::RESET_TICKS + SLACK, true},
      /* A pass started just before the deadline runs its waits to their end. */
      {"engine never ready: wait and reset fail",
       [](Rig &r) {
         // The pass spends READY_TICKS in the wait and RESET_TICKS in the failed reset. Here the
         // status is EFI_NOT_READY whether or not the reset works, unlike behind the header, where
         // a failed reset passes its own status on.
         r.engine.faults().neverReady = true;
         r.engine.faults().resetNeverCompletes = true;
       },
       EFI_NOT_READY, 8, hw::READY_TICKS + hw::RESET_TICKS, hw::READY_TICKS + hw::RESET_TICKS + 2 * SLACK,
       true},
      {"engine buffer overflowed",
       [](Rig &r) {
         r.engine.setEngineDepth(0x10);
         r.engine.setEnginePointers(0x00, 0x30);
       },
       EFI_NOT_READY, 8, 0, 3 * SLACK + 1432, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    hostReady(r);
    c.setup(r);
    const std::uint64_t start = r.platform.clock().now();
    const Received got = receive(r, 8);
    const std::uint64_t elapsed = r.platform.clock().now() - start;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.message[0], UNTOUCHED) << "nothing read";
    EXPECT_EQ(r.engine.engineWindowReads(), 0u);
    EXPECT_GE(elapsed, c.minTicks);
    EXPECT_LE(elapsed, c.maxTicks);
    if (c.acquired) {
      EXPECT_TRUE(r.platform.chipset().timerConfig() == 0x80 && r.platform.hpet().enabled())
          << "left acquired";
    } else {
      // Counts reads as well as writes: without a memory base the module returns before its first
      // access to the timer configuration.
      EXPECT_EQ(r.platform.trace().count(hw::TIMER_CONFIG_ADDRESS), 0u) << "never acquired";
    }
    EXPECT_EQ(r.platform.bus().unmappedCount(), 0u);
    /* Passes of 12 accesses through the whole deadline fold into a loop. */
    EXPECT_LT(r.platform.trace().storedRecords(), 200u);
  }
}

TEST_F(ReceiveMessageTest, OverflowResetsTheInterface) {
  engine.setEngineDepth(0x10);
  engine.setEnginePointers(0x00, 0x30);
  EXPECT_EQ(receive(rig, 8).status, EFI_NOT_READY);
  EXPECT_EQ(engine.resets(), 1u);
}

/* ---- Flow control ------------------------------------------------------ */

std::vector<std::uint32_t> flowControl(std::uint8_t engineAddress, std::uint8_t hostAddress) {
  /* Header: EngineAddress 0, HostAddress 0, Length 8, MessageComplete; Command 0x08. */
  return {0x80080000u, 0x08u | std::uint32_t{engineAddress} << 8 | std::uint32_t{hostAddress} << 16, 0};
}

TEST_F(ReceiveMessageTest, ReplyFromTheFlowControlAddressIsAnswered) {
  record.FlowControlAddress = 0x07;
  engine.place(std::vector<std::uint32_t>{header(4), 0xCAFE});
  EXPECT_EQ(receive(rig, 4).status, EFI_SUCCESS);
  ASSERT_EQ(engine.received().size(), 1u);
  // The answer swaps nothing: the reply's EngineAddress goes into the second byte and its
  // HostAddress into the third, giving 0x00210708 as the command dword.
  EXPECT_EQ(engine.received()[0].dwords, flowControl(0x07, 0x21));
  EXPECT_TRUE(timebaseLeftAcquired()) << "the flow-control send acquires it anew and keeps it";
}

// Zero in FlowControlAddress does not switch flow control off; it is compared like any other
// address.
TEST_F(ReceiveMessageTest, FlowControlAddressZeroAnswersEngineAddressZero) {
  engine.place(std::vector<std::uint32_t>{header(0, 0x00)});
  EXPECT_EQ(receive(rig, 0).status, EFI_SUCCESS);
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.received()[0].dwords, flowControl(0x00, 0x21));
}

TEST_F(ReceiveMessageTest, FlowControlFollowsAFailedReceiveAndDrainsWhatIsLeft) {
  record.FlowControlAddress = 0x07;
  /* The payload the short buffer refused, and one more entry behind it. */
  engine.place(std::vector<std::uint32_t>{header(8), 0x11, 0x22, 0x33});
  // Capacity 4 is below Length 8, so the call returns the needed length and leaves the payload.
  // The send that follows empties the engine buffer, so a retry with a larger buffer finds nothing
  // of this message.
  Received got = receive(rig, 4);
  EXPECT_EQ(got.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(got.length, 8u);
  EXPECT_EQ(engine.engineWindowReads(), 4u) << "the header, then three drained by the flow-control send";
  EXPECT_EQ(engine.engineFilled(), 0u);
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.received()[0].dwords, flowControl(0x07, 0x21));
}

TEST_F(ReceiveMessageTest, OtherAddressesDrawNoFlowControl) {
  record.FlowControlAddress = 0x08;
  engine.place(std::vector<std::uint32_t>{header(4), 0xCAFE});
  EXPECT_EQ(receive(rig, 4).status, EFI_SUCCESS);
  EXPECT_TRUE(engine.received().empty());
  // Stronger than the check before it: not even part of a message was put into the host window.
  EXPECT_EQ(engine.hostWindowWrites(), 0u);
}

} // namespace
} // namespace sim::test
