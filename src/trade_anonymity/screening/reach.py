"""Thresholds that the engine finds out of reach, as lines for the reader."""

from __future__ import annotations

from typing import Any

from trade_anonymity import PopulationIndex, Screener

TRADE_REACH = "the highest {name} any release of this trade reaches in this population is"
POPULATION_REACH = "the highest {name} any group of this population can reach is"


def number_text(value: float) -> str:
    return f"{value:.3f}".rstrip("0").rstrip(".") if isinstance(value, float) else str(value)


def out_of_reach(reachability: Any, scope: str) -> list[str]:
    """A line for each threshold the engine finds out of reach (``scope`` says for what)."""
    if not isinstance(reachability, dict):
        return []
    lines = []
    for key, name in (("k_anonymity", "k"), ("l_diversity", "l")):
        reach = reachability[key]
        if not reach["reachable"]:
            threshold, highest = number_text(reach["threshold"]), number_text(reach["highest"])
            if highest == threshold:
                highest = repr(reach["highest"])
            where = scope.format(name=name)
            lines.append(f"{name} threshold {threshold} cannot be met: {where} {highest}")
    return lines


def population_out_of_reach(
    index: PopulationIndex | None,
    k_threshold: int,
    l_threshold: float,
    reconstruction_threshold: float,
) -> list[str]:
    """A line for each threshold no trade screened against the index can meet."""
    if index is None:
        return []
    screener = Screener(
        index,
        k_threshold=k_threshold,
        l_threshold=l_threshold,
        reconstruction_threshold=reconstruction_threshold,
    )
    return out_of_reach(screener.reachability, POPULATION_REACH)
