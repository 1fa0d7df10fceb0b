"""The project's emulated adapter, ``tovik-emu``, driven from Python.

An :class:`Emulator` runs ``tovik-emu`` with one or more adapters in a private
directory and points this process's discovery at it (``TOVIK_DEVICE_DIR``),
with a private runtime namespace for the adapter locks and shared caches
(``LODERA_RUNTIME_DIR``; ``XDG_RUNTIME_DIR`` points there too, so that the
programs a test starts keep their per-session files inside it) and an empty
common documents folder, so that neither the machine's adapters nor its
mapping file are seen. The library reads these when its first stream opens,
so an emulator is started before the streams that should find it. The control
lines of ``tovik-emu`` are methods.

The emulator lives no longer than the process that started it: it runs in its
own session (a Ctrl-C at the terminal does not reach it) and ends, its
directory removed, when that process ends however it ends, since it follows
the pipe on its standard input. Only the process that started it stops it: a
forked child that exits leaves it running.
"""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import weakref
from array import array
from pathlib import Path
from typing import Any, Iterable, Mapping, NamedTuple, Optional, Sequence, Union

__all__ = ["Emulator", "EmulatorError", "Exchange", "find_program", "use_environment"]

_PACKAGE_DIR = Path(__file__).resolve().parent

# Runs tovik-emu ("$@") and removes the emulator's directory ($0) once it has
# ended, also when the process that started it died without a word: the
# emulator then ends at the end of its standard input.
_REAPER = '"$@"; status=$?; rm -rf -- "$0"; exit $status'

AdapterRef = Union[int, str, None]


class EmulatorError(RuntimeError):
    """tovik-emu did not start, did not answer, or answered a control line with an error."""


class Exchange(NamedTuple):
    """One request to an adapter and its reply, as the emulator logged them;
    ``reply`` is None when the emulator dropped the connection instead."""

    adapter: str
    request: bytes
    reply: Optional[bytes]


def _generated_program(module: str) -> str | None:
    try:
        found = __import__(f"lodera.{module}", fromlist=["EMULATOR"])
    except ImportError:
        return None
    path = getattr(found, "EMULATOR", None)
    return os.path.normpath(os.path.join(_PACKAGE_DIR, path)) if path else None


def find_program() -> str:
    """tovik-emu: $LODERA_TOVIK_EMU, the installed one, the build tree's, then $PATH."""
    candidates = [
        os.environ.get("LODERA_TOVIK_EMU"),
        _generated_program("_installed"),
        _generated_program("_build_tree"),
    ]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    found = shutil.which("tovik-emu")
    if found:
        return found
    raise EmulatorError("tovik-emu not found; set LODERA_TOVIK_EMU to its path")


def _adapter_text(settings: Mapping[str, Any], name: str, image: str | None) -> str:
    unknown = set(settings) - {"id", "fw", "name", "image"}
    if unknown:
        raise ValueError(f"unknown adapter settings {sorted(unknown)}; use id, fw, name, image")
    if "id" not in settings:
        raise ValueError("every adapter needs an id")
    parts = [f"id={int(settings['id'])}"]
    if "fw" in settings:
        parts.append(f"fw={int(settings['fw']):#x}")
    parts.append(f"name={name}")
    if image:
        parts.append(f"image={image}")
    text = ",".join(parts)
    if any(c in text for c in " \n"):
        raise ValueError(f"adapter settings may hold no blanks: {text!r}")
    return text


def _write_image(path: Path, words: Any) -> None:
    data = array("H", words)
    if sys.byteorder != "little":
        data.byteswap()
    path.write_bytes(data.tobytes())


