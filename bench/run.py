"""Benchmark: the native risk engine against the pure-Python model, side by side.

    python bench/run.py [--quick] [--json FILE]

Every figure comes from this one process (the memory figure from a child process it starts).
Native and Python calls are timed in interleaved rounds, alternating which goes first, so both
see the same machine load; each row gives the median time per call, the spread over the rounds
(25th to 75th percentile) and the median of the per-round ratios.  Targets are printed next to
the ratios for information; nothing here passes or fails on time.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass, field
from itertools import repeat
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import _core  # noqa: E402
import reference  # noqa: E402

# Minimum speed-ups over the Python model, and the memory budget of population mode.
TARGET_ESTIMATE = 13.0
TARGET_POPULATION_PER_ENTRY = 20.0
TARGET_ENRICHMENT = 6.0
TARGET_ADVERSARIAL = 12.0
TARGET_MEMORY_BYTES_PER_ENTRY = 16.0

TYPICAL_TRADE = {
    "asset_class": "equity",
    "sector": "technology",
    "region": "developed_market",
    "liquidity_tier": 2,
    "volatility_tier": 3,
    "trade_size_bucket": 2,
    "client_profile_class": "Corporate",
    "jurisdiction_class": "domestic",
    "settlement_category": "standard",
}

# Field vocabularies with rough frequencies, so that groups have realistic, uneven sizes.
VOCABULARY: dict[str, tuple[Sequence[Any], Sequence[float]]] = {
    "asset_class": (
        ["equity", "fixed_income", "derivative", "commodity", "microcap_equity",
         "structured_product", "alternative"],
        [40, 25, 12, 8, 6, 5, 4],
    ),
    "sector": (
        ["technology", "financial", "healthcare", "resource", "extractive", "industrial"],
        [25, 25, 15, 12, 8, 15],
    ),
    "region": (
        ["developed_market", "eu_regulated", "emerging_market", "oecd_resource_jurisdiction",
         "offshore_jurisdiction"],
        [40, 30, 15, 10, 5],
    ),
    "liquidity_tier": ([1, 2, 3, 4, 5], [30, 30, 20, 12, 8]),
    "volatility_tier": ([1, 2, 3, 4, 5], [20, 30, 25, 15, 10]),
    "trade_size_bucket": ([1, 2, 3, 4, 5], [30, 35, 20, 10, 5]),
    "client_profile_class": (
        ["Corporate", "Hedge fund", "Pension", "Insurer", "Central bank", "Family office"],
        [30, 20, 20, 15, 5, 10],
    ),
    "jurisdiction_class": (
        ["domestic", "eu", "multi_jurisdiction", "offshore", "sanctioned_adjacent"],
        [50, 30, 12, 6, 2],
    ),
    "settlement_category": (["standard", "delayed", "non_standard"], [85, 10, 5]),
}


def population_json(size: int, seed: int) -> str:
    """A JSON array of `size` abstracted trades, as a population arrives from storage."""
    rng = random.Random(seed)
    columns = {
        name: rng.choices(values, weights, k=size) for name, (values, weights) in VOCABULARY.items()
    }
    names = list(columns)
    rows = [dict(zip(names, values)) for values in zip(*columns.values())]
    return json.dumps(rows)


def load_population(size: int, seed: int, chunk: int = 50_000) -> list[dict[str, Any]]:
    """Parse a population chunk by chunk into a list allocated up front.

    Chunking keeps the text and the list's growth from raising the memory high-water mark
    far above what the population itself needs.
    """
    population: list[Any] = [None] * size
    for start in range(0, size, chunk):
        count = min(chunk, size - start)
        population[start : start + count] = json.loads(population_json(count, seed + start))
    return population


# ---------------------------------------------------------------------------------------------
# Timing


def batch_ns(func: Callable[..., Any], args: tuple[Any, ...], number: int) -> float:
    """Mean time of one call over `number` back-to-back calls, in nanoseconds."""
    clock = time.perf_counter_ns
    start = clock()
    for _ in repeat(None, number):
        func(*args)
    return (clock() - start) / number


def calibrate(func: Callable[..., Any], args: tuple[Any, ...], budget_ns: float) -> int:
    """How many calls fill one round of about `budget_ns`."""
    number = 1
    while True:
        elapsed = batch_ns(func, args, number) * number
        if elapsed >= budget_ns / 4 or number >= 1 << 24:
            return max(1, int(number * budget_ns / max(elapsed, 1.0)))
        number *= 4


@dataclass
class Row:
    name: str
    native_ns: float
    native_spread: tuple[float, float]
    reference_ns: float
    reference_spread: tuple[float, float]
    ratio: float
    ratio_spread: tuple[float, float]
    target: float | None
    rounds: int
    per_entry: int | None = None  # population size, when the row is also shown per entry
    extra: dict[str, Any] = field(default_factory=dict)

    @property
    def meets_target(self) -> bool | None:
        return None if self.target is None else self.ratio >= self.target


def quartiles(values: list[float]) -> tuple[float, float]:
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def compare(
    name: str,
    native: Callable[..., Any],
    model: Callable[..., Any],
    args: tuple[Any, ...],
    *,
    rounds: int,
    budget_ns: float,
    target: float | None,
    per_entry: int | None = None,
    number: int | None = None,
) -> Row:
    """Time `native(*args)` and `model(*args)` in interleaved rounds."""
    for func in (native, model):  # warm-up: first calls, caches, lazily built objects
        batch_ns(func, args, 2)
    native_number = number or calibrate(native, args, budget_ns)
    model_number = number or calibrate(model, args, budget_ns)
    native_times: list[float] = []
    model_times: list[float] = []
    for r in range(rounds):
        runs = [(native, native_number, native_times), (model, model_number, model_times)]
        if r % 2:
            runs.reverse()
        for func, count, times in runs:
            gc.collect()
            times.append(batch_ns(func, args, count))
    ratios = [m / n for n, m in zip(native_times, model_times)]
    row = Row(
        name=name,
        native_ns=statistics.median(native_times),
        native_spread=quartiles(native_times),
        reference_ns=statistics.median(model_times),
        reference_spread=quartiles(model_times),
        ratio=statistics.median(ratios),
        ratio_spread=(min(ratios), max(ratios)),
        target=target,
        rounds=rounds,
        per_entry=per_entry,
    )
    print_row(row)
    return row


# ---------------------------------------------------------------------------------------------
# Output


def human_ns(ns: float) -> str:
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def print_header() -> None:
    print(f"{'benchmark':<34} {'native':>10} {'(IQR)':>21} {'python':>10} {'(IQR)':>21}"
          f" {'ratio':>7} {'(min-max)':>13} {'target':>7}")
    print("-" * 132)


def verdict(ok: bool | None) -> str:
    return "" if ok is None else ("pass" if ok else "MISS")


def print_row(row: Row) -> None:
    def cell(ns: float, spread: tuple[float, float]) -> str:
        return f"{human_ns(ns):>10} {human_ns(spread[0]) + ' - ' + human_ns(spread[1]):>21}"

    target = "" if row.target is None else f">={row.target:g}x"
    print(
        f"{row.name:<34} {cell(row.native_ns, row.native_spread)}"
        f" {cell(row.reference_ns, row.reference_spread)}"
        f" {row.ratio:>6.1f}x {f'{row.ratio_spread[0]:.1f}-{row.ratio_spread[1]:.1f}':>13}"
        f" {target:>7} {verdict(row.meets_target)}"
    )
    if row.per_entry:
        n = row.per_entry
        print(
            f"{'  per entry':<34} {human_ns(row.native_ns / n):>10} {'':>21}"
            f" {human_ns(row.reference_ns / n):>10} {'':>21} {row.ratio:>6.1f}x"
        )
    sys.stdout.flush()


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


# ---------------------------------------------------------------------------------------------
# Peak memory of one population-mode call, measured in a child process


def high_water_mark_bytes() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_high_water_mark() -> bool:
    """Lower the high-water mark to the current resident set size, where Linux allows it."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def release_free_memory() -> None:
    """Hand malloc's free memory back to the system (glibc only).

    Otherwise the call under measurement could reuse memory that is already resident, and its
    allocations would not show in the resident-set size.
    """
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def memory_child(kind: str, size: int) -> None:
    engine = _core.RiskEngineCore() if kind == "native" else reference.ReferenceEngine()
    population = load_population(size, seed=7)
    gc.collect()
    release_free_memory()
    was_reset = reset_high_water_mark()
    before = high_water_mark_bytes()
    engine.assess_risk(TYPICAL_TRADE, population)
    after = high_water_mark_bytes()
    print(json.dumps({"before": before, "after": after, "reset": was_reset}))


