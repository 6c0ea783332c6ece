/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Serves every access to chosen 4 KB pages from software, one instruction at
  a time, on an IA-32 processor that runs with paging on (4 MB pages), or
  on one in long mode (PageTrap64.cpp: 2 MB pages of the four-level tables
  that are current, 512-entry tables, 16-byte IDT gates).

  The pages are made not present through 4 KB page tables that otherwise
  map their 4 MB regions as before. An access to one faults (#PF): the
  instruction is decoded for its width and direction, the client answers a
  read, and a RAM page holding that value is mapped in its place; the trap
  flag then stops the processor after that one instruction (#DB), where a
  written value is taken from the RAM page and handed to the client, and the
  page is made not present again. The code that accesses the pages runs
  unchanged and each of its accesses is served exactly once.

  Both handlers go into the IDT that is current at install time; a fault
  that is not theirs goes on to the handler that was there. Remove restores
  the page directory entries and the two gates. Interrupts must stay off
  while the trap is installed, and one trap is installed at a time.

  The code keeps no writable data of its own: everything lives in the
  caller's PAGE_TRAP, including the two IDT entry points (a push of their
  gate record and a jump to the shared handler), so it also runs from an
  image that executes in place.
**/
#ifndef PAGE_TRAP_H_
#define PAGE_TRAP_H_

#include "InstructionDecoder.h"

constexpr UINT32 PAGE_TRAP_MAX_PAGES = 3;
constexpr UINT32 PAGE_TRAP_PAGE_SIZE = 0x1000;
#if defined(__x86_64__)
constexpr UINT32 PAGE_TRAP_TABLE_ENTRIES = 512;
typedef UINT64 PAGE_TRAP_ENTRY; /* a page table entry */
typedef UINT64 PAGE_TRAP_WORD;  /* a word of the processor's frame */
constexpr UINT32 PAGE_TRAP_GATE_CODE_BYTES = 32;
#else
constexpr UINT32 PAGE_TRAP_TABLE_ENTRIES = 1024;
typedef UINT32 PAGE_TRAP_ENTRY;
typedef UINT32 PAGE_TRAP_WORD;
constexpr UINT32 PAGE_TRAP_GATE_CODE_BYTES = 12;
#endif

struct PAGE_TRAP_CLIENT {
  VOID *Context;
  /* Page is the index of the trapped page, Offset within it. */
  UINT32 (*Read)(VOID *Context, UINT32 Page, UINT32 Offset, UINT32 Width);
  VOID (*Write)(VOID *Context, UINT32 Page, UINT32 Offset, UINT32 Width, UINT32 Value);
  /* An access the trap cannot serve: an instruction it cannot decode, one
     that crosses the page, a second trapped access in one instruction. The
     faulting instruction's bytes follow Eip; Reason is one word. The client
     reports it; the fault then goes to the previous handler. */
  VOID (*Unserved)(VOID *Context, UINT32 Eip, UINT32 Address, const char *Reason);
};

/* An IDT entry point of one installation: the code the gate leads to
   pushes the address of this record and jumps to the shared handler. */
struct PAGE_TRAP_GATE {
  struct PAGE_TRAP *Trap;
  PAGE_TRAP_WORD Previous; /* the handler that was in the gate (the second word: the entry code reads it) */
  UINT8 Code[PAGE_TRAP_GATE_CODE_BYTES];
};

/* One record per installation, placed by the caller (page-aligned tables). */
struct PAGE_TRAP {
  alignas(PAGE_TRAP_PAGE_SIZE) PAGE_TRAP_ENTRY Tables[PAGE_TRAP_MAX_PAGES][PAGE_TRAP_TABLE_ENTRIES];
  alignas(PAGE_TRAP_PAGE_SIZE) UINT8 Stage[PAGE_TRAP_PAGE_SIZE];
  const PAGE_TRAP_CLIENT *Client;
  UINT32 PageCount;
  UINT32 Virtual[PAGE_TRAP_MAX_PAGES];
  UINT32 Physical[PAGE_TRAP_MAX_PAGES]; /* what the page directory mapped there */
  PAGE_TRAP_ENTRY *Directory;           /* IA-32: the page directory; long mode: unused */
  UINT32 DirectoryIndex[PAGE_TRAP_MAX_PAGES];
  PAGE_TRAP_ENTRY *DirectoryEntry[PAGE_TRAP_MAX_PAGES]; /* the entry each page's table replaced */
  PAGE_TRAP_ENTRY SavedDirectoryEntry[PAGE_TRAP_MAX_PAGES];
  BOOLEAN OwnTable[PAGE_TRAP_MAX_PAGES]; /* FALSE: shares the table of an earlier page */
  UINT64 SavedGate[2][2];                /* #DB and #PF as they were (IA-32: the first word) */
  PAGE_TRAP_GATE Gate[2];                /* #DB and #PF entry points */
  BOOLEAN Installed;
  /* The access between its #PF and its #DB. */
  BOOLEAN Pending;
  UINT32 PendingPage;
  UINT32 PendingOffset;
  MEMORY_ACCESS PendingAccess;
  UINT32 Served;
};

/* Traps the pages at the given virtual addresses (4 KB aligned, each in a
   present 4 MB page of the current page directory; in long mode a present
   2 MB page of the current tables). Returns NULL on success, else why
   nothing was changed. */
const char *PageTrapInstall(PAGE_TRAP *Trap, const PAGE_TRAP_CLIENT *Client, const UINT32 *Virtual,
                            UINT32 PageCount);
/* Maps the pages back as they were and puts the previous handlers back. */
VOID PageTrapRemove(PAGE_TRAP *Trap);

/* The physical address of a trapped page as it was mapped, for a client
   that passes some accesses through to it (paging is identity there). */
UINT32 PageTrapPhysical(const PAGE_TRAP *Trap, UINT32 Page);

#endif /* PAGE_TRAP_H_ */
