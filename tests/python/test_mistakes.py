"""Mistakes a script makes that the package turns into errors before anything
is sent, and the ways a stream is kept from being misused: pickled into
another process, a buffer reused under a batch, left open past its test."""

from __future__ import annotations

import gc
import os
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import warnings
import weakref
from array import array
from pathlib import Path
from typing import Any, Callable

import pytest

import lodera
from lodera.emulator import Emulator
from lodera.legacy import LegacyStream


def _set(name: str, value: Any) -> Callable[[lodera.Stream], None]:
    return lambda s: s.vars.__setitem__(name, value)


# (what the script does, the exception, a text the message holds)
MISTAKES = [
    (_set("SPICLOK", 500), KeyError, "did you mean SPICLOCK"),
    (lambda s: s.set(SPICLOK=500), KeyError, "did you mean SPICLOCK"),
    (lambda s: s.vars["SPICLOK"], KeyError, "did you mean SPICLOCK"),
    (lambda s: s.batch().set("SPIMULL", 1), KeyError, "did you mean SPIMUL"),
    (_set("TOVIKVERSION", 1), KeyError, "can be read but not set"),
    (_set("SPI_DELAY", 70000), ValueError, "outside 0 to 65535"),
    (_set("SPI_DELAY", -1), ValueError, "outside 0 to 65535"),
    (_set("SPI_DELAY", "12abc"), ValueError, "takes a number"),
    (_set("SPIMUL", 17), ValueError, "outside 0 to 16"),
    (_set("SPICMDBITS", 0x10000), ValueError, "outside 0 to 65535"),
    (_set("SPIPORT", True), TypeError, "takes an int"),
    (_set("SPIPORT", 2**32), ValueError, "outside"),
    (_set("SPICLOCK", 0), ValueError, "below"),
    (_set("SPICLOCK", float("nan")), ValueError, "not a number"),
    (_set("SPICLOCK", "fast"), ValueError, "takes a number of kHz"),
    (_set("SPIMAXCLOCK", 0.5), ValueError, "below"),
    (_set("TOVIKMODE", "FOO"), ValueError, "SPI or JTAG"),
    (_set("TOVIKMODE", 1), TypeError, "takes a str"),
    (lambda s: lodera.open(port="abc"), ValueError, "takes a number"),
    (lambda s: lodera.open(mode="FOO"), ValueError, "SPI or JTAG"),
    (lambda s: lodera.open(delay=-1), ValueError, "outside"),
    (lambda s: s.write(0xFFFF, [1, 2, 3]), ValueError, "wrap=True"),
    (lambda s: s.read(0xFFF0, 17), ValueError, "wrap=True"),
    (lambda s: s.read(1, out=array("H", [0]) * 0x10000), ValueError, "wrap=True"),
    (lambda s: s.batch().write(0xFFFE, [1, 2, 3]), ValueError, "wrap=True"),
    (lambda s: s.batch().read(0x8000, 0x8001), ValueError, "wrap=True"),
    (lambda s: s.command("SPISLOWR"), ValueError, "did you mean SPISLOWER"),
    (lambda s: s.command("RESET"), ValueError, "the commands are DFU and SPISLOWER"),
    # An address outside the chip is one kind of error however far outside.
    (lambda s: s.read(-1, 1), lodera.OutOfRangeError, "the chip's words are 0x0000 to 0xffff"),
    (lambda s: s.read(0x10000, 1), lodera.OutOfRangeError, "the chip's words are 0x0000 to 0xffff"),
    (lambda s: s.read(0x10000, 2000), lodera.OutOfRangeError, "(value 0x10000)"),
    (lambda s: s.write(0x10000, [1] * 2000), lodera.OutOfRangeError, "(value 0x10000)"),
    (lambda s: s.write(2**32, [1]), lodera.OutOfRangeError, "the chip's words are 0x0000 to 0xffff"),
    (lambda s: s.batch().read(2**40, 1), lodera.OutOfRangeError, "0x0000 to 0xffff"),
    (lambda s: setattr(s, "clock", 500), AttributeError, "stream.vars[NAME] = value"),
    (lambda s: setattr(s.vars, "SPICLOCK", 500), AttributeError, "SPICLOCK"),
    (lambda s: setattr(s.batch(), "speed", 1), AttributeError, "speed"),
]


