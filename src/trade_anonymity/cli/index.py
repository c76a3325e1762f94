"""``index``: count a reference population once and save it, for daily screening against it."""

from __future__ import annotations

import argparse
from typing import Any

from trade_anonymity.cli import options
from trade_anonymity.screening import status
from trade_anonymity.screening.atomic import write_atomically
from trade_anonymity.screening.messages import Messages
from trade_anonymity.screening.population import read_population


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "index",
        help="save a population index for assess --index",
        description="Read a reference population and save its index: the counts that "
        "assess needs, without the entries. Exit status "
        f"{status.SENDABLE} when saved, {status.UNUSABLE} when the population cannot be used.",
    )
    parser.add_argument(
        "population",
        metavar="POPULATION",
        help="the reference population, in any input format; - reads standard input",
    )
    options.add_input_format(parser, "--input-format", "POPULATION")
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        required=True,
        help="where the index goes (written whole or not at all); - for standard output",
    )
    parser.add_argument(
        "--strict",
        action="store_true",
        help="refuse a population with a field present but unreadable in any entry "
        f"(exit status {status.UNUSABLE}), as assess --strict refuses one",
    )
    options.add_messages(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    options.require_extras(options.input_needs(args.population, args.input_format))
    messages = Messages(quiet=args.quiet)
    show = not (args.quiet or args.no_progress)
    population = read_population(
        args.population, args.input_format, messages, show_progress=show, use="assess --index"
    )
    if args.strict:
        population.refuse_unreadable()
    data = population.index.to_bytes()
    write_atomically(args.output, data)
    where = "standard output" if args.output == "-" else args.output
    messages.info(f"{population.name}: {population.counts()}; {len(data):,} bytes to {where}")
    for line in population.field_lines():
        messages.info(f"  {line}")
    return status.SENDABLE
