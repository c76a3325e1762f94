"""Options that several commands share, with their defaults taken from the engine.

The engine publishes its defaults in its signatures (``RiskEngineCore(k_threshold=5,
...)``); the options read them from there, so a default is written once, in the
engine, and the help shows it through ``%(default)s``.
"""

from __future__ import annotations

import argparse
import inspect
import math
from collections.abc import Callable
from typing import Any

import _core

from trade_anonymity._screen import read_tier
from trade_anonymity.records import INPUT_FORMATS, OUTPUT_FORMATS, UnusableInput, result_format
from trade_anonymity.records._common import FORMAT_SUFFIXES, split_suffixes


def _defaults(callable_: Callable[..., Any]) -> dict[str, Any]:
    parameters = inspect.signature(callable_).parameters.values()
    return {p.name: p.default for p in parameters if p.default is not inspect.Parameter.empty}


ENGINE_DEFAULTS = _defaults(_core.RiskEngineCore)
ENRICHMENT_DEFAULTS = _defaults(_core.RiskEngineCore.validate_enrichment)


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
    """Warnings for thresholds that no trade can fail.

    k is at least 1, l at least 0, and the reconstruction risk lies in 0..1.
    """
    warnings = []
    if args.k_threshold <= 1:
        warnings.append(f"--k-threshold {args.k_threshold} disables the k-anonymity test")
    if args.l_threshold <= 0:
        warnings.append(f"--l-threshold {args.l_threshold:g} disables the l-diversity test")
    if args.reconstruction_threshold >= 1:
        warnings.append(
            f"--reconstruction-threshold {args.reconstruction_threshold:g} disables the "
            "reconstruction test"
        )
    return warnings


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


def input_needs(name: str | None, input_format: str | None) -> list[tuple[str, str]]:
    """The extras reading the input ``name`` takes, as far as its format and name tell."""
    if name is None:
        return []
    named, compression = (None, None) if name == "-" else split_suffixes(name)
    needs = []
    if (input_format or named) == "parquet":
        needs.append((f"{name}: Parquet", "parquet"))
    if compression == "zstd":
        needs.append((f"{name}: zstd-compressed data", "zstd"))
    return needs


def output_needs(name: str | None, output_format: str | None) -> list[tuple[str, str]]:
    """The extras writing the results to ``name`` (None: standard output) takes."""
    needs = []
    shown = "standard output" if name in (None, "-") else name
    if result_format(name, output_format) == "parquet":
        needs.append((f"{shown}: Parquet output", "parquet"))
    if name not in (None, "-") and split_suffixes(name)[1] == "zstd":
        needs.append((f"{shown}: zstd-compressed output", "zstd"))
    return needs


def require_extras(needs: list[tuple[str, str]]) -> None:
    """Ends the run with the install line of the first missing extra, before any work."""
    from trade_anonymity.extras import require

    require(needs)


FORMAT_NAMES = {"jsonl": "JSON Lines", "json": "a JSON array", "csv": "CSV", "parquet": "Parquet"}


def _unnamed(path: str | None, given: str | None) -> bool:
    """Whether the format of the file ``path`` is neither given nor told by its name."""
    return path not in (None, "-") and given is None and split_suffixes(path)[0] is None


def _endings() -> str:
    return ", ".join(FORMAT_SUFFIXES)


def refuse_unnamed(path: str | None, given: str | None, option: str) -> None:
    """Under --strict, a file is read only in a format it is told: by ``option`` or by its
    name's ending, never guessed from its content."""
    if _unnamed(path, given):
        raise UnusableInput(
            f"{path}: the name ends in none of {_endings()}, and --strict does not guess "
            f"a format from the content: give {option} FORMAT"
        )


def unnamed_warning(path: str | None, given: str | None, found: str) -> str | None:
    """The warning for a file whose format its content decided (``found``), or None."""
    if not _unnamed(path, given):
        return None
    return (
        f"{path}: the name ends in none of {_endings()}: read as {FORMAT_NAMES[found]}, "
        "from its content"
    )
