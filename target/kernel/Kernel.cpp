/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The test kernel: boots on QEMU's q35 machine, gives the module's PE32 image
  (built for long mode: its PE32+ image, run in long mode with the kernel's
  own 2 MB page tables and a 64-bit IDT) the platform it expects, runs its entry as a PEI Foundation would and
  prints on COM1 what the entry returned and what the hardware holds after.

  Kernel command line (-append), all optional:
    setup=N      "Setup" enable byte (default 1)
    policy=N     "Setup" S3 policy byte (default 0)
    boot=N       boot mode (default 0, full configuration)
    signature=N  1 places the flash descriptor signature (default 1)
    fwsts=N      FirmwareStatus written into 0:22.0 config 0x40 (default 0)
    command=N    PCI Command of 0:22.0 before the run (default: as found)
    facts=1      only measure the platform, do not run the module
    engine=1     an engine model behind trapped pages: 0:22.0's configuration
                 page (FirmwareStatus from the model, the rest from the function
                 there) and the interface's registers
    states=V@T,...  the model's FirmwareStatus: V from tick T on (decimal
                 ticks of the HPET since the first read; default 5@0)
    never-ready=1 (or another name of the engine's fault table, EngineFaults.h)
                 the model's engine has that fault from the start
    reply=N      every reply carries N payload bytes (default: an echo)
    consumer=1   the example consumer's PEIM image runs after the module
    probe=1      with engine=1: a string move from the interface page instead
                 of the module, which the trap must refuse and report
    foreign=1    with engine=1: a write into the write-protected image page
                 instead of the module, a page fault that is not the trap's
                 and must reach the kernel's own handler
  Numbers are decimal or 0x hexadecimal.

  Output: "platform ..." and "before ..." lines, then "outcome Status=..."
  with the PPIs and HOB the entry left, then "after ..." with the registers,
  all as Key=Value words, and "done". A fault prints "FAULT ...".
**/
#include "EngineMessagePpi.h"
#include "Machine.h"
#include "PeLoader.h"
#include "PeiStandIn.h"
#include "TrappedEngine.h"

extern "C" {
extern const UINT8 EngineImage[];
extern const UINT8 EngineImageEnd[];
extern const UINT8 ConsumerImage[];
extern const UINT8 ConsumerImageEnd[];
extern const UINTN ExceptionStubs[32];
[[noreturn]] void KernelMain(UINT32 Magic, const UINT32 *MultibootInfo);
[[noreturn]] void ExceptionHandler(UINTN Cr2, UINTN Vector, UINTN ErrorCode, UINTN Eip);
#if defined(__x86_64__)
extern UINT64 KernelDirectories[2048]; /* Boot64.S: the 2 MB entries of the low 4 GB */
#endif
/* The compiler may emit these for the kernel's own copies and fills. */
void *memset(void *Buffer, int Value, UINTN Size);
void *memcpy(void *Destination, const void *Source, UINTN Size);
}

namespace {

/* ---- Addresses the module expects, and where this QEMU puts them ---------- */

constexpr UINT32 WINDOW_VIRTUAL = 0xF8000000u;  /* where the module reaches PCI configuration */
constexpr UINT32 WINDOW_PHYSICAL = 0xF0000000u; /* where this QEMU decodes PCIEXBAR 0xF8000000 */
constexpr UINT32 WINDOW_SIZE = 64u << 20;
constexpr UINT32 PCIEXBAR_OFFSET = 0x60;
constexpr UINT32 PCIEXBAR_VALUE = 0xF8000005u; /* 64 MB, enabled */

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
constexpr UINT32 HPET_CAPABILITIES_HIGH = HPET + 0x004; /* counter period in fs */
constexpr UINT32 HPET_CONFIGURATION = HPET + 0x010;
constexpr UINT32 HPET_COUNTER_LOW = HPET + 0x0F0;
constexpr UINT32 INTERFACE_BASE = 0xFEDB0000u; /* where the module puts the registers */

constexpr UINT32 Config(UINT32 Device, UINT32 Function, UINT32 Offset) {
  return WINDOW_VIRTUAL + Device * 0x8000u + Function * 0x1000u + Offset;
}
constexpr UINT32 INTERFACE_DEVICE = 22;
constexpr UINT32 CONFIG_A0_PRESET = 0x5A; /* the module writes 0 there */

/* The image runs from a 4 MB page of its own that is read-only once loaded,
   as flash is: a write into the image faults. */
constexpr UINT32 IMAGE_PAGE = 0x00800000u;
constexpr UINT32 IMAGE_CAPACITY = 4u << 20;
constexpr UINT32 CONSUMER_PAGE = 0x00C00000u; /* the next 4 MB page, read-only the same way */

#if defined(__x86_64__)
/* ---- Paging in long mode: identity with 2 MB pages, the window moved ------- */

constexpr UINT64 PAGE_WRITABLE = 0x002;
constexpr UINT64 PAGE_WRITE_THROUGH = 0x008;
constexpr UINT64 PAGE_CACHE_DISABLE = 0x010;
constexpr UINT64 PAGE_PRESENT_LARGE = 0x081;
constexpr UINT32 LARGE_PAGE_SHIFT = 21;

void ReloadPageTables() {
  UINT64 Cr3;
  __asm__ volatile("movq %%cr3, %0" : "=r"(Cr3));
  __asm__ volatile("movq %0, %%cr3" : : "r"(Cr3) : "memory");
}

void EnablePaging() {
  for (UINT32 Index = 0; Index < 2048; ++Index) {
    UINT64 Physical = static_cast<UINT64>(Index) << LARGE_PAGE_SHIFT;
    if (Physical >= WINDOW_VIRTUAL && Physical < WINDOW_VIRTUAL + WINDOW_SIZE) {
      Physical = Physical - WINDOW_VIRTUAL + WINDOW_PHYSICAL;
    }
    UINT64 Flags = PAGE_PRESENT_LARGE | PAGE_WRITABLE;
    if (Physical >= 0xC0000000u) {
      Flags |= PAGE_CACHE_DISABLE | PAGE_WRITE_THROUGH; /* device registers */
    }
    KernelDirectories[Index] = Physical | Flags;
  }
  ReloadPageTables();
}

/* The image's 4 MB: two 2 MB pages. */
void WriteProtect(UINT32 Address) {
  for (UINT32 Page = 0; Page < IMAGE_CAPACITY >> LARGE_PAGE_SHIFT; ++Page) {
    KernelDirectories[(Address >> LARGE_PAGE_SHIFT) + Page] &= ~PAGE_WRITABLE;
  }
  ReloadPageTables();
}

#else
/* ---- Paging: identity with 4 MB pages, the window moved ------------------- */

constexpr UINT32 PDE_PRESENT = 0x001;
constexpr UINT32 PDE_WRITABLE = 0x002;
constexpr UINT32 PDE_WRITE_THROUGH = 0x008;
constexpr UINT32 PDE_CACHE_DISABLE = 0x010;
constexpr UINT32 PDE_LARGE = 0x080;
constexpr UINT32 CR0_WRITE_PROTECT = 1u << 16;
constexpr UINT32 CR0_PAGING = 1u << 31;
constexpr UINT32 CR4_PSE = 1u << 4;

alignas(4096) UINT32 mPageDirectory[1024];

void EnablePaging() {
  for (UINT32 Index = 0; Index < 1024; ++Index) {
    UINT32 Physical = Index << 22;
    if (Physical >= WINDOW_VIRTUAL && Physical < WINDOW_VIRTUAL + WINDOW_SIZE) {
      Physical = Physical - WINDOW_VIRTUAL + WINDOW_PHYSICAL;
    }
    UINT32 Flags = PDE_PRESENT | PDE_WRITABLE | PDE_LARGE;
    if (Physical >= 0xC0000000u) {
      Flags |= PDE_CACHE_DISABLE | PDE_WRITE_THROUGH; /* device registers */
    }
    mPageDirectory[Index] = Physical | Flags;
  }
  UINT32 Cr4;
  UINT32 Cr0;
  __asm__ volatile("movl %%cr4, %0" : "=r"(Cr4));
  __asm__ volatile("movl %0, %%cr4" : : "r"(Cr4 | CR4_PSE));
  __asm__ volatile("movl %0, %%cr3" : : "r"(mPageDirectory) : "memory");
  __asm__ volatile("movl %%cr0, %0" : "=r"(Cr0));
  __asm__ volatile("movl %0, %%cr0" : : "r"(Cr0 | CR0_PAGING | CR0_WRITE_PROTECT) : "memory");
}

void WriteProtect(UINT32 Address) {
  mPageDirectory[Address >> 22] &= ~PDE_WRITABLE;
  __asm__ volatile("invlpg (%0)" : : "r"(Address) : "memory");
}

#endif

/* ---- Exceptions --------------------------------------------------------------- */

struct [[gnu::packed]] IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Zero;
  UINT8 Type;
  UINT16 OffsetHigh;
#if defined(__x86_64__)
  UINT32 OffsetUpper; /* long mode: 16-byte gates */
  UINT32 Reserved;
#endif
};
struct [[gnu::packed]] IDT_POINTER {
  UINT16 Limit;
  UINTN Base;
};
IDT_GATE mIdt[32];

void InstallExceptionHandlers() {
  UINT16 CodeSegment;
  __asm__ volatile("movw %%cs, %0" : "=r"(CodeSegment));
  for (UINT32 Vector = 0; Vector < 32; ++Vector) {
    mIdt[Vector].OffsetLow = static_cast<UINT16>(ExceptionStubs[Vector]);
    mIdt[Vector].Selector = CodeSegment;
    mIdt[Vector].Zero = 0;
    mIdt[Vector].Type = 0x8E; /* present, ring 0, 32-bit (in long mode: 64-bit) interrupt gate */
    mIdt[Vector].OffsetHigh = static_cast<UINT16>(ExceptionStubs[Vector] >> 16);
#if defined(__x86_64__)
    mIdt[Vector].OffsetUpper = static_cast<UINT32>(ExceptionStubs[Vector] >> 32);
    mIdt[Vector].Reserved = 0;
#endif
  }
  const IDT_POINTER Pointer = {sizeof(mIdt) - 1, reinterpret_cast<UINTN>(mIdt)};
  __asm__ volatile("lidt %0" : : "m"(Pointer));
}

/* ---- The command line ------------------------------------------------------------ */

struct OPTIONS {
  UINT32 Setup = 1;
  UINT32 Policy = 0;
  UINT32 Boot = BOOT_WITH_FULL_CONFIGURATION;
  UINT32 Signature = 1;
  UINT32 FirmwareStatus = 0;
  UINT32 Command = 0;
  BOOLEAN SetCommand = FALSE;
  BOOLEAN FactsOnly = FALSE;
  UINT32 Engine = 0;
  UINT32 Faults = 0; /* one EngineFaultBit per fault named on the line */
  UINT32 Reply = TRAPPED_ENGINE_ECHO;
  UINT32 Consumer = 0;
  UINT32 Probe = 0;
  UINT32 Foreign = 0;
  UINT32 StateCount = 0;
  UINT32 StateValue[TRAPPED_ENGINE_MAX_STATES];
  UINT32 StateTick[TRAPPED_ENGINE_MAX_STATES];
};

BOOLEAN StartsWith(const char *Text, const char *Prefix) {
  for (; *Prefix != '\0'; ++Text, ++Prefix) {
    if (*Text != *Prefix) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT32 ParseNumber(const char *Text);

/* "V@T,V@T,...": the end of each number is where the next separator is. */
VOID ParseStates(const char *Text, OPTIONS *Options) {
  while (Options->StateCount < TRAPPED_ENGINE_MAX_STATES) {
    Options->StateValue[Options->StateCount] = ParseNumber(Text);
    while (*Text != '@' && *Text != ',' && *Text != ' ' && *Text != '\0') {
      ++Text;
    }
    Options->StateTick[Options->StateCount] = 0;
    if (*Text == '@') {
      Options->StateTick[Options->StateCount] = ParseNumber(++Text);
      while (*Text != ',' && *Text != ' ' && *Text != '\0') {
        ++Text;
      }
    }
    ++Options->StateCount;
    if (*Text != ',') {
      return;
    }
    ++Text;
  }
}

UINT32 ParseNumber(const char *Text) {
  UINT32 Value = 0;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    for (Text += 2;; ++Text) {
      const char C = *Text;
      if (C >= '0' && C <= '9') {
        Value = Value * 16 + static_cast<UINT32>(C - '0');
      } else if ((C | 0x20) >= 'a' && (C | 0x20) <= 'f') {
        Value = Value * 16 + static_cast<UINT32>((C | 0x20) - 'a' + 10);
      } else {
        return Value;
      }
    }
  }
  for (; *Text >= '0' && *Text <= '9'; ++Text) {
    Value = Value * 10 + static_cast<UINT32>(*Text - '0');
  }
  return Value;
}

OPTIONS ParseCommandLine(const char *Line) {
  OPTIONS Options;
  while (Line != NULL && *Line != '\0') {
    while (*Line == ' ') {
      ++Line;
    }
    struct {
      const char *Key;
      UINT32 *Value;
    } const Keys[] = {{"setup=", &Options.Setup},
                      {"policy=", &Options.Policy},
                      {"boot=", &Options.Boot},
                      {"signature=", &Options.Signature},
                      {"fwsts=", &Options.FirmwareStatus},
                      {"command=", &Options.Command},
                      {"engine=", &Options.Engine},
                      {"reply=", &Options.Reply},
                      {"consumer=", &Options.Consumer},
                      {"probe=", &Options.Probe},
                      {"foreign=", &Options.Foreign}};
    for (const auto &Key : Keys) {
      if (StartsWith(Line, Key.Key)) {
        UINT32 KeyLength = 0;
        while (Key.Key[KeyLength] != '\0') {
          ++KeyLength;
        }
        *Key.Value = ParseNumber(Line + KeyLength);
        if (Key.Value == &Options.Command) {
          Options.SetCommand = TRUE;
        }
      }
    }
    /* A fault of the engine's fault table, by its name: never-ready=1. */
    for (const ENGINE_FAULT_ROW &Fault : ENGINE_FAULT_TABLE) {
      UINT32 NameLength = 0;
      while (Fault.Name[NameLength] != '\0') {
        ++NameLength;
      }
      if (StartsWith(Line, Fault.Name) && Line[NameLength] == '=' &&
          ParseNumber(Line + NameLength + 1) != 0) {
        Options.Faults |= EngineFaultBit(Fault.Kind);
      }
    }
    if (StartsWith(Line, "states=")) {
      ParseStates(Line + 7, &Options);
    }
    if (StartsWith(Line, "facts=1")) {
      Options.FactsOnly = TRUE;
    }
    while (*Line != ' ' && *Line != '\0') {
      ++Line;
    }
  }
  return Options;
}

/* ---- Reports ------------------------------------------------------------------------ */

const char *StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS:
    return "EFI_SUCCESS";
  case EFI_UNSUPPORTED:
    return "EFI_UNSUPPORTED";
  case EFI_NOT_READY:
    return "EFI_NOT_READY";
  case EFI_DEVICE_ERROR:
    return "EFI_DEVICE_ERROR";
  case EFI_OUT_OF_RESOURCES:
    return "EFI_OUT_OF_RESOURCES";
  case EFI_NOT_FOUND:
    return "EFI_NOT_FOUND";
  case EFI_TIMEOUT:
    return "EFI_TIMEOUT";
  default:
    return "other";
  }
}

