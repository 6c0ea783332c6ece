/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The trap in long mode: the page-fault and debug-trap handlers, the 4 KB
  tables that stand in for the 2 MB entries of the trapped pages in the
  four-level tables that are current, and the 16-byte IDT gates that lead to
  the handlers. The same design as on IA-32 (PageTrap.cpp): a trapped page is
  not present; its #PF maps a RAM page with the value read for that one
  instruction and sets the trap flag; the #DB after it takes a written value
  and makes the page not present again.
**/
#include "PageTrapService.h"

/* The entry code calls these by name, which link-time optimization does not
   see: they are kept as they are. Both take the Microsoft x64 convention
   (the gate in %rcx, the frame in %rdx) whatever the default of the code
   around them. */
extern "C" {
[[gnu::used]] __attribute__((ms_abi)) UINT64 PageTrapOnPageFault(PAGE_TRAP_GATE *Gate, UINT64 *Frame);
[[gnu::used]] __attribute__((ms_abi)) UINT64 PageTrapOnDebug(PAGE_TRAP_GATE *Gate, UINT64 *Frame);
VOID PageTrapPageFaultEntry();
VOID PageTrapDebugEntry();
}

/* Each gate's code has pushed its PAGE_TRAP_GATE on top of the processor's
   frame. Both entries save the fifteen general registers below that, so the
   C side sees (after them and the gate) the error code of a #PF, then RIP,
   CS and RFLAGS. The C call runs on a 16-byte aligned stack with the home
   area of its two register arguments. A fault that is not the trap's goes
   to the gate's previous handler with the stack as the processor made it:
   the gate's slot becomes that handler's address, and a return jumps there. */
#define PAGE_TRAP_SAVE                                                                                       \
  "  pushq %rax\n  pushq %rcx\n  pushq %rdx\n  pushq %rbx\n  pushq %rbp\n  pushq %rsi\n  pushq %rdi\n"       \
  "  pushq %r8\n  pushq %r9\n  pushq %r10\n  pushq %r11\n  pushq %r12\n  pushq %r13\n  pushq %r14\n"         \
  "  pushq %r15\n"                                                                                           \
  "  cld\n"                                                                                                  \
  "  movq 120(%rsp), %rcx\n"                                                                                 \
  "  movq %rsp, %rdx\n"                                                                                      \
  "  movq %rsp, %rbx\n"                                                                                      \
  "  andq $-16, %rsp\n"                                                                                      \
  "  subq $32, %rsp\n"
#define PAGE_TRAP_RESTORE                                                                                    \
  "  movq %rbx, %rsp\n"                                                                                      \
  "  popq %r15\n  popq %r14\n  popq %r13\n  popq %r12\n  popq %r11\n  popq %r10\n  popq %r9\n  popq %r8\n"   \
  "  popq %rdi\n  popq %rsi\n  popq %rbp\n  popq %rbx\n  popq %rdx\n  popq %rcx\n"
/* %rax is the C side's answer until the last pop. */
#define PAGE_TRAP_CHAIN                                                                                      \
  "  popq %rax\n"                                                                                            \
  "  xchgq %rax, (%rsp)\n"                                                                                   \
  "  movq 8(%rax), %rax\n"                                                                                   \
  "  xchgq %rax, (%rsp)\n"                                                                                   \
  "  retq\n"

__asm__(".text\n"
        ".globl PageTrapPageFaultEntry\n"
        "PageTrapPageFaultEntry:\n" PAGE_TRAP_SAVE "  callq PageTrapOnPageFault\n" PAGE_TRAP_RESTORE
        "  testq %rax, %rax\n"
        "  jz 1f\n"
        "  popq %rax\n"
        "  addq $16, %rsp\n" /* the gate and the error code */
        "  iretq\n"
        "1:\n" PAGE_TRAP_CHAIN ".globl PageTrapDebugEntry\n"
        "PageTrapDebugEntry:\n" PAGE_TRAP_SAVE "  callq PageTrapOnDebug\n" PAGE_TRAP_RESTORE
        "  testq %rax, %rax\n"
        "  jz 2f\n"
        "  popq %rax\n"
        "  addq $8, %rsp\n" /* the gate */
        "  iretq\n"
        "2:\n" PAGE_TRAP_CHAIN);

