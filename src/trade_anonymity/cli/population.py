"""A reference population as the engine's index: streamed from records, or loaded."""

from __future__ import annotations

import hashlib
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from tqdm import tqdm

from trade_anonymity import PopulationIndex
from trade_anonymity.cli.messages import Messages, location
from trade_anonymity.records import Record, RecordSource, UnusableInput, open_records

STDIN = "-"
# A progress bar appears once a pass has taken this long, when standard error is a terminal.
PROGRESS_DELAY = 1.0


def display_name(path: str) -> str:
    return "<stdin>" if path == STDIN else path


def progress(records: Iterable[Record], what: str, *, show: bool) -> Iterable[Record]:
    if not show or not sys.stderr.isatty():
        return records
    return tqdm(
        records, desc=what, unit=" records", file=sys.stderr, leave=False, delay=PROGRESS_DELAY
    )


@dataclass(frozen=True, slots=True)
class Population:
    index: PopulationIndex
    name: str
    sha256: str | None
    # Records that were no entry, and entries the index left out.
    skipped: int

    def audit(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "sha256": self.sha256,
            "entries": len(self.index),
            "groups": self.index.group_count,
            "skipped": self.skipped,
        }

    def counts(self) -> str:
        counts = f"{len(self.index):,} entries in {self.index.group_count:,} groups"
        return counts + (f", {self.skipped:,} skipped" if self.skipped else "")

    def note(self) -> str:
        return f"population: {self.name}, {self.counts()}"


def _entries(
    source: RecordSource, messages: Messages, skipped: list[int], *, show: bool
) -> Iterator[dict[str, Any]]:
    for record in progress(source, "indexing", show=show):
        if record.value is None:
            where = location(source.name, record.key, record.position)
            messages.record(source.name, where, f"skipped population entry: {record.error}")
            skipped[0] += 1
        else:
            yield record.value


def require_entries(index: PopulationIndex, name: str, skipped: int) -> None:
    if len(index) == 0:
        if skipped == 0:
            raise UnusableInput(f"{name}: the population is empty")
        raise UnusableInput(f"{name}: no usable population entry ({skipped:,} skipped)")


def read_population(
    path: str, input_format: str | None, messages: Messages, *, show_progress: bool
) -> Population:
    """The population file streamed into an index: no entry is kept, only its counts."""
    skipped = [0]
    with open_records(path, input_format) as source:
        index = PopulationIndex(_entries(source, messages, skipped, show=show_progress))
        messages.close_records(source.name)
        population = Population(index, source.name, source.sha256, skipped[0] + index.skipped)
    require_entries(index, population.name, population.skipped)
    return population


def read_bytes(path: str) -> bytes:
    if path == STDIN:
        return bytes(sys.stdin.buffer.read())
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as exc:
        raise UnusableInput(f"{path}: cannot read: {exc.strerror or exc}") from None


def load_index(path: str) -> tuple[PopulationIndex, dict[str, Any]]:
    """A saved index, and its audit entry (name and SHA-256 of the file)."""
    name = display_name(path)
    data = read_bytes(path)
    try:
        index = PopulationIndex.from_bytes(data)
    except ValueError as exc:
        raise UnusableInput(f"{name}: not a population index: {exc}") from None
    require_entries(index, name, index.skipped)
    return index, {"name": name, "sha256": hashlib.sha256(data).hexdigest()}
