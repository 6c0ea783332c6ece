/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The register models: PCI configuration decoding and its functions, byte
   lanes, the chipset block and flash descriptor, the HPET and the stand-in
   interface registers, all reached through the Mmio functions. */
#include "PlatformFixture.h"

#include "RegisterAccess.h"

namespace sim::testing {
namespace {

class ModelsTest : public PlatformTest {};

/* ---- PCI configuration window ------------------------------------------------ */

TEST_F(ModelsTest, ConfigurationAddressesReachTheirFunctions) {
  start({.identification = 0x11112222,
         .firmwareStatus = 0x33,
         .auxFirmwareStatus = 0x44,
         .blockBaseRegister = 0xFED1C001});
  struct Case {
    std::uint64_t address;
    std::uint32_t value;
    const char *name;
  };
  const Case cases[] = {
      {0xF8000000 + 22 * 0x8000 + 0x00, 0x11112222, "Identification"},
      {0xF8000000 + 22 * 0x8000 + 0x40, 0x33, "FirmwareStatus"},
      {0xF8000000 + 22 * 0x8000 + 0x1000 + 0x00, 0x7E415EA1, "AuxIdentification"},
      {0xF8000000 + 22 * 0x8000 + 0x1000 + 0x40, 0x44, "AuxFirmwareStatus"},
      {0xF8000000 + 31 * 0x8000 + 0xF0, 0xFED1C001, "BlockBaseRegister"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MmioRead32(c.address), c.value) << c.name;
    EXPECT_EQ(trace().all().back().name, c.name);
  }
}

TEST_F(ModelsTest, AbsentInterfaceReadsAllOnesAndTakesNoWrites) {
  Platform &p = start({.interfacePresent = false, .command = 0x0006, .barAddress = 0xFEDB0000});
  EXPECT_EQ(MmioRead32(0xF80B0000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead16(0xF80B0004), 0xFFFFu);
  EXPECT_EQ(MmioRead32(0xF80B0010), 0xFFFFFFFFu);
  MmioWrite8(0xF80B00A0, 0x55);
  EXPECT_EQ(p.engineInterface().configA0(), 0u);
  EXPECT_FALSE(p.interfaceMemoryBase());
  /* The auxiliary function still answers. */
  EXPECT_EQ(MmioRead32(0xF80B1000), 0x7E415EA1u);
  /* Made present again, it answers as configured. */
  p.engineInterface().setPresent(true);
  EXPECT_EQ(MmioRead32(0xF80B0010), 0xFEDB0000u);
  EXPECT_EQ(p.interfaceMemoryBase(), std::optional<std::uint64_t>{0xFEDB0000});
}

/* The programming sequence of the start-up: the type bits of the BAR stay,
   the high dword takes a write only on a 64-bit BAR, an 8-bit store to the
   Command register leaves its upper byte. */
TEST_F(ModelsTest, BarAndCommandBehaveAsRegisters) {
  Platform &p = start({.command = 0xA500, .barType = BarType::Memory64});
  EXPECT_EQ(MmioRead32(0xF80B0010), 0x4u);
  MmioWrite32(0xF80B0010, 0xFEDB0000);
  MmioWrite32(0xF80B0014, 0);
  MmioWrite8(0xF80B0004, 0x06);
  MmioWrite8(0xF80B00A0, 0);
  EXPECT_EQ(MmioRead32(0xF80B0010), 0xFEDB0004u);
  EXPECT_EQ(p.engineInterface().command(), 0xA506u);
  EXPECT_EQ(MmioRead16(0xF80B0006), 0u) << "Status";
  EXPECT_EQ(p.interfaceMemoryBase(), std::optional<std::uint64_t>{0xFEDB0000});
  MmioWrite32(0xF80B0014, 0x2);
  EXPECT_EQ(p.interfaceMemoryBase(), std::optional<std::uint64_t>{0x2FEDB0000});
  EXPECT_EQ(trace().countNamed("Command[0]", W), 1u);

  Platform &q = start({.barType = BarType::Memory32});
  MmioWrite32(0xF80B0014, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(0xF80B0014), 0u);
  MmioWrite32(0xF80B0010, 0xFFFFFFFF);
  EXPECT_EQ(q.engineInterface().barLow(), 0xFFFFFFF0u);
}

/* ---- Byte lanes ------------------------------------------------------------- */

TEST_F(ModelsTest, NarrowAccessesReachTheirByteLanes) {
  Platform &p = start({.functionDisable = 0x44332211});
  struct Read {
    std::uint64_t address;
    Width width;
    std::uint32_t value;
  };
  const Read reads[] = {
      {0xFED1F428, Width::Byte, 0x11}, {0xFED1F429, Width::Byte, 0x22},   {0xFED1F42A, Width::Byte, 0x33},
      {0xFED1F42B, Width::Byte, 0x44}, {0xFED1F428, Width::Word, 0x2211}, {0xFED1F42A, Width::Word, 0x4433},
  };
  for (const Read &r : reads) {
    EXPECT_EQ(p.bus().read(r.address, r.width), r.value) << std::hex << r.address;
  }
  p.bus().write(0xFED1F42A, Width::Byte, 0xAA);
  EXPECT_EQ(p.chipset().functionDisable(), 0x44AA2211u);
  p.bus().write(0xFED1F42A, Width::Word, 0xBEEF);
  EXPECT_EQ(p.chipset().functionDisable(), 0xBEEF2211u);
  EXPECT_EQ(trace().all().back().name, "FunctionDisable[2]");
}

/* Registers narrower than their dword (Command and Status share one, the
   configuration byte has one to itself): an access is named after exactly
   the registers it covers, or after the register at or below its first byte
   with that byte's index; bytes that no register holds read 0 and answer. */
TEST_F(ModelsTest, RegistersNarrowerThanADwordNameAndReadTheirLanes) {
  Platform &p = start({.command = 0x0506});
  MmioWrite8(0xF80B00A0, 0x7F);
  struct Case {
    std::uint64_t address;
    Width width;
    std::uint32_t value;
    const char *name;
  };
  const Case cases[] = {
      {0xF80B0004, Width::Dword, 0x00000506, "Command+Status"},
      {0xF80B0004, Width::Word, 0x0506, "Command"},
      {0xF80B0005, Width::Byte, 0x05, "Command[1]"},
      {0xF80B0006, Width::Word, 0x0000, "Status"},
      {0xF80B0007, Width::Byte, 0x00, "Status[1]"},
      {0xF80B00A0, Width::Byte, 0x7F, "ConfigA0"},
      {0xF80B00A0, Width::Word, 0x007F, "ConfigA0[0]"},
      {0xF80B00A0, Width::Dword, 0x0000007F, "ConfigA0"},
      {0xF80B00A2, Width::Word, 0x0000, "ConfigA0[2]"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(p.bus().read(c.address, c.width), c.value) << c.name;
    EXPECT_EQ(trace().all().back().name, c.name);
  }
  /* A write of the whole dword reaches each register with its own lanes. */
  MmioWrite32(0xF80B0004, 0xFFFF0002);
  EXPECT_EQ(p.engineInterface().command(), 0x0002u);
  EXPECT_EQ(MmioRead16(0xF80B0006), 0u);
}

/* ---- Chipset block and flash descriptor --------------------------------------- */

TEST_F(ModelsTest, ChipsetControlFollowsBlockBaseRegister) {
  Platform &p = start({.blockBaseRegister = 0xFED1C001});
  MmioWrite32(0xFED1F310, 1);
  EXPECT_EQ(p.chipsetControl().value(), 1u);
  EXPECT_EQ(trace().all().back().name, "ChipsetControl");

  p.bridge().setBlockBaseRegister(0xE000000F);
  MmioWrite32(0xE0003310, 3);
  EXPECT_EQ(p.chipsetControl().value(), 3u);
  /* The block stays at its constant base, without ChipsetControl. */
  EXPECT_EQ(MmioRead32(0xFED1F404), 0u);
  EXPECT_EQ(p.bus().unmappedCount(), 0u);
  MmioRead32(0xFED1F310);
  EXPECT_EQ(p.bus().unmappedCount(), 1u);
  p.bus().clearUnmapped();
}

TEST_F(ModelsTest, TimerConfigTakesOnlyItsWritableBits) {
  Platform &p = start({.timerConfig = 0x00010000});
  MmioWrite32(0xFED1F404, 0xFFFFFFFF);
  EXPECT_EQ(p.chipset().timerConfig(), 0x00010083u);
  MmioWrite32(0xFED1F404, 0);
  EXPECT_EQ(p.chipset().timerConfig(), 0x00010000u);
}

TEST_F(ModelsTest, DescriptorDataShowsTheSelectedDword) {
  PlatformConfig config;
  config.descriptorData = {{0x4000, 0xAABBCCDD}, {0x120FC, 0x01020304}};
  Platform &p = start(config);
  struct Case {
    std::uint32_t selector;
    std::uint32_t data;
  };
  const Case cases[] = {{0x0, 0x0FF0A55A},
                        {0x4000, 0xAABBCCDD},
                        {0x120FC, 0x01020304},
                        {0x8, 0xFFFFFFFF},
                        /* bits outside section and index select nothing */
                        {0x4C03, 0xAABBCCDD}};
  for (const Case &c : cases) {
    MmioWrite32(0xFED1F8B0, c.selector);
    EXPECT_EQ(MmioRead32(0xFED1F8B0), c.selector);
    EXPECT_EQ(MmioRead32(0xFED1F8B4), c.data) << std::hex << c.selector;
  }
  EXPECT_EQ(FlashDescriptor::selector(0x12, 0x3F), 0x120FCu);
  p.descriptor().present = false;
  MmioWrite32(0xFED1F8B0, 0);
  EXPECT_EQ(MmioRead32(0xFED1F8B4), 0xFFFFFFFFu);
}

/* ---- HPET --------------------------------------------------------------------- */

TEST_F(ModelsTest, HpetIsDecodedOnlyWhileEnabledAtTheSelectedBase) {
  Platform &p = start({.timerConfig = 0x02});
  EXPECT_FALSE(p.hpet().window());
  MmioWrite32(0xFED1F404, 0x82);
  EXPECT_EQ(MmioRead32(0xFED02004), 69841279u) << "period in femtoseconds";
  EXPECT_EQ(MmioRead32(0xFED02000), 0x0000A201u);
  MmioWrite32(0xFED1F404, 0x83);
  EXPECT_EQ(MmioRead32(0xFED03010), 0u);
  EXPECT_EQ(p.bus().unmappedCount(), 0u);
  MmioRead32(0xFED02010); /* the old base is gone */
  MmioRead32(0xFED03020); /* interrupt status is not modelled */
  EXPECT_EQ(p.bus().unmappedCount(), 2u);
  p.bus().clearUnmapped();
}

/* The counter advances with the clock only while ENABLE_CNF is set; reads
   of the counter itself take their 14 ticks like any access. */
TEST_F(ModelsTest, MainCounterCountsVirtualTicksWhileEnabled) {
  Platform &p = start({.timerConfig = 0x80, .hpetCounterStart = 0xFFFFFFF0, .hpetEnabled = false});
  EXPECT_EQ(MmioRead32(0xFED000F0), 0xFFFFFFF0u);
  p.clock().advance(1000);
  EXPECT_EQ(MmioRead32(0xFED000F0), 0xFFFFFFF0u) << "stopped";

  MmioWrite32(0xFED00010, 1); /* at tick 1028; counting starts here */
  p.clock().advance(100 - 14);
  /* 100 ticks after the enable: past the 32-bit wrap */
  EXPECT_EQ(MmioRead32(0xFED000F0), 0x00000054u);
  EXPECT_EQ(MmioRead32(0xFED000F4), 1u);
  MmioWrite32(0xFED00010, 0);
  const std::uint64_t held = p.hpet().counter();
  p.clock().advance(500);
  EXPECT_EQ(p.hpet().counter(), held);
  MmioWrite32(0xFED000F0, 0x10);
  EXPECT_EQ(p.hpet().counter(), 0x100000010u);
}

/* ---- Stand-in interface registers --------------------------------------------- */

TEST_F(ModelsTest, InterfaceRegistersAreDecodedAtTheBarWhileMemorySpaceIsOn) {
  Platform &p = start({.command = 0x0004, .barAddress = 0xFEDB0000});
  InterfaceRegisters &regs = p.interfaceRegisters();
  regs.hostControlStatus = 0x20000008;
  regs.engineControlStatus = 0x10030108;
  regs.engineBuffer = {0x80080000, 0x1234};
  EXPECT_FALSE(p.interfaceMemoryBase()) << "memory space is off";

  MmioWrite16(0xF80B0004, 0x0006);
  EXPECT_EQ(MmioRead8(0xFEDB000D), 0x01u) << "ReadPointer byte";
  EXPECT_EQ(MmioRead32(0xFEDB000C), 0x10030108u);
  EXPECT_EQ(MmioRead32(0xFEDB0008), 0x80080000u);
  EXPECT_EQ(MmioRead32(0xFEDB0008), 0x1234u);
  MmioWrite32(0xFEDB0000, 0xCAFE);
  MmioWrite32(0xFEDB0004, 0x2000000C);
  EXPECT_EQ(regs.hostWrites(), (std::vector<std::uint32_t>{0xCAFE}));
  EXPECT_EQ(regs.hostControlStatus, 0x2000000Cu);
  EXPECT_EQ(trace().countNamed("EngineControlStatus[1]"), 1u);

  p.engineInterface().setBarAddress(0xFEDC0000);
  EXPECT_EQ(MmioRead32(0xFEDC000C), 0x10030108u);
}

} // namespace
} // namespace sim::testing