def measure_memory(kind: str, size: int) -> dict[str, Any]:
    output = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--memory-child", kind, str(size)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    figures = json.loads(output.splitlines()[-1])
    figures["bytes_per_entry"] = (figures["after"] - figures["before"]) / size
    return figures


# ---------------------------------------------------------------------------------------------
# Command-line screening: one trade at a time against its group from the population index


def screening(engine: Any, population_size: int, trade_count: int, sample: int) -> dict[str, Any]:
    try:
        from trade_anonymity.population import PopulationIndex
    except ImportError:
        src = BENCH_DIR.parent / "src"
        sys.path.insert(0, str(src))
        try:
            from trade_anonymity.population import PopulationIndex
        except ImportError:
            return {"skipped": "trade_anonymity.population.PopulationIndex is not available"}
    if not hasattr(PopulationIndex, "group_for"):
        return {"skipped": "PopulationIndex has no group_for"}

    population = json.loads(population_json(population_size, seed=11))
    trades = json.loads(population_json(trade_count, seed=12))
    assess = engine.assess_risk

    gc.collect()
    start = time.perf_counter_ns()
    index = PopulationIndex(population)
    index_ns = time.perf_counter_ns() - start

    group_for = index.group_for
    gc.collect()
    start = time.perf_counter_ns()
    indexed = [assess(trade, group_for(trade)) for trade in trades]
    screen_ns = time.perf_counter_ns() - start

    sampled = trades[:sample]
    gc.collect()
    start = time.perf_counter_ns()
    naive = [assess(trade, population) for trade in sampled]
    naive_ns = time.perf_counter_ns() - start

    def strip(result: dict[str, Any]) -> dict[str, Any]:
        return {k: v for k, v in result.items() if k != "assessed_at"}

    identical = all(strip(a) == strip(b) for a, b in zip(indexed, naive))
    indexed_rate = trade_count / (screen_ns / 1e9)
    return {
        "population": population_size,
        "trades": trade_count,
        "index_build_s": index_ns / 1e9,
        "indexed_trades_per_s": indexed_rate,
        "indexed_trades_per_s_with_build": trade_count / ((screen_ns + index_ns) / 1e9),
        "naive_sample": sample,
        "naive_trades_per_s": sample / (naive_ns / 1e9),
        "speed_up": indexed_rate / (sample / (naive_ns / 1e9)),
        "results_identical_on_sample": identical,
    }


