#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads the modules' firmware files back with UEFIExtract, a reader of
firmware volumes that this project did not write, and checks what it finds.

  check_firmware_files.py --uefiextract UEFIExtract --work-dir DIR --version V
                          (FILE.ffs IMAGE.efi|IMAGE.te FILE_GUID DEPEX_PPI)...

The files go into one volume (UEFIExtract reads volumes, not lone files).
For each file UEFIExtract must report a PEIM named FILE_GUID whose header
and data checksums are valid and whose state is that of a valid file, with
a PEI dependency section reading PUSH DEPEX_PPI END, a PE32 section holding
IMAGE.efi byte for byte (a TE section holding IMAGE.te, whose base UEFIExtract
reads as the TE header does), a UI section naming the image and a VERSION section
with version V; and it must parse the volume without a complaint.
"""
import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import firmware_file  # noqa: E402


def info(folder):
    fields = {}
    text = (folder / "info.txt").read_text(errors="replace")
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            fields[key.strip()] = value.strip()
    fields["_text"] = text
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uefiextract", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args()
    if len(args.modules) % 4:
        parser.error("modules come as FILE.ffs IMAGE.efi FILE_GUID DEPEX_PPI")
    modules = [args.modules[n:n + 4] for n in range(0, len(args.modules), 4)]

    work = Path(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    volume_path = work / "modules.fv"
    volume_path.write_bytes(firmware_file.make_volume([Path(m[0]).read_bytes() for m in modules], 0x10000).data)
    run = subprocess.run([args.uefiextract, volume_path.name, "all"], cwd=work, capture_output=True, text=True)
    complaints = [line for line in (run.stdout + run.stderr).splitlines()
                  if line.strip() and "Volume Top File" not in line]

    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    # The one complaint that stays is about boot images: a volume of PEIMs has no volume top file.
    expect(run.returncode == 0 and not complaints,
           f"UEFIExtract parses the volume without a complaint ({'; '.join(complaints) or 'none'})")
    dump = work / "modules.fv.dump"
    file_folders = {}
    for folder in dump.glob("*/*"):
        if folder.is_dir() and (folder / "info.txt").exists():
            fields = info(folder)
            if "File GUID" in fields:
                file_folders[fields["File GUID"].upper()] = folder

    for ffs, image, guid, ppi in modules:
        name = Path(image).stem
        folder = file_folders.get(guid.upper())
        expect(folder is not None, f"{name}: a file named {guid}")
        if folder is None:
            continue
        fields = info(folder)
        expect(fields.get("Subtype") == "PEI module" and fields.get("Type") == "06h",
               f"{name}: type PEIM ({fields.get('Type')})")
        expect(fields.get("State") == "F8h", f"{name}: state of a valid file, erase polarity 1 ({fields.get('State')})")
        expect(fields.get("Header checksum", "").endswith("valid") and "invalid" not in fields.get("Header checksum"),
               f"{name}: header checksum ({fields.get('Header checksum')})")
        expect(fields.get("Data checksum", "").endswith("valid") and "invalid" not in fields.get("Data checksum"),
               f"{name}: data checksum ({fields.get('Data checksum')})")
        expect(fields.get("Text") == name, f"{name}: UI name ({fields.get('Text')})")
        sections = {}
        for section in folder.iterdir():
            if section.is_dir():
                sections[info(section).get("Subtype")] = section
        depex = sections.get("PEI dependency")
        expression = re.search(r"Parsed expression:\s*(.*)", info(depex)["_text"], re.S).group(1).split() \
            if depex else []
        expect(expression == ["PUSH", ppi.upper(), "END"], f"{name}: dependency expression {' '.join(expression)}")
        loaded = firmware_file.load_image(Path(image).read_bytes())
        te = isinstance(loaded, firmware_file.TeImage)
        kind = "TE image" if te else "PE32 image"
        pe32 = sections.get(kind)
        expect(pe32 is not None and (pe32 / "body.bin").read_bytes() == Path(image).read_bytes(),
               f"{name}: the {'TE' if te else 'PE32'} section holds {Path(image).name}")
        if te and pe32 is not None:
            adjusted = info(pe32).get("Adjusted image base", "").rstrip("h")
            expect(adjusted and int(adjusted, 16) == loaded.image_base - loaded.lead,
                   f"{name}: UEFIExtract places the TE header where the image's base says ({adjusted}h)")
        version = info(sections["Version"]).get("Version string") if "Version" in sections else None
        expect(version == args.version, f"{name}: version {version}")
        order = [info(s).get("Subtype") for s in sorted((s for s in folder.iterdir() if s.is_dir()),
                                                        key=lambda s: int(s.name.split()[0]))]
        order = [o for o in order if o != "Raw"]
        expect(order == ["PEI dependency", kind, "UI", "Version"],
               f"{name}: sections in the order of a PEIM ({', '.join(order)})")
        base = int(info(pe32)["Base"].rstrip("h"), 16) + int(info(pe32)["Header size"].split("h")[0], 16) \
            if pe32 else 1
        alignment = loaded.section_alignment
        code = base + (loaded.lead if te else 0)
        expect(code % alignment == 0,
               f"{name}: the image's base lies at {code:#x}, a multiple of its alignment {alignment}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
