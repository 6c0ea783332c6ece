/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The hardware facts the tests check the module against, each written out
  once as a literal: register addresses, bit values and deadlines as the
  hardware and the firmware's timing document them. Nothing here is taken
  from the module's register map or tick constants, so a wrong constant in
  the module fails a test instead of being copied into its expectation.

  Names say what they hold: an `_ADDRESS` is a bus address, an `_OFFSET` is
  counted from the base of its register block, `_TICKS` are HPET ticks at
  14.31818 MHz, and the rest are register values or bits of one.
**/
#pragma once

#include <cstdint>

namespace hw {

/* ---- PCI configuration, through the window at 0xF8000000 ---------------- */

/* The engine interface function 0:22.0. */
constexpr std::uint64_t IDENTIFICATION_ADDRESS = 0xF80B0000;
constexpr std::uint64_t COMMAND_ADDRESS = 0xF80B0004;
constexpr std::uint64_t BAR_LOW_ADDRESS = 0xF80B0010;
constexpr std::uint64_t BAR_HIGH_ADDRESS = 0xF80B0014;
constexpr std::uint64_t FIRMWARE_STATUS_ADDRESS = 0xF80B0040;
constexpr std::uint64_t CONFIG_A0_ADDRESS = 0xF80B00A0;
/* FirmwareStatus of the auxiliary function 0:22.1. */
constexpr std::uint64_t AUX_FIRMWARE_STATUS_ADDRESS = 0xF80B1040;
/* The block base register of the bridge at 0:31.0. */
constexpr std::uint64_t BLOCK_BASE_ADDRESS = 0xF80F80F0;

/* Firmware states (FirmwareStatus bits 3:0) and a settling field (bits 15:12)
   that has not yet cleared. */
constexpr std::uint32_t FW_INITIALIZING = 0x1;
constexpr std::uint32_t FW_NORMAL = 0x2;
constexpr std::uint32_t FW_RECOVERY = 0x5;
constexpr std::uint32_t FW_SETTLING = 0x3000;

/* ---- The chipset register block at 0xFED1C000 ----------------------------- */

constexpr std::uint64_t CHIPSET_CONTROL_ADDRESS = 0xFED1F310;
constexpr std::uint64_t TIMER_CONFIG_ADDRESS = 0xFED1F404;
constexpr std::uint64_t FUNCTION_DISABLE_ADDRESS = 0xFED1F428;
constexpr std::uint64_t DESCRIPTOR_CONTROL_ADDRESS = 0xFED1F8B0;
constexpr std::uint64_t DESCRIPTOR_DATA_ADDRESS = 0xFED1F8B4;

/* ---- The HPET ------------------------------------------------------------------ */

/* A register of the HPET at the base that TimerConfig select value `select`
   gives (0xFED00000 plus 4 KiB per select value). */
constexpr std::uint64_t hpetAddress(std::uint32_t select, std::uint64_t offset) {
  return 0xFED00000 + 0x1000 * std::uint64_t{select} + offset;
}
/* The registers at select 0, where the module's waits find them. */
constexpr std::uint64_t HPET_CAPABILITIES_ADDRESS = 0xFED00000;
constexpr std::uint64_t HPET_CONFIGURATION_ADDRESS = 0xFED00010;
constexpr std::uint64_t HPET_COUNTER_ADDRESS = 0xFED000F0;

/* ---- The engine interface's memory registers --------------------------------- */

/* The memory base the start-up programs into the BAR. */
constexpr std::uint32_t INTERFACE_BASE_ADDRESS = 0xFEDB0000;

/* The four registers, counted from that base (as the engine model sees them)... */
constexpr std::uint64_t HOST_WINDOW_OFFSET = 0x0;
constexpr std::uint64_t HOST_CSR_OFFSET = 0x4;
constexpr std::uint64_t ENGINE_WINDOW_OFFSET = 0x8;
constexpr std::uint64_t ENGINE_CSR_OFFSET = 0xC;
/* ...and on the bus, at that base. */
constexpr std::uint64_t HOST_WINDOW_ADDRESS = 0xFEDB0000;
constexpr std::uint64_t HOST_CSR_ADDRESS = 0xFEDB0004;
constexpr std::uint64_t ENGINE_WINDOW_ADDRESS = 0xFEDB0008;
constexpr std::uint64_t ENGINE_CSR_ADDRESS = 0xFEDB000C;

/* Flag bits, byte 0 of both control/status registers. */
constexpr std::uint32_t INT_ENABLE = 0x01;
constexpr std::uint32_t INT_STATUS = 0x02;
constexpr std::uint32_t INT_GENERATE = 0x04;
constexpr std::uint32_t READY = 0x08;
constexpr std::uint32_t RESET = 0x10;

/* ---- Deadlines and stalls ------------------------------------------------------ */

constexpr std::uint64_t READY_TICKS = 15366755;          /* 0xEA7A63, about 1.07 s */
constexpr std::uint64_t RESET_TICKS = 30733510;          /* 0x1D4F4C6, 2 x READY_TICKS */
constexpr std::uint64_t SETTLE_TICKS = 76833775;         /* 0x49463EF, 5 x READY_TICKS */
constexpr std::uint64_t RETRY_STALL_TICKS = 7683378;     /* (READY_TICKS + 1) / 2 */
constexpr std::uint64_t SEND_RETRY_STALL_TICKS = 0x5000; /* 20480 */

} // namespace hw
