"""The legacy stream: the exports without a stream handle.

Old hosts drive one process-wide stream that ``spifns_init`` opens and
``spifns_close`` closes. :class:`LegacyStream` offers it with the methods of
:class:`lodera.Stream`; new code should use :func:`lodera.open` instead.
"""

from __future__ import annotations

import ctypes
from typing import Any

from ._library import LEGACY_DEBUG_CALLBACK, NO_STREAM, lib
from .errors import error_from_last
from .stream import DebugCallback, Stream, _StreamState, _trampoline

__all__ = ["LegacyStream", "chip_select"]


class _LegacyState(_StreamState):
    """The legacy stream's state: open until ``spifns_close``, once."""

    __slots__ = ()

    def __init__(self) -> None:
        super().__init__(-1, "legacy stream")  # the calls carry no handle

    def _release(self) -> None:
        if self.handle != NO_STREAM:
            self.handle = NO_STREAM
            lib.spifns_close()


class LegacyStream(Stream):
    """The legacy stream, opened with ``spifns_init``. A second one while the
    first is open fails with code 263."""

    __slots__ = ()

    def __init__(self) -> None:
        if lib.spifns_init() != 0:
            raise error_from_last("spifns_init")
        self._track(_LegacyState())

    @property
    def handle(self) -> int:
        raise AttributeError("the legacy stream is named by no handle")

    def __repr__(self) -> str:
        if self.closed:
            return "<LegacyStream closed>"
        return f"<LegacyStream {self._describe()}, open>"

    def _sequence_call(self, actions: Any, count: int) -> int:
        return int(lib.spifns_sequence(actions, count))

    def _getvar_call(self, name: bytes) -> bytes | None:
        return lib.spifns_getvar(name)  # type: ignore[no-any-return]

    def _hvcmd_init_call(self, first: int, second: int) -> int:
        return int(lib.spifns_hvcmd_init(first, second))

    def _hvcmd_call(self, words: Any, count: int, check: int) -> int:
        return int(lib.spifns_hvcmd_cmd(words, count, check))

    def _xap_call(self) -> int:
        return int(lib.spifns_halvane_xap_stopped())

    def _command_call(self, command: bytes) -> None:
        lib.spifns_command(command)

    def _callback_call(self, function: DebugCallback | None) -> None:
        # The library keeps the location's address and reads the function from
        # it at every text, so the location lives as long as the stream.
        callback = LEGACY_DEBUG_CALLBACK(_trampoline(self._state, function)) if function else None
        location = ctypes.pointer(callback) if callback else ctypes.pointer(LEGACY_DEBUG_CALLBACK(0))
        lib.spifns_set_debug_callback(location)
        # Only the location just set is the library's; the one it replaced is not.
        self._state.keep = location

    @property
    def device_id(self) -> str:
        raise AttributeError("the legacy interface has no device id export")


def chip_select(which: int = 0) -> None:
    """Kept for old hosts; the library does nothing with it."""
    lib.spifns_chip_select(which)
