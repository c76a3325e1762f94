"""A reference population as the engine's index: streamed from records, or loaded."""

from __future__ import annotations

import hashlib
import itertools
import sys
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, cast

from trade_anonymity import PopulationIndex
from trade_anonymity.cli.columnar import columnar_types, valid_batches
from trade_anonymity.cli.messages import Messages, location
from trade_anonymity.cli.workers import MIN_PARALLEL_BYTES, usable_cores
from trade_anonymity.records import (
    Record,
    RecordBlock,
    RecordSource,
    UnusableInput,
    open_records,
    range_texts,
)
from trade_anonymity.records._json import parse_line

STDIN = "-"
# A JSON Lines population is read this much at a time: the engine reads each text at once,
# into counts of its own, which are then added to the index with the interpreter lock held.
# That addition costs about as much for a text of 1 MiB as for one of 8 (a text's groups are
# mostly the population's groups), and eight threads wait for it in turn: with texts of 8 MiB,
# eight threads read 50 MB in half the time they took with texts of 1 MiB.
POPULATION_TEXT_BYTES = 8 << 20
# Threads reading a large JSON Lines population, each over a range of it, by default at most:
# every text's counts are added with the interpreter lock held, in turn, and beyond this many
# threads that is the limit.
MAX_POPULATION_THREADS = 8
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


def text_progress(texts: Iterable[bytes], what: str, *, show: bool) -> Iterator[bytes]:
    """Texts of JSON Lines, with a bar counting their lines as ``progress`` counts records."""
    if not show or not sys.stderr.isatty():
        yield from texts
        return
    from tqdm import tqdm

    with tqdm(desc=what, unit=" lines", file=sys.stderr, leave=False, delay=PROGRESS_DELAY) as bar:
        for item in texts:
            yield item
            bar.update(item.count(b"\n") + 1)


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
            "fields": field_counts(self.index),
        }

    def counts(self) -> str:
        counts = f"{len(self.index):,} entries in {self.index.group_count:,} groups"
        return counts + (f", {self.skipped:,} skipped" if self.skipped else "")

    def field_lines(self) -> list[str]:
        """Per field, the entries that left it absent and those whose value it could not
        take, where there are any: a population read as absent lowers every trade's risk."""
        return field_lines(self.index)

    def note(self) -> str:
        lines = [f"population: {self.name}, {self.counts()}"]
        lines.extend(f"  {line}" for line in self.field_lines())
        return "\n".join(lines)

    def refuse_unreadable(self) -> None:
        """For --strict: a population with values the engine cannot read is no reference."""
        unreadable = _listed(self.index, 1)
        if unreadable:
            raise UnusableInput(
                f"{self.name}: --strict: population entries with a field present but "
                f"unreadable: {unreadable}"
            )


def field_counts(index: PopulationIndex) -> dict[str, dict[str, int]]:
    """The index's field counts as the audit record gives them."""
    return {
        name: {"absent": absent, "unreadable": unreadable}
        for name, (absent, unreadable) in index.field_counts.items()
    }


def _listed(index: PopulationIndex, which: int) -> str:
    counts = [(name, pair[which]) for name, pair in index.field_counts.items() if pair[which]]
    return ", ".join(f"{name} {count:,}" for name, count in counts)


def field_lines(index: PopulationIndex) -> list[str]:
    lines = []
    absent = _listed(index, 0)
    if absent:
        lines.append(f"entries with a field absent: {absent}")
    unreadable = _listed(index, 1)
    if unreadable:
        lines.append(f"entries with a field present but unreadable (read as absent): {unreadable}")
    return lines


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


def _add_json_lines(
    index: PopulationIndex, texts: Iterable[bytes], stop: threading.Event | None = None
) -> tuple[list[tuple[int, str]], int]:
    """Counts texts of JSON Lines into the index, until ``stop`` is set.

    The engine reads the lines a strict JSON reader takes, with the interpreter lock
    released; every other line is read here, as any JSON Lines record is, and counted if it
    is an object. Gives the records that were no entry (line numbered from 1 at the first
    text, reason) and the number of lines.
    """
    errors: list[tuple[int, str]] = []
    lines = 0
    for text in texts:
        if stop is not None and stop.is_set():
            break
        count, refused = index.add_json_lines(text)
        if refused:
            raws = text.split(b"\n")
            entries = []
            for offset in refused:
                record = parse_line(lines + 1 + offset, raws[offset])
                if record is None:
                    continue
                if record.value is None:
                    errors.append((record.position, record.error or ""))
                else:
                    entries.append(record.value)
            index.add(entries)
        lines += count
    return errors, lines


