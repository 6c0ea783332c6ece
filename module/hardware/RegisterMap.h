/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Every register the module touches, and the bits it relies on.

  PCI configuration registers are reached through the memory-mapped PCI
  Express configuration window. The chipset block, the HPET and the engine
  interface's memory registers are plain memory-mapped registers. Addresses
  that depend on hardware state (the HPET base, the interface's memory base)
  are formed again by each operation from the registers that give them.

  Names say what they hold: an _ADDRESS is the bus address of one register
  and a _BASE that of a block, an _OFFSET is counted from a base, and every
  other constant is a register value or bits of one.
**/
#ifndef REGISTER_MAP_H_
#define REGISTER_MAP_H_

#include "PeiBase.h"

/* ---- PCI Express configuration window ---------------------------------- */

/* The window's base this module is built for. A platform whose window lies
   elsewhere patches the image (ConfigurationWindowBase.cpp); the *_ADDRESS
   constants of configuration registers below are their addresses in a window
   at this base, and ConfigRegisterAddress moves them into the one the image
   holds. */
constexpr UINT32 PCI_CONFIG_BASE = 0xF8000000u;

constexpr UINT32 PciConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  return PCI_CONFIG_BASE + Bus * 0x100000u + Device * 0x8000u + Function * 0x1000u + Offset;
}

constexpr UINT32 ENGINE_INTERFACE_BUS = 0;
constexpr UINT32 ENGINE_INTERFACE_DEVICE = 22;
constexpr UINT32 ENGINE_INTERFACE_FUNCTION = 0;
constexpr UINT32 ENGINE_AUX_FUNCTION = 1;
constexpr UINT32 CHIPSET_BRIDGE_DEVICE = 31;
constexpr UINT32 CHIPSET_BRIDGE_FUNCTION = 0;

/* Configuration offsets of the engine interface function. */
constexpr UINT32 PCI_IDENTIFICATION_OFFSET = 0x00; /* vendor and device ID */
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT32 PCI_BAR_LOW_OFFSET = 0x10;
constexpr UINT32 PCI_BAR_HIGH_OFFSET = 0x14;
constexpr UINT32 FIRMWARE_STATUS_OFFSET = 0x40;
constexpr UINT32 INTERFACE_CONFIG_A0_OFFSET = 0xA0;
constexpr UINT32 BLOCK_BASE_REGISTER_OFFSET = 0xF0;

constexpr UINT32 ENGINE_INTERFACE_CONFIG_BASE =
    PciConfigAddress(ENGINE_INTERFACE_BUS, ENGINE_INTERFACE_DEVICE, ENGINE_INTERFACE_FUNCTION, 0);

constexpr UINT32 INTERFACE_IDENTIFICATION_ADDRESS = ENGINE_INTERFACE_CONFIG_BASE + PCI_IDENTIFICATION_OFFSET;
constexpr UINT32 INTERFACE_COMMAND_ADDRESS = ENGINE_INTERFACE_CONFIG_BASE + PCI_COMMAND_OFFSET;
constexpr UINT32 INTERFACE_BAR_LOW_ADDRESS = ENGINE_INTERFACE_CONFIG_BASE + PCI_BAR_LOW_OFFSET;
constexpr UINT32 INTERFACE_BAR_HIGH_ADDRESS = ENGINE_INTERFACE_CONFIG_BASE + PCI_BAR_HIGH_OFFSET;
constexpr UINT32 FIRMWARE_STATUS_ADDRESS = ENGINE_INTERFACE_CONFIG_BASE + FIRMWARE_STATUS_OFFSET;
constexpr UINT32 INTERFACE_CONFIG_A0_ADDRESS = ENGINE_INTERFACE_CONFIG_BASE + INTERFACE_CONFIG_A0_OFFSET;
constexpr UINT32 AUX_FIRMWARE_STATUS_ADDRESS = PciConfigAddress(ENGINE_INTERFACE_BUS, ENGINE_INTERFACE_DEVICE,
                                                                ENGINE_AUX_FUNCTION, FIRMWARE_STATUS_OFFSET);
