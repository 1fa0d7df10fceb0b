"""Awaitable forms of the calls that move words, for asyncio programs.

Each runs the blocking call in the event loop's default executor, as
``asyncio.to_thread`` does, and lets a cancellation reach it: when the
awaiting task is cancelled (``wait_for`` timing out, ``task.cancel()``), the
transfer ends at its next call of the library, and the cancellation is raised
once it has ended, so that the stream is free again; the CancelledError's
notes say how far the transfer got::

    words = await lodera.aio.read(stream, 0, 65536)
    await asyncio.wait_for(lodera.aio.write(stream, 0, words), timeout=5)

A transfer in progress is never cut inside a call of the library, so the
cancellation waits for at most one call: a few exchanges, or one on a slow
adapter.
"""

from __future__ import annotations

import asyncio
import contextvars
from array import array
from typing import Any, Callable, TypeVar, overload

from .stream import Batch, Stream, Words, _Cancelled, _local, _Out, _Token

__all__ = ["read", "run", "write"]

_Result = TypeVar("_Result")


async def _in_thread(function: Callable[..., _Result], *args: Any, **kwargs: Any) -> _Result:
    token = _Token()

    def work() -> _Result:
        _local.token = token
        try:
            return function(*args, **kwargs)
        finally:
            _local.token = None

    loop = asyncio.get_running_loop()
    context = contextvars.copy_context()
    future = loop.run_in_executor(None, lambda: context.run(work))
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError as cancelled:
        token.cancelled = True
        # The transfer ends at its next call; the cancellation goes on once it
        # has, with what it had done.
        await asyncio.wait({future})
        error = future.exception() if not future.cancelled() else None
        progress = getattr(error, "progress", None)
        if isinstance(error, _Cancelled) and progress is not None:
            cancelled.add_note(str(progress))
        raise


@overload
async def read(stream: Stream, address: int, count: int, *, wrap: bool = ...) -> array[int]: ...


@overload
async def read(
    stream: Stream, address: int, count: int | None = ..., *, out: _Out, wrap: bool = ...
) -> _Out: ...


async def read(
    stream: Stream, address: int, count: int | None = None, *, out: Any = None, wrap: bool = False
) -> Any:
    """:meth:`Stream.read <lodera.Stream.read>`, awaitable and cancellable."""
    return await _in_thread(stream.read, address, count, out=out, wrap=wrap)


async def write(stream: Stream, address: int, words: Words, *, wrap: bool = False) -> None:
    """:meth:`Stream.write <lodera.Stream.write>`, awaitable and cancellable."""
    await _in_thread(stream.write, address, words, wrap=wrap)


async def run(batch: Batch) -> None:
    """:meth:`Batch.run <lodera.Batch.run>`, awaitable and cancellable."""
    await _in_thread(batch.run)
