"""The field checks of a trade, for the commands: they live in ``trade_anonymity.inputs``,
which the service shares."""

from __future__ import annotations

from trade_anonymity.inputs import FieldCheck, check_fields, check_many, near_miss

__all__ = ["FieldCheck", "check_fields", "check_many", "near_miss"]