void PrintHardware(const char *Label) {
  Print(Label);
  Print(" ");
  PrintField("ChipsetControl", Peek32(CHIPSET_CONTROL));
  PrintField("DescriptorControl", Peek32(DESCRIPTOR_CONTROL));
  PrintField("FunctionDisable", Peek32(FUNCTION_DISABLE));
  PrintField("TimerConfig", Peek32(TIMER_CONFIG));
  PrintField("HpetConfig", Peek32(HPET_CONFIGURATION));
  PrintField("HpetCounter", Peek32(HPET_COUNTER_LOW));
  Print("\n");
  Print(Label);
  Print(" ");
  PrintField("Identification", Peek32(Config(INTERFACE_DEVICE, 0, 0x00)));
  PrintField("Command", Peek16(Config(INTERFACE_DEVICE, 0, 0x04)));
  PrintField("BarLow", Peek32(Config(INTERFACE_DEVICE, 0, 0x10)));
  PrintField("BarHigh", Peek32(Config(INTERFACE_DEVICE, 0, 0x14)));
  PrintField("FirmwareStatus", Peek32(Config(INTERFACE_DEVICE, 0, 0x40)));
  PrintField("ConfigA0", Peek8(Config(INTERFACE_DEVICE, 0, 0xA0)));
  Print("\n");
}

