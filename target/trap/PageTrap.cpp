/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The page-fault and debug-trap handlers, the page tables they switch and the
  IDT gates that lead to them.
**/
#include "PageTrapService.h"

/* The handlers' entry code refers to C symbols, named with a leading
   underscore in PE/COFF images and without one in ELF. */
#if defined(_WIN32)
#define ASM_SYMBOL(Name) "_" #Name
#else
#define ASM_SYMBOL(Name) #Name
#endif

/* The entry code calls these by name, which link-time optimization does not
   see: they are kept as they are. */
extern "C" {
[[gnu::used]] UINT32 PageTrapOnPageFault(PAGE_TRAP_GATE *Gate, UINT32 *Frame);
[[gnu::used]] UINT32 PageTrapOnDebug(PAGE_TRAP_GATE *Gate, UINT32 *Frame);
VOID PageTrapPageFaultEntry();
VOID PageTrapDebugEntry();
}

/* Each installation's gate code has pushed its PAGE_TRAP_GATE on top of the
   processor's frame. Both entries save every register below that, so the C
   side sees (after the eight saved registers and the gate) the error code
   of a #PF, then EIP, CS and EFLAGS. A fault that is not the trap's goes to
   the gate's previous handler with the stack as the processor made it: the
   gate's slot becomes that handler's address, and a return jumps there. */
// clang-format off
__asm__(".text\n"
        ".globl " ASM_SYMBOL(PageTrapPageFaultEntry) "\n"
        ASM_SYMBOL(PageTrapPageFaultEntry) ":\n"
        "  pushal\n"
        "  cld\n"
        "  movl 32(%esp), %eax\n" /* the gate */
        "  pushl %esp\n"
        "  pushl %eax\n"
        "  call " ASM_SYMBOL(PageTrapOnPageFault) "\n"
        "  addl $8, %esp\n"
        "  testl %eax, %eax\n"
        "  jz 1f\n"
        "  popal\n"
        "  addl $8, %esp\n" /* the gate and the error code */
        "  iretl\n"
        "1:\n"
        "  popal\n"
        "  xchgl %eax, (%esp)\n"
        "  movl 4(%eax), %eax\n"
        "  xchgl %eax, (%esp)\n"
        "  ret\n"
        ".globl " ASM_SYMBOL(PageTrapDebugEntry) "\n"
        ASM_SYMBOL(PageTrapDebugEntry) ":\n"
        "  pushal\n"
        "  cld\n"
        "  movl 32(%esp), %eax\n"
        "  pushl %esp\n"
        "  pushl %eax\n"
        "  call " ASM_SYMBOL(PageTrapOnDebug) "\n"
        "  addl $8, %esp\n"
        "  testl %eax, %eax\n"
        "  jz 2f\n"
        "  popal\n"
        "  addl $4, %esp\n" /* the gate */
        "  iretl\n"
        "2:\n"
        "  popal\n"
        "  xchgl %eax, (%esp)\n"
        "  movl 4(%eax), %eax\n"
        "  xchgl %eax, (%esp)\n"
        "  ret\n");
// clang-format on

