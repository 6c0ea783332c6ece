#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Tests of the packaging tool that the firmware-file and OVMF checks do not
reach: the rebase against llvm-readobj's reading of the relocations, and the
refusals (an address the image cannot lie at, a volume without room).

  test_firmware_file.py --image X.efi --readobj llvm-readobj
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
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    Path(ARGS.work).mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
