#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks and measures the module's PE32 (IA-32) or PE32+ (X64) image.

  image_tool.py --image X.efi --map X.map [--entry NAME] [--arch IA-32|X64] check
      The image is one a PEI Foundation can take and run in place: a PE32
      IA-32 or PE32+ X64 boot-service-driver image whose entry point is
      EngineInterfacePeiEntry, whose file layout is its memory layout (every
      section at the same offset in the file as in memory), with base
      relocations, no imports, and no writable section with content (no
      .data, no .bss).

  image_tool.py --image X.efi [--map X.map] layout
      Only the first of those: a PEIM with writable data (test equipment)
      can still run in place without writing past its file.

  image_tool.py ... --frames X.frames.yaml report [--limits FILE]
      Code size of the image and of each function, the stack each function
      needs and the worst call path from the entry. With --limits, fails when
      a figure grows past the one in FILE.

Headers and sections are read with llvm-readobj, code with llvm-objdump;
function names and bounds come from the linker map. The stack of a function
is found by walking its disassembly: every push, pop and adjustment of the
stack pointer (%esp, or %rsp in x64 code) is followed along each path, and a call adds the return address and the
callee's own need. Calls through a pointer are resolved when the pointer is a
slot of a record that the image fills with its own functions (the service
record); any other call through a pointer leaves the image (a PEI service or
a PPI of another module) and counts only what the caller pushed for it. A
jump, conditional or not, to the start of another function is a tail call:
the callee runs on the caller's frame. The architecture is the image's
(its Machine field): in x64 code every push, pop and return address is eight
bytes, and the home area a caller leaves for its callee's register
arguments is part of the caller's frame (it is below %rsp at the call). The compiler's own frame sizes (the
code generator's frame-size remarks, X.frames.yaml, written when the code is
generated again from the link's optimized module) are shown beside and must
never exceed what the walk finds; every function of the image must have one.
"""
import argparse
import os
import re
import subprocess
import sys
from collections import namedtuple
from pathlib import Path

IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x80
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_FILE_RELOCS_STRIPPED = 0x1
ENTRY = "EngineInterfacePeiEntry"  # unless --entry names another


class Arch:
    """What the walker and the checks take from the architecture."""

    def __init__(self, name, machine, magic, word, suffix, relocation, c_prefix):
        self.name, self.machine, self.magic, self.word = name, machine, magic, word
        self.suffix = suffix            # the AT&T size suffix of a word: l or q
        self.sp = "%esp" if word == 4 else "%rsp"
        self.bp = "%ebp" if word == 4 else "%rbp"
        self.relocation = relocation    # the base relocation of an absolute address
        self.c_prefix = c_prefix        # what the compiler puts in front of a C name


IA32 = Arch("IA-32", 0x14C, "0x10B", 4, "l", "HIGHLOW", "_")
X64 = Arch("X64", 0x8664, "0x20B", 8, "q", "DIR64", "")


def arch_of(fields):
    machine = hexvalue(fields["Machine"])
    for arch in (IA32, X64):
        if arch.machine == machine:
            return arch
    raise SystemExit(f"machine {fields['Machine']} is neither IA-32 nor X64")


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


# ---- Headers -------------------------------------------------------------

Section = namedtuple("Section", "name rva virtual_size raw_size raw_pointer characteristics")


def read_headers(readobj, image):
    text = run([readobj, "--file-headers", "--sections", "--coff-basereloc", image])
    fields = {}
    for key in ("Machine", "Magic", "AddressOfEntryPoint", "ImageBase", "Subsystem",
                "ImportTableRVA", "ImportTableSize", "BaseRelocationTableRVA",
                "BaseRelocationTableSize", "IATSize", "DelayImportDescriptorSize",
                "SectionAlignment", "FileAlignment", "SizeOfImage"):
        m = re.search(rf"^\s*{key}: (.*)$", text, re.M)
        fields[key] = m.group(1).strip() if m else None
    m = re.search(r"ImageFileHeader \{.*?Characteristics \[ \((0x[0-9A-Fa-f]+)\)", text, re.S)
    fields["FileCharacteristics"] = int(m.group(1), 16)
    sections = []
    for block in re.findall(r"Section \{(.*?)\n  \}", text, re.S):
        def value(key):
            return re.search(rf"^\s*{key}: (\S+)", block, re.M).group(1)
        name = re.search(r"Name: (\S+)", block).group(1)
        characteristics = int(re.search(r"Characteristics \[ \((0x[0-9A-Fa-f]+)\)", block).group(1), 16)
        sections.append(Section(name, int(value("VirtualAddress"), 0), int(value("VirtualSize"), 0),
                                int(value("RawDataSize"), 0), int(value("PointerToRawData"), 0),
                                characteristics))
    relocations = re.findall(r"Type: (\w+)\s+Address: (0x[0-9A-Fa-f]+)", text)
    return fields, sections, relocations


def hexvalue(field):
    """'IMAGE_SUBSYSTEM_X (0xB)' or '0x11E4' -> int."""
    m = re.search(r"\((0x[0-9A-Fa-f]+)\)", field)
    return int(m.group(1) if m else field.split()[0], 0)


# ---- The linker map --------------------------------------------------------

def plain_name(symbol, arch=IA32):
    """Readable name of a map symbol: C names lose the IA-32 underscore,
    C++ names are cut to their unqualified identifier."""
    if symbol.startswith("?"):
        return symbol[1:].split("@", 1)[0]
    prefix = arch.c_prefix
    return symbol[len(prefix):] if prefix and symbol.startswith(prefix) else symbol


def read_map(path):
    """Functions of section 1 (.text) as (rva, symbol), sorted, and the entry RVA."""
    text = Path(path).read_text()
    functions = {}
    entry = None
    sections = {}
    for m in re.finditer(r"^\s*(\d{4}):([0-9a-fA-F]{8}) [0-9a-fA-F]+H (\S+)\s+(CODE|DATA)", text, re.M):
        sections[int(m.group(1))] = m.group(3)
    for m in re.finditer(r"^\s*(\d{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{8,16})\s", text, re.M):
        index, symbol, va = int(m.group(1)), m.group(3), int(m.group(4), 16)
        if sections.get(index) == ".text":
            functions[va] = symbol
    m = re.search(r"entry point at\s+(\d{4}):([0-9a-fA-F]{8})", text)
    if m:
        entry = (int(m.group(1)), int(m.group(2), 16))
    return functions, entry, sections


# ---- Disassembly and stack --------------------------------------------------

Insn = namedtuple("Insn", "address mnemonic operands target")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?:#\s*(.*))?$")


def disassemble(objdump, image):
    """Instructions of .text; target is the address objdump resolves a
    %rip-relative operand to (its comment), else None."""
    insns = []
    for line in run([objdump, "-d", "--no-show-raw-insn", "--section=.text", image]).splitlines():
        m = INSN.match(line)
        if m:
            comment = re.match(r"(0x[0-9a-f]+)", m.group(4) or "")
            target = int(comment.group(1), 16) if comment and "(%rip)" in m.group(3) else None
            insns.append(Insn(int(m.group(1), 16), m.group(2), m.group(3).split("<")[0].strip(), target))
    return insns


class Function:
    def __init__(self, symbol, start, insns, end, arch):
        self.symbol = symbol
        self.name = plain_name(symbol, arch)
        self.start = start
        self.insns = insns
        # Code size without the int3 padding that aligns the next function:
        # up to the instruction after the last one that is not int3.
        body = [n for n, i in enumerate(insns) if i.mnemonic != "int3"]
        if not body:
            self.size = 0
        elif body[-1] + 1 < len(insns):
            self.size = insns[body[-1] + 1].address - start
        else:
            self.size = end - start
        self.frame = 0          # deepest stack pointer below the entry, return address excluded
        self.calls = []         # (depth at the call, callee Function or None, label)
        self.su_frame = None


def imm(operand):
    m = re.fullmatch(r"\$(-?(?:0x[0-9a-fA-F]+|\d+))", operand)
    return int(m.group(1), 0) if m else None


def calls_through_a_table(function, arch, register):
    """Addresses of the calls through a pointer whose base register was last
    loaded, in the function's code before the call, from offset 0 of another
    register (not the stack): "movq (%rsi), %rax; callq *24(%rax)" calls
    through the table a CONST EFI_PEI_SERVICES ** points to, whose slots are
    not the service record's even where their offsets meet (on X64 the PEI
    services from InstallPpi at 24 fall on slots 3 to 5)."""
    found = set()
    last_write = {}
    for insn in function.insns:
        ops = [o.strip() for o in insn.operands.split(",")] if insn.operands else []
        if insn.mnemonic == "call" + arch.suffix and ops and ops[0].startswith("*"):
            mm = re.fullmatch(rf"\*(?:-?(?:0x[0-9a-f]+|\d+))?\(({register})\)", ops[0])
            if mm and last_write.get(mm.group(1)) == "dereference":
                found.add(insn.address)
        if len(ops) == 2 and ops[1].startswith("%"):
            loads_table = (insn.mnemonic == "mov" + arch.suffix and
                           re.fullmatch(rf"\((?!{arch.sp}){register}\)", ops[0]) is not None)
            last_write[ops[1]] = "dereference" if loads_table else "other"
    return found


def walk_stack(function, functions_by_start, slots, problems, arch=IA32):
    """Follows the stack pointer along every path of the function."""
    index = {insn.address: n for n, insn in enumerate(function.insns)}
    depth_at = {}
    pending = [(0, 0, None)]       # (instruction index, depth, depth when the frame pointer was set)
    indirect_jump_depths = []
    word, q, sp, bp = arch.word, arch.suffix, arch.sp, arch.bp
    register = r"%[er]\w\w" if word == 4 else r"%r\w+"
    through_table = calls_through_a_table(function, arch, register)

    def schedule(address, depth, ebp):
        n = index.get(address)
        if n is not None:
            pending.append((n, depth, ebp))
            return True
        return False

    while True:
        while pending:
            n, depth, ebp = pending.pop()
            while n < len(function.insns):
                insn = function.insns[n]
                seen = depth_at.get(insn.address)
                if seen is not None:
                    if seen != depth:
                        problems.append(f"{function.name}: stack depth {seen} and {depth} meet at "
                                        f"{insn.address:#x}")
                    break
                depth_at[insn.address] = depth
                function.frame = max(function.frame, depth)
                m, ops = insn.mnemonic, [o.strip() for o in insn.operands.split(",")] if insn.operands else []
                if m.startswith("push"):
                    depth += 2 if m == "pushw" else word
                elif m.startswith("pop"):
                    depth -= 2 if m == "popw" else word
                    if ops == [bp]:
                        ebp = None
                elif m in ("sub" + q, "add" + q) and len(ops) == 2 and ops[1] == sp:
                    amount = imm(ops[0])
                    if amount is None:
                        problems.append(f"{function.name}: variable stack adjustment at {insn.address:#x}")
                        amount = 0
                    depth += amount if m == "sub" + q else -amount
                elif m == "and" + q and ops and ops[-1] == sp:
                    # Realignment: the stack pointer is word-aligned already, so at most alignment - word bytes.
                    depth += max(0, -(imm(ops[0]) or -word) - word)
                elif m == "mov" + q and ops == [sp, bp]:
                    ebp = depth
                elif m == "mov" + q and ops == [bp, sp]:
                    depth = ebp if ebp is not None else depth
                elif m == "lea" + q and len(ops) == 2 and ops[1] == sp:
                    mm = re.fullmatch(rf"(-?(?:0x[0-9a-f]+|\d+))?\(({sp}|{bp})\)", ops[0])
                    if not mm:
                        problems.append(f"{function.name}: unfollowed {sp} at {insn.address:#x}")
                    else:
                        offset = int(mm.group(1) or "0", 0)
                        base = depth if mm.group(2) == sp else (ebp if ebp is not None else depth)
                        depth = base - offset
                elif len(ops) >= 1 and ops[-1] in (sp, "%esp", "%sp") and not m.startswith(("cmp", "test")):
                    problems.append(f"{function.name}: unfollowed write of {sp} at {insn.address:#x}: "
                                    f"{m} {insn.operands}")

                if m == "call" + q:
                    target = ops[0] if ops else ""
                    if target.startswith("*"):
                        mm = re.fullmatch(rf"\*(-?(?:0x[0-9a-f]+|\d+))?\({register}\)", target)
                        slot = int(mm.group(1) or "0", 0) if mm else None
                        callee = None if insn.address in through_table else slots.get(slot)
                        function.calls.append((depth, callee, None if callee else "outside the image"))
                    else:
                        callee = functions_by_start.get(int(target, 16))
                        if callee is None:
                            problems.append(f"{function.name}: call to {target} outside any function")
                        function.calls.append((depth, callee, None))
                elif m == "ret" + q:
                    break
                elif m.startswith("j"):
                    # llvm-objdump prints a direct jump as jmp, one through a pointer as jmpl (jmpq).
                    unconditional = m in ("jmp", "jmp" + q)
                    target = ops[0] if ops else ""
                    if target.startswith("*"):
                        if not unconditional:
                            problems.append(f"{function.name}: conditional jump through a pointer at "
                                            f"{insn.address:#x}")
                        indirect_jump_depths.append((depth, ebp))
                        break
                    address = int(target, 16)
                    if not schedule(address, depth, ebp):
                        # A tail call: the callee runs on this frame, in place of its return address.
                        callee = functions_by_start.get(address)
                        if callee is None:
                            problems.append(f"{function.name}: jump to {target} outside any function")
                        function.calls.append((depth - word, callee, None))
                    if unconditional:
                        break
                n += 1
        # Targets of a jump table run at the depth of the jump.
        if not indirect_jump_depths:
            break
        depth, ebp = max(indirect_jump_depths)
        indirect_jump_depths.clear()
        for n, insn in enumerate(function.insns):
            if insn.address not in depth_at and insn.mnemonic != "int3":
                pending.append((n, depth, ebp))
                break


def find_slots(functions, functions_by_start, image_base, arch=IA32):
    """Record slots the image fills with its own functions: stores of a
    function's address at a displacement of a register, directly or through
    a register that holds it (x64 code takes the address %rip-relative)."""
    slots = {}
    register = r"%e\w\w" if arch.word == 4 else r"%r\w+"
    for function in functions:
        held = {}
        for insn in function.insns:
            ops = [o.strip() for o in insn.operands.split(",")] if insn.operands else []
            if insn.mnemonic == "leaq" and len(ops) == 2 and insn.target is not None:
                source = functions_by_start.get(insn.target)
                if source is not None:
                    held[ops[1]] = source
                else:
                    held.pop(ops[1], None)
            elif insn.mnemonic == "mov" + arch.suffix and len(ops) == 2:
                value = imm(ops[0])
                source = functions_by_start.get(value & 0xFFFFFFFF) if value is not None else None
                if source is None and ops[0] in held:
                    source = held[ops[0]]
                mm = re.fullmatch(rf"(-?(?:0x[0-9a-f]+|\d+))?\({register}\)", ops[1])
                if source is not None and mm:
                    offset = int(mm.group(1) or "0", 0)
                    if slots.get(offset, source) is not source:
                        raise SystemExit(f"slot {offset} is filled with two functions")
                    slots[offset] = source
                elif ops[1].startswith("%"):
                    if source is not None:
                        held[ops[1]] = source
                    else:
                        held.pop(ops[1], None)
    return slots


def read_frames(path):
    """Frame size of each function from the code generator's remarks: YAML
    documents of which those named StackSize give Function and NumStackBytes."""
    frames = {}
    for document in Path(path).read_text().split("\n---"):
        if not re.search(r"^Name:\s+StackSize\s*$", document, re.M):
            continue
        name = re.search(r"^Function:\s+(.+?)\s*$", document, re.M).group(1)
        if name.startswith("'") and name.endswith("'"):
            name = name[1:-1].replace("''", "'")
        size = re.search(r"NumStackBytes:\s+'?(\d+)'?", document).group(1)
        frames[name] = int(size)
    return frames


def analyse(args):
    fields, sections, relocations = read_headers(args.readobj, args.image)
    arch = arch_of(fields)
    symbols, entry, map_sections = read_map(args.map)
    image_base = hexvalue(fields["ImageBase"])
    text = next(s for s in sections if s.name == ".text")
    text_end = image_base + text.rva + text.virtual_size
    insns = disassemble(args.objdump, args.image)
    starts = sorted(symbols)
    functions = []
    for n, start in enumerate(starts):
        end = starts[n + 1] if n + 1 < len(starts) else text_end
        functions.append(Function(symbols[start], start, [i for i in insns if start <= i.address < end], end,
                                  arch))
    by_start = {f.start: f for f in functions}

    compiler_frames = read_frames(args.frames)
    problems = []
    for f in functions:
        for candidate in (f.symbol, f.symbol[1:] if arch.c_prefix and f.symbol.startswith("_") else None):
            if candidate in compiler_frames:
                f.su_frame = compiler_frames[candidate]
        if f.su_frame is None:
            problems.append(f"{f.name}: the compiler reports no frame size for {f.symbol}")

    slots = find_slots(functions, by_start, image_base, arch)
    for f in functions:
        walk_stack(f, by_start, slots, problems, arch)
        if f.su_frame is not None and f.su_frame > f.frame:
            problems.append(f"{f.name}: the compiler reports a frame of {f.su_frame} bytes, "
                            f"the walk found {f.frame}")
    return arch, fields, sections, relocations, functions, by_start, slots, problems


def worst_paths(functions, problems, word=4):
    """Worst stack of each function including its callees, with the path."""
    worst = {}
    active = set()

    def need(f):
        if f.start in worst:
            return worst[f.start]
        if f.start in active:
            problems.append(f"recursion through {f.name}: stack unbounded")
            return (0, [f.name])
        active.add(f.start)
        best = (f.frame + word, [f.name])        # + the return address of the call into it
        for depth, callee, label in f.calls:
            if callee is None:
                total, path = depth + word + word, [f.name, f"({label})"]
            else:
                sub, subpath = need(callee)
                total, path = depth + word + sub, [f.name] + subpath
            if total > best[0]:
                best = (total, path)
        active.discard(f.start)
        worst[f.start] = best
        return best

    for f in functions:
        need(f)
    return worst


# ---- Commands ------------------------------------------------------------------

def expect_in_place_layout(args, fields, sections, expect):
    """The file is the memory layout: run where it lies, the image writes no
    byte of memory outside its own file (a PEI Foundation lays the sections
    out at their addresses from their file offsets)."""
    expect(hexvalue(fields["SectionAlignment"]) == hexvalue(fields["FileAlignment"]),
           f"section alignment equals file alignment ({fields['SectionAlignment']}, {fields['FileAlignment']})")
    for s in sections:
        if s.raw_size == 0 and s.virtual_size == 0:
            continue
        expect(s.raw_pointer == s.rva,
               f"section {s.name} lies at its address in the file (PointerToRawData {s.raw_pointer:#x}, "
               f"VirtualAddress {s.rva:#x})")
        expect(s.raw_size >= s.virtual_size,
               f"section {s.name} has all its bytes in the file ({s.raw_size} of {s.virtual_size})")
    file_size = Path(args.image).stat().st_size
    image_size = hexvalue(fields["SizeOfImage"])
    expect(image_size <= file_size, f"the image in memory ({image_size} bytes) fits in its file ({file_size} bytes)")


def expect_debug_entry(args, expect):
    """One CodeView entry naming the image's PDB without a folder, which a
    PEI Foundation prints as the PEIM's name, with a zero time stamp (or
    SOURCE_DATE_EPOCH's) like the file header's, so that builds of the same
    source give the same bytes."""
    text = run([args.readobj, "--file-headers", "--coff-debug-directory", args.image])
    names = re.findall(r"PDBFileName: (\S+)", text)
    wanted = Path(args.image).stem + ".pdb"
    expect(names == [wanted], f"one CodeView debug entry naming {wanted} ({', '.join(names) or 'none'})")
    stamps = set(re.findall(r"TimeDateStamp: .*\((0x[0-9A-Fa-f]+)\)", text))
    epoch = hex(int(os.environ.get("SOURCE_DATE_EPOCH", "0")))
    expect(stamps == {epoch}, f"time stamps {', '.join(sorted(stamps))} are {epoch}")


def layout(args):
    fields, sections, _ = read_headers(args.readobj, args.image)
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    expect_in_place_layout(args, fields, sections, expect)
    expect_debug_entry(args, expect)
    return 1 if failures else 0


def check(args):
    fields, sections, relocations = read_headers(args.readobj, args.image)
    arch = arch_of(fields)
    symbols, _, _ = read_map(args.map)
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    expect(arch.name == args.arch, f"machine {args.arch} ({fields['Machine']})")
    expect(fields["Magic"] == arch.magic,
           f"{'PE32' if arch.word == 4 else 'PE32+'} optional header ({fields['Magic']})")
    expect(hexvalue(fields["Subsystem"]) == 0xB, f"subsystem EFI boot service driver ({fields['Subsystem']})")
    image_base = hexvalue(fields["ImageBase"])
    entry_rva = hexvalue(fields["AddressOfEntryPoint"])
    entry_symbol = symbols.get(image_base + entry_rva, "")
    expect(plain_name(entry_symbol, arch) == args.entry,
           f"entry point {entry_rva:#x} is {args.entry} ({entry_symbol or 'none'})")
    expect_in_place_layout(args, fields, sections, expect)
    expect(not fields["FileCharacteristics"] & IMAGE_FILE_RELOCS_STRIPPED, "relocations not stripped")
    absolute = [a for t, a in relocations if t == arch.relocation]
    expect(hexvalue(fields["BaseRelocationTableSize"]) > 0 and len(absolute) > 0,
           f"base relocation table present ({len(absolute)} {arch.relocation} entries)")
    expect(all(t in (arch.relocation, "ABSOLUTE") for t, _ in relocations),
           f"only {arch.relocation} relocations (and ABSOLUTE padding)")
    expect(hexvalue(fields["ImportTableSize"]) == 0 and hexvalue(fields["IATSize"]) == 0
           and hexvalue(fields["DelayImportDescriptorSize"]) == 0, "no imports: the image depends on nothing")
    for s in sections:
        writable = bool(s.characteristics & IMAGE_SCN_MEM_WRITE)
        has_content = s.virtual_size > 0 or s.raw_size > 0
        expect(not (writable and has_content),
               f"section {s.name} is not writable data ({s.characteristics:#010x}, {s.virtual_size} bytes)")
        expect(not (s.characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA and has_content),
               f"section {s.name} holds no uninitialized data")
    expect(not any(s.name in (".data", ".bss", ".tls") for s in sections), "no .data, .bss or .tls section")
    expect_debug_entry(args, expect)
    return 1 if failures else 0


def read_limits(path):
    limits = {}
    for line in Path(path).read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            key, value = line.split()
            limits[key] = int(value, 0)
    return limits


def report(args):
    arch, fields, sections, relocations, functions, by_start, slots, problems = analyse(args)
    worst = worst_paths(functions, problems, arch.word)
    image_size = Path(args.image).stat().st_size
    code = sum(s.virtual_size for s in sections if s.characteristics & 0x20)
    rdata = sum(s.virtual_size for s in sections if s.name == ".rdata")
    entry = next((f for f in functions if f.name == args.entry), None)

    print(f"Image {Path(args.image).name}: {image_size} bytes in the file; "
          f"code (.text) {code} bytes, read-only data (.rdata) {rdata} bytes, "
          f"{sum(1 for t, _ in relocations if t == arch.relocation)} relocations")
    print()
    print(f"{'function':32} {'code':>6} {'frame':>6} {'(cc)':>6} {'worst':>6}  worst path")
    for f in sorted(functions, key=lambda f: -f.size):
        total, path = worst[f.start]
        su = "" if f.su_frame is None else str(f.su_frame)
        print(f"{f.name:32} {f.size:6} {f.frame:6} {su:>6} {total:6}  {' > '.join(path)}")
    print()
    print(f"code: bytes of the function; frame: deepest {arch.sp} in the function itself (saved registers,")
    print("locals and pushed arguments); (cc): the compiler's own static frame size; worst: frame, its")
    print("return address and the worst chain of callees. Calls that leave the image (PEI services,")
    print("the variable PPI) count the caller's pushes and the return address only.")
    if slots:
        print("calls through the service record: " +
              ", ".join(f"+{offset} {f.name}" for offset, f in sorted(slots.items())))
    for p in problems:
        print(f"PROBLEM: {p}")

    status = 1 if problems else 0
    if entry is None:
        print(f"PROBLEM: no function {args.entry} in the map")
        return 1
    entry_total, entry_path = worst[entry.start]
    print()
    print(f"Worst stack from the entry: {entry_total} bytes: {' > '.join(entry_path)}")
    if args.limits:
        limits = read_limits(args.limits)
        # The X64 image's limits are the x64. lines of the same file.
        prefix = "" if arch is IA32 else "x64."
        for key, measured in ((prefix + "code_bytes", code), (prefix + "entry_stack_bytes", entry_total)):
            limit = limits.get(key)
            if limit is None:
                print(f"PROBLEM: {args.limits} gives no {key}")
                status = 1
            elif measured > limit:
                print(f"FAILED  {key} {measured} exceeds the limit {limit}")
                status = 1
            else:
                print(f"ok      {key} {measured} within the limit {limit}")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map")
    parser.add_argument("--frames", help="the compiler's frame-size remarks (report only)")
    parser.add_argument("--entry", default=ENTRY)
    parser.add_argument("--arch", choices=[IA32.name, X64.name], default=IA32.name,
                        help="the architecture the image must be built for (check)")
    parser.add_argument("--readobj", default="llvm-readobj")
    parser.add_argument("--objdump", default="llvm-objdump")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check")
    sub.add_parser("layout")
    rep = sub.add_parser("report")
    rep.add_argument("--limits")
    args = parser.parse_args()
    if args.command == "report" and not args.frames:
        parser.error("report needs --frames")
    if args.command != "layout" and not args.map:
        parser.error(f"{args.command} needs --map")
    return {"check": check, "layout": layout, "report": report}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
