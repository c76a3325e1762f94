"""``python -m trade_anonymity.report RESULTS -o report.html [--summary-json FILE]``, and the
same as ``trade-anonymity report``: the arguments and their run; the page is the report's own."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from typing import Any

from trade_anonymity.records import UnusableInput
from trade_anonymity.report.summary import DEFAULT_TABLE_LIMIT

PROG = "python -m trade_anonymity.report"
EXIT_WRITTEN = 0
EXIT_UNUSABLE = 2


class _Unusable(Exception):
    pass


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"negative: {text}")
    return value


DESCRIPTION = (
    "Write a self-contained HTML report of the result lines of `trade-anonymity assess`, "
    "for a reviewer to open in a browser."
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION)
    add_arguments(parser, PROG)
    return parser


def add_arguments(parser: argparse.ArgumentParser, prog: str) -> None:
    """The command's arguments, on its own parser or on `trade-anonymity report`'s."""
    parser.set_defaults(report_prog=prog)
    parser.add_argument(
        "results",
        metavar="RESULTS",
        help="the JSON Lines that assess wrote (plain or compressed); - reads standard input",
    )
    parser.add_argument(
        "-o", "--output", metavar="FILE", required=True, help="the HTML file to write"
    )
    parser.add_argument(
        "--summary-json",
        metavar="FILE",
        help="the run's summary JSON, for its inputs, thresholds, times and versions",
    )
    parser.add_argument(
        "--table-limit",
        metavar="N",
        type=_positive,
        default=DEFAULT_TABLE_LIMIT,
        help="most blocked trades listed in the table, the most severe first "
        f"(default {DEFAULT_TABLE_LIMIT})",
    )


def _load_summary(path: str) -> dict[str, Any]:
    try:
        with open(path, "rb") as handle:
            value = json.load(handle)
    except OSError as exc:
        raise _Unusable(f"{path}: cannot read: {exc.strerror or exc}") from None
    except (ValueError, RecursionError) as exc:
        raise _Unusable(f"{path}: not valid JSON: {exc}") from None
    if not isinstance(value, dict):
        raise _Unusable(f"{path}: the summary JSON is not an object")
    return value


def main(argv: Sequence[str] | None = None) -> int:
    # Usage errors leave through argparse's own SystemExit (status 2).
    return run(build_parser().parse_args(argv))


def run(args: argparse.Namespace) -> int:
    prog = args.report_prog
    try:
        from trade_anonymity.extras import require
        from trade_anonymity.report.page import write_report

        require([("the report", "report")])

        summary = None if args.summary_json is None else _load_summary(args.summary_json)
        seen = write_report(
            args.results, args.output, summary=summary, table_limit=args.table_limit
        )
    except (_Unusable, UnusableInput, ImportError) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_UNUSABLE
    except OSError as exc:
        name = exc.filename if exc.filename is not None else args.output
        print(f"{prog}: error: {name}: {exc.strerror or exc}", file=sys.stderr)
        return EXIT_UNUSABLE
    print(
        f"{args.output}: {seen.trades:,} trades, {seen.sendable:,} may be sent, "
        f"{seen.blocked:,} blocked; {len(seen.table):,} listed",
        file=sys.stderr,
    )
    return EXIT_WRITTEN
