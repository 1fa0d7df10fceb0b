"""Loading liblodera and declaring its exports.

Every export of the library is declared here once, with the argument and
result types of the C header, so that ctypes converts and checks arguments the
same way for every caller. Nothing above this module touches a function
pointer without going through :data:`lib`.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Any, Callable, Iterator

from . import _interface

__all__ = [
    "SpiAction",
    "SpiVarInfo",
    "DEBUG_CALLBACK",
    "LEGACY_DEBUG_CALLBACK",
    "ENUMERATE_PORTS_CALLBACK",
    "ACTION_READ",
    "ACTION_WRITE",
    "ACTION_SETVAR",
    "XAP_FAILED",
    "XAP_RUNNING",
    "XAP_STOPPED",
    "NO_STREAM",
    "EXPORTS",
    "lib",
    "library_path",
    "load",
    "LibraryNotFoundError",
]

_PACKAGE_DIR = Path(__file__).resolve().parent

if sys.platform == "win32":
    _LIBRARY_NAMES = ("lodera.dll",)
    _SYSTEM_NAMES = ("lodera.dll",)
else:
    _LIBRARY_NAMES = ("liblodera.so", "liblodera.so.2")
    _SYSTEM_NAMES = ("liblodera.so.2", "liblodera.so")

# Kinds of sequence entry and the processor-state answers of the header.
ACTION_READ = 0
ACTION_WRITE = 1
ACTION_SETVAR = 2
XAP_FAILED = -1
XAP_RUNNING = 0
XAP_STOPPED = 1

# The handle value the library writes on a failed stream creation; it names
# no stream, so every call with it is answered "Invalid stream".
NO_STREAM = _interface.SPIFNS_NO_STREAM


class _Where(ctypes.Union):
    _fields_ = [("address", ctypes.c_uint32), ("name", ctypes.c_char_p)]


class _What(ctypes.Union):
    _fields_ = [("length", ctypes.c_uint32), ("value", ctypes.c_char_p)]


class SpiAction(ctypes.Structure):
    """One entry of a sequence, laid out as the platform's C compiler lays it
    out: 16 bytes on a 32-bit host, wider where pointers are."""

    _anonymous_ = ("_where", "_what")
    _fields_ = [
        ("type", ctypes.c_int32),
        ("_where", _Where),
        ("_what", _What),
        ("data", ctypes.POINTER(ctypes.c_ushort)),
    ]


class SpiVarInfo(ctypes.Structure):
    """One row of the library's variable table, read in place."""

    _fields_ = [
        ("varname", ctypes.c_char_p),
        ("vardefault", ctypes.c_char_p),
        ("varflags", ctypes.c_int32),
    ]


# Every callback uses the C calling convention, on Windows too.
DEBUG_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
LEGACY_DEBUG_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)
ENUMERATE_PORTS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)

_int = ctypes.c_int
_ushort = ctypes.c_ushort
_text = ctypes.c_char_p
_void = None
_actions = ctypes.POINTER(SpiAction)
_words = ctypes.POINTER(ctypes.c_ushort)