# ---------------------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds, small populations")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--memory-child", nargs=2, metavar=("KIND", "SIZE"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child:
        memory_child(options.memory_child[0], int(options.memory_child[1]))
        return

    quick = options.quick
    rounds = 5 if quick else 15
    budget_ns = 5e6 if quick else 40e6
    population_sizes = [1_000, 10_000] if quick else [1_000, 100_000, 1_000_000]
    memory_size = 100_000 if quick else 1_000_000
    screen_population, screen_trades, screen_sample = (
        (10_000, 10_000, 50) if quick else (100_000, 100_000, 200)
    )

    print(f"CPU: {cpu_model()} ({os.cpu_count()} logical CPUs)")
    print(f"Python {platform.python_version()} ({platform.python_implementation()}) on "
          f"{platform.system()} {platform.machine()}; _core from {_core.__file__}")
    print(f"mode: {'quick' if quick else 'full'}; medians over interleaved rounds; "
          "the machine may be shared, so read spreads before ratios\n")
    print_header()

    native = _core.RiskEngineCore()
    model = reference.ReferenceEngine()
    rows: list[Row] = []

    rows.append(compare(
        "assess_risk, estimate mode", native.assess_risk, model.assess_risk, (TYPICAL_TRADE,),
        rounds=rounds, budget_ns=budget_ns, target=TARGET_ESTIMATE,
    ))
    for size in population_sizes:
        population = json.loads(population_json(size, seed=size))
        big = size >= 100_000
        rows.append(compare(
            f"assess_risk, population {size:,}",
            native.assess_risk, model.assess_risk, (TYPICAL_TRADE, population),
            rounds=(3 if size >= 1_000_000 else 7) if big and not quick else rounds,
            budget_ns=budget_ns, number=1 if big else None,
            target=TARGET_POPULATION_PER_ENTRY, per_entry=size,
        ))
        del population
    for label, args in (
        ("validate_enrichment, table hit", ("Technology", "Software", "US")),
        ("validate_enrichment, miss", ("Technology", "Software", "EU")),
    ):
        rows.append(compare(
            label, native.validate_enrichment, model.validate_enrichment, args,
            rounds=rounds, budget_ns=budget_ns, target=TARGET_ENRICHMENT,
        ))
    rows.append(compare(
        "run_adversarial_test", native.run_adversarial_test, model.run_adversarial_test,
        (TYPICAL_TRADE, {"scenario": "baseline"}),
        rounds=rounds, budget_ns=budget_ns, target=TARGET_ADVERSARIAL,
    ))

    print(f"\nPeak memory of one population-mode call over {memory_size:,} entries "
          "(child process, resident-set high-water mark):")
    memory = {kind: measure_memory(kind, memory_size) for kind in ("native", "reference")}
    for kind, figures in memory.items():
        limit = ""
        if kind == "native":
            ok = figures["bytes_per_entry"] <= TARGET_MEMORY_BYTES_PER_ENTRY
            limit = f"  (target <= {TARGET_MEMORY_BYTES_PER_ENTRY:g}) {verdict(ok)}"
        reset = "" if figures["reset"] else "  [high-water mark could not be reset]"
        print(f"  {kind:<10} {figures['bytes_per_entry']:8.1f} bytes per entry"
              f"  ({(figures['after'] - figures['before']) / 2**20:.1f} MiB extra over "
              f"{figures['before'] / 2**20:.0f} MiB){limit}{reset}")

    print(f"\nCommand-line screening: {screen_trades:,} trades against a "
          f"{screen_population:,}-entry population index:")
    screen = screening(native, screen_population, screen_trades, screen_sample)
    if "skipped" in screen:
        print(f"  skipped ({screen['skipped']})")
    else:
        print(f"  index build            {screen['index_build_s']:.2f} s")
        print(f"  indexed                {screen['indexed_trades_per_s']:,.0f} trades/s "
              f"({screen['indexed_trades_per_s_with_build']:,.0f} trades/s with the build)")
        print(f"  whole population       {screen['naive_trades_per_s']:,.1f} trades/s "
              f"(sample of {screen['naive_sample']})")
        print(f"  speed-up               {screen['speed_up']:,.0f}x; results identical on the "
              f"sample: {'yes' if screen['results_identical_on_sample'] else 'NO'}")

    if options.json:
        figures = {
            "cpu": cpu_model(),
            "python": platform.python_version(),
            "quick": quick,
            "rows": [asdict(row) | {"meets_target": row.meets_target} for row in rows],
            "memory": memory,
            "memory_target_bytes_per_entry": TARGET_MEMORY_BYTES_PER_ENTRY,
            "screening": screen,
        }
        Path(options.json).write_text(json.dumps(figures, indent=2) + "\n", encoding="utf-8")
        print(f"\nfigures written to {options.json}")


if __name__ == "__main__":
    main()
