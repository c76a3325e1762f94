"""JSON Lines and JSON array documents, read as a stream of records."""

from __future__ import annotations

import codecs
import json
import re
from collections.abc import Iterator
from typing import Any, BinaryIO

from trade_anonymity.records._common import CHUNK_SIZE, Record, RecordBlock, UnusableInput
from trade_anonymity.records._stream import Decoded, Readable

_WHITESPACE = re.compile(r"[ \t\n\r]*")
# orjson reads an integer beyond 64 bits as a float, where json.loads keeps it whole.
# Any such integer has at least 19 digits in a row, so a line with such a run takes
# the slow path (a digit run inside a string only costs time, never changes a value).
# Counting the digits first is cheaper than the search, and most lines have fewer.
_LONG_INTEGER_DIGITS = 19
_LONG_DIGIT_RUN = re.compile(rb"[0-9]{%d}" % _LONG_INTEGER_DIGITS)
_NOT_DIGITS = bytes(byte for byte in range(256) if not 0x30 <= byte <= 0x39)
# A whole read is searched at once: every digit mapped to "0", every other byte to ".", then
# searched for a run of "0"s, which is much faster than the expression over many lines.
_DIGITS_AS_ZERO = bytes(0x30 if 0x30 <= byte <= 0x39 else 0x2E for byte in range(256))
_ZERO_RUN = b"0" * _LONG_INTEGER_DIGITS
# A value the decoder returns is only final when this much text follows it, or at the
# end: "12" might go on as "123", "1" as "1.5e3", "tr" as "true", "-Inf" as "-Infinity".
_LOOKAHEAD = 32
# JSON Lines are read this much at a time, a block of whole lines per read: small enough
# that a block's results are a few hundred kilobytes, large enough that blocks cost nothing.
BLOCK_BYTES = 1 << 18


def _json_kind(value: object) -> str:
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    return "null"


def as_record(key: str, position: int, value: object) -> Record:
    if isinstance(value, dict):
        return Record(key, position, value)
    return Record(key, position, None, f"not a JSON object (found {_json_kind(value)})")


def parse_line(number: int, raw: bytes) -> Record | None:
    """One line of JSON Lines as a record, or None for a blank line.

    Exactly what ``json.loads`` accepts is accepted, with the same values: orjson
    reads the lines it can read the same way, every other line goes to json.loads.
    """
    import orjson  # on first use (see _orjson in _results)

    if raw.endswith(b"\r"):
        raw = raw[:-1]
    if (
        len(raw.translate(None, _NOT_DIGITS)) < _LONG_INTEGER_DIGITS
        or _LONG_DIGIT_RUN.search(raw) is None
    ):
        try:
            value = orjson.loads(raw)
        except orjson.JSONDecodeError:
            pass
        else:
            return as_record("line", number, value)
    if not raw.strip(b" \t\r\n"):
        return None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return Record("line", number, None, "not valid UTF-8")
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        return Record("line", number, None, f"invalid JSON: {exc.msg} (column {exc.colno})")
    except ValueError as exc:
        return Record("line", number, None, f"invalid JSON: {exc}")
    except RecursionError:
        return Record("line", number, None, "invalid JSON: nested too deeply")
    return as_record("line", number, value)


def _lines(stream: Decoded) -> Iterator[bytes]:
    """The input split at line feeds only: a JSON string may hold U+2028 and the like."""
    carry: list[bytes] = []
    while chunk := stream.read(CHUNK_SIZE):
        parts = chunk.split(b"\n")
        if len(parts) == 1:
            carry.append(chunk)
            continue
        if carry:
            carry.append(parts[0])
            parts[0] = b"".join(carry)
            carry = []
        last = parts.pop()
        if last:
            carry.append(last)
        yield from parts
    if carry:
        yield b"".join(carry)


