/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A UEFI application for the boot phase after PEI (built for IA-32 and for
  X64, the width of the DXE phase it runs in): finds ENGINE_STATUS_HOB
  in the HOB list that the PEI Core handed on, through the HOB-list entry of
  the system configuration table, and prints it on the console and, as a
  "dxe Key=Value" line, on the debug port; then prints "done" and ends the
  emulator. OVMF's boot manager boots it as the removable-media boot file
  of a virtual FAT drive.

  How a DXE driver reads what the module left: the HOB list is the one the
  PEI Core built, in place, so the record is the one the module created.
**/
#include "TestPeim.h"

namespace {

/* clang-format off */
#define EFI_HOB_LIST_GUID {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}
/* clang-format on */

constexpr EFI_GUID mHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID mStatusHobGuid = ENGINE_STATUS_HOB_GUID;

/* The parts of the UEFI system table this reads, in its layout. */
struct SIMPLE_TEXT_OUTPUT;
typedef EFI_STATUS(EFIAPI *TEXT_STRING)(SIMPLE_TEXT_OUTPUT *This, CHAR16 *String);
struct SIMPLE_TEXT_OUTPUT {
  VOID *Reset;
  TEXT_STRING OutputString;
};
struct CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
struct SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  VOID *ConsoleInHandle;
  VOID *ConIn;
  VOID *ConsoleOutHandle;
  SIMPLE_TEXT_OUTPUT *ConOut;
  VOID *StandardErrorHandle;
  VOID *StdErr;
  VOID *RuntimeServices;
  VOID *BootServices;
  UINTN NumberOfTableEntries;
  CONFIGURATION_TABLE *ConfigurationTable;
};

/* Both the console and the debug port. */
VOID Say(SYSTEM_TABLE *System, const char *Text) {
  Print(Text);
  CHAR16 Wide[96];
  UINT32 Length = 0;
  for (; *Text != '\0' && Length < 94; ++Text) {
    if (*Text == '\n') {
      Wide[Length++] = '\r';
    }
    Wide[Length++] = static_cast<CHAR16>(*Text);
  }
  Wide[Length] = 0;
  System->ConOut->OutputString(System->ConOut, Wide);
}

VOID SayByte(SYSTEM_TABLE *System, UINT8 Byte) {
  const char Text[3] = {"0123456789abcdef"[Byte >> 4], "0123456789abcdef"[Byte & 0xF], '\0'};
  Say(System, Text);
}

VOID SayDecimal(SYSTEM_TABLE *System, UINT32 Value) {
  char Text[11];
  Say(System, DecimalText(Value, Text));
}

const UINT8 *FindHobList(const SYSTEM_TABLE *System) {
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; ++Index) {
    if (SameGuid(&System->ConfigurationTable[Index].VendorGuid, &mHobListGuid)) {
      return static_cast<const UINT8 *>(System->ConfigurationTable[Index].VendorTable);
    }
  }
  return NULL;
}

const EFI_HOB_GUID_TYPE *FindStatusHob(const UINT8 *Hob) {
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength == 0) {
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        SameGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, &mStatusHobGuid)) {
      return reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    }
    Hob += Header->HobLength;
  }
}

} // namespace

extern "C" EFI_STATUS EFIAPI HobReaderMain(VOID *ImageHandle, SYSTEM_TABLE *System) {
  (void)ImageHandle;
  const UINT8 *List = FindHobList(System);
  const EFI_HOB_GUID_TYPE *Hob = List != NULL ? FindStatusHob(List) : NULL;
  /* The width this phase runs at: 32 after an IA-32 DXE IPL, 64 in long mode. */
  Say(System, "dxe Width=");
  SayDecimal(System, static_cast<UINT32>(8 * sizeof(VOID *)));
  Say(System, " HobList=");
  Say(System, List != NULL ? "found" : "none");
  Say(System, " StatusHob=");
  Say(System, Hob != NULL ? "present" : "none");
  if (Hob != NULL) {
    /* The record's own bytes, and every data byte the HOB carries. */
    const auto *Record = reinterpret_cast<const ENGINE_STATUS_HOB *>(Hob);
    Say(System, " HobLength=");
    SayDecimal(System, Hob->Header.HobLength);
    Say(System, " AuxStatusBit0=");
    SayByte(System, Record->AuxStatusBit0);
    Say(System, " AuxStatusBits7To1=");
    SayByte(System, Record->AuxStatusBits7To1);
    Say(System, " StatusHobBytes=");
    const auto *Data = reinterpret_cast<const UINT8 *>(Hob + 1);
    for (UINT32 Index = 0; Index < Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE); ++Index) {
      SayByte(System, Data[Index]);
    }
  }
  Say(System, "\ndone\n");
  ExitEmulator(EXIT_DONE);
}
