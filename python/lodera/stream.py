"""Streams, batches and stream variables over the library's exports.

The classes only arrange calls: every operation is one export call or, for
long transfers and batches, a run of them cut where the library starts a new
exchange anyway (so a run costs the exchanges one call would), and every
failure is the exception that :func:`lodera.errors.error_from_last` builds
from the calling thread's last error.
"""

from __future__ import annotations

import atexit
import ctypes
import difflib
import logging
import math
import operator
import os
import re
import sys
import threading
import time
import tracemalloc
import warnings
import weakref
from array import array
from collections.abc import Iterator, MutableMapping
from typing import (
    Any,
    Callable,
    Generic,
    Iterable,
    NamedTuple,
    NoReturn,
    Optional,
    Protocol,
    Sequence,
    TypeVar,
    Union,
    overload,
)

from ._library import (
    ACTION_READ,
    ACTION_SETVAR,
    ACTION_WRITE,
    DEBUG_CALLBACK,
    ENUMERATE_PORTS_CALLBACK,
    NO_STREAM,
    XAP_FAILED,
    XAP_STOPPED,
    SpiAction,
    SpiVarInfo,
    lib,
)
from . import _interface
from .errors import (
    ErrorCode,
    InvalidStreamError,
    LoderaError,
    OutOfRangeError,
    Progress,
    TooManyStreamsError,
    clear_last_error,
    error_from_last,
    last_error,
)

# open() is left out on purpose: a star import must not hide the builtin.
__all__ = [
    "Batch",
    "BatchRead",
    "DebugCallback",
    "Port",
    "Stream",
    "StreamVariables",
    "UnknownVariableError",
    "Value",
    "WordArray",
    "WordBuffer",
    "Words",
    "count_streams",
    "debug_logging",
    "ports",
    "variable_table",
    "version",
]


class WordArray(Protocol):
    """An array with the array interface (a numpy uint16 array, say)."""

    @property
    def __array_interface__(self) -> dict[str, Any]: ...


# A buffer of 16-bit words in the machine's order: array('H'), a memoryview
# cast to 'H', a numpy uint16 array. The format is checked when it is used.
WordBuffer = Union["array[int]", memoryview, WordArray]
# Words to send: such a buffer, or a list, tuple or range of ints. Not any
# Sequence[int]: bytes and bytearray are sequences of ints too, and a type
# checker should refuse them rather than the call fail at run time.
Words = Union["list[int]", "tuple[int, ...]", range, WordBuffer]
Value = Union[str, int, float]
DebugCallback = Callable[[str], object]
_Out = TypeVar("_Out", bound=WordBuffer)
_Held = TypeVar("_Held")

# The most words one sequence entry may move, and the highest start address.
_MAX_ACTION_WORDS = _interface.SPIFNS_MAX_LENGTH
_ADDRESS_SPACE = _interface.SPIFNS_MAX_ADDRESS + 1
# The library's pieces: a read piece of 505 words fills one exchange's reply,
# a write piece of 504 words one exchange's request.
_READ_PIECE = _interface.SPIFNS_READ_PIECE_WORDS
_WRITE_PIECE = _interface.SPIFNS_WRITE_PIECE_WORDS
# Long transfers and batches go out as several sequence calls of whole
# exchanges, so that Ctrl-C, a close() from another thread and a cancelled
# await act between two of them. A call carries 1 to _MOST_PER_CALL exchanges,
# _FIRST_PER_CALL at first: more while calls are quick (the cost per call stays
# small against the exchanges), fewer as soon as one is slow (a stop waits for
# one call at most: a few milliseconds, or one exchange of a slow adapter).
_FIRST_PER_CALL = 1
_MOST_PER_CALL = 32
_QUICK_CALL = 0.002
_SLOW_CALL = 0.010
_U32 = 0xFFFFFFFF
_U16 = 0xFFFF
_DEVICE_ID_BUFFER = 256
# Streams a process may have open at once, the legacy stream among them.
_MOST_STREAMS = 32
_COMMANDS = ("DFU", "SPISLOWER")

_NATIVE_ORDER = "<" if sys.byteorder == "little" else ">"
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

_log = logging.getLogger("lodera")


# -- argument checks -----------------------------------------------------------
# ctypes cuts integers to the width of the C argument without a word, so a
# value that does not fit would reach the library as a different value. Values
# that fit are passed on for the library to judge.


def _unsigned(value: Any, limit: int, what: str) -> int:
    number = operator.index(value)
    if not 0 <= number <= limit:
        raise ValueError(f"{what} {number} is outside 0 to {limit:#x}")
    return number


def _address(value: Any) -> int:
    """A start address the C interface can carry. One outside the chip that it
    can carry is left to the library, which refuses it with its own error;
    one it cannot carry is refused here with the same kind of error."""
    number = operator.index(value)
    if not 0 <= number <= _U32:
        raise OutOfRangeError(ErrorCode.INVALID_ADDRESS, number, "Invalid address")
    return number



