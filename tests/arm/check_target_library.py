#!/usr/bin/python3
"""Checks that a linked ARM shared library is ARMv6 + VFPv2 code only.

The library must load and run on an ARM1176 (Raspberry Pi Zero / 1). Compiling
with ARMv6 flags is not enough on Debian: a default link adds the toolchain's
start files and libgcc helpers, which are ARMv7 Thumb-2 code. So this looks at
the final object, as the board's loader will see it:

  * ELF header: 32-bit ARM, EABI version 5, the expected float ABI;
  * build attributes: Tag_CPU_arch v6, Tag_FP_arch VFPv2, no Thumb-2, and for
    the hard-float ABI Tag_ABI_VFP_args "VFP registers";
  * code: no Thumb mapping symbol, every instruction a 4-byte ARM encoding, no
    instruction newer than ARMv6 / VFPv2;
  * linkage: only the C and math libraries needed, no compiler runtime helper
    left undefined;
  * optionally, the same exported symbols as a native build of the library.

Every finding is printed as "FAIL <check>: <detail>"; the exit status is 1 when
there is any. Usage:
  check_target_library.py --readelf R --objdump O --float-abi hard|softfp LIB
                          [--native-library NATIVE_LIB --native-readelf R]
With --expect-findings CHECK,... the roles turn round (for the check's own
fixtures): the exit status is 0 only when each named check reported a finding.
"""

import argparse
import re
import subprocess
import sys

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"

# ARM-state instructions that an ARMv6 (ARM1136/ARM1176 class) core lacks.
NEWER_THAN_V6 = {
    # ARMv6T2
    "movw": "ARMv6T2", "movt": "ARMv6T2", "ubfx": "ARMv6T2", "sbfx": "ARMv6T2",
    "bfi": "ARMv6T2", "bfc": "ARMv6T2", "rbit": "ARMv6T2", "mls": "ARMv6T2",
    "ldrht": "ARMv6T2", "strht": "ARMv6T2", "ldrsht": "ARMv6T2", "ldrsbt": "ARMv6T2",
    # ARMv6K: exclusive accesses of other widths than a word, hints
    "ldrexb": "ARMv6K", "ldrexh": "ARMv6K", "ldrexd": "ARMv6K",
    "strexb": "ARMv6K", "strexh": "ARMv6K", "strexd": "ARMv6K",
    "clrex": "ARMv6K", "yield": "ARMv6K", "wfe": "ARMv6K", "wfi": "ARMv6K", "sev": "ARMv6K",
    # ARMv7 and later
    "dmb": "ARMv7", "dsb": "ARMv7", "isb": "ARMv7", "pli": "ARMv7", "dbg": "ARMv7",
    "pldw": "ARMv7-MP", "sdiv": "ARMv7VE", "udiv": "ARMv7VE",
}
NEWER_RE = re.compile(r"^(%s)(%s)?(\.w)?$" % ("|".join(sorted(NEWER_THAN_V6, key=len, reverse=True)), CONDITIONS))

# The VFPv2 instruction set as objdump spells it (unified syntax).
VFPV2_BASES = {
    "vadd", "vsub", "vmul", "vnmul", "vmla", "vmls", "vnmla", "vnmls", "vdiv", "vabs", "vneg",
    "vsqrt", "vcmp", "vcmpe", "vcvt", "vcvtr", "vmov", "vmrs", "vmsr", "vldr", "vstr", "vpush",
    "vpop", "vldmia", "vldmdb", "vstmia", "vstmdb", "vldm", "vstm",
}
CONDITION_SET = set(CONDITIONS.split("|"))
VFPV2_TYPES = {"", ".f32", ".f64", ".s32", ".u32", ".32"}
WIDE_REGISTER_RE = re.compile(r"\b(d(1[6-9]|2[0-9]|3[01])|q([0-9]|1[0-5]))\b")

