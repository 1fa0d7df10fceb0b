"""Lodera from Python: Tovik adapters and the Halvane chips behind them.

A thin layer over liblodera's exports::

    import lodera

    with lodera.open(port=0, clock=1000) as stream:
        words = stream.read(0x1000, 16)      # array('H')
        stream.write(0x2000, [1, 2, 3])
        stream.vars["SPICLOCK"] = 500

Failures raise :class:`LoderaError` (or a subclass) with the calling thread's
last error. ``lodera.open`` is left out of ``__all__``: a star import must not
hide the builtin ``open``. :mod:`lodera.emulator` runs the emulated adapter, and
:mod:`lodera.pytest_plugin` offers it as a fixture. ``lodera.lib`` is the
library itself, every export declared with its C types (``lodera.EXPORTS``),
and :mod:`lodera.legacy` the stream of the exports without a handle.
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
    ports,
    variable_table,
    version,
)
from .stream import open as open  # public, but outside __all__

from ._version import __version__

# The library is loaded now, so that a missing or wrong one fails the import
# with what was tried rather than a later call with something stranger.
load()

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
    "Stream",
    "StreamVariables",
    "TooManyStreamsError",
    "UnknownVariableError",
    "clear_last_error",
    "count_streams",
    "last_error",
    "lib",
    "library_path",
    "ports",
    "variable_table",
    "version",
]
