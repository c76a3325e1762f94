"""Benchmark: the native risk engine against the pure-Python model, side by side.

    python bench/run.py [--quick] [--json FILE]

Every figure comes from this one process (the memory figure from a child process it starts).
Native and Python calls are timed in interleaved rounds, alternating which goes first, so both
see the same machine load; each row gives the median time per call, the spread over the rounds
(25th to 75th percentile) and the median of the per-round ratios.  Targets are printed next to
the ratios for information; nothing here passes or fails on time.

A third column times the floor: a minimal extension (bench/floor/floor.cpp) that does only the
C-API work each call cannot avoid, timed in the same rounds.  It is compiled on first use into
build/bench-floor/ (with $CXX, or g++, and OpenSSL's libcrypto); the native engine should come
within 1.25x of it on every call.  If it cannot be built, its columns stay empty.
"""

from __future__ import annotations

import argparse
import gc
import importlib.machinery
import importlib.util
import json
import os
import platform
import random
import shlex
import statistics
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass, field
from itertools import permutations, repeat
from pathlib import Path
from types import ModuleType
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
FLOOR_SOURCE = BENCH_DIR / "floor" / "floor.cpp"
FLOOR_BUILD_DIR = BENCH_DIR.parent / "build" / "bench-floor"
FLOOR_MODULE = "_bench_floor"
sys.path.insert(0, str(BENCH_DIR))

import _core  # noqa: E402
import reference  # noqa: E402

# Minimum speed-ups over the Python model, and the memory budget of population mode.
TARGET_ESTIMATE = 13.0
TARGET_POPULATION_PER_ENTRY = 20.0
TARGET_ENRICHMENT = 6.0
TARGET_ADVERSARIAL = 12.0
TARGET_MEMORY_BYTES_PER_ENTRY = 16.0
# Largest acceptable native time over floor time, on every call.
TARGET_FLOOR_RATIO = 1.25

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
# The floor: a minimal extension compiled on first use


class FloorUnavailable(Exception):
    """The floor cannot be built here; the message says why."""


@dataclass
class FloorBuild:
    module: ModuleType | None
    status: str  # "compiled", "up to date", or why it was skipped
    path: Path | None = None


def floor_command(output: Path) -> list[str]:
    paths = sysconfig.get_paths()
    includes = dict.fromkeys(paths[key] for key in ("include", "platinclude") if paths.get(key))
    return [
        *shlex.split(os.environ.get("CXX") or "g++"),
        "-O3", "-DNDEBUG", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
        *(f"-I{include}" for include in includes),
        *shlex.split(os.environ.get("CXXFLAGS", "")),
        str(FLOOR_SOURCE), "-o", str(output),
        *shlex.split(os.environ.get("LDFLAGS", "")),
        "-lcrypto",
    ]


def compile_floor(target: Path) -> bool:
    """Compile the floor into `target` unless it is up to date; whether it compiled.

    The command line is kept next to the library, so a change of compiler, flags or Python
    also triggers a rebuild.  The library is written under a temporary name and moved into
    place, so an interrupted or concurrent build never leaves a half-written file behind.
    Raises FloorUnavailable with the reason when the compiler fails.
    """
    FLOOR_BUILD_DIR.mkdir(parents=True, exist_ok=True)
    stamp = target.with_name(target.name + ".cmd")
    wanted = shlex.join(floor_command(target))
    try:
        if (stamp.read_text(encoding="utf-8") == wanted
                and target.stat().st_mtime >= FLOOR_SOURCE.stat().st_mtime):
            return False
    except OSError:
        pass
    scratch = FLOOR_BUILD_DIR / f".{FLOOR_MODULE}-{os.getpid()}.so"
    try:
        result = subprocess.run(floor_command(scratch), capture_output=True, text=True,
                                timeout=600, check=False)
        if result.returncode != 0:
            lines = [line.strip() for line in result.stderr.splitlines() if line.strip()]
            detail = next((line for line in lines if "error" in line), lines[0] if lines else "")
            raise FloorUnavailable(f"compiler exited with {result.returncode}: {detail}"[:300])
        os.replace(scratch, target)
    finally:
        scratch.unlink(missing_ok=True)
    stamp.write_text(wanted, encoding="utf-8")
    return True


