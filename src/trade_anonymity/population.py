"""Reference population indexed by grouping key.

Scoring a trade against a reference population only ever looks at the
population entries that share the trade's grouping key (asset class, sector,
region and trade size bucket): the l-diversity group is exactly that set, and
every entry that matches the trade's six-field quasi-identifier key is in it
too. So handing the engine just the trade's group, in population order, gives
the same scores as handing it the whole population, at a cost proportional to
the group instead of the population.

That only holds if the keys here are built exactly as the engine builds them,
so the field reading below repeats the engine's lenient rules:

* lookups are plain dictionary lookups (``dict.get``), so a dict subclass's
  ``__getitem__`` or ``__missing__`` is never consulted;
* a text field is present when its value is a ``str`` (or subclass) that can be
  encoded as UTF-8; a string with a lone surrogate is absent;
* an integer field is present when its value passes the index protocol
  (``True`` reads as 1) and fits a signed 32-bit integer;
* anything else, ``None`` included, leaves the field absent.

A key is the fields' texts joined with "|", an absent field counting as the
empty text, and keys are compared as joined text. Nothing is escaped, so a
value holding "|" can make two different records share a key; the index keys
on the joined text, never on a tuple of fields, so it collides exactly where
the engine does.

Why a quasi-identifier match always lies inside the group, even with "|" in
the texts: the quasi-identifier key is ``T|lt|vt|tb`` and the grouping key is
``T|tb``, where ``T`` is asset class, sector and region joined. The three
integer fields are decimal digits with an optional sign and never contain "|",
so the last three "|"-separated parts of a quasi-identifier key are exactly
its ``lt``, ``vt`` and ``tb`` texts and everything before them is ``T``. Equal
quasi-identifier keys therefore have equal ``T`` and equal ``tb``, hence equal
grouping keys.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable, Sequence
from typing import Any

TEXT_FIELDS = frozenset(
    {
        "asset_class",
        "sector",
        "region",
        "client_profile_class",
        "jurisdiction_class",
        "settlement_category",
    }
)
INTEGER_FIELDS = frozenset({"liquidity_tier", "volatility_tier", "trade_size_bucket"})

QUASI_IDENTIFIER_FIELDS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
)
GROUPING_FIELDS = ("asset_class", "sector", "region", "trade_size_bucket")
_OTHER_FIELDS = (
    "liquidity_tier",
    "volatility_tier",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
)

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_WHOLE = slice(None)


def _require_dict(value: object) -> dict[Any, Any]:
    if not isinstance(value, dict):
        raise TypeError(f"'{type(value).__qualname__}' object cannot be converted to 'PyDict'")
    return value


def field_text(record: dict[Any, Any], name: str) -> str | None:
    """The text of one field of a trade dictionary, or None when it is absent.

    Integer fields give their decimal text. A lookup that raises (a key whose
    ``__eq__`` raises) propagates, as it does in the engine.
    """
    if name in TEXT_FIELDS:
        value = dict.get(record, name)
        if not isinstance(value, str):
            return None
        try:
            # str.encode, not value.encode: a subclass may override the method,
            # while the engine reads the string's own characters.
            str.encode(value, "utf-8")
        except UnicodeEncodeError:
            return None
        # A full slice through str's own method yields a plain str with the
        # same characters, whatever a subclass does to __str__ or __getitem__.
        return str.__getitem__(value, _WHOLE)
    if name in INTEGER_FIELDS:
        value = dict.get(record, name)
        if value is None:
            return None
        try:
            number = operator.index(value)
        except Exception:
            # Whatever the value's __index__ raises, the engine clears it and
            # leaves the field absent.
            return None
        if not _INT32_MIN <= number <= _INT32_MAX:
            return None
        return int.__repr__(number)
    return None


def combination_key(record: dict[Any, Any], fields: Sequence[str]) -> str:
    """The listed fields' texts joined with "|", absent fields as empty text."""
    return "|".join(field_text(record, name) or "" for name in fields)


def grouping_key(record: object) -> str:
    """Asset class, sector, region and trade size bucket joined with "|"."""
    return combination_key(_require_dict(record), GROUPING_FIELDS)


def quasi_identifier_key(record: object) -> str:
    """The six quasi-identifier fields joined with "|"."""
    return combination_key(_require_dict(record), QUASI_IDENTIFIER_FIELDS)


class PopulationIndex:
    """A reference population grouped by grouping key, each group in population order.

    Every entry must be a dictionary (the engine refuses a population holding
    anything else, and so does this). An entry whose lookup raises is left
    out, as the engine leaves it out of a population; ``skipped`` counts them.
    """

    __slots__ = ("_groups", "_size", "skipped")

    def __init__(self, entries: Iterable[object]) -> None:
        groups: dict[str, list[dict[Any, Any]]] = {}
        size = 0
        skipped = 0
        for entry in entries:
            record = _require_dict(entry)
            try:
                # The engine reads every field of an entry, so a raising lookup
                # on any of the nine (not only the four of the key) drops it.
                key = grouping_key(record)
                for name in _OTHER_FIELDS:
                    dict.get(record, name)
            except Exception:
                skipped += 1
                continue
            groups.setdefault(key, []).append(record)
            size += 1
        self._groups = groups
        self._size = size
        self.skipped = skipped

    def __len__(self) -> int:
        """The number of entries kept in the index."""
        return self._size

    @property
    def group_count(self) -> int:
        """The number of distinct grouping keys among the entries."""
        return len(self._groups)

    def group_for(self, trade: object) -> list[dict[Any, Any]]:
        """The entries whose grouping key equals the trade's, in population order."""
        return list(self._groups.get(grouping_key(trade), ()))
