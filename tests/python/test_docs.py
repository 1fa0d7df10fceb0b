"""docs/python.md: every python snippet runs. The snippets run in order in one
fresh interpreter, as a reader would type them; a snippet whose first line
names a test file (# test_....py) is that file, run by pytest with the plugin."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
TEST_FILE = re.compile(r"#\s*(test_\w+\.py)\s*\n")

# Runs the tour's snippets; each is compiled under its place in the document,
# so that a failure names the line.
RUNNER = """
import json, sys
snippets = json.load(open(sys.argv[1]))
scope = {"__name__": "__main__"}
for line, code in snippets:
    exec(compile("\\n" * line + code, sys.argv[2], "exec"), scope)
"""


def _snippets(document: Path) -> list[tuple[int, str]]:
    text = document.read_text()
    return [(text.count("\n", 0, m.start(1)), m.group(1)) for m in BLOCK.finditer(text)]


def test_every_snippet_of_the_tour_runs(source_dir: Path, tmp_path: Path) -> None:
    import json

    document = source_dir / "docs" / "python.md"
    snippets = _snippets(document)
    tour = [(line, code) for line, code in snippets if not TEST_FILE.match(code)]
    tests = [code for _, code in snippets if TEST_FILE.match(code)]
    assert len(tour) >= 8 and tests  # the tour and its test are found

    (tmp_path / "tour.json").write_text(json.dumps(tour))
    done = subprocess.run(
        [sys.executable, "-c", RUNNER, str(tmp_path / "tour.json"), str(document)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert "USB SPI (1000)" in done.stdout

    for code in tests:
        name = TEST_FILE.match(code).group(1)
        (tmp_path / name).write_text(code)
        run = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
             "-p", "lodera.pytest_plugin", name],
            capture_output=True,
            text=True,
            timeout=120,
            cwd=tmp_path,
            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
        )
        assert run.returncode == 0, run.stdout + run.stderr
        assert " passed" in run.stdout
