"""LODERA_CAPTURE end to end. One scripted spitool session (a write, a read,
a failing read, a sequence with a set-variable piece, HVCMD) is recorded
against tovik-emu once; tshark with our dissector, `spitool capture` and
`tovik-emu --replay` all read that one file."""

from __future__ import annotations

import json
import os
import re
import resource
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

SPITOOL = os.environ["LODERA_SPITOOL"]
EMULATOR = os.environ["LODERA_TOVIK_EMU"]
DISSECTOR = os.environ["LODERA_DISSECTOR"]

# (spitool arguments, script on standard input, control line for the
# emulator before the command). The run script sets the write command bits
# inside one sequence, so that its batch carries a set-variable piece.
SESSION = [
    (["write", "0x100", "0x1234", "0xABCD"], None, None),
    (["read", "0x100", "2"], None, None),
    (["read", "0x200", "4"], None, "fail-read tovik00 0x200"),
    (["run", "-"], "set SPICMDWRITEBITS=0x12\nwrite 0x300 0x5555\n", None),
    (["hvcmd", "init", "1", "2"], None, None),
    (["hvcmd", "send", "0x1111", "0x2222"], None, None),
]


def environment(root: Path, devices: Path) -> dict:
    runtime = root / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("LODERA_CAPTURE", "OSTRANE_TRACE")}
    env.update(
        TOVIK_DEVICE_DIR=str(devices),
        XDG_RUNTIME_DIR=str(runtime),
        LODERA_RUNTIME_DIR=str(runtime),
        LODERA_COMMON_DOCUMENTS=str(root),
    )
    return env


