"""A reference population as the engine's index: streamed from records, or loaded."""

from __future__ import annotations

import hashlib
import sys
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, cast

from trade_anonymity import PopulationIndex
from trade_anonymity.cli.columnar import columnar_types, valid_batches
from trade_anonymity.cli.messages import Messages, location
from trade_anonymity.cli.workers import OrderedWork, worker_count
from trade_anonymity.records import (
    Record,
    RecordBlock,
    RecordSource,
    UnusableInput,
    open_records,
    parse_lines,
    range_texts,
)

STDIN = "-"
# A JSON Lines population is cut into this many ranges per worker: their indexes come back
# a wave at a time, and this process merges one wave while the workers index the next.
RANGES_PER_WORKER = 3
# A progress bar appears once a pass has taken this long, when standard error is a terminal.
PROGRESS_DELAY = 1.0


def display_name(path: str) -> str:
    return "<stdin>" if path == STDIN else path


def progress(records: Iterable[Record], what: str, *, show: bool) -> Iterable[Record]:
    if not show or not sys.stderr.isatty():
        return records
    from tqdm import tqdm  # only a terminal shows a bar: its import is not paid otherwise

    return tqdm(
        records, desc=what, unit=" records", file=sys.stderr, leave=False, delay=PROGRESS_DELAY
    )


def block_progress(
    blocks: Iterable[RecordBlock], what: str, *, show: bool
) -> Iterator[RecordBlock]:
    """The blocks, with a bar counting their records as ``progress`` counts records."""
    if not show or not sys.stderr.isatty():
        yield from blocks
        return
    from tqdm import tqdm

    with tqdm(
        desc=what, unit=" records", file=sys.stderr, leave=False, delay=PROGRESS_DELAY
    ) as bar:
        for block in blocks:
            yield block
            bar.update(len(block))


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


def _add_entries(
    index: PopulationIndex, source: RecordSource, messages: Messages, *, show: bool
) -> int:
    """Adds the source's entries to the index a block at a time; the records that were no
    entry are reported and their number returned."""
    skipped = 0
    for block in block_progress(source.blocks(), "indexing", show=show):
        if block.errors:
            for i, error in block.errors.items():
                where = location(source.name, block.key, block.positions[i])
                messages.record(source.name, where, f"skipped population entry: {error}")
            skipped += len(block.errors)
            index.add([value for value in block.values if value is not None])
        else:
            index.add(cast("list[dict[str, Any]]", block.values))
    return skipped


# What a worker gives back for a range of a JSON Lines population: the index of its entries
# (byte form), its unusable records (line within the range, reason) and its number of lines.
RangeIndex = tuple[bytes, list[tuple[int, str]], int]


def _index_range(part: tuple[str, int, int]) -> RangeIndex:
    index = PopulationIndex()
    errors: list[tuple[int, str]] = []
    lines = 0
    for number, text in range_texts(*part):
        block = parse_lines(text, number)
        lines = number + text.count(b"\n")
        errors.extend((block.positions[i], error) for i, error in block.errors.items())
        index.add([value for value in block.values if value is not None])
    return index.to_bytes(), errors, lines


def _add_ranges(
    index: PopulationIndex,
    source: RecordSource,
    ranges: list[tuple[str, int, int]],
    messages: Messages,
    workers: int,
) -> int:
    """Adds the entries of a JSON Lines file's ranges, each indexed by a worker; the
    records that were no entry are reported in order and their number returned."""
    skipped = 0
    lines = 0
    with OrderedWork(_index_range, workers) as work:
        for data, errors, count in work.map(ranges, meanwhile=source.drain):
            index.merge(PopulationIndex.from_bytes(data))
            for line, error in errors:
                where = location(source.name, "line", lines + line)
                messages.record(source.name, where, f"skipped population entry: {error}")
            skipped += len(errors)
            lines += count
    return skipped


def _columnar_add(index: PopulationIndex, source: RecordSource) -> Callable[[Any], None] | None:
    """The index's call that takes the source's batches as they are, when the source is a
    Parquet file whose columns the columnar reader reads exactly as the dictionary path."""
    schema = source.arrow_schema
    add_arrow: Callable[[Any], None] | None = getattr(index, "add_arrow", None)
    if schema is None or add_arrow is None or not columnar_types(schema):
        return None
    return add_arrow


def require_entries(index: PopulationIndex, name: str, skipped: int) -> None:
    if len(index) == 0:
        if skipped == 0:
            raise UnusableInput(f"{name}: the population is empty")
        raise UnusableInput(f"{name}: no usable population entry ({skipped:,} skipped)")


def read_population(
    path: str,
    input_format: str | None,
    messages: Messages,
    *,
    show_progress: bool,
    jobs: int | None = None,
) -> Population:
    """The population file streamed into an index: no entry is kept, only its counts.

    A large JSON Lines file is indexed by ``jobs`` worker processes (None: one per core),
    each over a range of it; the parts' indexes merge into exactly the index of the whole.
    """
    with open_records(path, input_format) as source:
        index = PopulationIndex()
        workers = worker_count(jobs, source.size)
        ranges = source.line_ranges(workers * RANGES_PER_WORKER) if workers else None
        if ranges:
            workers = min(workers, len(ranges))
            skipped = _add_ranges(index, source, ranges, messages, workers)
        elif (add_arrow := _columnar_add(index, source)) is not None:
            for _, batch in valid_batches(source.name, source.arrow_batches()):
                add_arrow(batch)
            skipped = 0
        else:
            skipped = _add_entries(index, source, messages, show=show_progress)
        messages.close_records(source.name)
        population = Population(index, source.name, source.sha256, skipped + index.skipped)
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