/* What this kernel relies on about QEMU, measured on the running machine. */
void PrintPlatformFacts(UINT32 PcieXBarLow, UINT32 AtDecoded, UINT32 AtProgrammed) {
  Print("platform ");
  PrintField("PcieXBar", PcieXBarLow);
  PrintField("HostBridgeAt0xF0000000", AtDecoded);
  PrintField("HostBridgeAt0xF8000000", AtProgrammed);
  PrintField("BlockBaseRegister", Peek32(Config(31, 0, 0xF0)));
  PrintField("HpetPeriodFs", Peek32(HPET_CAPABILITIES_HIGH));
  PrintField("EmptySlot", Peek32(Config(5, 0, 0x00)));
  Print("\n");
}

/* A function at 0:22.0: its config dword 0x40 must take writes and its BAR0
   must size as 4 KB, or the cases that use it measure nothing. */
void PrintInterfaceFacts() {
  const UINT32 Identification = Peek32(Config(INTERFACE_DEVICE, 0, 0x00));
  Print("interface ");
  PrintField("Identification", Identification);
  if (Identification != 0xFFFFFFFFu) {
    const UINT32 Bar = Config(INTERFACE_DEVICE, 0, 0x10);
    const UINT32 Saved = Peek32(Bar);
    Poke32(Bar, 0xFFFFFFFFu);
    PrintField("Bar0Size", ~(Peek32(Bar) & ~0xFu) + 1);
    Poke32(Bar, Saved);
    const UINT32 Status = Config(INTERFACE_DEVICE, 0, 0x40);
    const UINT32 Before = Peek32(Status);
    Poke32(Status, 0x12345678u);
    PrintField("Config40Initial", Before);
    PrintField("Config40Written", Peek32(Status));
    Poke32(Status, Before);
  }
  Print("\n");
}

