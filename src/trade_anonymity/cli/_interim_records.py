"""Reading trades and writing results until ``trade_anonymity.records`` takes over.

The same interface as that module, over the reading code the command had so
far: JSON Lines or a JSON array in, JSON Lines out.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import IO, Any

INPUT_FORMATS = ("jsonl", "json")
OUTPUT_FORMATS = ("jsonl",)

_JSON_WHITESPACE = re.compile(r"[ \t\n\r]*")


class UnusableInput(Exception):
    """The input as a whole cannot be used; the message is one line for standard error."""


@dataclass(frozen=True, slots=True)
class Record:
    key: str
    position: int
    value: dict[str, Any] | None
    error: str | None = None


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


def _as_record(line: int, value: object) -> Record:
    if isinstance(value, dict):
        return Record("line", line, value)
    return Record("line", line, None, f"not a JSON object (found {_json_kind(value)})")


def _skip_whitespace(text: str, pos: int) -> int:
    match = _JSON_WHITESPACE.match(text, pos)
    assert match is not None
    return match.end()


def _read_array(text: str, name: str) -> list[Record] | None:
    decoder = json.JSONDecoder()
    start = _skip_whitespace(text, 0)
    first_line_end = text.find("\n", start)
    records: list[Record] = []
    pos = _skip_whitespace(text, start + 1)
    try:
        if text.startswith("]", pos):
            pos += 1
        else:
            while True:
                value, end = decoder.raw_decode(text, pos)
                records.append(_as_record(text.count("\n", 0, pos) + 1, value))
                pos = _skip_whitespace(text, end)
                if text.startswith(",", pos):
                    pos = _skip_whitespace(text, pos + 1)
                elif text.startswith("]", pos):
                    pos += 1
                    break
                else:
                    raise json.JSONDecodeError("Expecting ',' delimiter", text, pos)
    except RecursionError:
        raise UnusableInput(f"{name}: JSON array nested too deeply") from None
    except json.JSONDecodeError as exc:
        if first_line_end == -1 or exc.pos <= first_line_end:
            return None
        raise UnusableInput(
            f"{name}:{exc.lineno}: not a valid JSON array: {exc.msg} (column {exc.colno})"
        ) from None
    if _skip_whitespace(text, pos) != len(text):
        return None
    return records


def _read_line(line: int, raw: bytes) -> Record | None:
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    if not raw.strip(b" \t\r\n"):
        return None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return Record("line", line, None, "not valid UTF-8")
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        return Record("line", line, None, f"invalid JSON: {exc.msg} (column {exc.colno})")
    except ValueError as exc:
        return Record("line", line, None, f"invalid JSON: {exc}")
    except RecursionError:
        return Record("line", line, None, "invalid JSON: nested too deeply")
    return _as_record(line, value)


def _parse(data: bytes, name: str) -> list[Record]:
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and text[_skip_whitespace(text, 0) :].startswith("["):
        records = _read_array(text, name)
        if records is not None:
            return records
    parsed = (_read_line(number, raw) for number, raw in enumerate(data.split(b"\n"), 1))
    return [record for record in parsed if record is not None]


class RecordSource:
    def __init__(self, path: str, input_format: str | None) -> None:
        self.name = "<stdin>" if path == "-" else path
        self.format = input_format or "jsonl"
        self.compression: str | None = None
        self.sha256: str | None = None
        if path == "-":
            data = bytes(sys.stdin.buffer.read())
        else:
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError as exc:
                reason = exc.strerror or str(exc)
                raise UnusableInput(f"{path}: cannot read: {reason}") from None
        self._digest = hashlib.sha256(data).hexdigest()
        self._records = _parse(data, self.name)

    def __iter__(self) -> Iterator[Record]:
        yield from self._records
        self.sha256 = self._digest

    def __enter__(self) -> RecordSource:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        return None


def open_records(path: str, input_format: str | None = None) -> RecordSource:
    return RecordSource(path, input_format)


class ResultWriter:
    def __init__(self, path: str | None) -> None:
        self._path = None if path in (None, "-") else path
        self._temp: str | None = None
        self._out: IO[str]
        if self._path is None:
            self._out = sys.stdout
            return
        folder = os.path.dirname(os.path.abspath(self._path))
        try:
            fd, self._temp = tempfile.mkstemp(
                dir=folder, prefix=f".{os.path.basename(self._path)}.", suffix=".part"
            )
        except OSError as exc:
            reason = exc.strerror or str(exc)
            raise UnusableInput(f"{self._path}: cannot write: {reason}") from None
        self._out = open(fd, "w", encoding="utf-8")  # noqa: SIM115

    def write(self, result: dict[str, Any]) -> None:
        self._out.write(json.dumps(result) + "\n")

    def commit(self) -> None:
        self._out.flush()
        if self._temp is not None and self._path is not None:
            self._out.close()
            os.replace(self._temp, self._path)
            self._temp = None

    def abort(self) -> None:
        if self._temp is not None:
            self._out.close()
            os.unlink(self._temp)
            self._temp = None

    def __enter__(self) -> ResultWriter:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.abort()


def open_results(path: str | None, output_format: str | None = None) -> ResultWriter:
    if output_format not in (None, "jsonl"):
        raise UnusableInput(f"output format {output_format} is not supported yet")
    return ResultWriter(path)
