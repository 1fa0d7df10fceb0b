"""Transfers that are stopped before their end: by close() from another
thread, by a cancelled await, by Ctrl-C, by the interpreter's exit. Each stops
between two calls of the library, the exchanges of a whole run stay those of
one call, and what ends a transfer says how far it got."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from array import array
from typing import Any

import pytest

import lodera
import lodera.aio
from lodera._library import SpiAction, lib
from lodera.emulator import Emulator

WHOLE = 65536  # 130 exchanges for a read


def _exchanges(emulator: Emulator) -> int:
    return emulator.stats()["exchanges"]


def _wait_for_exchanges(emulator: Emulator, beyond: int) -> None:
    deadline = time.monotonic() + 30
    while _exchanges(emulator) <= beyond and time.monotonic() < deadline:
        time.sleep(0.005)


@pytest.mark.parametrize("kind", ["read", "write"])
def test_close_from_another_thread_ends_a_transfer_at_its_next_call(
    lodera_emulator: Emulator, kind: str
) -> None:
    lodera_emulator.poke(0, [0xAAAA] * 16)
    lodera_emulator.poke(WHOLE - 16, [0xAAAA] * 16)
    stream = lodera.open()
    stream.read(0, 1)
    stream.write(0, [0xAAAA])  # the command bits of both kinds go out now
    lodera_emulator.stall(10)
    outcome: list[BaseException] = []
    before = _exchanges(lodera_emulator)

    def transfer() -> None:
        try:
            if kind == "read":
                stream.read(0, WHOLE)
            else:
                stream.write(0, array("H", [0x5555]) * WHOLE)
        except BaseException as error:
            outcome.append(error)

    worker = threading.Thread(target=transfer)
    worker.start()
    _wait_for_exchanges(lodera_emulator, before + 2)
    stream.close()
    assert stream.closed
    worker.join(timeout=30)
    lodera_emulator.stall(0)
    moved = _exchanges(lodera_emulator) - before
    assert moved < 100  # a whole transfer is 130 or more

    [error] = outcome
    assert isinstance(error, lodera.InvalidStreamError)
    assert "another thread closed the stream" in str(error)
    progress = error.progress
    assert progress is not None and progress.what == kind
    assert 0 < progress.done < WHOLE and progress.total == WHOLE
    assert str(progress) in error.__notes__
    if kind == "read":
        assert progress.written == progress.unsure == ()
        return
    # What it says was written is written, and nothing beyond it.
    [written] = progress.written
    assert written.start == 0 and written.stop == progress.done
    assert progress.unsure == ()
    assert set(lodera_emulator.peek(0, 16)) == {0x5555}
    assert set(lodera_emulator.peek(written.stop - 8, 8)) == {0x5555}
    assert 0x5555 not in lodera_emulator.peek(written.stop, 8)
    assert set(lodera_emulator.peek(WHOLE - 16, 16)) == {0xAAAA}


def test_a_failed_read_says_how_far_it_got(lodera_emulator: Emulator) -> None:
    lodera_emulator.fail_read(5000)
    with lodera.open() as stream:
        with pytest.raises(lodera.AdapterFailedError) as raised:
            stream.read(0, WHOLE)
    progress = raised.value.progress
    assert progress is not None and progress.written == ()
    # Every call before the failed one ended on a whole piece of 505 words.
    assert progress.done % 505 == 0 and progress.done <= 5000


def test_a_cancelled_await_stops_the_transfer(lodera_emulator: Emulator) -> None:
    async def scenario(stream: lodera.Stream) -> tuple[list[str], int]:
        with pytest.raises(TimeoutError) as raised:
            await asyncio.wait_for(lodera.aio.read(stream, 0, WHOLE), timeout=0.2)
        notes = getattr(raised.value.__context__, "__notes__", [])
        stopped = _exchanges(lodera_emulator)
        await asyncio.sleep(0.1)
        assert _exchanges(lodera_emulator) == stopped  # nothing runs on behind it
        # The stream is free at once.
        lodera_emulator.stall(0)
        assert len(await lodera.aio.read(stream, 0, 600)) == 600
        await lodera.aio.write(stream, 0, [1, 2])
        batch = stream.batch()
        head = batch.read(0, 2)
        await lodera.aio.run(batch)
        assert list(head.words) == [1, 2]
        return notes, stopped

    with lodera.open() as stream:
        stream.read(0, 1)
        before = _exchanges(lodera_emulator)
        lodera_emulator.stall(10)
        notes, stopped = asyncio.run(scenario(stream))
    assert stopped - before < 100
    assert len(notes) == 1 and notes[0].startswith("the read had moved")


def test_a_long_batch_runs_in_the_exchanges_of_one_call(lodera_emulator: Emulator) -> None:
    # Long reads and writes, sets that are carried out at once and some that
    # are only noted, and short entries that the library packs together.
    with lodera.open() as stream:
        batch = stream.batch()
        batch.write(0x100, array("H", range(2000)))
        batch.set("SPI_DELAY", 2)
        batch.read(0x100, 1500)
        for address in range(300):
            batch.read(address, 1)
        batch.set("SPICMDBITS", 0x12)
        batch.write(0x3000, array("H", [7]) * (504 * 3))
        batch.write(0x5000, [1, 2, 3])
        batch.read(0xFF00, 1000, wrap=True)
        batch.run()  # the command bits are now those of the batch

        def exchanges(run: Any) -> int:
            before = _exchanges(lodera_emulator)
            run()
            return _exchanges(lodera_emulator) - before

        table = (SpiAction * len(batch))(*batch._actions)
        one_call = exchanges(lambda: lib.spifns_stream_sequence(stream.handle, table, len(batch)))
        assert exchanges(batch.run) == one_call > 10


# A long batch on a slow adapter, interrupted by SIGINT once it is under way.
INTERRUPTED = textwrap.dedent(
    """
    import sys
    import lodera
    with lodera.open() as stream:
        batch = stream.batch()
        batch.write(0, [3] * 4)
        batch.read(0, 65536)
        print("running", flush=True)
        try:
            batch.run()
        except KeyboardInterrupt as interrupt:
            print(interrupt.progress.done, interrupt.__notes__[0], flush=True)
            sys.exit(3)
    """
)


def test_ctrl_c_stops_a_long_batch_between_exchanges(lodera_emulator: Emulator) -> None:
    lodera_emulator.stall(20)
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True,
        env=os.environ.copy(),
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "running"
    _wait_for_exchanges(lodera_emulator, _exchanges(lodera_emulator) + 1)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=30)
    lodera_emulator.stall(0)
    assert child.returncode == 3, out
    done, note = out.split(" ", 1)
    assert int(done) < WHOLE and "the batch had moved" in note
    assert _exchanges(lodera_emulator) < 100


# Daemon threads inside calls when the interpreter exits: a long transfer in
# one, or short calls one after the other.
AT_EXIT = textwrap.dedent(
    """
    import sys, threading, time
    import lodera
    stream = lodera.open()
    stream.read(0, 1)
    started = threading.Event()

    def long():
        started.set()
        while True:
            stream.read(0, 65536)

    def short():
        started.set()
        while True:
            stream.read(0, 1)
            stream.vars["SPI_DELAY"] = 0

    threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("work", ["long", "short"])
def test_exit_with_daemon_threads_inside_calls_is_quiet_and_prompt(
    lodera_emulator: Emulator, work: str
) -> None:
    lodera_emulator.stall(20)
    before = _exchanges(lodera_emulator)
    done = subprocess.run(
        [sys.executable, "-c", AT_EXIT, work], capture_output=True, text=True, timeout=60,
        env=os.environ.copy(),
    )
    lodera_emulator.stall(0)
    assert done.returncode == 0 and done.stdout == "exiting\n"
    assert done.stderr == ""
    # 0.2 s of 20 ms exchanges before the exit, and at most one call after it.
    assert _exchanges(lodera_emulator) - before < 40
