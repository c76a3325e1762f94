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
from trade_anonymity.records import (
    Record,
    RecordBlock,
    RecordSource,
    UnusableInput,
    open_records,
    range_texts,
)
from trade_anonymity.records._json import parse_line
from trade_anonymity.screening.columnar import columnar_types, valid_batches
from trade_anonymity.screening.messages import Messages, location
from trade_anonymity.screening.settings import unnamed_warning
from trade_anonymity.screening.workers import MIN_PARALLEL_BYTES, usable_cores

STDIN = "-"
# A JSON Lines population is read this much at a time: the engine reads each text at once,
# into counts of its own, which are then added to the index with the interpreter lock held.
# That addition costs about as much for a small text as for a large one (a text's groups are
# mostly the population's groups), and the threads wait for it in turn: larger texts mean
# fewer additions, so the threads read a population faster.
POPULATION_TEXT_BYTES = 8 << 20
# Threads reading a large JSON Lines population, each over a range of it, by default at most:
# every text's counts are added with the interpreter lock held, in turn, and beyond this many
# threads that is the limit.
MAX_POPULATION_THREADS = 8
# A progress bar appears once a pass has taken this long, when standard error is a terminal.
PROGRESS_DELAY = 1.0
# A bar of bytes also shows the records counted, renewed after this many.
POSTFIX_EVERY = 4096


def display_name(path: str) -> str:
    return "<stdin>" if path == STDIN else path


def progress_bar(source: RecordSource | None, what: str, unit: str, file: Any = None) -> Any:
    """The bar of a pass over ``source``: for a regular file, of the bytes read out of its
    size, so that it shows how far the pass is and how long the rest will take; else (a
    pipe, standard input) a count of ``unit``, the records or lines, with no end known."""
    from tqdm import tqdm  # only a terminal shows a bar: its import is not paid otherwise

    size = None if source is None else source.size
    common: dict[str, Any] = {
        "desc": what,
        "file": file or sys.stderr,
        "leave": False,
        "delay": PROGRESS_DELAY,
    }
    if size is None:
        return tqdm(unit=unit, **common)
    return tqdm(total=size, unit="B", unit_scale=True, unit_divisor=1024, **common)


class _Bar:
    """Moves a bar on by the records or lines of a pass, or by the bytes read of its file."""

    def __init__(self, source: RecordSource | None, what: str, unit: str) -> None:
        self.bar = progress_bar(source, what, unit)
        self.source = source if self.bar.total is not None else None
        self.unit = unit
        self.count = 0
        self.shown = 0

    def update(self, count: int) -> None:
        self.count += count
        source = self.source
        if source is None:
            self.bar.update(count)
            return
        if self.count - self.shown >= POSTFIX_EVERY:
            self.shown = self.count
            self.bar.set_postfix_str(f"{self.count:,}{self.unit}", refresh=False)
        self.bar.update(min(source.bytes_read, self.bar.total) - self.bar.n)

    def close(self) -> None:
        self.bar.close()


def progress(
    records: Iterable[Record], what: str, *, show: bool, source: RecordSource | None = None
) -> Iterator[Record]:
    """The records, with a bar (on a terminal) of ``progress_bar``."""
    if not show or not sys.stderr.isatty():
        yield from records
        return
    bar = _Bar(source, what, " records")
    try:
        for record in records:
            yield record
            bar.update(1)
    finally:
        bar.close()


def block_progress(
    blocks: Iterable[RecordBlock],
    what: str,
    *,
    show: bool,
    source: RecordSource | None = None,
) -> Iterator[RecordBlock]:
    """The blocks, with a bar counting their records as ``progress`` counts records."""
    if not show or not sys.stderr.isatty():
        yield from blocks
        return
    bar = _Bar(source, what, " records")
    try:
        for block in blocks:
            yield block
            bar.update(len(block))
    finally:
        bar.close()


