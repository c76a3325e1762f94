"""``report``: the reviewer's HTML page of a screening run's result lines."""

from __future__ import annotations

from typing import Any

from trade_anonymity.cli.messages import PROG
from trade_anonymity.report import command


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "report",
        help="write the reviewer's HTML report of assess's result lines",
        description=command.DESCRIPTION,
    )
    command.add_arguments(parser, PROG)
    parser.set_defaults(run=command.run)
