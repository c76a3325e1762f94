"""``report``: the reviewer's HTML page of a screening run's result lines."""

from __future__ import annotations

from typing import Any

from trade_anonymity.cli.messages import PROG


def add_parser(commands: Any) -> None:
    # Imported when the parser is built: the report's modules import the command line's
    # summary rules, so importing them here would make a cycle.
    from trade_anonymity.report import command

    parser = commands.add_parser(
        "report",
        help="write the reviewer's HTML report of assess's result lines",
        description=command.DESCRIPTION,
    )
    command.add_arguments(parser, PROG)
    parser.set_defaults(run=command.run)
