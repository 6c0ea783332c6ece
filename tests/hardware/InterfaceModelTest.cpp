/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The interface model on the simulated platform: the memory base lookup with
   its Command register handling, the firmware status, the buffer arithmetic
   on control/status values and the framing of message headers. */
#include "platform/PlatformFixture.h"

#include "HardwareFacts.h"
#include "InterfaceModel.h"
#include "RegisterAccess.h"

#include <cstdint>

namespace sim::testing {
namespace {

constexpr EFI_PHYSICAL_ADDRESS UNTOUCHED = 0x5A5A5A5A5A5A5A5Aull;

class InterfaceModelTest : public PlatformTest {};

/* ---- GetInterfaceBase: the BAR ---------------------------------------------- */

struct BarCase {
  const char *what;
  BarType type;
  std::uint32_t low; /* raw, type bits included */
  std::uint32_t high;
  EFI_STATUS status;
  EFI_PHYSICAL_ADDRESS base; /* on success */
  Ops expected;              /* with a Command register that already decodes memory */
};

class BarTest : public InterfaceModelTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarTest, FindsTheBaseOrRefusesBeforeTheCommandRegister) {
  const BarCase &c = GetParam();
  Platform &p = start({.command = 0x0002, .barType = c.type});
  p.engineInterface().setBarLowRaw(c.low);
  p.engineInterface().setBarHigh(c.high);
  EFI_PHYSICAL_ADDRESS base = UNTOUCHED;

