"""Threads on one stream: the package runs their calls one at a time, as the
library asks of its callers, and a debug callback may still call the stream
that is calling it."""

from __future__ import annotations

import threading
from array import array

import lodera
from lodera.emulator import Emulator

ROUNDS = 5000


def test_two_threads_on_one_stream_take_turns(lodera_emulator: Emulator) -> None:
    # One thread selects the port over and over while the other reads: the
    # interleaving that broke the library's state without the stream's lock.
    words = array("H", ((i * 7) & 0xFFFF for i in range(600)))
    failures: list[BaseException] = []
    start = threading.Barrier(2)
    with lodera.open() as stream:
        stream.write(0x2000, words)

        def select() -> None:
            start.wait()
            try:
                for _ in range(ROUNDS):
                    stream.vars["SPIPORT"] = 0
            except BaseException as error:
                failures.append(error)

        def read() -> None:
            start.wait()
            try:
                for _ in range(ROUNDS):
                    if stream.read(0x2000, len(words)) != words:
                        failures.append(AssertionError("a read came back wrong"))
                        return
            except BaseException as error:
                failures.append(error)

        threads = [threading.Thread(target=select), threading.Thread(target=read)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        assert not any(thread.is_alive() for thread in threads)
        assert failures == []
        assert stream.read(0x2000, len(words)) == words
    assert lodera_emulator.stats()["failed"] == 0


def test_a_debug_callback_may_call_its_own_stream(lodera_emulator: Emulator) -> None:
    seen: list[str] = []
    with lodera.open() as stream:
        stream.write(0x30, [0xABCD])

        def callback(text: str) -> None:
            if "Set Delays" in text and not seen:
                seen.append(hex(stream.read(0x30, 1)[0]))

        stream.debug_callback = callback
        stream.vars["SPI_DELAY"] = 9
    assert seen == ["0xabcd"]


def test_closing_a_stream_another_thread_is_using(lodera_emulator: Emulator) -> None:
    # The close waits for the call in progress; the calls after it are refused.
    outcomes: list[str] = []
    started = threading.Event()
    stream = lodera.open()

    def read_on() -> None:
        try:
            while True:
                stream.read(0, 2000)
                started.set()
        except lodera.InvalidStreamError:
            outcomes.append("refused")
        except BaseException as error:
            outcomes.append(repr(error))
        finally:
            started.set()

    reader = threading.Thread(target=read_on)
    reader.start()
    assert started.wait(timeout=30)
    stream.close()
    reader.join(timeout=30)
    assert outcomes == ["refused"] and stream.closed
    assert lodera_emulator.stats()["failed"] == 0
