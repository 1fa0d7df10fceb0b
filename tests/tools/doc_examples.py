#!/usr/bin/env python3
"""Runs every example of a Markdown document against the built programs.

An example is a fenced block with lines that begin with "$ ": each such line
is a command, and the lines up to the next command are what it prints, its
standard output and standard error merged in the order shown. Timings and
rates ("0.09 s", "697.6k words/s") may differ; everything else must match,
and a command must exit with 0 unless the next command is `echo $?`, which
prints its status.

Each block runs in a fresh directory with a fresh tovik-emu, set up by an
HTML comment just before the block:

    <!-- example
    adapters: id=1000 id=2000     (default id=1000; "none" for no adapter)
    control: poke tovik00 0 0x10 1 2 3    (a control line for tovik-emu)
    setup: printf 'ab' > odd.bin          (a shell line run first)
    -->

Commands may be `export NAME=VALUE` (for the block's later commands) and
`COMMAND &` (run in the background until the block ends; the lines shown
after it are the first lines of its standard output).

Usage: doc_examples.py DOCUMENT BIN_DIR...   (directories put first on PATH)
"""
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

TIMING = [
    (re.compile(r"\d+\.\d+ s\b"), "T s"),
    (re.compile(r"[\d.]+[kM]? words/s"), "R words/s"),
]
# Periodic progress lines, printed once a second: how many depends on speed.
PROGRESS = re.compile(r"^spitool: [\w -]+: \d+ of \d+ words \(\d+%\)")


def normalise(line):
    for pattern, text in TIMING:
        line = pattern.sub(text, line)
    return line


def parse_blocks(text):
    """Yields (line number, settings, lines) for each block with commands."""
    lines = text.split("\n")
    settings = {}
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!-- example"):
            settings = {"adapters": ["id=1000"], "control": [], "setup": []}
            i += 1
            while not lines[i].startswith("-->"):
                key, _, value = lines[i].partition(":")
                key, value = key.strip(), value.strip()
                if key == "adapters":
                    settings["adapters"] = [] if value == "none" else value.split()
                elif key in ("control", "setup"):
                    settings[key].append(value)
                else:
                    raise SystemExit(f"line {i + 1}: unknown example setting {key!r}")
                i += 1
        elif line.startswith("```"):
            start = i + 1
            i += 1
            while not lines[i].startswith("```"):
                i += 1
            body = lines[start:i]
            if any(l.startswith("$ ") for l in body):
                yield start, settings or {"adapters": ["id=1000"], "control": [], "setup": []}, body
            settings = {}
        elif line.strip():
            settings = {} if not line.startswith("<!--") else settings
        i += 1


def commands(body):
    """The block as (command, expected lines) pairs."""
    result = []
    for line in body:
        if line.startswith("$ "):
            result.append((line[2:], []))
        elif result:
            result[-1][1].append(line)
    return result


def read_lines(process, count, timeout=10):
    """The first `count` lines of a background process's standard output."""
    lines, buffer = [], b""
    deadline = time.monotonic() + timeout
    while len(lines) < count and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer and len(lines) < count:
                line, buffer = buffer.split(b"\n", 1)
                lines.append(line.decode())
    return lines


def merge_matches(expected, out, err):
    """Whether `expected` is an interleaving of the two streams' lines."""
    err = [l for l in err if not PROGRESS.match(l) or l in expected]
    o = e = 0
    for line in expected:
        want = normalise(line)
        if o < len(out) and normalise(out[o]) == want:
            o += 1
        elif e < len(err) and normalise(err[e]) == want:
            e += 1
        else:
            return False
    return o == len(out) and e == len(err)


def run_block(number, settings, body, bin_dirs):
    failures = []
    with tempfile.TemporaryDirectory(prefix="spitool-doc-") as root:
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join(bin_dirs + [env.get("PATH", "")])
        env["TOVIK_DEVICE_DIR"] = os.path.join(root, "devices")
        env["LODERA_RUNTIME_DIR"] = os.path.join(root, "runtime")
        env["XDG_RUNTIME_DIR"] = env["LODERA_RUNTIME_DIR"]
        env["LODERA_COMMON_DOCUMENTS"] = os.path.join(root, "documents")
        for name in ("runtime", "documents", "work", "devices"):
            os.makedirs(os.path.join(root, name), mode=0o700)
        work = os.path.join(root, "work")
        env["PWD"] = work
        background = []
        emulator = None
        try:
            if settings["adapters"]:
                args = ["tovik-emu", "--dir", env["TOVIK_DEVICE_DIR"]]
                for spec in settings["adapters"]:
                    args += ["--adapter", spec]
                emulator = subprocess.Popen(args, env=env, cwd=work, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE)
                background.append(emulator)
                if read_lines(emulator, 1) != ["ready"]:
                    return [f"block at line {number}: tovik-emu did not start"]
            for line in settings["control"]:
                emulator.stdin.write((line + "\n").encode())
                emulator.stdin.flush()
                answer = read_lines(emulator, 1)
                if answer != ["ok"]:
                    return [f"block at line {number}: control {line!r} answered {answer}"]
            for line in settings["setup"]:
                subprocess.run(["bash", "-c", line], env=env, cwd=work, check=True)

            status = 0
            steps = commands(body)
            for index, (command, expected) in enumerate(steps):
                following = steps[index + 1][0] if index + 1 < len(steps) else ""
                if command == "echo $?":
                    out, err = [str(status)], []
                elif command.startswith("export "):
                    name, _, value = command[len("export "):].partition("=")
                    env[name] = subprocess.run(["bash", "-c", f'printf %s "{value}"'], env=env,
                                               cwd=work, capture_output=True, text=True).stdout
                    out, err = [], []
                elif command.endswith("&"):
                    process = subprocess.Popen(["bash", "-c", "exec " + command[:-1]], env=env,
                                               cwd=work, stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE)
                    background.append(process)
                    out, err = read_lines(process, len(expected)), []
                else:
                    done = subprocess.run(["bash", "-c", command], env=env, cwd=work,
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=120)
                    status = done.returncode
                    out, err = done.stdout.splitlines(), done.stderr.splitlines()
                    if status != 0 and following != "echo $?":
                        failures.append(f"line {number}: `{command}` exited with {status}:\n"
                                        + "\n".join(out + err))
                        continue
                if not merge_matches(expected, out, err):
                    failures.append(
                        f"block at line {number}: `{command}` printed\n"
                        + "\n".join("  out| " + l for l in out)
                        + ("\n" if out else "")
                        + "\n".join("  err| " + l for l in err)
                        + "\n  instead of\n" + "\n".join("     | " + l for l in expected))
        finally:
            for process in background:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    return failures


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    document, bin_dirs = sys.argv[1], [os.path.abspath(d) for d in sys.argv[2:]]
    with open(document, encoding="utf-8") as f:
        blocks = list(parse_blocks(f.read()))
    failures = []
    for number, settings, body in blocks:
        failures += run_block(number, settings, body, bin_dirs)
    examples = sum(len(commands(body)) for _, _, body in blocks)
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"doc_examples: {examples} commands, {len(failures)} not as shown")
    return 1 if failures or examples == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
