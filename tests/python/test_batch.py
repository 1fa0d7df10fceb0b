"""Batches: one sequence call whose entries the library packs, as the
emulator's exchange log shows."""

from __future__ import annotations

from array import array

import pytest

import lodera
from lodera.emulator import Emulator


def _opcode(request: bytes) -> int:
    return int.from_bytes(request[5:7], "big")


def test_a_batch_is_one_exchange_where_separate_calls_are_many(lodera_emulator: Emulator) -> None:
    lodera_emulator.poke(0x100, range(1, 65))
    with lodera.open() as stream:
        stream.read(0, 1)  # the command bits go out once, before the counted part
        lodera_emulator.clear_log()
        with stream.batch() as batch:
            reads = [batch.read(0x100 + 16 * i, 16) for i in range(4)]
            batch.write(0x800, [0xAAAA] * 16)
            batch.write(0x900, array("H", [0xBBBB] * 16))
            assert len(batch) == 6
        exchanges = lodera_emulator.exchanges()
        assert len(exchanges) == 1
        # Both writes' words travel in that one request.
        assert exchanges[0].request.count(b"\xaa\xaa") == 16
        assert exchanges[0].request.count(b"\xbb\xbb") == 16
        assert [list(read.words) for read in reads] == [
            list(range(1 + 16 * i, 17 + 16 * i)) for i in range(4)
        ]
        assert lodera_emulator.peek(0x800, 1)[0] == 0xAAAA

        lodera_emulator.clear_log()
        for i in range(4):
            stream.read(0x100 + 16 * i, 16)
        stream.write(0x800, [0xAAAA] * 16)
        stream.write(0x900, [0xBBBB] * 16)
        assert len(lodera_emulator.exchanges()) == 6


def test_a_variable_set_splits_the_batch_where_it_stands(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream:
        stream.read(0, 1)
        lodera_emulator.clear_log()
        batch = stream.batch()
        first = batch.read(0, 4)
        batch.set("SPICLOCK", 100)
        second = batch.read(4, 4)
        with pytest.raises(RuntimeError):
            first.words  # nothing has run yet
        batch.run()
        # read, set delay, read: the reads cannot share an exchange across the set.
        opcodes = [_opcode(exchange.request) for exchange in lodera_emulator.exchanges()]
        assert opcodes[1] == 0x0300 and len(opcodes) == 3
        assert lodera_emulator.state()["delay"] == "76"
        assert len(first.words) == len(second.words) == 4


def test_a_batch_that_fails_raises_and_delivers_no_words(lodera_emulator: Emulator) -> None:
    with lodera.open() as stream:
        batch = stream.batch()
        read = batch.read(0, 4)
        batch.write(0x10000, [1])  # checked by the library before anything is sent
        lodera_emulator.clear_log()
        with pytest.raises(lodera.OutOfRangeError):
            batch.run()
        assert lodera_emulator.exchanges() == []
        with pytest.raises(RuntimeError):
            read.words

        with pytest.raises(KeyError):
            with stream.batch() as unrun:
                unrun.write(0, [9])
                raise KeyError("the block failed")
        assert lodera_emulator.peek(0, 1)[0] != 9  # a block that raised does not run


def test_numpy_buffers_in_a_batch() -> None:
    numpy = pytest.importorskip("numpy")
    with Emulator(), lodera.open() as stream:
        into = numpy.zeros(8, dtype=numpy.uint16)
        with stream.batch() as batch:
            batch.write(0x40, numpy.arange(8, dtype=numpy.uint16))
            read = batch.read(0x40, out=into)
        assert read.words is into
        assert into.tolist() == list(range(8))