@pytest.mark.parametrize("mistake, error, text", MISTAKES)
def test_a_mistake_raises_and_sends_nothing(
    lodera_emulator: Emulator, mistake: Callable[[lodera.Stream], Any], error: type, text: str
) -> None:
    with lodera.open() as stream:
        stream.write(0, [0x5A5A])
        before = lodera_emulator.stats()["exchanges"]
        with pytest.raises(error) as raised:
            mistake(stream)
        assert text in str(raised.value)
        assert lodera_emulator.stats()["exchanges"] == before
        assert lodera.count_streams() == 1  # a refused open left none behind
        assert lodera_emulator.state()["delay"] == "0"
        assert stream.read(0, 1) == array("H", [0x5A5A])


def test_names_and_values_the_library_reads_as_meant(lodera_emulator: Emulator) -> None:
    with lodera.open(port="0", mode="jtag", delay="0x10") as stream:
        assert lodera_emulator.state()["delay"] == "16"
        assert "SPICLOK" not in stream.vars and "tovikversion" in stream.vars
        stream.vars["spiclock"] = "262.5"
        stream.write(0xFFFF, [1, 2], wrap=True)
        assert lodera_emulator.peek(0xFFFF, 1).tolist() == [1]
        assert lodera_emulator.peek(0, 1).tolist() == [2]


def test_a_clock_above_the_limit_warns(lodera_emulator: Emulator) -> None:
    with pytest.warns(RuntimeWarning, match="above SPIMAXCLOCK"):
        stream = lodera.open(clock=2000)  # any clock above 1066 kHz runs at 4000
    with stream, warnings.catch_warnings():
        warnings.simplefilter("error")
        stream.vars["SPICLOCK"] = 1000
        assert float(stream.vars["SPICLOCK"]) <= 1070


def test_long_transfers_take_the_exchanges_of_one_sequence(lodera_emulator: Emulator) -> None:
    # A read or write of the whole memory goes out as several sequences (so
    # that Ctrl-C is seen between them); a batch is always one sequence.
    words = array("H", range(65536))
    with lodera.open() as stream:
        stream.read(0, 1)  # the command bits of each kind go out once
        stream.write(0, [0])

        def exchanges(call: Callable[[], Any]) -> int:
            before = lodera_emulator.stats()["exchanges"]
            call()
            return lodera_emulator.stats()["exchanges"] - before

        def batch_of(add: Callable[[lodera.Batch], Any]) -> Callable[[], None]:
            batch = stream.batch()
            add(batch)
            return batch.run

        assert exchanges(lambda: stream.read(0, 65536)) == exchanges(
            batch_of(lambda b: b.read(0, 65536))
        ) == 130
        assert exchanges(lambda: stream.write(0, words)) == exchanges(
            batch_of(lambda b: b.write(0, words))
        )
        assert stream.read(0, 65536) == words