def line_texts(stream: Readable, size: int | None = None) -> Iterator[bytes]:
    """The input's whole lines, a read of ``size`` bytes (BLOCK_BYTES) at a time: each read's
    text up to its last line feed (after what the read before left over), without that line
    feed; the input's lines are those of each text split at line feeds, one text after
    another."""
    if size is None:
        size = BLOCK_BYTES
    carry: list[bytes] = []
    while chunk := stream.read(size):
        end = chunk.rfind(b"\n")
        if end < 0:
            carry.append(chunk)
            continue
        if carry:
            carry.append(chunk[:end])
            text = b"".join(carry)
        else:
            text = chunk[:end]
        rest = chunk[end + 1 :]
        carry = [rest] if rest else []
        yield text
    if carry:
        yield b"".join(carry)


def parse_lines(text: bytes, first: int) -> RecordBlock:
    """The records of ``text``'s lines, the first of them line ``first``: the records
    ``parse_line`` gives for each line, blank ones left out.

    A text without a carriage return and without a long digit run has every line that
    orjson accepts taken as orjson reads it; any other line goes through ``parse_line``.
    """
    import orjson  # on first use (see _orjson in _results)

    loads = orjson.loads
    decode_error = orjson.JSONDecodeError
    plain = b"\r" not in text and _ZERO_RUN not in text.translate(_DIGITS_AS_ZERO)
    lines = text.split(b"\n")
    if plain:
        # Mostly every line is an object orjson reads: then the block is had in one pass.
        try:
            decoded = list(map(loads, lines))
        except decode_error:
            pass
        else:
            if set(map(type, decoded)) == {dict}:
                return RecordBlock("line", list(range(first, first + len(lines))), decoded, {})
    block = RecordBlock("line", [], [], {})
    positions, values, errors = block.positions, block.values, block.errors
    for number, raw in enumerate(lines, first):
        if plain:
            try:
                value = loads(raw)
            except decode_error:
                pass
            else:
                if type(value) is not dict:
                    errors[len(positions)] = as_record("line", number, value).error or ""
                    value = None
                positions.append(number)
                values.append(value)
                continue
        record = parse_line(number, raw)
        if record is not None:
            if record.value is None:
                errors[len(positions)] = record.error or ""
            positions.append(number)
            values.append(record.value)
    return block


def numbered_texts(stream: Readable, blocks: int = 1) -> Iterator[tuple[int, bytes]]:
    """``line_texts`` read ``blocks`` blocks at a time, each with the number of its first
    line."""
    number = 1
    for text in line_texts(stream, blocks * BLOCK_BYTES):
        yield number, text
        number += text.count(b"\n") + 1


class _FileRange:
    """Bytes ``start`` to ``end`` of a file, read as a stream."""

    def __init__(self, handle: BinaryIO, start: int, end: int) -> None:
        self._handle = handle
        self._left = end - start
        handle.seek(start)

    def read(self, size: int = CHUNK_SIZE, /) -> bytes:
        data = self._handle.read(min(size, self._left))
        self._left -= len(data)
        return data


def range_texts(path: str, start: int, end: int, size: int | None = None) -> Iterator[bytes]:
    """``line_texts`` of bytes ``start`` to ``end`` of a JSON Lines file, which start a line.

    A range that fits one read, as it usually does, is read as its text and its last byte
    apart: when that byte is the line feed that ends it, the text is had without a copy."""
    with open(path, "rb") as handle:
        if 1 < end - start <= (BLOCK_BYTES if size is None else size):
            handle.seek(start)
            text = handle.read(end - start - 1)
            if len(text) == end - start - 1 and handle.read(1) == b"\n":
                yield text
                return
        # Any other range (or one without its line feed) is read from its start.
        yield from line_texts(_FileRange(handle, start, end), size)


def json_line_blocks(stream: Decoded) -> Iterator[RecordBlock]:
    """The records of JSON Lines, a block per read: the same records as ``json_lines``."""
    for number, text in numbered_texts(stream):
        block = parse_lines(text, number)
        if block:
            yield block


def json_lines(stream: Decoded) -> Iterator[Record]:
    for number, raw in enumerate(_lines(stream), 1):
        record = parse_line(number, raw)
        if record is not None:
            yield record


