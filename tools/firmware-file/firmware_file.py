#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Makes the firmware files (FFS) of the project's PEI modules, and the pieces
a firmware build takes from them.

  firmware_file.py depex [--ppi GUID]... [--true] -o X.depex
      A PEI dependency expression: PUSH each GUID, AND them, END; or TRUE END.

  firmware_file.py rebase --image X.efi --address A -o Y.efi
      The execute-in-place image moved to address A: every HIGHLOW base
      relocation gets A - ImageBase added, and ImageBase becomes A.

      A TE image is moved the same way: its ImageBase becomes the address
      its code and data are formed from when its TE header lies at A.

  firmware_file.py te --image X.efi -o X.te
      The PE32 image as a TE image: the headers in front of the section
      table give way to the TE header, everything behind stays byte for byte.

  firmware_file.py patch --image X.efi --inf X.inf --set PCD=VALUE... -o Y.efi
      The image with the values of patchable PCDs set, at the offsets the
      binary INF gives under [PatchPcd.ARCH] for the image's machine (offsets
      in the PE32 file; a TE image is patched at the same bytes), in the
      width the package's DEC declares.

  firmware_file.py inf --template X.inf.in (--image ARCH=X.efi --map ARCH=X.map)... -o X.inf
      A binary INF whose [PatchPcd] offsets, written ${offset:ARCH:SYMBOL}
      in the template, are found from that architecture's linker map: the
      file offset of SYMBOL, which must lie in read-only data and hold the
      value the line gives.

  firmware_file.py volume --size N -o X.fv FILE.ffs...
      A firmware volume of the FFS2 file system holding the files.

  firmware_file.py ffs --image X.efi|X.te --guid G --name NAME --version V
                       (--depex X.depex | --ppi GUID... | --true) -o X.ffs
      A PEIM file: PEI_DEPEX, PE32 (or TE), UI and VERSION sections, the
      image's code and data at multiples of its section alignment within the
      file, with header and data checksums and the state of a file whose
      header and data are valid.

Every output is written beside its final name and then renamed into place,
so a failed run leaves what was there before.