def _c_text(value: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    data = value.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL character")
    return data


class UnknownVariableError(KeyError):
    """A variable name that is not in the library's table (or one that can be
    read but not set); the message suggests the nearest name."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


# Readable beside the table's variables, but never settable: the firmware
# version and the name of the adapter's mutex.
_READ_ONLY = ("TOVIKVERSION", "MUTEXNAME")
_names: list[str] | None = None


def _table_names() -> list[str]:
    global _names
    if _names is None:
        _names = [row[0] for row in variable_table()]  # one assignment: safe across threads
    return _names


def _variable(name: object, settable: bool) -> str:
    """The table's spelling of `name` (names are matched as the library
    matches them, ignoring case); UnknownVariableError for any other."""
    if not isinstance(name, str):
        raise TypeError(f"a variable name is a str, not {type(name).__name__}")
    _c_text(name, "variable name")
    names = _table_names()
    known = names if settable else names + list(_READ_ONLY)
    for candidate in known:
        if candidate == name.upper():
            return candidate
    if name.upper() in _READ_ONLY:
        raise UnknownVariableError(f"{name} can be read but not set")
    close = difflib.get_close_matches(name.upper(), known, n=1, cutoff=0.5)
    hint = f"; did you mean {close[0]}?" if close else f"; the variables are {', '.join(known)}"
    raise UnknownVariableError(f"no variable {name!r}{hint}")


# The slowest clock the adapter runs, in kHz: that of the largest delay.
# The same lower bound spitool sets; the library turns the clock into a delay.
_SLOWEST_CLOCK = 1000000.0 / (126 * 0xFFFF + 434)
_NUMBER = re.compile(r"0[xX][0-9a-fA-F]+|[0-9]+")
_REAL = re.compile(r"[+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
# Integer variables and their largest value.
_INTEGER_LIMITS = {
    "SPIPORT": _U32,
    "SPI_DELAY": _U16,
    "SPIMUL": 16,
    "SPICMDBITS": _U16,
    "SPICMDREADBITS": _U16,
    "SPICMDWRITEBITS": _U16,
}
_REAL_MINIMUM = {"SPICLOCK": _SLOWEST_CLOCK, "SPIMAXCLOCK": 1.0}
_MODES = ("SPI", "JTAG")


def _integer(name: str, value: Value, limit: int) -> bytes:
    if isinstance(value, str):
        text = value.strip()
        if not _NUMBER.fullmatch(text):
            raise ValueError(f"{name} takes a number (decimal or 0x-hexadecimal), not {value!r}")
        number = int(text, 16 if text[:2].lower() == "0x" else 10)
    elif isinstance(value, int) and not isinstance(value, bool):
        number = value
    else:
        raise TypeError(f"{name} takes an int, not {type(value).__name__}")
    if not 0 <= number <= limit:
        raise ValueError(f"{name}={number} is outside 0 to {limit}")
    return str(number).encode()


def _real(name: str, value: Value, minimum: float) -> bytes:
    if isinstance(value, str):
        text = value.strip()
        if not _REAL.fullmatch(text):
            raise ValueError(f"{name} takes a number of kHz, not {value!r}")
        number = float(text)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        number = float(value)
        text = repr(number) if isinstance(value, float) else str(value)
    else:
        raise TypeError(f"{name} takes a number of kHz, not {type(value).__name__}")
    if not math.isfinite(number) or number < minimum:
        raise ValueError(f"{name}={value!r} is below {minimum:.4f} kHz or not a number")
    return text.encode()


def _value_text(name: str, value: Value) -> bytes:
    """The text of a value the library will read as meant; ValueError or
    TypeError for one it would misread (cut to its width, or taken as 0)."""
    if name in _INTEGER_LIMITS:
        return _integer(name, value, _INTEGER_LIMITS[name])
    if name in _REAL_MINIMUM:
        return _real(name, value, _REAL_MINIMUM[name])
    if name == "TOVIKMODE":
        if not isinstance(value, str):
            raise TypeError(f"TOVIKMODE takes a str, not {type(value).__name__}")
        if value.strip().upper() not in _MODES:
            raise ValueError(f"TOVIKMODE is SPI or JTAG, not {value!r}")
        return value.strip().upper().encode()
    # A table row this package does not know yet: the library judges it.
    if not isinstance(value, (str, int, float)) or isinstance(value, bool):
        raise TypeError(f"a variable's value is a str, int or float, not {type(value).__name__}")
    return _c_text(value if isinstance(value, str) else str(value), "value")


def _word_view(words: Any) -> memoryview | None:
    """A memoryview of 16-bit words in the machine's order, or None when
    `words` offers no buffer (a list, say)."""
    try:
        view = memoryview(words)
    except TypeError:
        return None
    fmt = view.format
    if len(fmt) > 1 and fmt[0] in "@=<>!":
        order, kind = fmt[0], fmt[1:]
    else:
        order, kind = "@", fmt
    native = order in ("@", "=") or order == _NATIVE_ORDER or (order == "!" and _NATIVE_ORDER == ">")
    if view.itemsize != 2 or kind not in ("H", "h") or not native:
        raise TypeError(
            f"a buffer of 16-bit words in the machine's byte order is needed, not format {fmt!r}"
            " (array('H'), numpy uint16, or memoryview(...).cast('H'))"
        )
    return view


def _words_in(words: Any, copy_always: bool = False) -> tuple[Any, int]:
    """A ctypes array over the words to send (the caller's own memory when it
    can be and `copy_always` is false, otherwise a copy) and their number."""
    view = _word_view(words)
    if view is None:
        try:
            copy = array("H", words)
        except OverflowError as error:
            raise ValueError(f"every word must be in 0 to 0xFFFF: {error}") from None
        view = memoryview(copy)
    count = view.nbytes // 2
    kind = ctypes.c_ushort * count
    if view.c_contiguous and not view.readonly and not copy_always:
        return kind.from_buffer(view), count
    return kind.from_buffer_copy(view.tobytes()), count


def _span(address: int, count: int, wrap: bool) -> None:
    """Refuses a transfer that would run past the last word and go on at word
    0, unless the caller asks for that. A start beyond the last word is left
    to the library, which refuses it with its own error."""
    if not wrap and address < _ADDRESS_SPACE and address + count > _ADDRESS_SPACE:
        raise ValueError(
            f"{count} words from {address:#06x} run past 0xffff; pass wrap=True to go on at 0"
        )


def _words_out(out: Any, count: int | None) -> tuple[Any, int]:
    view = _word_view(out)
    if view is None:
        raise TypeError("out must be a writable buffer of 16-bit words, such as array('H')")
    if view.readonly or not view.c_contiguous:
        raise TypeError("out must be a writable, contiguous buffer of 16-bit words")
    size = view.nbytes // 2
    if count is None:
        count = size
    elif count > size:
        raise ValueError(f"out holds {size} words, fewer than the {count} asked for")
    return (ctypes.c_ushort * size).from_buffer(view), count

def _set_action(name: str, value: Value) -> SpiAction:
    """A set entry, with the name and value checked first."""
    canonical = _variable(name, settable=True)
    action = SpiAction()
    action.type = ACTION_SETVAR
    # The structure keeps references to both texts for as long as it lives.
    action.name = canonical.encode()
    action.value = _value_text(canonical, value)
    return action


def _transfer(kind: int, address: int, count: int, words: Any) -> list[SpiAction]:
    """The sequence entries of one read or write of `count` words. Longer
    transfers than one entry may carry follow as further entries, their
    addresses wrapping at the end of the chip's 16-bit space as one entry's do."""
    base = ctypes.addressof(words)
    actions = []
    offset = 0
    while True:
        n = min(count - offset, _MAX_ACTION_WORDS)
        action = SpiAction()
        action.type = kind
        action.address = address if offset == 0 else (address + offset) % _ADDRESS_SPACE
        action.length = n
        action.data = ctypes.cast(base + 2 * offset, ctypes.POINTER(ctypes.c_ushort))
        actions.append(action)
        offset += n
        if offset >= count:
            return actions


# Sets that the library carries out at once, sending what came before them
# first; the command bits are only noted, and travel with the next transfer.
_NOTED_ONLY = (b"SPICMDBITS", b"SPICMDREADBITS", b"SPICMDWRITEBITS")


class _Unit(NamedTuple):
    """A part of a sequence that one call may end after: `words` words of
    entry `entry` from word `offset` on (a whole entry when it is no read or
    write), `exchanges` as far as can be told, and whether the library starts
    a new exchange after it whatever follows (`cut`)."""

    entry: int
    offset: int
    words: int
    cut: bool


def _units(actions: Sequence[SpiAction]) -> list[_Unit]:
    """The sequence cut at the places where the library starts a new exchange
    whatever the call holds: between two pieces of a long read (a full read
    piece fills an exchange's reply), after every full write piece (which
    fills its request), and around a set that is carried out at once. A run
    of calls cut there sends the exchanges of one call. Nowhere else: how the
    library packs short entries together is its own affair."""
    units: list[_Unit] = []
    for index, action in enumerate(actions):
        kind = action.type
        if kind == ACTION_READ or kind == ACTION_WRITE:
            piece = _READ_PIECE if kind == ACTION_READ else _WRITE_PIECE
            length = action.length
            offset = 0
            while True:
                n = min(length - offset, piece)
                last = offset + n >= length
                full = n == piece
                cut = full and (kind == ACTION_WRITE or not last)
                units.append(_Unit(index, offset, n, cut))
                offset += n
                if last:
                    break
        elif kind == ACTION_SETVAR and action.name.upper() not in _NOTED_ONLY:
            if units:
                units[-1] = units[-1]._replace(cut=True)
            units.append(_Unit(index, 0, 0, True))
        else:
            units.append(_Unit(index, 0, 0, False))
    return units


def _data_address(action: SpiAction) -> int:
    return ctypes.cast(action.data, ctypes.c_void_p).value or 0


def _wrapped(start: int, count: int) -> tuple[range, ...]:
    """The chip addresses of `count` words from `start`, as one or, when they
    wrap at the end of the chip, two ranges."""
    start %= _ADDRESS_SPACE
    end = start + count
    if end <= _ADDRESS_SPACE:
        return (range(start, end),)
    return (range(start, _ADDRESS_SPACE), range(0, end - _ADDRESS_SPACE))


def _merge(ranges: list[range]) -> tuple[range, ...]:
    merged: list[range] = []
    for item in sorted(ranges, key=lambda r: r.start):
        if merged and item.start <= merged[-1].stop:
            merged[-1] = range(merged[-1].start, max(merged[-1].stop, item.stop))
        else:
            merged.append(item)
    return tuple(merged)


class _Call:
    """The entries of one sequence call, built from consecutive units: the
    parts of one read or write are merged back into one entry."""

    __slots__ = ("actions", "words", "written")

    def __init__(self, actions: Sequence[SpiAction], units: Sequence[_Unit]) -> None:
        built: list[SpiAction] = []
        self.words = 0
        self.written: list[range] = []
        previous: _Unit | None = None
        for unit in units:
            action = actions[unit.entry]
            kind = action.type
            if kind != ACTION_READ and kind != ACTION_WRITE:
                built.append(action)
                previous = None
                continue
            self.words += unit.words
            if kind == ACTION_WRITE:
                self.written.extend(_wrapped(action.address + unit.offset, unit.words))
            if previous is not None and previous.entry == unit.entry:
                built[-1].length += unit.words
            elif unit.offset == 0 and unit.words == action.length:
                built.append(action)
            else:
                part = SpiAction()
                part.type = kind
                # Only later parts wrap: a first one keeps its start, so that
                # the library refuses one outside the chip as it would.
                part.address = (
                    action.address
                    if unit.offset == 0
                    else (action.address + unit.offset) % _ADDRESS_SPACE
                )
                part.length = unit.words
                part.data = ctypes.cast(
                    _data_address(action) + 2 * unit.offset, ctypes.POINTER(ctypes.c_ushort)
                )
                built.append(part)
            previous = unit
        self.actions = built


def _action_array(actions: Sequence[SpiAction]) -> Any:
    return (SpiAction * len(actions))(*actions)


# -- stopping calls from elsewhere ------------------------------------------------


class _Token:
    """Asks the transfer that runs with it to stop at its next call."""

    __slots__ = ("cancelled",)

    def __init__(self) -> None:
        self.cancelled = False


class _Cancelled(Exception):
    """A transfer stopped because its token was cancelled (see lodera.aio)."""

    progress: Progress | None = None


# The token of the transfers the calling thread runs (lodera.aio sets it).
_local = threading.local()


def _current_token() -> _Token | None:
    return getattr(_local, "token", None)


# -- the state a stream's finalizer needs ----------------------------------------


class _StreamState:
    """What outlives a Stream object until its stream is closed: the handle,
    the lock that keeps its calls from overlapping, and the debug callbacks
    that the library may still call."""

    __slots__ = (
        "handle", "lock", "callback", "python_callback", "keep", "active", "pending",
        "port", "adapter_id", "stop", "label", "opened_at", "allocated", "reused",
        "__weakref__",
    )

    def __init__(self, handle: int, what: str = "stream") -> None:
        self.handle = handle
        # The library's calls on one stream must not overlap; re-entrant, since
        # a debug callback may call the stream that is calling it. Held for the
        # whole of a long transfer, whose calls check `stop` between them.
        self.lock = threading.RLock()
        self.callback: Any = None
        self.python_callback: DebugCallback | None = None
        self.keep: Any = None  # the legacy callback's location, kept while it is set
        self.active = 0  # calls of this stream in progress
        self.pending: BaseException | None = None
        self.port: int | None = None  # the SPIPORT value last set, for repr
        self.adapter_id: int | None = None
        # Why the calls in progress are to stop: "closed" (another thread
        # closes the stream) or "exit" (the interpreter is exiting).
        self.stop: str | None = None
        self.label = "the legacy stream" if what == "legacy stream" else f"stream {handle}"
        self.opened_at = _caller()
        # Where the Stream object was allocated, when tracemalloc traces.
        self.allocated: Any = None
        # A one-entry sequence reused by short reads (see Stream.read).
        self.reused: Any = None

    @property
    def open(self) -> bool:
        return self.handle != NO_STREAM

    def name(self) -> str:
        """The stream as it was opened: "stream 3", "the legacy stream"."""
        return self.label

    def where(self) -> str:
        """Where it was opened: "file:line in function"."""
        filename, line, function = self.opened_at
        return f"{filename}:{line} in {function}"

    def close(self) -> None:
        lock = self.lock
        if not lock.acquire(blocking=False):
            # Another thread is inside a call: its transfer ends at its next
            # call, and this waits for no more than the call in progress.
            self.stop = "closed"
            lock.acquire()
        try:
            _OPEN.discard(self)
            self._release()
            self.stop = None
            if not self.active:
                # The library calls the callbacks no more; dropping them also
                # ends the cycle of this state and its callback's closure. Not
                # from inside a call of this stream (a debug callback that
                # closes its stream): the callback running now must live on.
                self.callback = self.python_callback = self.keep = None
        finally:
            lock.release()

    def _release(self) -> None:
        if self.handle != NO_STREAM:
            handle, self.handle = self.handle, NO_STREAM
            lib.spifns_stream_close(handle)


def _caller() -> tuple[str, int, str]:
    """Where the code outside this package that called it stands (file, line,
    function), for telling which stream was opened where."""
    frame: Any = sys._getframe(1)
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == _PACKAGE_DIR:
        frame = frame.f_back
    if frame is None:
        return ("<unknown>", 0, "?")
    return (frame.f_code.co_filename, frame.f_lineno, frame.f_code.co_name)


# Streams (the legacy one too) opened through this package and not yet
# closed; see _close_open_streams.
_OPEN: set[_StreamState] = set()
_exiting = False
_exit_hook_registered = False


def _at_exit() -> None:
    """The interpreter is exiting: every stream no call is using is closed
    now; a call in progress (only daemon threads are left) ends at its next
    call of the library, and the exit waits for none of them."""
    global _exiting
    _exiting = True
    for state in list(_OPEN):
        state.stop = "exit"
        if state.lock.acquire(blocking=False):
            try:
                _OPEN.discard(state)
                state._release()
            finally:
                state.lock.release()


def _close_open_streams(keep: Iterable[_StreamState] = ()) -> list[_StreamState]:
    """Closes every stream this package still has open but those in `keep`;
    the states closed. A test harness calls it between tests so that the next
    test's first stream discovers its adapters afresh."""
    kept = set(keep)
    states = [state for state in list(_OPEN) if state not in kept]
    for state in states:
        state.close()
    return states