def text_progress(
    texts: Iterable[bytes], what: str, *, show: bool, source: RecordSource | None = None
) -> Iterator[bytes]:
    """Texts of JSON Lines, with a bar counting their lines as ``progress`` counts records."""
    if not show or not sys.stderr.isatty():
        yield from texts
        return
    bar = _Bar(source, what, " lines")
    try:
        for item in texts:
            yield item
            bar.update(item.count(b"\n") + 1)
    finally:
        bar.close()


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
    for block in block_progress(source.blocks(), "indexing", show=show, source=source):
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
    errors, _ = _add_json_lines(index, text_progress(texts, "indexing", show=show, source=source))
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
    use: str = "--index",
) -> Population:
    """The population file streamed into an index: no entry is kept, only its counts.

    A large JSON Lines file is indexed by ``jobs`` threads (None: one per core, up to
    MAX_POPULATION_THREADS), each over a range of it, into exactly the index of the whole.
    Without ``digest`` the file is not hashed. A saved index is refused with a hint to
    pass it as ``use`` instead.
    """
    refuse_index(path, use)
    with open_records(path, input_format, digest=digest) as source:
        unnamed = unnamed_warning(path, input_format, source.format)
        if unnamed is not None:
            messages.warning(unnamed)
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


# The first bytes of every saved index, and where its format version follows them.
INDEX_MAGIC = b"\x89TAINDX\n"
_VERSION_BYTES = slice(len(INDEX_MAGIC), len(INDEX_MAGIC) + 4)
INDEX_COMMAND = "`trade-anonymity index POPULATION -o FILE`"
REBUILD = f"rebuild it with {INDEX_COMMAND}"
# The starts of what a population file may be: JSON, Parquet, or compressed data.
_RECORD_STARTS = (b"{", b"[", b"PAR1", b"\x1f\x8b", b"BZh", b"\xfd7zXZ", b"\x28\xb5\x2f\xfd")


def _index_version() -> int:
    return int.from_bytes(PopulationIndex().to_bytes()[_VERSION_BYTES], "little")


def _looks_like_records(data: bytes) -> bool:
    head = data[:4096].lstrip(b" \t\r\n\xef\xbb\xbf")
    if head.startswith(_RECORD_STARTS):
        return True
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as exc:
        return exc.start >= len(head) - 3 and b"\x00" not in head  # a character cut short
    return b"\x00" not in head


def index_problem(name: str, data: bytes, reason: str) -> str:
    """What is wrong with data that is not a usable index, and what to do about it."""
    if not data.startswith(INDEX_MAGIC):
        if data and _looks_like_records(data):
            return (
                f"{name}: not a population index: it looks like a population file; use "
                f"--population {name}, or build an index with "
                f"`trade-anonymity index {name} -o FILE`"
            )
        return f"{name}: not a population index ({reason}); an index is made with {INDEX_COMMAND}"
    current = _index_version()
    if len(data) >= _VERSION_BYTES.stop:
        version = int.from_bytes(data[_VERSION_BYTES], "little")
        if version != current:
            return (
                f"{name}: this index is of format version {version}, and this version of "
                f"trade-anonymity reads version {current}; {REBUILD}"
            )
    if "truncated" in reason:
        return f"{name}: this index is truncated; {REBUILD}"
    return f"{name}: this index is damaged ({reason}); {REBUILD}"


def refuse_index(path: str, use: str = "--index") -> None:
    """Refuses a population file that is a saved index, saying how to use it instead."""
    if path == STDIN:
        return
    try:
        with open(path, "rb") as handle:
            head = handle.read(len(INDEX_MAGIC))
    except OSError:
        return  # reported by the reader, as for any population
    if head == INDEX_MAGIC:
        raise UnusableInput(f"{path} is a population index; use {use} {path}")


def load_index(path: str) -> tuple[PopulationIndex, dict[str, Any]]:
    """A saved index, and its audit entry (name, SHA-256 and size of the file's index)."""
    name = display_name(path)
    data = read_bytes(path)
    try:
        index = PopulationIndex.from_bytes(data)
    except ValueError as exc:
        raise UnusableInput(index_problem(name, data, str(exc))) from None
    require_entries(index, name, index.skipped)
    return index, {
        "name": name,
        "sha256": hashlib.sha256(data).hexdigest(),
        "entries": len(index),
        "groups": index.group_count,
    }
