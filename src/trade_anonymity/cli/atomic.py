"""A whole file or none: written beside its destination and renamed over it when complete."""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile

from trade_anonymity.records import UnusableInput


def write_atomically(path: str, data: bytes) -> None:
    """Write ``data`` to ``path`` ("-": standard output); never leaves part of it behind."""
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    folder, base = os.path.split(os.path.abspath(path))
    try:
        fd, temp = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=".part")
    except OSError as exc:
        raise UnusableInput(f"{path}: cannot write: {exc.strerror or exc}") from None
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with open(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise
