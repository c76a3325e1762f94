"""Benchmark: the columnar path beside its floor and beside DuckDB and polars, in one run.

    python bench/bench_peers.py [--quick] [--trades N] [--entries N] [--rounds N]
                                [--cpus LIST] [--json FILE]

Trades and population are skewed as bench/bench_arrow.py skews them; the all-distinct table is
the same trades with the row number added to each sector text. Every figure comes from one
run, in interleaved rounds whose order rotates; the medians are printed with the ratios taken
within each round.

- The floor (bench/floor/columnar_floor.cpp, compiled on first use into build/bench-floor/):
  for an all-distinct row, the compact JSON text of the nine fields, its SHA-256 through one
  digest restarted in place, and the row's result columns written into reused pages; for a
  repeated row, one hash-table probe keyed by the row's values and the same result write. The
  result texts take as many bytes a row as the engine's own results on the same table.
  Screener.assess_arrow is timed on the all-distinct table with a new screener (beside the
  first floor), on the skewed table with a screener that has screened it once already, every
  row then a repeat (beside the second floor), and on the skewed table with a new screener
  (beside the second floor started empty, which hashes each row's first occurrence).
- The peers, on the same Arrow tables: per trade, k (the population's count of the trade's
  quasi-identifier combination, counted once beforehand and joined back to every row) and the
  SHA-256 of the row's compact JSON text. DuckDB runs SQL over the Arrow tables in this process
  (SET threads); polars runs its streaming engine in a child process per thread count
  (POLARS_MAX_THREADS), with polars-hash's SHA-256. Each at 1 and 4 threads, on the skewed and
  the all-distinct trades; the project at the same thread counts.
- The index build: PopulationIndex.add_arrow on as many threads as the peers, beside DuckDB's
  GROUP BY and polars' group_by().len() over the same population, by the six
  quasi-identifiers and the two counted attributes (what the index counts), at 1 and 4
  threads.
- Populations of millions of keys (1,000,000 and 10,000,000 entries), each in a child process:
  a flat population (every field drawn uniformly from wide vocabularies, so that nearly every
  key is distinct) indexed in chunks, then the cost per trade of assess_arrow against it with
  trades drawn from its rows, and the child's peak resident memory. A size whose peak,
  extrapolated from the one before, would leave the machine too little memory is skipped and
  recorded as skipped.

--cpus (BENCH_CPUS in make bench) keeps the run and its children on those cores; the cores it
ran on are printed and written with the figures. --quick runs tiny sizes, for CI.

The script checks, before timing, that the floor's text of a row hashes with hashlib to the
engine's fingerprint of that row, and that both peers give the same fingerprints.
Targets printed beside the ratios: all-distinct <= 1.5x the floor, repeated <= 2.5x the floor,
index build at least as fast as DuckDB's. Nothing here passes or fails on time.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable, Iterator
from functools import partial
from pathlib import Path
from types import ModuleType
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
FLOOR_SOURCE = BENCH_DIR / "floor" / "columnar_floor.cpp"
FLOOR_BUILD_DIR = ROOT / "build" / "bench-floor"
FLOOR_MODULE = "_bench_columnar_floor"
TABLE_DIR = ROOT / "build" / "bench-peers"
sys.path.insert(0, str(BENCH_DIR))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

FIELDS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
)
INTEGER_FIELDS = frozenset(FIELDS[3:6])
QUASI_IDENTIFIERS = FIELDS[:6]
# The attributes whose texts the index counts per group.
COUNTED = ("client_profile_class", "jurisdiction_class")
THREADS = (1, 4)
TARGET_DISTINCT_FLOOR = 1.5
TARGET_REPEATED_FLOOR = 2.5
TARGET_INDEX_SPEED_VS_DUCKDB = 1.0


# ---------------------------------------------------------------------------------------------
# The floor, compiled on first use


def floor_command(output: Path) -> list[str]:
    paths = sysconfig.get_paths()
    includes = dict.fromkeys(paths[key] for key in ("include", "platinclude") if paths.get(key))
    return [
        *shlex.split(os.environ.get("CXX") or "g++"),
        *("-O3", "-DNDEBUG", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden"),
        *("-Wall", "-Wextra", "-Werror"),
        *(f"-I{include}" for include in includes),
        *shlex.split(os.environ.get("CXXFLAGS", "")),
        str(FLOOR_SOURCE),
        "-o",
        str(output),
        *shlex.split(os.environ.get("LDFLAGS", "")),
        "-lcrypto",
    ]


def build_floor() -> ModuleType:
    """Compiles the floor unless the library beside its command line is up to date (written
    under a temporary name, then moved into place), and imports it."""
    FLOOR_BUILD_DIR.mkdir(parents=True, exist_ok=True)
    target = FLOOR_BUILD_DIR / (FLOOR_MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    stamp = target.with_name(target.name + ".cmd")
    wanted = shlex.join(floor_command(target))
    try:
        fresh = (
            stamp.read_text(encoding="utf-8") == wanted
            and target.stat().st_mtime >= FLOOR_SOURCE.stat().st_mtime
        )
    except OSError:
        fresh = False
    if not fresh:
        scratch = FLOOR_BUILD_DIR / f".{FLOOR_MODULE}-{os.getpid()}.so"
        try:
            result = subprocess.run(
                floor_command(scratch), capture_output=True, text=True, timeout=600, check=False
            )
            if result.returncode != 0:
                raise SystemExit(f"the floor does not compile:\n{result.stderr[-3000:]}")
            os.replace(scratch, target)
        finally:
            scratch.unlink(missing_ok=True)
        stamp.write_text(wanted, encoding="utf-8")
    loader = importlib.machinery.ExtensionFileLoader(FLOOR_MODULE, str(target))
    found = importlib.util.spec_from_file_location(FLOOR_MODULE, target, loader=loader)
    assert found is not None
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def bind_floor(floor: Any, table: pa.Table) -> None:
    """Hands the floor the table's nine columns as buffers (one chunk each, no nulls)."""
    columns = []
    for name in FIELDS:
        array = table.column(name).combine_chunks()
        assert array.null_count == 0, f"{name} has nulls"
        buffers = array.buffers()
        if name in INTEGER_FIELDS:
            assert array.type == pa.int64()
            columns.append((buffers[1], None, array.offset))
        else:
            assert array.type == pa.string()
            columns.append((buffers[1], buffers[2], array.offset))
    floor.bind(table.num_rows, columns)


