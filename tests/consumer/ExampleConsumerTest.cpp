/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The example consumer, a C module, finding the service through a PEI
   Foundation and exchanging a message with the engine model. */
#include "ExampleConsumer.h"
#include "PeiFoundation.h"
#include "message/ServiceFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim::test {
namespace {

// A test chooses whether the service exists: the Foundation starts without it, and publish() adds
// it, so the case of a missing service needs no separate fixture.
class ExampleConsumerTest : public ServiceTest {
protected:
  /* The service published as the start-up publishes it, after a successful
     initialization. */
  void publish() {
    ASSERT_EQ(record.InitializeInterface(), EFI_SUCCESS);
    // The terminate flag marks this single descriptor as the end of its list; without it a walk of
    // the list would run on past the member.
    descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    descriptor.Guid = &guid;
    // The descriptor holds the addresses of the GUID and the record, so both must outlive
    // publish().
    descriptor.Ppi = &record;
    ASSERT_EQ((*pei.services())->InstallPpi(pei.services(), &descriptor), EFI_SUCCESS);
  }

  PeiFoundation pei;
  EFI_GUID guid = ENGINE_MESSAGE_PPI_GUID;
  EFI_PEI_PPI_DESCRIPTOR descriptor{};
  EXAMPLE_EXCHANGE exchange{};
};

TEST_F(ExampleConsumerTest, ExchangesOneMessage) {
  publish();
  const std::vector<UINT8> payload = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ExampleConsumerExchange(pei.services(), 0x07, 0x21, payload.data(), 6, 64, &exchange),
            EFI_SUCCESS);
  EXPECT_EQ(exchange.Status, EFI_SUCCESS);
  // The header carries the engine address 0x07, the host address 0x21 and the payload length of 6
  // bytes.
  EXPECT_EQ(exchange.Request, engineHeader(0x07, 0x21, 6));
  ASSERT_EQ(engine.received().size(), 1u);
  EXPECT_EQ(engine.received()[0].header(), exchange.Request);
  EXPECT_EQ(engine.received()[0].payloadBytes(), payload);
  /* The model's echo. */
  EXPECT_EQ(exchange.Reply, exchange.Request);
  EXPECT_EQ(exchange.ReplyLength, 6u);
  EXPECT_EQ(std::vector<UINT8>(exchange.ReplyPayload, exchange.ReplyPayload + 6), payload);
}

TEST_F(ExampleConsumerTest, ReportsAReplyLongerThanItsCapacity) {
  publish();
  // The reply announces 40 payload bytes, which is ten dwords after the header, against a capacity
  // of 16 bytes.
  engine.setResponder([](const EngineMessage &m) {
    return EngineReply{
        .dwords = {engineHeader(m.engineAddress(), m.hostAddress(), 40), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  });
  EXPECT_EQ(ExampleConsumerExchange(pei.services(), 0x07, 0x21, nullptr, 0, 16, &exchange),
            EFI_BUFFER_TOO_SMALL);
  // Despite the error, the caller still learns the length it would need, and the header.
  EXPECT_EQ(exchange.ReplyLength, 40u);
  EXPECT_EQ(exchange.Reply, engineHeader(0x07, 0x21, 40));
}

TEST_F(ExampleConsumerTest, WithoutTheServiceTouchesNoRegister) {
  EXPECT_EQ(ExampleConsumerExchange(pei.services(), 0x07, 0x21, nullptr, 0, 16, &exchange), EFI_NOT_FOUND);
  EXPECT_EQ(exchange.Status, EFI_NOT_FOUND);
  EXPECT_EQ(platform.bus().accessCount(), 0u);
  EXPECT_EQ(pei.callCount("LocatePpi"), 1u);
}

TEST_F(ExampleConsumerTest, RefusesLengthsAboveTheLargestMessage) {
  publish();
  // Counted after publish(), so that accesses made by the initialization are not charged to the
  // refused calls.
  const std::uint64_t accesses = platform.bus().accessCount();
  std::vector<UINT8> payload(512);
  // Each call has one length of 512 and the other within range, so the request length and the
  // reply capacity are tested separately.
  EXPECT_EQ(ExampleConsumerExchange(pei.services(), 7, 1, payload.data(), 512, 16, &exchange),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ExampleConsumerExchange(pei.services(), 7, 1, payload.data(), 8, 512, &exchange),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.bus().accessCount(), accesses);
}

} // namespace
} // namespace sim::test