# Symbols that the linker or the start files define, not the library.
LINKER_SYMBOLS = {"_init", "_fini", "__bss_start", "__bss_start__", "__bss_end__", "_bss_end__",
                  "_edata", "_end", "__end__"}
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "ld-linux-armhf.so.3", "ld-linux.so.3"}
RUNTIME_HELPER_RE = re.compile(r"^(__aeabi_|__gnu_|_Unwind_|__gxx_|__cxa_|__udiv|__div|__mod|__umod)")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Findings:
    def __init__(self):
        self.count = 0
        self.checks = set()

    def fail(self, check, detail):
        self.count += 1
        self.checks.add(check)
        print(f"FAIL {check}: {detail}")


def check_header(readelf, lib, float_abi, findings):
    header = run(readelf, "-h", lib)
    if not re.search(r"Class:\s+ELF32\b", header):
        findings.fail("elf-class", "not a 32-bit object")
    if not re.search(r"Machine:\s+ARM\b", header):
        findings.fail("elf-machine", "not an ARM object")
    flags = re.search(r"Flags:\s+(.*)", header)
    flags = flags.group(1) if flags else ""
    if "Version5 EABI" not in flags:
        findings.fail("elf-eabi", f"not EABI version 5 ({flags})")
    wanted = "hard-float ABI" if float_abi == "hard" else "soft-float ABI"
    if wanted not in flags:
        findings.fail("elf-float-abi", f"header flags say '{flags}', expected {wanted}")


def check_attributes(readelf, lib, float_abi, findings):
    attributes = dict(re.findall(r"^\s*(Tag_\w+):\s*(.*?)\s*$", run(readelf, "-A", lib), re.M))
    if attributes.get("Tag_CPU_arch") != "v6":
        findings.fail("cpu-arch", f"Tag_CPU_arch is {attributes.get('Tag_CPU_arch', 'missing')}, expected v6")
    if attributes.get("Tag_FP_arch") != "VFPv2":
        findings.fail("fp-arch", f"Tag_FP_arch is {attributes.get('Tag_FP_arch', 'missing')}, expected VFPv2")
    if attributes.get("Tag_THUMB_ISA_use", "Thumb-1") != "Thumb-1":
        findings.fail("thumb-isa", f"Tag_THUMB_ISA_use is {attributes['Tag_THUMB_ISA_use']}")
    if "Tag_Advanced_SIMD_arch" in attributes:
        findings.fail("simd", f"Tag_Advanced_SIMD_arch is {attributes['Tag_Advanced_SIMD_arch']}")
    vfp_args = attributes.get("Tag_ABI_VFP_args", "AAPCS (base variant)")
    if float_abi == "hard" and vfp_args != "VFP registers":
        findings.fail("vfp-args", f"Tag_ABI_VFP_args is {vfp_args}, expected VFP registers")
    if float_abi == "softfp" and vfp_args != "AAPCS (base variant)":
        findings.fail("vfp-args", f"Tag_ABI_VFP_args is {vfp_args}, expected the base (soft-float) convention")


