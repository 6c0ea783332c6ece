/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the test PEIMs that run under OVMF's PEI Core share: port I/O, PCI
  configuration through the legacy ports, the debug port (0x402) where they
  write one "label Key=Value ..." line per fact, the exit of the emulator,
  the case settings that the harness puts into the volume, and the HOB in
  which the platform stand-in leaves what the reporter must undo.

  These PEIMs are test equipment, not module code, but they run in the same
  place as the module (in place from the volume, or shadowed into memory),
  so they too keep no writable data.
**/
#ifndef TEST_PEIM_H_
#define TEST_PEIM_H_

#include "EngineMessagePpi.h"
#include "FreestandingHelpers.h"
#include "MachineAccess.h"

/* clang-format off */
/* A FREEFORM file whose RAW section holds the case's settings as text:
   "key=value" words separated by blanks or new lines. */
#define CASE_SETTINGS_FILE_GUID {0xA29E6818, 0x6B52, 0x4ED9, {0xB1, 0xBB, 0x2B, 0xF9, 0x5F, 0xCF, 0xA8, 0xD4}}
/* A GUID HOB of PLATFORM_STATE_HOB, left by the platform stand-in. */
#define PLATFORM_STATE_HOB_GUID {0x60FCA73D, 0x56CA, 0x4616, {0x9C, 0xE6, 0x3D, 0x57, 0x15, 0x82, 0x04, 0x47}}
#define EFI_PEI_MEMORY_DISCOVERED_PPI_GUID {0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}}
#define EFI_PEI_END_OF_PEI_PHASE_PPI_GUID {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}}
/* clang-format on */

#define EFI_SECTION_RAW 0x19

/* The control registers as they were before the stand-in turned paging on. */
typedef struct {
  UINT32 Cr0;
  UINT32 Cr3;
  UINT32 Cr4;
  UINT32 PageDirectory;
} PLATFORM_STATE_HOB;

/* ---- Addresses the module expects, and what this QEMU and OVMF give -------- */

constexpr UINT32 WINDOW_VIRTUAL = 0xF8000000u; /* where the module reaches PCI configuration */
constexpr UINT32 WINDOW_SIZE = 64u << 20;
constexpr UINT32 PCIEXBAR_OFFSET = 0x60;
constexpr UINT32 PCIEXBAR_ENABLE = 0x1;
constexpr UINT32 PCIEXBAR_LENGTH_MASK = 0x6;
constexpr UINT32 PCIEXBAR_OVMF = 0xB0000001u; /* 256 MB at 0xB0000000, as OVMF's PlatformPei sets it */
constexpr UINT32 BLOCK_BASE_REGISTER_OFFSET = 0xF0;
constexpr UINT32 BLOCK_BASE_ENABLED = 0xFED1C001u;

constexpr UINT32 BLOCK_BASE = 0xFED1C000u;
constexpr UINT32 CHIPSET_CONTROL = BLOCK_BASE + 0x3310;
constexpr UINT32 TIMER_CONFIG = BLOCK_BASE + 0x3404;
constexpr UINT32 FUNCTION_DISABLE = BLOCK_BASE + 0x3428;
constexpr UINT32 DESCRIPTOR_CONTROL = BLOCK_BASE + 0x38B0;
constexpr UINT32 DESCRIPTOR_DATA = BLOCK_BASE + 0x38B4;
constexpr UINT32 DESCRIPTOR_SIGNATURE = 0x0FF0A55Au;
/* A selector nobody writes: shows whether the module probed the descriptor. */
constexpr UINT32 DESCRIPTOR_CONTROL_UNTOUCHED = 0x00000BADu;

constexpr UINT32 HPET = 0xFED00000u;
constexpr UINT32 HPET_CONFIGURATION = HPET + 0x010;
constexpr UINT32 HPET_COUNTER_LOW = HPET + 0x0F0;

constexpr UINT32 INTERFACE_DEVICE = 22;
constexpr UINT32 CONFIG_A0_PRESET = 0x5A; /* the module writes 0 there */

