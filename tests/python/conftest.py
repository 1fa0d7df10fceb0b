"""Shared pieces of the Python suite: the package's own fixture, and where the
build and the sources are (CTest passes both)."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

pytest_plugins = ["lodera.pytest_plugin"]


def _directory(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set; run the suite through ctest")
    return Path(value)


@pytest.fixture
def build_dir() -> Path:
    return _directory("LODERA_BUILD_DIR")


@pytest.fixture
def source_dir() -> Path:
    return _directory("LODERA_SOURCE_DIR")
