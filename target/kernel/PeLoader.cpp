/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A small PE32 loader: the DOS stub's pointer to the PE signature, the COFF
  file header, the PE32 optional header, the section table and the base
  relocation blocks. Only what an IA-32 PEI module uses is accepted; built
  for long mode, only what an X64 one uses (PE32+, DIR64 relocations).
**/
#include "PeLoader.h"

namespace {

constexpr UINT16 DOS_MAGIC = 0x5A4D; /* "MZ" */
constexpr UINT32 DOS_LFANEW_OFFSET = 0x3C;
constexpr UINT32 PE_SIGNATURE = 0x00004550; /* "PE\0\0" */
#if defined(__x86_64__)
constexpr UINT16 MACHINE = 0x8664;
constexpr UINT16 OPTIONAL_MAGIC = 0x020B; /* PE32+ */
constexpr UINT32 LINKED_BASE_OFFSET = 24; /* eight bytes; no BaseOfData */
constexpr UINT32 DIRECTORY_COUNT_OFFSET = 108;
constexpr UINT16 REL_BASED_ADDRESS = 10; /* DIR64 */
constexpr UINT32 ADDRESS_BYTES = 8;
#else
constexpr UINT16 MACHINE = 0x014C;
constexpr UINT16 OPTIONAL_MAGIC = 0x010B;
constexpr UINT32 LINKED_BASE_OFFSET = 28;
constexpr UINT32 DIRECTORY_COUNT_OFFSET = 92;
constexpr UINT16 REL_BASED_ADDRESS = 3; /* HIGHLOW */
constexpr UINT32 ADDRESS_BYTES = 4;
#endif
constexpr UINT32 COFF_HEADER_SIZE = 20;
constexpr UINT32 SECTION_HEADER_SIZE = 40;
constexpr UINT32 BASE_RELOCATION_DIRECTORY = 5;
constexpr UINT16 REL_BASED_ABSOLUTE = 0;

/* The file is a byte array with no alignment promise: fields are assembled. */
UINT16 Get16(const UINT8 *At) {
  return static_cast<UINT16>(At[0] | (At[1] << 8));
}
UINT32 Get32(const UINT8 *At) {
  // The bytes are widened before shifting, so a top byte of 0x80 or more never lands in the sign
  // bit of an int.
  return static_cast<UINT32>(At[0]) | (static_cast<UINT32>(At[1]) << 8) | (static_cast<UINT32>(At[2]) << 16) |
         (static_cast<UINT32>(At[3]) << 24);
}
UINTN GetAddress(const UINT8 *At) {
  UINTN Value = 0;
  for (UINT32 Index = 0; Index < ADDRESS_BYTES; ++Index) {
    Value |= static_cast<UINTN>(At[Index]) << (8 * Index);
  }
  return Value;
}
void PutAddress(UINT8 *At, UINTN Value) {
  for (UINT32 Index = 0; Index < ADDRESS_BYTES; ++Index) {
    At[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

} // namespace

// Works in one pass: header checks, zero fill, headers, sections, then relocations on the copied
// image. Failures up to the alignment check leave Destination untouched; later ones can leave it
// partly filled. Image is written only on success.
const char *LoadPeImage(const UINT8 *File, UINT32 FileSize, UINT8 *Destination, UINT32 Capacity,
                        LOADED_IMAGE *Image) {
  // 0x40 bytes are enough to read the four-byte PE offset at 0x3C.
  if (FileSize < 0x40 || Get16(File) != DOS_MAGIC) {
    return "no DOS header";
  }
  const UINT32 PeOffset = Get32(File + DOS_LFANEW_OFFSET);
  if (PeOffset + 4 + COFF_HEADER_SIZE > FileSize || Get32(File + PeOffset) != PE_SIGNATURE) {
    return "no PE signature";
  }
  const UINT8 *Coff = File + PeOffset + 4;
  if (Get16(Coff) != MACHINE) {
    return "not an image of this kernel's architecture";
  }
  const UINT32 SectionCount = Get16(Coff + 2);
  const UINT32 OptionalSize = Get16(Coff + 16);
  const UINT8 *Optional = Coff + COFF_HEADER_SIZE;
  if (Get16(Optional) != OPTIONAL_MAGIC) {
    return "not the optional header of this architecture";
  }
  const UINT32 EntryRva = Get32(Optional + 16);
  const UINTN LinkedBase = GetAddress(Optional + LINKED_BASE_OFFSET);
  const UINT32 SectionAlignment = Get32(Optional + 32);
  const UINT32 SizeOfImage = Get32(Optional + 56);
  const UINT32 SizeOfHeaders = Get32(Optional + 60);
  const UINT32 Subsystem = Get16(Optional + 68);
  const UINT32 DirectoryCount = Get32(Optional + DIRECTORY_COUNT_OFFSET);
  if (SizeOfImage > Capacity || SizeOfHeaders > FileSize) {
    return "image does not fit";
  }
  // The mask works for a power of two: an alignment of 0x1000 tests the low 12 bits of the
  // address.
  if ((reinterpret_cast<UINTN>(Destination) & (SectionAlignment - 1)) != 0) {
    return "destination not aligned to the sections";
  }

  // Must come before the copies: whatever no section fills, such as uninitialized data, stays
  // zero.
  for (UINT32 Offset = 0; Offset < SizeOfImage; ++Offset) {
    Destination[Offset] = 0;
  }
  for (UINT32 Offset = 0; Offset < SizeOfHeaders; ++Offset) {
    Destination[Offset] = File[Offset];
  }

  // The section table follows the optional header, whose length comes from the COFF header because
  // the number of data directories can vary.
  const UINT8 *Section = Optional + OptionalSize;
  for (UINT32 Index = 0; Index < SectionCount; ++Index, Section += SECTION_HEADER_SIZE) {
    const UINT32 VirtualSize = Get32(Section + 8);
    const UINT32 VirtualAddress = Get32(Section + 12);
    const UINT32 RawSize = Get32(Section + 16);
    const UINT32 RawOffset = Get32(Section + 20);
    // Raw data may be padded past the virtual size or stop short of it. Raw 0x1400 with virtual
    // 0x1234 copies 0x1234 bytes; raw 0x200 with virtual 0x1000 copies 0x200 and leaves 0xE00
    // zeros.
    const UINT32 Copied = RawSize < VirtualSize ? RawSize : VirtualSize;
    if (RawOffset + Copied > FileSize || VirtualAddress + VirtualSize > SizeOfImage) {
      return "section outside the file or the image";
    }
    for (UINT32 Offset = 0; Offset < Copied; ++Offset) {
      Destination[VirtualAddress + Offset] = File[RawOffset + Offset];
    }
  }

  /* Base relocations: blocks of a page RVA, a block size and 16-bit entries
     (type in bits 15:12, offset in the page in bits 11:0). */
  const UINTN Delta = reinterpret_cast<UINTN>(Destination) - LinkedBase;
  UINT32 Applied = 0;
  // Directory 5 exists only if at least six are declared; otherwise nothing is relocated and the
  // count stays 0.
  if (DirectoryCount > BASE_RELOCATION_DIRECTORY) {
    // Entries of eight bytes follow the count field, which puts this one at 92 + 4 + 40 = 136 in
    // PE32 and 108 + 4 + 40 = 152 in PE32+.
    const UINT8 *Directory = Optional + DIRECTORY_COUNT_OFFSET + 4 + 8 * BASE_RELOCATION_DIRECTORY;
    const UINT32 RelocRva = Get32(Directory);
    const UINT32 RelocSize = Get32(Directory + 4);
    UINT32 Offset = 0;
    while (Offset + 8 <= RelocSize) {
      // The directory gives an image address, not a file offset, so the blocks are read from the
      // loaded copy and the sections must already be in place.
      const UINT8 *Block = Destination + RelocRva + Offset;
      const UINT32 PageRva = Get32(Block);
      const UINT32 BlockSize = Get32(Block + 4);
      // A size below the eight-byte block header is refused; a size of 0 would keep the loop on
      // the same block forever.
      if (BlockSize < 8 || Offset + BlockSize > RelocSize) {
        return "malformed relocation block";
      }
      for (UINT32 Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
        const UINT16 Value = Get16(Block + Entry);
        const UINT16 Type = static_cast<UINT16>(Value >> 12);
        // In page 0x1000, entry 0x3004 has type 3 and target 0x1004.
        const UINT32 Target = PageRva + (Value & 0xFFFu);
        // These entries only pad a block to a 32-bit boundary and are not counted.
        if (Type == REL_BASED_ABSOLUTE) {
          continue;
        }
        if (Type != REL_BASED_ADDRESS || Target + ADDRESS_BYTES > SizeOfImage) {
          return "unsupported relocation";
        }
        // The sum wraps on purpose when the image moves down. On IA-32, linked at 0xFFE00000 and
        // loaded at 0x00200000, Delta is 0x00400000 and a stored 0xFFE01000 becomes 0x00201000.
        PutAddress(Destination + Target, GetAddress(Destination + Target) + Delta);
        ++Applied;
      }
      Offset += BlockSize;
    }
  }

  Image->Base = reinterpret_cast<UINTN>(Destination);
  Image->SizeOfImage = SizeOfImage;
  Image->LinkedBase = LinkedBase;
  Image->EntryPoint = Image->Base + EntryRva;
  Image->Subsystem = Subsystem;
  Image->Sections = SectionCount;
  Image->Relocations = Applied;
  return NULL;
}
