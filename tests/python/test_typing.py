"""mypy --strict tells a mistake from a use: a script that passes a text for
words, or takes a read for a text, does not check (typed_usage.py, which
does, is checked by the python_mypy test)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

# Each line marked "# wrong" must be an error, and no other line.
MISTAKES = '''\
from array import array
import lodera

with lodera.open() as s:
    s.write(0, "x")  # wrong
    s.write(0, b"\\x01\\x00")  # wrong
    s.write(0, bytearray(2))  # wrong
    s.batch().write(0, b"")  # wrong
    text: str = s.read(0, 16)  # wrong
    s.read(0, out=bytearray(4))  # wrong
    s.read("0", 1)  # wrong
    n: int = s.batch().read(0, 1).words  # wrong
    s.vars["SPICLOCK"] = None  # wrong
    s.write(0, [1, 2])
    s.write(0, (1, 2))
    s.write(0, range(4))
    s.write(0, array("H", [1]))
    words: array[int] = s.read(0, 2)
'''


def test_mypy_rejects_the_mistakes_and_only_them(source_dir: Path, tmp_path: Path) -> None:
    script = tmp_path / "mistakes.py"
    script.write_text(MISTAKES)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(source_dir / "python")},
        timeout=240,
    )
    flagged = {int(m.group(1)) for m in re.finditer(r"mistakes\.py:(\d+): error", done.stdout)}
    wrong = {i for i, line in enumerate(MISTAKES.splitlines(), 1) if line.endswith("# wrong")}
    assert flagged == wrong, done.stdout