def build_floor() -> FloorBuild:
    """Compile (when needed) and import the floor module, or say why not."""
    target = FLOOR_BUILD_DIR / (FLOOR_MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    try:
        compiled = compile_floor(target)
        loader = importlib.machinery.ExtensionFileLoader(FLOOR_MODULE, str(target))
        found = importlib.util.spec_from_file_location(FLOOR_MODULE, target, loader=loader)
        if found is None:
            raise FloorUnavailable(f"cannot load {target}")
        module = importlib.util.module_from_spec(found)
        loader.exec_module(module)
    except FloorUnavailable as error:
        return FloorBuild(None, str(error))
    except (OSError, ImportError, subprocess.SubprocessError, ValueError) as error:
        # ValueError: $CXX or a flags variable that does not split as a command line.
        return FloorBuild(None, f"{type(error).__name__}: {error}")
    return FloorBuild(module, "compiled" if compiled else "up to date", target)


def floor_differences(floor: Any, native: Any) -> list[str]:
    """Where the floor's results differ in shape from the engine's: keys, their order, value
    types and the texts both must produce, so the floor cannot get cheap by doing less."""
    def shape(result: dict[str, Any]) -> list[tuple[str, type]]:
        return [(key, type(value)) for key, value in result.items()]

    problems = []
    sample = json.loads(population_json(100, seed=1))
    pairs = {
        "estimate": (floor.assess_estimate(TYPICAL_TRADE), native.assess_risk(TYPICAL_TRADE)),
        "population": (floor.assess_population(TYPICAL_TRADE, sample),
                       native.assess_risk(TYPICAL_TRADE, sample)),
        "enrichment": (floor.validate_enrichment("Technology", "Software", "US"),
                       native.validate_enrichment("Technology", "Software", "US")),
        "adversarial": (floor.run_adversarial_test(TYPICAL_TRADE, {}),
                        native.run_adversarial_test(TYPICAL_TRADE, {})),
    }
    for name, (ours, theirs) in pairs.items():
        if shape(ours) != shape(theirs):
            problems.append(f"{name}: keys or value types differ")
    estimate, native_estimate = pairs["estimate"]
    if estimate["uuid"] != native_estimate["uuid"]:
        problems.append("estimate: fingerprint differs")
    if len(estimate["blocking_reasons"]) != len(native_estimate["blocking_reasons"]):
        problems.append("estimate: number of blocking reasons differs")
    adversarial, native_adversarial = pairs["adversarial"]
    if adversarial["adversarial_prompt"] != native_adversarial["adversarial_prompt"]:
        problems.append("adversarial: prompt differs")
    return problems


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
    # The floor's time and the native time over it (None when the floor was not built).
    floor_ns: float | None = None
    floor_spread: tuple[float, float] | None = None
    floor_ratio: float | None = None
    floor_ratio_spread: tuple[float, float] | None = None
    floor_target: float | None = None

    @property
    def meets_target(self) -> bool | None:
        return None if self.target is None else self.ratio >= self.target

    @property
    def meets_floor_target(self) -> bool | None:
        if self.floor_ratio is None or self.floor_target is None:
            return None
        return self.floor_ratio <= self.floor_target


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
    floor: Callable[..., Any] | None = None,
) -> Row:
    """Time `native(*args)`, `model(*args)` and, when given, `floor(*args)` in interleaved
    rounds; each round runs them in another order, so none is always first."""
    funcs = [native, model] + ([floor] if floor is not None else [])
    for func in funcs:  # warm-up: first calls, caches, lazily built objects
        batch_ns(func, args, 2)
    numbers = [number or calibrate(func, args, budget_ns) for func in funcs]
    times: list[list[float]] = [[] for _ in funcs]
    orders = list(permutations(range(len(funcs))))
    for r in range(rounds):
        for i in orders[r % len(orders)]:
            gc.collect()
            times[i].append(batch_ns(funcs[i], args, numbers[i]))
    native_times, model_times = times[0], times[1]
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
    if floor is not None:
        floor_times = times[2]
        floor_ratios = [n / f for n, f in zip(native_times, floor_times)]
        row.floor_ns = statistics.median(floor_times)
        row.floor_spread = quartiles(floor_times)
        row.floor_ratio = statistics.median(floor_ratios)
        row.floor_ratio_spread = (min(floor_ratios), max(floor_ratios))
        row.floor_target = TARGET_FLOOR_RATIO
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
          f" {'ratio':>7} {'(min-max)':>13} {'target':>7} {'':4}"
          f" {'floor':>10} {'(IQR)':>21} {'nat/flr':>7} {'(min-max)':>11} {'target':>7}")
    print("-" * 205)


def verdict(ok: bool | None) -> str:
    return "" if ok is None else ("pass" if ok else "MISS")