namespace {

constexpr UINT32 ENTRY_PRESENT = 0x001;
constexpr UINT32 ENTRY_WRITABLE = 0x002;
constexpr UINT32 ENTRY_USER = 0x004;
constexpr UINT32 ENTRY_WRITE_THROUGH = 0x008;
constexpr UINT32 ENTRY_CACHE_DISABLE = 0x010;
constexpr UINT32 ENTRY_LARGE = 0x080;
constexpr UINT32 LARGE_PAGE_BASE_MASK = 0xFFC00000u;
constexpr UINT32 TABLE_BASE_MASK = 0xFFFFF000u;
constexpr UINT32 PAGE_OFFSET_MASK = 0x00000FFFu;
constexpr UINT32 DIRECTORY_SHIFT = 22;
/* What a 4 KB entry keeps of the 4 MB entry it replaces (bit 7 means PAT there). */
constexpr UINT32 KEPT_FLAGS =
    ENTRY_PRESENT | ENTRY_WRITABLE | ENTRY_USER | ENTRY_WRITE_THROUGH | ENTRY_CACHE_DISABLE;

constexpr UINT32 EFLAGS_TRAP = 1u << 8;

constexpr UINT32 DEBUG_VECTOR = 1;
constexpr UINT32 PAGE_FAULT_VECTOR = 14;
constexpr UINT32 GATE_INTERRUPT_32 = 0x8E00; /* present, ring 0, 32-bit interrupt gate */

/* Frame words after the eight registers pushal saved and the gate. */
constexpr UINT32 SAVED_WORDS = 8 + 1;
constexpr UINT32 FAULT_EIP = SAVED_WORDS + 1; /* behind the error code */
constexpr UINT32 FAULT_EFLAGS = SAVED_WORDS + 3;
constexpr UINT32 TRAP_EFLAGS = SAVED_WORDS + 2;

/* Gate code: pushl $gate; jmp entry. */
constexpr UINT8 PUSH_IMMEDIATE = 0x68;
constexpr UINT8 JUMP_RELATIVE = 0xE9;
constexpr UINT32 GATE_CODE_BYTES = 10;

struct [[gnu::packed]] DESCRIPTOR_TABLE_POINTER {
  UINT16 Limit;
  UINT32 Base;
};

UINT32 ReadCr2() {
  UINT32 Value;
  __asm__ volatile("movl %%cr2, %0" : "=r"(Value));
  return Value;
}
UINT32 ReadCr3() {
  UINT32 Value;
  __asm__ volatile("movl %%cr3, %0" : "=r"(Value));
  return Value;
}
VOID WriteCr3(UINT32 Value) {
  __asm__ volatile("movl %0, %%cr3" : : "r"(Value) : "memory");
}
UINT32 ReadDr6() {
  UINT32 Value;
  __asm__ volatile("movl %%dr6, %0" : "=r"(Value));
  return Value;
}
VOID WriteDr6(UINT32 Value) {
  __asm__ volatile("movl %0, %%dr6" : : "r"(Value));
}
VOID FlushPage(UINT32 Address) {
  __asm__ volatile("invlpg (%0)" : : "r"(Address) : "memory");
}

volatile UINT64 *Gates() {
  DESCRIPTOR_TABLE_POINTER Pointer;
  __asm__ volatile("sidt %0" : "=m"(Pointer));
  return reinterpret_cast<volatile UINT64 *>(static_cast<UINTN>(Pointer.Base));
}

UINT32 AddressOf(const VOID *Pointer) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer));
}

/* The gate's code, and an interrupt gate descriptor that leads to it. */
UINT64 GateDescriptor(PAGE_TRAP_GATE *Record, VOID (*Handler)()) {
  const UINT32 Self = AddressOf(Record);
  const UINT32 Next = AddressOf(Record->Code) + GATE_CODE_BYTES;
  const UINT32 Jump = static_cast<UINT32>(reinterpret_cast<UINTN>(Handler)) - Next;
  volatile UINT8 *Code = Record->Code;
  Code[0] = PUSH_IMMEDIATE;
  Code[5] = JUMP_RELATIVE;
  for (UINT32 Byte = 0; Byte < 4; ++Byte) {
    Code[1 + Byte] = static_cast<UINT8>(Self >> (8 * Byte));
    Code[6 + Byte] = static_cast<UINT8>(Jump >> (8 * Byte));
  }
  UINT16 CodeSegment;
  __asm__ volatile("movw %%cs, %0" : "=r"(CodeSegment));
  const UINT32 Offset = AddressOf(Record->Code);
  const UINT32 Low = (static_cast<UINT32>(CodeSegment) << 16) | (Offset & 0xFFFFu);
  const UINT32 High = (Offset & 0xFFFF0000u) | GATE_INTERRUPT_32;
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINT32 GateOffset(UINT64 Gate) {
  return (static_cast<UINT32>(Gate >> 32) & 0xFFFF0000u) | (static_cast<UINT32>(Gate) & 0xFFFFu);
}

/* The IA-32 side of the handlers (PageTrapService.h). */
struct Ia32 {
  typedef UINT32 Word;
  static constexpr UINT32 FAULT_IP = FAULT_EIP;
  static constexpr UINT32 FAULT_FLAGS = FAULT_EFLAGS;
  static constexpr UINT32 TRAP_FLAGS = TRAP_EFLAGS;
  static constexpr Word FLAGS_TRAP = EFLAGS_TRAP;
  static constexpr PAGE_TRAP_ENTRY ADDRESS_MASK = TABLE_BASE_MASK;
  static Word FaultAddress() { return ReadCr2(); }
  static Word DebugStatus() { return ReadDr6(); }
  static VOID SetDebugStatus(Word Value) { WriteDr6(Value); }
  static VOID FlushPage(Word Address) { ::FlushPage(Address); }
  static MEMORY_ACCESS Decode(const UINT8 *Instruction) { return DecodeMemoryAccess(Instruction); }
};

} // namespace

UINT32 PageTrapOnPageFault(PAGE_TRAP_GATE *Gate, UINT32 *Frame) {
  return page_trap::ServePageFault<Ia32>(Gate, Frame);
}

UINT32 PageTrapOnDebug(PAGE_TRAP_GATE *Gate, UINT32 *Frame) {
  return page_trap::ServeDebug<Ia32>(Gate, Frame);
}

