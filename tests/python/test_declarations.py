"""The host's declarations (qir7311.h) against the C++ headers, the entry points
and the built library: the compiler decides whether they agree."""

from __future__ import annotations

import re
import subprocess

import cffi
import pytest

from conftest import CXX, LIBRARY, PYTHON_DIR, REPO, clean_env

DECLARATIONS = (PYTHON_DIR / "qir7311" / "qir7311.h").read_text()


PROTOTYPE = re.compile(r"^\s*(?P<result>[\w\s*]+?)\s*\b(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;", re.M)
VARIABLE = re.compile(r"^\s*extern\s+(?P<type>[\w\s*]+?)\s*\b(?P<name>\w+)\s*;", re.M)


def _parameter_type(parameter: str) -> str:
    """The type of one parameter declaration: the declaration without its name."""
    return re.sub(r"\s*\b\w+\s*$", "", parameter.strip())


def _declared(cdef: str):
    """(functions, globals, record fields, record size) as written in ``cdef``.

    cffi drops the const of pointed-to types, so prototypes and globals are
    read from the text; cffi must see the same names, and gives the record layout.
    """
    text = re.sub(r"/\*.*?\*/", "", cdef, flags=re.S)
    functions = {
        m["name"]: (m["result"].strip(), [_parameter_type(p) for p in m["args"].split(",")])
        for m in PROTOTYPE.finditer(text)
    }
    variables = {m["name"]: m["type"].strip() for m in VARIABLE.finditer(text)}
    ffi = cffi.FFI()
    ffi.cdef(cdef)
    lib = ffi.dlopen(str(LIBRARY))
    assert set(dir(lib)) == set(functions) | set(variables)
    record = ffi.typeof("paramsQIR7311")
    fields = [(name, field.type.cname, field.offset) for name, field in record.fields]
    return functions, variables, fields, ffi.sizeof(record)


def _translation_unit(cdef: str) -> str:
    """C++ that compiles only if every declaration in ``cdef`` matches the library's sources."""
    functions, variables, fields, size = _declared(cdef)
    lines = ['#include "QIR7311_API.h"', '#include "QIR7311_I2C_Driver.h"', "#include <cstddef>", "#include <type_traits>"]
    for name, (result, args) in functions.items():
        pointer = f"{result} (*)({', '.join(args)})"
        # The operation behind the entry point has the same signature.
        lines.append(
            f"static_assert(std::is_same_v<decltype(&::QIR7311_{name}), {pointer}>, \"{name} differs from its operation\");"
        )
        # A C function cannot be overloaded: the definition in the wrapper,
        # included below, is rejected if it differs from this declaration.
        lines.append(f'extern "C" {result} {name}({", ".join(args)});')
    for name, kind in variables.items():
        lines.append(f'static_assert(std::is_same_v<decltype(::{name}), {kind}>, "{name} type");')
    lines.append(f'static_assert(sizeof(paramsQIR7311) == {size}, "record size");')
    for name, kind, offset in fields:
        lines.append(f'static_assert(std::is_same_v<decltype(paramsQIR7311::{name}), {kind}>, "{name} type");')
        lines.append(f'static_assert(offsetof(paramsQIR7311, {name}) == {offset}, "{name} offset");')
    lines.append(f'#include "{REPO / "python" / "cffi_wrapper.cpp"}"')
    return "\n".join(lines) + "\n"


def _compile(cdef: str, tmp_path):
    source = tmp_path / "declarations_check.cpp"
    source.write_text(_translation_unit(cdef))
    return subprocess.run(
        [*CXX, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", f"-I{REPO / 'headers'}", str(source)],
        capture_output=True,
        text=True,
        env=clean_env(),
    )


def test_declarations_match_headers_wrapper_and_record(tmp_path):
    done = _compile(DECLARATIONS, tmp_path)
    assert done.returncode == 0, done.stderr
    functions, variables, fields, _ = _declared(DECLARATIONS)
    assert len(functions) == 18
    assert set(variables) == {"i2c_fd", "i2c_device"}
    assert len(fields) == 24


@pytest.mark.parametrize(
    "original, changed",
    [
        ("float emissivity, float tr", "double emissivity, float tr"),  # precision of an argument
        ("float GetTa(", "double GetTa("),  # precision of a result
        ("float GetVdd(uint16_t *frameData, const paramsQIR7311", "float GetVdd(uint16_t *frameData, paramsQIR7311"),
        ("int GetFrameData(uint8_t slaveAddr, uint16_t *frameData)", "int GetFrameData(uint16_t *frameData, uint8_t slaveAddr)"),
        ("int SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate)", "int SetRefreshRate(uint8_t slaveAddr, int refreshRate)"),
        ("    float KvPTAT;\n    float KtPTAT;", "    float KtPTAT;\n    float KvPTAT;"),  # same layout, names swapped
        ("uint16_t vPTAT25;", "int16_t vPTAT25;"),
        ("float alpha[768];", "float alpha[767];"),
        ("extern const char *i2c_device;", "extern char *i2c_device;"),
    ],
)
def test_a_wrong_declaration_is_rejected(tmp_path, original, changed):
    assert original in DECLARATIONS
    done = _compile(DECLARATIONS.replace(original, changed, 1), tmp_path)
    assert done.returncode != 0, f"accepted: {changed}"


def test_every_flat_name_of_the_library_is_declared():
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", str(LIBRARY)], capture_output=True, text=True, check=True, env=clean_env()
    ).stdout
    flat_functions = set()
    flat_data = set()
    for line in symbols.splitlines():
        match = re.fullmatch(r"[0-9a-f]+ ([A-Za-z]) (\S+)", line.strip())
        if match and not match.group(2).startswith("_"):
            (flat_functions if match.group(1) in "Tt" else flat_data).add(match.group(2))
    functions, variables, _, _ = _declared(DECLARATIONS)
    assert flat_functions == set(functions)
    assert flat_data == set(variables)