def _describe_opening(state: _StreamState) -> str:
    text = f"{state.name()}, opened at {state.where()}"
    if state.allocated is not None:
        text += "\nObject allocated at (most recent call last):\n" + "\n".join(
            state.allocated.format()
        )
    return text


def _collected(state: _StreamState) -> None:
    """A Stream object went away with its stream open: closed here, and said."""
    if _exiting:
        return  # _at_exit has seen to it
    if state.open:
        warnings.warn(
            f"unclosed {_describe_opening(state)}; close it or use it with 'with'",
            ResourceWarning,
        )
    state.close()


class _Unraisable:
    """Hands an exception to the interpreter's own report of exceptions that
    cannot be raised (sys.unraisablehook with its real arguments): a ctypes
    callback that raises is reported through it."""

    def __init__(self, error: BaseException, where: str) -> None:
        self.error = error
        self.where = where

    def __call__(self) -> NoReturn:
        raise self.error

    def __repr__(self) -> str:
        return self.where


_REPORT = ctypes.CFUNCTYPE(None)


def _report_unraisable(error: BaseException, where: str) -> None:
    _REPORT(_Unraisable(error, where))()


def _trampoline(state: _StreamState, function: DebugCallback) -> Callable[..., int]:
    """The C-callable face of a Python debug callback. An exception is never
    let into the library: the first is kept and raised by the stream's call
    that produced the text; later ones, and those from texts of no call of
    the stream, are reported as unraisable."""

    def deliver(text: bytes | None, *_user: Any) -> int:
        try:
            function(text.decode("utf-8", "replace") if text else "")
        except BaseException as error:  # noqa: B902 - nothing may unwind into C
            if state.active and state.pending is None:
                state.pending = error
            else:
                _report_unraisable(error, f"the Lodera debug callback {function!r}")
        return 0

    return deliver


