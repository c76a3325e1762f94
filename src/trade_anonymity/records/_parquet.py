"""Parquet input, read one record batch at a time."""

from __future__ import annotations

import contextlib
import hashlib
import tempfile
from collections.abc import Iterator
from typing import IO, Any

from trade_anonymity.fields import TEXT_FIELDS
from trade_anonymity.records._common import CHUNK_SIZE, Record, UnusableInput, missing_extra
from trade_anonymity.records._csv import check_columns
from trade_anonymity.records._stream import Decoded

# Rows turned into dictionaries at a time: a batch of them is the reader's memory.
RECORD_BATCH_ROWS = 8_192
# Rows per batch on the columnar path, where a row costs a few bytes.
ARROW_BATCH_ROWS = 65_536


def _pyarrow(name: str) -> tuple[Any, Any]:
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.parquet  # type: ignore[import-untyped]
    except ImportError:
        raise missing_extra(name, "Parquet", "parquet") from None
    return pyarrow, pyarrow.parquet


class ParquetRows:
    """A Parquet file's rows as records, or its record batches for columnar work.

    The reader needs random access, so compressed data, standard input or a pipe is
    first copied, decompressed, into an anonymous temporary file; a plain regular file
    is read where it is, and hashed once all of it has been read.
    """

    def __init__(self, stream: Decoded, path: str) -> None:
        self._stream = stream
        self._name = stream.raw.name
        self._pa, self._pq = _pyarrow(self._name)
        self._spool: IO[bytes] | None = None
        self._path: str | None = None
        self._source: Any
        if stream.compression is None and stream.raw.size is not None:
            self._path = path
            self._source = path
        else:
            self._spool = tempfile.TemporaryFile()  # noqa: SIM115 - closed by close()
            while chunk := stream.read(CHUNK_SIZE):
                self._spool.write(chunk)
            self._spool.seek(0)
            self._source = self._spool
        self._sha256: str | None = None
        self.rows_read = 0
        self._files: list[Any] = []  # the readers opened, closed by close()
        try:
            self._file = self._open()
            schema = self._file.schema_arrow
        except (self._pa.ArrowException, OSError, ValueError) as exc:
            self.close()
            raise UnusableInput(f"{self._name}: not a readable Parquet file: {exc}") from None
        check_columns(self._name, list(schema.names), "Parquet schema")
        self.schema: Any = schema
        self.row_count: int = self._file.metadata.num_rows

    def _open(self, **options: Any) -> Any:
        file = self._pq.ParquetFile(self._source, **options)
        self._files.append(file)
        return file

    @property
    def sha256(self) -> str | None:
        if self._path is None:
            return self._stream.raw.sha256
        return self._sha256

    def batches(
        self, batch_rows: int = ARROW_BATCH_ROWS, threads: bool = True, *, coded: bool = False
    ) -> Iterator[Any]:
        """The file's pyarrow RecordBatches; a fault in the data is UnusableInput. With
        ``coded``, the text columns of trade fields come as dictionary arrays, as the file
        holds them: a field's values are few, and no text is then made, checked or hashed
        once per row (a value read once per row, as the records are, costs more so)."""
        file = self._file
        if coded:
            schema = self.schema
            names = [
                name
                for name in schema.names
                if name in TEXT_FIELDS and self._pa.types.is_string(schema.field(name).type)
            ]
            if names:
                if self._spool is not None:
                    self._spool.seek(0)
                try:
                    file = self._open(read_dictionary=names, metadata=file.metadata)
                except (self._pa.ArrowException, OSError, ValueError) as exc:
                    raise UnusableInput(f"{self._name}: unreadable Parquet data: {exc}") from None
        batches = file.iter_batches(batch_size=batch_rows, use_threads=threads)
        while True:
            try:
                batch = next(batches)
            except StopIteration:
                break
            except (self._pa.ArrowException, OSError, ValueError) as exc:
                raise UnusableInput(
                    f"{self._name}: unreadable Parquet data after row {self.rows_read}: {exc}"
                ) from None
            self.rows_read += batch.num_rows
            yield batch
        self._finish()

    def __iter__(self) -> Iterator[Record]:
        row = 0
        # Decoding columns on threads gains little next to making the dictionaries, and
        # doubles the peak memory.
        for batch in self.batches(RECORD_BATCH_ROWS, threads=False):
            try:
                values = batch.to_pylist()
            except (self._pa.ArrowException, ValueError) as exc:
                raise UnusableInput(
                    f"{self._name}: unreadable Parquet data at row {row}: {exc}"
                ) from None
            for value in values:
                yield Record("row", row, value)
                row += 1

    def _finish(self) -> None:
        if self._path is not None and self._sha256 is None and self._stream.raw.digest:
            try:
                with open(self._path, "rb") as handle:
                    self._sha256 = hashlib.file_digest(handle, "sha256").hexdigest()
            except OSError:
                pass

    def close(self) -> None:
        for file in self._files:
            with contextlib.suppress(self._pa.ArrowException, OSError):
                file.close()
        self._files.clear()
        if self._spool is not None:
            self._spool.close()
            self._spool = None