/* ---- Stack measurement ------------------------------------------------------------ */

constexpr UINT8 STACK_FILL = 0xA5;
constexpr UINT32 STACK_PROBED = 16u << 10;

/* Fills the stack below the caller's frame, runs the entry, and finds the
   deepest byte it changed: the stack the entry and the services it called
   used on this run. */
[[gnu::noinline]] EFI_STATUS RunEntry(EFI_PEIM_ENTRY_POINT Entry, CONST EFI_PEI_SERVICES **Services,
                                      UINT32 *StackUsed) {
  UINT8 *Top;
#if defined(__x86_64__)
  __asm__ volatile("movq %%rsp, %0" : "=r"(Top));
#else
  __asm__ volatile("movl %%esp, %0" : "=r"(Top));
#endif
  volatile UINT8 *Low = Top - STACK_PROBED;
  for (UINT32 Index = 0; Index < STACK_PROBED - 64; ++Index) {
    Low[Index] = STACK_FILL; /* up to Top - 64, clear of this frame */
  }
  const EFI_STATUS Status = Entry(NULL, Services);
  UINT32 Deepest = 0;
  for (UINT32 Index = 0; Index < STACK_PROBED - 64; ++Index) {
    if (Low[Index] != STACK_FILL) {
      Deepest = STACK_PROBED - Index;
      break;
    }
  }
  *StackUsed = Deepest;
  return Status;
}

