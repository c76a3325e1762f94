"""Benchmark: this tree beside an earlier revision, workload by workload, interleaved in one run.

    python bench/compare.py [--base REV] [--rounds N] [--cores LIST] [--quick] [--json FILE]
    python bench/compare.py --base-python PY --new-python PY [...]

The earlier revision (default a6d1d53) is exported with `git archive` into
build/compare/<revision>/ and pip-installed there into a venv of its own, with the same
interpreter, compiler (CC, CXX; default gcc and g++) and flags (CFLAGS, CXXFLAGS) as this tree,
which is installed the same way into build/compare/current/. The Python packages both need are
held to the versions the running interpreter has. A revision's venv is kept and used again while
its revision, compiler, flags and those versions stay the same; this tree's is reinstalled on
every run, incrementally from its kept build folder. --base-python and --new-python name two
interpreters that are already set up and build nothing.

Each workload runs as a process of its own under each venv's python, alternately (round 1 base
first, round 2 this tree first, and so on), for N rounds, pinned to the cores --cores names.
A process reads its inputs from files written once for both, does its warm-up, and times only
its inner work: the median of a few calls, or one run of the command line. Per workload the
medians of the rounds are printed, and the ratio this tree over the base revision as the median
of the per-round ratios with their range (min-max). A range that lies wholly above 1 says that
this tree was slower in every round, more than the run-to-run spread; one that holds 1 says
the two cannot be told apart here. A digest of each workload's verdicts says whether the two
revisions decided the same. A call that one revision lacks is skipped with a note. Nothing
here passes or fails on time.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import importlib
import importlib.metadata
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
COMPARE_DIR = ROOT / "build" / "compare"
DEFAULT_BASE = "a6d1d53"
# Packages both venvs install, held to the running interpreter's versions where it has them.
PINNED = ("scikit-build-core", "cmake", "ninja", "pyarrow", "orjson", "tqdm")
# A whole process per round; a hang guard, not a measure.
WORKER_TIMEOUT_S = 900


@dataclass(frozen=True)
class Sizes:
    risk_population: int  # entries of the population list assess_risk walks
    risk_trades: int  # assess_risk calls per timed repeat
    entries: int  # entries of the index screened against
    trades: int  # trades of assess_many and of the command line
    arrow_trades: int  # rows of each Arrow table of trades
    explain_trades: int
    repeats: int  # timed calls per process; their median is the process's figure


MODERATE = Sizes(
    risk_population=200_000,
    risk_trades=10,
    entries=200_000,
    trades=100_000,
    arrow_trades=1_000_000,
    explain_trades=5_000,
    repeats=3,
)
QUICK = Sizes(
    risk_population=2_000,
    risk_trades=2,
    entries=2_000,
    trades=1_000,
    arrow_trades=5_000,
    explain_trades=20,
    repeats=1,
)


# ---------------------------------------------------------------------------------------------
# Inputs, written once per size into the data folder and read by both revisions' processes


def data_files(sizes: Sizes) -> dict[str, str]:
    return {
        "risk_population": f"risk-population-{sizes.risk_population}.json",
        "risk_trades": f"risk-trades-{sizes.risk_trades}.json",
        "population": f"population-{sizes.entries}.jsonl",
        "trades": f"trades-{sizes.trades}.jsonl",
        "explain_trades": f"explain-trades-{sizes.explain_trades}.jsonl",
        "arrow_population": f"population-{sizes.entries}.arrow",
        "arrow_skewed": f"skewed-{sizes.arrow_trades}.arrow",
        "arrow_distinct": f"distinct-{sizes.arrow_trades}.arrow",
    }


def _write(target: Path, write: Callable[[Path], object]) -> None:
    """Write `target` through a scratch name, so an interrupted run leaves no partial input."""
    if target.exists():
        return
    scratch = target.with_name(f".{target.name}.{os.getpid()}")
    try:
        write(scratch)
        os.replace(scratch, target)
    finally:
        scratch.unlink(missing_ok=True)


def prepare_data(folder: Path, sizes: Sizes) -> None:
    # Only the parent generates: run.py, skewed.py and bench_arrow.py are this tree's.
    import pyarrow as pa

    from bench_arrow import all_distinct, skewed_table
    from run import population_json
    from skewed import write_jsonl

    folder.mkdir(parents=True, exist_ok=True)
    names = data_files(sizes)

    def text(content: Callable[[], str]) -> Callable[[Path], object]:
        return lambda path: path.write_text(content(), encoding="utf-8")

    def jsonl(count: int, seed: int) -> Callable[[Path], object]:
        return lambda path: write_jsonl(path, count, seed=seed)

    def arrow(table: Callable[[], pa.Table]) -> Callable[[Path], object]:
        def write(path: Path) -> None:
            content = table()
            with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, content.schema) as out:
                out.write_table(content)

        return write

    risk_population, risk_trades = sizes.risk_population, sizes.risk_trades
    _write(folder / names["risk_population"], text(lambda: population_json(risk_population, 5)))
    _write(folder / names["risk_trades"], text(lambda: population_json(risk_trades, 6)))
    _write(folder / names["population"], jsonl(sizes.entries, 21))
    _write(folder / names["trades"], jsonl(sizes.trades, 22))
    _write(folder / names["explain_trades"], jsonl(sizes.explain_trades, 23))
    _write(folder / names["arrow_population"], arrow(lambda: skewed_table(sizes.entries, seed=2)))
    _write(folder / names["arrow_skewed"], arrow(lambda: skewed_table(sizes.arrow_trades, seed=3)))
    _write(
        folder / names["arrow_distinct"],
        arrow(lambda: all_distinct(skewed_table(sizes.arrow_trades, seed=3))),
    )


# ---------------------------------------------------------------------------------------------
# Workloads, run inside a revision's venv: only calls both revisions have


VERDICT_FIELDS = (
    "uuid",
    "k_anonymity_score",
    "overall_risk_level",
    "can_send_to_llm",
    "blocking_reasons",
)


def digest(values: Iterable[Any]) -> str:
    """A short digest of `values` in order, as JSON: the same decisions give the same text."""
    hashed = hashlib.sha256()
    for value in values:
        hashed.update(json.dumps(value, sort_keys=True).encode())
        hashed.update(b"\n")
    return hashed.hexdigest()[:16]


def verdict(result: dict[str, Any]) -> list[Any]:
    return [result.get(name) for name in VERDICT_FIELDS]


def timed(
    call: Callable[[Any], Any], repeats: int, fresh: Callable[[], Any] = lambda: None
) -> tuple[float, Any]:
    """The median time of `repeats` calls, and the last call's result. Each call is given a new
    object from `fresh`, made outside the timing."""
    seconds = []
    result: Any = None
    for _ in range(repeats):
        argument = fresh()
        result = None
        gc.collect()
        started = time.perf_counter()
        result = call(argument)
        seconds.append(time.perf_counter() - started)
    return statistics.median(seconds), result


def _load_json(data: Path, name: str, sizes: Sizes) -> Any:
    return json.loads((data / data_files(sizes)[name]).read_text(encoding="utf-8"))


def _load_lines(data: Path, name: str, sizes: Sizes) -> list[dict[str, Any]]:
    with open(data / data_files(sizes)[name], encoding="utf-8") as lines:
        return [json.loads(line) for line in lines]


def _load_arrow(data: Path, name: str, sizes: Sizes) -> Any:
    import pyarrow as pa

    with pa.memory_map(str(data / data_files(sizes)[name])) as source:
        return pa.ipc.open_file(source).read_all()


def _index(data: Path, sizes: Sizes) -> Any:
    from trade_anonymity import PopulationIndex

    return PopulationIndex(_load_lines(data, "population", sizes))


def run_assess_risk(data: Path, sizes: Sizes) -> tuple[float, str]:
    import _core

    population = _load_json(data, "risk_population", sizes)
    trades = _load_json(data, "risk_trades", sizes)
    assess = _core.RiskEngineCore().assess_risk
    assess(trades[0], population)

    seconds, results = timed(
        lambda _: [assess(trade, population) for trade in trades], sizes.repeats
    )
    return seconds, digest(map(verdict, results))


def run_assess_many(data: Path, sizes: Sizes) -> tuple[float, str]:
    from trade_anonymity import Screener

    index = _index(data, sizes)
    trades = _load_lines(data, "trades", sizes)
    Screener(index).assess_many(trades[:1000])
    # A screener goes on from what its last call remembered: each timed call starts afresh.
    seconds, results = timed(
        lambda screener: screener.assess_many(trades), sizes.repeats, fresh=lambda: Screener(index)
    )
    return seconds, digest(map(verdict, results))


def run_explain(data: Path, sizes: Sizes) -> tuple[float, str]:
    from trade_anonymity import Screener

    screener = Screener(_index(data, sizes))
    trades = _load_lines(data, "explain_trades", sizes)
    screener.explain(trades[0])  # computes the counts its subsets need, once
    explain = screener.explain

    seconds, results = timed(lambda _: [explain(trade) for trade in trades], sizes.repeats)
    return seconds, digest(
        [*verdict(result["assessment"]), result["remedies"]] for result in results
    )


def run_add_arrow(data: Path, sizes: Sizes) -> tuple[float, str]:
    from trade_anonymity import PopulationIndex

    # The skewed trades' table indexed as a population: a call long enough to time.
    table = _load_arrow(data, "arrow_skewed", sizes)
    PopulationIndex().add_arrow(table)

    def call(index: Any) -> Any:
        index.add_arrow(table)
        return index

    seconds, index = timed(call, sizes.repeats, fresh=PopulationIndex)
    return seconds, digest([len(index), index.group_count, index.skipped])


def arrow_workload(table_name: str, threads: int) -> Callable[[Path, Sizes], tuple[float, str]]:
    def run(data: Path, sizes: Sizes) -> tuple[float, str]:
        import pyarrow as pa

        from trade_anonymity import PopulationIndex, Screener

        index = PopulationIndex()
        index.add_arrow(_load_arrow(data, "arrow_population", sizes))
        table = _load_arrow(data, table_name, sizes)
        # The process's first call writes its results to memory never touched before; the
        # timed calls reuse it, as a long-running screener's do.
        Screener(index).assess_arrow(table, threads=threads)
        seconds, result = timed(
            lambda screener: screener.assess_arrow(table, threads=threads),
            sizes.repeats,
            fresh=lambda: Screener(index),
        )
        columns = pa.table(result).select(list(VERDICT_FIELDS)).to_pydict()
        return seconds, digest(zip(*columns.values(), strict=True))

    return run


def run_cli(data: Path, sizes: Sizes) -> tuple[float, str]:
    names = data_files(sizes)
    tool = Path(sys.executable).with_name("trade-anonymity")
    with tempfile.TemporaryDirectory(prefix="compare-cli-") as scratch:
        output = Path(scratch) / "assessments.jsonl"
        args = [
            str(tool),
            "assess",
            str(data / names["trades"]),
            "--population",
            str(data / names["population"]),
            "--output",
            str(output),
        ]
        started = time.perf_counter()
        finished = subprocess.run(args, capture_output=True, check=False, timeout=WORKER_TIMEOUT_S)
        seconds = time.perf_counter() - started
        if finished.returncode not in (0, 1):  # 1: some trades are blocked
            tail = finished.stderr.decode(errors="replace").strip().splitlines()[-3:]
            raise RuntimeError(f"exit status {finished.returncode}: {' / '.join(tail)}")
        with open(output, encoding="utf-8") as lines:
            return seconds, digest(verdict(json.loads(line)) for line in lines)


@dataclass(frozen=True)
class Workload:
    name: str
    title: str
    needs: tuple[str, ...]  # module:attribute.path, each of which the revision must have
    run: Callable[[Path, Sizes], tuple[float, str]]


def workloads(sizes: Sizes) -> list[Workload]:
    screener = "trade_anonymity:Screener"
    arrow = (f"{screener}.assess_arrow", "trade_anonymity:PopulationIndex.add_arrow", "pyarrow:ipc")
    listed = [
        Workload(
            "assess_risk",
            f"_core assess_risk, {sizes.risk_trades} trades over {sizes.risk_population:,} entries",
            ("_core:RiskEngineCore.assess_risk",),
            run_assess_risk,
        ),
        Workload(
            "assess_many",
            f"Screener.assess_many, {sizes.trades:,} trades, {sizes.entries:,} entries",
            (f"{screener}.assess_many",),
            run_assess_many,
        ),
        Workload(
            "add_arrow",
            f"PopulationIndex.add_arrow, {sizes.arrow_trades:,} rows",
            arrow,
            run_add_arrow,
        ),
    ]
    for table, label in (("arrow_skewed", "skewed"), ("arrow_distinct", "all-distinct")):
        for threads in (1, 4):
            listed.append(
                Workload(
                    f"assess_arrow_{label.replace('-', '_')}_{threads}t",
                    f"assess_arrow, {sizes.arrow_trades:,} {label} rows, {threads} thread(s)",
                    arrow,
                    arrow_workload(table, threads),
                )
            )
    listed += [
        Workload(
            "explain",
            f"Screener.explain, {sizes.explain_trades:,} trades, {sizes.entries:,} entries",
            (f"{screener}.explain",),
            run_explain,
        ),
        Workload(
            "cli_assess",
            f"trade-anonymity assess, {sizes.trades:,} JSON Lines trades, "
            f"{sizes.entries:,} entries",
            ("trade_anonymity.cli:program",),
            run_cli,
        ),
    ]
    return listed


def missing(needs: Sequence[str]) -> str | None:
    """The first of `needs` this interpreter's packages lack, or None."""
    for need in needs:
        module_name, _, path = need.partition(":")
        try:
            value: Any = importlib.import_module(module_name)
        except ImportError:
            return f"no module {module_name}"
        for attribute in path.split("."):
            if not hasattr(value, attribute):
                return f"no {need.replace(':', '.')}"
            value = getattr(value, attribute)
    return None


