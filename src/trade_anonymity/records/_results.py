"""Writing results: JSON Lines, flat CSV or Parquet, to a file renamed only when complete."""

from __future__ import annotations

import bz2
import contextlib
import csv
import functools
import gzip
import json
import lzma
import math
import os
import shutil
import stat
import sys
import tempfile
from types import TracebackType
from typing import IO, Any, Protocol

from trade_anonymity.columns import ASSESSMENT_COLUMNS, ASSESSMENT_KEYS, arrow_type
from trade_anonymity.records._common import (
    CHUNK_SIZE,
    OUTPUT_FORMATS,
    UnusableInput,
    missing_extra,
    split_suffixes,
    unwritable,
)

POSITION_KEYS = ("line", "index", "row")
LIST_SEPARATOR = "; "
PARQUET_BATCH_ROWS = 65_536
# pyarrow writes a Parquet file in many small pieces, and each write to a Python file object
# takes the interpreter lock, which screening threads take often: buffered first, the file
# object gets a write per this many bytes.
PARQUET_SINK_BUFFER_BYTES = 1 << 20


@functools.cache
def _orjson() -> tuple[Any, int]:
    """orjson and the options results are written with. It is loaded on first use (its import
    costs a run's start-up some 20 ms), so a run whose result lines the engine writes never
    loads it."""
    import orjson

    options = orjson.OPT_APPEND_NEWLINE | orjson.OPT_PASSTHROUGH_DATETIME
    return orjson, options | orjson.OPT_PASSTHROUGH_DATACLASS


def _unknown(value: object) -> str:
    # A value JSON has no form for (a decimal or a timestamp from a Parquet id column)
    # is written as its text, the same on both paths below.
    return str(value)


def json_line(result: dict[str, Any]) -> bytes:
    """One result as a line of JSON, with the content ``json.dumps`` gives it.

    orjson writes NaN and infinities as null and refuses integers beyond 64 bits and
    lone surrogates; a line where that can have happened ("null" in it) or that orjson
    refused is written by the json module instead.
    """
    orjson, options = _orjson()
    try:
        line: bytes = orjson.dumps(result, default=_unknown, option=options)
    except orjson.JSONEncodeError:
        line = b"null"
    if b"null" in line:
        text = json.dumps(result, separators=(",", ":"), default=_unknown)
        line = text.encode("ascii") + b"\n"
    return line


def json_lines(results: list[dict[str, Any]]) -> bytes:
    """The results as lines of JSON, each as ``json_line`` writes it."""
    orjson, options = _orjson()
    dumps = orjson.dumps
    try:
        lines: list[bytes] = [dumps(result, default=_unknown, option=options) for result in results]
    except orjson.JSONEncodeError:
        return b"".join([json_line(result) for result in results])
    text = b"".join(lines)
    if b"null" not in text:
        return text
    return b"".join(
        [
            json_line(result) if b"null" in line else line
            for line, result in zip(lines, results, strict=True)
        ]
    )


# Targets: where the bytes go ---------------------------------------------------------------


class BinaryOut(Protocol):
    def write(self, data: bytes | memoryview, /) -> int: ...
    def flush(self) -> None: ...


