"""The pytest plugin of the lodera package: the fixture ``lodera_emulator``
gives each test a fresh emulated adapter in a private directory.

This module imports nothing of lodera until a test takes the fixture, so that
a pytest run in an environment where the package is installed but its
library is missing goes on as if the plugin were not there; only a test that
takes the fixture fails, saying what was tried. ``lodera.pytest_plugin`` is
this plugin under the name that conftest files and ``-p`` use.

Enable it with ``pytest_plugins = ["lodera.pytest_plugin"]`` in a conftest.py
or ``-p lodera.pytest_plugin``; a pip installation of the package registers it
by itself. The adapters can be chosen per test::

    @pytest.mark.lodera_adapters([dict(id=1000), dict(id=2000, fw=0x0109)])
    def test_two(lodera_emulator): ...
"""

from __future__ import annotations

import warnings
from typing import Any, Iterator

import pytest

__all__ = ["LeakedStreamWarning", "lodera_emulator", "pytest_configure"]


class LeakedStreamWarning(pytest.PytestWarning):
    """A test left a stream open; the fixture closed it after the test."""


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
def lodera_emulator(request: Any) -> Iterator[Any]:
    """A lodera.emulator.Emulator for this test. Streams the test opened and
    left open (the legacy stream too) are closed afterwards, each with a
    LeakedStreamWarning that says where it was opened, so that the next
    test's first stream discovers its own adapters; streams opened before the
    test (by a fixture of wider scope, say) are left alone."""
    try:
        from lodera import stream as streams
        from lodera.emulator import Emulator
    except ImportError as error:
        pytest.fail(f"lodera_emulator: the lodera package cannot be used: {error}", pytrace=False)
    marker = request.node.get_closest_marker("lodera_adapters")
    adapters = _marked_adapters(marker) if marker is not None else None
    before = set(streams._OPEN)
    emulator = Emulator(adapters)
    try:
        yield emulator
    finally:
        try:
            _report_leaks(streams._close_open_streams(keep=before))
        finally:
            emulator.close()


def _report_leaks(states: list[Any]) -> None:
    """One warning per place that opened streams the test left open, given
    as that place, so that the report points at the line to mend."""
    by_place: dict[tuple[str, int, str], list[str]] = {}
    for state in states:
        by_place.setdefault(state.opened_at, []).append(state.name())
    for (filename, line, function), names in sorted(by_place.items()):
        what = names[0] if len(names) == 1 else f"{len(names)} streams ({', '.join(names)})"
        warnings.warn_explicit(
            LeakedStreamWarning(
                f"the test left {what} open, opened here in {function}; the fixture closed"
                f" {'it' if len(names) == 1 else 'them'}"
            ),
            LeakedStreamWarning,
            filename,
            line,
        )