The formats are the PI firmware volume, its FFS file system, the file
sections and the PEI dependency expression. The module is also a library for
the tests that put files into a firmware volume (Volume, Section, make_file).
"""
import argparse
import os
import re
import struct
import tempfile
import sys
import uuid
from pathlib import Path

# ---- File types, section types, attributes and states -------------------------

FV_FILETYPE_RAW = 0x01
FV_FILETYPE_FREEFORM = 0x02
FV_FILETYPE_PEIM = 0x06
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0

SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_TE = 0x12
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FFS_HEADER_SIZE = 24
FFS_FILE_ALIGNMENT = 8
# FFS data alignment field values and the alignments they stand for.
FFS_DATA_ALIGNMENTS = {0: 1, 1: 16, 2: 128, 3: 512, 4: 1024, 5: 4096, 6: 32768, 7: 65536}

# State bits, in the sense of an erase polarity of 0; a volume whose erased
# bytes read 1 stores them inverted.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_DELETED = 0x10
FILE_VALID = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID

DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT_MASK = 0x001F0000  # log2 of the volume's alignment
FVB2_ALIGNMENT_SHIFT = 16
FV_SIGNATURE = b"_FVH"

IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
IMAGE_REL_BASED_DIR64 = 10
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_DIRECTORY_ENTRY_DEBUG = 6
IMAGE_SCN_MEM_WRITE = 0x80000000
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
TE_SIGNATURE = b"VZ"
TE_HEADER_SIZE = 40
TE_HEADER = "<2sHBBHIIQIIII"  # Signature .. ImageBase, then the relocation and debug directories


class FormatError(Exception):
    pass


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def checksum8(data):
    """The byte that makes data sum to zero."""
    return (-sum(data)) & 0xFF


def checksum16(data):
    """The word that makes data, read as little-endian words, sum to zero."""
    words = struct.unpack_from(f"<{len(data) // 2}H", data)
    return (-sum(words)) & 0xFFFF


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


# ---- Sections -------------------------------------------------------------------------

def section(section_type, payload):
    size = 4 + len(payload)
    if size >= 0xFFFFFF:
        raise FormatError("a section of 16 MB or more needs the extended header")
    return struct.pack("<I", size | section_type << 24) + bytes(payload)


def depex(ppis=(), true=False):
    if true == bool(ppis):
        raise FormatError("a dependency expression is either TRUE or a list of PPIs")
    if true:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for n, ppi in enumerate(ppis):
        out += bytes([DEPEX_PUSH]) + guid_bytes(ppi)
        if n > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def ucs2(text):
    return text.encode("utf-16-le") + b"\0\0"


def ui_section(name):
    return section(SECTION_USER_INTERFACE, ucs2(name))


def version_section(version, build_number=0):
    return section(SECTION_VERSION, struct.pack("<H", build_number) + ucs2(version))


class Section:
    """One section of a file or of an encapsulation, as it lies in the bytes."""

    def __init__(self, data, offset):
        size = int.from_bytes(data[offset:offset + 3], "little")
        self.type = data[offset + 3]
        header = 4
        if size == 0xFFFFFF:
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = 8
        if size < header or offset + size > len(data):
            raise FormatError(f"section at {offset:#x} runs past its container")
        self.offset = offset
        self.size = size
        self.header_size = header
        self.payload = bytes(data[offset + header:offset + size])


def sections(data):
    found = []
    offset = 0
    while offset + 4 <= len(data):
        s = Section(data, offset)
        found.append(s)
        offset = align_up(offset + s.size, 4)
    return found


# ---- PE32 images ---------------------------------------------------------------------------

def read_section_table(data, table, count, stripped=0):
    """(name, rva, virtual size, file offset, raw size, characteristics) of
    each section; stripped is what a TE image removed in front of the table."""
    found = []
    for n in range(count):
        entry = table + 40 * n
        name = bytes(data[entry:entry + 8]).rstrip(b"\0").decode()
        virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<IIII", data, entry + 8)
        characteristics = struct.unpack_from("<I", data, entry + 36)[0]
        found.append((name, rva, virtual_size, raw_pointer - stripped, raw_size, characteristics))
    return found


class PeImage:
    """The fields of a PE32 (IA-32) or PE32+ (X64) image that a volume builder reads and changes."""

    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise FormatError("not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise FormatError("not a PE image (no PE signature)")
        self.machine, section_count = struct.unpack_from("<HH", self.data, pe + 4)
        optional_size = struct.unpack_from("<H", self.data, pe + 20)[0]
        self.optional = pe + 24
        self.magic = struct.unpack_from("<H", self.data, self.optional)[0]
        if self.magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
            raise FormatError("not a PE32 or PE32+ image (the optional header is neither)")
        self.entry_point, self.base_of_code = struct.unpack_from("<II", self.data, self.optional + 16)
        # PE32+ has no BaseOfData: its ImageBase is eight bytes at the same offset 24.
        self.plus = self.magic == PE32_PLUS_MAGIC
        self.base_format, self.base_at = ("<Q", self.optional + 24) if self.plus else ("<I", self.optional + 28)
        self.image_base = struct.unpack_from(self.base_format, self.data, self.base_at)[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", self.data, self.optional + 32)
        self.size_of_image = struct.unpack_from("<I", self.data, self.optional + 56)[0]
        self.subsystem = struct.unpack_from("<H", self.data, self.optional + 68)[0]
        directories = self.optional + (112 if self.plus else 96)
        self.reloc_rva, self.reloc_size = struct.unpack_from(
            "<II", self.data, directories + 8 * IMAGE_DIRECTORY_ENTRY_BASERELOC)
        self.debug_rva, self.debug_size = struct.unpack_from(
            "<II", self.data, directories + 8 * IMAGE_DIRECTORY_ENTRY_DEBUG)
        self.section_table = self.optional + optional_size
        self.section_count = section_count
        self.sections = read_section_table(self.data, self.section_table, section_count)

    def offset_of(self, rva):
        for _, start, virtual_size, raw_pointer, raw_size, _ in self.sections:
            if start <= rva < start + max(virtual_size, raw_size):
                if rva - start >= raw_size:
                    raise FormatError(f"RVA {rva:#x} has no bytes in the file")
                return raw_pointer + rva - start
        raise FormatError(f"RVA {rva:#x} lies in no section")

    def section_at_offset(self, offset):
        """The section whose file bytes hold offset, or None."""
        for section in self.sections:
            if section[3] <= offset < section[3] + section[4]:
                return section
        return None

    def relocations(self):
        """(type, rva) of every base relocation."""
        found = []
        if self.reloc_size == 0:
            return found
        offset = self.offset_of(self.reloc_rva)
        end = offset + self.reloc_size
        while offset < end:
            page, block_size = struct.unpack_from("<II", self.data, offset)
            if block_size < 8 or offset + block_size > end:
                raise FormatError(f"base relocation block at {offset:#x} has size {block_size}")
            for n in range((block_size - 8) // 2):
                entry = struct.unpack_from("<H", self.data, offset + 8 + 2 * n)[0]
                found.append((entry >> 12, page + (entry & 0xFFF)))
            offset += block_size
        return found

    def rebased(self, address):
        if address % max(self.section_alignment, 1):
            raise FormatError(f"address {address:#x} is not a multiple of the section alignment "
                              f"{self.section_alignment:#x}")
        out = PeImage(self.data)
        apply_relocations(self, out.data, address)
        struct.pack_into(self.base_format, out.data, self.base_at, address)
        out.image_base = address
        return out

    def te(self):
        """The TE image of this PE32 image (see TeImage)."""
        stripped = self.section_table
        if stripped < TE_HEADER_SIZE or stripped > 0xFFFF or self.section_count > 0xFF:
            raise FormatError("the image's headers do not fit a TE header")
        if self.subsystem > 0xFF:
            raise FormatError(f"subsystem {self.subsystem} does not fit a TE header")
        header = struct.pack(TE_HEADER, TE_SIGNATURE, self.machine, self.section_count, self.subsystem,
                             stripped, self.entry_point, self.base_of_code, self.image_base,
                             self.reloc_rva, self.reloc_size, self.debug_rva, self.debug_size)
        return TeImage(header + bytes(self.data[stripped:]))


def apply_relocations(image, data, address):
    """Adds address - ImageBase at every HIGHLOW (and, in a PE32+ image,
    DIR64) relocation of image, in data."""
    delta = address - image.image_base
    for kind, rva in image.relocations():
        if kind == IMAGE_REL_BASED_ABSOLUTE:
            continue
        at = image.offset_of(rva)
        if kind == IMAGE_REL_BASED_HIGHLOW:
            value = struct.unpack_from("<I", data, at)[0]
            struct.pack_into("<I", data, at, (value + delta) & 0xFFFFFFFF)
        elif kind == IMAGE_REL_BASED_DIR64 and image.plus:
            value = struct.unpack_from("<Q", data, at)[0]
            struct.pack_into("<Q", data, at, (value + delta) & 0xFFFFFFFFFFFFFFFF)
        else:
            raise FormatError(f"relocation type {kind} at RVA {rva:#x} is not "
                              f"{'DIR64' if image.plus else 'HIGHLOW'}")


class TeImage:
    """A TE image: a TE header, then the PE32 image's section table and
    everything behind it. Its bytes for RVA r lie at r - stripped + 40,
    where stripped is the size of the PE32 headers the TE header replaced,
    so its code and data are formed from ImageBase when the TE header lies
    at ImageBase + stripped - 40."""

    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != TE_SIGNATURE:
            raise FormatError("not a TE image (no VZ signature)")
        (_, self.machine, self.section_count, self.subsystem, self.stripped, self.entry_point,
         self.base_of_code, self.image_base, self.reloc_rva, self.reloc_size, self.debug_rva,
         self.debug_size) = struct.unpack_from(TE_HEADER, self.data)
        self.plus = self.machine == 0x8664  # the relocations an X64 TE image carries are DIR64
        self.base_at, self.base_format = 16, "<Q"
        self.sections = read_section_table(self.data, TE_HEADER_SIZE, self.section_count,
                                           self.stripped - TE_HEADER_SIZE)
        alignments = [s[1] & -s[1] for s in self.sections if s[1]]
        self.section_alignment = min(alignments) if alignments else 1

    @property
    def lead(self):
        """How far the image's RVA 0 lies behind its first byte."""
        return TE_HEADER_SIZE - self.stripped

    offset_of = PeImage.offset_of
    relocations = PeImage.relocations
    section_at_offset = PeImage.section_at_offset

    def rebased(self, address):
        """Moved so that it runs with its TE header at address."""
        base = address + self.lead
        if base % max(self.section_alignment, 1):
            raise FormatError(f"a TE header at {address:#x} puts the image's base at {base:#x}, not a "
                              f"multiple of the section alignment {self.section_alignment:#x}")
        out = TeImage(self.data)
        apply_relocations(self, out.data, base)
        struct.pack_into("<Q", out.data, 16, base)
        out.image_base = base
        return out


