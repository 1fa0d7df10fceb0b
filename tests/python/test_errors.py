"""Every exception class from a real cause, with the code, value and message
of the calling thread's last error."""

from __future__ import annotations

import errno
import threading
from typing import Callable

import pytest

import lodera
from lodera.emulator import Emulator


def _unplugged(emulator: Emulator, stream: lodera.Stream) -> None:
    emulator.unplug()
    stream.read(0, 1)


def _failed_read(emulator: Emulator, stream: lodera.Stream) -> None:
    emulator.fail_read(0x120)
    stream.read(0x100, 64)


def _driver_io(emulator: Emulator, stream: lodera.Stream) -> None:
    emulator.io_error(errno.EIO)
    stream.write(0, [1])


def _closed(emulator: Emulator, stream: lodera.Stream) -> None:
    stream.close()
    stream.read(0, 1)


def _closed_by_its_handle(emulator: Emulator, stream: lodera.Stream) -> None:
    # Closed behind the object's back, through the export itself.
    from lodera._library import lib

    lib.spifns_stream_close(stream.handle)
    stream.xap_stopped


# Streams a cause opened besides its own, closed once the error is checked
# (closing clears the thread's last error).
_EXTRA: list[lodera.Stream] = []


def _too_many(emulator: Emulator, stream: lodera.Stream) -> None:
    while True:
        _EXTRA.append(lodera.Stream())
        assert lodera.count_streams() <= 32


def _beyond_the_address_space(emulator: Emulator, stream: lodera.Stream) -> None:
    stream.read(0x10000, 1)


def _no_such_adapter(emulator: Emulator, stream: lodera.Stream) -> None:
    stream.vars["SPIPORT"] = 4000


def _old_firmware(emulator: Emulator, stream: lodera.Stream) -> None:
    stream.vars["SPIPORT"] = 1  # the second adapter, firmware 1.4
    stream.hvcmd_init(1, 2)


CASES: list[tuple[str, Callable[[Emulator, lodera.Stream], None], type, int, int, str]] = [
    # name, cause, class, code, value, start of the message
    ("unplugged", _unplugged, lodera.AdapterNotFoundError, 515, 0, ""),
    ("no such adapter", _no_such_adapter, lodera.AdapterNotFoundError, 514, 0,
     "Couldn't find device with id (4000)"),
    # The value is the address of the read that failed.
    ("failed read", _failed_read, lodera.AdapterFailedError, 517, 0x100,
     "Read failed on USB-SPI"),
    ("driver I/O", _driver_io, lodera.DriverIOError, 516, 0, ""),
    ("closed stream", _closed, lodera.InvalidStreamError, 262, 0, "Invalid stream"),
    ("closed by handle", _closed_by_its_handle, lodera.InvalidStreamError, 262, 0,
     "Invalid stream"),
    ("too many streams", _too_many, lodera.TooManyStreamsError, 261, 0, "Too many streams"),
    ("address", _beyond_the_address_space, lodera.OutOfRangeError, 265, 0x10000,
     "Invalid address"),
    ("old firmware", _old_firmware, lodera.FirmwareTooOldError, 520, 0,
     "Unable to initialise HVCMDs, USB-SPI firmware too old"),
]


@pytest.mark.lodera_adapters([dict(id=1000), dict(id=2000, fw=0x0104)])
@pytest.mark.parametrize(
    "cause, error_class, code, value, message",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_each_cause_raises_its_class(
    lodera_emulator: Emulator, cause, error_class, code, value, message
) -> None:
    stream = lodera.open()
    with pytest.raises(error_class) as raised:
        cause(lodera_emulator, stream)
    error = raised.value
    assert isinstance(error, lodera.LoderaError)
    assert (error.code, error.value) == (code, value)
    assert error.code == lodera.ErrorCode(code)
    assert error.message.startswith(message)
    assert str(code) in str(error)
    # The exception is the thread's last error.
    assert lodera.last_error() == (code, value, error.message)
    stream.close()
    while _EXTRA:
        _EXTRA.pop().close()


def test_unplugged_adapter_is_back_after_replug(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream:
        lodera_emulator.unplug()
        with pytest.raises(lodera.AdapterNotFoundError) as raised:
            stream.write(0, [7])
        assert "Unable to open USB driver" in raised.value.message
        # The library still returns a text when reading the clock fails; that
        # failure is raised, not passed on as the default clock.
        with pytest.raises(lodera.AdapterNotFoundError):
            stream.vars["SPICLOCK"]
        lodera_emulator.replug()
        stream.write(0, [7])
        assert stream.read(0, 1)[0] == 7


def test_errors_belong_to_the_thread_that_made_the_call(lodera_emulator: Emulator) -> None:
    lodera.clear_last_error()
    seen = []

    def worker() -> None:
        stream = lodera.open()
        try:
            stream.read(0x10000, 1)
        except lodera.OutOfRangeError as error:
            seen.append((error.code, lodera.last_error()[0]))
        stream.close()  # which clears the thread's error
        seen.append(lodera.last_error()[0])

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(30)
    assert seen == [(265, 265), 0]
    assert lodera.last_error() == (0, 0, "")


def test_a_later_success_does_not_leave_an_old_error_behind(lodera_emulator: Emulator) -> None:
    # A text export that succeeds after a failure must not report that failure.
    with lodera.open() as stream:
        with pytest.raises(lodera.OutOfRangeError):
            stream.read(0x10000, 1)
        assert stream.vars["SPIPORT"] == "0"
        stream.command("spislower")


def test_messages_name_what_was_asked_and_what_there_is(lodera_emulator: Emulator) -> None:
    with pytest.raises(lodera.AdapterNotFoundError) as raised:
        lodera.open(port=5)
    assert str(raised.value) == (
        "[514] Couldn't find device with id (5): no port 5; the ports are 0 (adapter 1000)"
    )
    with lodera.open() as stream:
        with pytest.raises(lodera.AdapterNotFoundError, match="no adapter with id 4000; the"
                           r" ports are 0 \(adapter 1000\)$"):
            stream.vars["SPIPORT"] = 4000
        streams = []
        try:
            with pytest.raises(lodera.TooManyStreamsError,
                               match=r"32 are open, the most a process may have \(32, the"
                                     " legacy stream among them\); close one first"):
                while True:
                    streams.append(lodera.Stream())
        finally:
            for other in streams:
                other.close()