constexpr UINT32 BLOCK_BASE_REGISTER_ADDRESS =
    PciConfigAddress(0, CHIPSET_BRIDGE_DEVICE, CHIPSET_BRIDGE_FUNCTION, BLOCK_BASE_REGISTER_OFFSET);

static_assert(INTERFACE_IDENTIFICATION_ADDRESS == 0xF80B0000u, "engine interface at 0:22.0");
static_assert(AUX_FIRMWARE_STATUS_ADDRESS == 0xF80B1040u, "auxiliary status at 0:22.1");
static_assert(BLOCK_BASE_REGISTER_ADDRESS == 0xF80F80F0u, "block base at 0:31.0");

/* The window's base as built or patched into the image's read-only data.
   Volatile: the compiler must read the image's bytes, not fold the default. */
extern "C" const volatile UINT32 mConfigurationWindowBaseAddress;

/* Where a configuration register given at its default-window address lies in
   the window this image is configured for. */
inline UINTN ConfigRegisterAddress(UINT32 DefaultWindowAddress) {
  return static_cast<UINTN>(mConfigurationWindowBaseAddress + (DefaultWindowAddress - PCI_CONFIG_BASE));
}

/* The fields of the auxiliary firmware status that the status HOB carries. */
constexpr UINT32 AUX_STATUS_BIT0_MASK = 0x01u;
constexpr UINT32 AUX_STATUS_BITS7TO1_SHIFT = 1;
constexpr UINT32 AUX_STATUS_BITS7TO1_MASK = 0x7Fu; /* after the shift */

/* An all-ones identification dword: no function answers at that address. */
constexpr UINT32 PCI_ABSENT = 0xFFFFFFFFu;

/* PCI Command register bits. */
constexpr UINT16 PCI_COMMAND_MEMORY_SPACE = 0x0002;
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 PCI_COMMAND_DECODE_BITS = PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER;
/* The value the start-up stores into the Command register's low byte. */
constexpr UINT8 INTERFACE_COMMAND_VALUE = 0x06;

/* Base Address Register fields. */
constexpr UINT32 PCI_BAR_TYPE_MASK = 0x6;
constexpr UINT32 PCI_BAR_TYPE_64BIT = 0x4;
constexpr UINT32 PCI_BAR_FLAGS_MASK = 0xF;
constexpr UINT32 PCI_BAR_UNASSIGNED = 0xFFFFFFFFu;

/* The memory base the start-up programs into the engine interface. */
constexpr UINT32 ENGINE_INTERFACE_BASE = 0xFEDB0000u;

/* FirmwareStatus fields. */
constexpr UINT32 FIRMWARE_STATE_MASK = 0x0000000Fu;
constexpr UINT32 FIRMWARE_SETTLING_MASK = 0x0000F000u;

/* ---- Chipset register block -------------------------------------------- */

constexpr UINT32 CHIPSET_BLOCK_BASE = 0xFED1C000u;
constexpr UINT32 BLOCK_BASE_FLAGS_MASK = 0xFu;
/* Block bases that nothing decodes: a bridge not given its block yet reads 0,
   a window where no bridge answers reads 0 or all ones. */
constexpr UINT32 BLOCK_BASE_NONE = 0x0u;
constexpr UINT32 BLOCK_BASE_ALL_ONES = 0xFFFFFFFFu & ~BLOCK_BASE_FLAGS_MASK;
constexpr UINT32 CHIPSET_CONTROL_OFFSET = 0x3310;
constexpr UINT32 TIMER_CONFIG_OFFSET = 0x3404;
constexpr UINT32 FUNCTION_DISABLE_OFFSET = 0x3428;
constexpr UINT32 DESCRIPTOR_CONTROL_OFFSET = 0x38B0;
constexpr UINT32 DESCRIPTOR_DATA_OFFSET = 0x38B4;

