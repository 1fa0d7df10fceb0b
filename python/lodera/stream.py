"""Streams, batches and stream variables over the library's exports.

The classes only arrange calls: every operation is one export call (a batch
is one ``spifns_stream_sequence``), and every failure is the exception that
:func:`lodera.errors.error_from_last` builds from the calling thread's last
error.
"""

from __future__ import annotations

import ctypes
import operator
import re
import sys
import types
import weakref
from array import array
from collections.abc import Iterator, MutableMapping
from typing import Any, Callable, NamedTuple, Optional, Sequence, Union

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
from .errors import clear_last_error, error_from_last, last_error

__all__ = [
    "Batch",
    "BatchRead",
    "DebugCallback",
    "Port",
    "Stream",
    "StreamVariables",
    "Value",
    "Words",
    "count_streams",
    "open",
    "ports",
    "variable_table",
    "version",
]

# Anything that holds 16-bit words: array('H'), a numpy uint16 array, a
# memoryview cast to 'H', or a sequence of ints.
Words = Union[Sequence[int], memoryview, Any]
Value = Union[str, int, float]
DebugCallback = Callable[[str], object]

# The most words one sequence entry may move, and the highest start address.
_MAX_ACTION_WORDS = 0xFFFF
_ADDRESS_SPACE = 0x10000
_U32 = 0xFFFFFFFF
_U16 = 0xFFFF
_DEVICE_ID_BUFFER = 256

_NATIVE_ORDER = "<" if sys.byteorder == "little" else ">"


# -- argument checks -----------------------------------------------------------
# ctypes cuts integers to the width of the C argument without a word, so a
# value that does not fit would reach the library as a different value. Values
# that fit are passed on for the library to judge.


def _unsigned(value: Any, limit: int, what: str) -> int:
    number = operator.index(value)
    if not 0 <= number <= limit:
        raise ValueError(f"{what} {number} is outside 0 to {limit:#x}")
    return number