def load_image(data):
    """The PE32 or TE image in data."""
    return TeImage(data) if bytes(data[:2]) == TE_SIGNATURE else PeImage(data)


# ---- Files --------------------------------------------------------------------------------

def file_header(name, file_type, attributes, size):
    if size >= 0x1000000:
        raise FormatError("files of 16 MB or more are not made here")
    header = bytearray(guid_bytes(name) + struct.pack("<BBBB", 0, 0, file_type, attributes) +
                       size.to_bytes(3, "little") + b"\0")
    # The header checksum is taken with the state and the data checksum at 0.
    header[16] = checksum8(header)
    return header


def make_file(name, file_type, body, data_alignment=1, checksum=True, erase_polarity=True):
    """A complete file: header, checksums and the valid state. Without
    checksum the data checksum is the fixed value the format gives."""
    code = next((c for c, a in FFS_DATA_ALIGNMENTS.items() if a == data_alignment), None)
    if code is None:
        raise FormatError(f"no FFS data alignment of {data_alignment}")
    attributes = (FFS_ATTRIB_CHECKSUM if checksum else 0) | code << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT
    header = file_header(name, file_type, attributes, FFS_HEADER_SIZE + len(body))
    header[17] = checksum8(body) if checksum else FFS_FIXED_CHECKSUM
    header[23] = (~FILE_VALID & 0xFF) if erase_polarity else FILE_VALID
    return bytes(header) + bytes(body)


