"""Screening Parquet record batches column by column: the rows the dictionary path gives.

A batch is scored with ``Screener.assess_arrow`` and its result lines are made as Arrow
columns for Parquet output, without a dictionary per row. The engine blocks for input
problems and lists them; what the job adds to its answer is computed per distinct value
of each column, with the same rules as for a trade dictionary: which fields are absent or
unreadable (the engine's own reading of each distinct value decides), the "id" column and the
counts.

The path is only taken where it gives exactly the dictionary path's output: every column of
the file has a type whose values the dictionary path reads without fail and the columnar
reader reads as it does (texts, integers, booleans, floats, dictionary-encoded texts, nulls;
string views, for one, take the dictionary path).
A batch whose scoring fails is screened through the dictionary path instead.
"""

from __future__ import annotations

import contextlib
import threading
from array import array
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import Any

from trade_anonymity.fields import FIELDS, screened_fields
from trade_anonymity.records import ASSESSMENT_KEYS, UnusableInput, flat_columns
from trade_anonymity.records._parquet import ARROW_BATCH_ROWS
from trade_anonymity.records._results import _text, reasons_type
from trade_anonymity.screening.interrupts import ENDS_THE_RUN
from trade_anonymity.screening.options import ScreeningOptions
from trade_anonymity.screening.summary import Summary

# Rows of the first batch scored and passed on by themselves: the finishing and writing
# threads then start on them while the rest of that batch is scored.
FIRST_BATCH_ROWS = 8_192


def load_kernels_in_background() -> None:
    """Starts loading pyarrow's compute kernels on a thread of its own, for a run that may
    screen column by column, while the population is read: the finishing thread would
    otherwise load them on the first batch while the other stages wait for it. An import
    that fails here is left for the finishing thread to report."""

    def load() -> None:
        with contextlib.suppress(ImportError):
            from trade_anonymity import _arrow_kernels  # noqa: F401

    threading.Thread(target=load, name="load compute kernels", daemon=True).start()


def columnar_types(schema: Any) -> bool:
    """True when every column of ``schema`` is of a type the columnar path reads exactly as
    the dictionary path reads its values."""
    import pyarrow as pa  # type: ignore[import-untyped]

    types = pa.types

    def plain(kind: Any) -> bool:
        return bool(
            types.is_string(kind)
            or types.is_large_string(kind)
            or types.is_integer(kind)
            or types.is_boolean(kind)
            or types.is_float32(kind)
            or types.is_float64(kind)
            or types.is_null(kind)
        )

    for field in schema:
        kind = field.type
        if types.is_dictionary(kind):
            if not (types.is_string(kind.value_type) or types.is_large_string(kind.value_type)):
                return False
        elif not plain(kind):
            return False
    return True


def _unreadable_count(name: str, column: Any, pa: Any, pc: Any) -> int:
    """The rows whose value of field ``name`` the engine cannot read."""
    if pa.types.is_dictionary(column.type):
        if column.dictionary.null_count == 0:
            return _unreadable_codes(name, column, pa, pc)
        column = pc.dictionary_decode(column)
    if column.null_count == len(column):
        return 0
    uniques = pc.unique(pc.drop_null(column)).to_pylist()
    unreadable = [value for value in uniques if not _readable(name, value)]
    if not unreadable:
        return 0
    if len(unreadable) == len(uniques):
        return int(len(column) - column.null_count)
    mask = pc.is_in(column, value_set=pa.array(unreadable, type=column.type))
    return int(pc.sum(mask).as_py() or 0)


def _unreadable_codes(name: str, column: Any, pa: Any, pc: Any) -> int:
    """``_unreadable_count`` of a dictionary array whose dictionary holds no null: its values
    are read once each, and only the rows of a value the engine cannot read are counted (a
    value of the dictionary may be in no row)."""
    values = column.dictionary.to_pylist()
    unreadable = [code for code, value in enumerate(values) if not _readable(name, value)]
    if not unreadable:
        return 0
    codes = column.indices
    mask = pc.is_in(codes, value_set=pa.array(unreadable, type=codes.type))
    return int(pc.sum(mask).as_py() or 0)


# What the engine reads of values met before, by field, the value's type and the value:
# True and 1 are one key of a dictionary but not one value to the engine.
_readings: dict[tuple[str, type, Any], bool] = {}
_MOST_READINGS_KEPT = 4096


