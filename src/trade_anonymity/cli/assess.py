"""``assess``: screen every trade of a file and write one result per trade.

The command parses its arguments into ``ScreeningOptions`` and runs the screening job
(``trade_anonymity.screening``), which does the work.
"""

from __future__ import annotations

import argparse
from typing import Any

from trade_anonymity.cli import options
from trade_anonymity.screening import ScreeningOptions, job, status
from trade_anonymity.screening.workers import MAX_WORKERS, MIN_PARALLEL_BYTES


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "assess",
        help="assess every trade of a file",
        description="Assess abstracted trades and write one result per trade. Exit status: "
        f"{status.SENDABLE} when every trade may be sent, {status.BLOCKED} when any is blocked, "
        f"{status.UNUSABLE} when the input cannot be used or an output cannot be written, "
        f"{status.BROKEN_PIPE} when the output "
        f"was closed early, {status.INTERRUPTED} on Ctrl-C, {status.TERMINATED} on SIGTERM, "
        f"{status.INTERNAL} on a fault of the tool itself.",
    )
    parser.add_argument(
        "trades",
        metavar="TRADES",
        help="the trades, one record each; - reads standard input",
    )
    options.add_input_format(parser, "--input-format", "TRADES")
    parser.add_argument(
        "--population",
        metavar="FILE",
        help="reference population to count k-anonymity and l-diversity in "
        "(same formats); without it both are estimated",
    )
    options.add_input_format(parser, "--population-format", "the population")
    parser.add_argument(
        "--index",
        metavar="FILE",
        help="a population index saved by the index command, instead of --population",
    )
    options.add_thresholds(parser)
    parser.add_argument(
        "--strict",
        action="store_true",
        help="block every trade with a field that is present but unreadable, or with a key "
        "that is a near miss of a field name (the setting for production)",
    )
    options.add_require_fields(parser)
    parser.add_argument(
        "--id-field",
        metavar="NAME",
        default="id",
        help='input key that identifies a trade; copied to the result as "id" '
        "(default %(default)s)",
    )
    parser.add_argument(
        "--allow-empty",
        action="store_true",
        help="an input without any trade is not an error",
    )
    output = parser.add_argument_group("output")
    output.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write the results here (complete or not at all) instead of standard output",
    )
    options.add_output_format(output)
    output.add_argument(
        "--report",
        metavar="FILE",
        help="also write the reviewer's HTML report of this run here (needs the report extra)",
    )
    output.add_argument(
        "--explain",
        action="store_true",
        help='add to each result an "explanation": the tests and by how much they fail, the '
        "risk terms, the fields that single the trade out and the smallest sets of fields "
        "whose withholding lets it be sent",
    )
    output.add_argument(
        "--summary-json",
        metavar="FILE",
        help="write the run's audit record here: versions, thresholds, inputs with their "
        "SHA-256, counts, times",
    )
    parser.add_argument(
        "--jobs",
        metavar="N",
        type=options.jobs,
        help="workers for a large JSON Lines file of trades (threads, or processes with "
        "--explain), reading threads for a large JSON Lines population, scoring threads for "
        f"Parquet: results are the same, in the same order (default: one per usable core, at "
        f"most {MAX_WORKERS}; workers and reading threads only for a regular file of "
        f"{MIN_PARALLEL_BYTES >> 20} MiB or more; 1: none)",
    )
    options.add_messages(parser)
    parser.set_defaults(run=run)


def job_options(args: argparse.Namespace) -> ScreeningOptions:
    """The screening job the parsed arguments ask for."""
    return ScreeningOptions(
        trades=args.trades,
        input_format=args.input_format,
        population=args.population,
        population_format=args.population_format,
        index=args.index,
        k_threshold=args.k_threshold,
        l_threshold=args.l_threshold,
        reconstruction_threshold=args.reconstruction_threshold,
        strict=bool(args.strict),
        require_fields=tuple(args.require_fields),
        id_field=args.id_field,
        allow_empty=bool(args.allow_empty),
        output=args.output,
        output_format=args.output_format,
        report=args.report,
        explain=bool(args.explain),
        summary_json=args.summary_json,
        jobs=args.jobs,
        quiet=bool(args.quiet),
        show_progress=not args.no_progress,
    )


def run(args: argparse.Namespace) -> int:
    return job.run(job_options(args))
