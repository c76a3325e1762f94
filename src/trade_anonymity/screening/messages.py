"""What the command says on standard error: record lines capped, warnings, the end."""

from __future__ import annotations

import sys
from collections import Counter

PROG = "trade-anonymity"
# Per input, the first this many unreadable records get a line of their own; the
# rest are counted in one closing line and in the summary.
RECORD_LINES = 10


def location(name: str, key: str, position: int) -> str:
    """Where a record sits: ``FILE:LINE`` for lines, ``FILE[INDEX]`` for array elements,
    ``FILE: row N`` for table rows."""
    if key == "line":
        return f"{name}:{position}"
    if key == "index":
        return f"{name}[{position}]"
    return f"{name}: {key} {position}"


class Messages:
    """Lines for standard error, written around a progress bar if one is showing."""

    def __init__(self, *, quiet: bool) -> None:
        self.quiet = quiet
        self._record_lines: Counter[str] = Counter()

    def _write(self, text: str) -> None:
        # Progress bars import tqdm when they start; without one, the line is written as is.
        bars = sys.modules.get("tqdm")
        if bars is not None:
            bars.tqdm.write(text, file=sys.stderr)
        else:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def info(self, text: str) -> None:
        if not self.quiet:
            self._write(text)

    def say(self, text: str) -> None:
        """A line that even --quiet prints."""
        self._write(f"{PROG}: {text}")

    def warning(self, text: str) -> None:
        self.say(f"warning: {text}")

    def error(self, text: str) -> None:
        self.say(f"error: {text}")

    def record(self, name: str, where: str, text: str) -> None:
        """A line about one record of the input ``name``; after RECORD_LINES, only counted."""
        self._record_lines[name] += 1
        if self._record_lines[name] <= RECORD_LINES:
            self.info(f"{where}: {text}")

    def close_records(self, name: str) -> None:
        """The closing line for the records of ``name`` that got no line of their own."""
        hidden = self._record_lines[name] - RECORD_LINES
        if hidden > 0:
            self.info(f"{name}: … and {hidden:,} more")
