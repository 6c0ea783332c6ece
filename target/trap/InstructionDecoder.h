/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What one IA-32 or x64 instruction does to its memory operand: read it, write it,
  or both, and at which width. The trap on the interface's pages asks this of
  the instruction that faulted, to fill the page it maps in for that one
  instruction beforehand and to take a written value from it afterwards.

  It knows the instructions a compiler emits for a register access and for a
  read-modify-write of one (moves, zero/sign-extending loads, the ALU
  operations with a memory operand, tests, compares, exchanges, shifts,
  bit tests, inc/dec, push/pop of memory). String instructions and anything
  else it does not know are reported as undecodable, never guessed.
**/
#ifndef INSTRUCTION_DECODER_H_
#define INSTRUCTION_DECODER_H_

#include "PeiBase.h"

enum MEMORY_ACCESS_KIND : UINT8 {
  MEMORY_ACCESS_NONE, /* not one the trap can serve */
  MEMORY_ACCESS_READ,
  MEMORY_ACCESS_WRITE,
  MEMORY_ACCESS_READ_WRITE,
};

struct MEMORY_ACCESS {
  MEMORY_ACCESS_KIND Kind;
  UINT8 Width; /* bytes: 1, 2 or 4 */
};

/* The most bytes of an instruction the decoder looks at. */
constexpr UINT32 DECODER_MAX_BYTES = 15;

/* Decodes the instruction at Code (32-bit code segment), which is known to
   access memory. Kind MEMORY_ACCESS_NONE when it cannot tell. */
MEMORY_ACCESS DecodeMemoryAccess(const UINT8 *Code);

/* The same for an instruction of a 64-bit code segment (long mode): a REX
   prefix may stand right before the opcode; with REX.W the operand is 8
   bytes, which no register access of the module takes, and is reported as
   undecodable, as are push and pop of memory (8 bytes there). */
MEMORY_ACCESS DecodeMemoryAccess64(const UINT8 *Code);

#endif /* INSTRUCTION_DECODER_H_ */