def _add_ranges(
    index: PopulationIndex,
    source: RecordSource,
    ranges: list[tuple[str, int, int]],
    messages: Messages,
) -> int:
    """Adds the entries of a JSON Lines file's ranges, each read by a thread of its own
    straight into the index (the engine reads a text with the interpreter lock released and
    adds its counts with it held, and the counts are the same in any order); the records that
    were no entry are reported in order and their number returned. Once one range fails, or
    the run is stopped, the others stop after their current text."""
    stop = threading.Event()

    def add_range(part: tuple[str, int, int]) -> tuple[list[tuple[int, str]], int]:
        return _add_json_lines(index, range_texts(*part, POPULATION_TEXT_BYTES), stop)

    skipped = 0
    lines = 0
    with ThreadPoolExecutor(len(ranges), thread_name_prefix="population") as threads:
        try:
            added = [threads.submit(add_range, part) for part in ranges]
            source.drain()
            for future in added:
                errors, count = future.result()
                for line, error in errors:
                    where = location(source.name, "line", lines + line)
                    messages.record(source.name, where, f"skipped population entry: {error}")
                skipped += len(errors)
                lines += count
        finally:
            stop.set()
    return skipped


def _add_batches(add_arrow: Callable[[Any], None], batches: Iterable[Any], threads: int) -> None:
    """Adds Arrow batches to the index on ``threads`` threads (the engine counts a batch with
    the interpreter lock released), at most two a thread in hand, so that memory stays flat.
    Once one fails, or the run is stopped, the batches not yet begun are dropped."""
    batches = iter(batches)
    first = next(batches, None)
    second = next(batches, None) if first is not None else None
    if threads <= 1 or second is None:
        for batch in itertools.chain((first, second), batches):
            if batch is not None:
                add_arrow(batch)
        return
    with ThreadPoolExecutor(threads, thread_name_prefix="population") as pool:
        pending: deque[Future[None]] = deque()
        try:
            for batch in itertools.chain((first, second), batches):
                pending.append(pool.submit(add_arrow, batch))
                if len(pending) >= 2 * threads:
                    pending.popleft().result()
            while pending:
                pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()


def _add_stream(
    index: PopulationIndex, source: RecordSource, messages: Messages, *, show: bool
) -> int | None:
    """Adds the entries of JSON Lines read as a stream (None for any other format); the
    records that were no entry are reported and their number returned."""
    texts = source.line_texts(POPULATION_TEXT_BYTES)
    if texts is None:
        return None
    errors, _ = _add_json_lines(index, text_progress(texts, "indexing", show=show))
    for line, error in errors:
        where = location(source.name, "line", line)
        messages.record(source.name, where, f"skipped population entry: {error}")
    return len(errors)


def _columnar_add(index: PopulationIndex, source: RecordSource) -> Callable[[Any], None] | None:
    """The index's call that takes the source's batches as they are, when the source is a
    Parquet file whose columns the columnar reader reads exactly as the dictionary path."""
    schema = source.arrow_schema
    add_arrow: Callable[[Any], None] | None = getattr(index, "add_arrow", None)
    if schema is None or add_arrow is None or not columnar_types(schema):
        return None
    return add_arrow


def _reading_threads(jobs: int | None, size: int | None, *, by_size: bool = True) -> int:
    """Threads for a population file of ``size`` bytes (None: not a regular file): ``jobs``,
    else one per usable core up to MAX_POPULATION_THREADS for a large file (any file, without
    ``by_size``); 0 reads it on this thread alone."""
    if jobs is not None:
        return jobs if jobs > 1 else 0
    if by_size and (size is None or size < MIN_PARALLEL_BYTES):
        return 0
    cores = usable_cores()
    return min(MAX_POPULATION_THREADS, cores) if cores > 1 else 0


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
    digest: bool = True,
) -> Population:
    """The population file streamed into an index: no entry is kept, only its counts.

    A large JSON Lines file is indexed by ``jobs`` threads (None: one per core, up to
    MAX_POPULATION_THREADS), each over a range of it, into exactly the index of the whole.
    Without ``digest`` the file is not hashed.
    """
    with open_records(path, input_format, digest=digest) as source:
        index = PopulationIndex()
        threads = _reading_threads(jobs, source.size)
        ranges = source.line_ranges(threads) if threads else None
        if ranges:
            skipped = _add_ranges(index, source, ranges, messages)
        elif (add_arrow := _columnar_add(index, source)) is not None:
            batches = (
                batch for _, batch in valid_batches(source.name, source.arrow_batches(coded=True))
            )
            # Parquet is compact: its batches, not its bytes, tell whether threads pay.
            _add_batches(add_arrow, batches, _reading_threads(jobs, None, by_size=False))
            skipped = 0
        elif (streamed := _add_stream(index, source, messages, show=show_progress)) is not None:
            skipped = streamed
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
