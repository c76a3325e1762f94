"""What a screening job checks of its settings before any work: the engine's default
thresholds, the thresholds no trade can fail, the extras its files need, and the formats
told by a file's name rather than guessed from its content.

The engine publishes its defaults in its signatures (``RiskEngineCore(k_threshold=5,
...)``); they are read from there, so a default is written once, in the engine.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any

import _core

from trade_anonymity.records import UnusableInput, result_format
from trade_anonymity.records._common import FORMAT_SUFFIXES, split_suffixes


def engine_defaults(callable_: Callable[..., Any]) -> dict[str, Any]:
    """The defaults of a callable's parameters, by name."""
    parameters = inspect.signature(callable_).parameters.values()
    return {p.name: p.default for p in parameters if p.default is not inspect.Parameter.empty}


ENGINE_DEFAULTS = engine_defaults(_core.RiskEngineCore)


def disabled_tests(
    k_threshold: int, l_threshold: float, reconstruction_threshold: float
) -> list[str]:
    """Warnings for thresholds that no trade can fail.

    k is at least 1, l at least 0, and the reconstruction risk lies in 0..1.
    """
    warnings = []
    if k_threshold <= 1:
        warnings.append(f"--k-threshold {k_threshold} disables the k-anonymity test")
    if l_threshold <= 0:
        warnings.append(f"--l-threshold {l_threshold:g} disables the l-diversity test")
    if reconstruction_threshold >= 1:
        warnings.append(
            f"--reconstruction-threshold {reconstruction_threshold:g} disables the "
            "reconstruction test"
        )
    return warnings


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
