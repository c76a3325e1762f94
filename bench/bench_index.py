"""Benchmark: the population index and the screener, beside the engine's own calls.

    python bench/bench_index.py [--quick] [--skip-cli] [--json FILE]

All data is skewed (bench/skewed.py: a few common profiles, a long Zipf tail) and parsed from
JSON, as it arrives from storage. Each comparison times its two sides in interleaved rounds,
alternating which goes first, and gives medians and the median of the per-round ratios:

- building an index, per entry, beside one population-mode assess_risk over the same
  entries, per entry (target: within 1.25x), for 100,000 and 1,000,000 entries, each in a few
  fresh child processes: where a process's memory lands moves both sides' cost by up to a
  third between processes, so the median over the children is what reproduces;
- Screener.assess against indexes of 1,000, 100,000 and 10,000,000 entries (the last built
  from a generator), beside estimate-mode assess_risk of the same trades (target: within
  1.25x, flat in the population size);
- the index's memory and byte form per distinct key, measured in a child process;
- the whole command-line job, `trade-anonymity assess TRADES --population POP --output OUT`
  with 100,000 trades against a 200,000-entry population, both from JSON Lines, from CSV and
  from Parquet (screened into Parquet, and once more with ten times the trades), with the
  child's peak resident set size and its workers' proportional memory, and beside each run
  the same run without trades, whose difference gives the screening's own rate (targets:
  200,000 trades per second from JSON Lines, 1,000,000 from Parquet; 200 MB); each job is
  run three times, alternating with the run without trades, and the medians are given.

Nothing here passes or fails; targets are printed beside the figures.
"""

from __future__ import annotations

import argparse
import csv
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import _core  # noqa: E402

from skewed import ATTRIBUTES, skewed_trades, write_jsonl  # noqa: E402
from skewed import QUASI_IDENTIFIERS as PROFILE_VALUES  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402

TARGET_BUILD_RATIO = 1.25
TARGET_ASSESS_RATIO = 1.25
TARGET_JOB_TRADES_PER_S = 50_000
TARGET_JOB_TRADES_PER_S_BY_FORMAT = {"jsonl": 200_000, "csv": 50_000, "parquet": 1_000_000}
TARGET_JOB_PEAK_RSS = 200 * 2**20
QUASI_IDENTIFIERS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
)


