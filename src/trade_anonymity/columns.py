"""The assessment's result columns and the risk levels, as the engine lists them.

The engine keeps one table of the assessment's columns (name, Arrow type, order), from which
_core's result dictionaries, the Arrow result columns and the JSON Lines lines it writes are
made; _screen passes it to Python, and every Python writer and schema takes its columns from here.
Nothing here needs pyarrow: the types are named, and ``arrow_schema`` makes them on request.
"""

from __future__ import annotations

from typing import Any, NamedTuple

from trade_anonymity import _screen


class AssessmentColumn(NamedTuple):
    name: str
    # The Arrow type as pyarrow names it: "string", "int64", "double", "bool", "list<string>".
    arrow_type: str


ASSESSMENT_COLUMNS: tuple[AssessmentColumn, ...] = tuple(
    AssessmentColumn(name, arrow_type) for name, arrow_type in _screen.ASSESSMENT_COLUMNS
)
ASSESSMENT_KEYS: tuple[str, ...] = tuple(column.name for column in ASSESSMENT_COLUMNS)
# By the number of failed threshold tests.
RISK_LEVELS: tuple[str, ...] = _screen.RISK_LEVELS


def arrow_type(name: str, pa: Any) -> Any:
    """The pyarrow type an ``arrow_type`` names; a list's items are named as pyarrow's are."""
    if name.startswith("list<") and name.endswith(">"):
        return pa.list_(arrow_type(name[len("list<") : -1], pa))
    return pa.type_for_alias(name)


def arrow_schema(pa: Any = None) -> Any:
    """The assessment's columns as a pyarrow schema (pyarrow imported if not given)."""
    if pa is None:
        import pyarrow  # type: ignore[import-untyped]

        pa = pyarrow
    return pa.schema([pa.field(c.name, arrow_type(c.arrow_type, pa)) for c in ASSESSMENT_COLUMNS])
