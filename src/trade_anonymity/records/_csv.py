"""CSV with a header row: one record per later row, tier columns read as integers."""

from __future__ import annotations

import csv
import io
import re
from collections.abc import Iterator
from typing import Any

from trade_anonymity._screen import read_tier
from trade_anonymity.fields import INTEGER_FIELDS, TEXT_FIELDS
from trade_anonymity.records._common import Record, UnusableInput
from trade_anonymity.records._stream import Decoded, ReadableFile

_TRADE_FIELDS = INTEGER_FIELDS | TEXT_FIELDS
# Bytes that are not UTF-8 arrive as lone surrogates (the surrogateescape handler), so a
# bad row is found after the csv module has split it, without losing the rows around it.
_NOT_UTF8 = re.compile("[\udc80-\udcff]")


def check_columns(name: str, columns: list[str], what: str) -> None:
    """Refuses a header that is not one: without it every trade field would read as absent."""
    seen: set[str] = set()
    for column in columns:
        if column in seen:
            raise UnusableInput(f"{name}: the {what} names column {column!r} twice")
        seen.add(column)
    if not seen & _TRADE_FIELDS:
        shown = ", ".join(repr(column) for column in columns[:4])
        more = ", ..." if len(columns) > 4 else ""
        raise UnusableInput(
            f"{name}: the {what} names none of the trade fields (found {shown}{more}); "
            "a header row is required"
        )


def _tier(text: str) -> int | str:
    # A plain decimal integer is that integer (one outside 32 bits is then reported as
    # such); any other text is the number it writes by the engine's rule ("5.0", as a float
    # column with a gap is written, is 5), or stays text, which the engine reads as absent
    # and strict checking reports. isdigit() alone would let other scripts' digits and
    # superscripts through.
    digits = text[1:] if text[:1] in ("+", "-") else text
    if digits.isascii() and digits.isdigit():
        try:
            return int(text)
        except ValueError:  # more digits than int() converts
            return text
    tier = read_tier(text)
    return text if tier is None else tier


class CsvRows:
    """The header is read when the reader is made; iterating gives the rows after it."""

    def __init__(self, stream: Decoded) -> None:
        self._name = stream.raw.name
        text = io.TextIOWrapper(
            io.BufferedReader(ReadableFile(stream), 1 << 16),
            encoding="utf-8",
            errors="surrogateescape",
            newline="",
        )
        self._reader = csv.reader(text, strict=True)
        self.header: list[str] | None = self._read_header()

    def _read_header(self) -> list[str] | None:
        while True:
            try:
                row = next(self._reader)
            except StopIteration:
                return None  # an empty input: no records, and nothing wrong with it
            except csv.Error as exc:
                line = self._reader.line_num
                raise UnusableInput(f"{self._name}:{line}: unreadable CSV header: {exc}") from None
            if row:
                break
        joined = "".join(row)
        if "\x00" in joined or _NOT_UTF8.search(joined):
            raise UnusableInput(f"{self._name}: not a CSV text file (binary or not UTF-8)")
        check_columns(self._name, row, "CSV header")
        return row

    def __iter__(self) -> Iterator[Record]:
        header = self.header
        if header is None:
            return
        width = len(header)
        tiers = [column for column in header if column in INTEGER_FIELDS]
        reader = self._reader
        last_line = reader.line_num
        while True:
            start = last_line + 1
            try:
                row = next(reader)
            except StopIteration:
                return
            except csv.Error as exc:
                last_line = reader.line_num
                yield Record("line", start, None, f"malformed CSV row: {exc}")
                continue
            last_line = reader.line_num
            if not row:
                continue
            if len(row) != width:
                yield Record(
                    "line",
                    start,
                    None,
                    f"expected {width} cells as in the header, found {len(row)}",
                )
                continue
            joined = "".join(row)
            if "\x00" in joined:
                yield Record("line", start, None, "malformed CSV row: a cell holds a NUL byte")
                continue
            if not joined.isascii() and _NOT_UTF8.search(joined):
                yield Record("line", start, None, "not valid UTF-8")
                continue
            value: dict[str, Any] = dict(zip(header, row, strict=True))
            if "" in row:
                value = {column: text for column, text in value.items() if text}
            for column in tiers:
                text = value.get(column)
                if text is not None:
                    value[column] = _tier(text)
            yield Record("line", start, value)