constexpr UINT32 ConfigAddress(UINT32 Device, UINT32 Function, UINT32 Offset) {
  return WINDOW_VIRTUAL + Device * 0x8000u + Function * 0x1000u + Offset;
}

/* ---- The machine ---------------------------------------------------------------- */

constexpr UINT16 DEBUG_PORT = 0x402;
constexpr UINT16 EXIT_PORT = 0xF4;  /* isa-debug-exit: the process exits with 2 * value + 1 */
constexpr UINT8 EXIT_DONE = 0x10;   /* exit status 33 */
constexpr UINT8 EXIT_FAILED = 0x11; /* exit status 35 */

inline UINT32 PortConfigRead32(UINT32 Device, UINT32 Function, UINT32 Offset) {
  OutDword(0xCF8, 0x80000000u | Device << 11 | Function << 8 | (Offset & 0xFC));
  return InDword(0xCFC);
}
inline void PortConfigWrite32(UINT32 Device, UINT32 Function, UINT32 Offset, UINT32 Value) {
  OutDword(0xCF8, 0x80000000u | Device << 11 | Function << 8 | (Offset & 0xFC));
  OutDword(0xCFC, Value);
}

inline void Print(const char *Text) {
  for (; *Text != '\0'; ++Text) {
    OutByte(DEBUG_PORT, static_cast<UINT8>(*Text));
  }
}
inline void PrintHex(UINT32 Value) {
  Print("0x");
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    OutByte(DEBUG_PORT, static_cast<UINT8>("0123456789abcdef"[(Value >> Shift) & 0xF]));
  }
}
/* "Key=0x%08x " */
inline void PrintField(const char *Key, UINT32 Value) {
  Print(Key);
  Print("=");
  PrintHex(Value);
  Print(" ");
}

[[noreturn]] inline void ExitEmulator(UINT8 Code) {
  OutByte(EXIT_PORT, Code);
  for (;;) {
    __asm__ volatile("hlt");
  }
}

/* The registers the module reads and writes, as the kernel cases print them. */
inline void PrintHardware(const char *Label) {
  Print(Label);
  Print(" ");
  PrintField("ChipsetControl", Peek32(CHIPSET_CONTROL));
  PrintField("DescriptorControl", Peek32(DESCRIPTOR_CONTROL));
  PrintField("FunctionDisable", Peek32(FUNCTION_DISABLE));
  PrintField("TimerConfig", Peek32(TIMER_CONFIG));
  PrintField("HpetConfig", Peek32(HPET_CONFIGURATION));
  PrintField("HpetCounter", Peek32(HPET_COUNTER_LOW));
  /* RAM where the chipset control bit would land through a block base of 0
     (or, wrapped, of all ones). */
  PrintField("Ram3310", Peek32(0x3310));
  PrintField("Ram3300", Peek32(0x3300));
  Print("\n");
  Print(Label);
  Print(" ");
  PrintField("Identification", Peek32(ConfigAddress(INTERFACE_DEVICE, 0, 0x00)));
  PrintField("Command", Peek16(ConfigAddress(INTERFACE_DEVICE, 0, 0x04)));
  PrintField("BarLow", Peek32(ConfigAddress(INTERFACE_DEVICE, 0, 0x10)));
  PrintField("BarHigh", Peek32(ConfigAddress(INTERFACE_DEVICE, 0, 0x14)));
  PrintField("FirmwareStatus", Peek32(ConfigAddress(INTERFACE_DEVICE, 0, 0x40)));
  PrintField("ConfigA0", Peek8(ConfigAddress(INTERFACE_DEVICE, 0, 0xA0)));
  Print("\n");
}

/* The data of the first GUID extension HOB named Guid, or NULL. */
inline VOID *FindGuidHob(CONST EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINT16 *Length) {
  VOID *List = NULL;
  if ((*PeiServices)->GetHobList(PeiServices, &List) != EFI_SUCCESS) {
    return NULL;
  }
  for (auto *Hob = static_cast<UINT8 *>(List);;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength == 0) {
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        SameGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, Guid)) {
      *Length = static_cast<UINT16>(Header->HobLength - sizeof(EFI_HOB_GUID_TYPE));
      return Hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    Hob += Header->HobLength;
  }
}