# name -> (result type, argument types), in the order of the header.
EXPORTS: dict[str, tuple[Any, tuple[Any, ...]]] = {
    "spifns_init": (_int, ()),
    "spifns_close": (_void, ()),
    "spifns_stream_init": (_int, (ctypes.POINTER(_int),)),
    "spifns_stream_close": (_void, (_int,)),
    "spifns_count_streams": (_int, ()),
    "spifns_get_version": (_int, ()),
    "spifns_getvarlist": (
        _void,
        (ctypes.POINTER(ctypes.POINTER(SpiVarInfo)), ctypes.POINTER(_int)),
    ),
    "spifns_getvar": (_text, (_text,)),
    "spifns_stream_getvar": (_text, (_int, _text)),
    "spifns_sequence": (_int, (_actions, _int)),
    "spifns_stream_sequence": (_int, (_int, _actions, _int)),
    "spifns_hvcmd_init": (_int, (_ushort, _ushort)),
    "spifns_stream_hvcmd_init": (_int, (_int, _ushort, _ushort)),
    "spifns_hvcmd_cmd": (_int, (_words, _ushort, _int)),
    "spifns_stream_hvcmd_cmd": (_int, (_int, _words, _ushort, _int)),
    # spifns_xap_state is a 32-bit enum.
    "spifns_halvane_xap_stopped": (ctypes.c_int32, ()),
    "spifns_stream_halvane_xap_stopped": (ctypes.c_int32, (_int,)),
    "spifns_command": (_text, (_text,)),
    "spifns_stream_command": (_text, (_int, _text)),
    "spifns_set_debug_callback": (_void, (ctypes.POINTER(LEGACY_DEBUG_CALLBACK),)),
    "spifns_stream_set_debug_callback": (_void, (_int, DEBUG_CALLBACK, ctypes.c_void_p)),
    "spifns_enumerate_ports": (_void, (ENUMERATE_PORTS_CALLBACK, ctypes.c_void_p)),
    "spifns_stream_get_device_id": (_int, (_int, ctypes.c_char_p, _int)),
    "spifns_get_last_error": (_int, (ctypes.POINTER(_ushort), ctypes.POINTER(_text))),
    "spifns_get_last_error32": (
        _int,
        (ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(_text)),
    ),
    "spifns_clear_last_error": (_void, ()),
    "spifns_chip_select": (_void, (_int,)),
    "spifns_stream_chip_select": (_void, (_int, _int)),
}


def _generated(module: str) -> str | None:
    """The library path that the build or the installation recorded in a
    generated module beside this one, or None when there is none."""
    try:
        found = __import__(f"lodera.{module}", fromlist=["LIBRARY"])
    except ImportError:
        return None
    path = getattr(found, "LIBRARY", None)
    if not path:
        return None
    return os.path.normpath(os.path.join(_PACKAGE_DIR, path))


def _candidates() -> Iterator[tuple[str, str]]:
    """(where, path or name) in the order they are tried."""
    explicit = os.environ.get("LODERA_LIBRARY")
    if explicit:
        yield "LODERA_LIBRARY", explicit
        return
    for name in _LIBRARY_NAMES:
        beside = _PACKAGE_DIR / name
        if beside.exists():
            yield "beside the package", str(beside)
    installed = _generated("_installed")
    if installed:
        yield "installation", installed
    built = _generated("_build_tree")
    if built:
        yield "build tree", built
    for name in _SYSTEM_NAMES:
        yield "system search path", name
    found = ctypes.util.find_library("lodera")
    if found:
        yield "system search path", found


class LibraryNotFoundError(ImportError):
    """No liblodera could be loaded: none was found, or what was found is not
    this package's library (an export is missing). The message names every
    place tried."""


def _declare(library: ctypes.CDLL) -> None:
    for name, (result, arguments) in EXPORTS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = list(arguments)


_lib: ctypes.CDLL | None = None
_path: str | None = None


def load() -> ctypes.CDLL:
    """The library, loaded on first use from the first place that has it:
    $LODERA_LIBRARY (only there when it is set), beside the package, the
    installation's library folder, the build tree, the system's search path."""
    global _lib, _path
    if _lib is not None:
        return _lib
    tried: list[str] = []
    for where, path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{where}: {path}: no such file")
            continue
        try:
            library = ctypes.CDLL(path)
            _declare(library)
        except OSError as error:
            tried.append(f"{where}: {error}")
            continue
        except AttributeError as error:
            # Loaded, but a library without this package's exports.
            tried.append(f"{where}: {path}: not liblodera ({error})")
            continue
        _lib, _path = library, path
        return library
    if not tried:
        tried.append("nothing")
    raise LibraryNotFoundError(
        "liblodera could not be loaded; set LODERA_LIBRARY to the path of the library"
        " (liblodera.so). Tried:\n  " + "\n  ".join(tried),
        name="lodera",
    )


def library_path() -> str:
    """Where the loaded library came from (a path or a name the system resolved)."""
    load()
    assert _path is not None
    return _path


class _Lazy:
    """Stands for the loaded library; the first attribute looked up loads it.
    Each export found is kept as an attribute, so that later look-ups of it
    cost what any attribute does."""

    def __getattr__(self, name: str) -> Callable[..., Any]:
        function = getattr(load(), name)
        if name in EXPORTS:
            setattr(self, name, function)
        return function  # type: ignore[no-any-return]


lib: Any = _Lazy()
