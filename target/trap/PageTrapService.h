/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the trap does on a #PF and on the #DB after it, the same on IA-32
  (PageTrap.cpp) and in long mode (PageTrap64.cpp): each file names its
  processor's side in a record of types, frame slots, entry bits and
  control-register accessors, and its handlers call these with it.

  Arch::Word          a frame word and a fault address
  Arch::FAULT_IP      the frame slot of the faulting instruction's address (#PF)
  Arch::FAULT_FLAGS   the frame slot of the flags at a #PF
  Arch::TRAP_FLAGS    the frame slot of the flags at a #DB
  Arch::FLAGS_TRAP    the trap flag
  Arch::ADDRESS_MASK  the address bits of a page table entry
  Arch::FaultAddress(), DebugStatus(), SetDebugStatus(), FlushPage(), Decode()
**/
#ifndef PAGE_TRAP_SERVICE_H_
#define PAGE_TRAP_SERVICE_H_

#include "PageTrap.h"

namespace page_trap {

constexpr UINT32 NO_PAGE = 0xFFFFFFFFu;
constexpr UINT32 OFFSET_MASK = PAGE_TRAP_PAGE_SIZE - 1;
constexpr UINT32 TABLE_SHIFT = 12;
constexpr UINT32 TABLE_INDEX_MASK = PAGE_TRAP_TABLE_ENTRIES - 1;
constexpr PAGE_TRAP_ENTRY ENTRY_PRESENT = 0x001;
constexpr PAGE_TRAP_ENTRY ENTRY_WRITABLE = 0x002;
constexpr UINT32 DR6_SINGLE_STEP = 1u << 14;

template <typename Word> UINT32 FindPage(const PAGE_TRAP *Trap, Word Address) {
  for (UINT32 Page = 0; Page < Trap->PageCount; ++Page) {
    if ((Address & ~static_cast<Word>(OFFSET_MASK)) == Trap->Virtual[Page]) {
      return Page;
    }
  }
  return NO_PAGE;
}

/* The page table entry that maps a trapped page. */
inline volatile PAGE_TRAP_ENTRY *EntryOf(PAGE_TRAP *Trap, UINT32 Page) {
  UINT32 Table = Page;
  while (!Trap->OwnTable[Table]) {
    --Table; /* an earlier page in the same large page made the table */
  }
  return &Trap->Tables[Table][(Trap->Virtual[Page] >> TABLE_SHIFT) & TABLE_INDEX_MASK];
}

template <typename Word> VOID Unserved(PAGE_TRAP *Trap, Word Ip, Word Address, const char *Reason) {
  if (Trap->Client->Unserved != NULL) {
    Trap->Client->Unserved(Trap->Client->Context, static_cast<UINT32>(Ip), static_cast<UINT32>(Address),
                           Reason);
  }
}

/* A #PF: 1 when it was a trapped page's and the instruction is to run on
   the RAM page, 0 for the previous handler. */
template <typename Arch>
typename Arch::Word ServePageFault(PAGE_TRAP_GATE *Gate, typename Arch::Word *Frame) {
  PAGE_TRAP *Trap = Gate->Trap;
  const typename Arch::Word Address = Arch::FaultAddress();
  const UINT32 Page = FindPage(Trap, Address);
  if (Page == NO_PAGE) {
    return 0;
  }
  const typename Arch::Word Ip = Frame[Arch::FAULT_IP];
  if (Trap->Pending) {
    Unserved(Trap, Ip, Address, "second-access-in-one-instruction");
    return 0;
  }
  const MEMORY_ACCESS Access = Arch::Decode(reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Ip)));
  if (Access.Kind == MEMORY_ACCESS_NONE) {
    Unserved(Trap, Ip, Address, "undecodable-instruction");
    return 0;
  }
  const UINT32 Offset = static_cast<UINT32>(Address) & OFFSET_MASK;
  if (Offset + Access.Width > PAGE_TRAP_PAGE_SIZE) {
    Unserved(Trap, Ip, Address, "access-crosses-the-page");
    return 0;
  }
  volatile UINT8 *Stage = Trap->Stage;
  if (Access.Kind == MEMORY_ACCESS_READ || Access.Kind == MEMORY_ACCESS_READ_WRITE) {
    const UINT32 Value = Trap->Client->Read(Trap->Client->Context, Page, Offset, Access.Width);
    for (UINT32 Byte = 0; Byte < Access.Width; ++Byte) {
      Stage[Offset + Byte] = static_cast<UINT8>(Value >> (8 * Byte));
    }
  }
  /* The RAM page stands in for this one instruction; the trap flag stops
     the processor right after it. */
  *EntryOf(Trap, Page) =
      static_cast<PAGE_TRAP_ENTRY>(reinterpret_cast<UINTN>(Trap->Stage)) | ENTRY_PRESENT | ENTRY_WRITABLE;
  Arch::FlushPage(Address);
  Trap->Pending = TRUE;
  Trap->PendingPage = Page;
  Trap->PendingOffset = Offset;
  Trap->PendingAccess = Access;
  Frame[Arch::FAULT_FLAGS] |= Arch::FLAGS_TRAP;
  return 1;
}

/* The #DB after a served instruction: its written value to the client, the
   page not present again. 1 when it was the trap's, 0 for the previous
   handler. */
template <typename Arch> typename Arch::Word ServeDebug(PAGE_TRAP_GATE *Gate, typename Arch::Word *Frame) {
  PAGE_TRAP *Trap = Gate->Trap;
  if (!Trap->Pending) {
    return 0;
  }
  const typename Arch::Word Status = Arch::DebugStatus();
  if ((Status & DR6_SINGLE_STEP) == 0) {
    return 0;
  }
  const UINT32 Page = Trap->PendingPage;
  const UINT32 Offset = Trap->PendingOffset;
  const MEMORY_ACCESS Access = Trap->PendingAccess;
  if (Access.Kind == MEMORY_ACCESS_WRITE || Access.Kind == MEMORY_ACCESS_READ_WRITE) {
    volatile const UINT8 *Stage = Trap->Stage;
    UINT32 Value = 0;
    for (UINT32 Byte = 0; Byte < Access.Width; ++Byte) {
      Value |= static_cast<UINT32>(Stage[Offset + Byte]) << (8 * Byte);
    }
    Trap->Client->Write(Trap->Client->Context, Page, Offset, Access.Width, Value);
  }
  volatile PAGE_TRAP_ENTRY *Entry = EntryOf(Trap, Page);
  *Entry = (*Entry & ~(Arch::ADDRESS_MASK | ENTRY_PRESENT)) | Trap->Physical[Page];
  Arch::FlushPage(Trap->Virtual[Page]);
  Trap->Pending = FALSE;
  ++Trap->Served;
  Frame[Arch::TRAP_FLAGS] &= ~Arch::FLAGS_TRAP;
  Arch::SetDebugStatus(Status & ~static_cast<typename Arch::Word>(DR6_SINGLE_STEP));
  return 1;
}

} // namespace page_trap

#endif /* PAGE_TRAP_SERVICE_H_ */