def print_row(row: Row) -> None:
    def cell(ns: float, spread: tuple[float, float]) -> str:
        return f"{human_ns(ns):>10} {human_ns(spread[0]) + ' - ' + human_ns(spread[1]):>21}"

    target = "" if row.target is None else f">={row.target:g}x"
    floor = ""
    if row.floor_ns is not None and row.floor_spread and row.floor_ratio_spread:
        low, high = row.floor_ratio_spread
        floor_target = "" if row.floor_target is None else f"<={row.floor_target:g}x"
        floor = (
            f" {cell(row.floor_ns, row.floor_spread)} {row.floor_ratio:>6.2f}x"
            f" {f'{low:.2f}-{high:.2f}':>11} {floor_target:>7} {verdict(row.meets_floor_target)}"
        )
    print(
        f"{row.name:<34} {cell(row.native_ns, row.native_spread)}"
        f" {cell(row.reference_ns, row.reference_spread)}"
        f" {row.ratio:>6.1f}x {f'{row.ratio_spread[0]:.1f}-{row.ratio_spread[1]:.1f}':>13}"
        f" {target:>7} {verdict(row.meets_target):<4}{floor}".rstrip()
    )
    if row.per_entry:
        n = row.per_entry
        floor = ""
        if row.floor_ns is not None and row.floor_ratio is not None:
            floor = (f"{'':>27} {human_ns(row.floor_ns / n):>10} {'':>21}"
                     f" {row.floor_ratio:>6.2f}x")
        print(
            f"{'  per entry':<34} {human_ns(row.native_ns / n):>10} {'':>21}"
            f" {human_ns(row.reference_ns / n):>10} {'':>21} {row.ratio:>6.1f}x{floor}"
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
# Screening: one trade at a time against the population's native index


def screening(engine: Any, population_size: int, trade_count: int, sample: int) -> dict[str, Any]:
    try:
        from trade_anonymity import PopulationIndex, Screener
    except ImportError:
        return {"skipped": "trade_anonymity's PopulationIndex and Screener are not available"}

    population = json.loads(population_json(population_size, seed=11))
    trades = json.loads(population_json(trade_count, seed=12))
    assess = engine.assess_risk

    gc.collect()
    start = time.perf_counter_ns()
    index = PopulationIndex(population)
    index_ns = time.perf_counter_ns() - start

    screen_one = Screener(index).assess
    gc.collect()
    start = time.perf_counter_ns()
    indexed = [screen_one(trade) for trade in trades]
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
          "the machine may be shared, so read spreads before ratios")

    native = _core.RiskEngineCore()
    model = reference.ReferenceEngine()
    floor_build = build_floor()
    floor: Any = None
    if floor_build.module is None:
        print(f"floor: skipped ({floor_build.status})")
    else:
        floor = floor_build.module.FloorEngine()
        print(f"floor: {floor_build.path} ({floor_build.status})")
        try:
            problems = floor_differences(floor, native)
        except Exception as error:  # the engine or the floor refused the sample calls
            problems = [f"{type(error).__name__}: {error}"]
        for problem in problems:
            print(f"floor: warning: its results differ from the native engine's ({problem})")
    print()
    print_header()
    rows: list[Row] = []

    def floor_method(name: str) -> Callable[..., Any] | None:
        return None if floor is None else getattr(floor, name)

    rows.append(compare(
        "assess_risk, estimate mode", native.assess_risk, model.assess_risk, (TYPICAL_TRADE,),
        rounds=rounds, budget_ns=budget_ns, target=TARGET_ESTIMATE,
        floor=floor_method("assess_estimate"),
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
            floor=floor_method("assess_population"),
        ))
        del population
    for label, args in (
        ("validate_enrichment, table hit", ("Technology", "Software", "US")),
        ("validate_enrichment, miss", ("Technology", "Software", "EU")),
    ):
        rows.append(compare(
            label, native.validate_enrichment, model.validate_enrichment, args,
            rounds=rounds, budget_ns=budget_ns, target=TARGET_ENRICHMENT,
            floor=floor_method("validate_enrichment"),
        ))
    rows.append(compare(
        "run_adversarial_test", native.run_adversarial_test, model.run_adversarial_test,
        (TYPICAL_TRADE, {"scenario": "baseline"}),
        rounds=rounds, budget_ns=budget_ns, target=TARGET_ADVERSARIAL,
        floor=floor_method("run_adversarial_test"),
    ))
    floor_rows = [row for row in rows if row.meets_floor_target is not None]
    if floor_rows:
        within = sum(bool(row.meets_floor_target) for row in floor_rows)
        worst = max(floor_rows, key=lambda row: row.floor_ratio or 0.0)
        print(f"\nnative within {TARGET_FLOOR_RATIO:g}x of the floor on {within} of "
              f"{len(floor_rows)} calls; the widest gap is {worst.floor_ratio:.2f}x "
              f"({worst.name})")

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
            "rows": [
                asdict(row)
                | {"meets_target": row.meets_target, "meets_floor_target": row.meets_floor_target}
                for row in rows
            ],
            "floor": (
                {"module": str(floor_build.path), "status": floor_build.status}
                if floor_build.module is not None
                else {"skipped": floor_build.status}
            ),
            "floor_target_ratio": TARGET_FLOOR_RATIO,
            "memory": memory,
            "memory_target_bytes_per_entry": TARGET_MEMORY_BYTES_PER_ENTRY,
            "screening": screen,
        }
        Path(options.json).write_text(json.dumps(figures, indent=2) + "\n", encoding="utf-8")
        print(f"\nfigures written to {options.json}")


if __name__ == "__main__":
    main()