def is_stream(path: str) -> bool:
    """Whether ``path`` names something that is not a file to rename over: a device
    (/dev/null, a terminal) or a pipe. Written as it goes, like standard output."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


class _FileTarget:
    """A temporary file beside the destination: prepare() writes it out in full, publish()
    renames it over the destination, withdraw() takes the published file back."""

    def __init__(self, path: str) -> None:
        self.path = path
        if os.path.isdir(path):
            raise UnusableInput(f"{path}: cannot write: Is a directory")
        folder, base = os.path.split(os.path.abspath(path))
        try:
            fd, self._temp = tempfile.mkstemp(prefix=f".{base}.", suffix=".part", dir=folder)
        except OSError as exc:
            raise unwritable(path, exc) from None
        try:
            # mkstemp makes the file private; the result gets the usual permissions.
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
            self.out = os.fdopen(fd, "wb", buffering=CHUNK_SIZE)
        except BaseException:
            os.close(fd)
            os.unlink(self._temp)
            raise

    @property
    def temp_path(self) -> str:
        """The temporary file, for a writer that writes it itself (before commit)."""
        return self._temp

    def prepare(self) -> None:
        self.out.flush()
        os.fsync(self.out.fileno())
        self.out.close()

    def publish(self) -> None:
        os.replace(self._temp, self.path)

    def withdraw(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)

    def abort(self) -> None:
        with contextlib.suppress(OSError):
            self.out.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self._temp)


class _StreamTarget:
    """A device or a pipe named as the output: written as it goes, nothing to rename."""

    def __init__(self, path: str) -> None:
        try:
            self.out = open(path, "wb", buffering=CHUNK_SIZE)  # noqa: SIM115 - closed by prepare/abort
        except OSError as exc:
            raise unwritable(path, exc) from None

    def prepare(self) -> None:
        self.out.flush()
        self.out.close()

    def publish(self) -> None:
        pass

    def withdraw(self) -> None:
        pass  # what was written stays written

    def abort(self) -> None:
        with contextlib.suppress(OSError):
            self.out.close()


class _StdoutTarget:
    """Standard output: nothing to rename; a reader that went away raises BrokenPipeError."""

    def __init__(self) -> None:
        stream = sys.stdout
        if stream is None:
            raise UnusableInput("<stdout>: no standard output")
        stream.flush()
        self._text = stream
        buffer: BinaryOut | None = getattr(stream, "buffer", None)
        self.out: BinaryOut = buffer if buffer is not None else _TextSink(stream)

    def prepare(self) -> None:
        self.out.flush()

    def publish(self) -> None:
        pass

    def withdraw(self) -> None:
        pass

    def abort(self) -> None:
        # What was written stays written; the caller reports the cut.
        with contextlib.suppress(BrokenPipeError):
            self.out.flush()


class _TextSink:
    """Writes bytes to a text-only standard output (a test's StringIO, say)."""

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream

    def write(self, data: bytes | memoryview, /) -> int:
        self._stream.write(str(data, "utf-8"))
        return len(data)

    def flush(self) -> None:
        self._stream.flush()


def _compressor(out: Any, compression: str | None, name: str) -> Any:
    if compression == "gzip":
        return gzip.GzipFile(fileobj=out, mode="wb", mtime=0)
    if compression == "bzip2":
        return bz2.BZ2File(out, mode="wb")
    if compression == "xz":
        return lzma.LZMAFile(out, mode="wb")
    if compression == "zstd":
        try:
            import zstandard
        except ImportError:
            raise missing_extra(name, "zstd-compressed output", "zstd") from None
        return zstandard.ZstdCompressor().stream_writer(out, closefd=False)
    return out


# Formats: how results become bytes -------------------------------------------------------


def _position_key(result: dict[str, Any]) -> str:
    return next((key for key in POSITION_KEYS if key in result), POSITION_KEYS[0])


def _joined(value: object) -> str | None:
    if value is None:
        return None
    if isinstance(value, (list, tuple)):
        return LIST_SEPARATOR.join(str(item) for item in value)
    return str(value)


def _text(value: object) -> str | None:
    """A value as a CSV cell: text as it is, anything else as JSON writes it."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float) and math.isfinite(value):
        return float.__repr__(value)
    return json.dumps(value, default=_unknown)


def flat_row(result: dict[str, Any], position_key: str) -> list[Any]:
    """A result as flat cells: position, id, the assessment's keys, error, input problems."""
    assessment = result.get("assessment") or {}
    row: list[Any] = [result.get(position_key), result.get("id")]
    row.extend(assessment.get(key) for key in ASSESSMENT_KEYS)
    row.append(result.get("error"))
    row.append(result.get("input_problems"))
    return row


def flat_columns(position_key: str) -> list[str]:
    return [position_key, "id", *ASSESSMENT_KEYS, "error", "input_problems"]


# Columns holding a list of texts: joined in CSV, list<string> in Parquet.
_LIST_COLUMNS = frozenset(
    index
    for index, name in enumerate(flat_columns("line"))
    if name == "input_problems"
    or any(c.name == name and c.arrow_type == "list<string>" for c in ASSESSMENT_COLUMNS)
)


def reasons_type(pa: Any) -> Any:
    """The Arrow type in which the blocking reasons go to the Parquet writer: lists of
    dictionary-encoded texts. A few hundred texts make up every row's reasons, and given
    their dictionary the writer writes it and the indices as they are, where it would
    otherwise look up every text of every row: half the time it took to write them."""
    return pa.list_(coded_text_type(pa))


def coded_text_type(pa: Any) -> Any:
    """The Arrow type in which texts of a handful of values (the level, the assessment's
    version and time) go to the Parquet writer, for the same reason: dictionary-encoded."""
    return pa.dictionary(pa.int32(), pa.string())


class _JsonLines:
    def __init__(self, out: BinaryOut) -> None:
        self._out = out

    def write(self, result: dict[str, Any]) -> None:
        self._out.write(json_line(result))

    def write_many(self, results: list[dict[str, Any]]) -> None:
        self._out.write(json_lines(results))

    def write_lines(self, data: bytes | memoryview) -> None:
        self._out.write(data)

    def finish(self) -> None:
        pass

    def abort(self) -> None:
        pass


class _EncodedText:
    """The text file the csv module writes to, encoding onto a binary output."""

    def __init__(self, out: BinaryOut) -> None:
        self._out = out

    def write(self, text: str) -> int:
        return self._out.write(text.encode("utf-8", "backslashreplace"))


class _Csv:
    def __init__(self, out: BinaryOut) -> None:
        self._writer = csv.writer(_EncodedText(out), lineterminator="\n")
        self._position_key: str | None = None

    def write(self, result: dict[str, Any]) -> None:
        key = self._position_key or self._start(_position_key(result))
        cells = [
            _joined(cell) if index in _LIST_COLUMNS else _text(cell)
            for index, cell in enumerate(flat_row(result, key))
        ]
        self._writer.writerow(cells)

    def _start(self, position_key: str) -> str:
        # The header waits for the first result: it names that result's position key.
        self._position_key = position_key
        self._writer.writerow(flat_columns(position_key))
        return position_key

    def finish(self) -> None:
        if self._position_key is None:
            self._start(POSITION_KEYS[0])

    def abort(self) -> None:
        pass


class _Parquet:
    """Parquet onto ``out``, or, given the ``path`` of the plain file ``out`` writes, written
    into that file by pyarrow itself: a write to a Python file object takes the interpreter
    lock, which the screening threads take often."""

    def __init__(self, out: BinaryOut, name: str, path: str | None = None) -> None:
        try:
            import pyarrow  # type: ignore[import-untyped]
            import pyarrow.parquet  # type: ignore[import-untyped]
        except ImportError:
            raise missing_extra(name, "Parquet output", "parquet") from None
        self._pa: Any = pyarrow
        self._pq: Any = pyarrow.parquet
        self._out = out
        self._path = path
        self._rows: list[list[Any]] = []
        self._sink: Any = None
        self._writer: Any = None
        self._schema: Any = None
        self._position_key: str | None = None

    def _types(self) -> list[Any]:
        pa = self._pa
        text = pa.string()
        assessment = [self._assessment_type(name, kind) for name, kind in ASSESSMENT_COLUMNS]
        # The position and the id, the assessment's columns, the error and the input problems.
        return [pa.int64(), text, *assessment, text, pa.list_(text)]

    def _assessment_type(self, name: str, type_name: str) -> Any:
        # Texts and lists of texts are dictionary-encoded, but for the fingerprints, which
        # repeat only where whole trades do.
        pa = self._pa
        if type_name == "list<string>":
            return reasons_type(pa)
        if type_name == "string" and name != "uuid":
            return coded_text_type(pa)
        return arrow_type(type_name, pa)

    def write(self, result: dict[str, Any]) -> None:
        key = self._position_key or self._start(_position_key(result))
        row = flat_row(result, key)
        row[1] = _text(row[1])
        problems = row[-1]
        if problems is not None and not isinstance(problems, list):
            row[-1] = [problems]
        self._rows.append(row)
        if len(self._rows) >= PARQUET_BATCH_ROWS:
            self._flush()

    def write_columns(self, columns: dict[str, Any]) -> None:
        """Results given as Arrow columns of the flat layout (``flat_columns``), in order
        after those written so far."""
        key = self._position_key or self._start(next(iter(columns)))
        if list(columns) != flat_columns(key):
            raise ValueError(f"result columns {list(columns)} are not {flat_columns(key)}")
        self._flush()
        from trade_anonymity import _arrow_kernels as kernels

        arrays = [
            column if column.type == field.type else kernels.cast(column, field.type)
            for column, field in zip(columns.values(), self._schema, strict=True)
        ]
        self._writer.write_table(self._pa.Table.from_arrays(arrays, schema=self._schema))

    def _start(self, position_key: str) -> str:
        pa = self._pa
        self._position_key = position_key
        fields = zip(flat_columns(position_key), self._types(), strict=True)
        self._schema = pa.schema([pa.field(name, kind) for name, kind in fields])
        target = self._out if self._path is None else self._path
        self._sink = pa.output_stream(
            target, compression=None, buffer_size=PARQUET_SINK_BUFFER_BYTES
        )
        # A list column's values are its leaf, named as Parquet's list layout names it.
        leaves = {
            field.name: f"{field.name}.list.element" if pa.types.is_list(field.type) else field.name
            for field in self._schema
        }
        # Every column is dictionary-encoded but the positions, which never repeat, and the
        # fingerprints, which repeat only where whole trades do: a dictionary saves them little
        # and slows the writing.
        dictionary = [leaf for name, leaf in leaves.items() if name not in (position_key, "uuid")]
        # The positions go as differences (each 1, packed into next to nothing): faster to
        # write than plain integers, and far smaller even once those are compressed. The
        # fingerprints are not compressed: a hash's hex digits compress little, and
        # compressing them would slow the writing more than it saves.
        compression = {leaf: "snappy" for leaf in leaves.values()}
        compression["uuid"] = "none"
        # Statistics only for the positions, which order the file (a reader finds a range of
        # rows by them): every other column's values spread over each row group, so its
        # minimum and maximum would prune nothing, and computing them slows the writing.
        # The Arrow schema is not stored: its reasons are dictionary arrays, which the file
        # holds as the texts they stand for, and are read back as such.
        self._writer = self._pq.ParquetWriter(
            self._sink,
            self._schema,
            use_dictionary=dictionary,
            compression=compression,
            column_encoding={position_key: "DELTA_BINARY_PACKED"},
            write_statistics=[position_key],
            store_schema=False,
        )
        return position_key

    def _flush(self) -> None:
        if not self._rows:
            return
        columns = list(zip(*self._rows, strict=True))
        self._rows = []
        arrays = []
        for index, (values, field) in enumerate(zip(columns, self._schema, strict=True)):
            if index in _LIST_COLUMNS:
                values = tuple(
                    None if value is None else [str(item) for item in value] for value in values
                )
            arrays.append(self._pa.array(values, type=field.type))
        self._writer.write_batch(self._pa.RecordBatch.from_arrays(arrays, schema=self._schema))

    def finish(self) -> None:
        if self._position_key is None:
            self._start(POSITION_KEYS[0])
        self._flush()
        self._writer.close()
        self._let_go()

    def _let_go(self) -> None:
        # Writes out the buffer. pyarrow's own file is closed; a Python file object is detached
        # and stays open: the buffer, when collected, would close it.
        if self._path is not None:
            self._sink.close()
        else:
            self._sink.detach()

    def abort(self) -> None:
        # Left open, the writer would add its footer to a closed file when collected, and
        # the buffer would write into it.
        if self._writer is not None:
            with contextlib.suppress(Exception):
                self._writer.close()
        if self._sink is not None:
            with contextlib.suppress(Exception):
                self._let_go()


# The writer ---------------------------------------------------------------------------------


class ResultWriter:
    """Results written one at a time; a file appears only once commit() has been called
    (or prepare(), which writes everything out, then publish(), which renames it into place:
    so that it appears together with other outputs, or not at all).

    Leaving the ``with`` block without commit() (an error, an interruption) removes
    the temporary file, so a cut run never leaves a file that looks whole. On
    standard output a reader that went away raises BrokenPipeError from write() or
    commit(); an output that cannot take the bytes (a full disk) raises UnwritableOutput.
    """

    def __init__(self, path: str | None, output_format: str, compression: str | None) -> None:
        name = "<stdout>" if path is None else path
        self.name = name
        self.format = output_format
        self.compression = compression
        self._target: _FileTarget | _StreamTarget | _StdoutTarget
        if path is None:
            self._target = _StdoutTarget()
        elif is_stream(path):
            self._target = _StreamTarget(path)
        else:
            self._target = _FileTarget(path)
        self._spool: IO[bytes] | None = None
        self._done = False
        self._prepared = False
        self._published = False
        try:
            out: Any = self._target.out
            if output_format == "parquet" and not isinstance(self._target, _FileTarget):
                # Parquet needs to know where it is in its file; a pipe cannot tell it.
                self._spool = tempfile.TemporaryFile()  # noqa: SIM115 - closed by commit/abort
                out = self._spool
            self._body = _compressor(out, compression, name)
            self._format: _JsonLines | _Csv | _Parquet
            if output_format == "csv":
                self._format = _Csv(self._body)
            elif output_format == "parquet":
                path = None
                if compression is None and isinstance(self._target, _FileTarget):
                    path = self._target.temp_path
                self._format = _Parquet(self._body, name, path)
            else:
                self._format = _JsonLines(self._body)
        except BaseException:
            self.abort()
            raise

    def _check_open(self) -> None:
        if self._done or self._prepared:
            raise ValueError(f"{self.name}: results already committed or aborted")

    def _unwritable(self, exc: OSError) -> BaseException:
        # A reader of standard output that went away is not a full disk: it has its own
        # ending, which the caller gives it.
        return exc if isinstance(exc, BrokenPipeError) else unwritable(self.name, exc)

    def write(self, result: dict[str, Any]) -> None:
        self._check_open()
        try:
            self._format.write(result)
        except OSError as exc:
            raise self._unwritable(exc) from None

    def write_columns(self, columns: dict[str, Any]) -> None:
        """Results as Arrow columns of the flat layout, for Parquet output."""
        self._check_open()
        if not isinstance(self._format, _Parquet):
            raise ValueError(f"{self.name}: {self.format} output takes results, not columns")
        try:
            self._format.write_columns(columns)
        except OSError as exc:
            raise self._unwritable(exc) from None

    def write_lines(self, data: bytes | memoryview) -> None:
        """Result lines of JSON Lines output, already made by ``json_line``; a memoryview
        is written before the call returns, and not kept."""
        self._check_open()
        if not isinstance(self._format, _JsonLines):
            raise ValueError(f"{self.name}: {self.format} output takes results, not lines")
        try:
            self._format.write_lines(data)
        except OSError as exc:
            raise self._unwritable(exc) from None

    def write_many(self, results: list[dict[str, Any]]) -> None:
        """The results one after another, as write() writes each, in fewer writes."""
        self._check_open()
        format = self._format
        try:
            if isinstance(format, _JsonLines):
                format.write_many(results)
            else:
                for result in results:
                    format.write(result)
        except OSError as exc:
            raise self._unwritable(exc) from None

    def commit(self) -> None:
        """prepare(), then publish()."""
        self.prepare()
        self.publish()

    def prepare(self) -> None:
        """Every result written out and on disk, beside the destination; publish() next."""
        self._check_open()
        try:
            self._format.finish()
            if self._body is not self._target.out and self._body is not self._spool:
                self._body.close()  # the compressor's end; the file itself stays open
            if self._spool is not None:
                self._spool.flush()
                self._spool.seek(0)
                shutil.copyfileobj(self._spool, self._target.out, CHUNK_SIZE)
            self._target.prepare()
        except BaseException as exc:
            self.abort()
            if isinstance(exc, OSError):
                raise self._unwritable(exc) from None
            raise
        self._prepared = True
        self._close_spool()

    def publish(self) -> None:
        """The prepared results renamed into place: the file appears, whole."""
        if self._done or not self._prepared:
            raise ValueError(f"{self.name}: results not prepared, or already committed")
        try:
            self._target.publish()
        except BaseException as exc:
            self.abort()
            if isinstance(exc, OSError):
                raise self._unwritable(exc) from None
            raise
        self._done = self._published = True

    def withdraw(self) -> None:
        """Takes a published file back, for a run whose other outputs could not be written
        (what standard output or a device was sent stays sent)."""
        if self._published:
            self._published = False
            self._target.withdraw()

    def abort(self) -> None:
        """Drops a file's partial results; standard output keeps what it was sent."""
        if self._done:
            return
        self._done = True
        try:
            format = getattr(self, "_format", None)
            if format is not None:
                format.abort()
            body = getattr(self, "_body", None)
            if body is not None and body is not self._target.out and body is not self._spool:
                # A compressor's end goes into the temporary file, which goes with it.
                with contextlib.suppress(Exception):
                    body.close()
        finally:
            self._close_spool()
            self._target.abort()

    def _close_spool(self) -> None:
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    def __enter__(self) -> ResultWriter:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.abort()


def result_format(path: str | None, output_format: str | None = None) -> str:
    """The format results written to ``path`` take: ``output_format``, else the name's."""
    if output_format is not None:
        return output_format
    named_format = None if path in (None, "-") else split_suffixes(path)[0]
    return named_format if named_format in OUTPUT_FORMATS else "jsonl"


def open_results(path: str | None, output_format: str | None = None) -> ResultWriter:
    """A writer of results to a file, or to standard output for None or "-".

    The format is ``output_format`` when given, else the file name's ending
    (".csv", ".parquet"; anything else JSON Lines); a ".gz", ".bz2", ".xz" or ".zst"
    ending compresses JSON Lines and CSV output.
    """
    if output_format is not None and output_format not in OUTPUT_FORMATS:
        raise UnusableInput(f"unknown output format {output_format!r}")
    if path == "-":
        path = None
    compression = None if path is None else split_suffixes(path)[1]
    format = result_format(path, output_format)
    if format == "parquet" and compression is not None:
        raise UnusableInput(
            f"{path}: Parquet output is compressed inside the file; drop the ending"
        )
    return ResultWriter(path, format, compression)
