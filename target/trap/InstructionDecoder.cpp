/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The memory operand of one instruction, from its prefixes, opcode and the
  reg field of its ModRM byte. The operand's address is not decoded: the
  page fault gives it.
**/
#include "InstructionDecoder.h"

namespace {

constexpr UINT8 OPERAND_SIZE_PREFIX = 0x66;
constexpr UINT8 TWO_BYTE_ESCAPE = 0x0F;
constexpr UINT32 MODRM_REG_SHIFT = 3;
constexpr UINT32 MODRM_REG_MASK = 0x7;
constexpr UINT32 MODRM_MOD_REGISTER = 0xC0; /* mod 3: no memory operand */

BOOLEAN IsIgnoredPrefix(UINT8 Byte) {
  switch (Byte) {
  case 0x26: /* segment overrides: flat segments, same page */
  case 0x2E:
  case 0x36:
  case 0x3E:
  case 0x64:
  case 0x65:
  case 0x67: /* address size: changes the address, not the access */
    return TRUE;
  default:
    return FALSE;
  }
}

MEMORY_ACCESS Access(MEMORY_ACCESS_KIND Kind, UINT8 Width) {
  return MEMORY_ACCESS{Kind, Width};
}

constexpr MEMORY_ACCESS UNKNOWN = {MEMORY_ACCESS_NONE, 0};

/* Opcodes 00-3F with a ModRM byte: ADD OR ADC SBB AND SUB XOR CMP. Bit 0 is
   the width, bit 1 says the register is the destination. */
MEMORY_ACCESS ArithmeticAccess(UINT8 Opcode, UINT8 FullWidth) {
  const UINT8 Width = (Opcode & 1) != 0 ? FullWidth : 1;
  const BOOLEAN IsCompare = (Opcode & 0x38) == 0x38;
  const BOOLEAN RegisterIsDestination = (Opcode & 2) != 0;
  if (IsCompare || RegisterIsDestination) {
    return Access(MEMORY_ACCESS_READ, Width);
  }
  return Access(MEMORY_ACCESS_READ_WRITE, Width);
}

MEMORY_ACCESS TwoByteAccess(const UINT8 *Code, UINT8 FullWidth) {
  const UINT8 Opcode = Code[0];
  const UINT32 Reg = (static_cast<UINT32>(Code[1]) >> MODRM_REG_SHIFT) & MODRM_REG_MASK;
  if ((Code[1] & MODRM_MOD_REGISTER) == MODRM_MOD_REGISTER) {
    return UNKNOWN;
  }
  switch (Opcode) {
  case 0xB6: /* MOVZX r, m8 */
  case 0xBE: /* MOVSX r, m8 */
    return Access(MEMORY_ACCESS_READ, 1);
  case 0xB7: /* MOVZX r, m16 */
  case 0xBF: /* MOVSX r, m16 */
    return Access(MEMORY_ACCESS_READ, 2);
  case 0xBA: /* BT/BTS/BTR/BTC m, imm8 */
    if (Reg < 4) {
      return UNKNOWN;
    }
    return Access(Reg == 4 ? MEMORY_ACCESS_READ : MEMORY_ACCESS_READ_WRITE, FullWidth);
  default:
    if (Opcode >= 0x40 && Opcode <= 0x4F) { /* CMOVcc r, m */
      return Access(MEMORY_ACCESS_READ, FullWidth);
    }
    return UNKNOWN;
  }
}

} // namespace

