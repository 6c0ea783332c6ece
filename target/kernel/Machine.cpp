/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Port configuration access, the serial console and the emulator exit.
**/
#include "Machine.h"

namespace {
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT16 COM1 = 0x3F8;
constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;

// The enable bit sits above the bus, device, function and dword offset. Bus 0, device 31, function
// 0, offset 0xA2 gives 0x8000F8A0. Arguments are not masked, so a device above 31 would spill into
// the bus bits.
UINT32 PortConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  return 0x80000000u | (Bus << 16) | (Device << 11) | (Function << 8) | (Offset & 0xFCu);
}

void PutChar(char Character) {
  while ((InByte(COM1 + 5) & 0x20) == 0) { /* transmitter holding register empty */
  }
  OutByte(COM1, static_cast<UINT8>(Character));
}
} // namespace

UINT32 PortConfigRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  // The address write selects the register that the data port then reaches, so the two accesses
  // must stay together and in this order.
  OutDword(PCI_CONFIG_ADDRESS_PORT, PortConfigAddress(Bus, Device, Function, Offset));
  return InDword(PCI_CONFIG_DATA_PORT);
}

void PortConfigWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, UINT32 Value) {
  OutDword(PCI_CONFIG_ADDRESS_PORT, PortConfigAddress(Bus, Device, Function, Offset));
  OutDword(PCI_CONFIG_DATA_PORT, Value);
}

void ConsoleInit() {
  OutByte(COM1 + 1, 0x00); /* no interrupts */
  // While this bit is set, offsets 0 and 1 hold the divisor, here 1. The 8N1 write clears it and
  // makes offset 0 the data register again.
  OutByte(COM1 + 3, 0x80); /* divisor latch */
  OutByte(COM1 + 0, 0x01); /* 115200 baud */
  OutByte(COM1 + 1, 0x00);
  OutByte(COM1 + 3, 0x03); /* 8N1 */
  OutByte(COM1 + 2, 0xC7); /* FIFO on, cleared */
}

void Print(const char *Text) {
  for (; *Text != '\0'; ++Text) {
    if (*Text == '\n') {
      PutChar('\r');
    }
    PutChar(*Text);
  }
}

void PrintHex(UINT32 Value) {
  static const char Digits[] = "0123456789abcdef";
  char Text[11] = {'0', 'x'};
  for (int Index = 0; Index < 8; ++Index) {
    Text[2 + Index] = Digits[(Value >> (28 - 4 * Index)) & 0xF];
  }
  Text[10] = '\0';
  Print(Text);
}

void PrintDecimal(UINT32 Value) {
  // Ten digits for 4294967295 and the terminator.
  char Text[11];
  Print(DecimalText(Value, Text));
}

void PrintField(const char *Key, UINT32 Value) {
  Print(Key);
  Print("=");
  PrintHex(Value);
  Print(" ");
}

void ExitEmulator(UINT8 Code) {
  OutByte(DEBUG_EXIT_PORT, Code);
  // A halted processor can still wake, for instance on an NMI, and this function must not return.
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}
