"""Screening pandas and polars frames through the columnar path.

A frame's integer tiers often arrive as floats: pandas stores an integer column that holds a
missing value as float64 (NaN for the gap). The engine reads a float tier that is a whole
number within 32 bits as that integer on every screening path (a trade dictionary, a JSON
number, an Arrow column, a CSV cell), so a frame's float column is screened as it is, NaN
being a gap. `assess_frame` reports, per such column, how many cells the engine read from a
float and how many it found unreadable (a fraction, an infinity, a number outside 32 bits, or
a value of another kind), which read as absent, as they would in a trade dictionary; the
engine's `read_tier` decides each distinct value.
"""

from __future__ import annotations

import math
from typing import Any, Generic, NamedTuple, TypeVar

from trade_anonymity._screen import Screener, read_tier
from trade_anonymity.fields import FIELDS, INTEGER_FIELDS

__all__ = ["FrameAssessment", "FrameReport", "assess_frame"]

TIERS = tuple(name for name in FIELDS if name in INTEGER_FIELDS)

FrameT = TypeVar("FrameT")


class FrameReport(NamedTuple):
    """What the conversion of a frame's tier columns did, per column name.

    `converted`: cells of a float (or mixed) tier column that held a whole number and were
    screened as that integer. `unreadable`: cells that held a value but no tier (a fraction,
    an infinity, a number outside 32 bits, a text, ...), screened as an absent field. Missing
    cells (NaN, None, null) are in neither. Only tier columns that needed converting appear.
    """

    converted: dict[str, int]
    unreadable: dict[str, int]


class FrameAssessment(NamedTuple, Generic[FrameT]):
    """The assessments, one row per row of the frame (a frame of the same kind, with the same
    index for pandas), and the report of the tier conversions."""

    frame: FrameT
    report: FrameReport


def assess_frame(frame: FrameT, screener: Screener, *, threads: int = 1) -> FrameAssessment[FrameT]:
    """Screen every row of a pandas or polars frame with `screener`.

    Returns `(assessments, report)`: `assessments` is a frame of the same kind and length with
    the twelve assessment columns (a pandas result keeps the input's index), and `report` says
    which float tier cells were converted to integers and which could not be read.  Columns
    other than the nine trade fields are ignored.
    """
    module = type(frame).__module__.split(".")[0]
    if module == "pandas":
        table, report = _pandas_table(frame)
        assessed = screener.assess_arrow(table, threads=threads)
        pa = _pyarrow()
        result: Any = pa.table(assessed).to_pandas()
        result.index = frame.index  # type: ignore[attr-defined]
        return FrameAssessment(result, report)
    if module == "polars":
        import polars as pl

        converted_frame, report = _polars_converted(frame)
        assessed = screener.assess_arrow(converted_frame, threads=threads)
        return FrameAssessment(pl.DataFrame(assessed), report)  # type: ignore[arg-type]
    raise TypeError(
        f"assess_frame() argument 'frame' must be a pandas or polars DataFrame, "
        f"not '{type(frame).__qualname__}'"
    )


def _tier_cell(value: Any) -> tuple[int | None, str]:
    """A tier cell of a mixed column: the integer it reads as and how ("int", "converted",
    "missing" or "unreadable"). Integers and bools keep the reading of a trade dictionary."""
    if value is None:
        return None, "missing"
    if isinstance(value, bool) or _is_integer(value):
        number = read_tier(int(value))
        return (number, "int") if number is not None else (None, "unreadable")
    if isinstance(value, float) or _is_float(value):
        real = float(value)
        if math.isnan(real):
            return None, "missing"
        number = read_tier(real)
        return (number, "converted") if number is not None else (None, "unreadable")
    if type(value).__name__ in ("NAType", "NaTType"):
        return None, "missing"
    return None, "unreadable"


def _is_integer(value: Any) -> bool:
    import numpy as np

    return isinstance(value, int | np.integer | np.bool_)


def _is_float(value: Any) -> bool:
    import numpy as np

    return isinstance(value, np.floating)


def _pyarrow() -> Any:
    import pyarrow  # type: ignore[import-untyped]

    return pyarrow


def _float_tiers(values: Any) -> tuple[Any, int, int]:
    """A float column as the engine reads it (NaN a gap), and the counts of the cells it reads
    and of those it cannot, from the engine's reading of each distinct value."""
    import numpy as np

    pa = _pyarrow()
    numbers = np.asarray(values, dtype=np.float64)
    missing = np.isnan(numbers)
    distinct, counts = np.unique(numbers[~missing], return_counts=True)
    converted = 0
    unreadable = 0
    for value, count in zip(distinct.tolist(), counts.tolist(), strict=True):
        if read_tier(value) is None:
            unreadable += count
        else:
            converted += count
    return pa.array(numbers, mask=missing), converted, unreadable


def _pandas_table(frame: Any) -> tuple[Any, FrameReport]:
    import numpy as np

    pa = _pyarrow()
    columns: dict[str, Any] = {}
    converted: dict[str, int] = {}
    unreadable: dict[str, int] = {}
    for name in FIELDS:
        if name not in frame.columns:
            continue
        series = frame[name]
        if isinstance(series, type(frame)):  # repeated column names: the last one wins
            series = series.iloc[:, -1]
        kind = getattr(series.dtype, "kind", "O")
        if name in TIERS and kind == "f":
            values = series.to_numpy(dtype=np.float64, na_value=np.nan)
            columns[name], converted[name], unreadable[name] = _float_tiers(values)
        elif name in TIERS and kind == "O":
            cells = [_tier_cell(v) for v in series.tolist()]
            columns[name] = pa.array([v for v, _ in cells], pa.int64())
            if any(how in ("converted", "unreadable") for _, how in cells):
                converted[name] = sum(how == "converted" for _, how in cells)
                unreadable[name] = sum(how == "unreadable" for _, how in cells)
        elif kind == "O" and str(series.dtype) == "object":
            # A text field reads only texts; anything else in the cell is absent, as in a
            # trade dictionary, rather than a reason for the conversion to fail.
            columns[name] = pa.array(
                [v if isinstance(v, str) else None for v in series.tolist()], pa.string()
            )
        else:
            columns[name] = pa.Array.from_pandas(series)
    length = len(frame)
    table = pa.table(columns) if columns else pa.table({"_": pa.nulls(length)})
    return table, FrameReport(converted, unreadable)


def _polars_converted(frame: Any) -> tuple[Any, FrameReport]:
    import polars as pl

    converted: dict[str, int] = {}
    unreadable: dict[str, int] = {}
    replacements = []
    for name in TIERS:
        if name not in frame.columns or not frame.schema[name].is_float():
            continue
        values = frame[name].cast(pl.Float64).to_numpy()
        array, converted[name], unreadable[name] = _float_tiers(values)
        replacements.append(pl.Series(name, array))
    present = [name for name in FIELDS if name in frame.columns]
    selected = frame.select(present) if present else pl.DataFrame({"_": [None] * len(frame)})
    if replacements:
        selected = selected.with_columns(replacements)
    return selected, FrameReport(converted, unreadable)
