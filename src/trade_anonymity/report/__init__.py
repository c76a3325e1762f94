"""The reviewer's report: one self-contained HTML page summarising a screening run.

``write_report`` reads the result lines of ``assess`` once; it needs the ``report`` extra
(jinja2 and matplotlib). ``main`` is ``python -m trade_anonymity.report``.
"""

from trade_anonymity.report.command import main
from trade_anonymity.report.page import ReportUnavailable, write_report
from trade_anonymity.report.summary import ReportSummary

__all__ = ["ReportSummary", "ReportUnavailable", "main", "write_report"]