def pad_section(length):
    """A RAW section of exactly length bytes (at least its 4-byte header)."""
    if length < 4:
        raise FormatError("a pad section needs at least 4 bytes")
    return section(SECTION_RAW, b"\0" * (length - 4))


FILE_DATA_ALIGNMENT = 128  # the least alignment the PEIM files ask of their data


def peim_file(name, image, depex_bytes, ui_name, version, room_after_image=0):
    """A PEIM file whose PE32 (or TE) image has its code and data at
    multiples of its section alignment in the volume: the file's data is
    aligned to that (at least FILE_DATA_ALIGNMENT) and a pad section in front
    of the image makes up the rest, as a firmware build lays out a PEIM.
    room_after_image bytes of RAW section follow the image inside the file."""
    pe = load_image(image)
    te = isinstance(pe, TeImage)
    lead = pe.lead if te else 0
    alignment = max(pe.section_alignment, 4)
    data_alignment = next((a for a in sorted(FFS_DATA_ALIGNMENTS.values())
                           if a >= max(alignment, FILE_DATA_ALIGNMENT) and a % alignment == 0), None)
    if data_alignment is None:
        raise FormatError(f"no file data alignment for an image section alignment of {alignment:#x}")
    body = bytearray(section(SECTION_PEI_DEPEX, depex_bytes))
    body += b"\0" * (align_up(len(body), 4) - len(body))
    gap = (-(len(body) + 4 + lead)) % alignment
    if gap:
        body += pad_section(gap if gap >= 4 else gap + alignment)
    body += section(SECTION_TE if te else SECTION_PE32, image)
    body += b"\0" * (align_up(len(body), 4) - len(body))
    if room_after_image:
        body += pad_section(align_up(max(room_after_image, 4), 4))
    body += ui_section(ui_name)
    body += b"\0" * (align_up(len(body), 4) - len(body))
    body += version_section(version)
    return make_file(name, FV_FILETYPE_PEIM, bytes(body), data_alignment)


def image_offset_in_file(ffs):
    """Offset of the PE32 or TE image from the start of the file."""
    for s in sections(ffs[FFS_HEADER_SIZE:]):
        if s.type in (SECTION_PE32, SECTION_TE):
            return FFS_HEADER_SIZE + s.offset + s.header_size
    raise FormatError("the file has no PE32 or TE section")


