"""A typed script over the package, checked with mypy --strict by the suite
(python_mypy): the package's annotations let a checked script say what it
means without casts, and tell a mistake from a use (test_typing.py)."""

from __future__ import annotations

from array import array

import numpy
import numpy.typing

import lodera
import lodera.aio
from lodera.emulator import Emulator
from lodera.legacy import LegacyStream


def dump(stream: lodera.Stream) -> array[int]:
    return stream.read(0, 65536)


def into_numpy(stream: lodera.Stream) -> numpy.typing.NDArray[numpy.uint16]:
    block = numpy.empty(256, dtype=numpy.uint16)
    filled = stream.read(0x5000, out=block)
    return filled


async def fetch(stream: lodera.Stream) -> array[int]:
    await lodera.aio.write(stream, 0, (1, 2))
    out: numpy.typing.NDArray[numpy.uint16] = await lodera.aio.read(
        stream, 0, out=numpy.empty(2, dtype=numpy.uint16)
    )
    print(out)
    return await lodera.aio.read(stream, 0, 16)


def main() -> None:
    with Emulator() as emulator, lodera.open(port=0, clock=1000.0) as stream:
        stream.write(0x10, [1, 2, 3])
        stream.write(0x20, array("H", [4, 5]))
        stream.write(0x30, numpy.arange(4, dtype=numpy.uint16))
        stream.write(0xFFFF, memoryview(array("H", [6, 7])), wrap=True)
        words: array[int] = stream.read(0x10, 3)
        out = array("H", [0]) * 2
        same: array[int] = stream.read(0x20, out=out)
        with stream.batch() as batch:
            head: lodera.BatchRead[array[int]] = batch.read(0x10, 2)
            batch.write(0x40, [8])
            batch.set("SPIMUL", 0)
        stream.vars["SPICLOCK"] = 500
        stream.set(SPI_DELAY=4, TOVIKMODE="SPI")
        clock: str = stream.vars["SPICLOCK"]
        stopped: bool = stream.xap_stopped
        stream.hvcmd_init(1, 2)
        answer: array[int] = stream.hvcmd([0])
        ports: list[lodera.Port] = lodera.ports()
        counts: dict[str, int] = emulator.stats()
        print(words, same, head.words, clock, stopped, answer, ports, counts, dump(stream))
        print(into_numpy(stream).sum())
    with Emulator(), LegacyStream() as legacy:
        legacy.vars["SPIPORT"] = 0
        print(legacy.read(0, 4))
    try:
        lodera.open(port=5)
    except lodera.AdapterNotFoundError as error:
        code: int = error.code
        message: str = error.message
        progress: lodera.Progress | None = error.progress
        print(code, message, error.detail, progress)


if __name__ == "__main__":
    main()