const char *PageTrapInstall(PAGE_TRAP *Trap, const PAGE_TRAP_CLIENT *Client, const UINT32 *Virtual,
                            UINT32 PageCount) {
  Trap->Installed = FALSE;
  if (PageCount == 0 || PageCount > PAGE_TRAP_MAX_PAGES) {
    return "page count out of range";
  }
  auto *Directory = reinterpret_cast<UINT32 *>(static_cast<UINTN>(ReadCr3() & TABLE_BASE_MASK));
  for (UINT32 Page = 0; Page < PageCount; ++Page) {
    if ((Virtual[Page] & PAGE_OFFSET_MASK) != 0) {
      return "a page address that is not 4 KB aligned";
    }
    const UINT32 Index = Virtual[Page] >> DIRECTORY_SHIFT;
    BOOLEAN Shared = FALSE;
    for (UINT32 Earlier = 0; Earlier < Page; ++Earlier) {
      Shared = Shared || Trap->DirectoryIndex[Earlier] == Index;
    }
    const UINT32 Entry = Directory[Index];
    if (!Shared && ((Entry & ENTRY_PRESENT) == 0 || (Entry & ENTRY_LARGE) == 0)) {
      return "a page outside the present 4 MB pages";
    }
  }

  Trap->Client = Client;
  Trap->PageCount = PageCount;
  Trap->Directory = Directory;
  Trap->Pending = FALSE;
  Trap->Served = 0;
  for (UINT32 Page = 0; Page < PageCount; ++Page) {
    const UINT32 Index = Virtual[Page] >> DIRECTORY_SHIFT;
    Trap->Virtual[Page] = Virtual[Page];
    Trap->DirectoryIndex[Page] = Index;
    Trap->OwnTable[Page] = TRUE;
    for (UINT32 Earlier = 0; Earlier < Page; ++Earlier) {
      if (Trap->DirectoryIndex[Earlier] == Index) {
        Trap->OwnTable[Page] = FALSE;
      }
    }
    if (Trap->OwnTable[Page]) {
      const UINT32 Entry = Directory[Index];
      Trap->SavedDirectoryEntry[Page] = Entry;
      const UINT32 Base = Entry & LARGE_PAGE_BASE_MASK;
      const UINT32 Flags = Entry & KEPT_FLAGS;
      for (UINT32 Slot = 0; Slot < PAGE_TRAP_TABLE_ENTRIES; ++Slot) {
        Trap->Tables[Page][Slot] = (Base + Slot * PAGE_TRAP_PAGE_SIZE) | Flags;
      }
    }
    volatile UINT32 *Slot = page_trap::EntryOf(Trap, Page);
    Trap->Physical[Page] = *Slot & TABLE_BASE_MASK;
    *Slot = *Slot & ~ENTRY_PRESENT;
  }
  for (UINT32 Page = 0; Page < PageCount; ++Page) {
    if (Trap->OwnTable[Page]) {
      Directory[Trap->DirectoryIndex[Page]] =
          static_cast<UINT32>(reinterpret_cast<UINTN>(Trap->Tables[Page])) |
          (Trap->SavedDirectoryEntry[Page] & (ENTRY_PRESENT | ENTRY_WRITABLE | ENTRY_USER));
    }
  }
  WriteCr3(ReadCr3());

  volatile UINT64 *Idt = Gates();
  Trap->SavedGate[0][0] = Idt[DEBUG_VECTOR];
  Trap->SavedGate[1][0] = Idt[PAGE_FAULT_VECTOR];
  for (UINT32 Index = 0; Index < 2; ++Index) {
    Trap->Gate[Index].Trap = Trap;
    Trap->Gate[Index].Previous = GateOffset(Trap->SavedGate[Index][0]);
  }
  Trap->Installed = TRUE;
  Idt[DEBUG_VECTOR] = GateDescriptor(&Trap->Gate[0], PageTrapDebugEntry);
  Idt[PAGE_FAULT_VECTOR] = GateDescriptor(&Trap->Gate[1], PageTrapPageFaultEntry);
  return NULL;
}

VOID PageTrapRemove(PAGE_TRAP *Trap) {
  if (!Trap->Installed) {
    return;
  }
  volatile UINT64 *Idt = Gates();
  Idt[DEBUG_VECTOR] = Trap->SavedGate[0][0];
  Idt[PAGE_FAULT_VECTOR] = Trap->SavedGate[1][0];
  for (UINT32 Page = 0; Page < Trap->PageCount; ++Page) {
    if (Trap->OwnTable[Page]) {
      Trap->Directory[Trap->DirectoryIndex[Page]] = Trap->SavedDirectoryEntry[Page];
    }
  }
  WriteCr3(ReadCr3());
  Trap->Installed = FALSE;
}

UINT32 PageTrapPhysical(const PAGE_TRAP *Trap, UINT32 Page) {
  return Trap->Physical[Page];
}