PAD_FILE_NAME = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"  # a pad file's name means nothing


class FileEntry:
    def __init__(self, data, offset, erase_polarity):
        self.offset = offset
        self.name = guid_text(data[offset:offset + 16])
        self.header_checksum, self.data_checksum, self.type, self.attributes = data[offset + 16:offset + 20]
        self.size = int.from_bytes(data[offset + 20:offset + 23], "little")
        header_size = FFS_HEADER_SIZE
        if self.attributes & FFS_ATTRIB_LARGE_FILE:
            self.size = struct.unpack_from("<Q", data, offset + 24)[0]
            header_size = 32
        self.header_size = header_size
        state = data[offset + 23]
        self.state = (~state & 0xFF) if erase_polarity else state
        self.body = bytes(data[offset + header_size:offset + self.size])

    @property
    def valid(self):
        highest = 1 << (self.state.bit_length() - 1) if self.state else 0
        return highest == FILE_DATA_VALID


class Volume:
    """A firmware volume with the FFS file system, changed in place."""

    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[40:44] != FV_SIGNATURE:
            raise FormatError("no firmware volume header")
        self.length = struct.unpack_from("<Q", self.data, 32)[0]
        self.attributes = struct.unpack_from("<I", self.data, 44)[0]
        self.header_length, _, self.ext_header_offset = struct.unpack_from("<HHH", self.data, 48)
        if self.length != len(self.data):
            raise FormatError(f"volume length {self.length:#x} and its bytes {len(self.data):#x} differ")
        if checksum16(self.data[:self.header_length]) != 0:
            raise FormatError("volume header checksum is wrong")
        self.erase_polarity = bool(self.attributes & FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.erase_polarity else 0x00
        first = self.header_length
        if self.ext_header_offset:
            ext_size = struct.unpack_from("<I", self.data, self.ext_header_offset + 16)[0]
            first = self.ext_header_offset + ext_size
        self.first_file = align_up(first, FFS_FILE_ALIGNMENT)

    def files(self):
        found = []
        offset = self.first_file
        while offset + FFS_HEADER_SIZE <= self.length:
            if all(b == self.erased for b in self.data[offset:offset + FFS_HEADER_SIZE]):
                break
            entry = FileEntry(self.data, offset, self.erase_polarity)
            if entry.size < FFS_HEADER_SIZE or offset + entry.size > self.length:
                raise FormatError(f"file at {offset:#x} has size {entry.size:#x}")
            found.append(entry)
            offset = align_up(offset + entry.size, FFS_FILE_ALIGNMENT)
        return found

    def free_offset(self):
        files = self.files()
        if not files:
            return self.first_file
        last = files[-1]
        return align_up(last.offset + last.size, FFS_FILE_ALIGNMENT)

    def find(self, name):
        return next((f for f in self.files() if f.name == name.upper() and f.valid), None)

    def placement(self, ffs):
        """Where add() puts ffs: (offset of the file, size of the pad file in front, or 0)."""
        code = (ffs[19] >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 0x7
        alignment = FFS_DATA_ALIGNMENTS[code]
        offset = self.free_offset()
        data_at = align_up(offset + FFS_HEADER_SIZE, alignment)
        if data_at - FFS_HEADER_SIZE == offset:
            return offset, 0
        # A pad file fills the gap; it needs room for its own header.
        while data_at - FFS_HEADER_SIZE - offset < FFS_HEADER_SIZE:
            data_at += alignment
        return data_at - FFS_HEADER_SIZE, data_at - FFS_HEADER_SIZE - offset

    def add(self, ffs):
        """Appends a file in the free space, behind a pad file when its data
        alignment asks for one. Returns the offset of the file."""
        offset, pad_size = self.placement(ffs)
        if offset + len(ffs) > self.length:
            raise FormatError(f"the volume has no room for {len(ffs)} more bytes at {offset:#x}")
        # The volume's alignment is that of its most aligned file, as a volume builder sets it.
        alignment = FFS_DATA_ALIGNMENTS[(ffs[19] >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 0x7]
        if alignment > 1 << ((self.attributes & FVB2_ALIGNMENT_MASK) >> FVB2_ALIGNMENT_SHIFT):
            self.attributes = (self.attributes & ~FVB2_ALIGNMENT_MASK) | \
                (alignment.bit_length() - 1) << FVB2_ALIGNMENT_SHIFT
            struct.pack_into("<I", self.data, 44, self.attributes)
            struct.pack_into("<H", self.data, 50, 0)
            struct.pack_into("<H", self.data, 50, checksum16(self.data[:self.header_length]))
        if pad_size:
            pad = make_file(PAD_FILE_NAME, FV_FILETYPE_FFS_PAD,
                            bytes([self.erased]) * (pad_size - FFS_HEADER_SIZE), checksum=False,
                            erase_polarity=self.erase_polarity)
            self._place(offset - pad_size, pad)
        self._place(offset, ffs)
        return offset

    def _place(self, offset, ffs):
        end = offset + len(ffs)
        if end > self.length:
            raise FormatError(f"the volume has no room for {len(ffs)} more bytes at {offset:#x}")
        if self.data.count(self.erased, offset, end) != end - offset:
            raise FormatError(f"bytes at {offset:#x} are not free")
        self.data[offset:end] = ffs

    def replace_with_pad(self, name):
        """Turns a file into a pad file of the same size: its name is gone
        from the volume, and the files behind it stay where they are."""
        entry = self.find(name)
        if entry is None:
            raise FormatError(f"no valid file {name}")
        if entry.header_size != FFS_HEADER_SIZE:
            raise FormatError(f"{name} has a large-file header")
        pad = make_file(PAD_FILE_NAME, FV_FILETYPE_FFS_PAD, bytes([self.erased]) * (entry.size - FFS_HEADER_SIZE),
                        checksum=False, erase_polarity=self.erase_polarity)
        self.data[entry.offset:entry.offset + entry.size] = pad

    def replace_file_at(self, offset, ffs, old_size):
        """Puts ffs where a file of old_size lay, the rest of its room erased."""
        room = max(old_size, len(ffs))
        if offset + room > self.length:
            raise FormatError("the new file runs past the volume")
        self.data[offset:offset + old_size] = bytes([self.erased]) * old_size
        self._place(offset, ffs)


FIRMWARE_FILE_SYSTEM2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FV_ATTRIBUTES = 0x0007FEFF  # OVMF's volume attributes (erase polarity 1), files aligned up to 128 bytes
FV_HEADER_LENGTH = 0x48       # the header with a block map of one entry and its terminator


def make_volume(files, length, block_size=0x1000):
    """An empty volume of the FFS2 file system (erased bytes 0xFF) with files added in order."""
    if length % block_size:
        raise FormatError("a volume is a whole number of blocks")
    header = bytearray(16) + guid_bytes(FIRMWARE_FILE_SYSTEM2_GUID)
    header += struct.pack("<Q", length) + FV_SIGNATURE + struct.pack("<IHHHBB", FV_ATTRIBUTES, FV_HEADER_LENGTH,
                                                                        0, 0, 0, 2)
    header += struct.pack("<IIII", length // block_size, block_size, 0, 0)
    struct.pack_into("<H", header, 50, checksum16(header))
    volume = Volume(bytes(header) + b"\xff" * (length - len(header)))
    for ffs in files:
        volume.add(ffs)
    return volume


# ---- Patchable PCDs ----------------------------------------------------------------------

PCD_WIDTHS = {"UINT8": 1, "UINT16": 2, "UINT32": 4, "UINT64": 8, "BOOLEAN": 1}


def inf_sections(text):
    """{section name: [entry lines]} of an INF or DEC, comments dropped."""
    found = {}
    names = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            names = [n.strip() for n in line.strip("[]").split(",")]
            for n in names:
                found.setdefault(n, [])
            continue
        for n in names:
            found[n].append(line)
    return found


MACHINE_ARCHITECTURES = {0x014C: "IA32", 0x8664: "X64"}


def patch_pcds(inf_path, arch):
    """{token space.name: (value, offset)} of the INF's [PatchPcd] entries
    for the architecture arch ([PatchPcd] and [PatchPcd.arch])."""
    entries = {}
    for name, lines in inf_sections(Path(inf_path).read_text()).items():
        parts = name.lower().split(".")
        if parts[0] != "patchpcd" or (len(parts) > 1 and parts[1] not in (arch.lower(), "common")):
            continue
        for line in lines:
            fields = [f.strip() for f in line.split("|")]
            if len(fields) != 3:
                raise FormatError(f"{inf_path}: [PatchPcd] entry {line!r} is not Name|Value|Offset")
            entries[fields[0]] = (int(fields[1], 0), int(fields[2], 0))
    return entries


def pcd_width(inf_path, pcd, inf_text=None):
    """The width of pcd as the DEC of a package in the INF's [Packages]
    declares it, the packages found in the folders above inf_path."""
    inf = Path(inf_path).resolve()
    text = inf.read_text() if inf_text is None else inf_text
    for package in inf_sections(text).get("Packages", []):
        for folder in inf.parents:
            dec = folder / package
            if dec.is_file():
                break
        else:
            continue
        for name, lines in inf_sections(dec.read_text()).items():
            if not name.lower().startswith("pcds"):
                continue
            for line in lines:
                fields = [f.strip() for f in line.split("|")]
                if fields[0] == pcd and len(fields) == 4 and fields[2] in PCD_WIDTHS:
                    return PCD_WIDTHS[fields[2]]
    raise FormatError(f"no package of {inf_path} declares {pcd} with a fixed-width type")


def patched_image(image, inf_path, settings):
    """The image with each NAME=VALUE of settings written at the INF's offset."""
    out = load_image(image)
    arch = MACHINE_ARCHITECTURES.get(out.machine)
    if arch is None:
        raise FormatError(f"no INF architecture for machine {out.machine:#x}")
    entries = patch_pcds(inf_path, arch)
    # The INF gives offsets in the PE32 file; a TE image holds the same bytes stripped - 40 earlier.
    shift = -out.lead if isinstance(out, TeImage) else 0
    for setting in settings:
        pcd, sep, text = setting.partition("=")
        matches = [n for n in entries if n == pcd or n.split(".", 1)[-1] == pcd]
        if not sep or len(matches) != 1:
            raise FormatError(f"{setting!r}: not NAME=VALUE of one [PatchPcd] entry of {inf_path} "
                              f"({', '.join(entries) or 'none'})")
        width = pcd_width(inf_path, matches[0])
        value = int(text, 0)
        if not 0 <= value < 1 << (8 * width):
            raise FormatError(f"{setting!r}: the value does not fit {width} bytes")
        offset = entries[matches[0]][1] - shift
        check_patch_site(out, offset, width, matches[0])
        out.data[offset:offset + width] = value.to_bytes(width, "little")
    return out


def check_patch_site(image, offset, width, what):
    section = image.section_at_offset(offset)
    if section is None or offset + width > section[3] + section[4]:
        raise FormatError(f"{what}: offset {offset:#x} lies in no section's bytes")
    if section[5] & IMAGE_SCN_MEM_WRITE:
        raise FormatError(f"{what}: offset {offset:#x} lies in the writable section {section[0]}")


def map_symbol_rva(map_path, symbol, image_base):
    """RVA of a public symbol in a linker map (an IA-32 C name may carry its underscore)."""
    for m in re.finditer(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{8,16})\s",
                         Path(map_path).read_text(), re.M):
        if m.group(1) in (symbol, "_" + symbol):
            return int(m.group(2), 16) - image_base
    raise FormatError(f"{map_path}: no symbol {symbol}")


def filled_inf(template, images, maps, inf_path):
    """The template of the INF at inf_path with each ${offset:ARCH:SYMBOL}
    of a [PatchPcd] line replaced by the symbol's offset in that
    architecture's image file (images and maps: {ARCH: path}), checked to lie
    in read-only data and to hold the line's value."""
    out = []
    for line in template.splitlines(keepends=True):
        m = re.search(r"\$\{offset:(\w+):(\w+)\}", line)
        if m:
            arch, symbol = m.groups()
            if arch not in images or arch not in maps:
                raise FormatError(f"{symbol}: no image and map of {arch} given")
            image = PeImage(Path(images[arch]).read_bytes())
            fields = [f.strip() for f in line.split("#", 1)[0].split("|")]
            value = int(fields[1], 0)
            offset = image.offset_of(map_symbol_rva(maps[arch], symbol, image.image_base))
            width = pcd_width(inf_path, fields[0], template)
            check_patch_site(image, offset, width, symbol)
            held = int.from_bytes(image.data[offset:offset + width], "little")
            if held != value:
                raise FormatError(f"{symbol} at {offset:#x} holds {held:#x}, the INF says {value:#x}")
            line = line[:m.start()] + f"0x{offset:08X}" + line[m.end():]
        out.append(line)
    return "".join(out)


def by_architecture(pairs):
    """{ARCH: path} of ARCH=path arguments."""
    found = {}
    for pair in pairs:
        arch, sep, path = pair.partition("=")
        if not sep:
            raise FormatError(f"{pair!r} is not ARCH=path")
        found[arch] = path
    return found


# ---- Command line ---------------------------------------------------------------------------

def write_beside(path, data):
    """Writes data to path through a file beside it, renamed into place."""
    path = Path(path)
    # The mode a new file gets, or the one of the file replaced.
    umask = os.umask(0)
    os.umask(umask)
    mode = path.stat().st_mode & 0o7777 if path.exists() else 0o666 & ~umask
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def command_depex(args):
    write_beside(args.output, depex(args.ppi, args.true))


def command_rebase(args):
    write_beside(args.output, load_image(Path(args.image).read_bytes()).rebased(int(args.address, 0)).data)


def command_te(args):
    write_beside(args.output, PeImage(Path(args.image).read_bytes()).te().data)


def command_patch(args):
    write_beside(args.output, patched_image(Path(args.image).read_bytes(), args.inf, args.set).data)


def command_inf(args):
    write_beside(args.output, filled_inf(Path(args.template).read_text(), by_architecture(args.image),
                                             by_architecture(args.map), args.output).encode())


def command_ffs(args):
    if args.depex:
        expression = Path(args.depex).read_bytes()
    else:
        expression = depex(args.ppi, args.true)
    image = Path(args.image).read_bytes()
    write_beside(args.output, peim_file(args.guid, image, expression, args.name, args.version))


def command_volume(args):
    files = [Path(f).read_bytes() for f in args.files]
    write_beside(args.output, make_volume(files, int(args.size, 0)).data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("depex")
    d.add_argument("--ppi", action="append", default=[])
    d.add_argument("--true", action="store_true")
    d.add_argument("-o", "--output", required=True)
    r = sub.add_parser("rebase")
    r.add_argument("--image", required=True)
    r.add_argument("--address", required=True)
    r.add_argument("-o", "--output", required=True)
    t = sub.add_parser("te")
    t.add_argument("--image", required=True)
    t.add_argument("-o", "--output", required=True)
    p = sub.add_parser("patch")
    p.add_argument("--image", required=True)
    p.add_argument("--inf", required=True)
    p.add_argument("--set", action="append", required=True, metavar="PCD=VALUE")
    p.add_argument("-o", "--output", required=True)
    i = sub.add_parser("inf")
    i.add_argument("--template", required=True)
    i.add_argument("--image", action="append", default=[], metavar="ARCH=X.efi")
    i.add_argument("--map", action="append", default=[], metavar="ARCH=X.map")
    i.add_argument("-o", "--output", required=True)
    f = sub.add_parser("ffs")
    f.add_argument("--image", required=True)
    f.add_argument("--guid", required=True)
    f.add_argument("--name", required=True)
    f.add_argument("--version", required=True)
    f.add_argument("--depex")
    f.add_argument("--ppi", action="append", default=[])
    f.add_argument("--true", action="store_true")
    f.add_argument("-o", "--output", required=True)
    v = sub.add_parser("volume")
    v.add_argument("--size", default="0x10000")
    v.add_argument("-o", "--output", required=True)
    v.add_argument("files", nargs="+")
    args = parser.parse_args()
    try:
        {"depex": command_depex, "rebase": command_rebase, "te": command_te, "patch": command_patch,
         "inf": command_inf, "ffs": command_ffs, "volume": command_volume}[args.command](args)
    except (FormatError, ValueError, OSError) as error:
        print(f"firmware_file.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