PEI_STAND_IN mStandIn;
TRAPPED_ENGINE mEngine;

UINT32 DigestBytes(UINT32 Hash, const VOID *Bytes, UINTN Length) {
  const auto *At = static_cast<const volatile UINT8 *>(Bytes);
  for (UINTN Index = 0; Index < Length; ++Index) {
    Hash = (Hash ^ At[Index]) * 0x01000193u;
  }
  return Hash;
}

/* FNV-1a of the page tables the trap changes and of the IDT: the trap must
   leave both as it found them. The processor's accessed and dirty bits are
   left out: it sets them as the run goes. */
constexpr UINT32 ACCESSED_AND_DIRTY = 0x60;

UINT32 TablesDigest() {
  UINT32 Hash = 0x811C9DC5u;
#if defined(__x86_64__)
  for (UINT64 Entry : KernelDirectories) {
    Entry &= ~static_cast<UINT64>(ACCESSED_AND_DIRTY);
    Hash = DigestBytes(Hash, &Entry, sizeof(Entry));
  }
#else
  for (UINT32 Entry : mPageDirectory) {
    Entry &= ~ACCESSED_AND_DIRTY;
    Hash = DigestBytes(Hash, &Entry, sizeof(Entry));
  }
#endif
  return DigestBytes(Hash, mIdt, sizeof(mIdt));
}