def _no_pickle(self: object) -> NoReturn:
    raise TypeError(
        f"a {type(self).__name__} cannot be pickled: it belongs to the process that opened"
        " it; open a stream in the worker process instead (lodera.open() there)"
    )


# -- logging ---------------------------------------------------------------------


class _ToLogging:
    """A debug callback that hands the texts of one stream to the "lodera"
    logger at DEBUG, the stream's handle in the record as ``lodera_stream``."""

    __slots__ = ("stream",)

    def __init__(self, stream: str) -> None:
        self.stream = stream

    def __call__(self, text: str) -> None:
        if _log.isEnabledFor(logging.DEBUG):
            _log.debug("%s: %s", self.stream, text.rstrip("\n"), extra={"lodera_stream": self.stream})

    def __repr__(self) -> str:
        return "<debug texts to the 'lodera' logger>"


_log_every_stream = False


def debug_logging(enabled: bool = True) -> None:
    """Sends the debug texts of every stream opened from now on to the
    ``logging.getLogger("lodera")`` logger at DEBUG (a stream's own
    :attr:`Stream.debug_logging` or :attr:`Stream.debug_callback` still
    decides for that stream). Off by default: the library formats its debug
    texts only for a stream that has someone to take them."""
    global _log_every_stream
    _log_every_stream = bool(enabled)


# -- the messages of failed selections ---------------------------------------------


def _ports_text() -> str:
    found = _enumerate()
    if not found:
        return "no adapter is present"
    listed = [
        f"{p.number} (adapter {p.adapter_id})" if p.adapter_id is not None else str(p.number)
        for p in found
    ]
    return "the ports are " + ", ".join(listed)


