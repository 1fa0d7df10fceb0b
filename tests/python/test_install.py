"""The package as installed by cmake --install and by pip: each finds its
library and tovik-emu without the build tree's copy on the path."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# Run in the installed package: where the library and tovik-emu came from,
# and a round trip through them.
CHECK = """
import lodera, lodera.emulator
from lodera.emulator import Emulator
print(lodera.__file__)
print(lodera.library_path())
print(lodera.emulator.find_program())
with Emulator() as emulator, lodera.open() as stream:
    stream.write(0x20, [5, 6])
    assert list(stream.read(0x20, 2)) == [5, 6]
"""


def _clean_environment(**extra: str) -> dict[str, str]:
    """The environment without anything that points at the build tree."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("PYTHONPATH", "LODERA_LIBRARY", "LODERA_TOVIK_EMU")
    }
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def _cache_value(build_dir: Path, name: str) -> str:
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    pytest.fail(f"{name} is not in the build's cache")


def test_cmake_install_puts_a_working_package_beside_the_library(
    build_dir: Path, tmp_path: Path
) -> None:
    prefix = tmp_path / "prefix"
    subprocess.run(
        ["cmake", "--install", str(build_dir), "--prefix", str(prefix)],
        check=True, capture_output=True, timeout=120,
    )
    package = prefix / _cache_value(build_dir, "LODERA_PYTHON_INSTALL_DIR") / "lodera"
    assert (package / "py.typed").exists() and (package / "_installed.py").exists()
    assert not (package / "_build_tree.py").exists()

    run = subprocess.run(
        [sys.executable, "-c", CHECK],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env=_clean_environment(PYTHONPATH=str(package.parent)),
    )
    assert run.returncode == 0, run.stderr
    module, library, program = run.stdout.split("\n")[:3]
    for path in (module, library, program):
        assert Path(path).resolve().is_relative_to(prefix.resolve()), path


def test_pip_installs_the_package_into_a_venv_offline(
    source_dir: Path, tmp_path: Path
) -> None:
    # pip builds in the folder it is given; a copy keeps the sources clean.
    source = tmp_path / "python"
    shutil.copytree(source_dir / "python", source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    # Debian's setuptools needs the wheel package to build, which the system
    # site (python3-wheel) provides.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    python = str(venv / "bin" / "python")
    env = _clean_environment(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")
    pip = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-build-isolation", str(source)],
        capture_output=True, text=True, timeout=300, env=env,
    )
    assert pip.returncode == 0, pip.stdout + pip.stderr

    import lodera._build_tree as built  # the build's library and emulator

    env.update(LODERA_LIBRARY=built.LIBRARY, LODERA_TOVIK_EMU=built.EMULATOR)
    run = subprocess.run([python, "-c", CHECK], capture_output=True, text=True,
                         timeout=120, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert Path(run.stdout.split("\n")[0]).is_relative_to(venv)

    # The plugin is registered by the installation: no conftest, no -p.
    (tmp_path / "test_plugin.py").write_text(
        "import lodera\n"
        "def test_fixture(lodera_emulator):\n"
        "    assert lodera.ports()[0].adapter_id == 1000\n"
    )
    test = subprocess.run(
        [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_plugin.py"],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )
    assert test.returncode == 0, test.stdout + test.stderr

    # Without the library, the registered plugin still loads: a test that does
    # not take the fixture passes, one that does fails saying what was tried.
    (tmp_path / "test_unrelated.py").write_text(
        "def test_unrelated():\n"
        "    assert 1 + 1 == 2\n"
        "def test_fixture(lodera_emulator):\n"
        "    pass\n"
    )
    env["LODERA_LIBRARY"] = str(tmp_path / "no" / "liblodera.so")
    test = subprocess.run(
        [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_unrelated.py"],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )
    assert "1 passed, 1 error" in test.stdout, test.stdout + test.stderr
    assert "lodera_emulator: the lodera package cannot be used: liblodera could not be" \
        " loaded" in test.stdout
    assert len(test.stdout.splitlines()) < 20, test.stdout  # no traceback of the plugin
