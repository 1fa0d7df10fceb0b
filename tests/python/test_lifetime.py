"""The emulator's lifetime and the environment it sets: it ends with the
process that started it however that ends, only that process stops it, and
any order of closing several leaves the newest live one in effect."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import pytest

import lodera
from lodera.emulator import Emulator, EmulatorError


def _emulators_in(root: str) -> list[int]:
    """The processes whose command line names `root` (tovik-emu and its shell)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            command = Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue
        if root.encode() in command:
            found.append(int(entry))
    return found


def _gone_within(seconds: float, root: str) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not _emulators_in(root) and not os.path.exists(root):
            return True
        time.sleep(0.02)
    return False


# Starts an emulator, says where it is, then waits to be killed.
OWNER = textwrap.dedent(
    """
    import sys, time
    from lodera.emulator import Emulator
    emulator = Emulator()
    print(emulator.root, emulator.pid, flush=True)
    time.sleep(60)
    """
)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGSEGV, signal.SIGTERM])
def test_the_emulator_ends_with_the_process_that_started_it(how: int) -> None:
    owner = subprocess.Popen(
        [sys.executable, "-c", OWNER], stdout=subprocess.PIPE, text=True, env=os.environ.copy()
    )
    try:
        assert owner.stdout is not None
        root, group = owner.stdout.readline().split()
        assert os.path.isdir(root) and _emulators_in(root)
        # Its own session: a Ctrl-C at the terminal goes to the owner's group only.
        assert os.getsid(int(group)) == int(group) != os.getsid(owner.pid)
        os.kill(owner.pid, how)
        owner.wait(timeout=10)
        assert _gone_within(2.0, root), _emulators_in(root)
    finally:
        owner.kill()
        owner.wait()


# A forked child exits normally, running the finalizers (the emulator's and
# its streams' among them); the parent then uses its emulator.
FORKED = textwrap.dedent(
    """
    import os, sys
    import lodera
    from lodera.emulator import Emulator
    emulator = Emulator()
    stream = lodera.open()
    stream.write(0x10, [7])
    child = os.fork()
    if child == 0:
        sys.exit(0)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert os.path.isdir(emulator.device_dir)
    assert stream.read(0x10, 1)[0] == 7
    with lodera.open() as other:
        other.write(0x11, [8])
    assert emulator.peek(0x10, 2).tolist() == [7, 8]
    stream.close()
    emulator.close()
    print("parent fine")
    """
)


def test_a_forked_child_that_exits_leaves_the_parent_emulator() -> None:
    done = subprocess.run(
        [sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0 and "parent fine" in done.stdout, done.stderr


# A program that carries on after Ctrl-C: the terminal's SIGINT goes to its
# whole process group, which the emulator is not in.
CARRIES_ON = textwrap.dedent(
    """
    import time
    import lodera
    from lodera.emulator import Emulator
    emulator = Emulator()
    with lodera.open() as stream:
        stream.write(0, [5])
        try:
            # Inside the try: the signal may come as soon as this is read.
            print("ready", flush=True)
            time.sleep(30)
        except KeyboardInterrupt:
            pass
        print(stream.read(0, 1)[0], flush=True)
    """
)


def test_ctrl_c_at_the_terminal_leaves_the_emulator_running() -> None:
    program = subprocess.Popen(
        [sys.executable, "-c", CARRIES_ON],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # a group of its own, as a terminal's job has
    )
    assert program.stdout is not None
    assert program.stdout.readline().strip() == "ready"
    os.killpg(program.pid, signal.SIGINT)
    out, err = program.communicate(timeout=30)
    assert program.returncode == 0 and out.strip() == "5", err


# Closing orders of three emulators; each step checks that the environment
# names the newest one still open, and the original once all are closed.
@pytest.mark.parametrize("order", [(0, 1, 2), (2, 1, 0), (0, 2, 1), (1, 0, 2)])
def test_any_closing_order_leaves_the_newest_live_emulator(order: tuple[int, ...]) -> None:
    names = ("TOVIK_DEVICE_DIR", "LODERA_RUNTIME_DIR", "XDG_RUNTIME_DIR")
    before = {name: os.environ.get(name) for name in names}
    emulators = [Emulator([dict(id=1000 * (i + 1))]) for i in range(3)]
    try:
        live = list(range(3))
        for index in order:
            emulators[index].close()
            live.remove(index)
            if live:
                newest = emulators[live[-1]]
                assert {n: os.environ[n] for n in names} == {
                    n: newest.environment[n] for n in names
                }
                assert [p.adapter_id for p in lodera.ports()] == [1000 * (live[-1] + 1)]
        assert {name: os.environ.get(name) for name in names} == before
    finally:
        for emulator in emulators:
            emulator.close()


def test_an_emulator_started_after_a_stream_says_it_is_not_seen(
    lodera_emulator: Emulator,
) -> None:
    with lodera.open():
        with pytest.warns(RuntimeWarning, match="unseen until every stream is closed"):
            late = Emulator([dict(id=2000)])
        late.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Emulator([dict(id=3000)]).close()


def test_a_dead_emulator_raises_emulator_error() -> None:
    emulator = Emulator()
    try:
        os.killpg(emulator.pid, signal.SIGKILL)
        time.sleep(0.1)
        with pytest.raises(EmulatorError):
            emulator.stats()
        with pytest.raises(EmulatorError):
            emulator.stats()
    finally:
        emulator.close()
    assert not os.path.exists(emulator.root) and "closed" in repr(emulator)


# A long read on a slow adapter, interrupted by SIGINT once it is under way.
INTERRUPTED = textwrap.dedent(
    """
    import sys
    import lodera
    with lodera.open() as stream:
        print("reading", flush=True)
        try:
            stream.read(0, 65536)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
    """
)


def test_ctrl_c_stops_a_long_read_between_exchanges(lodera_emulator: Emulator) -> None:
    lodera_emulator.stall(20)  # 130 exchanges: 2.6 s without the interrupt
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED],
        stdout=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "reading"
    # Opening the stream took exchanges of its own before "reading" was
    # printed: only one beyond those shows the child inside its read.
    opened = lodera_emulator.stats()["exchanges"]
    deadline = time.monotonic() + 30
    while lodera_emulator.stats()["exchanges"] <= opened and time.monotonic() < deadline:
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=30)
    assert child.returncode == 3 and "interrupted" in out
    lodera_emulator.stall(0)
    assert lodera_emulator.stats()["exchanges"] < 100