def compact_json(row: dict[str, Any]) -> bytes:
    """The text the engine fingerprints: the nine fields in its order, compact."""
    ordered = {name: row[name] for name in FIELDS}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False).encode()


def result_layout(result: Any) -> tuple[int, int, int]:
    """The engine's level and reason texts, bytes per row (rounded), from one of its results."""
    table = pa.table(result)
    rows = max(table.num_rows, 1)
    import pyarrow.compute as pc

    def text_bytes(texts: Any) -> int:
        return int(pc.sum(pc.binary_length(texts)).as_py() or 0)

    reasons = table.column("blocking_reasons").combine_chunks().flatten()
    level_bytes = round(text_bytes(table.column("overall_risk_level")) / rows)
    count = max(1, round(len(reasons) / rows))
    return level_bytes, count, max(count, round(text_bytes(reasons) / rows))


# ---------------------------------------------------------------------------------------------
# The peers' queries


def fingerprint_sql() -> str:
    parts = []
    for position, name in enumerate(FIELDS):
        opening = ("{" if position == 0 else ",") + f'"{name}":'
        if name in INTEGER_FIELDS:
            parts.append(f"'{opening}' || CAST({name} AS VARCHAR)")
        else:
            parts.append(f"'{opening}\"' || {name} || '\"'")
    return "sha256(" + " || ".join(parts) + " || '}')"


def polars_fingerprint() -> Any:
    import polars as pl
    import polars_hash as plh

    parts: list[Any] = []
    for position, name in enumerate(FIELDS):
        opening = ("{" if position == 0 else ",") + f'"{name}":'
        if name in INTEGER_FIELDS:
            parts += [pl.lit(opening), pl.col(name).cast(pl.String)]
        else:
            parts += [pl.lit(opening + '"'), pl.col(name), pl.lit('"')]
    parts.append(pl.lit("}"))
    return plh.concat_str(parts).chash.sha2_256().alias("fingerprint")