def test_the_compiled_declarations_are_those_of_the_header(tmp_path):
    import ffi_build

    written = tmp_path / "_ffi.py"
    ffi_build.write(written)
    assert written.read_text() == ffi_build.MODULE.read_text(), "run python/ffi_build.py"


ENGINE_DECLARATIONS = (PYTHON_DIR / "qir7311" / "acquisition.h").read_text()
ENGINE_RECORDS = ("qir7311_entry_points", "qir7311_frame_pair", "qir7311_stream_counts", "qir7311_heat")


def _engine_translation_unit(cdef: str) -> str:
    """C++ that compiles only if the engine's declarations in ``cdef`` (after qir7311.h)
    match its header: records field by field, prototypes and constants."""
    ffi = cffi.FFI()
    ffi.cdef(DECLARATIONS)
    ffi.cdef(cdef)
    text = re.sub(r"/\*.*?\*/", "", cdef, flags=re.S)
    lines = ['#include "qir7311_acquisition.h"', "#include <cstddef>", "#include <type_traits>"]
    for record in ENGINE_RECORDS:
        kind = ffi.typeof(record)
        lines.append(f'static_assert(sizeof({record}) == {ffi.sizeof(kind)}, "{record} size");')
        for name, field in kind.fields:
            lines.append(f'static_assert(offsetof({record}, {name}) == {field.offset}, "{record}.{name} offset");')
            lines.append(f'static_assert(sizeof({record}::{name}) == {ffi.sizeof(field.type)}, "{record}.{name} size");')
    for m in PROTOTYPE.finditer(text):
        if m["name"].startswith("qir7311_"):
            args = ", ".join(_parameter_type(p) for p in m["args"].split(","))
            pointer = f"{m['result'].strip()} (*)({args})"
            lines.append(f'static_assert(std::is_same_v<decltype(&::{m["name"]}), {pointer}>, "{m["name"]}");')
    for name, value in re.findall(r"^#define (\w+) (\d+)", text, flags=re.M):
        lines.append(f'static_assert({name} == {value}, "{name}");')
    return "\n".join(lines) + "\n"


def _compile_engine(cdef: str, tmp_path):
    source = tmp_path / "engine_declarations_check.cpp"
    source.write_text(_engine_translation_unit(cdef))
    return subprocess.run(
        [*CXX, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", f"-I{REPO / 'headers'}",
         f"-I{REPO / 'acquisition'}", str(source)],
        capture_output=True, text=True, env=clean_env(),
    )


@pytest.mark.parametrize(
    "original, changed",
    [
        (None, None),  # as written: accepted
        ("    uint64_t dropped;\n    uint64_t overtaken;", "    uint64_t overtaken;\n    uint32_t dropped;"),
        ("uint16_t words[2][834];", "uint16_t words[2][832];"),
        ("double timeout);", "float timeout);"),
        ("#define QIR7311_STREAM_ENDED 2", "#define QIR7311_STREAM_ENDED 3"),
    ],
)
def test_the_engines_declarations_match_its_header(tmp_path, original, changed):
    cdef = ENGINE_DECLARATIONS if original is None else ENGINE_DECLARATIONS.replace(original, changed, 1)
    assert original is None or cdef != ENGINE_DECLARATIONS
    done = _compile_engine(cdef, tmp_path)
    assert (done.returncode == 0) == (original is None), done.stderr or f"accepted: {changed}"
