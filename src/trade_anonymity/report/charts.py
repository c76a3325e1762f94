"""The report's charts, drawn by matplotlib as SVG to be inlined in the page.

Text is drawn as paths, so the charts look the same without any font on the viewer's machine;
every id in an SVG is prefixed with the chart's name, so several charts share one page.
"""

from __future__ import annotations

import io
import math
import re
from collections.abc import Sequence
from itertools import pairwise
from typing import TYPE_CHECKING, Any

import matplotlib
from matplotlib.axes import Axes
from matplotlib.backends.backend_svg import FigureCanvasSVG
from matplotlib.figure import Figure
from matplotlib.ticker import FixedLocator, MaxNLocator, NullLocator

from trade_anonymity.columns import RISK_LEVELS
from trade_anonymity.report.summary import (
    L_BIN_WIDTH,
    L_TOP,
    RISK_BINS,
    UNREADABLE,
    Histogram,
    series_125,
)

if TYPE_CHECKING:
    from matplotlib.typing import RcKeyType

LEVEL_COLOURS = {
    "low": "#2e7d32",
    "medium": "#f2a900",
    "high": "#e8590c",
    "critical": "#b71c1c",
    UNREADABLE: "#6b7280",
}
SENDABLE_COLOUR = LEVEL_COLOURS["low"]
BLOCKED_COLOUR = "#d9480f"
INK = "#1f2933"
MUTED = "#52606d"
GRID = "#d9dee3"

_STYLE: dict[RcKeyType, Any] = {
    "svg.fonttype": "path",
    "font.family": "DejaVu Sans",
    "font.size": 9,
    "axes.edgecolor": GRID,
    "axes.labelcolor": INK,
    "axes.titlesize": 10,
    "xtick.color": MUTED,
    "ytick.color": MUTED,
    "axes.spines.top": False,
    "axes.spines.right": False,
}
# The prolog and doctype of a stand-alone SVG file; inline SVG in HTML has neither.
_PROLOG = re.compile(r"\A.*?(?=<svg\b)", re.DOTALL)
_METADATA = re.compile(r"<metadata>.*?</metadata>\s*", re.DOTALL)
_IDS = re.compile(r'(\bid="|href="#|url\(#)')


def _svg(figure: Figure, name: str) -> str:
    buffer = io.StringIO()
    FigureCanvasSVG(figure)
    with matplotlib.rc_context({"svg.hashsalt": name}):
        figure.savefig(
            buffer,
            format="svg",
            bbox_inches="tight",
            pad_inches=0.05,
            metadata={"Date": None, "Creator": None, "Format": None, "Type": None},
        )
    text = _METADATA.sub("", _PROLOG.sub("", buffer.getvalue(), count=1))
    return _IDS.sub(lambda match: f"{match.group(1)}{name}-", text)


def _figure(width: float, height: float) -> tuple[Figure, Axes]:
    figure = Figure(figsize=(width, height))
    axes = figure.add_subplot()
    axes.grid(axis="y", color=GRID, linewidth=0.6)
    axes.set_axisbelow(True)
    return figure, axes


def _threshold_line(axes: Axes, x: float, label: str) -> None:
    axes.axvline(x, color=INK, linestyle=(0, (4, 2)), linewidth=1.2)
    axes.annotate(
        label,
        xy=(x, 1.0),
        xycoords=("data", "axes fraction"),
        xytext=(4, -2),
        textcoords="offset points",
        va="top",
        color=INK,
        fontsize=8.5,
    )


def levels_chart(levels: dict[str, int], unreadable: int) -> str:
    """Horizontal bars: trades per risk level, and unreadable lines."""
    names = [*RISK_LEVELS, UNREADABLE]
    counts = [levels.get(level, 0) for level in RISK_LEVELS] + [unreadable]
    with matplotlib.rc_context(_STYLE):
        figure, axes = _figure(5.2, 2.3)
        axes.grid(False)
        axes.grid(axis="x", color=GRID, linewidth=0.6)
        positions = range(len(names))
        axes.barh(positions, counts, color=[LEVEL_COLOURS[n] for n in names], height=0.66)
        axes.set_yticks(list(positions), names)
        axes.invert_yaxis()
        axes.tick_params(axis="y", length=0, labelsize=9.5, labelcolor=INK)
        top = max(counts) or 1
        total = sum(counts) or 1
        axes.set_xlim(0, top * 1.3)
        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        for position, count in zip(positions, counts, strict=True):
            axes.annotate(
                f"{count:,}  ({100 * count / total:.1f}%)",
                xy=(count, position),
                xytext=(3, 0),
                textcoords="offset points",
                va="center",
                color=INK,
            )
        axes.set_xlabel("trades")
        return _svg(figure, "levels")