class Emulator:
    """tovik-emu with its control lines on standard input."""

    def __init__(self, devices: Path, *args: str) -> None:
        self.process = subprocess.Popen(
            [EMULATOR, "--dir", str(devices), "--exit-with-stdin", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        assert self.process.stdout.readline().strip() == "ready"

    def control(self, line: str) -> str:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self) -> str:
        """Ends the emulator; its standard error."""
        self.control("quit")
        _, err = self.process.communicate(timeout=10)
        return err


def spitool(env: dict, args: list, stdin: str | None = None, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([SPITOOL, *args], input=stdin or "", capture_output=True, text=True,
                          env=env, timeout=60, **kw)


def run_session(env: dict, emulator: Emulator | None, session=SESSION) -> list:
    outputs = []
    for args, stdin, control in session:
        if control and emulator:
            assert emulator.control(control) == "ok"
        done = spitool(env, args, stdin)
        outputs.append((args, done.returncode, done.stdout, done.stderr))
    return outputs


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    root = tmp_path_factory.mktemp("recorded")
    devices = root / "devices"
    capture = root / "session.pcapng"
    emulator = Emulator(devices, "--adapter", "id=1000")
    env = environment(root, devices)
    env["LODERA_CAPTURE"] = str(capture)
    try:
        outputs = run_session(env, emulator)
    finally:
        emulator.close()
    # The session is what the tests below expect: the failing read fails.
    assert [rc for _, rc, _, _ in outputs] == [0, 0, 1, 0, 0, 0], outputs
    return capture, outputs


def show(capture: Path, *extra: str) -> subprocess.CompletedProcess:
    return subprocess.run([SPITOOL, *extra, "capture", "show", str(capture)], capture_output=True,
                          text=True, timeout=60)


def shown_pieces(capture: Path) -> list:
    done = show(capture, "--json")
    assert done.returncode == 0, done.stderr
    return [(exchange, piece) for exchange in json.loads(done.stdout)["exchanges"]
            for piece in exchange["pieces"]]


def test_capture_show_decodes_every_piece_of_the_session(recorded):
    capture, _ = recorded
    done = show(capture)
    assert done.returncode == 0 and done.stderr == ""
    lines = done.stdout.splitlines()
    expected = [
        r"Adapter id -> id 1000 \(0x000003E8\)$",
        r"port 0 .*/tovik00: Set write command bits 0x0000$",
        r"Write memory 0x0100, 2 words: 1234 ABCD$",
        r"Read memory 0x0100, 2 words -> ok: 1234 ABCD$",
        r"Read memory 0x0200, 4 words -> failed \(status 0x0101\): 0000 0000 0000 0000$",
        r"Set write command bits 0x0012$",
        r"Write memory 0x0300, 1 word: 5555$",
        r"HVCMD init 0x0001 0x0002$",
        r"HVCMD 2 words: 1111 2222 -> ok: EEEE DDDD$",
    ]
    at = 0
    for pattern in expected:  # in this order
        while at < len(lines) and not re.search(pattern, lines[at]):
            at += 1
        assert at < len(lines), f"no line matches {pattern!r} in order:\n{done.stdout}"
    # Every line names its exchange, process, thread, port and device.
    for line in lines:
        assert re.match(r"\d+\.\d+ \d+\.\d{6} pid \d+ tid \d+ port (-|\d+) \S+/tovik00: ", line), line

    pieces = shown_pieces(capture)
    assert len(pieces) == len(lines)
    failed = [p for _, p in pieces if p.get("failed")]
    assert [(p["piece"], p["address"], p["answer"]) for p in failed] == [
        ("read", 0x200, "failed (status 0x0101)")]
    hvcmd = [p for _, p in pieces if p["piece"] == "hvcmd"]
    assert hvcmd[0]["sent"] == [0x1111, 0x2222] and hvcmd[0]["received"] == [0xEEEE, 0xDDDD]


def test_capture_stats_counts_per_process(recorded):
    capture, _ = recorded
    done = subprocess.run([SPITOOL, "--json", "capture", "stats", str(capture)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    stats = json.loads(done.stdout)
    exchanges = json.loads(show(capture, "--json").stdout)["exchanges"]
    assert len(stats["processes"]) == len(SESSION)  # one spitool process per command
    assert stats["total"]["exchanges"] == len(exchanges)
    assert stats["total"]["failed"] == 1
    # The same busy time, but for each exchange's rounding to microseconds.
    busy = sum(e["duration_us"] for e in exchanges)
    assert busy > 0 and abs(stats["total"]["busy_us"] - busy) <= len(exchanges)
    # Words out: 2 + 1 written, 2 HVCMD words; in: the two writes' read-backs
    # (2 and 1), the read of 2, the failed read's 4 (its record holds them),
    # 2 HVCMD words.
    assert stats["total"]["words_written"] == 2 + 1 + 2
    assert stats["total"]["words_read"] == 2 + 1 + 2 + 4 + 2
    text = subprocess.run([SPITOOL, "capture", "stats", str(capture)], capture_output=True,
                          text=True, timeout=60).stdout.splitlines()
    assert text[0].split()[:3] == ["pid", "exchanges", "failed"]
    assert text[-1].split()[:3] == ["total", str(len(exchanges)), "1"]


def tshark_frames(capture: Path) -> list:
    """The Lodera tree of every frame as tshark -V prints it: (direction,
    piece labels, all lines)."""
    env = dict(os.environ)
    # tshark as root runs Lua scripts given with -X; HOME keeps it from
    # writing its profile into the tester's home.
    env["HOME"] = str(capture.parent)
    done = subprocess.run(["tshark", "-X", f"lua_script:{DISSECTOR}", "-r", str(capture), "-V"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Lua Error" not in done.stdout and "Lua Error" not in done.stderr, done.stdout
    frames = []
    for block in done.stdout.split("\nFrame ")[0:]:
        if "Lodera adapter exchange" not in block:
            continue
        tree = block.split("Lodera adapter exchange", 1)[1].splitlines()
        direction = next(l.split(": ", 1)[1] for l in tree if l.startswith("    Direction: "))
        labels = [l.strip() for l in tree if re.match(r"^ {4}[^ \[]", l) and ": " not in l]
        frames.append((direction, labels, tree))
    return frames


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is not installed")
def test_tshark_with_the_dissector_names_each_piece_as_capture_show_does(recorded):
    capture, _ = recorded
    frames = tshark_frames(capture)
    pieces = shown_pieces(capture)
    requests = [f for f in frames if f[0].startswith("Request")]
    replies = [f for f in frames if f[0].startswith("Reply")]
    exchanges = json.loads(show(capture, "--json").stdout)["exchanges"]
    assert len(requests) == len(replies) == len(exchanges)
    # The request pieces, in order, are the pieces capture show lists.
    assert [label for _, labels, _ in requests for label in labels] == \
        [p["summary"] for _, p in pieces]
    # Every reply names its request; the failed read is flagged.
    assert all(any(l.strip().startswith("[Request in: ") for l in tree) for _, _, tree in replies)
    flagged = [tree for _, _, tree in replies if any("Failed: True" in l for l in tree)]
    assert len(flagged) == 1
    text = "\n".join(flagged[0])
    assert "Read memory 0x0200, 4 words" in text and "Status: Read memory failed (0x0101)" in text
    assert "Expert Info (Warning/Response): failed (status 0x0101)" in text
    # The fields of the set-variable and HVCMD pieces are named.
    everything = "\n".join(l for _, _, tree in frames for l in tree)
    for field in ("Which bits: write command bits (0x0001)", "Command bits: 0x0012",
                  "Word address: 0x0300", "First value: 0x0001", "Second value: 0x0002",
                  "Word: 0xeeee", "Send length: ", "Reply length: ", "Process id: ",
                  "Thread id: ", "Port (-1: no stream): -1", "Device path: "):
        assert field in everything, field


def test_replaying_the_capture_gives_the_same_session(recorded, tmp_path):
    capture, outputs = recorded
    devices = tmp_path / "devices"
    emulator = Emulator(devices, "--replay", str(capture))
    try:
        replayed = run_session(environment(tmp_path, devices), None)
    finally:
        err = emulator.close()
    assert replayed == outputs
    assert re.fullmatch(r"tovik-emu: tovik00 replay: served=\d+ differed=0 left=0\n", err), err


def test_a_changed_request_is_reported_with_its_byte_offset(recorded, tmp_path):
    capture, _ = recorded
    devices = tmp_path / "devices"
    emulator = Emulator(devices, "--replay", str(capture))
    try:
        # The first write sends 0x1235 where the session sent 0x1234.
        done = spitool(environment(tmp_path, devices), ["write", "0x100", "0x1235", "0xABCD"])
    finally:
        err = emulator.close()
    assert done.returncode == 1 and "Driver IO failed" in done.stderr
    # Request 4 (after the id, the version and SPIMUL) is the batch: the write
    # command bits (bytes 5-10), the filler, the write's head (13-18) and its
    # words from byte 19: the low byte of the first word is byte 20.
    assert ("tovik-emu: tovik00: request 4 differs from the capture at byte 20 "
            "(0x35 where the capture has 0x34)\n") in err


def test_two_processes_capture_into_one_file(tmp_path):
    devices = tmp_path / "devices"
    capture = tmp_path / "both.pcapng"
    emulator = Emulator(devices, "--adapter", "id=1000")
    env = environment(tmp_path, devices)
    env["LODERA_CAPTURE"] = str(capture)
    script = "".join(f"read 0x{a:04X} 16\n" for a in range(0, 0x1000, 0x40))
    results = []
    threads = [threading.Thread(target=lambda: results.append(spitool(env, ["run", "-"], script)))
               for _ in range(2)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        emulator.close()
    assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
    # One section per process.
    sections = re.findall(rb"\x0a\x0d\x0d\x0a....\x4d\x3c\x2b\x1a", capture.read_bytes(), re.S)
    assert len(sections) == 2
    done = show(capture, "--json")
    assert done.returncode == 0 and done.stderr == "", done.stderr  # no cut or broken block
    exchanges = json.loads(done.stdout)["exchanges"]
    pids = {e["pid"] for e in exchanges}
    assert len(pids) == 2
    # Every request has its reply; each process did its 64 reads and its
    # discovery and selection.
    assert all(e["result"] == "completed" for e in exchanges)
    for pid in pids:
        reads = [p for e in exchanges if e["pid"] == pid for p in e["pieces"] if p["piece"] == "read"]
        assert len(reads) == 64 and all(p["answer"] == "ok" for p in reads)
    # The file is in the order the exchanges ended; the text's seconds count
    # from the one that started first, so none is negative.
    seconds = [float(line.split()[1]) for line in show(capture).stdout.splitlines()]
    assert min(seconds) == 0 and max(seconds) < 60


def limit_file_size(size: int):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


@pytest.mark.parametrize("case", ["missing folder", "not a capture", "file-size limit"])
def test_a_capture_that_cannot_be_written_turns_off_and_fails_nothing(tmp_path, case):
    devices = tmp_path / "devices"
    emulator = Emulator(devices, "--adapter", "id=1000")
    env = environment(tmp_path, devices)
    capture = tmp_path / "capture.pcapng"
    limit = None
    if case == "missing folder":
        capture = tmp_path / "missing" / "capture.pcapng"
        expected = (rf"lodera: cannot capture to {re.escape(str(capture))} "
                    r"\(No such file or directory\); capture stays off")
    elif case == "not a capture":
        capture.write_text("a text of someone else's\n")
        expected = (rf"lodera: {re.escape(str(capture))} does not hold a capture; capture stays "
                    r"off \(remove it or name another file\)")
    else:
        # Room for the section and the first exchanges only.
        limit = limit_file_size(1024)
        expected = (rf"lodera: cannot write to {re.escape(str(capture))} "
                    r"\(the process's file-size limit\); capture stops")
    env["LODERA_CAPTURE"] = str(capture)
    try:
        done = spitool(env, ["read", "0x100", "600"], preexec_fn=limit)
    finally:
        emulator.close()
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == 600 // 8
    assert re.fullmatch(expected + "\n", done.stderr), done.stderr
    if case == "not a capture":
        assert capture.read_text() == "a text of someone else's\n"
    if case == "file-size limit":
        # What went in is whole: the exchanges before the limit.
        kept = show(capture)
        assert kept.returncode == 0 and kept.stderr == "", kept.stderr
        assert 0 < len(kept.stdout.splitlines()) < 5
        assert capture.stat().st_size <= 1024


@pytest.mark.parametrize("name", ["a folder", "an endless device"])
def test_readers_refuse_what_is_no_capture_file_without_reading_it_all(tmp_path, name):
    # Read before anything else, a folder threw out of the reader and an
    # endless device was read until memory ran out (here, under a limit: the
    # address space's, or AddressSanitizer's largest allocation, since it
    # cannot start under the first).
    path = tmp_path if name == "a folder" else Path("/dev/zero")
    sanitized = b"__asan_init" in Path(SPITOOL).read_bytes()
    limit = None if sanitized else (
        lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30)))
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=1024"
    for command, status in (([SPITOOL, "capture", "stats", str(path)], 1),
                            ([EMULATOR, "--dir", str(tmp_path / "devices"), "--replay", str(path)],
                             2)):
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env,
                              stdin=subprocess.DEVNULL, preexec_fn=limit)
        assert done.returncode == status, done.stderr
        assert str(path) in done.stderr and "terminate" not in done.stderr, done.stderr
