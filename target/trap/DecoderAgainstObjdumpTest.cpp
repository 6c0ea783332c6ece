/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The trap's instruction decoder against a disassembler nobody here wrote:
   every instruction of the module's image that touches memory, as
   llvm-objdump reads it, must decode to the width and direction its AT&T
   form says. An image that starts using an instruction the decoder does not
   know fails here before it fails on a trapped page. The X64 image is read
   the same way through the long-mode decoder, which must refuse every
   eight-byte operand (the trap never serves one) and decode the rest. */
#include "InstructionDecoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Instruction {
  std::string text; /* the disassembler's line */
  std::vector<std::uint8_t> bytes;
  std::string mnemonic;
  std::vector<std::string> operands;
};

std::string Run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  std::array<char, 4096> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
    output += buffer.data();
  }
  return output;
}

/* Operands split at the commas outside parentheses. */
std::vector<std::string> SplitOperands(const std::string &text) {
  std::vector<std::string> operands;
  std::string current;
  int depth = 0;
  for (char c : text) {
    if (c == '#') {
      break; /* the disassembler's comment */
    }
    depth += c == '(' ? 1 : (c == ')' ? -1 : 0);
    if (c == ',' && depth == 0) {
      operands.push_back(current);
      current.clear();
    } else if (c != ' ') {
      current += c;
    }
  }
  if (!current.empty()) {
    operands.push_back(current);
  }
  return operands;
}

std::vector<Instruction> MemoryInstructions(const std::string &image) {
  const std::string listing = Run(std::string(ENGINE_OBJDUMP) + " -d " + image);
  /* The byte column ends in a blank or, for the longest instructions, a tab. */
  const std::regex line(R"(^\s*[0-9a-f]+:\s+((?:[0-9a-f]{2} )*[0-9a-f]{2})\s+(\S+)\s*(.*)$)");
  std::vector<Instruction> found;
  std::istringstream lines(listing);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line) || match[3].str().find('(') == std::string::npos) {
      continue;
    }
    Instruction instruction{text, {}, match[2].str(), SplitOperands(match[3].str())};
    std::istringstream bytes(match[1].str());
    for (std::string pair; bytes >> pair;) {
      instruction.bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    /* No data access: address arithmetic, and control transfers through
       pointers, which never point into register pages. */
    const std::string &m = instruction.mnemonic;
    if (m.starts_with("lea") || m.starts_with("call") || m.starts_with("jmp") || m.starts_with("nop")) {
      continue;
    }
    found.push_back(instruction);
  }
  return found;
}

struct Expected {
  MEMORY_ACCESS_KIND kind;
  std::uint8_t width;
};

/* What the AT&T form says: the operand size from the suffix (or the source
   size of a widening move), the direction from the operation and where the
   memory operand stands (AT&T puts the destination last). */
std::optional<Expected> ExpectedAccess(const Instruction &instruction, bool longMode) {
  const std::string &m = instruction.mnemonic;
  const bool memoryIsDestination = instruction.operands.back().find('(') != std::string::npos;
  std::uint8_t width;
  if (m.starts_with("movzb") || m.starts_with("movsb")) {
    width = 1;
  } else if (m.starts_with("movzw") || m.starts_with("movsw")) {
    width = 2;
  } else {
    switch (m.back()) {
    case 'b':
      width = 1;
      break;
    case 'w':
      width = 2;
      break;
    case 'l':
      width = 4;
      break;
    case 'q':
      if (longMode) {
        return Expected{MEMORY_ACCESS_NONE, 0};
      }
      return std::nullopt;
    default:
      return std::nullopt;
    }
  }
  const std::string op = m.substr(0, m.size() - 1);
  if (op == "mov" || m.starts_with("movz") || m.starts_with("movs")) {
    return Expected{memoryIsDestination ? MEMORY_ACCESS_WRITE : MEMORY_ACCESS_READ, width};
  }
  if (op == "cmp" || op == "test" || op == "push" || op == "imul") {
    return Expected{MEMORY_ACCESS_READ, width};
  }
  if (op == "pop") {
    return Expected{MEMORY_ACCESS_WRITE, width};
  }
  if (op == "add" || op == "or" || op == "adc" || op == "sbb" || op == "and" || op == "sub" || op == "xor" ||
      op == "inc" || op == "dec" || op == "neg" || op == "not" || op == "shl" || op == "shr" || op == "sar" ||
      op == "rol" || op == "ror" || op == "xchg") {
    return Expected{memoryIsDestination ? MEMORY_ACCESS_READ_WRITE : MEMORY_ACCESS_READ, width};
  }
  return std::nullopt;
}