namespace {

BOOLEAN IsRexPrefix(UINT8 Byte) {
  return (Byte & 0xF0) == 0x40;
}
constexpr UINT8 REX_W = 0x08;

/* The opcode and what follows it, at Index past the prefixes. */
MEMORY_ACCESS DecodeFromOpcode(const UINT8 *Code, UINT32 Index, UINT8 FullWidth);

MEMORY_ACCESS Decode(const UINT8 *Code, BOOLEAN LongMode) {
  UINT8 FullWidth = 4;
  UINT32 Index = 0;
  for (; Index < DECODER_MAX_BYTES; ++Index) {
    if (Code[Index] == OPERAND_SIZE_PREFIX) {
      FullWidth = 2;
    } else if (!IsIgnoredPrefix(Code[Index])) {
      break;
    }
  }
  /* In long mode 0x40 to 0x4F are REX, valid only right before the opcode. */
  if (LongMode && Index < DECODER_MAX_BYTES && IsRexPrefix(Code[Index])) {
    if ((Code[Index] & REX_W) != 0) {
      return UNKNOWN;
    }
    ++Index;
  }
  if (Index >= DECODER_MAX_BYTES - 1) {
    return UNKNOWN;
  }
  if (LongMode && (Code[Index] == 0x8F ||
                   (Code[Index] == 0xFF && ((Code[Index + 1] >> MODRM_REG_SHIFT) & MODRM_REG_MASK) == 6))) {
    return UNKNOWN; /* push and pop of memory move 8 bytes in long mode */
  }
  return DecodeFromOpcode(Code, Index, FullWidth);
}

MEMORY_ACCESS DecodeFromOpcode(const UINT8 *Code, UINT32 Index, UINT8 FullWidth) {
  const UINT8 Opcode = Code[Index];
  if (Opcode == TWO_BYTE_ESCAPE) {
    return TwoByteAccess(Code + Index + 1, FullWidth);
  }
  /* Forms without a ModRM byte: MOV between the accumulator and an offset. */
  switch (Opcode) {
  case 0xA0:
    return Access(MEMORY_ACCESS_READ, 1);
  case 0xA1:
    return Access(MEMORY_ACCESS_READ, FullWidth);
  case 0xA2:
    return Access(MEMORY_ACCESS_WRITE, 1);
  case 0xA3:
    return Access(MEMORY_ACCESS_WRITE, FullWidth);
  default:
    break;
  }
  const UINT8 ModRm = Code[Index + 1];
  if ((ModRm & MODRM_MOD_REGISTER) == MODRM_MOD_REGISTER) {
    return UNKNOWN;
  }
  const UINT32 Reg = (static_cast<UINT32>(ModRm) >> MODRM_REG_SHIFT) & MODRM_REG_MASK;
  const UINT8 Width = (Opcode & 1) != 0 ? FullWidth : 1;
  if (Opcode < 0x40 && (Opcode & 0x7) < 4) {
    return ArithmeticAccess(Opcode, FullWidth);
  }
  switch (Opcode) {
  case 0x80: /* group 1 with an immediate: CMP (reg 7) only reads */
  case 0x81:
  case 0x83:
    return Access(Reg == 7 ? MEMORY_ACCESS_READ : MEMORY_ACCESS_READ_WRITE, Opcode == 0x80 ? 1 : FullWidth);
  case 0x84: /* TEST m, r */
  case 0x85:
    return Access(MEMORY_ACCESS_READ, Width);
  case 0x86: /* XCHG m, r */
  case 0x87:
    return Access(MEMORY_ACCESS_READ_WRITE, Width);
  case 0x88: /* MOV m, r */
  case 0x89:
    return Access(MEMORY_ACCESS_WRITE, Width);
  case 0x8A: /* MOV r, m */
  case 0x8B:
    return Access(MEMORY_ACCESS_READ, Width);
  case 0x8F: /* POP m */
    return Reg == 0 ? Access(MEMORY_ACCESS_WRITE, FullWidth) : UNKNOWN;
  case 0xC6: /* MOV m, imm */
  case 0xC7:
    return Reg == 0 ? Access(MEMORY_ACCESS_WRITE, Width) : UNKNOWN;
  case 0xC0: /* shifts and rotates of memory */
  case 0xC1:
  case 0xD0:
  case 0xD1:
  case 0xD2:
  case 0xD3:
    return Reg == 6 ? UNKNOWN : Access(MEMORY_ACCESS_READ_WRITE, Width);
  case 0xF6: /* group 3: TEST reads, NOT and NEG write back, MUL and DIV read */
  case 0xF7:
    if (Reg == 1) {
      return UNKNOWN;
    }
    return Access(Reg == 2 || Reg == 3 ? MEMORY_ACCESS_READ_WRITE : MEMORY_ACCESS_READ, Width);
  case 0xFE: /* INC, DEC m8 */
    return Reg <= 1 ? Access(MEMORY_ACCESS_READ_WRITE, 1) : UNKNOWN;
  case 0xFF: /* INC, DEC; PUSH m reads it */
    if (Reg <= 1) {
      return Access(MEMORY_ACCESS_READ_WRITE, FullWidth);
    }
    return Reg == 6 ? Access(MEMORY_ACCESS_READ, FullWidth) : UNKNOWN;
  default:
    return UNKNOWN;
  }
}

} // namespace

MEMORY_ACCESS DecodeMemoryAccess(const UINT8 *Code) {
  return Decode(Code, FALSE);
}

MEMORY_ACCESS DecodeMemoryAccess64(const UINT8 *Code) {
  return Decode(Code, TRUE);
}
