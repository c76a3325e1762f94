"""The input problems of a trade, for the commands: they live in ``trade_anonymity.inputs``,
which the service shares."""

from __future__ import annotations

from trade_anonymity.inputs import (
    FieldCheck,
    InputProblem,
    _kind,
    _layout,
    apply_input_problems,
    check_fields,
    check_many,
    near_miss,
    required_problem,
    required_problems,
    strict_remedies,
)

__all__ = [
    "FieldCheck",
    "InputProblem",
    "_kind",
    "_layout",
    "apply_input_problems",
    "check_fields",
    "check_many",
    "near_miss",
    "required_problem",
    "required_problems",
    "strict_remedies",
]
