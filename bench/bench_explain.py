"""Benchmark of explanations: Screener.explain beside Screener.assess, on skewed data.

    python bench/bench_explain.py [--quick] [--json FILE]

Explanations are answered from the index's counts of every withheld release (64 subsets of the
quasi-identifier fields, 16 of the grouping fields), derived once from its profiles; the time
per trade should stay flat in the population size and within 100x of an assessment. Both are
timed in interleaved rounds in this one process; the memory of the derived counts comes from
a child process's resident set before and after they are derived. Nothing here passes or
fails on time.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

from bench_index import cli_job, interleaved, parsed, resident_bytes
from skewed import skewed_trades, write_jsonl
from trade_anonymity import PopulationIndex, Screener

TARGET_EXPLAIN_RATIO = 100.0
BENCH_DIR = Path(__file__).resolve().parent


def explain_figures(size: int, trades: list[dict[str, Any]], rounds: int) -> dict[str, Any]:
    index = PopulationIndex(skewed_trades(size, seed=21))
    screener = Screener(index)
    screener.explain(trades[0])  # derives the counts of every withheld release once

    def explained() -> None:
        explain = screener.explain
        for trade in trades:
            explain(trade)

    def assessed() -> None:
        assess = screener.assess
        for trade in trades:
            assess(trade)

    explain_s, assess_s, ratio, spread = interleaved(explained, assessed, rounds)
    n = len(trades)
    remedies = sum(len(screener.explain(t)["remedies"]) for t in trades) / n
    print(
        f"Screener.explain, {size:>9,} entries: {explain_s / n * 1e6:7.1f} us per trade;"
        f"  assess {assess_s / n * 1e6:5.2f} us;  ratio {ratio:5.1f} "
        f"({spread[0]:.1f}-{spread[1]:.1f}), target <= {TARGET_EXPLAIN_RATIO:.0f};"
        f"  {remedies:.1f} remedies per trade"
    )
    return {
        "entries": size,
        "explain_us": explain_s / n * 1e6,
        "assess_us": assess_s / n * 1e6,
        "ratio": ratio,
        "ratio_range": spread,
        "remedies_per_trade": remedies,
    }


def memory_child(size: int) -> None:
    index = PopulationIndex(skewed_trades(size, seed=21))
    trade = next(iter(skewed_trades(1, seed=5)))
    screener = Screener(index)
    screener.assess(trade)
    before = resident_bytes()
    screener.explain(trade)
    after = resident_bytes()
    print(json.dumps({"entries": size, "groups": index.group_count, "bytes": after - before}))


def memory_figures(size: int) -> dict[str, Any]:
    result = subprocess.run(
        [sys.executable, __file__, "--memory-child", str(size)],
        capture_output=True,
        text=True,
        check=True,
        cwd=BENCH_DIR,
        env=dict(os.environ, PYTHONPATH=str(BENCH_DIR)),
    )
    figures: dict[str, Any] = json.loads(result.stdout)
    print(
        f"counts of every withheld release, {size:>9,} entries: "
        f"{figures['bytes'] / 2**20:6.1f} MiB ({figures['groups']:,} groups)"
    )
    return figures


def job_figures(folder: Path, trade_count: int, population_size: int) -> dict[str, Any]:
    """The command-line job of the index benchmark, with and without --explain."""
    folder.mkdir(parents=True, exist_ok=True)
    trades = folder / f"trades-{trade_count}.jsonl"
    population = folder / f"population-{population_size}.jsonl"
    if not trades.exists():
        write_jsonl(trades, trade_count, seed=41)
    if not population.exists():
        write_jsonl(population, population_size, seed=42)
    figures = {}
    for label, extra in (("assess", []), ("assess --explain", ["--explain"])):
        job = cli_job(trades, population, folder / "assessments.jsonl", extra=extra)
        figures[label] = job
        print(
            f"command-line {label:>16}, {trade_count:,} trades against {population_size:,} "
            f"entries: {job['seconds']:.1f} s, {job['trades_per_s']:,.0f} trades/s, "
            f"peak RSS {job['peak_rss_bytes'] / 2**20:.0f} MB"
        )
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller sizes")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    parser.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child is not None:
        memory_child(options.memory_child)
        return
    rounds = 3 if options.quick else 7
    sizes = [1_000, 100_000] if options.quick else [1_000, 1_000_000]
    trades = parsed(skewed_trades(200 if options.quick else 1_000, seed=5))
    print(f"explanations on {os.cpu_count()} logical CPUs, {len(trades):,} skewed trades per round")
    figures = {
        "cpus": os.cpu_count(),
        "explain": [explain_figures(size, trades, rounds) for size in sizes],
        "memory": [memory_figures(size) for size in sizes],
        "job": job_figures(
            BENCH_DIR.parent / "build" / "bench-job",
            10_000 if options.quick else 100_000,
            20_000 if options.quick else 200_000,
        ),
    }
    if options.json is not None:
        options.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
