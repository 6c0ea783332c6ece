#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs one case under OVMF's PEI Core on QEMU q35 and checks what the test
PEIMs print on the debug port.

  run_ovmf_case.py --case CASE.toml --peims PEIMS.toml --code CODE.fd --vars VARS.fd
                   --qemu QEMU --work-dir DIR [--firmware ia32|ia32x64] [--version V]
                   [--timeout S] [--uefiextract UEFIExtract]

The firmware is OVMF for IA-32 (ia32, on qemu-system-i386) or OVMF for X64
as Debian builds it (ia32x64, on qemu-system-x86_64: PEI in IA-32, DXE in
long mode), each with a catalogue of the images for its phases. A case runs
under the firmware its list names (firmware = ["ia32", "ia32x64"]; ia32 when
absent).

PEIMS.toml is the catalogue of PEIMs a case can name: for each, its FILE_GUID,
its image, its usual dependency expression (a list of PPI GUIDs, or "TRUE"),
and rebase = false for an image that is not linked to run in place. CASE.toml describes one boot:

  description = "..."
  peims = ["platform", "adapter", "module", "reporter"]  # into the PEI volume, in this order
  apriori = ["platform", "module"]   # also dispatched first, before memory (optional)
  depex = { module = "TRUE" }        # dependency expressions other than the catalogue's (optional)
  te = ["module"]                    # PEIMs packed as TE images rather than PE32 (optional)
  patch = { module = { PcdName = "0xB0000000" } }  # patchable PCDs set in an image, at the offsets
                                     # its catalogue INF gives (optional)
  settings = "descriptor=1 fwsts=5"  # the platform stand-in's settings file (optional)
  devices = ["pci-testdev,addr=16.0"]
  qemu_args = ["-drive", "..."]      # more QEMU arguments (optional)
  boot_app = "hobreader"             # the catalogue's UEFI application, booted by OVMF's boot
                                     # manager as the removable-media boot file of a virtual FAT
                                     # drive (optional; the PEIMs must let the boot go on, and the
                                     # application ends it)
  [setup]                            # the "Setup" variable; absent: no variable
  enable = 1
  policy = 0
  [expect]                           # LABEL.KEY or KEY = value printed
  "outcome.StatusPpi" = "1"
  [expect_min]                       # numbers at least this
  [ia32x64.expect]                   # what differs under one firmware: its tables
  "dxe.Width" = "64"                 # (expect, expect_min, check) replace the keys they name
  [check]
  unchanged = ["BarLow"]             # after.KEY equals before.KEY
  in_image = { StatusPpiAt = "module" }  # the address lies in that PEIM's image where it was placed
  unpatched = ["module"]             # at the end of PEI its image holds the bytes placed, unchanged
  patched = ["module-paged"]         # ... or it does not (one image in all: the reporter digests one)

With --uefiextract, UEFIExtract (a firmware reader nobody here wrote) must
read the flash image the case built without a complaint and find every
PEIM of the case in it, before QEMU boots it.

