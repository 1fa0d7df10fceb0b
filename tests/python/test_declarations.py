"""The ctypes declarations against the C header: every export once, with as
many arguments as the header gives it, and the records laid out as the
platform's C compiler lays them out."""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from lodera._library import EXPORTS, SpiAction, SpiVarInfo, lib

DECLARATION = re.compile(r"SPIFNS_API\s+[^;]*?SPIFNS_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", re.S)


def _header(source_dir: Path) -> dict[str, int]:
    """Export name -> number of parameters, from the public header."""
    text = (source_dir / "include" / "lodera" / "spifns.h").read_text()
    exports = {}
    for name, parameters in DECLARATION.findall(text):
        parameters = parameters.strip()
        exports[name] = 0 if parameters in ("", "void") else parameters.count(",") + 1
    return exports


def test_every_export_is_declared_once_with_its_arguments(source_dir: Path) -> None:
    header = _header(source_dir)
    assert len(header) == 28
    assert {name: len(arguments) for name, (_, arguments) in EXPORTS.items()} == header
    for name in EXPORTS:
        function = getattr(lib, name)
        assert function.argtypes is not None, name


def test_records_match_the_c_layout(tmp_path: Path, source_dir: Path) -> None:
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler")
    program = tmp_path / "layout.c"
    program.write_text(
        "#include <lodera/spifns.h>\n#include <stddef.h>\n#include <stdio.h>\n"
        "int main(void) {\n"
        '  printf("%zu %zu %zu %zu %zu\\n", sizeof(SpiAction), offsetof(SpiAction, address),\n'
        "         offsetof(SpiAction, length), offsetof(SpiAction, data), sizeof(SpiVarInfo));\n"
        "  return 0;\n}\n"
    )
    subprocess.run(
        [cc, "-std=c11", "-I", str(source_dir / "include"), "-o", str(tmp_path / "layout"),
         str(program)],
        check=True, timeout=60,
    )
    c_layout = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True,
                              check=True).stdout.split()
    python_layout = [
        ctypes.sizeof(SpiAction),
        SpiAction.address.offset,
        SpiAction.length.offset,
        SpiAction.data.offset,
        ctypes.sizeof(SpiVarInfo),
    ]
    assert [int(value) for value in c_layout] == python_layout
