"""A whole file or none: written beside its destination and renamed over it when complete;
and a run's outputs all in place together, or none of them."""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
from collections.abc import Sequence
from typing import Protocol

from trade_anonymity.records._common import unwritable
from trade_anonymity.records._results import is_stream

STDOUT_NAME = "<stdout>"


class Output(Protocol):
    """An output written out in full, waiting to be put in place."""

    def publish(self) -> None: ...
    def withdraw(self) -> None: ...
    def abort(self) -> None: ...


class Staged:
    """The bytes of a whole file, written out and on disk beside ``path``; publish() renames
    them over it. Standard output ("-") and a device or a pipe have nothing to rename: their
    bytes are held and sent by publish()."""

    def __init__(self, path: str, data: bytes) -> None:
        self.path = path
        self.name = STDOUT_NAME if path == "-" else path
        self._published = False
        self._temp: str | None = None
        self._data: bytes | None = None
        if path == "-" or is_stream(path):
            self.sent_when_published = True
            self._data = data
            return
        self.sent_when_published = False
        folder, base = os.path.split(os.path.abspath(path))
        try:
            fd, self._temp = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=".part")
        except OSError as exc:
            raise unwritable(self.name, exc) from None
        try:
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
            with open(fd, "wb") as handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
        except BaseException as exc:
            self.abort()
            if isinstance(exc, OSError):
                raise unwritable(self.name, exc) from None
            raise

    def publish(self) -> None:
        try:
            if self._data is None:
                assert self._temp is not None
                os.replace(self._temp, self.path)
            elif self.path == "-":
                sys.stdout.buffer.write(self._data)
                sys.stdout.buffer.flush()
            else:
                with open(self.path, "wb") as handle:
                    handle.write(self._data)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise unwritable(self.name, exc) from None
        self._published = True

    def withdraw(self) -> None:
        """The published file taken back (what was sent stays sent)."""
        if self._published and self._data is None:
            self._published = False
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)

    def abort(self) -> None:
        """The temporary file removed, unless it was published."""
        if self._temp is not None and not self._published:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._temp)
            self._temp = None


def publish_together(outputs: Sequence[Output]) -> None:
    """Every output put in place, or none: should one fail, those already renamed into
    place are taken back, and the rest dropped. Outputs sent as they are published
    (standard output, a device) go last, since what was sent cannot be taken back."""
    ordered = sorted(outputs, key=lambda output: getattr(output, "sent_when_published", False))
    published: list[Output] = []
    try:
        for output in ordered:
            output.publish()
            published.append(output)
    except BaseException:
        for output in published:
            with contextlib.suppress(OSError):
                output.withdraw()
        raise
    finally:
        for output in ordered:
            output.abort()  # nothing for one that was published


def write_atomically(path: str, data: bytes) -> None:
    """Write ``data`` to ``path`` ("-": standard output); never leaves part of it behind."""
    publish_together([Staged(path, data)])