void CheckEveryMemoryInstruction(const char *image, bool longMode) {
  const auto instructions = MemoryInstructions(image);
  ASSERT_GT(instructions.size(), 50u) << "the listing was not read";
  std::size_t decoded = 0;
  for (const Instruction &instruction : instructions) {
    std::array<std::uint8_t, DECODER_MAX_BYTES> code{};
    std::copy(instruction.bytes.begin(), instruction.bytes.end(), code.begin());
    const MEMORY_ACCESS access =
        longMode ? DecodeMemoryAccess64(code.data()) : DecodeMemoryAccess(code.data());
    const auto expected = ExpectedAccess(instruction, longMode);
    ASSERT_TRUE(expected) << "no expectation for this form, decide what the trap does with it: "
                          << instruction.text;
    EXPECT_EQ(access.Kind, expected->kind) << instruction.text;
    if (expected->kind != MEMORY_ACCESS_NONE) {
      EXPECT_EQ(access.Width, expected->width) << instruction.text;
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 50u) << "few instructions decoded";
}

TEST(DecoderAgainstObjdump, EveryMemoryInstructionOfTheModuleImage) {
  CheckEveryMemoryInstruction(ENGINE_IMAGE_PATH, false);
}

TEST(DecoderAgainstObjdump, EveryMemoryInstructionOfTheX64ModuleImage) {
  CheckEveryMemoryInstruction(ENGINE_X64_IMAGE_PATH, true);
}

/* Forms the compiler may emit elsewhere, and ones the trap must refuse. */
TEST(DecoderAgainstObjdump, PrefixesAndRefusedForms) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    MEMORY_ACCESS_KIND kind;
    std::uint8_t width;
  };
  const std::vector<Case> cases = {
      {"movw %ax,(%ecx)", {0x66, 0x89, 0x01}, MEMORY_ACCESS_WRITE, 2},
      {"orw $1,(%ecx)", {0x66, 0x83, 0x09, 0x01}, MEMORY_ACCESS_READ_WRITE, 2},
      {"movl %fs:(%eax),%eax", {0x64, 0x8B, 0x00}, MEMORY_ACCESS_READ, 4},
      {"movl 0xfedb0004,%eax", {0xA1, 0x04, 0x00, 0xDB, 0xFE}, MEMORY_ACCESS_READ, 4},
      {"movb %al,0xfedb0004", {0xA2, 0x04, 0x00, 0xDB, 0xFE}, MEMORY_ACCESS_WRITE, 1},
      {"xchgl %eax,(%ecx)", {0x87, 0x01}, MEMORY_ACCESS_READ_WRITE, 4},
      {"btl $3,(%ecx)", {0x0F, 0xBA, 0x21, 0x03}, MEMORY_ACCESS_READ, 4},
      {"movsl", {0xA5}, MEMORY_ACCESS_NONE, 0},
      {"rep stosl", {0xF3, 0xAB}, MEMORY_ACCESS_NONE, 0},
      {"movl %eax,%ecx (no memory)", {0x89, 0xC1}, MEMORY_ACCESS_NONE, 0},
      {"call *(%eax)", {0xFF, 0x10}, MEMORY_ACCESS_NONE, 0},
  };
  for (const Case &c : cases) {
    std::array<std::uint8_t, DECODER_MAX_BYTES> code{};
    std::copy(c.bytes.begin(), c.bytes.end(), code.begin());
    const MEMORY_ACCESS access = DecodeMemoryAccess(code.data());
    EXPECT_EQ(access.Kind, c.kind) << c.name;
    if (c.kind != MEMORY_ACCESS_NONE) {
      EXPECT_EQ(access.Width, c.width) << c.name;
    }
  }
}

/* Long mode: REX before the opcode, the eight-byte forms refused, and what
   0x40 to 0x4F mean outside it. */
TEST(DecoderAgainstObjdump, LongModeForms) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    MEMORY_ACCESS_KIND kind64;
    std::uint8_t width;
    MEMORY_ACCESS_KIND kind32;
  };
  const std::vector<Case> cases = {
      {"movl (%r8),%eax", {0x41, 0x8B, 0x00}, MEMORY_ACCESS_READ, 4, MEMORY_ACCESS_NONE},
      {"movl %r9d,(%rcx)", {0x44, 0x89, 0x09}, MEMORY_ACCESS_WRITE, 4, MEMORY_ACCESS_NONE},
      {"movw %r8w,(%rax)", {0x66, 0x44, 0x89, 0x00}, MEMORY_ACCESS_WRITE, 2, MEMORY_ACCESS_NONE},
      {"orl $1,(%r10)", {0x41, 0x83, 0x0A, 0x01}, MEMORY_ACCESS_READ_WRITE, 4, MEMORY_ACCESS_NONE},
      {"movzbl (%r11),%eax", {0x41, 0x0F, 0xB6, 0x03}, MEMORY_ACCESS_READ, 1, MEMORY_ACCESS_NONE},
      {"movl (%rax),%eax", {0x8B, 0x00}, MEMORY_ACCESS_READ, 4, MEMORY_ACCESS_READ},
      {"movq (%rax),%rax", {0x48, 0x8B, 0x00}, MEMORY_ACCESS_NONE, 0, MEMORY_ACCESS_NONE},
      {"pushq (%rax)", {0xFF, 0x30}, MEMORY_ACCESS_NONE, 0, MEMORY_ACCESS_READ},
      {"popq (%rax)", {0x8F, 0x00}, MEMORY_ACCESS_NONE, 0, MEMORY_ACCESS_WRITE},
  };
  for (const Case &c : cases) {
    std::array<std::uint8_t, DECODER_MAX_BYTES> code{};
    std::copy(c.bytes.begin(), c.bytes.end(), code.begin());
    const MEMORY_ACCESS access = DecodeMemoryAccess64(code.data());
    EXPECT_EQ(access.Kind, c.kind64) << c.name;
    if (c.kind64 != MEMORY_ACCESS_NONE) {
      EXPECT_EQ(access.Width, c.width) << c.name;
    }
    /* The same bytes in a 32-bit segment, where 0x40 to 0x4F are inc and dec
       of a register, never a prefix, and push and pop move four bytes. */
    EXPECT_EQ(DecodeMemoryAccess(code.data()).Kind, c.kind32) << c.name << " in a 32-bit segment";
  }
}

} // namespace
