"""``report``: the reviewer's HTML page of a screening run's result lines."""

from __future__ import annotations

from typing import Any

from trade_anonymity.cli import report_command
from trade_anonymity.screening.messages import PROG


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "report",
        help="write the reviewer's HTML report of assess's result lines",
        description=report_command.DESCRIPTION,
    )
    report_command.add_arguments(parser, PROG)
    parser.set_defaults(run=report_command.run)