def test_streams_and_batches_refuse_to_be_pickled(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream, LegacyStream() as legacy:
        for thing in (stream, stream.batch(), stream.vars, legacy):
            with pytest.raises(TypeError, match="open a stream in the worker"):
                pickle.dumps(thing)


def test_a_batch_takes_its_words_when_they_are_added(lodera_emulator: Emulator) -> None:
    numpy = pytest.importorskip("numpy")
    with lodera.open() as stream:
        for buffer in (array("H", [0, 0]), numpy.zeros(2, dtype=numpy.uint16)):
            with stream.batch() as batch:
                for i in range(3):
                    buffer[0], buffer[1] = i, 100 + i
                    batch.write(0x100 + 2 * i, buffer)
            assert lodera_emulator.peek(0x100, 6).tolist() == [0, 100, 1, 101, 2, 102]
            lodera_emulator.poke(0x100, [0] * 6)


def test_a_second_callback_exception_is_reported_as_unraisable(
    lodera_emulator: Emulator, monkeypatch: pytest.MonkeyPatch
) -> None:
    reported: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def failing(text: str) -> None:
        raise ValueError(text)

    with lodera.open() as stream:
        stream.debug_callback = failing
        with pytest.raises(ValueError, match="Delays 9"):
            stream.set(SPI_DELAY=9, SPICLOCK=100)  # one call, two texts
    # The interpreter's own record of it, which the default hook can print.
    assert [type(args).__name__ for args in reported] == ["UnraisableHookArgs"]
    assert isinstance(reported[0].exc_value, ValueError)
    assert "Delays 76" in str(reported[0].exc_value)
    sys.__unraisablehook__(reported[0])  # accepted by the real hook


def test_ports_do_not_need_a_stream_of_their_own(lodera_emulator: Emulator) -> None:
    streams = [lodera.Stream() for _ in range(32)]
    try:
        with pytest.raises(lodera.TooManyStreamsError):
            lodera.Stream()
        assert [p.adapter_id for p in lodera.ports()] == [1000]
    finally:
        for stream in streams:
            stream.close()


def test_a_dropped_stream_is_closed_at_once_and_says_where_it_was_opened(
    lodera_emulator: Emulator,
) -> None:
    # No help from the cycle collector: the last reference closes the stream.
    gc.disable()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for _ in range(40):  # more than the 32 a process may have open
                lodera.open(port=0).read(0, 1)
                lodera.open().vars["SPI_DELAY"] = 0
            assert lodera.count_streams() == 0
            # The variables keep their stream, which closes once they go.
            kept = lodera.open().vars
            assert lodera.count_streams() == 1 and kept["SPIPORT"] == "0"
            del kept
            assert lodera.count_streams() == 0
        texts = {str(w.message) for w in caught if w.category is ResourceWarning}
        here = re.escape(__file__)
        assert all(re.fullmatch(rf"unclosed stream \d+, opened at {here}:\d+ in test_\w+; .*", t)
                   for t in texts), texts
        assert len(texts) > 1  # the lines differ
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            lodera.open().close()
    finally:
        gc.enable()


def test_with_tracemalloc_the_warning_shows_where_the_stream_was_made(
    lodera_emulator: Emulator,
) -> None:
    done = subprocess.run(
        [sys.executable, "-X", "tracemalloc=8", "-W", "always::ResourceWarning", "-c",
         "import lodera\ndef opener():\n    lodera.open()\nopener()\n"],
        capture_output=True, text=True, timeout=60, env=os.environ.copy(),
    )
    assert done.returncode == 0, done.stderr
    assert "unclosed stream 1, opened at <string>:3 in opener" in done.stderr
    assert "Object allocated at (most recent call last)" in done.stderr


def test_reprs_say_what_they_are(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream:
        assert "port 0 (adapter 1000), open" in repr(stream)
        stream.vars["SPIPORT"] = 1000
        assert "adapter 1000, open" in repr(stream)
        batch = stream.batch()
        batch.write(0, [1])
        batch.read(0, 1)
        assert repr(batch).startswith("<Batch of 2 entries (1 reads, 1 writes, 0 sets) on <Stream")
        assert "SPICLOCK" in repr(stream.vars)
    assert repr(stream) == "<Stream closed>"
    with LegacyStream() as legacy:
        assert repr(legacy) == "<LegacyStream no port selected, open>"


def test_a_replaced_legacy_callback_is_let_go(lodera_emulator: Emulator) -> None:
    with LegacyStream() as legacy:
        def first(text: str) -> None:
            pass

        gone = weakref.ref(first)
        legacy.debug_callback = first
        del first
        for _ in range(3):
            legacy.debug_callback = print
        gc.collect()
        assert gone() is None


def test_a_star_import_leaves_the_builtin_open_and_help_shows_it() -> None:
    scope: dict[str, Any] = {}
    exec("from lodera import *", scope)
    assert "open" not in scope and "Stream" in scope
    text = pydoc.render_doc(lodera, renderer=pydoc.plaintext)
    assert "open(port: 'int | str | None' = 0" in text and "class Stream" in text


def test_messages_read_on_one_line() -> None:
    error = lodera.LoderaError(516, 0, "Connection timed out\n: Driver IO timed out")
    assert str(error) == "[516] Connection timed out: Driver IO timed out"
    assert error.message == "Connection timed out\n: Driver IO timed out"


@pytest.mark.parametrize("library, says", [("/no/such/liblodera.so", "no such file"),
                                            ("libm.so.6", "not liblodera")])
def test_a_wrong_library_fails_the_import(library: str, says: str) -> None:
    done = subprocess.run(
        [sys.executable, "-c", "import lodera"],
        capture_output=True,
        text=True,
        env={**os.environ, "LODERA_LIBRARY": library},
        timeout=60,
    )
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()
    assert any(line.startswith("lodera._library.LibraryNotFoundError") for line in last)
    assert "LODERA_LIBRARY" in done.stderr and says in done.stderr
    assert "AttributeError" not in done.stderr


# Run by pytest in a child: the first test keeps a legacy stream and two
# streams open; the second must still get its own adapter. A module's stream,
# opened before its tests, is not the fixture's to close.
LEFT_OPEN = textwrap.dedent(
    """
    import pytest
    import lodera
    from lodera.emulator import Emulator
    from lodera.legacy import LegacyStream

    kept = []

    def test_keeps_streams(lodera_emulator):
        kept.append(LegacyStream())
        kept[0].vars["SPIPORT"] = 0
        kept.extend(lodera.open() for _ in range(2))

    @pytest.mark.lodera_adapters([dict(id=2000)])
    def test_gets_its_own_adapter(lodera_emulator):
        legacy = LegacyStream()
        legacy.vars["SPIPORT"] = 0
        legacy.write(0, [9])
        assert lodera_emulator.peek(0, 1).tolist() == [9]
        assert all(stream.closed for stream in kept)
        legacy.close()

    @pytest.mark.lodera_adapters(dict(id=2000))
    def test_misused_marker(lodera_emulator):
        pass

    @pytest.fixture(scope="module")
    def module_stream():
        with Emulator(), lodera.open() as stream:
            yield stream

    @pytest.mark.filterwarnings("ignore:1 stream")  # the fixture's emulator stays unseen
    def test_beside_a_module_stream(module_stream, lodera_emulator):
        module_stream.write(0, [5])

    def test_after_it(module_stream):
        assert module_stream.read(0, 1)[0] == 5
    """
)


def test_the_fixture_closes_only_what_its_test_left_open(tmp_path: Path) -> None:
    (tmp_path / "test_left_open.py").write_text(LEFT_OPEN)
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "-p", "lodera.pytest_plugin", "test_left_open.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert "4 passed" in done.stdout and "1 error" in done.stdout, done.stdout
    assert "lodera_adapters got {'id': 2000}" in done.stdout
    # Each leak is reported at the line that opened it, and only the leaks.
    lines = LEFT_OPEN.splitlines()
    legacy_line = lines.index("    kept.append(LegacyStream())") + 1
    leaks = re.findall(r"test_left_open.py:(\d+): LeakedStreamWarning: (.*)", done.stdout)
    assert len(leaks) == 2, done.stdout
    assert leaks[0] == (
        str(legacy_line),
        "the test left the legacy stream open, opened here in test_keeps_streams;"
        " the fixture closed it",
    )
    assert leaks[1][0] == str(legacy_line + 2)
    assert re.fullmatch(r"the test left 2 streams \(stream \d+, stream \d+\) open, opened here"
                        r" in <genexpr>; the fixture closed them", leaks[1][1])
