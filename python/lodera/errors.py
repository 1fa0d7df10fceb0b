"""Exceptions built from the calling thread's last error.

Every failed call raises a :class:`LoderaError` (or one of its subclasses)
carrying the code, value and message that the library recorded for the thread
that made the call.
"""

from __future__ import annotations

import ctypes
import enum
import re
from typing import NamedTuple

from ._library import LibraryNotFoundError, lib

__all__ = [
    "ErrorCode",
    "LoderaError",
    "Progress",
    "AdapterNotFoundError",
    "DriverIOError",
    "AdapterFailedError",
    "InvalidStreamError",
    "TooManyStreamsError",
    "OutOfRangeError",
    "FirmwareTooOldError",
    "LibraryNotFoundError",
    "last_error",
    "clear_last_error",
    "error_from_last",
]


class ErrorCode(enum.IntEnum):
    """The codes the library records."""

    FAILED = 1  # invalid variable or value, SPIMUL out of range, HVCMD too long, no port open
    OUT_OF_MEMORY = 257
    NO_DEVICE_SELECTED = 258
    SHARED_MEMORY = 260
    TOO_MANY_STREAMS = 261
    INVALID_STREAM = 262
    LEGACY_STREAM_ASSIGNED = 263
    INVALID_ADDRESS = 265
    TOO_LONG = 266
    NOT_FOUND = 514  # no adapter with that id, or a mapping-file syntax error
    DRIVER_OPEN = 515  # the adapter's driver could not be opened (unplugged)
    DRIVER_IO = 516  # driver I/O failed or timed out
    DEVICE_FAILED = 517  # the adapter answered a read, HVCMD or processor query with failure
    FIRMWARE_TOO_OLD = 520


def _one_line(text: str) -> str:
    # The library's texts join their parts with line breaks ("...timed out\n: Driver
    # IO timed out"); a message on one line reads the same in logs and tracebacks.
    return re.sub(r" ([:;,.])", r"\1", " ".join(text.split()))


class Progress(NamedTuple):
    """How far a read, write or batch got before it failed or was stopped:
    ``done`` of ``total`` words moved, the chip addresses ``written`` for
    certain, and those of the exchange in flight (``unsure``: maybe written,
    maybe not). Address ranges wrap at the end of the chip into two ranges."""

    what: str
    done: int
    total: int
    written: tuple[range, ...]
    unsure: tuple[range, ...]

    def __str__(self) -> str:
        def spans(ranges: tuple[range, ...]) -> str:
            return ", ".join(f"{r.start:#06x}-{r.stop - 1:#06x}" for r in ranges)

        text = f"the {self.what} had moved {self.done} of {self.total} words"
        if self.written:
            text += f"; written: {spans(self.written)}"
        elif self.what != "read":
            text += "; nothing was written for certain"
        if self.unsure:
            text += f"; maybe written: {spans(self.unsure)}"
        return text


class LoderaError(Exception):
    """A failed call: ``code``, ``value`` and ``message`` as the library recorded
    them (``message`` as the library wrote it, ``str()`` on one line, with the
    package's ``detail`` after it when it has one). A read, write or batch that
    failed partway also carries its :class:`Progress` as ``progress``."""

    code: int
    value: int
    message: str
    detail: str = ""
    progress: Progress | None = None

    def __init__(self, code: int, value: int, message: str) -> None:
        super().__init__(code, value, message)
        try:
            self.code = ErrorCode(code)
        except ValueError:
            self.code = code
        self.value = value
        self.message = message

    def __str__(self) -> str:
        text = f"[{int(self.code)}] {_one_line(self.message)}"
        if self.value:
            text += f" (value {self.value:#x})"
        if self.detail:
            text += f": {self.detail}"
        return text


class AdapterNotFoundError(LoderaError):
    """No adapter answers: none with that port or id (514), or its driver cannot
    be opened, as when it was unplugged (515)."""


class DriverIOError(LoderaError):
    """An exchange with the adapter's driver failed or timed out (516)."""


class AdapterFailedError(LoderaError):
    """The adapter answered with failure (517): a failed read (``value`` is the
    address of the read that failed), HVCMD or processor-state query."""


class InvalidStreamError(LoderaError):
    """The handle names no open stream (262)."""


class TooManyStreamsError(LoderaError):
    """The process already has the most streams open that the library allows (261)."""


class OutOfRangeError(LoderaError, ValueError):
    """An address outside the chip's words 0x0000 to 0xFFFF (265, ``value`` is
    the address) or a transfer longer than one action may be (266). It is a
    ValueError too, as the package's own checks of arguments are."""

    def __str__(self) -> str:
        text = super().__str__()
        if self.code == ErrorCode.INVALID_ADDRESS and not self.detail:
            text += ": the chip's words are 0x0000 to 0xffff"
        return text


class FirmwareTooOldError(LoderaError):
    """The adapter's firmware lacks the command (520)."""


_CLASSES: dict[int, type[LoderaError]] = {
    ErrorCode.NOT_FOUND: AdapterNotFoundError,
    ErrorCode.DRIVER_OPEN: AdapterNotFoundError,
    ErrorCode.DRIVER_IO: DriverIOError,
    ErrorCode.DEVICE_FAILED: AdapterFailedError,
    ErrorCode.INVALID_STREAM: InvalidStreamError,
    ErrorCode.TOO_MANY_STREAMS: TooManyStreamsError,
    ErrorCode.INVALID_ADDRESS: OutOfRangeError,
    ErrorCode.TOO_LONG: OutOfRangeError,
    ErrorCode.FIRMWARE_TOO_OLD: FirmwareTooOldError,
}


def last_error() -> tuple[int, int, str]:
    """The calling thread's last error: (code, value, message); (0, 0, "") when there is none."""
    value = ctypes.c_uint(0)
    message = ctypes.c_char_p()
    code = lib.spifns_get_last_error32(ctypes.byref(value), ctypes.byref(message))
    text = message.value.decode("utf-8", "replace") if message.value else ""
    return int(code), int(value.value), text


def clear_last_error() -> None:
    """Forgets the calling thread's last error: :func:`last_error` then
    returns (0, 0, "") until a call fails again (most successful calls leave
    it as it was)."""
    lib.spifns_clear_last_error()


def error_from_last(what: str = "call") -> LoderaError:
    """The exception for a call that reported failure, from the thread's last error."""
    code, value, message = last_error()
    if code == 0:
        # A failure result with nothing recorded would be a library fault; say so
        # rather than raise an exception that looks like success.
        return LoderaError(0, 0, f"{what} failed without recording an error")
    return _CLASSES.get(code, LoderaError)(code, value, message)
