"""Lodera from Python: Tovik adapters and the Halvane chips behind them.

A thin layer over liblodera's exports::

    import lodera

    with lodera.open(port=0, clock=1000) as stream:
        words = stream.read(0x1000, 16)      # array('H')
        stream.write(0x2000, [1, 2, 3])
        stream.vars["SPICLOCK"] = 500

Failures raise :class:`LoderaError` (or a subclass) with the calling thread's
last error. :mod:`lodera.emulator` runs the emulated adapter, and
:mod:`lodera.pytest_plugin` offers it as a fixture. ``lodera.lib`` is the
library itself, every export declared with its C types (``lodera.EXPORTS``),
and :mod:`lodera.legacy` the stream of the exports without a handle.
"""

from __future__ import annotations

from ._library import EXPORTS, lib, library_path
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
    count_streams,
    open,
    ports,
    variable_table,
    version,
)

from ._version import __version__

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
    "LoderaError",
    "OutOfRangeError",
    "Port",
    "Stream",
    "StreamVariables",
    "TooManyStreamsError",
    "clear_last_error",
    "count_streams",
    "last_error",
    "lib",
    "library_path",
    "open",
    "ports",
    "variable_table",
    "version",
]
