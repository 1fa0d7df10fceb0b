"""Two Python processes share one adapter through the library's per-adapter
lock: every exchange of both succeeds and every word reads back as written;
and the workers of a process pool find the emulator that was active when the
pool was made, whatever the start method."""

from __future__ import annotations

import json
import multiprocessing
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import lodera
from lodera.emulator import Emulator

# Each process works on its own memory region, waiting for the go file so that
# both run at the same time.
CHILD = textwrap.dedent(
    """
    import json, os, random, sys, time
    import lodera

    region, rounds, go = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    deadline = time.monotonic() + 30
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.005)
    failures, exchanges = 0, 0
    rng = random.Random(region)
    with lodera.open() as stream:
        for _ in range(rounds):
            words = [rng.randrange(0x10000) for _ in range(700)]  # two packets each way
            try:
                stream.write(region, words)
                if list(stream.read(region, len(words))) != words:
                    failures += 1
                stream.xap_stopped
            except lodera.LoderaError as error:
                failures += 1
                print(error, file=sys.stderr)
    print(json.dumps({"failures": failures}))
    """
)


def test_two_processes_share_one_adapter_without_failures(
    lodera_emulator: Emulator, tmp_path: Path
) -> None:
    go = tmp_path / "go"
    rounds = 150
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, str(region), str(rounds), str(go)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=os.environ.copy(),  # the emulator's directories and the package's path
        )
        for region in (0x1000, 0x8000)
    ]
    go.touch()
    results = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        results.append(json.loads(out))
    assert results == [{"failures": 0}, {"failures": 0}]
    stats = lodera_emulator.stats()
    assert stats["failed"] == 0 and stats["refused"] == 0
    # Both processes' traffic went to the one adapter: at least a write and two
    # reads' worth of exchanges per round each.
    assert stats["exchanges"] >= 2 * rounds * 5


def _adapter_ids(_: int) -> list[int | None]:
    return [port.adapter_id for port in lodera.ports()]


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_pool_workers_find_the_emulator_active_when_the_pool_was_made(
    lodera_emulator: Emulator, method: str
) -> None:
    # A forkserver's server keeps the environment of the first pool's time;
    # the second pool's workers are forked from it all the same.
    context = multiprocessing.get_context(method)
    with context.Pool(2, **lodera_emulator.worker_options) as pool:
        assert pool.map(_adapter_ids, range(2)) == [[1000], [1000]]
    with Emulator([dict(id=2000)]) as second:
        with context.Pool(2, **second.worker_options) as pool:
            assert pool.map(_adapter_ids, range(2)) == [[2000], [2000]]