def worker(name: str, data: Path, sizes: Sizes) -> None:
    workload = next(w for w in workloads(sizes) if w.name == name)
    lacking = missing(workload.needs)
    if lacking is not None:
        print(json.dumps({"skipped": lacking}))
        return
    seconds, result_digest = workload.run(data, sizes)
    import trade_anonymity

    package = Path(trade_anonymity.__file__).parent
    print(
        json.dumps(
            {
                "seconds": seconds,
                "digest": result_digest,
                "package": str(
                    package.relative_to(ROOT) if package.is_relative_to(ROOT) else package
                ),
            }
        )
    )


# ---------------------------------------------------------------------------------------------
# Building a revision into its own venv


def toolchain() -> dict[str, str]:
    """The interpreter, compilers and flags both builds use."""
    found: dict[str, str] = {}
    for variable, default in (("CC", "gcc"), ("CXX", "g++")):
        command = shlex.split(os.environ.get(variable) or default)
        path = shutil.which(command[0])
        if path is None:
            raise SystemExit(f"no {command[0]} to build with (set {variable})")
        version = subprocess.run(
            [path, "--version"], capture_output=True, text=True, check=True
        ).stdout.splitlines()[0]
        found[variable] = shlex.join([path, *command[1:]])
        found[f"{variable} version"] = version
    for variable in ("CFLAGS", "CXXFLAGS", "LDFLAGS"):
        found[variable] = os.environ.get(variable, "")
    base = getattr(sys, "_base_executable", sys.executable)
    found["python"] = str(Path(base).resolve())
    found["python version"] = platform.python_version()
    return found


