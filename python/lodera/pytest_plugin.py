"""A pytest plugin: the fixture ``lodera_emulator`` gives each test a fresh
emulated adapter in a private directory.

Enable it with ``pytest_plugins = ["lodera.pytest_plugin"]`` in a conftest.py
or ``-p lodera.pytest_plugin``; a pip installation of the package registers it
by itself. The adapters can be chosen per test::

    @pytest.mark.lodera_adapters([dict(id=1000), dict(id=2000, fw=0x0109)])
    def test_two(lodera_emulator): ...
"""

from __future__ import annotations

from typing import Any, Iterator

import pytest

from .emulator import Emulator
from .stream import _close_open_streams


def pytest_configure(config: Any) -> None:
    config.addinivalue_line(
        "markers",
        "lodera_adapters(adapters): the adapters the lodera_emulator fixture serves",
    )


def _marked_adapters(marker: Any) -> list[dict[str, Any]]:
    usage = "use @pytest.mark.lodera_adapters([dict(id=1000), ...]): one list of adapter dicts"
    if len(marker.args) != 1 or marker.kwargs:
        raise pytest.UsageError(f"lodera_adapters takes one argument; {usage}")
    adapters = marker.args[0]
    if (
        not isinstance(adapters, (list, tuple))
        or not adapters
        or not all(isinstance(a, dict) for a in adapters)
    ):
        raise pytest.UsageError(f"lodera_adapters got {adapters!r}; {usage}")
    return list(adapters)


@pytest.fixture
def lodera_emulator(request: Any) -> Iterator[Emulator]:
    """An Emulator for this test. Streams the test leaves open (the legacy
    stream too) are closed afterwards, so that the next test's first stream
    discovers its own adapters."""
    marker = request.node.get_closest_marker("lodera_adapters")
    adapters = _marked_adapters(marker) if marker is not None else None
    emulator = Emulator(adapters)
    try:
        yield emulator
    finally:
        _close_open_streams()
        emulator.close()