class DuckDBPeer:
    def __init__(self, tables: dict[str, pa.Table], population: pa.Table) -> None:
        import duckdb

        self.con = duckdb.connect()
        for name, table in tables.items():
            self.con.register(f"trades_{name}", table)
        self.con.register("population", population)
        self.population_rows = population.num_rows
        qi = ", ".join(QUASI_IDENTIFIERS)
        self.con.execute(
            f"CREATE TABLE counts AS SELECT {qi}, count(*) AS k FROM population GROUP BY {qi}"
        )
        self.threads = 0

    def set_threads(self, threads: int) -> None:
        if threads != self.threads:
            self.con.execute(f"SET threads = {threads}")
            self.threads = threads

    def screen_query(self, table: str) -> str:
        using = ", ".join(QUASI_IDENTIFIERS)
        return (
            f"SELECT coalesce(c.k, 0) AS k, {fingerprint_sql()} AS fingerprint "
            f"FROM trades_{table} t LEFT JOIN counts c USING ({using})"
        )

    def screen(self, table: str, threads: int) -> tuple[float, int]:
        self.set_threads(threads)
        started = time.perf_counter()
        result = self.con.sql(self.screen_query(table)).to_arrow_table()
        return time.perf_counter() - started, result.num_rows

    def index(self, threads: int) -> tuple[float, int]:
        self.set_threads(threads)
        keys = ", ".join((*QUASI_IDENTIFIERS, *COUNTED))
        started = time.perf_counter()
        result = self.con.sql(
            f"SELECT {keys}, count(*) AS n FROM population GROUP BY {keys}"
        ).to_arrow_table()
        seconds = time.perf_counter() - started
        assert result.num_rows > 0
        return seconds, self.population_rows

    def first_fingerprints(self, table: str, rows: int) -> list[str]:
        query = f"SELECT {fingerprint_sql()} FROM (SELECT * FROM trades_{table} LIMIT {rows})"
        return [row[0] for row in self.con.execute(query).fetchall()]


# The polars child: started with POLARS_MAX_THREADS set, it reads the tables from Arrow IPC
# files and answers one command a line ("screen NAME", "index", "check NAME ROWS") with one
# JSON line: the seconds its own work took and the rows it gave.


def polars_child(folder: Path) -> None:
    import polars as pl

    def read(name: str) -> Any:
        with pa.memory_map(str(folder / f"{name}.arrow")) as source:
            return pl.from_arrow(pa.ipc.open_file(source).read_all())

    population = read("population")
    tables = {name: read(name) for name in ("skewed", "distinct")}
    counts = population.lazy().group_by(QUASI_IDENTIFIERS).agg(pl.len().alias("k")).collect()
    fingerprint = polars_fingerprint()
    print(json.dumps({"ready": pl.thread_pool_size()}), flush=True)
    for line in sys.stdin:
        command = line.split()
        if not command:
            continue
        if command[0] == "check":
            head = tables[command[1]].head(int(command[2]))
            answer: Any = head.select(fingerprint).to_series().to_list()
            print(json.dumps({"fingerprints": answer}), flush=True)
            continue
        started = time.perf_counter()
        if command[0] == "screen":
            query = (
                tables[command[1]]
                .lazy()
                .join(counts.lazy(), on=list(QUASI_IDENTIFIERS), how="left")
                .select(pl.col("k").fill_null(0), fingerprint)
            )
        else:
            query = population.lazy().group_by([*QUASI_IDENTIFIERS, *COUNTED]).len()
        result = query.collect(engine="streaming")
        seconds = time.perf_counter() - started
        # Rows in: the trades screened, or the entries counted.
        rows = result.height if command[0] == "screen" else population.height
        print(json.dumps({"seconds": seconds, "rows": rows}), flush=True)
        del result