def _explain_selection(error: LoderaError, actions: Sequence[SpiAction]) -> None:
    """Says which port or adapter a failed selection named, and which there are."""
    if error.code != ErrorCode.NOT_FOUND:
        return
    for action in actions:
        if action.type == ACTION_SETVAR and action.name.upper() == b"SPIPORT":
            number = int(action.value)
            if number < _interface.SPIFNS_FIRST_ADAPTER_ID:
                wanted = f"no port {number}"
            else:
                wanted = f"no adapter with id {number}"
            try:
                error.detail = f"{wanted}; {_ports_text()}"
            except LoderaError:
                pass
            return


def _note_progress(error: BaseException, progress: Progress) -> None:
    try:
        error.progress = progress  # type: ignore[attr-defined]
        error.add_note(str(progress))
    except (AttributeError, TypeError):
        pass


# -- streams -------------------------------------------------------------------


class Port(NamedTuple):
    """One enumerated port: its number, the library's name for it and the
    adapter id when the adapter reported one."""

    number: int
    name: str
    adapter_id: Optional[int]


_PORT_NAME = re.compile(r"\((\d+)\)\s*$")
_ZERO = array("H", [0])


class _Reused:
    """A one-entry read sequence that a stream's short reads fill in place,
    its data pointer written as an address (no ctypes object per read)."""

    __slots__ = ("table", "entry", "data")

    def __init__(self) -> None:
        self.table = (SpiAction * 1)()
        self.entry = self.table[0]
        self.entry.type = ACTION_READ
        self.data = ctypes.c_void_p.from_buffer(self.table, SpiAction.data.offset)


