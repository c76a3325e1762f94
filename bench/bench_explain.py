"""Benchmark of explanations: Screener.explain beside Screener.assess, on skewed data.

    python bench/bench_explain.py [--quick] [--json FILE]
    python bench/bench_explain.py --keys N

Explanations are answered from the index's counts of withheld releases, computed from its
keys per subset of fields when an explanation first needs them; the time per trade should stay
flat in the population size and within 100x of an assessment. Both are timed in interleaved
rounds in this one process; the memory of the computed counts comes from a child process's
resident set before and after the first explanation. --keys N measures only
the first explanation on an index of about N distinct keys (one entry each): its time and the
memory it adds. Nothing here passes or fails on time.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from collections.abc import Iterator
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
    screener.explain(trades[0])  # computes the counts its subsets need once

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


def child_figures(option: str, size: int) -> dict[str, Any]:
    """The figures a child process of this script prints for ``option`` and ``size``: its
    resident memory is its own, apart from the parent's tables."""
    result = subprocess.run(
        [sys.executable, __file__, option, str(size)],
        capture_output=True,
        text=True,
        check=True,
        cwd=BENCH_DIR,
        env=dict(os.environ, PYTHONPATH=str(BENCH_DIR)),
    )
    figures: dict[str, Any] = json.loads(result.stdout)
    return figures


def memory_figures(size: int) -> dict[str, Any]:
    figures = child_figures("--memory-child", size)
    print(
        f"counts for the first explanation, {size:>9,} entries: "
        f"{figures['bytes'] / 2**20:6.1f} MiB ({figures['groups']:,} groups)"
    )
    return figures


def distinct_entries(count: int, seed: int) -> Iterator[dict[str, Any]]:
    """Entries over a space of 125 million keys, so nearly all of `count` are distinct."""
    rng = random.Random(seed)
    for _ in range(count):
        yield {
            "asset_class": f"asset{rng.randrange(10)}",
            "sector": f"sector{rng.randrange(400)}",
            "region": f"region{rng.randrange(250)}",
            "liquidity_tier": rng.randrange(1, 6),
            "volatility_tier": rng.randrange(1, 6),
            "trade_size_bucket": rng.randrange(1, 6),
            "client_profile_class": f"client{rng.randrange(15)}",
            "jurisdiction_class": f"jurisdiction{rng.randrange(4)}",
        }


def keys_child(count: int) -> None:
    index = PopulationIndex(distinct_entries(count, seed=7))
    trades = list(distinct_entries(200, seed=99))
    screener = Screener(index)
    screener.assess(trades[0])
    before = resident_bytes()
    start = time.perf_counter()
    screener.explain(trades[0])
    first_s = time.perf_counter() - start
    after = resident_bytes()
    start = time.perf_counter()
    for trade in trades:
        screener.explain(trade)
    explain_us = (time.perf_counter() - start) / len(trades) * 1e6
    figures = {
        "entries": count,
        "index_bytes": len(index.to_bytes()),
        "first_explain_s": first_s,
        "added_bytes": after - before,
        "derived_bytes": index.explain_counts_bytes,
        "explain_us": explain_us,
    }
    print(json.dumps(figures))


def keys_figures(count: int) -> dict[str, Any]:
    figures = child_figures("--keys-child", count)
    print(
        f"first explanation, {count:,} entries of distinct keys "
        f"(index {figures['index_bytes'] / 2**20:.0f} MiB): {figures['first_explain_s']:.2f} s, "
        f"{figures['added_bytes'] / 2**20:.0f} MiB added "
        f"({figures['derived_bytes'] / 2**20:.0f} MiB derived); "
        f"then {figures['explain_us']:.0f} us per trade"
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
    parser.add_argument("--keys", type=int, help="only the first explanation on N distinct keys")
    parser.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--keys-child", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child is not None:
        memory_child(options.memory_child)
        return
    if options.keys_child is not None:
        keys_child(options.keys_child)
        return
    if options.keys is not None:
        figures = keys_figures(options.keys)
        if options.json is not None:
            options.json.write_text(json.dumps(figures, indent=2) + "\n")
        return
    rounds = 3 if options.quick else 7
    sizes = [1_000, 100_000] if options.quick else [1_000, 1_000_000]
    trades = parsed(skewed_trades(200 if options.quick else 1_000, seed=5))
    print(f"explanations on {os.cpu_count()} logical CPUs, {len(trades):,} skewed trades per round")
    figures = {
        "cpus": os.cpu_count(),
        "explain": [explain_figures(size, trades, rounds) for size in sizes],
        "memory": [memory_figures(size) for size in sizes],
        "first_explain": keys_figures(100_000 if options.quick else 1_000_000),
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
