#!/usr/bin/env python3
"""A read from Python next to the same read from C, in one run against one
emulated adapter: by default a whole-memory dump (65,536 words), with
``--words 1`` the one-word read whose cost is mostly the binding's own.

The C read is bench_python_dump_c, a plain C host of the exports; the Python
read is ``Stream.read(0, WORDS)``, whose words come out of ctypes straight into
an array('H'). Rounds alternate which side goes first; each side times its own
reads, so process start-up is not counted. The emulator runs without its
exchange log, which would add the same cost to both sides and hide the
difference.

    PYTHONPATH=build/release/python python3 bench/python_dump.py \\
        --c-dump build/release/bench/bench_python_dump_c [--rounds 5 --dumps 20] \\
        [--words 1] [--check]

With --check the exit status is 1 when Python's median read takes more than
10% longer than C's.
"""

from __future__ import annotations

import argparse
import ctypes
import statistics
import subprocess
import sys
import time

import lodera
from lodera._library import ACTION_READ, SpiAction
from lodera.emulator import Emulator

LIMIT = 1.10


def python_dumps(stream: lodera.Stream, dumps: int, count: int) -> list[float]:
    times = []
    for _ in range(dumps):
        start = time.perf_counter()
        words = stream.read(0, count)
        times.append(time.perf_counter() - start)
        assert len(words) == count
    return times


def bare_calls(stream: lodera.Stream, dumps: int, count: int) -> list[float]:
    """The same read as one ctypes call of the export with a ready sequence:
    what calling from Python costs before any of the package's own work."""
    words = (ctypes.c_ushort * count)()
    table = (SpiAction * 2)()
    for entry, (start, length) in zip(table, ((0, min(count, 0xFFFF)), (0xFFFF, 1))):
        entry.type = ACTION_READ
        entry.address = start
        entry.length = length
        entry.data = ctypes.cast(ctypes.byref(words, 2 * start), ctypes.POINTER(ctypes.c_ushort))
    entries = 2 if count > 0xFFFF else 1
    sequence = lodera.lib.spifns_stream_sequence
    handle = stream.handle
    times = []
    for _ in range(dumps):
        start = time.perf_counter()
        failed = sequence(handle, table, entries)
        times.append(time.perf_counter() - start)
        assert not failed
    return times


def c_dumps(program: str, dumps: int, count: int) -> list[float]:
    done = subprocess.run(
        [program, str(dumps), str(count)], capture_output=True, text=True, timeout=300
    )
    if done.returncode != 0:
        sys.exit(f"python_dump: {program} failed: {done.stderr.strip()}")
    return [float(line) for line in done.stdout.split()]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--c-dump", required=True, help="the bench_python_dump_c program")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dumps", type=int, default=20, help="reads per side and round")
    parser.add_argument("--words", type=int, default=65536, help="words per read (1 to 65536)")
    parser.add_argument("--check", action="store_true", help="fail above a 10%% overhead")
    args = parser.parse_args()
    words = args.words
    if not 1 <= words <= 65536:
        parser.error("--words is 1 to 65536")

    python_times: list[float] = []
    bare_times: list[float] = []
    c_times: list[float] = []
    with Emulator(log=False) as emulator:
        with lodera.open() as stream:
            stream.read(0, words)  # the command bits go out once
            for round_number in range(args.rounds):
                # The two Python sides take turns in short blocks, so that a
                # change of the machine's load meets both alike.
                block = max(1, min(args.dumps, 20))
                python_side: list[float] = []
                bare_side: list[float] = []
                if round_number % 2 == 0:
                    c_times += c_dumps(args.c_dump, args.dumps, words)
                while len(python_side) < args.dumps:
                    python_side += python_dumps(stream, block, words)
                    bare_side += bare_calls(stream, block, words)
                python_times += python_side
                bare_times += bare_side
                if round_number % 2 == 1:
                    c_times += c_dumps(args.c_dump, args.dumps, words)
        failed = emulator.stats()["failed"]

    c_median = statistics.median(c_times)
    python_median = statistics.median(python_times)
    ratio = python_median / c_median
    print(
        f"{words}-word read, median of {len(c_times)}: C {1e6 * c_median:.1f} us, "
        f"Python {1e6 * python_median:.1f} us, Python/C {ratio:.3f} "
        f"({words / python_median / 1e6:.3f}M words/s from Python); "
        f"fastest: C {1e6 * min(c_times):.1f} us, Python {1e6 * min(python_times):.1f} us"
    )
    bare_median = statistics.median(bare_times)
    print(f"Python adds {100 * (ratio - 1):+.1f}% (limit +{100 * (LIMIT - 1):.0f}%)")
    # A bare ctypes call of the export from this process: the difference to
    # it is the package's own work, which the machine's load hardly changes;
    # the difference of the bare call to C is the interpreter's and the
    # scheduler's, which a loaded machine can make large.
    print(
        f"bare ctypes call {1e6 * bare_median:.1f} us: the package's own work"
        f" {1e6 * (python_median - bare_median):+.1f} us, calling from Python"
        f" {1e6 * (bare_median - c_median):+.1f} us"
    )
    if failed:
        print(f"python_dump: the emulator answered {failed} requests with failure")
        return 1
    if args.check and ratio > LIMIT:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