class Stream:
    """A stream to one adapter; a context manager that closes it.

    ``Stream()`` opens a stream with no adapter selected; :func:`open` opens one
    and selects the adapter and its settings. Its calls may come from several
    threads: they are run one at a time. A Stream that is dropped while open
    is closed, with a ResourceWarning that says where it was opened.
    """

    __slots__ = ("_state", "_finalizer", "__weakref__")
    _state: _StreamState

    def __init__(self) -> None:
        handle = ctypes.c_int(NO_STREAM)
        if lib.spifns_stream_init(ctypes.byref(handle)) != 0:
            error = error_from_last("spifns_stream_init")
            if isinstance(error, TooManyStreamsError):
                error.detail = (
                    f"{count_streams()} are open, the most a process may have"
                    f" ({_MOST_STREAMS}, the legacy stream among them); close one first"
                )
            raise error
        self._track(_StreamState(handle.value))

    def _track(self, state: _StreamState) -> None:
        global _exit_hook_registered
        self._state = state
        if tracemalloc.is_tracing():
            state.allocated = tracemalloc.get_object_traceback(self)
        _OPEN.add(state)
        self._finalizer = weakref.finalize(self, _collected, state)
        if not _exit_hook_registered:
            # After the finalizers' own exit hook, so run before it: streams
            # still open at exit are closed without a warning.
            atexit.register(_at_exit)
            _exit_hook_registered = True
        if _log_every_stream:
            self.debug_logging = True

    def __setattr__(self, name: str, value: Any) -> None:
        try:
            object.__setattr__(self, name, value)
        except AttributeError:
            if hasattr(type(self), name):
                raise
            raise AttributeError(
                f"{type(self).__name__} has no attribute {name!r}; stream variables are set"
                " with stream.vars[NAME] = value or stream.set(NAME=value)",
                name=name,
                obj=self,
            ) from None

    __reduce__ = _no_pickle

    @property
    def vars(self) -> "StreamVariables":
        """The stream's variables, a mapping (see :class:`StreamVariables`)."""
        # Made on each use and not kept: a stream that held its variables,
        # which hold it, would stay open until the cycle collector ran instead
        # of closing when its last reference goes.
        return StreamVariables(self)

    # -- the calls that differ between a stream and the legacy stream ----------
    # Each returns the export's result; the legacy stream overrides them.

    def _sequence_call(self, actions: Any, count: int) -> int:
        return int(lib.spifns_stream_sequence(self._state.handle, actions, count))

    def _getvar_call(self, name: bytes) -> bytes | None:
        return lib.spifns_stream_getvar(self._state.handle, name)  # type: ignore[no-any-return]

    def _hvcmd_init_call(self, first: int, second: int) -> int:
        return int(lib.spifns_stream_hvcmd_init(self._state.handle, first, second))

    def _hvcmd_call(self, words: Any, count: int, check: int) -> int:
        return int(lib.spifns_stream_hvcmd_cmd(self._state.handle, words, count, check))

    def _xap_call(self) -> int:
        return int(lib.spifns_stream_halvane_xap_stopped(self._state.handle))

    def _command_call(self, command: bytes) -> None:
        lib.spifns_stream_command(self._state.handle, command)

    def _callback_call(self, function: DebugCallback | None) -> None:
        state = self._state
        callback = DEBUG_CALLBACK(_trampoline(state, function)) if function else DEBUG_CALLBACK(0)
        lib.spifns_stream_set_debug_callback(state.handle, callback, None)
        # Kept after the library has it: it may call it until it is replaced.
        state.callback = callback

    # -- the common frame --------------------------------------------------------

    @staticmethod
    def _check_stop(state: _StreamState, token: _Token | None) -> None:
        """Raises when the call about to be made is to stop instead."""
        stop = state.stop
        if stop == "exit":
            if threading.current_thread().daemon:
                # The interpreter is exiting and this daemon thread is all
                # that is left of the work: it ends here, quietly (a thread
                # that ends with SystemExit is not reported).
                raise SystemExit(0)
        elif stop == "closed":
            error = InvalidStreamError(ErrorCode.INVALID_STREAM, 0, "Invalid stream")
            error.detail = "another thread closed the stream during the call"
            raise error
        if token is not None and token.cancelled:
            raise _Cancelled("cancelled")

    def _call(self, what: str, call: Callable[[], _Held], failed: Callable[[_Held], bool]) -> _Held:
        """Runs one export call, alone on this stream; raises the library's
        error when `failed` says the result is a failure, and a debug
        callback's exception after it."""
        state = self._state
        with state.lock:
            if state.stop is not None:
                self._check_stop(state, None)
            outer = state.pending
            state.pending = None
            state.active += 1
            try:
                result = call()
            finally:
                state.active -= 1
                pending, state.pending = state.pending, outer
        if failed(result):
            error = error_from_last(what)
            if pending is not None:
                error.__context__ = pending
            raise error
        if pending is not None:
            raise pending
        return result

    def _checked(self, what: str, call: Callable[[], _Held]) -> _Held:
        """For exports that report failure only through the last error (texts
        and commands): the error is cleared first, so that one left by an
        earlier call is not taken for this one's."""
        with self._state.lock:
            clear_last_error()
            result = self._call(what, call, lambda _: False)
            if last_error()[0] != 0:
                raise error_from_last(what)
            return result

    def _run(self, what: str, actions: Sequence[SpiAction]) -> None:
        """One sequence call."""
        table = _action_array(actions)
        try:
            self._call(what, lambda: self._sequence_call(table, len(actions)), bool)
        except LoderaError as error:
            _explain_selection(error, actions)
            raise
        self._note_settings(actions)

    def _run_all(self, what: str, actions: Sequence[SpiAction]) -> None:
        """`actions` as a run of sequence calls cut where the library starts
        a new exchange anyway (see _units): the exchanges of one call, with
        Ctrl-C, close() from another thread and a cancelled await acting
        between two calls. An exception that ends the run carries how far it
        got (``progress``, also in its notes)."""
        state = self._state
        units = _units(actions)
        token = _current_token()
        total = sum(unit.words for unit in units)
        done = 0
        written: list[range] = []
        inflight: _Call | None = None
        per_call = _FIRST_PER_CALL
        start = 0
        with state.lock:
            try:
                while start < len(units):
                    end = start
                    while end < len(units):
                        end += 1
                        if units[end - 1].cut and end - start >= per_call:
                            break
                    call = _Call(actions, units[start:end])
                    self._check_stop(state, token)
                    inflight = call
                    began = time.perf_counter()
                    self._run(what, call.actions)
                    elapsed = time.perf_counter() - began
                    done += call.words
                    written.extend(call.written)
                    inflight = None
                    start = end
                    if elapsed < _QUICK_CALL:
                        per_call = min(2 * per_call, _MOST_PER_CALL)
                    elif elapsed > _SLOW_CALL:
                        # At once down to what would have taken about that long.
                        per_call = max(int(per_call * _SLOW_CALL / elapsed), 1)
            except BaseException as error:
                if total and not isinstance(error, SystemExit):
                    unsure = _merge(inflight.written) if inflight is not None else ()
                    _note_progress(error, Progress(what, done, total, _merge(written), unsure))
                raise

    def _note_settings(self, actions: Sequence[SpiAction]) -> None:
        """Remembers the port a successful sequence selected, for repr."""
        state = self._state
        for action in actions:
            if action.type == ACTION_SETVAR:
                if action.name == b"SPIPORT":
                    number = int(action.value)
                    state.port, state.adapter_id = number, (number if number >= _interface.SPIFNS_FIRST_ADAPTER_ID else None)
                elif action.name == b"SPICLOCK":
                    self._check_clock()

    def _check_clock(self) -> None:
        # The library runs the clock that the delay it chose gives, which can
        # be faster than asked for (a clock of 2000 kHz or more runs at 4000).
        try:
            clock = float(self._getvar("SPICLOCK"))
            limit = float(self._getvar("SPIMAXCLOCK"))
        except (ValueError, LoderaError):
            return
        if clock > limit:
            warnings.warn(
                f"the clock runs at {clock:g} kHz, above SPIMAXCLOCK ({limit:g} kHz)",
                RuntimeWarning,
                stacklevel=5,
            )

    # -- public interface --------------------------------------------------------

    @property
    def handle(self) -> int:
        """The library's handle for this stream (2147483647 once it is closed)."""
        return self._state.handle

    @property
    def closed(self) -> bool:
        """Whether the stream is closed (by :meth:`close`, by leaving its
        ``with`` block, or when it was dropped)."""
        return not self._state.open

    def close(self) -> None:
        """Closes the stream; later calls on it raise InvalidStreamError. A
        transfer another thread is running ends at its next call of the
        library, with InvalidStreamError, and close waits for no more than
        that call."""
        self._finalizer.detach()
        self._state.close()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *_exc: Any) -> None:
        self.close()

    def _describe(self) -> str:
        state = self._state
        if state.port is not None and state.adapter_id is None:
            # Asked only now: the library's port table, no exchange.
            state.adapter_id = next(
                (p.adapter_id for p in _enumerate() if p.number == state.port), None
            )
        if state.port is None:
            where = "no port selected"
        elif state.port >= _interface.SPIFNS_FIRST_ADAPTER_ID:
            where = f"adapter {state.port}"
        else:
            where = f"port {state.port}"
            if state.adapter_id is not None:
                where += f" (adapter {state.adapter_id})"
        return where

    def __repr__(self) -> str:
        if self.closed:
            return f"<{type(self).__name__} closed>"
        return f"<{type(self).__name__} handle {self.handle}, {self._describe()}, open>"

    @overload
    def read(self, address: int, count: int, *, wrap: bool = ...) -> array[int]: ...

    @overload
    def read(self, address: int, count: int | None = ..., *, out: _Out, wrap: bool = ...) -> _Out: ...

    def read(
        self, address: int, count: int | None = None, *, out: Any = None, wrap: bool = False
    ) -> Any:
        """`count` words from chip address `address`.

        Returns a new ``array('H')``, or, with `out` (any writable buffer of
        16-bit words: a numpy uint16 array, an array('H')), fills `out` and
        returns it; `count` then defaults to its length. A read that would run
        past 0xFFFF raises ValueError unless `wrap` lets it go on at 0.
        """
        state = self._state
        if (
            out is None
            and type(address) is int
            and type(count) is int
            and 0 < count <= _READ_PIECE
            and 0 <= address <= _ADDRESS_SPACE - count
        ):
            # The common short read, one exchange: the stream's own entry,
            # filled in place, and no more Python than the call needs.
            result = _ZERO * count
            with state.lock:
                if state.stop is None and state.python_callback is None:
                    reused = state.reused
                    if reused is None:
                        reused = state.reused = _Reused()
                    entry = reused.entry
                    entry.address = address
                    entry.length = count
                    reused.data.value = result.buffer_info()[0]
                    if self._sequence_call(reused.table, 1):
                        raise error_from_last("read")
                    return result
        address = _address(address)
        if out is None:
            if count is None:
                raise TypeError("read() needs a count or an out buffer")
            count = _unsigned(count, sys.maxsize, "count")
            result = _ZERO * count
            target, count = _words_out(result, count)
        else:
            if count is not None:
                count = _unsigned(count, sys.maxsize, "count")
            target, count = _words_out(out, count)
            result = out
        _span(address, count, wrap)
        actions = _transfer(ACTION_READ, address, count, target)
        if count <= _READ_PIECE:
            self._run("read", actions)
        else:
            self._run_all("read", actions)
        return result

    def write(self, address: int, words: Words, *, wrap: bool = False) -> None:
        """Writes `words` (a buffer of 16-bit words, or a list, tuple or range
        of ints) to chip memory from `address` on. A write that would run past
        0xFFFF raises ValueError unless `wrap` lets it go on at 0."""
        address = _address(address)
        source, count = _words_in(words)
        _span(address, count, wrap)
        actions = _transfer(ACTION_WRITE, address, count, source)
        if count <= _WRITE_PIECE:
            self._run("write", actions)
        else:
            self._run_all("write", actions)

    def batch(self) -> "Batch":
        """Collects reads, writes and variable sets to run as one sequence."""
        return Batch(self)

    def set(self, **values: Value) -> None:
        """Sets several variables in one sequence, in the order given."""
        self._run("set", [_set_action(name, value) for name, value in values.items()])

    def _getvar(self, name: str) -> str:
        data = _variable(name, settable=False).encode()
        text: bytes | None = self._checked("getvar", lambda: self._getvar_call(data))
        return text.decode("utf-8", "replace") if text else ""

    @property
    def xap_stopped(self) -> bool:
        """Whether the chip's XAP processor is stopped."""
        state: int = self._call("xap_stopped", self._xap_call, lambda r: bool(r == XAP_FAILED))
        return state == XAP_STOPPED

    def hvcmd_init(self, first: int, second: int) -> None:
        """Starts the chip's HVCMD channel with its two values."""
        a = _unsigned(first, _U16, "first value")
        b = _unsigned(second, _U16, "second value")
        self._call("hvcmd_init", lambda: self._hvcmd_init_call(a, b), bool)

    def hvcmd(self, words: Words, check: bool = True) -> array[int]:
        """Sends one HVCMD and returns the chip's answer words. With `check`, a
        command the adapter reports as failed raises AdapterFailedError."""
        source, count = _words_in(words)
        _unsigned(count, _U16, "HVCMD length")
        answer = array("H", bytes(source))
        target, _ = _words_out(answer, count)
        self._call("hvcmd", lambda: self._hvcmd_call(target, count, 1 if check else 0), bool)
        return answer

    def command(self, command: str) -> None:
        """Runs an adapter command by name, in any case: "DFU" (the adapter
        goes into firmware-upgrade mode) or "SPISLOWER" (the clock slows by
        about a quarter). Any other name raises ValueError: the library would
        do nothing and say nothing."""
        data = _c_text(command, "command")
        if command.upper() not in _COMMANDS:
            close = difflib.get_close_matches(command.upper(), _COMMANDS, n=1, cutoff=0.5)
            hint = f"; did you mean {close[0]}?" if close else ""
            raise ValueError(f"no adapter command {command!r}: the commands are DFU and SPISLOWER{hint}")
        self._checked("command", lambda: self._command_call(data))

    @property
    def device_id(self) -> str:
        """The selected adapter's device id text."""
        buffer = ctypes.create_string_buffer(_DEVICE_ID_BUFFER)
        state = self._state
        self._call(
            "device_id",
            lambda: int(lib.spifns_stream_get_device_id(state.handle, buffer, len(buffer))),
            bool,
        )
        return buffer.value.decode("utf-8", "replace")

    @property
    def debug_callback(self) -> DebugCallback | None:
        """A callable that receives the stream's debug texts, or None."""
        return self._state.python_callback

    @debug_callback.setter
    def debug_callback(self, function: DebugCallback | None) -> None:
        if function is not None and not callable(function):
            raise TypeError("the debug callback must be callable or None")
        self._checked("set_debug_callback", lambda: self._callback_call(function))
        self._state.python_callback = function

    @property
    def debug_logging(self) -> bool:
        """Whether the stream's debug texts go to the ``logging.getLogger("lodera")``
        logger, at DEBUG (setting it replaces any debug callback)."""
        return isinstance(self._state.python_callback, _ToLogging)

    @debug_logging.setter
    def debug_logging(self, enabled: bool) -> None:
        if enabled:
            self.debug_callback = _ToLogging(self._state.name())
        elif self.debug_logging:
            self.debug_callback = None


