#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Tests of the packaging tool that the firmware-file and OVMF checks do not
reach: the rebase against llvm-readobj's reading of the relocations, the TE
image against the PE32 one, the patching of a PCD at its INF's offset, and
the refusals (an address the image cannot lie at, a value it cannot hold,
a volume without room).

  test_firmware_file.py --image X.efi --map X.map --inf X.inf --readobj llvm-readobj --work DIR
"""
import argparse
import re
import struct
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import firmware_file as ff  # noqa: E402

ARGS = None


def highlow_addresses(readobj, path):
    text = subprocess.run([readobj, "--coff-basereloc", str(path)], check=True, capture_output=True,
                          text=True).stdout
    return [int(a, 16) for t, a in re.findall(r"Type: (\w+)\s+Address: (0x[0-9A-Fa-f]+)", text) if t == "HIGHLOW"]


class Rebase(unittest.TestCase):
    def test_every_relocated_dword_moves_by_the_distance_and_nothing_else_changes(self):
        original = Path(ARGS.image).read_bytes()
        image = ff.PeImage(original)
        sites = highlow_addresses(ARGS.readobj, ARGS.image)
        self.assertTrue(sites)
        for address in (0xFFF80120, 0x00820000 + 0x27240, image.image_base - 0x1000):
            with self.subTest(address=hex(address)):
                rebased = ff.PeImage(original).rebased(address)
                self.assertEqual(rebased.image_base, address)
                out = Path(ARGS.work) / "rebased.efi"
                out.write_bytes(rebased.data)
                reread = ff.PeImage(out.read_bytes())
                self.assertEqual(reread.image_base, address)
                delta = (address - image.image_base) & 0xFFFFFFFF
                changed = set()
                for rva in sites:
                    at = image.offset_of(rva)
                    before = struct.unpack_from("<I", original, at)[0]
                    after = struct.unpack_from("<I", rebased.data, at)[0]
                    self.assertEqual(after, (before + delta) & 0xFFFFFFFF, f"relocation at RVA {rva:#x}")
                    changed.update(range(at, at + 4))
                image_base_field = image.optional + 28
                changed.update(range(image_base_field, image_base_field + 4))
                others = [n for n in range(len(original)) if n not in changed and original[n] != rebased.data[n]]
                self.assertEqual(others, [])

    def test_refuses_an_address_off_the_section_alignment(self):
        with self.assertRaises(ff.FormatError):
            ff.PeImage(Path(ARGS.image).read_bytes()).rebased(0xFFF80110)


def section_bytes(image):
    """{name: the section's bytes} of a PE32 or TE image."""
    return {name: bytes(image.data[at:at + size]) for name, _, _, at, size, _ in image.sections}


class TeImage(unittest.TestCase):
    def test_holds_every_section_of_the_pe32_image_and_moves_as_it_does(self):
        pe = ff.PeImage(Path(ARGS.image).read_bytes())
        te = pe.te()
        self.assertEqual(bytes(te.data[:2]), b"VZ")
        self.assertEqual(section_bytes(te), section_bytes(pe))
        self.assertEqual((te.entry_point, te.image_base, te.reloc_rva, te.reloc_size, te.debug_rva),
                         (pe.entry_point, pe.image_base, pe.reloc_rva, pe.reloc_size, pe.debug_rva))
        # Run with its TE header at A, its code and data are those of the PE32 image run at A + lead.
        for address in (0xFFF80000 - te.lead, 0x00820000 - te.lead):
            with self.subTest(address=hex(address)):
                moved = ff.load_image(bytes(te.rebased(address).data))
                self.assertEqual(moved.image_base, address + te.lead)
                self.assertEqual(section_bytes(moved), section_bytes(pe.rebased(address + te.lead)))

    def test_refuses_a_place_that_puts_its_code_off_the_section_alignment(self):
        te = ff.PeImage(Path(ARGS.image).read_bytes()).te()
        with self.assertRaises(ff.FormatError):
            te.rebased(0xFFF80000 - te.lead + 4)

    def test_a_te_file_lays_the_code_on_the_section_alignment(self):
        te = ff.PeImage(Path(ARGS.image).read_bytes()).te()
        ffs = ff.peim_file("11111111-2222-3333-4444-555555555555", bytes(te.data), ff.depex(true=True), "X", "1")
        volume = ff.make_volume([ffs], 0x4000)
        offset = volume.find("11111111-2222-3333-4444-555555555555").offset
        self.assertEqual((offset + ff.image_offset_in_file(ffs) + te.lead) % te.section_alignment, 0)


class PatchPcd(unittest.TestCase):
    """The image is patched at the offset the INF gives, in the DEC's width."""

    def setUp(self):
        self.image = Path(ARGS.image).read_bytes()
        self.offset = ff.patch_pcds(ARGS.inf, "IA32")[PCD][1]

    def test_writes_the_value_at_the_offset_and_nothing_else(self):
        patched = ff.patched_image(self.image, ARGS.inf, [f"{PCD.split('.')[1]}=0xB0000000"]).data
        self.assertEqual(struct.unpack_from("<I", self.image, self.offset)[0], 0xF8000000)
        self.assertEqual(struct.unpack_from("<I", patched, self.offset)[0], 0xB0000000)
        self.assertEqual([n for n in range(len(self.image)) if self.image[n] != patched[n]],
                         list(range(self.offset + 3, self.offset + 4)))

    def test_a_te_image_is_patched_at_the_same_bytes(self):
        pe = ff.patched_image(self.image, ARGS.inf, [f"{PCD}=0xE0000000"])
        te = ff.patched_image(bytes(ff.PeImage(self.image).te().data), ARGS.inf, [f"{PCD}=0xE0000000"])
        self.assertEqual(section_bytes(te), section_bytes(pe))

    def test_refuses_what_it_cannot_write_as_asked(self):
        for setting in ("PcdNoSuchPcd=1", f"{PCD}=0x100000000", PCD):
            with self.subTest(setting=setting), self.assertRaises(ff.FormatError):
                ff.patched_image(self.image, ARGS.inf, [setting])
        writable = bytearray(self.image)
        pe = ff.PeImage(self.image)
        header = next(pe.section_table + 40 * n for n, s in enumerate(pe.sections) if s[3] <= self.offset < s[3] + s[4])
        struct.pack_into("<I", writable, header + 36, struct.unpack_from("<I", writable, header + 36)[0] | 0x80000000)
        with self.assertRaises(ff.FormatError):
            ff.patched_image(bytes(writable), ARGS.inf, [f"{PCD}=0xB0000000"])

    def test_the_inf_offset_is_refused_where_the_image_does_not_hold_the_default(self):
        template = Path(ARGS.inf).read_text().replace(f"|0x{self.offset:08X}", "|${offset:IA32:mConfigurationWindowBaseAddress}")
        self.assertIn("${offset:", template)
        images, maps = {"IA32": ARGS.image}, {"IA32": ARGS.map}
        self.assertEqual(ff.filled_inf(template, images, maps, ARGS.inf), Path(ARGS.inf).read_text())
        with self.assertRaises(ff.FormatError):
            ff.filled_inf(template.replace("|0xF8000000|", "|0xF8000001|"), images, maps, ARGS.inf)


PCD = "gEngineInterfacePkgTokenSpaceGuid.PcdConfigurationWindowBaseAddress"


class VolumeRoom(unittest.TestCase):
    def test_a_file_that_does_not_fit_leaves_the_volume_as_it_was(self):
        first = ff.make_file("11111111-2222-3333-4444-555555555555", ff.FV_FILETYPE_FREEFORM,
                             ff.section(ff.SECTION_RAW, b"x" * 0x7C0))
        for alignment in (1, 128):  # without and with a pad file in front
            with self.subTest(alignment=alignment):
                volume = ff.make_volume([first], 0x1000)
                before = bytes(volume.data)
                second = ff.make_file("66666666-7777-8888-9999-AAAAAAAAAAAA", ff.FV_FILETYPE_FREEFORM,
                                      ff.section(ff.SECTION_RAW, b"y" * 0x7C0), alignment)
                with self.assertRaises(ff.FormatError):
                    volume.add(second)
                self.assertEqual(bytes(volume.data), before)

    def test_a_file_turned_into_a_pad_is_gone_and_the_files_behind_it_stay(self):
        first, second = "11111111-2222-3333-4444-555555555555", "66666666-7777-8888-9999-AAAAAAAAAAAA"
        volume = ff.make_volume([ff.make_file(name, ff.FV_FILETYPE_FREEFORM, ff.section(ff.SECTION_RAW, b"a" * 40))
                                 for name in (first, second)], 0x1000)
        offset = volume.find(second).offset
        volume.replace_with_pad(first)
        self.assertIsNone(volume.find(first))
        self.assertEqual(volume.find(second).offset, offset)
        pad = volume.files()[0]
        header = volume.data[pad.offset:pad.offset + 24]
        self.assertEqual(pad.type, ff.FV_FILETYPE_FFS_PAD)
        self.assertTrue(pad.valid)
        self.assertEqual((sum(header) - header[17] - header[23]) & 0xFF, 0, "header checksum")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--readobj", default="llvm-readobj")
    parser.add_argument("--inf", required=True, help="the image's binary INF, in its package")
    parser.add_argument("--map", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    Path(ARGS.work).mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