def constraints() -> str:
    lines = []
    for name in PINNED:
        try:
            lines.append(f"{name}=={importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            continue
    return "\n".join(lines) + "\n"


def _run(args: Sequence[str], env: dict[str, str] | None = None) -> None:
    print("  $ " + shlex.join(args), flush=True)
    subprocess.run(args, check=True, env=env)


def install(folder: Path, source: Path, tools: dict[str, str], pins: str) -> Path:
    """pip-install the tree at `source` into `folder`/venv; the venv's python."""
    venv = folder / "venv"
    python = venv / "bin" / "python"
    pins_file = folder / "constraints.txt"
    if not python.exists():
        _run([tools["python"], "-m", "venv", str(venv)])
    pins_file.write_text(pins, encoding="utf-8")
    pip = [str(python), "-m", "pip", "install", "--quiet", "--constraint", str(pins_file)]
    _run([*pip, "scikit-build-core", "cmake", "ninja", "wheel", "pyarrow"])
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env.update({key: tools[key] for key in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS")})
    _run([*pip, "--no-build-isolation", f"-Cbuild-dir={folder / 'build'}", str(source)], env)
    return python


def build_revision(revision: str, tools: dict[str, str], pins: str) -> Path:
    """The venv of `revision` (a commit), built unless one of the same build is kept."""
    folder = COMPARE_DIR / revision[:12]
    stamp = folder / "venv" / ".compare-build"
    wanted = json.dumps({"revision": revision, "tools": tools, "constraints": pins}, indent=1)
    python = folder / "venv" / "bin" / "python"
    if python.exists() and stamp.exists() and stamp.read_text(encoding="utf-8") == wanted:
        print(f"base {revision[:12]}: kept venv {folder / 'venv'}")
        return python
    print(f"base {revision[:12]}: building into {folder}")
    shutil.rmtree(folder, ignore_errors=True)
    source = folder / "source"
    source.mkdir(parents=True)
    archive = subprocess.run(
        ["git", "-C", str(ROOT), "archive", "--format=tar", revision],
        capture_output=True,
        check=True,
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    python = install(folder, source, tools, pins)
    stamp.write_text(wanted, encoding="utf-8")
    return python


def git(*args: str) -> str:
    return subprocess.run(
        ["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True
    ).stdout.strip()


# ---------------------------------------------------------------------------------------------
# Rounds and figures


def parse_cores(text: str) -> set[int]:
    """CPU numbers from a list such as 12-14 or 0,2,4-6."""
    cores: set[int] = set()
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            low, high = int(first), int(last) if dash else int(first)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a list of cores: {text!r}") from None
        if low < 0 or high < low:
            raise argparse.ArgumentTypeError(f"not a list of cores: {text!r}")
        cores.update(range(low, high + 1))
    return cores


def run_worker(python: Path, name: str, data: Path, sizes: Sizes) -> dict[str, Any]:
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    args = [
        str(python),
        str(Path(__file__).resolve()),
        "--worker",
        name,
        "--data",
        str(data),
        "--sizes",
        json.dumps(asdict(sizes)),
    ]
    try:
        finished = subprocess.run(
            args,
            capture_output=True,
            text=True,
            env=env,
            cwd=data,
            timeout=WORKER_TIMEOUT_S,
            check=False,
        )
    except subprocess.TimeoutExpired:
        return {"failed": f"no answer in {WORKER_TIMEOUT_S} s"}
    if finished.returncode != 0:
        tail = finished.stderr.strip().splitlines()[-3:]
        return {"failed": f"exit status {finished.returncode}: {' / '.join(tail)}"}
    answer: dict[str, Any] = json.loads(finished.stdout.strip().splitlines()[-1])
    return answer


def summary(base: list[float], new: list[float]) -> dict[str, Any]:
    ratios = [n / b for b, n in zip(base, new, strict=True)]
    low, high = min(ratios), max(ratios)
    return {
        "base_s": statistics.median(base),
        "new_s": statistics.median(new),
        "ratio": statistics.median(ratios),
        "ratio_min": low,
        "ratio_max": high,
        "reading": "slower" if low > 1 else "faster" if high < 1 else "within the spread",
        # Each side's run-to-run range, over its median.
        "base_spread": (max(base) - min(base)) / statistics.median(base),
        "new_spread": (max(new) - min(new)) / statistics.median(new),
        "base_runs_s": base,
        "new_runs_s": new,
    }


def compare(
    pythons: dict[str, Path],
    data: Path,
    sizes: Sizes,
    rounds: int,
    listed: list[Workload],
    packages: dict[str, str],
) -> dict[str, Any]:
    """Each workload's figures; `packages` is given where each side's package was loaded from."""
    runs: dict[str, dict[str, list[float]]] = {w.name: {"base": [], "new": []} for w in listed}
    digests: dict[str, dict[str, set[str]]] = {
        w.name: {"base": set(), "new": set()} for w in listed
    }
    dropped: dict[str, str] = {}
    sides = ("base", "new")
    for round_number in range(rounds):
        order = sides if round_number % 2 == 0 else sides[::-1]
        print(f"round {round_number + 1} of {rounds} ({' then '.join(order)})", flush=True)
        for workload in listed:
            if workload.name in dropped:
                continue
            for side in order:
                answer = run_worker(pythons[side], workload.name, data, sizes)
                if "seconds" not in answer:
                    dropped[workload.name] = f"{side}: {answer.get('skipped') or answer['failed']}"
                    if "failed" in answer:
                        dropped[workload.name] = "failed, " + dropped[workload.name]
                    break
                runs[workload.name][side].append(answer["seconds"])
                packages.setdefault(side, answer["package"])
                digests[workload.name][side].add(answer["digest"])
    figures: dict[str, Any] = {}
    for workload in listed:
        if workload.name in dropped:
            figures[workload.name] = {"title": workload.title, "skipped": dropped[workload.name]}
            continue
        found = digests[workload.name]
        figures[workload.name] = {
            "title": workload.title,
            **summary(runs[workload.name]["base"], runs[workload.name]["new"]),
            # Each side gave one digest in every round, and both gave the same.
            "results_match": len(found["base"]) == 1 and found["base"] == found["new"],
        }
    return figures


def print_table(figures: dict[str, Any]) -> None:
    width = max(len(figure["title"]) for figure in figures.values())
    print(
        f"\n{'workload':<{width}} {'base s':>9} {'new s':>9} {'spread':>11} {'new/base':>8} "
        f"{'(min-max)':>13}  reading"
    )
    for figure in figures.values():
        if "skipped" in figure:
            print(f"{figure['title']:<{width}} skipped ({figure['skipped']})")
            continue
        same = "" if figure["results_match"] else "; RESULTS DIFFER"
        spread = f"{figure['base_spread']:.0%}/{figure['new_spread']:.0%}"
        print(
            f"{figure['title']:<{width}} {figure['base_s']:>9.4f} {figure['new_s']:>9.4f} "
            f"{spread:>11} {figure['ratio']:>8.3f} "
            f"({figure['ratio_min']:.3f}-{figure['ratio_max']:.3f})  {figure['reading']}{same}"
        )
    print(
        "spread: each side's run-to-run range over its median; new/base: the median of the "
        "per-round ratios"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", default=DEFAULT_BASE, help="the earlier revision (%(default)s)")
    parser.add_argument("--rounds", type=int, help="rounds (default 7, with --quick 2)")
    parser.add_argument("--cores", type=parse_cores, help="pin the workloads here: 12-14, 0,2")
    parser.add_argument("--quick", action="store_true", help="tiny sizes: proves it runs")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    parser.add_argument("--only", help="these workloads alone, by name: add_arrow,explain")
    parser.add_argument("--data", type=Path, help="folder of the inputs (under build/compare)")
    parser.add_argument("--base-python", type=Path, help="the base's interpreter: build nothing")
    parser.add_argument("--new-python", type=Path, help="this tree's interpreter, likewise")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--sizes", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        worker(options.worker, options.data, Sizes(**json.loads(options.sizes)))
        return

    sizes = QUICK if options.quick else MODERATE
    listed = workloads(sizes)
    if options.only:
        wanted = {name.strip() for name in options.only.split(",")}
        unknown = wanted - {w.name for w in listed}
        if unknown:
            parser.error(
                f"no workload {', '.join(sorted(unknown))}; there are "
                + ", ".join(w.name for w in listed)
            )
        listed = [w for w in listed if w.name in wanted]
    rounds = options.rounds or (2 if options.quick else 7)
    if rounds < 1:
        parser.error("--rounds must be at least 1")
    if (options.base_python is None) != (options.new_python is None):
        parser.error("give both --base-python and --new-python, or neither")
    data = (options.data or COMPARE_DIR / ("data-quick" if options.quick else "data")).absolute()
    sys.path.insert(0, str(BENCH_DIR))

    head = git("rev-parse", "HEAD")
    changed = (
        subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "HEAD"], check=False).returncode
        != 0
    )
    new_label = head[:12] + (" with uncommitted changes" if changed else "")
    if options.base_python is not None:
        # Not resolved: a venv's python is a link out of the venv.
        pythons = {"base": options.base_python.absolute(), "new": options.new_python.absolute()}
        base_label = options.base
    else:
        try:
            base = git("rev-parse", "--verify", options.base + "^{commit}")
        except subprocess.CalledProcessError:
            parser.error(f"no revision {options.base!r} here")
        base_label = base[:12]
        tools, pins = toolchain(), constraints()
        pythons = {"base": build_revision(base, tools, pins)}
        print(f"this tree ({new_label}): installing into {COMPARE_DIR / 'current'}")
        pythons["new"] = install(COMPARE_DIR / "current", ROOT, tools, pins)

    print("inputs: " + str(data), flush=True)
    prepare_data(data, sizes)
    if options.cores:
        os.sched_setaffinity(0, options.cores)  # the workers inherit it
    usable = sorted(os.sched_getaffinity(0))
    print(f"base {base_label} ({pythons['base']}) beside this tree {new_label} ({pythons['new']})")
    print(
        f"{rounds} rounds on {len(usable)} cores ({','.join(map(str, usable))}); "
        f"load average {', '.join(f'{x:.2f}' for x in os.getloadavg())}"
    )
    if len(usable) < 4:
        print(f"note: the 4-thread workloads share {len(usable)} cores")
    started = time.perf_counter()
    packages: dict[str, str] = {}
    figures = compare(pythons, data, sizes, rounds, listed, packages)
    print_table(figures)
    for side, package in packages.items():
        print(f"{side}: trade_anonymity from {package}")
    print(
        f"\n{time.perf_counter() - started:.0f} s of rounds; ratios are this tree's time over "
        "the base's: below 1 is faster"
    )
    if options.json:
        record = {
            "base": base_label,
            "new": new_label,
            "quick": options.quick,
            "rounds": rounds,
            "cores": ",".join(map(str, usable)),
            "packages": packages,
            "load_average": [round(x, 2) for x in os.getloadavg()],
            "workloads": figures,
        }
        options.json.parent.mkdir(parents=True, exist_ok=True)
        options.json.write_text(json.dumps(record, indent=2) + "\n", encoding="utf-8")
        print(f"figures written to {options.json}")


if __name__ == "__main__":
    main()
