"""Options that several commands share, with their defaults taken from the engine.

The engine publishes its defaults in its signatures (``RiskEngineCore(k_threshold=5,
...)``); the options read them from there (``screening.settings``), so a default is written
once, in the engine, and the help shows it through ``%(default)s``. The checks a screening
job makes of its settings live with the job; the ones named here are those of several
commands.
"""

from __future__ import annotations

import argparse
import math

import _core

from trade_anonymity._screen import read_tier
from trade_anonymity.records import INPUT_FORMATS, OUTPUT_FORMATS
from trade_anonymity.screening import settings
from trade_anonymity.screening.settings import (
    ENGINE_DEFAULTS,
    engine_defaults,
    input_needs,
    output_needs,
    refuse_unnamed,
    require_extras,
    unnamed_warning,
)

__all__ = [
    "ENGINE_DEFAULTS",
    "ENRICHMENT_DEFAULTS",
    "input_needs",
    "output_needs",
    "refuse_unnamed",
    "require_extras",
    "unnamed_warning",
]


ENRICHMENT_DEFAULTS = engine_defaults(_core.RiskEngineCore.validate_enrichment)


def int32(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if read_tier(value) is None:
        raise argparse.ArgumentTypeError(f"outside the 32-bit integer range: {text}")
    return value


def k_threshold(text: str) -> int:
    value = int32(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def jobs(text: str) -> int:
    value = int32(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def threshold(text: str) -> float:
    """A finite, non-negative number: the engine takes any double, a person means one of these."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be finite: {text}")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def required_fields(text: str) -> tuple[str, ...]:
    """FIELD[,FIELD...] or all: the fields a trade must give (the engine applies the rule)."""
    from trade_anonymity.fields import FIELDS

    if text.strip() == "all":
        return FIELDS
    names = [name.strip() for name in text.split(",")]
    unknown = [name for name in names if name not in FIELDS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"not a field name: {', '.join(map(repr, unknown))} (fields: {', '.join(FIELDS)}, "
            "or all)"
        )
    return tuple(name for name in FIELDS if name in names)


def add_require_fields(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--require-fields",
        metavar="FIELD[,FIELD...]|all",
        type=required_fields,
        default=(),
        help="block every trade that leaves one of these fields absent (or unreadable), "
        "naming it among the trade's input problems",
    )


def add_thresholds(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("thresholds")
    group.add_argument(
        "--k-threshold",
        metavar="N",
        type=k_threshold,
        default=ENGINE_DEFAULTS["k_threshold"],
        help="least k-anonymity that passes, at least 1 (default %(default)s)",
    )
    group.add_argument(
        "--l-threshold",
        metavar="X",
        type=threshold,
        default=ENGINE_DEFAULTS["l_threshold"],
        help="least l-diversity that passes (default %(default)s)",
    )
    group.add_argument(
        "--reconstruction-threshold",
        metavar="X",
        type=threshold,
        default=ENGINE_DEFAULTS["reconstruction_threshold"],
        help="greatest reconstruction risk that passes (default %(default)s)",
    )


def disabled_tests(args: argparse.Namespace) -> list[str]:
    """Warnings for thresholds that no trade can fail."""
    return settings.disabled_tests(
        args.k_threshold, args.l_threshold, args.reconstruction_threshold
    )


def add_input_format(parser: argparse.ArgumentParser, option: str, what: str) -> None:
    parser.add_argument(
        option,
        choices=INPUT_FORMATS,
        metavar="FORMAT",
        help=f"format of {what}: {', '.join(INPUT_FORMATS)} (default: from the file name)",
    )


def add_output_format(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--output-format",
        choices=OUTPUT_FORMATS,
        metavar="FORMAT",
        help=f"format of the results: {', '.join(OUTPUT_FORMATS)} "
        "(default: from the output's file name, else jsonl)",
    )


def add_messages(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("messages")
    group.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="print only warnings and errors that end the run: no summary, no per-record lines",
    )
    group.add_argument(
        "--no-progress",
        action="store_true",
        help="no progress bar (there is one only when standard error is a terminal)",
    )
