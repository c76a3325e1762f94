"""The reviewer's report: one self-contained HTML page summarising a screening run.

``write_report`` reads the result lines of ``assess`` once; ``write_page`` writes the report of
lines already counted into a ``ReportSummary`` (``add`` each as it is written). Both need the
``report`` extra (jinja2 and matplotlib). ``python -m trade_anonymity.report`` is the command
line's ``report`` (``trade_anonymity.cli.report_command``).

The names load with their modules on first use: a screening run counts into a
``ReportSummary`` without the page's modules, which load only when a page is written.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from trade_anonymity.report.page import ReportUnavailable, write_page, write_report
    from trade_anonymity.report.summary import ReportSummary

__all__ = ["ReportSummary", "ReportUnavailable", "write_page", "write_report"]

_MODULES = {
    "ReportUnavailable": "page",
    "write_page": "page",
    "write_report": "page",
    "ReportSummary": "summary",
}


def __getattr__(name: str) -> Any:
    module = _MODULES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value