class StreamVariables(MutableMapping[str, str]):
    """A stream's variables: ``s.vars["SPICLOCK"] = 500`` runs a one-entry
    sequence; reading returns the library's text. Iteration lists the
    library's variable table; a name outside it raises UnknownVariableError
    (a KeyError), and a value the library would misread ValueError."""

    __slots__ = ("_stream",)

    def __init__(self, stream: Stream) -> None:
        # The stream does not hold its variables (Stream.vars makes them), so
        # this reference makes no cycle: the variables keep their stream open
        # while they are used, as in lodera.open().vars["SPIPORT"].
        self._stream = stream

    __reduce__ = _no_pickle

    def __getitem__(self, name: str) -> str:
        return self._stream._getvar(name)

    def __setitem__(self, name: str, value: Value) -> None:
        self._stream._run("set", [_set_action(name, value)])

    def __delitem__(self, name: str) -> None:
        raise TypeError("stream variables cannot be removed")

    def __iter__(self) -> Iterator[str]:
        return iter(list(_table_names()))

    def __len__(self) -> int:
        return len(_table_names())

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str):
            return False
        return name.upper() in _table_names() or name.upper() in _READ_ONLY

    @property
    def defaults(self) -> dict[str, str]:
        """Each variable's default text from the library's table."""
        return {name: default for name, default, _ in variable_table()}

    def __repr__(self) -> str:
        return f"<StreamVariables of {self._stream!r}: {', '.join(_table_names())}>"


class BatchRead(Generic[_Out]):
    """A read collected by a batch; its words are there once the batch has run."""

    __slots__ = ("address", "count", "_words", "_ready")

    def __init__(self, address: int, count: int, words: _Out) -> None:
        self.address = address
        self.count = count
        self._words = words
        self._ready = False

    @property
    def words(self) -> _Out:
        """The words read: the array('H') the batch made, or the `out` buffer
        it was given. RuntimeError until the batch has run successfully (and
        again once a later run of it has failed)."""
        if not self._ready:
            raise RuntimeError("the batch has not run successfully yet")
        return self._words

    def __repr__(self) -> str:
        state = "ready" if self._ready else "not run"
        return f"<BatchRead {self.count} words at {self.address:#06x}, {state}>"