def check_mapping_symbols(readelf, lib, findings):
    symbols = run(readelf, "-sW", lib)
    if ".symtab" not in symbols:
        findings.fail("symtab", "no symbol table: the Thumb mapping symbols cannot be checked")
        return
    thumb = re.findall(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+NOTYPE\s+LOCAL\s+\S+\s+\S+\s+\$t(\.\S*)?$", symbols, re.M)
    if thumb:
        findings.fail("thumb-code", f"{len(thumb)} Thumb mapping symbols ($t), first at 0x{thumb[0][0]}")


def check_instruction(mnemonic, operands):
    """Returns why an ARM-state instruction cannot run on ARMv6 + VFPv2, or None."""
    match = NEWER_RE.match(mnemonic)
    if match:
        return f"{NEWER_THAN_V6[match.group(1)]} instruction"
    if not mnemonic.startswith("v"):
        return None
    head, _, types = mnemonic.partition(".")
    types = "." + types if types else ""
    # A condition code may follow the base (vmovne.f32); "vmls" is vmls, not
    # "vm" under the condition "ls".
    base = head
    if base not in VFPV2_BASES and head[-2:] in CONDITION_SET:
        base = head[:-2]
    if base not in VFPV2_BASES:
        return "not a VFPv2 instruction (VFPv3/VFPv4/NEON)"
    if WIDE_REGISTER_RE.search(operands):
        return "register beyond d15 or a quad register (VFPv3-D32/NEON)"
    if base == "vmov" and "#" in operands:
        return "floating-point immediate (VFPv3)"
    if base == "vcvt" and "#" in operands:
        return "fixed-point conversion (VFPv3)"
    for data_type in re.findall(r"\.[a-z0-9]+", types):
        if data_type not in VFPV2_TYPES:
            return f"data type {data_type} (NEON or half precision)"
    return None


def check_code(objdump, lib, findings):
    disassembly = run(objdump, "-d", "-w", lib)
    instruction_re = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(\S+)\s*(.*)$")
    instructions = 0
    bad = []
    for line in disassembly.splitlines():
        if "UNDEFINED" in line or "<illegal" in line:
            bad.append((line.strip(), "undecodable"))
            continue
        match = instruction_re.match(line)
        if not match:
            continue
        address, encoding, mnemonic, operands = match.groups()
        if mnemonic.startswith("."):  # literal pool data
            continue
        instructions += 1
        if not re.fullmatch(r"[0-9a-f]{8}", encoding):
            bad.append((line.strip(), "not a 4-byte ARM encoding (Thumb)"))
            continue
        reason = check_instruction(mnemonic, operands)
        if reason:
            bad.append((line.strip(), reason))
    if instructions == 0:
        findings.fail("code", "no instruction disassembled")
    for line, reason in bad[:20]:
        findings.fail("instruction", f"{reason}: {line}")
    if len(bad) > 20:
        findings.fail("instruction", f"... and {len(bad) - 20} more")


def dynamic_symbols(readelf, lib):
    defined, undefined = set(), set()
    for line in run(readelf, "--dyn-syms", "-W", lib).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or fields[4] not in ("GLOBAL", "WEAK"):
            continue
        name = fields[7].split("@")[0]
        (undefined if fields[6] == "UND" else defined).add(name)
    return defined - LINKER_SYMBOLS, undefined


def check_linkage(readelf, lib, findings):
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", run(readelf, "-d", lib)))
    for name in sorted(needed - ALLOWED_NEEDED):
        findings.fail("needed", f"depends on {name}")
    _, undefined = dynamic_symbols(readelf, lib)
    for name in sorted(n for n in undefined if RUNTIME_HELPER_RE.match(n)):
        findings.fail("runtime-helper", f"needs start-file or compiler-runtime symbol {name}")


def check_symbols_match(readelf, lib, native_readelf, native_lib, findings):
    target, _ = dynamic_symbols(readelf, lib)
    native, _ = dynamic_symbols(native_readelf, native_lib)
    if not target:
        findings.fail("symbols", "the library exports nothing")
    for name in sorted(native - target):
        findings.fail("symbols", f"{name} exported by the native build only")
    for name in sorted(target - native):
        findings.fail("symbols", f"{name} exported by the target build only")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--float-abi", choices=("hard", "softfp"), required=True)
    parser.add_argument("--native-library")
    parser.add_argument("--native-readelf", default="readelf")
    parser.add_argument("--expect-findings", help="comma-separated checks that must fail")
    parser.add_argument("library")
    args = parser.parse_args()

    findings = Findings()
    check_header(args.readelf, args.library, args.float_abi, findings)
    check_attributes(args.readelf, args.library, args.float_abi, findings)
    check_mapping_symbols(args.readelf, args.library, findings)
    check_code(args.objdump, args.library, findings)
    check_linkage(args.readelf, args.library, findings)
    if args.native_library:
        check_symbols_match(args.readelf, args.library, args.native_readelf, args.native_library, findings)
    if args.expect_findings:
        missed = sorted(set(args.expect_findings.split(",")) - findings.checks)
        if missed:
            print(f"{args.library}: expected findings not reported: {', '.join(missed)}")
            return 1
        print(f"{args.library}: rejected as expected")
        return 0
    if findings.count:
        print(f"{args.library}: {findings.count} findings")
        return 1
    print(f"{args.library}: ARMv6 + VFPv2, {args.float_abi}-float, ARM state only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