class PolarsPeer:
    def __init__(self, folder: Path, threads: int) -> None:
        env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
        self.child = subprocess.Popen(
            [sys.executable, __file__, "--polars-child", str(folder)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        # The size of polars' thread pool as the child found it, reported beside the figures.
        self.threads = int(self.answer()["ready"])

    def answer(self) -> dict[str, Any]:
        assert self.child.stdout is not None
        line = self.child.stdout.readline()
        if not line:
            raise SystemExit(f"the polars child ended (exit status {self.child.wait()})")
        answer: dict[str, Any] = json.loads(line)
        return answer

    def ask(self, command: str) -> dict[str, Any]:
        assert self.child.stdin is not None
        self.child.stdin.write(command + "\n")
        self.child.stdin.flush()
        return self.answer()

    def screen(self, table: str) -> tuple[float, int]:
        answer = self.ask(f"screen {table}")
        return answer["seconds"], answer["rows"]

    def index(self) -> tuple[float, int]:
        answer = self.ask("index")
        return answer["seconds"], answer["rows"]

    def peak_rss(self) -> int:
        return status_bytes(self.child.pid, "VmHWM:")

    def close(self) -> None:
        assert self.child.stdin is not None
        self.child.stdin.close()
        self.child.wait(timeout=60)


def status_bytes(pid: int | str, key: str) -> int:
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


# ---------------------------------------------------------------------------------------------
# Populations of millions of keys


def flat_table(rows: int, seed: int) -> pa.Table:
    """`rows` trades with every field uniform over a wide vocabulary: nearly all keys distinct
    (the six quasi-identifiers span 100 x 2,000 x 1,000 x 5 x 5 x 5 combinations)."""
    from skewed import ATTRIBUTES

    rng = np.random.default_rng(seed)
    widths = {"asset_class": 100, "sector": 2_000, "region": 1_000}
    columns: dict[str, pa.Array] = {}
    for name in FIELDS:
        if name in INTEGER_FIELDS:
            columns[name] = pa.array(rng.integers(1, 6, size=rows, dtype=np.int64))
            continue
        if name in widths:
            vocabulary = pa.array([f"{name}_{n}" for n in range(widths[name])])
        else:
            vocabulary = pa.array(ATTRIBUTES[name][0])
        codes = rng.integers(0, len(vocabulary), size=rows, dtype=np.int32)
        columns[name] = pa.DictionaryArray.from_arrays(codes, vocabulary).cast(pa.string())
    return pa.table(columns)


def keys_child(size: int, trade_count: int, rounds: int) -> None:
    """Indexes a flat population of `size` entries chunk by chunk, keeping `trade_count` of its
    rows (spread over it) as the trades, then times assess_arrow on them: one JSON line."""
    from trade_anonymity import PopulationIndex, Screener

    baseline = status_bytes("self", "VmRSS:")
    chunk = 1_000_000
    rng = np.random.default_rng(7)
    picked = np.sort(rng.choice(size, size=min(trade_count, size), replace=False))
    index = PopulationIndex()
    kept = []
    build = 0.0
    for start in range(0, size, chunk):
        table = flat_table(min(chunk, size - start), seed=100 + start // chunk)
        began = time.perf_counter()
        index.add_arrow(table)
        build += time.perf_counter() - began
        mine = picked[(picked >= start) & (picked < start + table.num_rows)] - start
        kept.append(table.take(pa.array(mine)))
        del table
    trades = pa.concat_tables(kept).combine_chunks()
    del kept
    Screener(index).assess_arrow(trades)  # faults in the result pages once
    seconds = []
    for _ in range(rounds):
        screener = Screener(index)
        began = time.perf_counter()
        result = screener.assess_arrow(trades)
        seconds.append(time.perf_counter() - began)
        assert len(result) == trades.num_rows
        del result, screener
    median = statistics.median(seconds)
    print(
        json.dumps(
            {
                "entries": len(index),
                "groups": index.group_count,
                "trades": trades.num_rows,
                "index_build_s": build,
                "index_entries_per_s": len(index) / build if build else None,
                "assess_ns_per_trade": median / trades.num_rows * 1e9,
                "assess_rows_per_s": trades.num_rows / median,
                "peak_rss_bytes": status_bytes("self", "VmHWM:"),
                "baseline_rss_bytes": baseline,
            }
        )
    )


def available_bytes() -> int:
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


# Memory left to the machine's other work while a child runs; a size whose estimated peak
# would leave less is skipped (and recorded as skipped).
MEMORY_HEADROOM = 4 * 2**30


def keys_figures(sizes: list[int], trade_count: int, rounds: int) -> list[dict[str, Any]]:
    figures: list[dict[str, Any]] = []
    for size in sizes:
        measured = [figure for figure in figures if "peak_rss_bytes" in figure]
        if measured:
            # Extrapolated from the largest population measured so far, with a margin.
            last = measured[-1]
            baseline = last["baseline_rss_bytes"]
            per_entry = (last["peak_rss_bytes"] - baseline) / last["entries"]
            estimate = int(baseline + per_entry * size * 1.1)
            available = available_bytes()
            if available and estimate > available - MEMORY_HEADROOM:
                figures.append(
                    {
                        "entries": size,
                        "skipped": "not enough memory free",
                        "estimated_peak_rss_bytes": estimate,
                        "available_bytes": available,
                    }
                )
                print(
                    f"flat population of {size:,} entries skipped: its estimated peak RSS of "
                    f"{estimate / 2**20:,.0f} MB would leave less than "
                    f"{MEMORY_HEADROOM / 2**20:,.0f} MB of the {available / 2**20:,.0f} MB free"
                )
                continue
        output = subprocess.run(
            [sys.executable, __file__, "--keys-child", str(size), str(trade_count), str(rounds)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        figure: dict[str, Any] = json.loads(output.splitlines()[-1])
        figures.append(figure)
        print(
            f"flat population, {figure['entries']:,} entries in {figure['groups']:,} groups: "
            f"indexed at {figure['index_entries_per_s'] or 0:,.0f} entries/s; assess_arrow "
            f"{figure['assess_ns_per_trade']:.0f} ns per trade over {figure['trades']:,} of its "
            f"rows; child's peak RSS {figure['peak_rss_bytes'] / 2**20:,.0f} MB"
        )
    timed = [figure for figure in figures if "assess_ns_per_trade" in figure]
    if len(timed) > 1:
        first, last = timed[0]["assess_ns_per_trade"], timed[-1]["assess_ns_per_trade"]
        print(f"cost per trade, largest index over smallest: {last / first:.2f}x")
    return figures


# ---------------------------------------------------------------------------------------------
# The run


def parse_cpus(text: str) -> set[int]:
    cpus: set[int] = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def write_ipc(table: pa.Table, path: Path) -> None:
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)


def rotated(items: list[Any], by: int) -> Iterator[Any]:
    by %= len(items)
    yield from items[by:] + items[:by]


def self_check(floor: Any, trades: pa.Table, rows: int) -> list[str]:
    """The engine's fingerprints of the first rows, after checking that the floor's text of
    each is the compact JSON and hashes (hashlib) to the engine's fingerprint, as the floor's."""
    import _core

    engine = _core.RiskEngineCore()
    uuids = []
    bind_floor(floor, trades)
    floor.distinct()
    for position, row in enumerate(trades.slice(0, rows).to_pylist()):
        text = compact_json(row)
        wanted = engine.assess_risk(row)["uuid"]
        assert floor.text(position) == text, (floor.text(position), text)
        assert hashlib.sha256(text).hexdigest()[:16] == wanted, row
        assert floor.uuid(position) == wanted, (floor.uuid(position), wanted)
        uuids.append(wanted)
    return uuids


def peer_figures(options: argparse.Namespace) -> dict[str, Any]:
    """The floors, the project and the peers in interleaved rounds, on the same tables."""
    from bench_arrow import all_distinct, skewed_table
    from trade_anonymity import PopulationIndex, Screener

    population = skewed_table(options.entries, seed=2)
    skewed = skewed_table(options.trades, seed=3).combine_chunks()
    distinct = all_distinct(skewed).combine_chunks()
    tables = {"skewed": skewed, "distinct": distinct}
    TABLE_DIR.mkdir(parents=True, exist_ok=True)
    for name, table in (*tables.items(), ("population", population)):
        write_ipc(table, TABLE_DIR / f"{name}.arrow")

    index = PopulationIndex()
    index.add_arrow(population)
    floor = build_floor()
    uuids = {name: self_check(floor, table, 8) for name, table in tables.items()}

    duck = DuckDBPeer(tables, population)
    polars = {threads: PolarsPeer(TABLE_DIR, threads) for threads in THREADS}
    for name in tables:
        assert [d[:16] for d in duck.first_fingerprints(name, 8)] == uuids[name], name
        answer = polars[1].ask(f"check {name} 8")["fingerprints"]
        assert [d[:16] for d in answer] == uuids[name], name
    print("checked: the floor's texts, hashlib, DuckDB and polars give the engine's fingerprints")

    # The floor writes as many result bytes a row as the engine does on each table.
    layouts, result_bytes = {}, {}
    for name, table in tables.items():
        result = pa.table(Screener(index).assess_arrow(table))
        layouts[name] = result_layout(result)
        floor.layout(*layouts[name])
        result_bytes[name] = {"engine": result.nbytes / table.num_rows, "floor": floor.row_bytes()}
        del result
        print(
            f"result bytes a row, {name}: the engine's {result_bytes[name]['engine']:.1f}, "
            f"the floor's {result_bytes[name]['floor']:.1f}"
        )
    bind_floor(floor, skewed)
    distinct_rows = floor.repeated()
    print(
        f"skewed trades: {distinct_rows:,} distinct rows of {skewed.num_rows:,} "
        f"({1 - distinct_rows / skewed.num_rows:.1%} repeat an earlier row)"
    )
    warm = Screener(index)
    warm.assess_arrow(skewed)  # every row of a later call on it is a repeat

    def project(name: str, threads: int, screener: Any = None) -> Callable[[], tuple[float, int]]:
        def run() -> tuple[float, int]:
            chosen = screener or Screener(index)
            started = time.perf_counter()
            result = chosen.assess_arrow(tables[name], threads=threads)
            seconds = time.perf_counter() - started
            rows = len(result)
            del result
            return seconds, rows

        return run

    def floor_run(name: str, kind: str) -> Callable[[], tuple[float, int]]:
        def run() -> tuple[float, int]:
            bind_floor(floor, tables[name])
            floor.layout(*layouts[name])
            if kind == "repeated":
                floor.repeated()  # every row's key in the table before the timed call
            call = floor.distinct if kind == "distinct" else floor.repeated
            started = time.perf_counter()
            call()
            return time.perf_counter() - started, tables[name].num_rows

        return run

    def index_build(threads: int) -> tuple[float, int]:
        fresh = PopulationIndex()
        started = time.perf_counter()
        fresh.add_arrow(population, threads=threads)
        return time.perf_counter() - started, len(fresh)

    tasks: dict[str, Callable[[], tuple[float, int]]] = {
        "floor, all-distinct": floor_run("distinct", "distinct"),
        "floor, repeated": floor_run("skewed", "repeated"),
        "floor, skewed (started empty)": floor_run("skewed", "skewed"),
        "project, repeated (screened before), 1 thread": project("skewed", 1, warm),
    }
    for threads in THREADS:
        for name in tables:
            tasks[f"project, {name}, {threads} thread(s)"] = project(name, threads)
            tasks[f"duckdb, {name}, {threads} thread(s)"] = partial(duck.screen, name, threads)
            tasks[f"polars, {name}, {threads} thread(s)"] = partial(polars[threads].screen, name)
        tasks[f"project, index build, {threads} thread(s)"] = partial(index_build, threads)
        tasks[f"duckdb, index build, {threads} thread(s)"] = partial(duck.index, threads)
        tasks[f"polars, index build, {threads} thread(s)"] = polars[threads].index

    for task in tasks.values():  # once each before the rounds: pages, caches, query plans
        task()
    seconds: dict[str, list[float]] = {name: [] for name in tasks}
    rows: dict[str, int] = {}
    ratios: dict[str, list[float]] = {}

    def ratio(label: str, numerator: str, denominator: str, this_round: dict[str, float]) -> None:
        per_row = this_round[numerator] / rows[numerator]
        ratios.setdefault(label, []).append(per_row / (this_round[denominator] / rows[denominator]))

    comparisons = [
        ("all-distinct over the floor", "project, distinct, 1 thread(s)", "floor, all-distinct"),
        (
            "repeated over the floor",
            "project, repeated (screened before), 1 thread",
            "floor, repeated",
        ),
        (
            "skewed (new screener) over the floor started empty",
            "project, skewed, 1 thread(s)",
            "floor, skewed (started empty)",
        ),
    ]
    for threads in THREADS:
        for name in tables:
            ours = f"project, {name}, {threads} thread(s)"
            for peer in ("duckdb", "polars"):
                comparisons.append(
                    (
                        f"{name}, {threads} thread(s), over {peer}",
                        ours,
                        f"{peer}, {name}, {threads} thread(s)",
                    )
                )
        for peer in ("duckdb", "polars"):
            comparisons.append(
                (
                    f"index build over {peer} at {threads} thread(s)",
                    f"project, index build, {threads} thread(s)",
                    f"{peer}, index build, {threads} thread(s)",
                )
            )

    names = list(tasks)
    for round_number in range(options.rounds):
        this_round = {}
        for name in rotated(names, round_number * 3):
            this_round[name], rows[name] = tasks[name]()
        for name, value in this_round.items():
            seconds[name].append(value)
        for label, numerator, denominator in comparisons:
            ratio(label, numerator, denominator, this_round)

    figures: dict[str, Any] = {}
    print(f"\n{'':52}  {'median s':>9}  {'rows/s':>13}")
    for name in names:
        median = statistics.median(seconds[name])
        figures[name] = {"seconds": median, "rows": rows[name], "rows_per_s": rows[name] / median}
        print(f"{name:52}  {median:>9.4f}  {rows[name] / median:>13,.0f}")

    targets = {
        "all-distinct over the floor": f"target <= {TARGET_DISTINCT_FLOOR}x",
        "repeated over the floor": f"target <= {TARGET_REPEATED_FLOOR}x",
        "index build over duckdb at 1 thread(s)": (
            f"target <= {1 / TARGET_INDEX_SPEED_VS_DUCKDB:.1f}x (as fast as DuckDB or faster)"
        ),
        "index build over duckdb at 4 thread(s)": (
            f"target <= {1 / TARGET_INDEX_SPEED_VS_DUCKDB:.1f}x (as fast as DuckDB or faster)"
        ),
    }
    print("\nthe project's time per row over the other's (below 1: the project is faster)")
    ratio_figures = {}
    for label, _numerator, _denominator in comparisons:
        median = statistics.median(ratios[label])
        low, high = min(ratios[label]), max(ratios[label])
        ratio_figures[label] = {"ratio": median, "range": [low, high], "target": targets.get(label)}
        note = f"  {targets[label]}" if label in targets else ""
        print(f"  {label:58} {median:6.2f}x ({low:.2f}-{high:.2f}){note}")

    peaks = {
        "this_process": status_bytes("self", "VmHWM:"),
        **{f"polars_{t}_threads": peer.peak_rss() for t, peer in polars.items()},
    }
    for peer in polars.values():
        peer.close()
    listed = (f"{name.replace('_', ' ')} {value / 2**20:,.0f} MB" for name, value in peaks.items())
    print("peak RSS: " + ", ".join(listed))

    return {
        "skewed_distinct_rows": distinct_rows,
        "polars_thread_pools": {str(t): peer.threads for t, peer in polars.items()},
        "figures": figures,
        "ratios": ratio_figures,
        "result_bytes_per_row": result_bytes,
        "peak_rss_bytes": peaks,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for CI")
    parser.add_argument("--trades", type=int, default=4_000_000)
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--key-sizes", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--key-trades", type=int, default=1_000_000)
    parser.add_argument("--cpus", help="run on these cores only (as taskset -c takes them)")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    parser.add_argument("--polars-child", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--keys-child", type=int, nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.polars_child:
        polars_child(options.polars_child)
        return
    if options.keys_child:
        keys_child(*options.keys_child)
        return
    if options.quick:
        options.trades, options.entries, options.rounds = 20_000, 5_000, 2
        options.key_sizes, options.key_trades = [20_000, 50_000], 5_000
    if options.cpus:
        os.sched_setaffinity(0, parse_cpus(options.cpus))

    affinity = sorted(os.sched_getaffinity(0))
    machine = {
        "processor": platform.processor() or platform.machine(),
        "cores": os.cpu_count(),
        "affinity": affinity,
        "load_average": [round(x, 2) for x in os.getloadavg()],
    }
    print(
        f"columnar path beside its floor and its peers: {options.trades:,} trades against "
        f"{options.entries:,} entries, medians of {options.rounds} interleaved rounds"
    )
    print(
        f"machine: {machine['processor']}, {machine['cores']} cores; this run on cores "
        f"{','.join(map(str, affinity))}; load average {machine['load_average']}"
    )

    columnar = peer_figures(options)
    print()
    keys = keys_figures(options.key_sizes, options.key_trades, max(3, options.rounds))
    if options.json:
        options.json.write_text(
            json.dumps(
                {
                    "trades": options.trades,
                    "entries": options.entries,
                    "rounds": options.rounds,
                    "machine": machine,
                    **columnar,
                    "populations_of_many_keys": keys,
                },
                indent=2,
            )
        )


if __name__ == "__main__":
    main()
