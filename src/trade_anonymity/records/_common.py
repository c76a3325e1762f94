"""What every reader and writer shares: the record, the unusable-input and unwritable-output
errors, the names."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from itertools import islice
from typing import Any

INPUT_FORMATS = ("jsonl", "json", "csv", "parquet")
OUTPUT_FORMATS = ("jsonl", "csv", "parquet")
COMPRESSIONS = ("gzip", "bzip2", "xz", "zstd")

# How a record's position is named, per input format.
POSITION_KEYS = {"jsonl": "line", "json": "index", "csv": "line", "parquet": "row"}

# File name endings, tried after the compression ending is taken off.
FORMAT_SUFFIXES = {
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "json",
    ".csv": "csv",
    ".parquet": "parquet",
}
COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bzip2", ".xz": "xz", ".zst": "zstd"}

# Read size of every streaming reader: large enough that per-call overhead vanishes,
# small enough that memory stays flat.
CHUNK_SIZE = 1 << 20


class UnusableInput(Exception):
    """The input as a whole cannot be used; the message is one line for standard error."""


class UnwritableOutput(UnusableInput):
    """An output cannot be written (a full disk, a folder without leave to write): no fault
    of the tool's, and the run is as unusable as one whose input cannot be read. ``name``
    is the output's, as given ("<stdout>" for standard output)."""

    def __init__(self, name: str, reason: str) -> None:
        super().__init__(f"{name}: cannot write: {reason}")
        self.name = name


def unwritable(name: str, exc: OSError) -> UnwritableOutput:
    """The error for an output that failed to take bytes, with the system's reason."""
    return UnwritableOutput(name, exc.strerror or str(exc) or type(exc).__name__)


@dataclass(frozen=True, slots=True)
class Record:
    """One trade of an input: a dictionary, or the reason it could not be read.

    ``key`` names what ``position`` counts: "line" (the 1-based line the record
    starts on), "index" (the 0-based element of a JSON array) or "row" (the
    0-based row of a Parquet file).
    """

    key: str
    position: int
    value: dict[str, Any] | None
    error: str | None = None


# Records per block when a reader that yields records one at a time is read in blocks.
BLOCK_RECORDS = 4096


@dataclass(slots=True)
class RecordBlock:
    """Consecutive records of one input, in input order, without an object per record.

    ``values[i]`` is the trade at ``positions[i]``, or None for a record that could not
    be read, with the reason in ``errors[i]``.
    """

    key: str
    positions: list[int]
    values: list[dict[str, Any] | None]
    errors: dict[int, str]

    def __len__(self) -> int:
        return len(self.positions)

    def records(self) -> Iterator[Record]:
        errors = self.errors
        for i, (position, value) in enumerate(zip(self.positions, self.values, strict=True)):
            yield Record(self.key, position, value, errors.get(i))

    @classmethod
    def of(cls, key: str, records: Iterable[Record]) -> RecordBlock:
        block = cls(key, [], [], {})
        for record in records:
            if record.value is None:
                block.errors[len(block.positions)] = record.error or ""
            block.positions.append(record.position)
            block.values.append(record.value)
        return block


def blocks_of(
    key: str, records: Iterable[Record], size: int = BLOCK_RECORDS
) -> Iterator[RecordBlock]:
    """Records gathered into blocks of up to ``size``; each is taken from the reader as it comes."""
    iterator = iter(records)
    while block := RecordBlock.of(key, islice(iterator, size)):
        yield block


def split_suffixes(path: str) -> tuple[str | None, str | None]:
    """The format and the compression a file name announces, each None when it names none."""
    name = path.lower()
    compression = None
    for suffix, kind in COMPRESSION_SUFFIXES.items():
        if name.endswith(suffix):
            compression = kind
            name = name[: -len(suffix)]
            break
    for suffix, kind in FORMAT_SUFFIXES.items():
        if name.endswith(suffix):
            return kind, compression
    return None, compression


def missing_extra(name: str, what: str, extra: str) -> UnusableInput:
    from trade_anonymity.extras import install_line

    return UnusableInput(f"{name}: {what} needs the '{extra}' extra: {install_line(extra)}")