  EXPECT_EQ(GetInterfaceBase(&base), c.status) << c.what;
  EXPECT_EQ(base, c.status == EFI_SUCCESS ? c.base : UNTOUCHED) << c.what;
  EXPECT_EQ(opsSince({}), c.expected) << c.what;
  EXPECT_EQ(p.engineInterface().command(), 0x0002u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarTest,
    ::testing::Values(
        BarCase{
            "no base", BarType::Memory32, 0, 0, EFI_OUT_OF_RESOURCES, 0, {{32, hw::BAR_LOW_ADDRESS, R, 0}}},
        BarCase{"unassigned",
                BarType::Memory32,
                0xFFFFFFFF,
                0,
                EFI_OUT_OF_RESOURCES,
                0,
                {{32, hw::BAR_LOW_ADDRESS, R, 0xFFFFFFFF}}},
        /* Bits 2:1 = 00b: the high dword is not read; bits 3:0 are dropped, bit 0 untested. */
        BarCase{"32-bit",
                BarType::Memory32,
                0xFEDB0009,
                0,
                EFI_SUCCESS,
                0xFEDB0000,
                {{32, hw::BAR_LOW_ADDRESS, R, 0xFEDB0009}, {16, hw::COMMAND_ADDRESS, R, 0x0002}}},
        /* Bits 2:1 = 11b is not the 64-bit type either. */
        BarCase{"reserved type",
                BarType::Memory32,
                0xFEDB0006,
                0,
                EFI_SUCCESS,
                0xFEDB0000,
                {{32, hw::BAR_LOW_ADDRESS, R, 0xFEDB0006}, {16, hw::COMMAND_ADDRESS, R, 0x0002}}},
        BarCase{"64-bit below 4 GiB",
                BarType::Memory64,
                0xFEDB000C,
                0,
                EFI_SUCCESS,
                0xFEDB0000,
                {{32, hw::BAR_LOW_ADDRESS, R, 0xFEDB000C},
                 {32, hw::BAR_HIGH_ADDRESS, R, 0},
                 {16, hw::COMMAND_ADDRESS, R, 0x0002}}},
        /* The module addresses registers by the low dword: a base above 4 GiB is refused. */
        BarCase{"64-bit above 4 GiB",
                BarType::Memory64,
                0xFEDB0004,
                0x00000001,
                EFI_OUT_OF_RESOURCES,
                0,
                {{32, hw::BAR_LOW_ADDRESS, R, 0xFEDB0004}, {32, hw::BAR_HIGH_ADDRESS, R, 0x00000001}}},
        BarCase{"64-bit, high dword all ones",
                BarType::Memory64,
                0xFEDB0004,
                0xFFFFFFFF,
                EFI_OUT_OF_RESOURCES,
                0,
                {{32, hw::BAR_LOW_ADDRESS, R, 0xFEDB0004}, {32, hw::BAR_HIGH_ADDRESS, R, 0xFFFFFFFF}}}));

/* ---- GetInterfaceBase: the Command register ------------------------------------ */

struct CommandCase {
  std::uint16_t before;
  std::uint16_t after;
  bool rewritten;
};

class CommandTest : public InterfaceModelTest, public ::testing::WithParamInterface<CommandCase> {};

/* Both enables are set, and every other bit kept, only when both were clear;
   one enable already set leaves the register alone. */
TEST_P(CommandTest, CompletesDecodingOnlyWhenBothEnablesAreClear) {
  const CommandCase c = GetParam();
  Platform &p = start({.command = c.before, .barAddress = hw::INTERFACE_BASE_ADDRESS});
  EFI_PHYSICAL_ADDRESS base = 0;

  ASSERT_EQ(GetInterfaceBase(&base), EFI_SUCCESS);
  EXPECT_EQ(base, hw::INTERFACE_BASE_ADDRESS);
  EXPECT_EQ(p.engineInterface().command(), c.after);
  Ops expected{{32, hw::BAR_LOW_ADDRESS, R, hw::INTERFACE_BASE_ADDRESS},
               {16, hw::COMMAND_ADDRESS, R, c.before}};
  if (c.rewritten) {
    expected.push_back({16, hw::COMMAND_ADDRESS, R, c.before});
    expected.push_back({16, hw::COMMAND_ADDRESS, W, c.after});
  }
  EXPECT_EQ(opsSince({}), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTest,
    ::testing::Values(CommandCase{0x0000, 0x0006, true}, CommandCase{0x0002, 0x0002, false},
                      CommandCase{0x0004, 0x0004, false}, CommandCase{0x0006, 0x0006, false},
                      /* garbage around the two enables is written back */
                      CommandCase{0xFFF9, 0xFFFF, true}, CommandCase{0x8A51, 0x8A57, true},
                      CommandCase{0xFFFB, 0xFFFB, false}));

/* Once GetInterfaceBase has turned memory decoding on, the registers answer
   at the base it returned. */
TEST_F(InterfaceModelTest, MemoryRegistersAnswerAtTheReturnedBase) {
  Platform &p = start({.barAddress = hw::INTERFACE_BASE_ADDRESS});
  p.interfaceRegisters().engineControlStatus = 0x10020008;
  EXPECT_FALSE(p.interfaceMemoryBase());
  EFI_PHYSICAL_ADDRESS base = 0;

  ASSERT_EQ(GetInterfaceBase(&base), EFI_SUCCESS);
  EXPECT_EQ(p.interfaceMemoryBase(), std::optional<std::uint64_t>{hw::INTERFACE_BASE_ADDRESS});
  EXPECT_EQ(MmioRead32(EngineControlStatusAddress(static_cast<UINTN>(base))), 0x10020008u);
  EXPECT_EQ(trace().all().back().name, "EngineControlStatus");
}

/* ---- GetFirmwareStatus -------------------------------------------------------- */

TEST_F(InterfaceModelTest, FirmwareStatusIsReadWhenTheFunctionAnswers) {
  start({.identification = 0x12345678, .firmwareStatus = 0x8000F005});
  UINT32 status = 0;

  EXPECT_EQ(GetFirmwareStatus(&status), EFI_SUCCESS);
  EXPECT_EQ(status, 0x8000F005u);
  EXPECT_EQ(opsSince({}), (Ops{{32, hw::IDENTIFICATION_ADDRESS, R, 0x12345678},
                               {32, hw::FIRMWARE_STATUS_ADDRESS, R, 0x8000F005}}));
}

TEST_F(InterfaceModelTest, AbsentFunctionIsADeviceErrorAndLeavesTheStatusAlone) {
  start({.interfacePresent = false, .firmwareStatus = 0x5});
  UINT32 status = 0xCAFEF00D;

  EXPECT_EQ(GetFirmwareStatus(&status), EFI_DEVICE_ERROR);
  EXPECT_EQ(status, 0xCAFEF00Du);
  EXPECT_EQ(opsSince({}), (Ops{{32, hw::IDENTIFICATION_ADDRESS, R, 0xFFFFFFFF}}));
}

/* Every call reads the register anew: a change scheduled on the clock shows. */
TEST_F(InterfaceModelTest, FirmwareStatusFollowsAScheduledChange) {
  Platform &p = start({.firmwareStatus = 0x0000F000});
  p.clock().at(1000, [&p] { p.engineInterface().setFirmwareStatus(0x00000005); });
  UINT32 status = 0;

  ASSERT_EQ(GetFirmwareStatus(&status), EFI_SUCCESS);
  EXPECT_EQ(status, 0x0000F000u);
  p.clock().advance(1000);
  ASSERT_EQ(GetFirmwareStatus(&status), EFI_SUCCESS);
  EXPECT_EQ(status, 0x00000005u);
}

/* ---- Buffer arithmetic --------------------------------------------------------- */

constexpr UINT32 controlStatus(UINT8 depth, UINT8 writePointer, UINT8 readPointer, UINT8 flags = 0) {
  return (UINT32{depth} << 24) | (UINT32{writePointer} << 16) | (UINT32{readPointer} << 8) | flags;
}

struct BufferCase {
  UINT8 depth;
  UINT8 writePointer;
  UINT8 readPointer;
  UINT8 filled;
  UINT8 free;
  bool overflowed;
};

TEST(BufferArithmetic, FilledFreeAndOverflowOnOneSnapshot) {
  const BufferCase cases[] = {
      {0x10, 0x05, 0x03, 2, 0x0E, false},   {0x10, 0x02, 0xFA, 8, 0x08, false},   /* the difference wraps */
      {0x20, 0x20, 0x00, 0x20, 0, false},                                         /* full is not overflowed */
      {0x20, 0x30, 0x00, 0x30, 0xF0, true}, {0x10, 0x30, 0x00, 0x30, 0xE0, true}, /* free entries wrap too */
      {0x00, 0x01, 0x00, 1, 0xFF, true}, /* no depth: one entry overflows */
      {0x00, 0x07, 0x07, 0, 0, false},      {0xFF, 0x00, 0x01, 0xFF, 0, false},
  };
  for (const BufferCase &c : cases) {
    /* Flag bits never enter the arithmetic. */
    const UINT32 value = controlStatus(c.depth, c.writePointer, c.readPointer, 0xFF);
    SCOPED_TRACE(::testing::Message() << std::hex << "control/status 0x" << value);
    EXPECT_EQ(ReadPointerOf(value), c.readPointer);
    EXPECT_EQ(WritePointerOf(value), c.writePointer);
    EXPECT_EQ(DepthOf(value), c.depth);
    EXPECT_EQ(FilledEntries(c.readPointer, c.writePointer), c.filled);
    EXPECT_EQ(FreeEntries(c.readPointer, c.writePointer, c.depth), c.free);
    EXPECT_EQ(IsBufferOverflowed(value), c.overflowed ? TRUE : FALSE);
  }
}

/* ---- Message headers and framing --------------------------------------------- */

struct HeaderCase {
  MESSAGE_HEADER header;
  UINT8 engineAddress;
  UINT8 hostAddress;
  UINT32 length;
  UINT32 dwords; /* header included */
};

TEST(MessageHeader, DecodesFieldsAndFramesInDwords) {
  const HeaderCase cases[] = {
      {0x80080000, 0x00, 0x00, 8, 3}, /* the flow-control header */
      {0x80050201, 0x01, 0x02, 5, 3}, /* last dword carries one byte */
      {0x80000000, 0x00, 0x00, 0, 1}, /* header alone */
      {0x81FFABCD, 0xCD, 0xAB, 511, 129},
      {0xFE04FF07, 0x07, 0xFF, 4, 2}, /* reserved bits 30:25 do not change the length */
      {0x00010000, 0x00, 0x00, 1, 2},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "header 0x" << c.header);
    EXPECT_EQ(MESSAGE_HEADER_ENGINE_ADDRESS(c.header), c.engineAddress);
    EXPECT_EQ(MESSAGE_HEADER_HOST_ADDRESS(c.header), c.hostAddress);
    EXPECT_EQ(MessageLengthOf(c.header), c.length);
    EXPECT_EQ(1 + PayloadDwords(MessageLengthOf(c.header)), c.dwords);
  }
  EXPECT_EQ(MESSAGE_HEADER_BUILD(0, 0, 8), 0x80080000u);
  EXPECT_EQ(MESSAGE_HEADER_BUILD(0x12, 0x34, 0x1FF), 0x81FF3412u);
}

} // namespace
} // namespace sim::testing