def _stacked(
    axes: Axes,
    lefts: Sequence[float],
    widths: Sequence[float],
    histogram: Histogram,
    keys: list[list[float]],
) -> None:
    sendable = [sum(histogram.sendable[key] for key in group) for group in keys]
    blocked = [sum(histogram.blocked[key] for key in group) for group in keys]
    for values, bottom, colour, label in (
        (sendable, None, SENDABLE_COLOUR, "may be sent"),
        (blocked, sendable, BLOCKED_COLOUR, "blocked"),
    ):
        axes.bar(
            lefts,
            values,
            widths,
            bottom,
            align="edge",
            color=colour,
            label=label,
            linewidth=0.4,
            edgecolor="white",
        )
    axes.set_ylabel("trades")
    axes.set_ylim(0, max(s + b for s, b in zip(sendable, blocked, strict=True)) * 1.18 or 1)
    axes.yaxis.set_major_locator(MaxNLocator(integer=True))
    axes.legend(
        loc="lower right",
        bbox_to_anchor=(1.0, 1.0),
        ncol=2,
        frameon=False,
        fontsize=8.5,
        borderaxespad=0.2,
    )


def _short(value: int) -> str:
    for size, suffix in ((10**9, "G"), (10**6, "M"), (10**3, "k")):
        if value >= size and value % size == 0:
            return f"{value // size}{suffix}"
    return str(value)


def k_chart(histogram: Histogram, threshold: int | None) -> str | None:
    """Trades per range of k on a logarithmic axis, with the threshold drawn."""
    keys = sorted(set(histogram.sendable) | set(histogram.blocked))
    keys = [key for key in keys if key >= 1]
    if not keys:
        return None
    # The axis reaches past the threshold too, so its line is always drawn.
    edge_set = {1, 2, 3, *series_125(max(keys[-1], threshold or 0))}
    if threshold is not None and 1 < threshold < max(edge_set):
        edge_set.add(threshold)
    edges = sorted(edge_set)
    groups = [[key for key in keys if low <= key < high] for low, high in pairwise(edges)]
    with matplotlib.rc_context(_STYLE):
        figure, axes = _figure(5.6, 2.6)
        axes.set_xscale("log")
        widths = [high - low for low, high in pairwise(edges)]
        _stacked(axes, [float(edge) for edge in edges[:-1]], widths, histogram, groups)
        axes.set_xlim(edges[0], edges[-1])
        shown = [edge for edge in edges if edge in (1, 2, 3) or edge in series_125(edges[-1])]
        axes.xaxis.set_major_locator(FixedLocator(shown))
        axes.xaxis.set_minor_locator(NullLocator())
        axes.set_xticklabels([_short(edge) for edge in shown])
        axes.set_xlabel(
            "k-anonymity score (logarithmic; each bar from its left edge up to the next)"
        )
        if threshold is not None and threshold >= 1:
            _threshold_line(axes, threshold, f"threshold {threshold}")
        return _svg(figure, "k")


def risk_chart(histogram: Histogram, threshold: float | None) -> str | None:
    """Trades per hundredth of reconstruction risk, with the threshold drawn."""
    keys = sorted(set(histogram.sendable) | set(histogram.blocked))
    if not keys:
        return None
    width = 1 / RISK_BINS
    # Up to the last tenth holding a trade or the threshold, so the bars keep a useful width.
    right = max(keys[-1] + width, (threshold or 0.0) + width)
    right = min(1.0, math.ceil(round(right * 10, 6)) / 10)
    lefts = [index / RISK_BINS for index in range(round(right * RISK_BINS))]
    with matplotlib.rc_context(_STYLE):
        figure, axes = _figure(5.6, 2.6)
        _stacked(axes, lefts, [width] * len(lefts), histogram, [[left] for left in lefts])
        axes.set_xlim(0, right)
        axes.set_xlabel("reconstruction risk")
        if threshold is not None and 0.0 <= threshold <= 1.0:
            _threshold_line(axes, threshold, f"threshold {threshold:g}")
        return _svg(figure, "risk")


def l_chart(histogram: Histogram, threshold: float | None) -> str | None:
    """Trades per quarter of l-diversity, with the threshold drawn."""
    keys = sorted(set(histogram.sendable) | set(histogram.blocked))
    if not keys:
        return None
    # Up to the next whole l past the last bin holding a trade and past the threshold.
    drawn = threshold if threshold is not None and 0.0 <= threshold <= L_TOP else 0.0
    right = min(L_TOP, float(math.floor(max(keys[-1] + L_BIN_WIDTH, drawn) + 1)))
    lefts = [index * L_BIN_WIDTH for index in range(round(right / L_BIN_WIDTH))]
    with matplotlib.rc_context(_STYLE):
        figure, axes = _figure(5.6, 2.6)
        _stacked(axes, lefts, [L_BIN_WIDTH] * len(lefts), histogram, [[left] for left in lefts])
        axes.set_xlim(0, right)
        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        axes.set_xlabel(
            f"l-diversity score (each bar {L_BIN_WIDTH:g} wide, from its left edge; "
            f"{L_TOP:g} and above in the last)"
        )
        if threshold is not None and 0.0 <= threshold <= L_TOP:
            _threshold_line(axes, threshold, f"threshold {threshold:g}")
        return _svg(figure, "l")
