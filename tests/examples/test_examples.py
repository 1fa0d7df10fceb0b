"""Every example in examples/ runs against tovik-emu and prints what its
comment promises; the C and C++ versions of one example print the same."""

from __future__ import annotations

import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

EXAMPLES = Path(os.environ["LODERA_EXAMPLES_DIR"])
EMULATOR = os.environ["LODERA_TOVIK_EMU"]


class Emulator:
    """tovik-emu in a private directory, with its control lines on stdin."""

    def __init__(self, root: Path, *specs: str) -> None:
        self.env = dict(os.environ)
        runtime = root / "runtime"
        runtime.mkdir(mode=0o700)
        self.env.update(
            TOVIK_DEVICE_DIR=str(root / "devices"),
            XDG_RUNTIME_DIR=str(runtime),
            LODERA_RUNTIME_DIR=str(runtime),
            LODERA_COMMON_DOCUMENTS=str(root),
        )
        self.process = None
        if not specs:  # no adapter: the library finds an empty directory
            (root / "devices").mkdir()
            return
        args = [EMULATOR, "--dir", str(root / "devices")]
        for spec in specs:
            args += ["--adapter", spec]
        self.process = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=self.env
        )
        assert self.process.stdout is not None
        assert self.process.stdout.readline().strip() == "ready"

    def control(self, line: str) -> str:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self) -> None:
        if self.process is None:
            return
        self.control("quit")
        self.process.wait(timeout=10)


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory() as directory:
        yield Path(directory)


@pytest.fixture
def emulator(root):
    emu = Emulator(root, "id=1000", "id=2000,fw=0x0109")
    yield emu
    emu.close()


def run(emu: Emulator, language: str, name: str, *args: str, status: int = 0) -> str:
    done = subprocess.run(
        [str(EXAMPLES / language / name), *args],
        capture_output=True,
        text=True,
        env=emu.env,
        timeout=60,
    )
    assert done.returncode == status, done.stdout + done.stderr
    return done.stdout


def test_first_host_reads_four_words(emulator):
    assert emulator.control("poke tovik00 0 0x1000 0x1234 0xABCD 0 0xFFFF") == "ok"
    assert run(emulator, "c", "first_host") == "1234 abcd 0000 ffff\n"


def test_first_host_reports_the_last_error(root):
    emu = Emulator(root)
    try:
        done = subprocess.run(
            [str(EXAMPLES / "c" / "first_host")], capture_output=True, text=True, env=emu.env, timeout=60
        )
        assert done.returncode == 1
        assert done.stderr.startswith("first_host: SPIFNS_ERR_NOT_FOUND: "), done.stderr
    finally:
        emu.close()


@pytest.mark.parametrize("language", ["c", "cpp"])
def test_list_ports(emulator, language):
    assert run(emulator, language, "list_ports") == (
        "port 0: tovik1000, firmware 0200\nport 1: tovik2000, firmware 0109\n"
    )


def test_list_ports_without_adapters(root):
    emu = Emulator(root)
    try:
        assert run(emu, "c", "list_ports") == "no adapter found\n"
        assert run(emu, "cpp", "list_ports") == "no adapter found\n"
    finally:
        emu.close()


def test_dump_writes_the_words_in_little_endian(root):
    image = root / "image.bin"
    words = [((i * 0x0101) ^ 0xA5A5) & 0xFFFF for i in range(300)]
    image.write_bytes(b"".join(w.to_bytes(2, "little") for w in words))
    emu = Emulator(root, f"id=1000,image={image}")
    try:
        out = root / "out.bin"
        assert run(emu, "c", "dump", "0", "0x10", "600", str(out)) == (
            f"dumped 600 words from 0x0010 into {out}\n"
        )
        data = out.read_bytes()
        assert data[: 2 * (300 - 0x10)] == image.read_bytes()[2 * 0x10 :]
        assert len(data) == 2 * 600
        # The whole memory, more than one entry may move.
        assert run(emu, "c", "dump", "0", "0", "0x10000", str(out)) == (
            f"dumped 65536 words from 0x0000 into {out}\n"
        )
        assert out.read_bytes()[: 2 * 300] == image.read_bytes()
        assert len(out.read_bytes()) == 2 * 65536
        # An address past the chip's space is the library's refusal.
        refused = run(emu, "c", "dump", "0", "0x10000", "1", str(out), status=1)
        assert refused == ""
    finally:
        emu.close()


@pytest.mark.parametrize("language", ["c", "cpp"])
def test_write_verify(emulator, root, language):
    image = root / "firmware.bin"
    image.write_bytes(bytes(range(256)) * 8)  # 1024 words, more than one piece
    assert run(emulator, language, "write_verify", "0", "0x4000", str(image)) == (
        "wrote 1024 words at 0x4000 and verified them\n"
    )
    assert emulator.control("peek tovik00 0 0x4000 2") == "0100 0302"
    assert emulator.control("peek tovik00 0 0x43FF 1") == "FFFE"


@pytest.mark.parametrize("language", ["c", "cpp"])
def test_batch(emulator, language):
    # 500 kHz is delay 12, whose clock is 1000000 / (126 * 12 + 434) kHz.
    assert run(emulator, language, "batch", "0") == (
        "clock 513.874615 kHz (delay 12)\n"
        "0x3000: 1111 2222 3333 4444\n"
        "0x3004: 5555 6666 7777 8888\n"
    )


@pytest.mark.parametrize("language", ["c", "cpp"])
def test_unplugged_adapter_is_reported_and_taken_back(emulator, language):
    program = subprocess.Popen(
        [str(EXAMPLES / language / "unplugged"), "0", "400", "25"],
        stdout=subprocess.PIPE,
        text=True,
        env=emulator.env,
    )
    lines: queue.Queue[str] = queue.Queue()
    threading.Thread(
        target=lambda: [lines.put(line.strip()) for line in program.stdout], daemon=True
    ).start()

    def wait_for(text: str) -> None:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if lines.get(timeout=1) == text:
                    return
            except queue.Empty:
                pass
        pytest.fail(f"no {text!r} from the example")

    try:
        wait_for("read 0x0000")
        assert emulator.control("unplug tovik00") == "ok"
        wait_for("adapter gone (SPIFNS_ERR_DRIVER_OPEN)")
        assert emulator.control("replug tovik00") == "ok"
        wait_for("adapter back")
        wait_for("read 0x0000")
    finally:
        program.kill()
        program.wait()


@pytest.mark.parametrize("language", ["c", "cpp"])
def test_unplugged_reports_a_missing_port(emulator, language):
    out = run(emulator, language, "unplugged", "7", "1", "0", status=2)
    assert out == "no adapter on port 7: SPIFNS_ERR_NOT_FOUND: Couldn't find device with id (7)\n"


def test_two_processes_share_one_adapter(emulator):
    assert run(emulator, "c", "two_processes", "0", "50") == (
        "process 0: all blocks verified\nprocess 1: all blocks verified\n"
    )
    stats = dict(kv.split("=") for kv in emulator.control("stats tovik00").split())
    assert int(stats["max_clients"]) >= 1


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider"]))