class _Environment:
    """The variables of the emulators that point this process at them, as a
    stack: each entry keeps the values it replaced, and an entry that leaves
    hands them to the one above it, so that any order of closing ends with
    the newest live emulator's values, or the original ones."""

    entries: list["_Environment"] = []

    def __init__(self, values: Mapping[str, str]) -> None:
        self.saved = {name: os.environ.get(name) for name in values}
        os.environ.update(values)
        self.entries.append(self)

    def restore(self) -> None:
        entries = self.entries
        if self not in entries:
            return
        index = entries.index(self)
        entries.pop(index)
        if index < len(entries):
            # What this entry replaced is what the one above must give back.
            entries[index].saved.update(self.saved)
            return
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _stop(
    process: subprocess.Popen[bytes], root: str, owner: int, environment: list[_Environment]
) -> None:
    """Ends tovik-emu, gives back the environment and removes the private
    directory; in a forked child only lets go of its copies of the pipes."""
    if os.getpid() != owner:
        for pipe in (process.stdin, process.stdout):
            if pipe is not None:
                pipe.close()
        return
    if process.poll() is None:
        try:
            assert process.stdin is not None
            process.stdin.write(b"quit\n")
            process.stdin.flush()
            process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            _signal_group(process, signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                _signal_group(process, signal.SIGKILL)
                process.wait()
    for pipe in (process.stdin, process.stdout):
        if pipe is not None:
            pipe.close()
    while environment:
        environment.pop().restore()
    shutil.rmtree(root, ignore_errors=True)


def _signal_group(process: subprocess.Popen[bytes], number: int) -> None:
    # The emulator and the shell that removes its directory are the group.
    try:
        os.killpg(process.pid, number)
    except OSError:
        pass


def _streams_open() -> int:
    """The streams open in this process, without loading the library for the question."""
    from . import _library

    if _library._lib is None:
        return 0
    return int(_library._lib.spifns_count_streams())


def use_environment(environment: Mapping[str, str]) -> None:
    """Points this process's discovery at the emulator whose
    :attr:`Emulator.environment` this is: the initializer of
    :attr:`Emulator.worker_options`, for process pools. It must run before
    the process's first stream opens, when the library looks for adapters."""
    os.environ.update(environment)


class Emulator:
    """``tovik-emu`` serving `adapters` (dicts of ``id``, ``fw``, ``name``,
    ``image``; default one adapter of id 1000 with firmware 0x0200).

    ``image`` is a file of little-endian words or the words themselves, loaded
    into chip 0. Adapters are named ``tovik00``, ``tovik01``... unless named;
    methods that act on one adapter take its index or name and default to the
    first. With `log` (the default) every exchange is logged for
    :meth:`exchanges`; benchmarks switch it off. With `environment` (the
    default) this process's discovery points at the emulator until :meth:`close`.
    """

    def __init__(
        self,
        adapters: Sequence[Mapping[str, Any]] | None = None,
        *,
        program: str | None = None,
        faults: str | None = None,
        log: bool = True,
        environment: bool = True,
        timeout: float = 10.0,
    ) -> None:
        if adapters is None:
            adapters = [dict(id=1000, fw=0x0200)]
        if not adapters:
            raise ValueError("an emulator needs at least one adapter")
        self.timeout = timeout
        self.logging = log
        self._lock = threading.Lock()
        self._buffer = b""
        self.root = tempfile.mkdtemp(prefix="lodera-emulator-")
        root = Path(self.root)
        try:
            self.device_dir = str(root / "devices")
            self.runtime_dir = str(root / "runtime")
            self.documents_dir = str(root / "documents")
            self.log_path = str(root / "exchanges.log")
            os.mkdir(self.runtime_dir, 0o700)
            os.mkdir(self.documents_dir)
            self.names: list[str] = []
            args = [program or find_program(), "--dir", self.device_dir, "--exit-with-stdin"]
            if log:
                Path(self.log_path).touch()
                args += ["--log", self.log_path]
            for index, settings in enumerate(adapters):
                name = str(settings.get("name") or f"tovik{index:02d}")
                image = settings.get("image")
                image_path = None
                if image is not None:
                    if isinstance(image, (str, os.PathLike)):
                        image_path = os.fspath(image)
                    else:
                        image_path = str(root / f"{name}.image")
                        _write_image(Path(image_path), image)
                args += ["--adapter", _adapter_text(settings, name, image_path)]
                self.names.append(name)
            if faults is not None:
                args += ["--faults", faults]
            with open(root / "tovik-emu.err", "wb") as errors:
                self._process = subprocess.Popen(
                    ["/bin/sh", "-c", _REAPER, self.root, *args],
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    stderr=errors,
                    bufsize=0,
                    close_fds=True,
                    start_new_session=True,
                )
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        self._environment: list[_Environment] = []
        self._finalizer = weakref.finalize(
            self, _stop, self._process, self.root, os.getpid(), self._environment
        )
        try:
            line = self._read_line(timeout)
            if line != "ready":
                raise EmulatorError(f"tovik-emu did not get ready: {line or self._errors()}")
        except BaseException:
            self.close()
            raise
        if environment:
            open_streams = _streams_open()
            if open_streams:
                warnings.warn(
                    f"{open_streams} stream(s) of this process are open: the library found"
                    " its adapters when the first of them opened, so this emulator stays"
                    " unseen until every stream is closed; start it before opening streams",
                    RuntimeWarning,
                    stacklevel=2,
                )
            self._environment.append(_Environment(self.environment))

    # -- the process -------------------------------------------------------------

    def _errors(self) -> str:
        try:
            return (Path(self.root) / "tovik-emu.err").read_text(errors="replace").strip()
        except OSError:
            return ""

    def _read_line(self, timeout: float) -> str:
        stdout = self._process.stdout
        assert stdout is not None
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise EmulatorError(f"tovik-emu gave no answer within {timeout} s")
            ready, _, _ = select.select([stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(stdout.fileno(), 1 << 20)
            if not chunk:
                raise EmulatorError(f"tovik-emu ended: {self._errors()}")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("utf-8", "replace")

    @property
    def environment(self) -> dict[str, str]:
        """The variables that point the library at this emulator, for child processes."""
        return {
            "TOVIK_DEVICE_DIR": self.device_dir,
            "LODERA_RUNTIME_DIR": self.runtime_dir,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "LODERA_COMMON_DOCUMENTS": self.documents_dir,
        }

    @property
    def worker_options(self) -> dict[str, Any]:
        """Arguments for a process pool whose workers should find this
        emulator, whatever the start method::

            ctx.Pool(4, **emulator.worker_options)
            ProcessPoolExecutor(4, mp_context=ctx, **emulator.worker_options)

        Workers started by fork or spawn inherit the environment anyway, but
        forkserver's workers are forked from a server that keeps the
        environment it was started with: under a later emulator they would
        look for the first one. The initializer gives each worker this
        emulator's variables before its first stream."""
        return {"initializer": use_environment, "initargs": (self.environment,)}

    @property
    def pid(self) -> int:
        """The process group of the emulator (tovik-emu and the shell that
        removes its directory after it)."""
        return self._process.pid

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        """Stops tovik-emu, restores the environment and removes the directory."""
        self._finalizer()

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *_exc: Any) -> None:
        self.close()

    def control(self, line: str) -> str:
        """Sends one control line and returns the answer; an "error: ..."
        answer raises EmulatorError."""
        if "\n" in line:
            raise ValueError("a control line holds no line break")
        stdin = self._process.stdin
        if stdin is None or stdin.closed:
            raise EmulatorError("the emulator is closed")
        with self._lock:
            try:
                stdin.write(line.encode() + b"\n")
                stdin.flush()
            except OSError as error:
                raise EmulatorError(f"tovik-emu ended: {error}; {self._errors()}") from None
            answer = self._read_line(self.timeout)
        if answer.startswith("error:"):
            raise EmulatorError(f"{line.split(' ')[0]}: {answer[6:].strip()}")
        return answer

    # -- control lines -------------------------------------------------------------

    def name(self, adapter: AdapterRef = None) -> str:
        """An adapter's name, from its index or name (None: the first)."""
        if adapter is None:
            return self.names[0]
        if isinstance(adapter, int):
            return self.names[adapter]
        if adapter not in self.names:
            raise ValueError(f"no adapter named {adapter!r}")
        return adapter

    def socket_path(self, adapter: AdapterRef = None) -> str:
        """Where an adapter's device is: the socket in the emulator's device
        directory that the library's driver layer connects to."""
        return os.path.join(self.device_dir, self.name(adapter))

    def unplug(self, adapter: AdapterRef = None) -> None:
        """Takes an adapter away as if unplugged: its device can no longer be
        opened (515), until :meth:`replug`. Its memory is kept."""
        self.control(f"unplug {self.name(adapter)}")

    def replug(self, adapter: AdapterRef = None) -> None:
        """Plugs an unplugged adapter back in, with the memory it had."""
        self.control(f"replug {self.name(adapter)}")

    def xap(self, stopped: bool, device: int = 0, adapter: AdapterRef = None) -> None:
        """Stops or runs the XAP processor of chip `device`."""
        state = "stopped" if stopped else "running"
        self.control(f"xap {self.name(adapter)} {int(device)} {state}")

    def fail_read(self, address: int | None, adapter: AdapterRef = None) -> None:
        """Reads covering `address` answer with a failed status (None ends it)."""
        target = "off" if address is None else str(int(address))
        self.control(f"fail-read {self.name(adapter)} {target}")

    def stall(self, milliseconds: int, adapter: AdapterRef = None) -> None:
        """Delays every reply by `milliseconds` (0 ends it)."""
        self.control(f"stall {self.name(adapter)} {int(milliseconds)}")

    def bad_echo(self, on: bool, adapter: AdapterRef = None) -> None:
        """The processor-state query answers with a wrong code while on."""
        self.control(f"bad-echo {self.name(adapter)} {'on' if on else 'off'}")

    def io_error(self, errno_value: int, adapter: AdapterRef = None) -> None:
        """The driver fails every request with that system error (0 ends it)."""
        self.control(f"io-error {self.name(adapter)} {int(errno_value)}")

    def peek(self, address: int, count: int, device: int = 0, adapter: AdapterRef = None) -> array[int]:
        """`count` words of chip `device`'s memory, read behind the library's back."""
        answer = self.control(f"peek {self.name(adapter)} {int(device)} {int(address)} {int(count)}")
        return array("H", (int(word, 16) for word in answer.split()))

    def poke(
        self, address: int, words: Iterable[int], device: int = 0, adapter: AdapterRef = None
    ) -> None:
        """Writes words into chip `device`'s memory behind the library's back."""
        text = " ".join(str(int(word)) for word in words)
        self.control(f"poke {self.name(adapter)} {int(device)} {int(address)} {text}")

    @staticmethod
    def _pairs(answer: str) -> dict[str, str]:
        return dict(item.split("=", 1) for item in answer.split() if "=" in item)

    def stats(self, adapter: AdapterRef = None) -> dict[str, int]:
        """exchanges, connections, refused, max_clients and failed."""
        answer = self.control(f"stats {self.name(adapter)}")
        return {key: int(value) for key, value in self._pairs(answer).items()}

    def state(self, adapter: AdapterRef = None) -> dict[str, str]:
        """The adapter's settings: id, fw, delay, mode, spimul, read_bits, ..."""
        return self._pairs(self.control(f"state {self.name(adapter)}"))

    def faults(self, adapter: AdapterRef = None) -> dict[str, int]:
        """How many faults of each kind the adapter injected."""
        answer = self.control(f"faults {self.name(adapter)}")
        return {key: int(value) for key, value in self._pairs(answer).items()}

    def set_faults(self, setting: str, adapter: AdapterRef = None) -> None:
        """Seeded faults: "SEED:RATE", "off", "pause" or "resume"."""
        self.control(f"faults {self.name(adapter)} {setting}")

    # -- the exchange log ----------------------------------------------------------

    def _need_log(self) -> None:
        if not self.logging:
            raise EmulatorError("this emulator was started with log=False")

    def _sync_log(self) -> None:
        # tovik-emu writes an exchange's lines shortly after its reply; the
        # answer to a control line comes only once every exchange answered
        # before it is in the file.
        self.control(f"stats {self.names[0]}")

    def log_lines(self) -> list[str]:
        """Every line of the exchange log so far: "NAME > bytes" and "NAME < bytes"."""
        self._need_log()
        self._sync_log()
        return Path(self.log_path).read_text().splitlines()

    def clear_log(self) -> None:
        """Forgets the exchanges so far (the emulator appends to the file)."""
        self._need_log()
        self._sync_log()
        os.truncate(self.log_path, 0)

    def exchanges(self, adapter: AdapterRef = None) -> list[Exchange]:
        """The logged exchanges of one adapter (all adapters with adapter=None
        when there are several), each request paired with its reply."""
        wanted = None if adapter is None and len(self.names) > 1 else self.name(adapter)
        result: list[Exchange] = []
        for line in self.log_lines():
            name, _, rest = line.partition(" ")
            direction, _, hex_bytes = rest.partition(" ")
            if wanted is not None and name != wanted:
                continue
            data = bytes.fromhex(hex_bytes)
            if direction == ">":
                result.append(Exchange(name, data, None))
            elif direction == "<" and result and result[-1].adapter == name:
                result[-1] = result[-1]._replace(reply=data)
        return result

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"in {self.device_dir}"
        return f"<Emulator {', '.join(self.names)} {state}>"