/* ---- The case's settings ------------------------------------------------------- */

struct SETTINGS {
  const char *Text;
  UINT32 Length;
};

inline SETTINGS FindSettings(CONST EFI_PEI_SERVICES **PeiServices) {
  SETTINGS Settings = {NULL, 0};
  for (UINTN Instance = 0;; ++Instance) {
    EFI_PEI_FV_HANDLE Volume = NULL;
    if ((*PeiServices)->FfsFindNextVolume(PeiServices, Instance, &Volume) != EFI_SUCCESS) {
      return Settings;
    }
    EFI_PEI_FILE_HANDLE File = NULL;
    constexpr EFI_GUID SettingsFileGuid = CASE_SETTINGS_FILE_GUID;
    if ((*PeiServices)->FfsFindFileByName(&SettingsFileGuid, Volume, &File) != EFI_SUCCESS) {
      continue;
    }
    VOID *Data = NULL;
    if ((*PeiServices)->FfsFindSectionData(PeiServices, EFI_SECTION_RAW, File, &Data) != EFI_SUCCESS) {
      continue;
    }
    /* The 24-bit size of the section header in front of its data. */
    const UINT8 *Header = static_cast<const UINT8 *>(Data) - 4;
    Settings.Text = static_cast<const char *>(Data);
    Settings.Length = (Header[0] | Header[1] << 8 | Header[2] << 16) - 4u;
    return Settings;
  }
}

inline UINT32 ParseNumber(const char *Text, const char *End) {
  UINT32 Value = 0;
  if (End - Text > 2 && Text[0] == '0' && (Text[1] | 0x20) == 'x') {
    for (Text += 2; Text < End; ++Text) {
      const char C = static_cast<char>(*Text | 0x20);
      if (*Text >= '0' && *Text <= '9') {
        Value = Value * 16 + static_cast<UINT32>(*Text - '0');
      } else if (C >= 'a' && C <= 'f') {
        Value = Value * 16 + static_cast<UINT32>(C - 'a' + 10);
      } else {
        break;
      }
    }
    return Value;
  }
  for (; Text < End && *Text >= '0' && *Text <= '9'; ++Text) {
    Value = Value * 10 + static_cast<UINT32>(*Text - '0');
  }
  return Value;
}

inline BOOLEAN IsBlank(char C) {
  return C == ' ' || C == '\n' || C == '\r' || C == '\t';
}

/* The value of "Key=value" in the settings, or FALSE when the key is absent. */
inline BOOLEAN FindSetting(const SETTINGS &Settings, const char *Key, UINT32 *Value) {
  const char *End = Settings.Text + Settings.Length;
  for (const char *Word = Settings.Text; Word != NULL && Word < End;) {
    while (Word < End && IsBlank(*Word)) {
      ++Word;
    }
    const char *WordEnd = Word;
    while (WordEnd < End && !IsBlank(*WordEnd) && *WordEnd != '\0') {
      ++WordEnd;
    }
    const char *K = Key;
    const char *At = Word;
    while (*K != '\0' && At < WordEnd && *At == *K) {
      ++K;
      ++At;
    }
    if (*K == '\0' && At < WordEnd && *At == '=') {
      *Value = ParseNumber(At + 1, WordEnd);
      return TRUE;
    }
    if (WordEnd == Word) {
      break;
    }
    Word = WordEnd;
  }
  return FALSE;
}

/* FNV-1a over Length bytes: the reporter's digest of an image as it lies in memory. */
inline UINT32 Digest(const UINT8 *Bytes, UINT32 Length) {
  UINT32 Hash = 0x811C9DC5u;
  for (UINT32 Index = 0; Index < Length; ++Index) {
    Hash = (Hash ^ Bytes[Index]) * 0x01000193u;
  }
  return Hash;
}

#endif /* TEST_PEIM_H_ */
