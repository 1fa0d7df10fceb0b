"""The debug callback: texts reach a Python callable, the callable stays alive
while the library holds it, and an exception in it reaches Python."""

from __future__ import annotations

import gc
import logging
import sys

import pytest

import lodera
from lodera._library import SpiAction, lib
from lodera.emulator import Emulator


def test_texts_reach_the_callable_until_it_is_removed(lodera_emulator: Emulator) -> None:
    texts: list[str] = []
    with lodera.open() as stream:
        stream.debug_callback = texts.append
        assert stream.debug_callback == texts.append
        stream.vars["SPI_DELAY"] = 9
        assert "Tovik Set Delays 9" in texts

        texts.clear()
        stream.debug_callback = None
        stream.vars["SPI_DELAY"] = 10
        assert texts == []


def test_the_callable_is_kept_alive_by_the_stream(lodera_emulator: Emulator) -> None:
    texts: list[str] = []
    with lodera.open() as stream:
        # No reference is left but the stream's.
        stream.debug_callback = lambda text: texts.append(text.upper())
        gc.collect()
        stream.vars["SPI_DELAY"] = 11
        assert "TOVIK SET DELAYS 11" in texts


def test_an_exception_in_the_callable_is_raised_by_the_call(lodera_emulator: Emulator) -> None:
    calls = []

    def failing(text: str) -> None:
        calls.append(text)
        if len(calls) == 1:
            raise ValueError(f"refused {text!r}")

    with lodera.open() as stream:
        stream.debug_callback = failing
        with pytest.raises(ValueError, match="refused 'Tovik Set Delays 12'"):
            stream.vars["SPI_DELAY"] = 12
        # The call itself completed, and the stream goes on working.
        assert lodera_emulator.state()["delay"] == "12"
        assert len(calls) == 1

        # When the call fails too, its error is raised, the callable's in its context.
        calls.clear()
        lodera_emulator.unplug()
        with pytest.raises(lodera.LoderaError) as raised:
            stream.vars["SPI_DELAY"] = 13
        assert isinstance(raised.value.__context__, ValueError)


def test_an_exception_outside_a_call_of_the_stream_is_reported(
    lodera_emulator: Emulator, monkeypatch: pytest.MonkeyPatch
) -> None:
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def failing(text: str) -> None:
        raise RuntimeError("no one is waiting")

    with lodera.open() as stream:
        stream.debug_callback = failing
        # The export called directly, not through the stream's methods.
        action = SpiAction()
        action.type = 2
        action.name = b"SPI_DELAY"
        action.value = b"14"
        assert lib.spifns_stream_sequence(stream.handle, action, 1) == 0
    assert reported and isinstance(reported[0].exc_value, RuntimeError)


def test_debug_texts_go_to_logging_when_asked(
    lodera_emulator: Emulator, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger="lodera")
    with lodera.open() as quiet, lodera.open() as stream:
        stream.debug_logging = True
        handle = stream.handle
        assert stream.debug_logging and not quiet.debug_logging
        stream.vars["SPI_DELAY"] = 9
        quiet.vars["SPI_DELAY"] = 10
        stream.debug_logging = False
        stream.vars["SPI_DELAY"] = 11
    texts = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert ("lodera", logging.DEBUG, f"stream {handle}: Tovik Set Delays 9") in texts
    assert not any("Delays 10" in t[2] or "Delays 11" in t[2] for t in texts)

    caplog.clear()
    lodera.debug_logging(True)
    try:
        with lodera.open() as every:
            every.vars["SPI_DELAY"] = 12
    finally:
        lodera.debug_logging(False)
    assert any(r.getMessage().endswith(": Tovik Set Delays 12") for r in caplog.records)
    with lodera.open() as after:
        assert not after.debug_logging


def test_a_debug_callback_may_close_its_own_stream(lodera_emulator: Emulator) -> None:
    stream = lodera.open()

    texts: list[str] = []

    def close_on_first(text: str) -> None:
        texts.append(text)
        stream.close()

    stream.debug_callback = close_on_first
    # The library finishes the call it is in, and its texts after the close
    # still reach the callback, which must still be there.
    stream.set(SPI_DELAY=9, SPICLOCK=100)
    assert texts == ["Tovik Set Delays 9", "Tovik Set Delays 76"]
    assert stream.closed and lodera.count_streams() == 0