def _c_text(value: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    data = value.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL character")
    return data


def _value_text(value: Value) -> bytes:
    if isinstance(value, str):
        return _c_text(value, "value")
    if isinstance(value, bool):
        return b"1" if value else b"0"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        return repr(value).encode()
    raise TypeError(f"a variable's value is a str, int or float, not {type(value).__name__}")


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


def _words_in(words: Words) -> tuple[Any, int]:
    """A ctypes array over the words to send (the caller's own memory when it
    can be, otherwise a copy) and their number."""
    view = _word_view(words)
    if view is None:
        try:
            copy = array("H", words)
        except OverflowError as error:
            raise ValueError(f"every word must be in 0 to 0xFFFF: {error}") from None
        view = memoryview(copy)
    count = view.nbytes // 2
    kind = ctypes.c_ushort * count
    if view.c_contiguous and not view.readonly:
        return kind.from_buffer(view), count
    return kind.from_buffer_copy(view.tobytes()), count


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


def _set_action(name: str, value: Value) -> SpiAction:
    action = SpiAction()
    action.type = ACTION_SETVAR
    # The structure keeps references to both texts for as long as it lives.
    action.name = _c_text(name, "variable name")
    action.value = _value_text(value)
    return action


def _action_array(actions: Sequence[SpiAction]) -> Any:
    return (SpiAction * len(actions))(*actions)


# -- the state a stream's finalizer needs ----------------------------------------


class _StreamState:
    """What outlives a Stream object until its stream is closed: the handle and
    the debug callbacks that the library may still call."""

    def __init__(self, handle: int) -> None:
        self.handle = handle
        self.callback: Any = None
        self.python_callback: DebugCallback | None = None
        self.keep: list[Any] = []  # legacy callback locations, kept while the stream lives
        self.active = 0  # calls of this stream in progress on some thread
        self.pending: BaseException | None = None

    def close(self) -> None:
        _OPEN.discard(self)
        if self.handle != NO_STREAM:
            handle, self.handle = self.handle, NO_STREAM
            lib.spifns_stream_close(handle)


# Streams opened through this package and not yet closed; see _close_open_streams.
_OPEN: set[_StreamState] = set()


def _close_open_streams() -> int:
    """Closes every stream this package still has open; the number closed.
    A test harness calls it between tests so that the next test's first stream
    discovers its adapters afresh."""
    states = list(_OPEN)
    for state in states:
        state.close()
    return len(states)


def _report_unraisable(error: BaseException, where: str) -> None:
    sys.unraisablehook(
        types.SimpleNamespace(  # type: ignore[arg-type]
            exc_type=type(error),
            exc_value=error,
            exc_traceback=error.__traceback__,
            err_msg=f"Exception ignored in {where}",
            object=None,
        )
    )


def _trampoline(state: _StreamState, function: DebugCallback) -> Callable[..., int]:
    """The C-callable face of a Python debug callback. An exception is never
    let into the library: it is kept and raised by the stream's call that
    produced the text, or reported through sys.unraisablehook when the text
    came from elsewhere."""

    def deliver(text: bytes | None, *_user: Any) -> int:
        try:
            function(text.decode("utf-8", "replace") if text else "")
        except BaseException as error:  # noqa: B902 - nothing may unwind into C
            if state.active and state.pending is None:
                state.pending = error
            else:
                _report_unraisable(error, "a Lodera debug callback")
        return 0

    return deliver


# -- streams -------------------------------------------------------------------


class Port(NamedTuple):
    """One enumerated port: its number, the library's name for it and the
    adapter id when the adapter reported one."""

    number: int
    name: str
    adapter_id: Optional[int]


_PORT_NAME = re.compile(r"\((\d+)\)\s*$")


class Stream:
    """A stream to one adapter; a context manager that closes it.

    ``Stream()`` opens a stream with no adapter selected; :func:`open` opens one
    and selects the adapter and its settings.
    """

    def __init__(self) -> None:
        handle = ctypes.c_int(NO_STREAM)
        if lib.spifns_stream_init(ctypes.byref(handle)) != 0:
            raise error_from_last("spifns_stream_init")
        self._state = _StreamState(handle.value)
        _OPEN.add(self._state)
        self._finalizer = weakref.finalize(self, self._state.close)
        self.vars = StreamVariables(self)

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

    def _call(self, what: str, call: Callable[[], Any], failed: Callable[[Any], bool]) -> Any:
        """Runs one export call; raises the library's error when `failed` says
        the result is a failure, and a debug callback's exception after it."""
        state = self._state
        state.pending = None
        state.active += 1
        try:
            result = call()
        finally:
            state.active -= 1
        pending, state.pending = state.pending, None
        if failed(result):
            error = error_from_last(what)
            if pending is not None:
                error.__context__ = pending
            raise error
        if pending is not None:
            raise pending
        return result

    def _checked(self, what: str, call: Callable[[], Any]) -> Any:
        """For exports that report failure only through the last error (texts
        and commands): the error is cleared first, so that one left by an
        earlier call is not taken for this one's."""
        clear_last_error()
        result = self._call(what, call, lambda _: False)
        if last_error()[0] != 0:
            raise error_from_last(what)
        return result

    def _run(self, what: str, actions: Sequence[SpiAction]) -> None:
        table = _action_array(actions)
        self._call(what, lambda: self._sequence_call(table, len(actions)), bool)

    # -- public interface --------------------------------------------------------

    @property
    def handle(self) -> int:
        """The library's handle for this stream (2147483647 once it is closed)."""
        return self._state.handle

    @property
    def closed(self) -> bool:
        return self._state.handle == NO_STREAM

    def close(self) -> None:
        """Closes the stream; later calls on it raise InvalidStreamError."""
        self._finalizer()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *_exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle {self.handle}"
        return f"<{type(self).__name__} {state}>"

    def read(self, address: int, count: int | None = None, *, out: Any = None) -> Any:
        """`count` words from chip address `address`.

        Returns a new ``array('H')``, or, with `out` (any writable buffer of
        16-bit words: a numpy uint16 array, an array('H')), fills `out` and
        returns it; `count` then defaults to its length.
        """
        address = _unsigned(address, _U32, "address")
        if out is None:
            if count is None:
                raise TypeError("read() needs a count or an out buffer")
            count = _unsigned(count, sys.maxsize, "count")
            result: Any = array("H", [0]) * count
            target, count = _words_out(result, count)
        else:
            if count is not None:
                count = _unsigned(count, sys.maxsize, "count")
            target, count = _words_out(out, count)
            result = out
        self._run("read", _transfer(ACTION_READ, address, count, target))
        return result

    def write(self, address: int, words: Words) -> None:
        """Writes `words` (a buffer of 16-bit words, or a sequence of ints) to
        chip memory from `address` on."""
        address = _unsigned(address, _U32, "address")
        source, count = _words_in(words)
        self._run("write", _transfer(ACTION_WRITE, address, count, source))

    def batch(self) -> "Batch":
        """Collects reads, writes and variable sets to run as one sequence."""
        return Batch(self)

    def set(self, **values: Value) -> None:
        """Sets several variables in one sequence, in the order given."""
        self._run("set", [_set_action(name, value) for name, value in values.items()])

    def _getvar(self, name: str) -> str:
        data = _c_text(name, "variable name")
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
        """Runs an adapter command by name: "DFU" or "SPISLOWER"."""
        data = _c_text(command, "command")
        self._checked("command", lambda: self._command_call(data))

    @property
    def device_id(self) -> str:
        """The selected adapter's device id text."""
        buffer = ctypes.create_string_buffer(_DEVICE_ID_BUFFER)
        handle = self._state.handle
        self._call(
            "device_id",
            lambda: lib.spifns_stream_get_device_id(handle, buffer, len(buffer)),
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


class StreamVariables(MutableMapping[str, str]):
    """A stream's variables: ``s.vars["SPICLOCK"] = 500`` runs a one-entry
    sequence; reading returns the library's text. Iteration lists the
    library's variable table."""

    def __init__(self, stream: Stream) -> None:
        self._stream = stream

    def __getitem__(self, name: str) -> str:
        return self._stream._getvar(name)

    def __setitem__(self, name: str, value: Value) -> None:
        self._stream._run("set", [_set_action(name, value)])

    def __delitem__(self, name: str) -> None:
        raise TypeError("stream variables cannot be removed")

    def __iter__(self) -> Iterator[str]:
        return iter([row[0] for row in variable_table()])

    def __len__(self) -> int:
        return len(variable_table())

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str):
            return False
        return any(row[0].lower() == name.lower() for row in variable_table())

    @property
    def defaults(self) -> dict[str, str]:
        """Each variable's default text from the library's table."""
        return {name: default for name, default, _ in variable_table()}


class BatchRead:
    """A read collected by a batch; its words are there once the batch has run."""

    def __init__(self, address: int, count: int, words: Any) -> None:
        self.address = address
        self.count = count
        self._words = words
        self._ready = False

    @property
    def words(self) -> Any:
        if not self._ready:
            raise RuntimeError("the batch has not run successfully yet")
        return self._words

    def __repr__(self) -> str:
        return f"<BatchRead {self.count} words at {self.address:#06x}>"


class Batch:
    """Reads, writes and variable sets collected in order and run as one
    sequence, which the library packs into as few exchanges as it can.

    Used as a context manager it runs when the block ends without an exception.
    """

    def __init__(self, stream: Stream) -> None:
        self._stream = stream
        self._actions: list[SpiAction] = []
        self._buffers: list[Any] = []  # every data array, alive while the batch is
        self._reads: list[BatchRead] = []

    def read(self, address: int, count: int | None = None, *, out: Any = None) -> BatchRead:
        address = _unsigned(address, _U32, "address")
        if out is None:
            if count is None:
                raise TypeError("read() needs a count or an out buffer")
            out = array("H", [0]) * _unsigned(count, sys.maxsize, "count")
        elif count is not None:
            count = _unsigned(count, sys.maxsize, "count")
        target, count = _words_out(out, count)
        self._buffers.append(target)
        self._actions.extend(_transfer(ACTION_READ, address, count, target))
        read = BatchRead(address, count, out)
        self._reads.append(read)
        return read

    def write(self, address: int, words: Words) -> None:
        address = _unsigned(address, _U32, "address")
        source, count = _words_in(words)
        self._buffers.append(source)
        self._actions.extend(_transfer(ACTION_WRITE, address, count, source))

    def set(self, name: str, value: Value) -> None:
        self._actions.append(_set_action(name, value))

    def __len__(self) -> int:
        """The number of sequence entries collected."""
        return len(self._actions)

    def run(self) -> None:
        """Runs the collected entries as one sequence call."""
        for read in self._reads:
            read._ready = False
        self._stream._run("batch", self._actions)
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
    `device` (the SPIMUL chip), and the clock as `clock` (kHz) or `delay`."""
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
    stream = Stream()
    try:
        if settings:
            stream._run("open", [_set_action(name, value) for name, value in settings])
    except BaseException:
        stream.close()
        raise
    return stream


def ports() -> list[Port]:
    """The ports of the adapters present. The library knows them while a stream
    is open, so one is opened for the question if none is."""
    found: list[Port] = []

    def collect(number: int, name: bytes | None, _user: Any) -> None:
        text = name.decode("utf-8", "replace") if name else ""
        match = _PORT_NAME.search(text)
        adapter_id = int(match.group(1)) if match else None
        # Below 32 the number in the name is the port's own: no id was reported.
        if adapter_id is not None and adapter_id < 32:
            adapter_id = None
        found.append(Port(number, text, adapter_id))

    callback = ENUMERATE_PORTS_CALLBACK(collect)
    with Stream():
        lib.spifns_enumerate_ports(callback, None)
    return found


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
