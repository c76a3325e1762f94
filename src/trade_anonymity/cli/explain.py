"""``explain``: why one trade is blocked or may be sent, and what would let it pass."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from typing import Any

from trade_anonymity import PopulationIndex, Screener
from trade_anonymity.cli import options
from trade_anonymity.cli.prompt import read_trade_file
from trade_anonymity.records import UnusableInput
from trade_anonymity.screening import status
from trade_anonymity.screening.messages import Messages
from trade_anonymity.screening.population import STDIN, load_index, read_population
from trade_anonymity.screening.reach import TRADE_REACH, out_of_reach
from trade_anonymity.screening.reach import number_text as _number

TEST_NAMES = {
    "k_anonymity": ("k-anonymity", "below"),
    "l_diversity": ("l-diversity", "below"),
    "reconstruction_risk": ("reconstruction risk", "above"),
}


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "explain",
        help="explain one trade's verdict: failed tests, identifying fields, remedies",
        description="Explain why a trade is blocked or may be sent: the tests it fails and by "
        "how much, the risk term that dominates, the fields that single it out in the "
        "population, and the smallest sets of fields whose withholding lets it be sent. "
        f"Exit status {status.SENDABLE} when the trade may be sent as it is, "
        f"{status.BLOCKED} when it is blocked.",
    )
    parser.add_argument(
        "trade_file",
        metavar="TRADE_FILE",
        help="a file holding one JSON object; - reads standard input",
    )
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--population", metavar="FILE", help="reference population to count in")
    source.add_argument("--index", metavar="FILE", help="a population index saved by `index`")
    options.add_input_format(parser, "--population-format", "the population")
    options.add_thresholds(parser)
    parser.add_argument(
        "--json", action="store_true", help="print the explanation as JSON instead of text"
    )
    parser.set_defaults(run=run)


def _fields(names: Sequence[str]) -> str:
    if not names:
        return "nothing"
    if len(names) == 1:
        return names[0]
    return ", ".join(names[:-1]) + " and " + names[-1]


def remedy_line(remedy: dict[str, Any]) -> str:
    """One remedy as a reviewer reads it: what to withhold, and what the trade then scores."""
    assessment = remedy["assessment"]
    what = f"withhold {_fields(remedy['withhold'])}" if remedy["withhold"] else "send as it is"
    return (
        f"{what} \u2192 k {assessment['k_anonymity_score']}, "
        f"{assessment['overall_risk_level']}, may be sent"
    )


def render(explanation: dict[str, Any], name: str) -> list[str]:
    """The explanation as lines of text for a person."""
    assessment = explanation["assessment"]
    verdict = "may be sent" if assessment["can_send_to_llm"] else "blocked"
    lines = [f"{name}: {assessment['overall_risk_level']}, {verdict}"]
    failed = [(key, test) for key, test in explanation["tests"].items() if test["fails"]]
    if failed:
        lines.append("  failed tests:")
        for key, test in failed:
            label, side = TEST_NAMES[key]
            lines.append(
                f"    {label} {_number(test['value'])} {side} {_number(test['threshold'])} "
                f"(by {_number(test['by'])})"
            )
    else:
        lines.append("  every test passes")
    lines.extend(f"  {line}" for line in out_of_reach(explanation.get("reachability"), TRADE_REACH))
    terms = explanation["risk_terms"]
    parts = ", ".join(f"{key} {terms[key]:.3f}" for key in ("k", "l", "rarity", "uniqueness"))
    lines.append(f"  reconstruction risk terms: {parts}; dominant: {terms['dominant']}")
    sets = explanation["identifying_sets"]
    if sets is None:
        lines.append("  identifying sets: none counted (no population; k and l are estimated)")
    elif sets:
        lines.append("  identifying sets (fewer entries than the k threshold share these values):")
        for found in sets:
            entries = "entry" if found["count"] == 1 else "entries"
            lines.append(f"    {_fields(found['fields'])}: {found['count']:,} {entries}")
    else:
        lines.append("  identifying sets: none")
    remedies = explanation["remedies"]
    if remedies:
        lines.append("  remedies:")
        lines.extend(f"    {remedy_line(remedy)}" for remedy in remedies)
    else:
        lines.append("  remedies: none (no set of withheld fields lets it be sent)")
    return lines


def _index(args: argparse.Namespace) -> PopulationIndex | None:
    if args.index is not None:
        return load_index(args.index)[0]
    if args.population is not None:
        messages = Messages(quiet=False)
        return read_population(
            args.population, args.population_format, messages, show_progress=False
        ).index
    return None


def run(args: argparse.Namespace) -> int:
    if args.trade_file == STDIN and STDIN in (args.population, args.index):
        raise UnusableInput("standard input (-) is named twice: only one input can read it")
    options.require_extras(options.input_needs(args.population, args.population_format))
    name, trade = read_trade_file(
        args.trade_file, "explain", many="use assess --explain for a file of trades"
    )
    screener = Screener(
        _index(args),
        k_threshold=args.k_threshold,
        l_threshold=args.l_threshold,
        reconstruction_threshold=args.reconstruction_threshold,
    )
    explanation = screener.explain(trade)
    if args.json:
        sys.stdout.write(json.dumps(explanation, indent=2) + "\n")
    else:
        sys.stdout.write("\n".join(render(dict(explanation), name)) + "\n")
    return status.SENDABLE if explanation["assessment"]["can_send_to_llm"] else status.BLOCKED
