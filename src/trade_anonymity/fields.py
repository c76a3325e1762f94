"""The nine trade fields, as the engine reads them: names, kinds, and one trade's reading.

Nothing here repeats the engine's reading rules. The re-identification prompt
holds a trade's nine fields as the engine read them (null for an absent one),
so the engine itself says what it read; the field names and which of them are
integers come from the same source.
"""

from __future__ import annotations

import json
from typing import Any

import _core

from trade_anonymity._screen import field_readings

_PROBE = _core.RiskEngineCore()


def engine_reading(trade: dict[Any, Any]) -> dict[str, Any]:
    """The nine fields as the engine reads them from ``trade``, in its order; None if absent."""
    prompt = _PROBE.run_adversarial_test(trade, {})["adversarial_prompt"]
    # The fixed text around the trade's JSON holds no brace.
    reading = json.loads(prompt[prompt.index("{") : prompt.rindex("}") + 1])
    assert isinstance(reading, dict)
    return reading


def screened_fields(trade: dict[Any, Any]) -> tuple[bool, ...]:
    """Per field, in the engine's order, whether the screening paths read it from ``trade``.

    They read a whole-number float tier (5.0) as the integer, where ``engine_reading`` (the
    reading of ``RiskEngineCore``'s own methods) leaves it absent.
    """
    reading = field_readings([trade])[0]
    return tuple(bool(reading >> bit & 1) for bit in range(len(FIELDS)))


FIELDS: tuple[str, ...] = tuple(engine_reading({}))
# An integer field reads 1 from the value 1; a text field does not.
INTEGER_FIELDS = frozenset(
    name for name, value in engine_reading(dict.fromkeys(FIELDS, 1)).items() if value == 1
)
TEXT_FIELDS = frozenset(FIELDS) - INTEGER_FIELDS
