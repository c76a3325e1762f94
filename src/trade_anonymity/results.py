"""What the result lines of ``assess`` hold: the risk levels and the kinds of blocking reason."""

from __future__ import annotations

import re

RISK_LEVELS = ("low", "medium", "high", "critical")
# The reason given for a record that could not be assessed at all.
UNREADABLE_REASON = "unreadable trade"

# Blocking reasons carry the trade's own numbers in parentheses; without them,
# reasons of the same kind add up.
_REASON_NUMBERS = re.compile(r" \([^()]*\)")


def reason_kind(reason: str) -> str:
    """The kind of a blocking reason: its text with the numbers in parentheses removed."""
    return _REASON_NUMBERS.sub("", reason)
