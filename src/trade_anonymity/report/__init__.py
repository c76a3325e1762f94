"""The reviewer's report: one self-contained HTML page summarising a screening run.

``write_report`` reads the result lines of ``assess`` once; ``write_page`` writes the report of
lines already counted into a ``ReportSummary`` (``add`` each as it is written). Both need the
``report`` extra (jinja2 and matplotlib). ``main`` is ``python -m trade_anonymity.report``.

The names load with their modules on first use: the command line builds its ``report``
command from ``report.command`` at every start, and the page's modules are not needed then.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from trade_anonymity.report.command import main
    from trade_anonymity.report.page import ReportUnavailable, write_page, write_report
    from trade_anonymity.report.summary import ReportSummary

__all__ = ["ReportSummary", "ReportUnavailable", "main", "write_page", "write_report"]

_MODULES = {
    "main": "command",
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