namespace {

constexpr UINT64 ENTRY_PRESENT = 0x001;
constexpr UINT64 ENTRY_WRITABLE = 0x002;
constexpr UINT64 ENTRY_USER = 0x004;
constexpr UINT64 ENTRY_WRITE_THROUGH = 0x008;
constexpr UINT64 ENTRY_CACHE_DISABLE = 0x010;
constexpr UINT64 ENTRY_LARGE = 0x080;
constexpr UINT64 ENTRY_NO_EXECUTE = 1ull << 63;
constexpr UINT64 TABLE_ADDRESS_MASK = 0x000FFFFFFFFFF000ull;
constexpr UINT64 LARGE_PAGE_ADDRESS_MASK = 0x000FFFFFFFE00000ull;
constexpr UINT32 PAGE_OFFSET_MASK = 0x00000FFFu;
constexpr UINT32 PML4_SHIFT = 39;
constexpr UINT32 PDPT_SHIFT = 30;
constexpr UINT32 DIRECTORY_SHIFT = 21;
constexpr UINT32 INDEX_MASK = 0x1FF;
/* What a 4 KB entry keeps of the 2 MB entry it replaces (bit 12 there is PAT,
   bit 7 here would be). */
constexpr UINT64 KEPT_FLAGS = ENTRY_PRESENT | ENTRY_WRITABLE | ENTRY_USER | ENTRY_WRITE_THROUGH |
                              ENTRY_CACHE_DISABLE | ENTRY_NO_EXECUTE;

constexpr UINT64 RFLAGS_TRAP = 1u << 8;

constexpr UINT32 DEBUG_VECTOR = 1;
constexpr UINT32 PAGE_FAULT_VECTOR = 14;
constexpr UINT64 GATE_INTERRUPT_64 = 0x8E00; /* present, ring 0, 64-bit interrupt gate */

/* Frame words after the fifteen saved registers and the gate. */
constexpr UINT32 SAVED_WORDS = 15 + 1;
constexpr UINT32 FAULT_RIP = SAVED_WORDS + 1; /* behind the error code */
constexpr UINT32 FAULT_RFLAGS = SAVED_WORDS + 3;
constexpr UINT32 TRAP_RFLAGS = SAVED_WORDS + 2;

/* Gate code, with no reach limit between the gate and the handler:
     pushq %rax; movabsq $gate, %rax; xchgq %rax, (%rsp)
     pushq %rax; movabsq $entry, %rax; xchgq %rax, (%rsp); retq */
constexpr UINT8 PUSH_RAX = 0x50;
constexpr UINT8 MOVABS_RAX[2] = {0x48, 0xB8};
constexpr UINT8 XCHG_RAX_TOP[4] = {0x48, 0x87, 0x04, 0x24};
constexpr UINT8 RETURN = 0xC3;

struct [[gnu::packed]] DESCRIPTOR_TABLE_POINTER {
  UINT16 Limit;
  UINT64 Base;
};

UINT64 ReadCr2() {
  UINT64 Value;
  __asm__ volatile("movq %%cr2, %0" : "=r"(Value));
  return Value;
}
UINT64 ReadCr3() {
  UINT64 Value;
  __asm__ volatile("movq %%cr3, %0" : "=r"(Value));
  return Value;
}
VOID WriteCr3(UINT64 Value) {
  __asm__ volatile("movq %0, %%cr3" : : "r"(Value) : "memory");
}
UINT64 ReadDr6() {
  UINT64 Value;
  __asm__ volatile("movq %%dr6, %0" : "=r"(Value));
  return Value;
}
VOID WriteDr6(UINT64 Value) {
  __asm__ volatile("movq %0, %%dr6" : : "r"(Value));
}
VOID FlushPage(UINT64 Address) {
  __asm__ volatile("invlpg (%0)" : : "r"(Address) : "memory");
}

volatile UINT64 *Gates() {
  DESCRIPTOR_TABLE_POINTER Pointer;
  __asm__ volatile("sidt %0" : "=m"(Pointer));
  return reinterpret_cast<volatile UINT64 *>(static_cast<UINTN>(Pointer.Base));
}

volatile UINT64 *TableAt(UINT64 Entry) {
  return reinterpret_cast<volatile UINT64 *>(static_cast<UINTN>(Entry & TABLE_ADDRESS_MASK));
}

/* The 2 MB entry that maps Virtual in the current tables, or NULL when it is
   mapped otherwise (not present, a 1 GB page, a 4 KB table). */
volatile UINT64 *LargeEntryOf(UINT32 Virtual) {
  volatile UINT64 *Pml4 = TableAt(ReadCr3());
  const UINT64 Pml4Entry = Pml4[(static_cast<UINT64>(Virtual) >> PML4_SHIFT) & INDEX_MASK];
  if ((Pml4Entry & ENTRY_PRESENT) == 0) {
    return NULL;
  }
  volatile UINT64 *Pdpt = TableAt(Pml4Entry);
  const UINT64 PdptEntry = Pdpt[(Virtual >> PDPT_SHIFT) & INDEX_MASK];
  if ((PdptEntry & ENTRY_PRESENT) == 0 || (PdptEntry & ENTRY_LARGE) != 0) {
    return NULL;
  }
  volatile UINT64 *Entry = &TableAt(PdptEntry)[(Virtual >> DIRECTORY_SHIFT) & INDEX_MASK];
  if ((*Entry & ENTRY_PRESENT) == 0 || (*Entry & ENTRY_LARGE) == 0) {
    return NULL;
  }
  return Entry;
}

VOID PutBytes(volatile UINT8 *Code, UINT32 *At, const UINT8 *Bytes, UINT32 Count) {
  for (UINT32 Byte = 0; Byte < Count; ++Byte) {
    Code[(*At)++] = Bytes[Byte];
  }
}

VOID PutWord(volatile UINT8 *Code, UINT32 *At, UINT64 Value) {
  for (UINT32 Byte = 0; Byte < 8; ++Byte) {
    Code[(*At)++] = static_cast<UINT8>(Value >> (8 * Byte));
  }
}

/* The gate's code, and the two words of an interrupt gate that leads to it. */
VOID GateDescriptor(PAGE_TRAP_GATE *Record, VOID (*Handler)(), UINT64 *Low, UINT64 *High) {
  volatile UINT8 *Code = Record->Code;
  UINT32 At = 0;
  Code[At++] = PUSH_RAX;
  PutBytes(Code, &At, MOVABS_RAX, 2);
  PutWord(Code, &At, reinterpret_cast<UINTN>(Record));
  PutBytes(Code, &At, XCHG_RAX_TOP, 4);
  Code[At++] = PUSH_RAX;
  PutBytes(Code, &At, MOVABS_RAX, 2);
  PutWord(Code, &At, reinterpret_cast<UINTN>(Handler));
  PutBytes(Code, &At, XCHG_RAX_TOP, 4);
  Code[At++] = RETURN;
  UINT16 CodeSegment;
  __asm__ volatile("movw %%cs, %0" : "=r"(CodeSegment));
  const UINT64 Offset = reinterpret_cast<UINTN>(Record->Code);
  *Low = (Offset & 0xFFFFu) | (static_cast<UINT64>(CodeSegment) << 16) | (GATE_INTERRUPT_64 << 32) |
         ((Offset & 0xFFFF0000u) << 32);
  *High = Offset >> 32;
}

UINT64 GateOffset(const UINT64 *Gate) {
  return (Gate[0] & 0xFFFFu) | ((Gate[0] >> 32) & 0xFFFF0000u) | (Gate[1] << 32);
}

/* The long-mode side of the handlers (PageTrapService.h). */
struct LongMode {
  typedef UINT64 Word;
  static constexpr UINT32 FAULT_IP = FAULT_RIP;
  static constexpr UINT32 FAULT_FLAGS = FAULT_RFLAGS;
  static constexpr UINT32 TRAP_FLAGS = TRAP_RFLAGS;
  static constexpr Word FLAGS_TRAP = RFLAGS_TRAP;
  static constexpr PAGE_TRAP_ENTRY ADDRESS_MASK = TABLE_ADDRESS_MASK;
  static Word FaultAddress() { return ReadCr2(); }
  static Word DebugStatus() { return ReadDr6(); }
  static VOID SetDebugStatus(Word Value) { WriteDr6(Value); }
  static VOID FlushPage(Word Address) { ::FlushPage(Address); }
  static MEMORY_ACCESS Decode(const UINT8 *Instruction) { return DecodeMemoryAccess64(Instruction); }
};

} // namespace