def _readable(name: str, value: Any) -> bool:
    """Whether the engine reads ``value`` as field ``name``."""
    key = (name, type(value), value)
    try:
        known = _readings.get(key)
    except TypeError:  # a value that cannot be a key
        known = None
    if known is None:
        known = screened_fields({name: value})[FIELDS.index(name)]
        if len(_readings) < _MOST_READINGS_KEPT:
            with contextlib.suppress(TypeError):
                _readings[key] = known
    return known


def results_table(
    batch: Any, assessed: Any, first_row: int, job: ScreeningOptions, summary: Summary
) -> dict[str, Any]:
    """The batch's result lines as an Arrow table of the flat result columns, counted in
    ``summary`` exactly as the dictionary path counts each row."""
    import pyarrow as pa

    from trade_anonymity import _arrow_kernels as pc

    rows = batch.num_rows
    names = list(batch.schema.names)
    absent: dict[str, int] = {}
    unreadable: dict[str, int] = {}
    for name in FIELDS:
        if name not in names:
            absent[name] = rows
            continue
        column = batch.column(name)
        absent[name] = column.null_count
        found = _unreadable_count(name, column, pa, pc)
        if found:
            unreadable[name] = found

    columns: dict[str, Any] = {key: assessed.column(key) for key in ASSESSMENT_KEYS}

    columns["blocking_reasons"] = _encoded_reasons(columns["blocking_reasons"], pa, pc)
    columns["overall_risk_level"] = pc.dictionary_encode(columns["overall_risk_level"])
    for name in ("assessment_version", "assessed_at"):
        columns[name] = _coded_by_part(columns[name], pa, pc)
    summary.count_columns(rows, columns, absent, unreadable)

    # From a buffer: pa.array() of a Python sequence would first check for pandas, importing it.
    out: dict[str, Any] = {"row": _positions(first_row, rows, pa, pc)}
    if job.id_field in names:
        ids = batch.column(job.id_field).to_pylist()
        out["id"] = pa.array([_text(value) for value in ids], type=pa.string())
    else:
        out["id"] = pa.nulls(rows, type=pa.string())
    out.update(columns)
    out["error"] = pa.nulls(rows, type=pa.string())
    if job.strict or job.require_fields:
        # The engine's lists, asked for with the assessments.
        out["input_problems"] = _whole(assessed.column("input_problems"), pa)
    else:
        out["input_problems"] = pa.nulls(rows, type=pa.list_(pa.string()))
    assert list(out) == flat_columns("row")
    return out


def _whole(column: Any, pa: Any) -> Any:
    """The column as one array."""
    return column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column


def _parts(column: Any) -> list[Any]:
    """The column's arrays: its chunks, or the array itself."""
    return list(column.chunks) if hasattr(column, "chunks") else [column]


def _coded_by_part(texts: Any, pa: Any, pc: Any) -> Any:
    """A text column each of whose parts (its chunks: the engine's ranges of rows) holds one
    text in all its rows, as a dictionary array of those texts, made without a lookup per row;
    any other column as one array as it is (the writer keeps a dictionary only while each
    part of a column has the same)."""
    parts = [part for part in _parts(texts) if len(part)]
    if not parts or texts.null_count:
        return _whole(texts, pa)
    codes = array("i")
    firsts: dict[str, int] = {}
    values = []
    for part in parts:
        bounds = pc.min_max(part)
        if bounds["min"] != bounds["max"]:
            return _whole(texts, pa)
        text = bounds["min"].as_py()
        if text not in firsts:
            firsts[text] = len(firsts)
            values.append(part.slice(0, 1))
        codes.extend(array("i", [firsts[text]]) * len(part))
    indices = pa.Array.from_buffers(pa.int32(), len(codes), [None, pa.py_buffer(codes)])
    return pa.DictionaryArray.from_arrays(indices, pa.concat_arrays(values))


def _encoded_reasons(reasons: Any, pa: Any, pc: Any) -> Any:
    """The reasons column in the writer's type (``reasons_type``), part by part as the engine
    made it, without joining its parts: their texts dictionary-encoded once, here, for the
    whole batch, so that every part has the same dictionary (the distinct texts in the order
    they first occur)."""
    parts = _parts(reasons)
    texts = pc.dictionary_encode(
        pa.chunked_array([pc.list_flatten(part) for part in parts], type=pa.string())
    )
    coded = texts.chunks
    if len(coded) != len(parts):  # pyarrow leaves out the empty parts: then as one array
        whole = _whole(reasons, pa)
        parts, coded = [whole], [_whole(texts, pa)]
    encoded = []
    for part, values in zip(parts, coded, strict=True):
        offsets = pc.subtract(part.offsets, part.offsets[0])
        mask = pc.is_null(part) if part.null_count else None
        encoded.append(pa.ListArray.from_arrays(offsets, values, mask=mask))
    if not encoded:
        return pa.array([], type=reasons_type(pa))
    if len(encoded) == 1:
        return pc.cast(encoded[0], reasons_type(pa))
    return pa.chunked_array([pc.cast(part, reasons_type(pa)) for part in encoded])