class Batch:
    """Reads, writes and variable sets collected in order and run as one
    sequence, which the library packs into as few exchanges as it can.

    A write takes a copy of its words when it is added, so that the caller's
    buffer can be reused at once. Used as a context manager it runs when the
    block ends without an exception. A long batch goes out as several calls,
    cut only where the library starts a new exchange anyway, so that Ctrl-C
    acts between them and the exchanges are those of one call.
    """

    __slots__ = ("_stream", "_actions", "_buffers", "_reads", "_counts")

    def __init__(self, stream: Stream) -> None:
        self._stream = stream
        self._actions: list[SpiAction] = []
        self._buffers: list[Any] = []  # every data array, alive while the batch is
        self._reads: list[BatchRead[Any]] = []
        self._counts = {"reads": 0, "writes": 0, "sets": 0}

    __reduce__ = _no_pickle

    @overload
    def read(self, address: int, count: int, *, wrap: bool = ...) -> BatchRead[array[int]]: ...

    @overload
    def read(
        self, address: int, count: int | None = ..., *, out: _Out, wrap: bool = ...
    ) -> BatchRead[_Out]: ...

    def read(
        self, address: int, count: int | None = None, *, out: Any = None, wrap: bool = False
    ) -> BatchRead[Any]:
        """Adds a read of `count` words from `address`, into a new array('H')
        or into `out` (as :meth:`Stream.read`); the returned BatchRead holds
        the words once the batch has run. `out` must stay as it is until then."""
        address = _address(address)
        if out is None:
            if count is None:
                raise TypeError("read() needs a count or an out buffer")
            out = _ZERO * _unsigned(count, sys.maxsize, "count")
        elif count is not None:
            count = _unsigned(count, sys.maxsize, "count")
        target, count = _words_out(out, count)
        _span(address, count, wrap)
        self._buffers.append(target)
        self._actions.extend(_transfer(ACTION_READ, address, count, target))
        read: BatchRead[Any] = BatchRead(address, count, out)
        self._reads.append(read)
        self._counts["reads"] += 1
        return read

    def write(self, address: int, words: Words, *, wrap: bool = False) -> None:
        """Adds a write of `words` to `address` (as :meth:`Stream.write`); the
        words are copied now."""
        address = _address(address)
        source, count = _words_in(words, copy_always=True)
        _span(address, count, wrap)
        self._buffers.append(source)
        self._actions.extend(_transfer(ACTION_WRITE, address, count, source))
        self._counts["writes"] += 1

    def set(self, name: str, value: Value) -> None:
        """Adds a variable set, carried out at its place in the order: what
        comes before it is sent first. Name and value are checked now."""
        self._actions.append(_set_action(name, value))
        self._counts["sets"] += 1

    def __len__(self) -> int:
        """The number of sequence entries collected."""
        return len(self._actions)

    def __repr__(self) -> str:
        counts = ", ".join(f"{n} {kind}" for kind, n in self._counts.items())
        return f"<Batch of {len(self._actions)} entries ({counts}) on {self._stream!r}>"

    def run(self) -> None:
        """Runs the collected entries, in the exchanges of one sequence call.
        An exception that ends it partway carries its ``progress``."""
        for read in self._reads:
            read._ready = False
        self._stream._run_all("batch", self._actions)
        for read in self._reads:
            read._ready = True

    def __enter__(self) -> "Batch":
        return self

    def __exit__(self, exc_type: Any, *_rest: Any) -> None:
        if exc_type is None:
            self.run()


def open(
    port: int | str | None = 0,
    clock: float | None = None,
    delay: int | None = None,
    mode: str | None = None,
    device: int | None = None,
) -> Stream:
    """Opens a stream and selects its adapter and settings in one sequence:
    `port` (a port number below 32 or an adapter id), `mode` ("SPI" or "JTAG"),
    `device` (the SPIMUL chip), and the clock as `clock` (kHz) or `delay`.
    Values the library would misread raise ValueError before anything is
    opened; a clock that ends up above SPIMAXCLOCK warns."""
    if clock is not None and delay is not None:
        raise ValueError("give the clock either as clock or as delay, not both")
    settings: list[tuple[str, Value]] = []
    for name, value in (
        ("SPIPORT", port),
        ("TOVIKMODE", mode),
        ("SPIMUL", device),
        ("SPI_DELAY", delay),
        ("SPICLOCK", clock),
    ):
        if value is not None:
            settings.append((name, value))
    actions = [_set_action(name, value) for name, value in settings]
    stream = Stream()
    try:
        if actions:
            stream._run("open", actions)
    except BaseException:
        stream.close()
        raise
    return stream


def _enumerate() -> list[Port]:
    found: list[Port] = []

    def collect(number: int, name: bytes | None, _user: Any) -> None:
        text = name.decode("utf-8", "replace") if name else ""
        match = _PORT_NAME.search(text)
        adapter_id = int(match.group(1)) if match else None
        # Below 32 the number in the name is the port's own: no id was reported.
        if adapter_id is not None and adapter_id < _interface.SPIFNS_FIRST_ADAPTER_ID:
            adapter_id = None
        found.append(Port(number, text, adapter_id))

    callback = ENUMERATE_PORTS_CALLBACK(collect)
    lib.spifns_enumerate_ports(callback, None)
    return found


def ports() -> list[Port]:
    """The ports of the adapters present. The library knows them while a stream
    is open, so one is opened for the question if none is."""
    if count_streams() > 0:
        return _enumerate()
    with Stream():
        return _enumerate()


def variable_table() -> list[tuple[str, str, int]]:
    """The library's variable table: (name, default text, flags) per row."""
    rows = ctypes.POINTER(SpiVarInfo)()
    count = ctypes.c_int(0)
    lib.spifns_getvarlist(ctypes.byref(rows), ctypes.byref(count))
    return [
        (
            (rows[i].varname or b"").decode(),
            (rows[i].vardefault or b"").decode(),
            int(rows[i].varflags),
        )
        for i in range(count.value)
    ]


def version() -> int:
    """The library's interface version."""
    return int(lib.spifns_get_version())


def count_streams() -> int:
    """The number of streams open in this process, the legacy stream included."""
    return int(lib.spifns_count_streams())
