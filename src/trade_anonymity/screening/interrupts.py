"""Signals and a closed output, as exceptions that end a run with their own status."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from collections.abc import Iterator
from types import FrameType

from trade_anonymity.screening import status
from trade_anonymity.stops import ENDS_THE_RUN, Terminated

__all__ = [
    "ENDS_THE_RUN",
    "STOPPED",
    "Terminated",
    "sigterm_raises",
    "silence_stdout",
    "stop_status",
]

STOPPED = (KeyboardInterrupt, Terminated, BrokenPipeError)


def _raise_terminated(signum: int, frame: FrameType | None) -> None:
    raise Terminated


@contextlib.contextmanager
def sigterm_raises() -> Iterator[None]:
    """While inside, SIGTERM raises Terminated in the main thread."""
    try:
        previous = signal.signal(signal.SIGTERM, _raise_terminated)
    except ValueError:  # not the main thread: leave the handler alone
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def stop_status(exc: BaseException) -> tuple[int, str]:
    """The exit status and the one-line message for a run stopped by ``exc``."""
    if isinstance(exc, Terminated):
        return status.TERMINATED, "terminated (SIGTERM)"
    if isinstance(exc, BrokenPipeError):
        return status.BROKEN_PIPE, "standard output was closed (broken pipe)"
    return status.INTERRUPTED, "interrupted (SIGINT)"


def silence_stdout() -> None:
    """After a broken pipe, keep the interpreter from failing again when it flushes
    standard output at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