_counting: list[Any] = []  # the row numbers from 0, as an Arrow array, made once


def _positions(first: int, count: int, pa: Any, pc: Any) -> Any:
    """The row numbers from ``first`` as an Arrow array of 64-bit integers: numbers from 0,
    made once from a buffer (pa.array() of a Python sequence would first check for pandas,
    importing it), and added to in C."""
    if not _counting or len(_counting[0]) < count:
        numbers = array("q", range(max(count, ARROW_BATCH_ROWS)))
        buffers = [None, pa.py_buffer(numbers)]
        _counting[:] = [pa.Array.from_buffers(pa.int64(), len(numbers), buffers)]
    return pc.add(_counting[0].slice(0, count), pa.scalar(first, pa.int64()))


def _head_first(batches: Iterable[Any], rows: int) -> Iterator[Any]:
    """The batches, the first of them in two: its first ``rows`` rows, then the rest."""
    first = True
    for batch in batches:
        if first and batch.num_rows > rows:
            yield batch.slice(0, rows)
            batch = batch.slice(rows)
        first = False
        yield batch


def valid_batches(name: str, batches: Iterable[Any]) -> Iterator[tuple[int, Any]]:
    """Each batch with the number of its first row, once checked in full: the dictionary
    path cannot read a text that is not UTF-8, and neither does this one. The first batch
    comes in two, its first FIRST_BATCH_ROWS rows alone."""
    import pyarrow as pa

    first_row = 0
    for batch in _head_first(batches, FIRST_BATCH_ROWS):
        try:
            batch.validate(full=True)
        except (pa.ArrowException, ValueError) as exc:
            raise UnusableInput(
                f"{name}: unreadable Parquet data at row {first_row}: {exc}"
            ) from None
        yield first_row, batch
        first_row += batch.num_rows


def screen_batches(
    name: str,
    batches: Iterable[Any],
    assess_arrow: Callable[[Any], Any],
    job: ScreeningOptions,
    summary: Summary,
    write: Callable[[dict[str, Any]], None],
    fallback: Callable[[Any, int], None],
) -> None:
    """Every batch scored column by column and written; a batch whose scoring fails goes to
    ``fallback(batch, first_row)`` (the dictionary path), so its rows still get their
    results or error records.

    The work runs as a pipeline of three threads (pyarrow and the screener release the
    interpreter lock): while a batch is scored here, the one before it is finished (its
    checks and counts) on a thread of its own, and the one before that is written on a
    third. Each stage takes the batches in order, one at a time, so the output keeps the
    input's order; ``summary`` is counted into by the finishing thread alone, and by this
    thread only once nothing is being finished. No more than three batches are in hand."""
    import pyarrow as pa

    with ThreadPoolExecutor(1) as finishing, ThreadPoolExecutor(1) as writing:
        finished: Future[dict[str, Any]] | None = None
        written: Future[None] | None = None

        def hand_on() -> None:
            """The batch being finished, once it is, to the writer (after the one before)."""
            nonlocal finished, written
            if finished is None:
                return
            columns = finished.result()
            finished = None
            if written is not None:
                written.result()
                written = None
            written = writing.submit(write, columns)

        try:
            for first_row, batch in valid_batches(name, batches):
                try:
                    # Read as a stream: pa.table() would first check for a pandas frame,
                    # importing pandas, which costs more than scoring a batch.
                    assessed = pa.RecordBatchReader.from_stream(assess_arrow(batch)).read_all()
                except ENDS_THE_RUN:
                    raise
                except BaseException:
                    assessed = None
                hand_on()
                if assessed is None or assessed.num_rows != batch.num_rows:
                    if written is not None:
                        written.result()
                        written = None
                    fallback(batch, first_row)
                else:
                    finished = finishing.submit(
                        results_table, batch, assessed, first_row, job, summary
                    )
            hand_on()
            if written is not None:
                written.result()
        finally:
            # Whatever ends the run, nothing is finished or written when the output is dropped.
            under_way: list[Future[Any]] = [f for f in (finished, written) if f is not None]
            wait(under_way)
