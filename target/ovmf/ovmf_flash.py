# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts PEIMs into OVMF's flash image and a "Setup" variable into its
variable store, as a platform build would have put them there.

OVMF's CODE file holds a main volume whose one file is an LZMA-compressed
GUID-defined section; inside it lie the PEI volume and the DXE volume. SEC
unpacks the PEI volume into RAM and checks its size against a fixed value,
so files go into the PEI volume's free space and the volume keeps its size.
The PEIMs of that volume are linked to the address where SEC puts them;
each PEIM added here is rebased the same way, so it can run in place before
memory (from the apriori list) as well as shadowed after.
"""
import copy
import lzma
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "firmware-file"))
import firmware_file as ff  # noqa: E402

MAIN_VOLUME_LENGTH = 0x348000
LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
PEI_VOLUME_NAME = "6938079B-B503-4E3D-9D24-B28337A25806"
PEI_CORE_FILE = "52C05B14-0B98-496C-BC3B-04B50211D680"
APRIORI_FILE = "1B45CC0A-156A-428A-AF62-49864DA0E6E6"
GUID_DEFINED_HEADER = 4 + 16 + 2 + 2  # common header, SectionDefinitionGuid, DataOffset, Attributes
LZMA_ALONE_SIZE_OFFSET = 5            # 5 property bytes, then the 8-byte uncompressed size

AUTHENTICATED_VARIABLE_GUID = "AAF32C78-947B-439A-A180-2E144EC37792"
VARIABLE_START_ID = 0x55AA
VAR_ADDED = 0x3F
VARIABLE_ATTRIBUTES = 0x7  # non-volatile, boot-service and runtime access
AUTHENTICATED_VARIABLE_HEADER = "<HBBIQ16sIII16s"


class FlashError(Exception):
    pass


def volume_name(volume):
    if not volume.ext_header_offset:
        return None
    return ff.guid_text(volume.data[volume.ext_header_offset:volume.ext_header_offset + 16])


def pe32_of(entry):
    for s in ff.sections(entry.body):
        if s.type == ff.SECTION_PE32:
            return s, entry.offset + entry.header_size + s.offset + s.header_size
    raise FlashError(f"file {entry.name} has no PE32 section")


class PeiVolume:
    """The PEI volume of an OVMF CODE file, unpacked, to be changed and packed again."""

    def __init__(self, code):
        self.code = bytearray(code)
        self.main = ff.Volume(self.code[:MAIN_VOLUME_LENGTH])
        files = [f for f in self.main.files() if f.type == ff.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE]
        if len(files) != 1:
            raise FlashError("the main volume does not hold exactly one volume-image file")
        self.outer = files[0]
        guided = ff.sections(self.outer.body)[0]
        if guided.type != ff.SECTION_GUID_DEFINED or ff.guid_text(guided.payload[:16]) != LZMA_SECTION_GUID:
            raise FlashError("the volume-image file is not one LZMA GUID-defined section")
        data_offset = struct.unpack_from("<H", guided.payload, 16)[0] - guided.header_size
        self.guided_header = guided.payload[:data_offset]
        packed = guided.payload[data_offset:]
        self.properties = packed[:LZMA_ALONE_SIZE_OFFSET]
        self.inner = bytearray(lzma.decompress(packed, format=lzma.FORMAT_ALONE))
        self.pei_section = None
        for s in ff.sections(self.inner):
            if s.type == ff.SECTION_FIRMWARE_VOLUME_IMAGE:
                if volume_name(ff.Volume(s.payload)) == PEI_VOLUME_NAME:
                    self.pei_section = s
        if self.pei_section is None:
            raise FlashError(f"no PEI volume {PEI_VOLUME_NAME} in the compressed section")
        self.volume = ff.Volume(self.pei_section.payload)
        # Where SEC puts the volume: OVMF's own PEI Core is linked for its place there.
        core = self.volume.find(PEI_CORE_FILE)
        section, offset = pe32_of(core)
        self.base = ff.PeImage(section.payload).image_base - offset
        self.placed = {}  # name -> (address of the image, its bytes as placed)

    def fresh(self):
        """The volume as unpacked, with none of the changes made to this one:
        a case that lays its volume out twice unpacks the CODE file once."""
        other = copy.copy(self)
        other.volume = ff.Volume(self.pei_section.payload)
        other.placed = {}
        return other

    def add_peim(self, name, guid, image, depex, version, rebase=True, ui_name=None, te=False):
        """Adds a PEIM file, its image rebased to where it will lie. An image
        that is not linked to run in place (rebase false) is left as linked,
        and its file gets room behind the image for the memory it takes, so
        that laid out in place it overwrites nothing but its own file. With
        te, the file holds the image converted to TE."""
        pe = ff.PeImage(image)
        room = 0 if rebase else max(0, pe.size_of_image - len(image))
        if te:
            pe = pe.te()
            image = bytes(pe.data)
        ui_name = ui_name or name
        trial = ff.peim_file(guid, image, depex, ui_name, version, room)
        offset, _ = self.volume.placement(trial)
        address = self.base + offset + ff.image_offset_in_file(trial)
        rebased = pe.rebased(address).data if rebase else image
        final = ff.peim_file(guid, bytes(rebased), depex, ui_name, version, room)
        if self.volume.add(final) != offset:
            raise FlashError(f"{name} did not land where its image was rebased for")
        self.placed[name] = (address, bytes(rebased))
        return address

    def add_raw_file(self, guid, payload):
        """A FREEFORM file with one RAW section."""
        self.volume.add(ff.make_file(guid, ff.FV_FILETYPE_FREEFORM, ff.section(ff.SECTION_RAW, payload)))

    def apriori(self):
        entry = self.volume.find(APRIORI_FILE)
        raw = next(s for s in ff.sections(entry.body) if s.type == ff.SECTION_RAW).payload
        return [ff.guid_text(raw[n:n + 16]) for n in range(0, len(raw), 16)]

    def extend_apriori(self, guids):
        """The apriori list with guids behind what it lists: the old file
        becomes a pad file (the files behind it stay in place) and a new one
        is added."""
        names = self.apriori() + list(guids)
        self.volume.replace_with_pad(APRIORI_FILE)
        self.add_raw_file(APRIORI_FILE, b"".join(ff.guid_bytes(g) for g in names))

    def pack(self):
        """The CODE file with the changed PEI volume."""
        s = self.pei_section
        inner = bytearray(self.inner)
        inner[s.offset + s.header_size:s.offset + s.size] = self.volume.data
        # Fast settings keep a case's build short; the volume has room for the larger result.
        packed = bytearray(lzma.compress(bytes(inner), format=lzma.FORMAT_ALONE, filters=[
            {"id": lzma.FILTER_LZMA1, "preset": 0, "lc": 3, "lp": 0, "pb": 2}]))
        # The decoder takes the size from the header: Python writes "unknown".
        struct.pack_into("<Q", packed, LZMA_ALONE_SIZE_OFFSET, len(inner))
        header = bytearray(self.guided_header)
        size = len(header) + 4 + len(packed)
        guided = struct.pack("<I", size | ff.SECTION_GUID_DEFINED << 24) + bytes(header) + bytes(packed)
        attributes = self.outer.attributes
        alignment = ff.FFS_DATA_ALIGNMENTS[(attributes >> ff.FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 7]
        outer = ff.make_file(self.outer.name, self.outer.type, guided, alignment,
                             checksum=bool(attributes & ff.FFS_ATTRIB_CHECKSUM))
        main = ff.Volume(self.main.data)
        main.replace_file_at(self.outer.offset, outer, self.outer.size)
        code = bytearray(self.code)
        code[:MAIN_VOLUME_LENGTH] = main.data
        return bytes(code)


def setup_variable(enable, policy, size=1110, enable_byte=966, policy_byte=986):
    data = bytearray(size)
    data[enable_byte] = enable
    data[policy_byte] = policy
    return bytes(data)


def add_variable(store, name, guid, data, attributes=VARIABLE_ATTRIBUTES):
    """The variable store file with one more variable, in the authenticated
    format of OVMF's store, at the end of the variables it holds."""
    store = bytearray(store)
    volume = ff.Volume(store[:struct.unpack_from("<Q", store, 32)[0]])
    header = volume.header_length
    if ff.guid_text(store[header:header + 16]) != AUTHENTICATED_VARIABLE_GUID:
        raise FlashError("the variable store is not in the authenticated format")
    store_size = struct.unpack_from("<I", store, header + 16)[0]
    offset = header + 28
    fixed = struct.calcsize(AUTHENTICATED_VARIABLE_HEADER)
    while struct.unpack_from("<H", store, offset)[0] == VARIABLE_START_ID:
        fields = struct.unpack_from(AUTHENTICATED_VARIABLE_HEADER, store, offset)
        offset = ff.align_up(offset + fixed + fields[7] + fields[8], 4)
    name_bytes = ff.ucs2(name)
    record = struct.pack(AUTHENTICATED_VARIABLE_HEADER, VARIABLE_START_ID, VAR_ADDED, 0, attributes, 0,
                         bytes(16), 0, len(name_bytes), len(data), ff.guid_bytes(guid)) + name_bytes + data
    if offset + len(record) > header + store_size:
        raise FlashError("the variable store is full")
    if any(b != 0xFF for b in store[offset:offset + len(record)]):
        raise FlashError("the variable store's free space is not erased")
    store[offset:offset + len(record)] = record
    return bytes(store)
