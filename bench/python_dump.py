#!/usr/bin/env python3
"""A whole-memory dump (65,536 words) from Python next to the same dump from C,
in one run against one emulated adapter.

The C dump is bench_python_dump_c, a plain C host of the exports; the Python
dump is ``Stream.read(0, 65536)``, whose words come out of ctypes straight into
an array('H'). Rounds alternate which side goes first; each side times its own
dumps, so process start-up is not counted. The emulator runs without its
exchange log, which would add the same cost to both sides and hide the
difference.

    PYTHONPATH=build/release/python python3 bench/python_dump.py \\
        --c-dump build/release/bench/bench_python_dump_c [--rounds 5 --dumps 20] [--check]

With --check the exit status is 1 when Python's median dump takes more than
10% longer than C's.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time

import lodera
from lodera.emulator import Emulator

WORDS = 65536
LIMIT = 1.10


def python_dumps(stream: lodera.Stream, dumps: int) -> list[float]:
    times = []
    for _ in range(dumps):
        start = time.perf_counter()
        words = stream.read(0, WORDS)
        times.append(time.perf_counter() - start)
        assert len(words) == WORDS
    return times


def c_dumps(program: str, dumps: int) -> list[float]:
    done = subprocess.run([program, str(dumps)], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"python_dump: {program} failed: {done.stderr.strip()}")
    return [float(line) for line in done.stdout.split()]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--c-dump", required=True, help="the bench_python_dump_c program")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dumps", type=int, default=20, help="dumps per side and round")
    parser.add_argument("--check", action="store_true", help="fail above a 10%% overhead")
    args = parser.parse_args()

    python_times: list[float] = []
    c_times: list[float] = []
    with Emulator(log=False) as emulator:
        with lodera.open() as stream:
            stream.read(0, WORDS)  # the command bits go out once
            for round_number in range(args.rounds):
                if round_number % 2 == 0:
                    c_times += c_dumps(args.c_dump, args.dumps)
                    python_times += python_dumps(stream, args.dumps)
                else:
                    python_times += python_dumps(stream, args.dumps)
                    c_times += c_dumps(args.c_dump, args.dumps)
        failed = emulator.stats()["failed"]

    c_median = statistics.median(c_times)
    python_median = statistics.median(python_times)
    ratio = python_median / c_median
    print(
        f"65536-word dump, median of {len(c_times)}: C {1e3 * c_median:.2f} ms, "
        f"Python {1e3 * python_median:.2f} ms, Python/C {ratio:.3f} "
        f"({WORDS / python_median / 1e6:.2f}M words/s from Python); "
        f"fastest: C {1e3 * min(c_times):.2f} ms, Python {1e3 * min(python_times):.2f} ms"
    )
    print(f"Python adds {100 * (ratio - 1):+.1f}% (limit +{100 * (LIMIT - 1):.0f}%)")
    if failed:
        print(f"python_dump: the emulator answered {failed} requests with failure")
        return 1
    if args.check and ratio > LIMIT:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