class JsonArray:
    """The elements of one JSON array document, decoded one at a time from a sliding buffer.

    Text already decoded is dropped as the reader moves on, so memory holds one
    element and one read, whatever the length of the array; every character is
    decoded once, apart from an element cut by the end of a read, which is decoded
    again once more text is in (reads grow geometrically while one element is
    being completed, so that stays linear too).
    """

    def __init__(self, stream: Decoded) -> None:
        self._stream = stream
        self._name = stream.raw.name
        self._utf8 = codecs.getincrementaldecoder("utf-8")()
        self._decoder = json.JSONDecoder()
        self._text = ""
        self._pos = 0
        self._at_end = False
        # Where the buffer's first character lies in the document.
        self._line = 1
        self._column = 0

    # Reading and locating --------------------------------------------------------------

    def _more(self, growth: int = 1) -> None:
        if self._at_end:
            return
        chunk = self._stream.read(CHUNK_SIZE * growth)
        try:
            text = self._utf8.decode(chunk, final=not chunk)
        except UnicodeDecodeError as exc:
            line = self._line + self._text.count("\n") + chunk.count(b"\n", 0, exc.start)
            raise UnusableInput(f"{self._name}:{line}: not valid UTF-8") from None
        if not chunk:
            self._at_end = True
        self._drop_read_text()
        self._text += text

    def _drop_read_text(self) -> None:
        pos = self._pos
        if pos == 0:
            return
        newlines = self._text.count("\n", 0, pos)
        if newlines:
            self._line += newlines
            self._column = pos - self._text.rfind("\n", 0, pos) - 1
        else:
            self._column += pos
        self._text = self._text[pos:]
        self._pos = 0

    def _error(self, message: str, pos: int) -> UnusableInput:
        newlines = self._text.count("\n", 0, pos)
        if newlines:
            line = self._line + newlines
            column = pos - self._text.rfind("\n", 0, pos)
        else:
            line = self._line
            column = self._column + pos + 1
        return UnusableInput(
            f"{self._name}:{line}: not a valid JSON array: {message} (column {column})"
        )

    def _skip_whitespace(self) -> None:
        """Moves past whitespace; afterwards a character is there unless the input ended."""
        while True:
            match = _WHITESPACE.match(self._text, self._pos)
            assert match is not None
            self._pos = match.end()
            if self._pos < len(self._text) or self._at_end:
                return
            self._more()

    def _next_char(self) -> str:
        self._skip_whitespace()
        return self._text[self._pos : self._pos + 1]

    def _element(self) -> Any:
        growth = 1
        while True:
            try:
                value, end = self._decoder.raw_decode(self._text, self._pos)
            except json.JSONDecodeError as exc:
                # An error well before the end of the buffer is the document's own; one
                # near it, or an open string, may only mean the element is not all in yet.
                cut = exc.msg.startswith("Unterminated string") or (
                    exc.pos + _LOOKAHEAD >= len(self._text)
                )
                if self._at_end or not cut:
                    raise self._error(exc.msg, exc.pos) from None
            except RecursionError:
                raise UnusableInput(f"{self._name}: JSON array nested too deeply") from None
            else:
                if self._at_end or end + _LOOKAHEAD < len(self._text):
                    self._pos = end
                    return value
            self._more(growth)
            growth *= 2

    # The document ----------------------------------------------------------------------------

    def starts_with_bracket(self) -> bool:
        return self._next_char() == "["

    def __iter__(self) -> Iterator[Record]:
        if self._next_char() != "[":
            raise self._error("Expecting '['", self._pos)
        self._pos += 1
        index = 0
        if self._next_char() == "]":
            self._pos += 1
        else:
            while True:
                yield as_record("index", index, self._element())
                index += 1
                separator = self._next_char()
                if separator == "]":
                    self._pos += 1
                    break
                if separator != ",":
                    raise self._error("Expecting ',' delimiter", self._pos)
                self._pos += 1
                self._skip_whitespace()
        if self._next_char():
            raise self._error("Extra data after the array", self._pos)
