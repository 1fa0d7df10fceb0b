"""Lodera from Python: Tovik adapters and the Halvane chips behind them.

A thin layer over liblodera's exports::

    import lodera

    with lodera.open(port=0, clock=1000) as stream:
        words = stream.read(0x1000, 16)      # array('H')
        stream.write(0x2000, [1, 2, 3])
        stream.vars["SPICLOCK"] = 500

Failures raise :class:`LoderaError` (or a subclass) with the calling thread's
last error. ``lodera.open`` is not bound by a star import, which must not hide
the builtin ``open``. :mod:`lodera.emulator` runs the emulated adapter, and
:mod:`lodera.pytest_plugin` offers it as a fixture; :mod:`lodera.aio` has the
awaitable forms of transfers. ``lodera.lib`` is the library itself, every
export declared with its C types (``lodera.EXPORTS``), and
:mod:`lodera.legacy` the stream of the exports without a handle. Debug texts
go to the ``logging.getLogger("lodera")`` logger once asked
(:func:`debug_logging`, :attr:`Stream.debug_logging`).
"""

from __future__ import annotations

from ._library import EXPORTS, LibraryNotFoundError, lib, library_path, load
from .errors import (
    AdapterFailedError,
    AdapterNotFoundError,
    DriverIOError,
    ErrorCode,
    FirmwareTooOldError,
    InvalidStreamError,
    LoderaError,
    OutOfRangeError,
    Progress,
    TooManyStreamsError,
    clear_last_error,
    last_error,
)
from .stream import (
    Batch,
    BatchRead,
    Port,
    Stream,
    StreamVariables,
    UnknownVariableError,
    count_streams,
    debug_logging,
    ports,
    variable_table,
    version,
)
from .stream import open as open  # public; see _Names

from ._version import __version__

# The library is loaded now, so that a missing or wrong one fails the import
# with what was tried rather than a later call with something stranger.
load()



class _Names(list[str]):
    """``__all__``, as a star import reads it (iterating: ``open`` is not in
    it, so the builtin stays) and as help() and pydoc ask it (``in``: ``open``
    is public, and documented with the rest)."""

    def __contains__(self, name: object) -> bool:
        return name == "open" or super().__contains__(name)


__all__ = [
    "AdapterFailedError",
    "AdapterNotFoundError",
    "Batch",
    "BatchRead",
    "DriverIOError",
    "EXPORTS",
    "ErrorCode",
    "FirmwareTooOldError",
    "InvalidStreamError",
    "LibraryNotFoundError",
    "LoderaError",
    "OutOfRangeError",
    "Port",
    "Progress",
    "Stream",
    "StreamVariables",
    "TooManyStreamsError",
    "UnknownVariableError",
    "clear_last_error",
    "count_streams",
    "debug_logging",
    "last_error",
    "lib",
    "library_path",
    "ports",
    "variable_table",
    "version",
]
__all__ = _Names(__all__)
