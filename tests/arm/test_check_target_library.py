"""Instruction classifier of the target library check, on forms that are easy
to misread: condition codes that look like parts of a mnemonic, VFPv2 forms
next to their VFPv3/NEON relatives."""

import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location(
    "check_target_library", pathlib.Path(__file__).with_name("check_target_library.py"))
check = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check)


@pytest.mark.parametrize("mnemonic, operands", [
    ("vmls.f64", "d0, d7, d6"),        # not "vm" under condition "ls"
    ("vnmls.f32", "s15, s12, s16"),
    ("vmlals.f32", "s0, s1, s2"),      # vmla under condition "ls"
    ("vmovne.f32", "s0, s1"),
    ("vmov", "r0, r1, d7"),
    ("vmov.32", "r2, d3[1]"),
    ("vcvt.s32.f64", "s0, d1"),
    ("vcvtr.u32.f32", "s0, s0"),
    ("vldmia", "r3!, {d8-d15}"),
    ("vmrs", "APSR_nzcv, fpscr"),
    ("ldrex", "r0, [r1]"),
    ("movs", "r0, r1"),
    ("bls", "1234 <f>"),
    ("mla", "r0, r1, r2, r3"),
])
def test_armv6_vfpv2_forms_pass(mnemonic, operands):
    assert check.check_instruction(mnemonic, operands) is None


@pytest.mark.parametrize("mnemonic, operands, reason", [
    ("movw", "r0, #22136", "ARMv6T2"),
    ("movtne", "r0, #4660", "ARMv6T2"),
    ("ubfx", "r0, r0, #10, #2", "ARMv6T2"),
    ("bfc", "r0, #0, #4", "ARMv6T2"),
    ("mls", "r0, r1, r2, r3", "ARMv6T2"),
    ("ldrexd", "r0, r1, [r2]", "ARMv6K"),
    ("dmb", "ish", "ARMv7"),
    ("udiv", "r0, r1, r2", "ARMv7VE"),
    ("vmov.f32", "s14, #96", "immediate"),
    ("vcvt.s32.f32", "s0, s0, #16", "fixed-point"),
    ("vfma.f32", "s0, s1, s2", "not a VFPv2"),
    ("vadd.i32", "q0, q1, q2", "register"),
    ("vldr", "d16, [r0]", "register"),
    ("vcvtb.f32.f16", "s0, s1", "not a VFPv2"),
    ("vmov.8", "d0[1], r0", "data type"),
])
def test_newer_forms_are_rejected(mnemonic, operands, reason):
    assert reason in (check.check_instruction(mnemonic, operands) or "")
