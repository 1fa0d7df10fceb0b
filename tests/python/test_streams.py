"""Streams over the emulated adapter: ports, opening with settings, reads and
writes in every accepted form, variables, chip operations and the checks of
arguments that C cannot represent."""

from __future__ import annotations

import random
from array import array

import pytest

import lodera
from lodera.emulator import Emulator


@pytest.mark.lodera_adapters([dict(id=1000), dict(id=2000), dict(id=1000)])
def test_ports_number_the_adapters_with_their_ids(lodera_emulator: Emulator) -> None:
    # The third adapter repeats an id, so it is known by its port number only.
    assert lodera.ports() == [
        lodera.Port(0, "USB SPI (1000)", 1000),
        lodera.Port(1, "USB SPI (2000)", 2000),
        lodera.Port(2, "USB SPI (2)", None),
    ]
    assert lodera.count_streams() == 0  # the stream opened for the question is closed again
    with lodera.open(port=2000) as stream:
        assert stream.device_id == "tovik2000"


def test_open_applies_its_settings_and_close_ends_the_stream(lodera_emulator: Emulator) -> None:
    with lodera.open(port=0, clock=500, mode="JTAG", device=3) as stream:
        state = lodera_emulator.state()
        assert (state["delay"], state["mode"], state["spimul"]) == ("12", "jtag", "3")
        assert stream.vars["SPIMUL"] == "3"
        assert lodera.count_streams() == 1
    assert stream.closed and lodera.count_streams() == 0

    with lodera.open(delay=76) as stream:
        assert lodera_emulator.state()["delay"] == "76"
    with pytest.raises(ValueError):
        lodera.open(clock=500, delay=76)
    assert lodera.count_streams() == 0


def test_open_that_fails_leaves_no_stream(lodera_emulator: Emulator) -> None:
    with pytest.raises(lodera.AdapterNotFoundError):
        lodera.open(port=5)
    assert lodera.count_streams() == 0


def test_writes_and_reads_round_trip_in_every_form(lodera_emulator: Emulator) -> None:
    words = [random.randrange(0x10000) for _ in range(1200)]
    with lodera.open() as stream:
        stream.write(0x1000, words)  # a list
        assert stream.read(0x1000, len(words)) == array("H", words)
        assert lodera_emulator.peek(0x1000, len(words)) == array("H", words)

        stream.write(0x3000, array("H", words[:10]))  # a buffer, sent in place
        stream.write(0x300A, memoryview(bytes(array("H", words[10:20]))).cast("H"))  # read-only
        out = array("H", [0xEEEE]) * 24
        assert stream.read(0x3000, 20, out=out) is out
        assert out[:20] == array("H", words[:20]) and out[20:] == array("H", [0xEEEE]) * 4

        # A write across the end of the address space wraps, as the chip's do,
        # when asked to; unasked it is refused (test_mistakes.py).
        stream.write(0xFFFE, [1, 2, 3, 4], wrap=True)
        assert stream.read(0xFFFE, 4, wrap=True) == array("H", [1, 2, 3, 4])
        assert stream.read(0xFFFE, 2) == array("H", [1, 2])
        assert stream.read(0, 2) == array("H", [3, 4])
        assert stream.read(0x10, 0) == array("H")


def test_numpy_arrays_are_read_into_and_written_from() -> None:
    numpy = pytest.importorskip("numpy")
    with Emulator() as emulator, lodera.open() as stream:
        words = numpy.arange(0, 60000, 7, dtype=numpy.uint16)
        stream.write(0x2000, words)
        into = numpy.zeros(len(words), dtype=numpy.uint16)
        assert stream.read(0x2000, out=into) is into
        assert numpy.array_equal(into, words)
        # A strided view is sent from a copy; int16 carries the same bits.
        stream.write(0, words[::2])
        assert stream.read(0, 3) == array("H", words[0:6:2].tolist())
        stream.write(0x10, numpy.array([-1, 2], dtype=numpy.int16))
        assert emulator.peek(0x10, 2) == array("H", [0xFFFF, 2])
        with pytest.raises(TypeError):
            stream.write(0, numpy.array([1, 2], dtype=numpy.uint32))
        with pytest.raises(TypeError):
            stream.read(0, 2, out=numpy.zeros(4, dtype=numpy.uint16)[::2])