The test PEIMs print lines of KEY=VALUE words, each opened by a label
(platform, settings, before, outcome, after), then "done", and end QEMU
through isa-debug-exit. The case passes when that happened and every
expectation holds. The work folder keeps the flash files, debug.log and
serial.log for reading afterwards.
"""
import argparse
import re
import shutil
import subprocess
import sys
import time
import tomllib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from case_output import fields_of, values  # noqa: E402
import ovmf_flash  # noqa: E402
from qemu_machine import INSTRUCTION_CLOCK  # noqa: E402
import firmware_file as ff  # noqa: E402

EXIT_DONE = 2 * 0x10 + 1
CASE_SETTINGS_FILE = "A29E6818-6B52-4ED9-B1BB-2BF95FCFA8D4"
SETUP_VARIABLE_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
FIRMWARE = ("ia32", "ia32x64")
# Where the boot manager looks on removable media, by the width of the DXE phase.
REMOVABLE_MEDIA_BOOT_FILE = {"ia32": "BOOTIA32.EFI", "ia32x64": "BOOTX64.EFI"}


def depex_of(value):
    if value == "TRUE":
        return ff.depex(true=True)
    return ff.depex(value)


def digest(data):
    """FNV-1a, as the reporter computes it."""
    value = 0x811C9DC5
    for byte in data:
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return value


def build_flash(case, catalogue, code, version):
    """The settings and the apriori list go in first, in front of every
    PEIM (in the negative case a PEIM writes over what follows it). The
    settings name where the images to digest lie, which is known once the
    files are in: the volume is laid out once with the same number of
    characters in their place, then again with the addresses."""
    overrides = case.get("depex", {})
    digests = case.get("check", {}).get("unpatched", []) + case.get("check", {}).get("patched", [])

    unpacked = ovmf_flash.PeiVolume(code)

    def lay_out(placed):
        pei = unpacked.fresh()
        settings = case.get("settings", "")
        for name in digests:
            address, image = placed.get(name, (0, b""))
            settings += f" digestat={address:#010x} digestsize={len(image):08d}"
        if settings:
            pei.add_raw_file(CASE_SETTINGS_FILE, settings.encode() + b"\0")
        if case.get("apriori"):
            pei.extend_apriori(catalogue[name]["guid"] for name in case["apriori"])
        for name in case["peims"]:
            entry = catalogue[name]
            image = Path(entry["image"]).read_bytes()
            if name in case.get("patch", {}):
                settings = [f"{pcd}={value}" for pcd, value in case["patch"][name].items()]
                image = bytes(ff.patched_image(image, entry["inf"], settings).data)
            pei.add_peim(name, entry["guid"], image,
                         depex_of(overrides.get(name, entry["depex"])), version, rebase=entry.get("rebase", True),
                         ui_name=Path(entry["image"]).stem, te=name in case.get("te", []))
        return pei

    pei = lay_out({})
    return lay_out(pei.placed) if digests else pei


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", required=True)
    parser.add_argument("--peims", required=True)
    parser.add_argument("--code", required=True)
    parser.add_argument("--vars", required=True)
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--version", default="0")
    parser.add_argument("--timeout", type=float, default=40)
    parser.add_argument("--uefiextract")
    parser.add_argument("--firmware", choices=FIRMWARE, default="ia32")
    args = parser.parse_args()

    case = tomllib.loads(Path(args.case).read_text())
    if args.firmware not in case.get("firmware", ["ia32"]):
        print(f"FAILED  the case is not for the firmware {args.firmware}")
        return 1
    for table, keys in case.pop(args.firmware, {}).items():
        case.setdefault(table, {}).update(keys)
    for other in FIRMWARE:
        case.pop(other, None)
    catalogue = tomllib.loads(Path(args.peims).read_text())
    work = Path(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    print(f"case {Path(args.case).stem} ({args.firmware}): {case.get('description', '')}")

    pei = build_flash(case, catalogue, Path(args.code).read_bytes(), args.version)
    (work / "code.fd").write_bytes(pei.pack())
    store = Path(args.vars).read_bytes()
    if "setup" in case:
        setup = ovmf_flash.setup_variable(case["setup"].get("enable", 1), case["setup"].get("policy", 0))
        store = ovmf_flash.add_variable(store, "Setup", SETUP_VARIABLE_GUID, setup)
    (work / "vars.fd").write_bytes(store)
    for name, (address, image) in pei.placed.items():
        print(f"placed {name} image at {address:#x}, {len(image)} bytes")
    if case.get("apriori"):
        print("apriori " + " ".join(pei.apriori()))
    if args.uefiextract:
        read = subprocess.run([args.uefiextract, "code.fd", "report"], cwd=work, capture_output=True, text=True)
        report = (work / "code.fd.report.txt").read_text(errors="replace") if read.returncode == 0 else ""
        complaints = (read.stdout + read.stderr).strip()
        missing = [name for name in case["peims"]
                   if not re.search(rf"PEI module .*{catalogue[name]['guid']}", report, re.I)]
        if read.returncode != 0 or complaints or missing:
            print(f"FAILED  UEFIExtract reads code.fd: exit status {read.returncode}, "
                  f"complaints: {complaints or 'none'}, PEIMs not found: {', '.join(missing) or 'none'}")
            return 1
        print(f"ok      UEFIExtract reads code.fd without a complaint and finds {', '.join(case['peims'])}")

    command = [args.qemu, "-machine", "q35,smm=on,accel=tcg", *INSTRUCTION_CLOCK, "-m", "256",
               "-global", "driver=cfi.pflash01,property=secure,value=on",
               "-drive", "if=pflash,format=raw,unit=0,file=code.fd,readonly=on",
               "-drive", "if=pflash,format=raw,unit=1,file=vars.fd",
               "-debugcon", "file:debug.log", "-global", "isa-debugcon.iobase=0x402",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-display", "none", "-nodefaults", "-serial", "file:serial.log", "-no-reboot"]
    for device in case.get("devices", []):
        command += ["-device", device]
    command += case.get("qemu_args", [])
    if "boot_app" in case:
        # The boot manager tries the drive's removable-media boot file before
        # the shell: the application runs as soon as DXE is done, with no
        # shell and no wait for a key before startup.nsh.
        fat = work / "fat"
        boot = fat / "EFI" / "BOOT"
        boot.mkdir(parents=True)
        shutil.copy(catalogue[case["boot_app"]]["image"], boot / REMOVABLE_MEDIA_BOOT_FILE[args.firmware])
        command += ["-drive", f"file=fat:rw:{fat},format=raw"]
    print("$ (cd " + str(work) + " && " + " ".join(command) + ")")
    started = time.monotonic()
    try:
        run = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=args.timeout)
        returncode = run.returncode
        if run.stderr:
            print(run.stderr.decode(errors="replace"), file=sys.stderr)
    except subprocess.TimeoutExpired:
        returncode = None
    output = (work / "debug.log").read_bytes().decode(errors="replace") if (work / "debug.log").exists() else ""
    print(output)
    print(f"QEMU exit status {returncode} after {time.monotonic() - started:.2f} s")

    failures = []
    if returncode != EXIT_DONE or "\ndone" not in "\n" + output:
        failures.append(f"the reporter did not finish (exit status {returncode}, expected {EXIT_DONE})")
    found = fields_of(output)
    for key, wanted in case.get("expect", {}).items():
        seen = values(found, key)
        if not seen or any(v != str(wanted) for v in seen):
            failures.append(f"{key}: expected {wanted}, printed {', '.join(seen) or 'nothing'}")
    for key, wanted in case.get("expect_min", {}).items():
        seen = values(found, key)
        if not seen or any(int(v, 0) < int(wanted) for v in seen):
            failures.append(f"{key}: expected at least {wanted}, printed {', '.join(seen) or 'nothing'}")
    checks = case.get("check", {})
    for key in checks.get("unchanged", []):
        before, after = values(found, "before." + key), values(found, "after." + key)
        if len(before) != 1 or before != after:
            failures.append(f"{key}: expected unchanged, before {before}, after {after}")
    for name in checks.get("unpatched", []) + checks.get("patched", []):
        address, image = pei.placed[name]
        placed_digest = f"{digest(image):#010x}"
        seen = values(found, "image.Digest")
        if name in checks.get("unpatched", []) and seen != [placed_digest]:
            failures.append(f"{name}'s image at {address:#x}: expected the digest of the bytes placed, "
                            f"{placed_digest}, printed {', '.join(seen) or 'nothing'}")
        if name in checks.get("patched", []) and (len(seen) != 1 or seen == [placed_digest]):
            failures.append(f"{name}'s image at {address:#x}: expected other bytes than those placed "
                            f"({placed_digest}), printed {', '.join(seen) or 'nothing'}")
    for key, name in checks.get("in_image", {}).items():
        address, image = pei.placed[name]
        size = len(image)
        seen = values(found, key)
        if len(seen) != 1 or not address <= int(seen[0], 0) < address + size:
            failures.append(f"{key}: expected in {name}'s image [{address:#x}, {address + size:#x}), "
                            f"printed {', '.join(seen) or 'nothing'}")
    for failure in failures:
        print(f"FAILED  {failure}")
    if not failures:
        print("ok      every expectation holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
