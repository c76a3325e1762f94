"""Opening an input: its compression and format, by name or by content, and its records."""

from __future__ import annotations

import itertools
from collections.abc import Iterator
from types import TracebackType

from trade_anonymity.records._common import (
    INPUT_FORMATS,
    POSITION_KEYS,
    Record,
    RecordBlock,
    UnusableInput,
    blocks_of,
    split_suffixes,
)
from trade_anonymity.records._csv import CsvRows
from trade_anonymity.records._json import (
    JsonArray,
    json_line_blocks,
    json_lines,
    line_texts,
    numbered_texts,
)
from trade_anonymity.records._parquet import ParquetRows
from trade_anonymity.records._stream import Decoded, RawInput, sniff_compression

_BOM = b"\xef\xbb\xbf"
_WIDE_BOMS = (
    (b"\xff\xfe\x00\x00", "UTF-32"),
    (b"\x00\x00\xfe\xff", "UTF-32"),
    (b"\xff\xfe", "UTF-16"),
    (b"\xfe\xff", "UTF-16"),
)
# How much of the start of a text input is read to tell text from binary data.
_SNIFF_SIZE = 8192
_JSON_WHITESPACE = b" \t\r\n"


class RecordSource:
    """The records of one input, read as a stream: memory stays flat whatever its size.

    Iterating gives each record once, in input order. A fault that makes the rest of
    the input unusable (a broken JSON array, cut compressed data, a corrupt Parquet
    page) is raised as UnusableInput from the iteration, after the records before it.
    """

    def __init__(
        self,
        raw: RawInput,
        stream: Decoded,
        format: str,
        records: Iterator[Record],
        parquet: ParquetRows | None = None,
        blocks: Iterator[RecordBlock] | None = None,
    ) -> None:
        self.name = raw.name
        self.format = format
        self.compression = stream.compression
        # What the records' positions count: "line", "index" or "row".
        self.key = POSITION_KEYS[format]
        self._raw = raw
        self._stream = stream
        self._records = records
        self._parquet = parquet
        self._blocks = blocks

    @property
    def sha256(self) -> str | None:
        """Hex SHA-256 of the raw (still compressed) bytes, once all of them have been read."""
        if self._parquet is not None:
            return self._parquet.sha256
        return self._raw.sha256

    @property
    def size(self) -> int | None:
        """The raw input's length in bytes, when it is a regular file."""
        return self._raw.size

    @property
    def bytes_read(self) -> int:
        """Raw bytes read so far (for a Parquet file, in proportion to the rows read)."""
        parquet = self._parquet
        size = self._raw.size
        if parquet is not None and parquet.row_count and size and self._raw.bytes_read < size:
            return size * parquet.rows_read // parquet.row_count
        return self._raw.bytes_read

    def __iter__(self) -> Iterator[Record]:
        return self._records

    def blocks(self) -> Iterator[RecordBlock]:
        """The same records as iterating gives, in blocks (read either way, not both)."""
        if self._blocks is not None:
            return self._blocks
        return blocks_of(self.key, self._records)

    def numbered_texts(self, blocks: int = 1) -> Iterator[tuple[int, bytes]] | None:
        """For JSON Lines, the input as texts of whole lines, each with the number of its
        first line (``parse_lines`` reads them), read ``blocks`` blocks' bytes at a time;
        None for any other format. Read this way, the input is not read by iteration or
        blocks."""
        if self.format != "jsonl":
            return None
        return numbered_texts(self._stream, blocks)

    def line_texts(self, size: int) -> Iterator[bytes] | None:
        """For JSON Lines, the input as texts of whole lines, as ``numbered_texts`` gives
        them but without their numbers, read ``size`` bytes at a time; None for any other
        format."""
        if self.format != "jsonl":
            return None
        return line_texts(self._stream, size)

    def line_ranges(self, parts: int) -> list[tuple[str, int, int]] | None:
        """For a JSON Lines file read where it is (a regular file, not compressed), up to
        ``parts`` byte ranges (path, start, end) that start lines and cover its records;
        ``range_texts`` reads each. None for any other input. ``drain()`` then hashes it."""
        raw = self._raw
        size = raw.size
        if self.format != "jsonl" or self.compression is not None or size is None:
            return None
        path = self.name
        with open(path, "rb") as handle:
            start = len(_BOM) if handle.read(len(_BOM)) == _BOM else 0
            cuts = [start]
            for part in range(1, parts):
                handle.seek(max(cuts[-1], start + (size - start) * part // parts))
                while chunk := handle.read(1 << 16):
                    end = chunk.find(b"\n")
                    if end >= 0:
                        cuts.append(handle.tell() - len(chunk) + end + 1)
                        break
                else:
                    break
        cuts.append(size)
        return [(path, a, b) for a, b in itertools.pairwise(cuts) if a < b]

    def drain(self) -> None:
        """Reads the raw input to its end, so that ``sha256`` covers it (for ranges read
        elsewhere); raises UnusableInput if its length is no longer the one it had. A file
        opened without a digest is not read: its current size is checked instead."""
        raw = self._raw
        if not raw.digest and raw.size is not None:
            length = raw.current_size()
        else:
            raw.drain()
            length = raw.bytes_read
        if raw.size is not None and length != raw.size:
            raise UnusableInput(f"{self.name}: the file changed while it was read")

    @property
    def arrow_schema(self) -> object | None:
        """The pyarrow schema of a Parquet input; None for any other format."""
        return None if self._parquet is None else self._parquet.schema

    def arrow_batches(self, *, coded: bool = False) -> Iterator[object]:
        """The input's pyarrow RecordBatches, for columnar screening (Parquet input only);
        with ``coded``, the trade fields' texts as dictionary arrays."""
        if self._parquet is None:
            raise UnusableInput(f"{self.name}: columnar reading needs Parquet input")
        return self._parquet.batches(coded=coded)

    def close(self) -> None:
        for reader in (self._records, self._blocks):
            close = getattr(reader, "close", None)
            if close is not None:
                close()
        try:
            if self._parquet is not None:
                self._parquet.close()
        finally:
            self._stream.close()

    def __enter__(self) -> RecordSource:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


def _compression(raw: RawInput, named: str | None) -> str | None:
    found = sniff_compression(raw)
    if found is None and named is not None and raw.peek(1):
        raise UnusableInput(f"{raw.name}: not {named} data, though the name says so")
    return found


def _check_text(stream: Decoded, format: str) -> None:
    """Skips a UTF-8 byte order mark; refuses wide-character and binary data."""
    head = stream.head(_SNIFF_SIZE)
    for bom, encoding in _WIDE_BOMS:
        if head.startswith(bom):
            raise UnusableInput(f"{stream.raw.name}: {encoding} text; only UTF-8 is read")
    if head.startswith(_BOM):
        stream.read(len(_BOM))
        head = head[len(_BOM) :]
    # A NUL byte is never part of JSON text; in CSV it is a fault of one row, unless it
    # is in the header.
    probe = head.split(b"\n", 1)[0] if format == "csv" else head
    if b"\x00" in probe:
        if _looks_wide(head):
            raise UnusableInput(f"{stream.raw.name}: UTF-16 text; only UTF-8 is read")
        raise UnusableInput(f"{stream.raw.name}: binary data, not {format.upper()} text")


def _looks_wide(head: bytes) -> bool:
    """UTF-16 without a byte order mark: Latin text has a NUL in every other byte."""
    for half in (head[0::2], head[1::2]):
        if len(half) >= 2 and half.count(0) * 10 >= len(half) * 9:
            return True
    return False


def _sniff_format(stream: Decoded) -> str:
    """JSON array when the first character that is not whitespace is "[", else JSON Lines."""
    head = stream.head(_SNIFF_SIZE)
    if head.startswith(b"PAR1"):
        return "parquet"
    start = head[len(_BOM) :] if head.startswith(_BOM) else head
    return "json" if start.lstrip(_JSON_WHITESPACE).startswith(b"[") else "jsonl"


def open_records(
    path: str, input_format: str | None = None, *, digest: bool = True
) -> RecordSource:
    """The records of a file, or of standard input for "-".

    The format is ``input_format`` when given, else the file name's ending, else
    the content's first character: "[" for a JSON array, anything else JSON Lines.
    Compression is recognised by its magic bytes, whatever the name says.
    Raises UnusableInput when the input as a whole cannot be used. Without ``digest``,
    ``sha256`` is None: the input is not hashed.
    """
    if input_format is not None and input_format not in INPUT_FORMATS:
        raise UnusableInput(f"unknown input format {input_format!r}")
    named_format, named_compression = (None, None) if path == "-" else split_suffixes(path)
    raw = RawInput.open(path, digest=digest)
    try:
        stream = Decoded(raw, _compression(raw, named_compression))
        try:
            return _open(stream, path, input_format, named_format)
        except BaseException:
            stream.close()
            raise
    except BaseException:
        raw.close()
        raise


def _open(
    stream: Decoded, path: str, input_format: str | None, named_format: str | None
) -> RecordSource:
    raw = stream.raw
    format = input_format or named_format
    if format is None or (format == "json" and input_format is None):
        # A ".json" file often holds JSON Lines: the content decides.
        format = _sniff_format(stream)
    if format == "parquet":
        parquet = ParquetRows(stream, path)
        return RecordSource(raw, stream, format, iter(parquet), parquet)
    _check_text(stream, format)
    if format == "csv":
        return RecordSource(raw, stream, format, iter(CsvRows(stream)))
    if format == "json":
        array = JsonArray(stream)
        if not array.starts_with_bracket():
            raise UnusableInput(f"{raw.name}: not a JSON array")
        return RecordSource(raw, stream, format, iter(array))
    return RecordSource(raw, stream, format, json_lines(stream), blocks=json_line_blocks(stream))


def iter_arrow_batches(path: str) -> Iterator[object]:
    """The pyarrow RecordBatches of a Parquet file, plain or compressed, read as a stream."""
    source = open_records(path, "parquet")
    try:
        yield from source.arrow_batches()
    finally:
        source.close()
