"""Which fields of a trade the engine left absent, and which of those it was given but could
not read: for the counts of a run. The engine itself decides what a trade's input problems
are, blocks for them (``Screener(strict=True)``) and names them (``input_problems=True``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from trade_anonymity._screen import field_readings
from trade_anonymity._screen import near_miss as near_miss
from trade_anonymity.fields import FIELDS
from trade_anonymity.stops import ENDS_THE_RUN


@dataclass(frozen=True, slots=True)
class FieldCheck:
    """The fields the engine read a trade without, in field order: those given no value other
    than None (absent), and those given one it could not take (unreadable)."""

    absent: tuple[str, ...]
    unreadable: tuple[str, ...]


# field_readings' bits: field f read, and a value other than None given under its name.
_GIVEN_SHIFT = len(FIELDS)
_READ_BITS = (1 << len(FIELDS)) - 1
# The check of each reading: checks are immutable, so trades that read alike share one.
_checks: dict[int, FieldCheck] = {}
_CHECKS_LIMIT = 1 << 12


def _check(reading: int) -> FieldCheck:
    check = _checks.get(reading)
    if check is None:
        given = reading >> _GIVEN_SHIFT
        absent = tuple(name for bit, name in enumerate(FIELDS) if not given >> bit & 1)
        unread = given & ~reading & _READ_BITS
        unreadable = tuple(name for bit, name in enumerate(FIELDS) if unread >> bit & 1)
        check = FieldCheck(absent, unreadable)
        if len(_checks) < _CHECKS_LIMIT:
            _checks[reading] = check
    return check


def check_fields(trade: dict[Any, Any]) -> FieldCheck:
    """Which fields the engine left absent, and which of them it could not read."""
    reading: int = field_readings([trade])[0]
    return _check(reading)


def check_many(trades: list[dict[Any, Any]]) -> list[FieldCheck | BaseException]:
    """``check_fields`` of each trade, or the exception it raised: the engine reads them all
    in one call, and each trade alone where that call fails."""
    try:
        readings: list[int] = field_readings(trades)
    except ENDS_THE_RUN:
        raise
    except BaseException:
        pass
    else:
        return [_check(reading) for reading in readings]
    out: list[FieldCheck | BaseException] = []
    for trade in trades:
        try:
            out.append(check_fields(trade))
        except ENDS_THE_RUN:
            raise
        except BaseException as exc:
            out.append(exc)
    return out
