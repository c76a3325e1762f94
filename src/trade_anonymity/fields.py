"""The nine trade fields, as the engine reads them: names, kinds, and one trade's reading.

Nothing here repeats the engine's reading rules: the field names, which of them are
integers and the integers a tier can hold are the engine's own (``_screen``).
"""

from __future__ import annotations

from typing import Any

from trade_anonymity import _screen
from trade_anonymity._screen import field_readings

FIELDS: tuple[str, ...] = _screen.FIELDS
INTEGER_FIELDS = frozenset(_screen.INTEGER_FIELDS)
TEXT_FIELDS = frozenset(FIELDS) - INTEGER_FIELDS
# The least and greatest integer a tier field reads (those of 32 bits).
TIER_BOUNDS: tuple[int, int] = _screen.TIER_BOUNDS


def screened_fields(trade: dict[Any, Any]) -> tuple[bool, ...]:
    """Per field, in the engine's order, whether the screening paths read it from ``trade``.

    They read a whole-number float tier (5.0) as the integer, where ``RiskEngineCore``'s own
    methods leave it absent.
    """
    reading = field_readings([trade])[0]
    return tuple(bool(reading >> bit & 1) for bit in range(len(FIELDS)))