__attribute__((ms_abi)) UINT64 PageTrapOnPageFault(PAGE_TRAP_GATE *Gate, UINT64 *Frame) {
  return page_trap::ServePageFault<LongMode>(Gate, Frame);
}

__attribute__((ms_abi)) UINT64 PageTrapOnDebug(PAGE_TRAP_GATE *Gate, UINT64 *Frame) {
  return page_trap::ServeDebug<LongMode>(Gate, Frame);
}

const char *PageTrapInstall(PAGE_TRAP *Trap, const PAGE_TRAP_CLIENT *Client, const UINT32 *Virtual,
                            UINT32 PageCount) {
  Trap->Installed = FALSE;
  if (PageCount == 0 || PageCount > PAGE_TRAP_MAX_PAGES) {
    return "page count out of range";
  }
  for (UINT32 Page = 0; Page < PageCount; ++Page) {
    if ((Virtual[Page] & PAGE_OFFSET_MASK) != 0) {
      return "a page address that is not 4 KB aligned";
    }
    if (LargeEntryOf(Virtual[Page]) == NULL) {
      return "a page outside the present 2 MB pages";
    }
  }

  Trap->Client = Client;
  Trap->PageCount = PageCount;
  Trap->Directory = NULL;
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
      volatile UINT64 *Large = LargeEntryOf(Virtual[Page]);
      const UINT64 Entry = *Large;
      Trap->DirectoryEntry[Page] = const_cast<UINT64 *>(Large);
      Trap->SavedDirectoryEntry[Page] = Entry;
      const UINT64 Base = Entry & LARGE_PAGE_ADDRESS_MASK;
      const UINT64 Flags = Entry & KEPT_FLAGS;
      for (UINT32 Slot = 0; Slot < PAGE_TRAP_TABLE_ENTRIES; ++Slot) {
        Trap->Tables[Page][Slot] = (Base + static_cast<UINT64>(Slot) * PAGE_TRAP_PAGE_SIZE) | Flags;
      }
    }
    volatile UINT64 *Slot = page_trap::EntryOf(Trap, Page);
    Trap->Physical[Page] = static_cast<UINT32>(*Slot & TABLE_ADDRESS_MASK);
    *Slot = *Slot & ~ENTRY_PRESENT;
  }
  for (UINT32 Page = 0; Page < PageCount; ++Page) {
    if (Trap->OwnTable[Page]) {
      *Trap->DirectoryEntry[Page] =
          reinterpret_cast<UINTN>(Trap->Tables[Page]) |
          (Trap->SavedDirectoryEntry[Page] & (ENTRY_PRESENT | ENTRY_WRITABLE | ENTRY_USER));
      FlushPage(Trap->Virtual[Page]);
    }
  }
  WriteCr3(ReadCr3());

  volatile UINT64 *Idt = Gates();
  const UINT32 Vectors[2] = {DEBUG_VECTOR, PAGE_FAULT_VECTOR};
  for (UINT32 Index = 0; Index < 2; ++Index) {
    Trap->SavedGate[Index][0] = Idt[2 * Vectors[Index]];
    Trap->SavedGate[Index][1] = Idt[2 * Vectors[Index] + 1];
    Trap->Gate[Index].Trap = Trap;
    Trap->Gate[Index].Previous = GateOffset(Trap->SavedGate[Index]);
  }
  Trap->Installed = TRUE;
  VOID (*const Handlers[2])() = {PageTrapDebugEntry, PageTrapPageFaultEntry};
  for (UINT32 Index = 0; Index < 2; ++Index) {
    UINT64 Low = 0;
    UINT64 High = 0;
    GateDescriptor(&Trap->Gate[Index], Handlers[Index], &Low, &High);
    /* The upper half first: the gate is never whole with an old offset half. */
    Idt[2 * Vectors[Index] + 1] = High;
    Idt[2 * Vectors[Index]] = Low;
  }
  return NULL;
}

VOID PageTrapRemove(PAGE_TRAP *Trap) {
  if (!Trap->Installed) {
    return;
  }
  volatile UINT64 *Idt = Gates();
  const UINT32 Vectors[2] = {DEBUG_VECTOR, PAGE_FAULT_VECTOR};
  for (UINT32 Index = 0; Index < 2; ++Index) {
    Idt[2 * Vectors[Index]] = Trap->SavedGate[Index][0];
    Idt[2 * Vectors[Index] + 1] = Trap->SavedGate[Index][1];
  }
  for (UINT32 Page = 0; Page < Trap->PageCount; ++Page) {
    if (Trap->OwnTable[Page]) {
      *Trap->DirectoryEntry[Page] = Trap->SavedDirectoryEntry[Page];
      FlushPage(Trap->Virtual[Page]);
    }
  }
  WriteCr3(ReadCr3());
  Trap->Installed = FALSE;
}

UINT32 PageTrapPhysical(const PAGE_TRAP *Trap, UINT32 Page) {
  return Trap->Physical[Page];
}