def parsed(trades: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    """The trades as json.loads gives them back from JSON Lines."""
    return [json.loads(json.dumps(trade)) for trade in trades]


def interleaved(
    first: Callable[[], Any], second: Callable[[], Any], rounds: int
) -> tuple[float, float, float, tuple[float, float]]:
    """Median seconds of each side, the median ratio first/second and its range."""
    first(), second()  # warm-up
    times: tuple[list[float], list[float]] = ([], [])
    for r in range(rounds):
        for side in (0, 1) if r % 2 == 0 else (1, 0):
            gc.collect()
            start = time.perf_counter()
            (first if side == 0 else second)()
            times[side].append(time.perf_counter() - start)
    ratios = [a / b for a, b in zip(*times, strict=True)]
    return (
        statistics.median(times[0]),
        statistics.median(times[1]),
        statistics.median(ratios),
        (min(ratios), max(ratios)),
    )


def ns(seconds: float, per: int) -> str:
    return f"{seconds / per * 1e9:8.0f} ns"


BUILD_SIZES = (100_000, 1_000_000)
BUILD_PROCESSES = 3


def build_child(size: int, rounds: int) -> None:
    population = parsed(skewed_trades(size, seed=21))
    engine = _core.RiskEngineCore()
    subject = population[0]
    index_s, core_s, ratio, spread = interleaved(
        lambda: PopulationIndex(population), lambda: engine.assess_risk(subject, population), rounds
    )
    print(json.dumps({"index_s": index_s, "core_s": core_s, "ratio": ratio, "spread": spread}))


def build_figures(size: int, rounds: int, processes: int) -> dict[str, Any]:
    children = []
    for _ in range(processes):
        output = subprocess.run(
            [sys.executable, __file__, "--build-child", str(size), str(rounds)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        children.append(json.loads(output.splitlines()[-1]))
    children.sort(key=lambda child: child["ratio"])
    middle = children[len(children) // 2]
    ratios = [child["ratio"] for child in children]
    print(
        f"index build, {size:,} entries:      {ns(middle['index_s'], size)} per entry;"
        f"  population-mode assess_risk {ns(middle['core_s'], size)} per entry;"
        f"  ratio {middle['ratio']:.3f} (median of {processes} processes:"
        f" {', '.join(f'{r:.3f}' for r in ratios)}), target <= {TARGET_BUILD_RATIO}"
    )
    return {
        "entries": size,
        "index_ns_per_entry": middle["index_s"] / size * 1e9,
        "assess_risk_ns_per_entry": middle["core_s"] / size * 1e9,
        "ratio": middle["ratio"],
        "process_ratios": ratios,
        "ratio_range_in_median_process": middle["spread"],
    }


def assess_figures(
    index: PopulationIndex, trades: list[dict[str, Any]], rounds: int, label: str
) -> dict[str, Any]:
    screener = Screener(index)
    engine = _core.RiskEngineCore()
    screener.assess(trades[0])  # computes every group's l-diversity once

    def screened() -> None:
        assess = screener.assess
        for trade in trades:
            assess(trade)

    def estimated() -> None:
        assess_risk = engine.assess_risk
        for trade in trades:
            assess_risk(trade)

    screen_s, estimate_s, ratio, spread = interleaved(screened, estimated, rounds)
    n = len(trades)
    print(
        f"Screener.assess, {label:>19}: {ns(screen_s, n)} per trade;"
        f"  estimate-mode assess_risk {ns(estimate_s, n)};"
        f"  ratio {ratio:.3f} ({spread[0]:.2f}-{spread[1]:.2f}), target <= {TARGET_ASSESS_RATIO}"
    )
    return {
        "index": label,
        "entries": len(index),
        "groups": index.group_count,
        "assess_ns": screen_s / n * 1e9,
        "estimate_ns": estimate_s / n * 1e9,
        "ratio": ratio,
        "ratio_range": spread,
    }


# ---------------------------------------------------------------------------------------------
# Memory per distinct key, in a child process


def resident_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(size: int) -> None:
    # Many distinct keys: profiles spread over most of the quasi-identifier space.
    keys: set[tuple[Any, ...]] = set()

    def entries() -> Iterable[dict[str, Any]]:
        for trade in skewed_trades(size, seed=31, profile_count=100_000, exponent=0.3):
            keys.add(tuple(trade[name] for name in QUASI_IDENTIFIERS))
            yield trade

    # The key set is filled as the entries stream; measure it alone first.
    for trade in skewed_trades(size, seed=31, profile_count=100_000, exponent=0.3):
        keys.add(tuple(trade[name] for name in QUASI_IDENTIFIERS))
    gc.collect()
    before = resident_bytes()
    index = PopulationIndex(entries())
    gc.collect()
    after = resident_bytes()
    blob = index.to_bytes()
    print(
        json.dumps(
            {
                "entries": len(index),
                "keys": len(keys),
                "groups": index.group_count,
                "resident_bytes": after - before,
                "byte_form": len(blob),
            }
        )
    )


def memory_figures(size: int) -> dict[str, Any]:
    output = subprocess.run(
        [sys.executable, __file__, "--memory-child", str(size)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    figures: dict[str, Any] = json.loads(output.splitlines()[-1])
    keys = figures["keys"]
    figures["resident_bytes_per_key"] = figures["resident_bytes"] / keys
    figures["byte_form_per_key"] = figures["byte_form"] / keys
    print(
        f"index memory, {figures['entries']:,} entries, {keys:,} keys, "
        f"{figures['groups']:,} groups: {figures['resident_bytes_per_key']:.0f} resident bytes "
        f"per key; byte form {figures['byte_form_per_key']:.1f} bytes per key"
    )
    return figures


# ---------------------------------------------------------------------------------------------
# The whole command-line job


def _status_kib(pid: int, path: str, key: str) -> int:
    try:
        with open(f"/proc/{pid}/{path}", encoding="ascii") as status:
            for line in status:
                if line.startswith(key):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def _memory(pid: int, tree: bool = True) -> tuple[int, int]:
    """The process's own resident high-water mark, and (with ``tree``) the proportional
    resident memory of it with all its descendants (its workers; pages they share are counted
    once in all), bytes."""
    own = _status_kib(pid, "status", "VmHWM:")
    shared = 0
    if not tree:
        return own * 1024, 0
    pending = [pid]
    while pending:
        current = pending.pop()
        shared += _status_kib(current, "smaps_rollup", "Pss:")
        try:
            with open(f"/proc/{current}/task/{current}/children", encoding="ascii") as children:
                pending.extend(int(child) for child in children.read().split())
        except (OSError, ValueError):
            continue
    return own * 1024, shared * 1024


def cli_job(
    trades: Path,
    population: Path,
    output: Path,
    command: list[str] | None = None,
    extra: Sequence[str] = (),
    *,
    count: int | None = None,
    tree_memory: bool = True,
) -> dict[str, Any]:
    """Time `trade-anonymity assess TRADES --population POP --output OUT` as a child process:
    wall time, trades per second, the child's peak resident set size (its own high-water mark,
    read while it runs: the wait's figure would count this process's memory at the fork) and,
    with ``tree_memory``, the peak proportional memory of the child with its worker processes,
    sampled every 5 ms. Working that out walks the page tables of every process of the tree,
    whose memory calls wait for it meanwhile: it slows the run it measures (by about a sixth
    of a JSON Lines job on 8 workers), so timed runs leave it out.
    It measures whatever the command does, so it follows the tool as it changes."""
    tool = command or [str(Path(sys.executable).with_name("trade-anonymity"))]
    args = [*tool, "assess", str(trades), "--population", str(population), "--output", str(output)]
    args.extend(extra)
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert child.stderr is not None
    peaks = [0, 0]
    done = threading.Event()

    def sample() -> None:
        while not done.wait(0.005):
            own, tree = _memory(child.pid, tree_memory)
            peaks[0], peaks[1] = max(peaks[0], own), max(peaks[1], tree)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    stderr = child.stderr.read()
    # The child's high-water mark once it has finished its work, before it is reaped.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    done.set()
    sampler.join()
    peaks[0] = max(peaks[0], _memory(child.pid, tree=False)[0])
    _, status, _usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if count is None:
        with open(trades, "rb") as lines:
            count = sum(1 for _ in lines)
    if output.suffix == ".parquet":
        import pyarrow.parquet as pq

        written = pq.ParquetFile(output).metadata.num_rows if output.exists() else 0
    else:
        with open(output, "rb") as lines:
            written = sum(1 for _ in lines)
    return {
        "trades": count,
        "results": written,
        "exit_status": child.returncode,
        "seconds": seconds,
        "trades_per_s": count / seconds,
        "peak_rss_bytes": peaks[0],
        "peak_tree_pss_bytes": max(peaks[1], peaks[0]),
        "stderr_tail": stderr.decode(errors="replace").strip().splitlines()[-3:],
    }


JOB_FORMATS = ("jsonl", "csv", "parquet")
FIELDS = (*PROFILE_VALUES, *ATTRIBUTES)
TIERS = frozenset(name for name, values in PROFILE_VALUES.items() if isinstance(values[0], int))


def _write_format(source: Path, format: str, *, empty: bool = False) -> Path:
    """The JSON Lines file's records as ``format`` (with its header or schema only when
    ``empty``), written once beside it."""
    target = source.with_name(f"{source.stem}{'-empty' if empty else ''}.{format}")
    if target.exists():
        return target
    records = [] if empty else [json.loads(line) for line in source.read_bytes().splitlines()]
    if format == "jsonl":
        target.write_bytes(b"".join(json.dumps(record).encode() + b"\n" for record in records))
    elif format == "csv":
        with open(target, "w", encoding="utf-8", newline="") as out:
            writer = csv.DictWriter(out, FIELDS, restval="")
            writer.writeheader()
            writer.writerows(records)
    else:
        import pyarrow as pa
        import pyarrow.parquet as pq

        schema = pa.schema(
            [(name, pa.int64() if name in TIERS else pa.string()) for name in FIELDS]
        )
        pq.write_table(pa.Table.from_pylist(records, schema=schema), target)
    return target


def job_figures(folder: Path, trade_count: int, population_size: int) -> dict[str, Any]:
    """The screening job from each format: trades and population in that format. Beside the
    whole run, the same run with no trades (start-up and population alone) gives the rate
    of the screening itself: the trades over the difference in time."""
    folder.mkdir(parents=True, exist_ok=True)
    trades = folder / f"trades-{trade_count}.jsonl"
    population = folder / f"population-{population_size}.jsonl"
    if not trades.exists():
        write_jsonl(trades, trade_count, seed=41)
    if not population.exists():
        write_jsonl(population, population_size, seed=42)
    figures: dict[str, Any] = {}
    for format in JOB_FORMATS:
        trade_file = _write_format(trades, format)
        population_file = _write_format(population, format)
        runs = [(trade_file, trade_count)]
        if format == "parquet":
            # Ten times the trades, so that start-up and the population weigh less.
            runs.append((_repeated(trade_file, 10), 10 * trade_count))
        for path, count in runs:
            figures[f"{format}-{count}"] = _format_job(
                folder, format, path, count, population_file, population_size
            )
    return figures


def _repeated(path: Path, times: int) -> Path:
    import pyarrow as pa
    import pyarrow.parquet as pq

    target = path.with_name(f"{path.stem}-x{times}{path.suffix}")
    if not target.exists():
        pq.write_table(pa.concat_tables([pq.read_table(path)] * times), target)
    return target


# Runs of each command-line job (and of the same job without trades), alternating: one run
# of a whole process moves with whatever else the machine is doing, so the median is given.
JOB_RUNS = 3


def _format_job(
    folder: Path, format: str, trades: Path, count: int, population: Path, population_size: int
) -> dict[str, Any]:
    # Parquet is screened into Parquet (the columnar way); the others into JSON Lines.
    output = folder / ("assessments.parquet" if format == "parquet" else "assessments.jsonl")
    empty = _write_format(trades, format, empty=True)
    jobs, fixed = [], []
    for _ in range(JOB_RUNS):
        jobs.append(cli_job(trades, population, output, count=count, tree_memory=False))
        fixed.append(
            cli_job(empty, population, output, extra=("--allow-empty",), count=0, tree_memory=False)
        )
    # The memory of the whole tree from a run of its own, untimed.
    measured = cli_job(trades, population, output, count=count)
    job = dict(sorted(jobs, key=lambda run: run["seconds"])[len(jobs) // 2])
    job["runs_seconds"] = [run["seconds"] for run in jobs]
    job["peak_rss_bytes"] = max(run["peak_rss_bytes"] for run in [*jobs, measured])
    job["peak_tree_pss_bytes"] = measured["peak_tree_pss_bytes"]
    job["fixed_seconds"] = statistics.median(run["seconds"] for run in fixed)
    screening = job["seconds"] - job["fixed_seconds"]
    job["screening_trades_per_s"] = count / screening if screening > 0 else None
    target = TARGET_JOB_TRADES_PER_S_BY_FORMAT[format]
    rate = job["screening_trades_per_s"]
    runs = ", ".join(f"{seconds:.2f}" for seconds in job["runs_seconds"])
    print(
        f"command-line job, {format} into {output.suffix[1:]}, {count:,} trades against "
        f"{population_size:,} entries: {job['seconds']:.2f} s (median of {runs}), "
        f"{job['trades_per_s']:,.0f} trades/s in all (target {target:,}); without trades "
        f"{job['fixed_seconds']:.2f} s, so screening {rate or 0:,.0f} trades/s; peak RSS "
        f"{job['peak_rss_bytes'] / 2**20:.0f} MB, with workers (proportional) "
        f"{job['peak_tree_pss_bytes'] / 2**20:.0f} MB (target {TARGET_JOB_PEAK_RSS // 2**20} MB), "
        f"exit status {job['exit_status']}, {job['results']:,} results"
    )
    return job


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds, small populations")
    parser.add_argument("--skip-cli", action="store_true", help="leave out the command-line job")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--build-child", type=int, nargs=2, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.memory_child:
        memory_child(options.memory_child)
        return
    if options.build_child:
        build_child(*options.build_child)
        return

    quick = options.quick
    rounds = 5 if quick else 11
    sizes = [1_000, 100_000, 100_000] if quick else [1_000, 100_000, 10_000_000]
    print(
        f"{os.cpu_count()} logical CPUs ({len(os.sched_getaffinity(0))} usable); Python "
        f"{platform.python_version()}; medians over {rounds} interleaved rounds"
    )
    figures: dict[str, Any] = {"cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0))}

    build_sizes = (20_000,) if quick else BUILD_SIZES
    figures["build"] = [
        build_figures(size, rounds, 1 if quick else BUILD_PROCESSES) for size in build_sizes
    ]

    trades = parsed(skewed_trades(2_000, seed=22))
    figures["assess"] = []
    for size in sizes[:2]:
        index = PopulationIndex(parsed(skewed_trades(size, seed=23)))
        figures["assess"].append(assess_figures(index, trades, rounds, f"{size:,} entries"))
    start = time.perf_counter()
    index = PopulationIndex(skewed_trades(sizes[2], seed=23))
    built = time.perf_counter() - start
    print(
        f"index of {sizes[2]:,} entries from a generator: built in {built:.1f} s "
        f"(generating the dictionaries included), {index.group_count:,} groups"
    )
    figures["assess"].append(assess_figures(index, trades, rounds, f"{sizes[2]:,} (generator)"))
    figures["generator_build_s"] = built
    del index

    figures["memory"] = memory_figures(200_000 if quick else 1_000_000)
    if not options.skip_cli:
        figures["cli_job"] = job_figures(
            BENCH_DIR.parent / "build" / "bench-index",
            10_000 if quick else 100_000,
            20_000 if quick else 200_000,
        )
    if options.json:
        Path(options.json).write_text(json.dumps(figures, indent=2), encoding="utf-8")


if __name__ == "__main__":
    main()
