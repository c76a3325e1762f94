"""The gateway's guardrail call: whether a prompt's texts may go to the model.

The gateway sends the texts of a request (``texts``, and the messages themselves in
``structured_messages``); the answer is ``{"action": "NONE"}`` to let the request through, or
``{"action": "BLOCKED", "blocked_reason": ...}``. In every text, each JSON object with a trade
field's name (or a near miss of one) as a key is a trade, judged as ``/v1/assess`` with
``--strict`` judges it: one that may not be sent blocks the request. So does a raw identifier
of a security or an entity. Any failure to judge blocks it too.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any

from trade_anonymity.fields import FIELDS
from trade_anonymity.inputs import near_miss
from trade_anonymity.service.identifiers import find_identifiers

__all__ = ["Unjudgeable", "find_identifiers", "is_trade", "json_objects", "message_texts"]

# A text with more places that could start an object than this is not searched one by one
# (each is a parse that may run to the end of the text): it is blocked.
MAX_OBJECT_STARTS = 20_000

# NaN and Infinity are read as the floats, which no field takes: a trade giving one is
# judged for an unreadable field, not read as leaving it out.
_DECODER = json.JSONDecoder()


class Unjudgeable(Exception):
    """A text the guardrail cannot search in full: the request is blocked."""


def _walk(value: Any) -> Iterator[dict[str, Any] | str]:
    """Every object and every string in a decoded JSON value, itself included."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            yield item
            stack.extend(reversed(list(item.values())))
        elif isinstance(item, list):
            stack.extend(reversed(item))
        elif isinstance(item, str):
            yield item


def json_objects(text: str) -> Iterator[dict[str, Any]]:
    """Every JSON object written in ``text``, in a fenced code block or not, nested ones too,
    and those written in its objects' strings (JSON quoted inside JSON).

    A parse is tried at every "{" that no object already found holds, so an object inside
    text that is no JSON (a list cut short, prose around it) is still found.
    """
    budget = MAX_OBJECT_STARTS
    texts = [text]
    while texts:
        current = texts.pop()
        budget -= current.count("{")
        if budget < 0:
            raise Unjudgeable(f"more than {MAX_OBJECT_STARTS:,} places that may start an object")
        start = current.find("{")
        while start != -1:
            try:
                value, end = _DECODER.raw_decode(current, start)
            except (ValueError, RecursionError):
                start = current.find("{", start + 1)
                continue
            for item in _walk(value):
                if isinstance(item, str):
                    if "{" in item:
                        texts.append(item)
                else:
                    yield item
            start = current.find("{", end)


def is_trade(candidate: dict[str, Any]) -> bool:
    return any(key in FIELDS or near_miss(key) is not None for key in candidate)


def message_texts(request: dict[str, Any]) -> list[str]:
    """The texts of a guardrail request: ``texts``, and every string in the messages."""
    texts = request.get("texts")
    if texts is None:
        texts = []
    if not isinstance(texts, list) or not all(isinstance(text, str) for text in texts):
        raise Unjudgeable('"texts" is not a list of strings')
    found = list(texts)
    stack: list[Any] = [request.get("structured_messages")]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            found.append(item)
        elif isinstance(item, dict):
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return found
