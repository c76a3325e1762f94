"""Benchmark: columnar screening, Screener.assess_arrow on an Arrow table.

    python bench/bench_arrow.py [--quick] [--trades N] [--entries N] [--rounds N] [--json FILE]

10,000,000 trades against an index of 1,000,000 entries, both skewed the way bench/skewed.py
skews them (a few common profiles, a long Zipf tail over 20,000 profiles, the other fields
drawn per row) and held as Arrow tables of plain string and int64 columns, the way a Parquet
file or a pandas frame hands them over. The index is built with PopulationIndex.add_arrow.

assess_arrow runs on 1, 2, 4 and 8 threads, in interleaved rounds (the order of the thread
counts rotates), and the medians are printed with the speed-up over one thread taken within
each round. Each round also runs one thread on the same trades with every sector text made
unique, so that no two rows are alike and no row repeats an earlier one's assessment.
Every one of those calls is made on a screener of its own: a screener goes on from what its
last call remembered, and these figures are of calls that start with nothing remembered.
Each round then screens the same trades as the command line screens a Parquet file, a
call per batch of 65,536 rows on one screener, on 1 and on 8 threads.
The process's first call, on one thread, is made before the rounds and reported apart: it
alone writes its results to memory the process never had (about 2.5 GB, faulted in a page
at a time), which later calls reuse once the results before them are freed; in the rounds it
would always fall on the thread count that the first round begins with.
Targets: 2,000,000 rows per second on one thread; 5x on 8 threads where 8 cores are free.
Nothing here passes or fails.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import time
from pathlib import Path
from typing import Any

# The table is generated with numpy; its own thread pool would spin beside the timed threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

from skewed import ATTRIBUTES, DEFAULT_EXPONENT, DEFAULT_PROFILES, QUASI_IDENTIFIERS, profiles  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402

THREADS = (1, 2, 4, 8)
BATCH_ROWS = 65_536  # the command line's batches of Parquet rows
BATCHED_THREADS = (1, 8)
TARGET_ONE_THREAD = 2_000_000
TARGET_EIGHT_THREAD_SPEEDUP = 5.0


def skewed_table(rows: int, seed: int) -> pa.Table:
    """`rows` skewed trades as columns: profiles by Zipf rank, attributes by their weights."""
    rng = np.random.default_rng(seed)
    ranked = profiles(DEFAULT_PROFILES, 1)  # the same profiles for trades and population
    weights = np.arange(1, len(ranked) + 1, dtype=float) ** -DEFAULT_EXPONENT
    chosen = rng.choice(len(ranked), size=rows, p=weights / weights.sum())
    columns: dict[str, pa.Array] = {}
    for position, name in enumerate(QUASI_IDENTIFIERS):
        values = [profile[position] for profile in ranked]
        if isinstance(values[0], int):
            columns[name] = pa.array(np.asarray(values, dtype=np.int64)[chosen])
            continue
        vocabulary = sorted(set(values))
        codes = np.asarray([vocabulary.index(v) for v in values], dtype=np.int32)[chosen]
        columns[name] = pa.DictionaryArray.from_arrays(codes, pa.array(vocabulary)).cast(
            pa.string()
        )
    for name, (vocabulary, attribute_weights) in ATTRIBUTES.items():
        p = np.asarray(attribute_weights, dtype=float)
        codes = rng.choice(len(vocabulary), size=rows, p=p / p.sum()).astype(np.int32)
        columns[name] = pa.DictionaryArray.from_arrays(codes, pa.array(vocabulary)).cast(
            pa.string()
        )
    return pa.table(columns)


def all_distinct(table: pa.Table) -> pa.Table:
    """The same trades with the row number added to each sector text: no two rows alike."""
    position = table.schema.get_field_index("sector")
    numbers = pc.cast(pa.array(np.arange(table.num_rows)), pa.string())
    sectors = pc.binary_join_element_wise(table.column("sector"), numbers, "#")
    return table.set_column(position, "sector", sectors)


def cores() -> dict[str, Any]:
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {
        "cores": os.cpu_count(),
        "usable_cores": usable,
        "load_average": [round(x, 2) for x in os.getloadavg()],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="1,000,000 trades, 100,000 entries")
    parser.add_argument("--trades", type=int, default=10_000_000)
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    options = parser.parse_args()
    if options.quick:
        options.trades, options.entries = 1_000_000, 100_000

    machine = cores()
    print(f"columnar screening: {options.trades:,} trades against {options.entries:,} entries")
    print(
        f"machine: {platform.processor() or platform.machine()}, {machine['cores']} cores "
        f"({machine['usable_cores']} usable), load average {machine['load_average']}"
    )
    started = time.perf_counter()
    population = skewed_table(options.entries, seed=2)
    trades = skewed_table(options.trades, seed=3)
    distinct = all_distinct(trades)
    print(f"generated in {time.perf_counter() - started:.1f} s")

    index = PopulationIndex()
    started = time.perf_counter()
    index.add_arrow(population)
    build = time.perf_counter() - started
    print(
        f"index: {len(index):,} entries in {index.group_count:,} groups, built from columns "
        f"in {build:.2f} s ({len(index) / build:,.0f} entries/s)"
    )
    del population
    batches = trades.to_batches(max_chunksize=BATCH_ROWS)

    screener = Screener(index)
    started = time.perf_counter()
    result = screener.assess_arrow(trades, threads=1)
    first_call = time.perf_counter() - started
    assert len(result) == trades.num_rows
    del result, screener
    print(
        f"first call of the process, 1 thread (not in the figures): {first_call:.3f} s, "
        f"{trades.num_rows / first_call:,.0f} rows/s"
    )

    seconds: dict[int, list[float]] = {t: [] for t in THREADS}
    batched_seconds: dict[int, list[float]] = {t: [] for t in BATCHED_THREADS}
    speedups: dict[int, list[float]] = {t: [] for t in THREADS}
    distinct_seconds: list[float] = []
    distinct_ratios: list[float] = []
    for round_number in range(options.rounds):
        order = THREADS[round_number % len(THREADS) :] + THREADS[: round_number % len(THREADS)]
        this_round: dict[int, float] = {}
        for threads in order:
            screener = Screener(index)
            started = time.perf_counter()
            result = screener.assess_arrow(trades, threads=threads)
            this_round[threads] = time.perf_counter() - started
            assert len(result) == trades.num_rows
            del result
        screener = Screener(index)
        started = time.perf_counter()
        result = screener.assess_arrow(distinct, threads=1)
        distinct_seconds.append(time.perf_counter() - started)
        assert len(result) == distinct.num_rows
        del result
        for threads in BATCHED_THREADS:
            screener = Screener(index)
            started = time.perf_counter()
            for batch in batches:
                result = screener.assess_arrow(batch, threads=threads)
                assert len(result) == batch.num_rows
                del result
            batched_seconds[threads].append(time.perf_counter() - started)
        del screener
        distinct_ratios.append(distinct_seconds[-1] / this_round[1])
        for threads in THREADS:
            seconds[threads].append(this_round[threads])
            speedups[threads].append(this_round[1] / this_round[threads])

    figures = []
    print(f"\n{'threads':>7}  {'median s':>9}  {'rows/s':>12}  {'speed-up':>8}")
    for threads in THREADS:
        median = statistics.median(seconds[threads])
        speedup = statistics.median(speedups[threads])
        rate = trades.num_rows / median
        figures.append(
            {"threads": threads, "seconds": median, "rows_per_s": rate, "speedup": speedup}
        )
        print(f"{threads:>7}  {median:>9.3f}  {rate:>12,.0f}  {speedup:>7.2f}x")
    batched = []
    for threads in BATCHED_THREADS:
        median = statistics.median(batched_seconds[threads])
        batched.append(
            {"threads": threads, "seconds": median, "rows_per_s": trades.num_rows / median}
        )
        print(
            f"calls of {BATCH_ROWS:,} rows on one screener, {threads} thread(s): {median:.3f} s, "
            f"{trades.num_rows / median:,.0f} rows/s"
        )
    distinct_median = statistics.median(distinct_seconds)
    distinct_ratio = statistics.median(distinct_ratios)
    print(
        f"1 thread, every row distinct: {distinct_median:.3f} s, "
        f"{distinct.num_rows / distinct_median:,.0f} rows/s "
        f"({distinct_ratio:.2f}x the time of the skewed trades in the same round)"
    )
    print(
        f"targets: {TARGET_ONE_THREAD:,} rows/s on one thread; "
        f"{TARGET_EIGHT_THREAD_SPEEDUP:.0f}x on 8 threads where 8 cores are free"
    )
    if options.json:
        options.json.write_text(
            json.dumps(
                {
                    "trades": options.trades,
                    "entries": options.entries,
                    "rounds": options.rounds,
                    "machine": machine,
                    "figures": figures,
                    "first_call_one_thread": {
                        "seconds": first_call,
                        "rows_per_s": trades.num_rows / first_call,
                    },
                    "batched": {"batch_rows": BATCH_ROWS, "figures": batched},
                    "distinct_rows_one_thread": {
                        "seconds": distinct_median,
                        "rows_per_s": distinct.num_rows / distinct_median,
                        "time_ratio_to_skewed": distinct_ratio,
                    },
                },
                indent=2,
            )
        )


if __name__ == "__main__":
    main()
