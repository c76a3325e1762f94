"""The reviewer's report: one self-contained HTML page summarising a screening run.

``write_report`` reads the result lines of ``assess`` once; ``write_page`` writes the report of
lines already counted into a ``ReportSummary`` (``add`` each as it is written). Both need the
``report`` extra (jinja2 and matplotlib). ``main`` is ``python -m trade_anonymity.report``.
"""

from trade_anonymity.report.command import main
from trade_anonymity.report.page import ReportUnavailable, write_page, write_report
from trade_anonymity.report.summary import ReportSummary

__all__ = ["ReportSummary", "ReportUnavailable", "main", "write_page", "write_report"]