def test_a_whole_memory_read_matches_the_emulator_image() -> None:
    image = array("H", random.Random(16).choices(range(0x10000), k=0x10000))
    with Emulator([dict(id=1000, image=image)]) as emulator, lodera.open() as stream:
        stream.read(0, 1)  # the command bits go out once, before the measured read
        emulator.clear_log()
        assert stream.read(0, 65536) == image
        # 505 words fill one reply: 130 exchanges are the fewest for the whole memory.
        assert len(emulator.exchanges()) == 130


def test_variables_read_set_and_list(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream:
        stream.vars["SPICLOCK"] = 500
        assert stream.vars["SPI_DELAY"] == "12"
        stream.vars["spimaxclock"] = 2000.0  # names in any case, float values
        assert stream.vars["SPIMAXCLOCK"] == "2000.000000"
        stream.set(SPICLOCK="1500", SPIMUL=2)
        assert lodera_emulator.state()["delay"] == "2"
        assert stream.vars["TOVIKVERSION"] == "0200"
        assert list(stream.vars) == [name for name, _, _ in lodera.variable_table()]
        assert len(stream.vars) == 9 and "spiclock" in stream.vars and "NOSUCH" not in stream.vars
        assert stream.vars.defaults["SPIMAXCLOCK"] == "1070"
        with pytest.raises(TypeError):
            del stream.vars["SPICLOCK"]
        # A value the library refuses itself still raises its error.
        with pytest.raises(lodera.AdapterNotFoundError):
            stream.vars["SPIPORT"] = 5


def test_chip_operations(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream:
        assert stream.xap_stopped is False
        lodera_emulator.xap(True)
        assert stream.xap_stopped is True

        stream.hvcmd_init(0x1234, 5)
        assert lodera_emulator.state()["hvcmd"] == "0x1234,0x0005"
        # The emulated chip answers every word complemented.
        assert stream.hvcmd([0x0001, 0xF0F0]) == array("H", [0xFFFE, 0x0F0F])
        with pytest.raises(lodera.LoderaError, match="HVCMD too long"):
            stream.hvcmd([0] * 509)

        stream.vars["SPI_DELAY"] = 4
        stream.command("SPISLOWER")  # a quarter slower, plus one
        assert lodera_emulator.state()["delay"] == "6"
        stream.command("DFU")
        assert lodera_emulator.state()["dfu"] == "yes"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.read(-1, 1), ValueError),
        (lambda s: s.read(1 << 32, 1), ValueError),  # ctypes would cut it to 0
        (lambda s: s.read(0, -1), ValueError),
        (lambda s: s.read(0), TypeError),
        (lambda s: s.read(0, 4, out=array("H", [0, 0])), ValueError),
        (lambda s: s.read(0, 2, out=bytearray(4)), TypeError),  # bytes are not words
        (lambda s: s.write(0, [0x10000]), ValueError),
        (lambda s: s.write(0, b"\x01\x02"), TypeError),
        (lambda s: s.hvcmd_init(0x10000, 0), ValueError),
        (lambda s: s.hvcmd([0] * 0x10000), ValueError),  # the length would become 0
        (lambda s: s.vars.__setitem__("SPI\0CLOCK", 1), ValueError),
        (lambda s: s.vars.__setitem__("SPICLOCK", "5\x000"), ValueError),
        (lambda s: s.vars.__setitem__("SPICLOCK", None), TypeError),
        (lambda s: s.command("DFU\0"), ValueError),
    ],
)
def test_arguments_c_cannot_carry_are_refused_before_the_call(
    lodera_emulator: Emulator, call, error
) -> None:
    with lodera.open() as stream:
        stream.write(0, [0x5A5A])
        lodera_emulator.clear_log()
        with pytest.raises(error):
            call(stream)
        assert lodera_emulator.exchanges() == []
        assert lodera_emulator.state()["dfu"] == "no"
        assert stream.read(0, 1) == array("H", [0x5A5A])