constexpr UINT32 TIMER_CONFIG_ADDRESS = CHIPSET_BLOCK_BASE + TIMER_CONFIG_OFFSET;
constexpr UINT32 FUNCTION_DISABLE_ADDRESS = CHIPSET_BLOCK_BASE + FUNCTION_DISABLE_OFFSET;
constexpr UINT32 DESCRIPTOR_CONTROL_ADDRESS = CHIPSET_BLOCK_BASE + DESCRIPTOR_CONTROL_OFFSET;
constexpr UINT32 DESCRIPTOR_DATA_ADDRESS = CHIPSET_BLOCK_BASE + DESCRIPTOR_DATA_OFFSET;

static_assert(TIMER_CONFIG_ADDRESS == 0xFED1F404u, "TimerConfig");
static_assert(FUNCTION_DISABLE_ADDRESS == 0xFED1F428u, "FunctionDisable");
static_assert(DESCRIPTOR_CONTROL_ADDRESS == 0xFED1F8B0u, "DescriptorControl");

constexpr UINT32 CHIPSET_CONTROL_BIT = 0x1;

/* TimerConfig: bits 1:0 select the HPET, bit 7 enables its decoding. */
constexpr UINT8 TIMER_CONFIG_SELECT_MASK = 0x3;
constexpr UINT32 TIMER_CONFIG_DECODE_ENABLE = 0x80;

/* Flash descriptor selector: section in bits 19:12, index in bits 9:2. */
constexpr UINT32 DESCRIPTOR_SECTION_SHIFT = 12;
constexpr UINT32 DESCRIPTOR_INDEX_SHIFT = 2;
constexpr UINT32 DESCRIPTOR_SIGNATURE = 0x0FF0A55Au;

/* ---- HPET ------------------------------------------------------------------ */

constexpr UINT32 HPET_BASE = 0xFED00000u;
constexpr UINT32 HPET_SELECT_STRIDE = 0x1000u;
constexpr UINT32 HPET_CAPABILITIES_OFFSET = 0x000;
constexpr UINT32 HPET_CONFIGURATION_OFFSET = 0x010;
constexpr UINT32 HPET_MAIN_COUNTER_OFFSET = 0x0F0;
constexpr UINT32 HPET_ENABLE_CNF = 0x1;

/* ---- Engine interface memory registers --------------------------------- */

constexpr UINT32 HOST_BUFFER_WINDOW_OFFSET = 0x0;
constexpr UINT32 HOST_CONTROL_STATUS_OFFSET = 0x4;
constexpr UINT32 ENGINE_BUFFER_WINDOW_OFFSET = 0x8;
constexpr UINT32 ENGINE_CONTROL_STATUS_OFFSET = 0xC;

/* Byte offsets within a control/status register, each read on its own. */
constexpr UINT32 CONTROL_STATUS_FLAGS_BYTE = 0;
constexpr UINT32 CONTROL_STATUS_READ_POINTER_BYTE = 1;
constexpr UINT32 CONTROL_STATUS_WRITE_POINTER_BYTE = 2;
constexpr UINT32 CONTROL_STATUS_DEPTH_BYTE = 3;

/* Flag bits of both control/status registers. */
constexpr UINT32 CSR_INT_ENABLE = 0x01;
constexpr UINT32 CSR_INT_STATUS = 0x02;
constexpr UINT32 CSR_INT_GENERATE = 0x04;
constexpr UINT32 CSR_READY = 0x08;
constexpr UINT32 CSR_RESET = 0x10;

/* Pointer and depth fields of a 32-bit control/status value. */
constexpr UINT32 CSR_READ_POINTER_SHIFT = 8;
constexpr UINT32 CSR_WRITE_POINTER_SHIFT = 16;
constexpr UINT32 CSR_DEPTH_SHIFT = 24;
constexpr UINT32 CSR_BYTE_MASK = 0xFF;

#endif /* REGISTER_MAP_H_ */