/* An access to a trapped page that the trap cannot serve fails the case. */
VOID ReportUnserved(UINT32 Eip, UINT32 Address, const char *Reason) {
  Print("unserved ");
  PrintField("Eip", Eip);
  PrintField("Address", Address);
  Print("Code=");
  const auto *Code = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Eip));
  for (UINT32 Index = 0; Index < 8; ++Index) {
    static const char Digits[] = "0123456789abcdef";
    const char Pair[3] = {Digits[Code[Index] >> 4], Digits[Code[Index] & 0xF], '\0'};
    Print(Pair);
  }
  Print(" Reason=");
  Print(Reason);
  Print("\n");
  ExitEmulator(EXIT_FAULT);
}

/* The consumer is a module of its own: loaded and entered as the module was,
   after it, with the same PEI services and so the same PPI database. What it
   prints goes to the debug port. */
EFI_PEIM_ENTRY_POINT LoadConsumer() {
  LOADED_IMAGE Image;
  const char *Error = LoadPeImage(ConsumerImage, static_cast<UINT32>(ConsumerImageEnd - ConsumerImage),
                                  reinterpret_cast<UINT8 *>(CONSUMER_PAGE), IMAGE_CAPACITY, &Image);
  if (Error != NULL) {
    Print("consumer load failed: ");
    Print(Error);
    Print("\n");
    ExitEmulator(EXIT_FAULT);
  }
  WriteProtect(CONSUMER_PAGE);
  return reinterpret_cast<EFI_PEIM_ENTRY_POINT>(Image.EntryPoint);
}

VOID RunConsumer(EFI_PEIM_ENTRY_POINT Entry, CONST EFI_PEI_SERVICES **Services) {
  const EFI_STATUS Status = Entry(NULL, Services);
  Print("consumer-entry ");
  PrintField("Returned", static_cast<UINT32>(Status));
  Print("\n");
}

