"""``spark-screen``: screen a trades table against a population table on Apache Spark, and
the same as a script for ``spark-submit``::

    spark-submit "$(python -c 'import trade_anonymity.cli.spark_submit as m; print(m.__file__)')" \\
        TRADES POPULATION -o OUT

The arguments are parsed here; the screening itself is ``trade_anonymity.spark``'s.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import Any

import _core
from pyspark.sql import SparkSession

from trade_anonymity import PopulationIndex
from trade_anonymity._version import tool_version
from trade_anonymity.cli import options
from trade_anonymity.records import UnusableInput
from trade_anonymity.screening import status
from trade_anonymity.screening.atomic import write_atomically
from trade_anonymity.screening.job import assessment_version
from trade_anonymity.screening.population import load_index
from trade_anonymity.screening.summary import Summary, now
from trade_anonymity.spark import (
    WorkersLackPackage,
    build_index,
    read_table,
    screen,
    screened_summary,
    write_table,
)

PROG = "trade-anonymity spark-screen"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Screen a trades table against a population table on Spark and write the "
        "trades with their assessments. TRADES, POPULATION and OUT are Parquet paths (anything "
        "with a '/', a '.parquet' ending or an existing path) or table names. Exit status: 0 "
        "when every trade may be sent, 1 when any is blocked, 2 when the input cannot be used.",
    )
    parser.add_argument("trades", metavar="TRADES")
    parser.add_argument(
        "population",
        metavar="POPULATION",
        nargs="?",
        help="the reference population table; without it or --index, k-anonymity and "
        "l-diversity are estimated",
    )
    parser.add_argument("-o", "--output", metavar="OUT", required=True)
    parser.add_argument(
        "--index",
        metavar="FILE",
        help="a population index saved by `trade-anonymity index`, instead of POPULATION",
    )
    options.add_thresholds(parser)
    options.add_require_fields(parser)
    parser.add_argument(
        "--strict",
        action="store_true",
        help="block every trade with a field that is present but unreadable, or every trade "
        "when a column is a near miss of a field name (the setting for production)",
    )
    parser.add_argument(
        "--summary-json",
        metavar="FILE",
        help="write the run's record here: versions, inputs, thresholds, settings, counts",
    )
    parser.add_argument(
        "--explain",
        action="store_true",
        help='add the column "explanation": each trade\'s tests, risk terms, identifying sets '
        "and remedies as JSON text",
    )
    parser.add_argument("--overwrite", action="store_true", help="replace OUT if it exists")
    parser.add_argument(
        "--master",
        metavar="URL",
        help="Spark master, for a run outside spark-submit (e.g. local[4])",
    )
    return parser


def _session(master: str | None) -> SparkSession:
    # Outside spark-submit on a local master, the Python workers must be this interpreter
    # (the one that has the package), not whichever python3 comes first on PATH.
    launched_here = "PYSPARK_GATEWAY_PORT" not in os.environ
    if launched_here and (master is None or master.startswith("local")):
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    builder = SparkSession.builder.appName(PROG)
    if master is not None:
        builder = builder.master(master)
    return builder.getOrCreate()


def _population(
    session: SparkSession, args: argparse.Namespace
) -> tuple[PopulationIndex | None, dict[str, Any], str]:
    """The index to screen against, the run record's inputs for it, and the summary's line."""
    if args.index is not None:
        index, entry = load_index(args.index)
        note = f"population index: {entry['name']}, {len(index):,} entries "
        return (
            index,
            {"population": None, "index": entry},
            note + (f"in {index.group_count:,} groups"),
        )
    if args.population is not None:
        index = build_index(read_table(session, args.population))
        entry = {"name": args.population, "entries": len(index), "groups": index.group_count}
        note = f"population: {args.population}, {len(index):,} entries "
        return (
            index,
            {"population": entry, "index": None},
            note + (f"in {index.group_count:,} groups"),
        )
    note = "no reference population: k-anonymity and l-diversity are estimated"
    return None, {"population": None, "index": None}, note


def _record(
    args: argparse.Namespace,
    started_at: str,
    inputs: dict[str, Any],
    summary: Summary,
    exit_status: int,
) -> dict[str, Any]:
    """The run's record, in the shape of ``assess --summary-json``."""
    return {
        "tool": PROG,
        "tool_version": tool_version(),
        "engine_version": _core.__version__,
        "assessment_version": assessment_version(),
        "started_at": started_at,
        "finished_at": now(),
        "status": "complete",
        "exit_status": exit_status,
        "inputs": {"trades": {"name": args.trades, "format": "spark"}, **inputs},
        "output": args.output,
        "thresholds": {
            "k_threshold": args.k_threshold,
            "l_threshold": args.l_threshold,
            "reconstruction_threshold": args.reconstruction_threshold,
        },
        "settings": {"strict": bool(args.strict), "explain": bool(args.explain)},
        "counts": summary.counts_json(),
        "top_reasons": summary.top_reasons_json(),
    }


def main(argv: Sequence[str] | None = None) -> int:
    """Screen TRADES against POPULATION (or an --index) into OUT; print a summary on
    standard error, as ``assess`` does, and write the run's record to --summary-json."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else status.UNUSABLE
    from pyspark.errors import AnalysisException

    if args.index is not None and args.population is not None:
        message = "--index and POPULATION name two populations: give one"
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return status.UNUSABLE
    for warning in options.disabled_tests(args):
        print(f"{PROG}: warning: {warning}", file=sys.stderr)
    started_at = now()
    session = _session(args.master)
    try:
        index, inputs, note = _population(session, args)
        screened = screen(
            read_table(session, args.trades),
            index,
            k_threshold=args.k_threshold,
            l_threshold=args.l_threshold,
            reconstruction_threshold=args.reconstruction_threshold,
            explain=args.explain,
            strict=args.strict,
            require_fields=args.require_fields,
        )
        write_table(screened, args.output, "overwrite" if args.overwrite else "errorifexists")
        summary = screened_summary(read_table(session, args.output))
    except (AnalysisException, TypeError, ValueError, OverflowError, UnusableInput) as exc:
        message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return status.UNUSABLE
    except WorkersLackPackage as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return status.UNUSABLE
    exit_status = status.SENDABLE if summary.blocked == 0 else status.BLOCKED
    for line in [*summary.lines(args.trades), f"  {note}"]:
        print(line, file=sys.stderr)
    if args.summary_json is not None:
        record = _record(args, started_at, inputs, summary, exit_status)
        write_atomically(args.summary_json, json.dumps(record, indent=2).encode() + b"\n")
    return exit_status


if __name__ == "__main__":
    # Under spark-submit this file runs as __main__; the tasks must reference the
    # package's modules, not a copy of this one, so call it through the package.
    from trade_anonymity.cli.spark_submit import main as _main

    sys.exit(_main())