VOID StartEngine(const OPTIONS &Options) {
  TRAPPED_ENGINE_OPTIONS Model = {};
  Model.StateCount = Options.StateCount;
  for (UINT32 Index = 0; Index < Options.StateCount; ++Index) {
    Model.StateValue[Index] = Options.StateValue[Index];
    Model.StateTick[Index] = Options.StateTick[Index];
  }
  if (Model.StateCount == 0) {
    Model.StateCount = 1;
    Model.StateValue[0] = 5;
  }
  Model.Faults = Options.Faults;
  Model.ResetDelayTicks = 10000; /* 100 us on this HPET */
  Model.ReplyLength = Options.Reply;
  Model.OnUnserved = ReportUnserved;
  const char *Error =
      TrappedEngineStart(&mEngine, &Model, Config(INTERFACE_DEVICE, 0, 0), INTERFACE_BASE, HPET_COUNTER_LOW);
  if (Error != NULL) {
    Print("trap failed: ");
    Print(Error);
    Print("\n");
    ExitEmulator(EXIT_FAULT);
  }
}

} // namespace

extern "C" void *memset(void *Buffer, int Value, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Buffer;
}

extern "C" void *memcpy(void *Destination, const void *Source, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

void ExceptionHandler(UINTN Cr2, UINTN Vector, UINTN ErrorCode, UINTN Eip) {
  Print("FAULT ");
  PrintField("Vector", static_cast<UINT32>(Vector));
  PrintField("ErrorCode", static_cast<UINT32>(ErrorCode));
  PrintField("Eip", static_cast<UINT32>(Eip));
  PrintField("Cr2", static_cast<UINT32>(Cr2));
  Print("\n");
  ExitEmulator(EXIT_FAULT);
}

void KernelMain(UINT32 Magic, const UINT32 *MultibootInfo) {
  ConsoleInit();
  InstallExceptionHandlers();
  Print("\nkernel: engine interface module on q35\n");
  const char *CommandLine = NULL;
  if (Magic == 0x2BADB002u && (MultibootInfo[0] & 0x4) != 0) {
    CommandLine = reinterpret_cast<const char *>(static_cast<UINTN>(MultibootInfo[4]));
  }
  const OPTIONS Options = ParseCommandLine(CommandLine);

  /* The configuration window where the module expects it: PCIEXBAR through
     the legacy ports, then a read of the host bridge at both places while
     paging is still off. */
  PortConfigWrite32(0, 0, 0, PCIEXBAR_OFFSET + 4, 0);
  PortConfigWrite32(0, 0, 0, PCIEXBAR_OFFSET, PCIEXBAR_VALUE);
  const UINT32 PcieXBar = PortConfigRead32(0, 0, 0, PCIEXBAR_OFFSET);
  const UINT32 AtDecoded = Peek32(WINDOW_PHYSICAL);
  const UINT32 AtProgrammed = Peek32(WINDOW_VIRTUAL);
  EnablePaging();
  PrintPlatformFacts(PcieXBar, AtDecoded, AtProgrammed);
  PrintInterfaceFacts();
  if (Options.FactsOnly) {
    Print("done\n");
    ExitEmulator(EXIT_DONE);
  }

  /* The hardware state of this case. */
  Poke32(DESCRIPTOR_DATA, Options.Signature != 0 ? DESCRIPTOR_SIGNATURE : 0);
  Poke32(DESCRIPTOR_CONTROL, DESCRIPTOR_CONTROL_UNTOUCHED);
  if (Peek32(Config(INTERFACE_DEVICE, 0, 0x00)) != 0xFFFFFFFFu) {
    Poke32(Config(INTERFACE_DEVICE, 0, 0x40), Options.FirmwareStatus);
    Poke8(Config(INTERFACE_DEVICE, 0, 0xA0), CONFIG_A0_PRESET);
    if (Options.SetCommand) {
      Poke16(Config(INTERFACE_DEVICE, 0, 0x04), static_cast<UINT16>(Options.Command));
    }
  }
  PrintHardware("before");

  /* Load the image as a PEI Foundation does, then take its write access. */
  LOADED_IMAGE Image;
  const char *Error = LoadPeImage(EngineImage, static_cast<UINT32>(EngineImageEnd - EngineImage),
                                  reinterpret_cast<UINT8 *>(IMAGE_PAGE), IMAGE_CAPACITY, &Image);
  if (Error != NULL) {
    Print("load failed: ");
    Print(Error);
    Print("\n");
    ExitEmulator(EXIT_FAULT);
  }
  WriteProtect(IMAGE_PAGE);
  Print("image ");
  PrintField("Base", static_cast<UINT32>(Image.Base));
  PrintField("LinkedBase", static_cast<UINT32>(Image.LinkedBase));
  PrintField("Entry", static_cast<UINT32>(Image.EntryPoint));
  PrintField("Subsystem", Image.Subsystem);
  Print("Relocations=");
  PrintDecimal(Image.Relocations);
  Print(" ReadOnly=1\n");

  mStandIn.BootMode = Options.Boot;
  mStandIn.Setup[SETUP_ENABLE_BYTE] = static_cast<UINT8>(Options.Setup);
  mStandIn.Setup[SETUP_S3_POLICY_BYTE] = static_cast<UINT8>(Options.Policy);
  CONST EFI_PEI_SERVICES **Services = PeiStandInStart(&mStandIn);

  /* The consumer is loaded (and its page write-protected) before the tables
     are taken: what changes them after is the trap's. */
  const EFI_PEIM_ENTRY_POINT ConsumerEntry = Options.Consumer != 0 ? LoadConsumer() : NULL;
  const UINT32 TablesBefore = TablesDigest();
  if (Options.Engine != 0) {
    StartEngine(Options);
    if (Options.Probe != 0) {
      /* One instruction, two memory operands: no single access to serve. */
      UINT32 Copy = 0;
      __asm__ volatile("movsl" : : "S"(static_cast<UINTN>(INTERFACE_BASE)), "D"(&Copy) : "memory");
      Print("probe not refused\n");
      ExitEmulator(EXIT_DONE);
    }
    if (Options.Foreign != 0) {
      Poke8(IMAGE_PAGE, 0);
      Print("foreign fault not raised\n");
      ExitEmulator(EXIT_DONE);
    }
  }
  UINT32 StackUsed = 0;
  const EFI_STATUS Status =
      RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(Image.EntryPoint), Services, &StackUsed);
  if (Options.Consumer != 0) {
    RunConsumer(ConsumerEntry, Services);
  }
  if (Options.Engine != 0) {
    TrappedEngineReport(&mEngine, Print);
    Print("\n");
    TrappedEngineStop(&mEngine);
    Print("trap ");
    PrintField("Restored", TablesDigest() == TablesBefore);
    Print("\n");
  }

  static const EFI_GUID ServiceGuid = ENGINE_MESSAGE_PPI_GUID;
  static const EFI_GUID StatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;
  static const EFI_GUID StatusHobGuid = ENGINE_STATUS_HOB_GUID;
  const auto *StatusByte = static_cast<const UINT8 *>(FindInstalledPpi(&mStandIn, &StatusPpiGuid, 0));
  const EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&mStandIn, &StatusHobGuid);

  Print("outcome Status=");
  Print(StatusName(Status));
  Print(" ");
  PrintField("Raw", static_cast<UINT32>(Status));
  Print("StatusPpi=");
  Print(StatusByte == NULL ? "none" : (*StatusByte == 1 ? "1" : (*StatusByte == 0 ? "0" : "other")));
  Print(" Service=");
  Print(FindInstalledPpi(&mStandIn, &ServiceGuid, 0) != NULL ? "installed" : "none");
  Print(" Installed=");
  PrintDecimal(mStandIn.PpiCount - 1);
  Print(" StatusHob=");
  Print(Hob != NULL ? "present" : "none");
  Print(" PoolAllocations=");
  PrintDecimal(mStandIn.AllocateCalls);
  Print(" VariableReads=");
  PrintDecimal(mStandIn.GetVariableCalls);
  Print(" Unsupported=");
  PrintDecimal(mStandIn.UnsupportedCalls);
  Print(" StackUsed=");
  PrintDecimal(StackUsed);
  Print("\n");
  PrintHardware("after");
  Print("done\n");
  ExitEmulator(EXIT_DONE);
}
