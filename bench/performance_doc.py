"""Writes docs/performance.md from the figures a benchmark run left in build/bench/*.json.

    python bench/performance_doc.py [--bench-dir build/bench] [--output docs/performance.md]

The page holds, for each benchmark, the figures of its last run and nothing else: the machine
and the commit it was written at, then each benchmark's figures as the benchmark wrote them,
with the time they were measured, flattened to one row per figure. It is written by `make
bench`, `make bench-spark`, `make bench-service` and `make bench-compare` after their
benchmarks; nobody edits it by hand.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
from collections.abc import Iterator
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent

# What each figure file holds, by its stem; a file not named here is listed under its stem.
TITLES = {
    "run": "RiskEngineCore calls beside the floor and the pure-Python model (bench/run.py)",
    "index": "Building an index and screening against it (bench/bench_index.py)",
    "explain": "Explanations (bench/bench_explain.py)",
    "explain-keys": (
        "The first explanation on an index of distinct keys: its time and the memory it adds"
        " (bench/bench_explain.py --keys)"
    ),
    "arrow": "The columnar path, Screener.assess_arrow (bench/bench_arrow.py)",
    "peers": (
        "The columnar path beside its floor, DuckDB and polars, and against indexes of"
        " millions of keys (bench/bench_peers.py)"
    ),
    "compare": (
        "This tree beside an earlier revision, workload by workload in alternating rounds"
        " (bench/compare.py, `make bench-compare`)"
    ),
    "spark-plans": (
        "The broadcast and the sharded screening plan on a standalone cluster of two workers"
        " (bench/spark_plans.py)"
    ),
    "service": "The screening service over HTTP, `trade-anonymity serve` (bench/bench_service.py)",
    "identifiers": (
        "The guardrail's identifier finder on ordinary English prose"
        " (bench/identifier_false_positives.py)"
    ),
}


def rows(value: Any, prefix: str = "") -> Iterator[tuple[str, str]]:
    """Each leaf of a figure file as (dotted name, its text)."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield from rows(item, f"{prefix}.{key}" if prefix else str(key))
    elif isinstance(value, list) and any(isinstance(item, dict | list) for item in value):
        for position, item in enumerate(value):
            yield from rows(item, f"{prefix}[{position}]")
    else:
        yield prefix, text(value)


def text(value: Any) -> str:
    if isinstance(value, bool) or value is None:
        return json.dumps(value)
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return f"{value:,.4g}" if abs(value) < 1e4 else f"{value:,.0f}"
    if isinstance(value, list):
        return ", ".join(text(item) for item in value)
    return str(value)


def machine() -> list[str]:
    model = "unknown processor"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"],
            cwd=ROOT,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    try:
        load = ", ".join(f"{figure:.2f}" for figure in os.getloadavg())
    except OSError:
        load = "unknown"
    return [
        f"- written: {datetime.now(UTC):%Y-%m-%d %H:%M} UTC, at commit {commit}",
        f"- machine: {model}, {os.cpu_count()} logical CPUs, {platform.machine()}, "
        f"Python {platform.python_version()}",
        f"- load average when written (1, 5, 15 minutes): {load}",
    ]


def page(bench_dir: Path) -> str:
    lines = [
        "# Performance",
        "",
        "The figures of each benchmark's last run, written by `bench/performance_doc.py` from "
        "`build/bench/*.json` (`make bench`, `make bench-spark`, `make bench-service`, "
        "`make bench-compare`); `CONTRIBUTING.md` says what "
        "each benchmark times. Times come from a shared machine: compare the ratios measured "
        "within one run, not figures across runs or benchmarks.",
        "",
        *machine(),
    ]
    files = sorted(bench_dir.glob("*.json"))
    if not files:
        lines += ["", "No figures: run `make bench` first."]
    for path in files:
        figures = json.loads(path.read_text())
        measured = datetime.fromtimestamp(path.stat().st_mtime, UTC)
        lines += ["", f"## {TITLES.get(path.stem, path.stem)}", ""]
        lines += [f"Measured {measured:%Y-%m-%d %H:%M} UTC.", "", "| figure | value |"]
        lines.append("|---|---|")
        lines += [f"| `{name}` | {value} |" for name, value in rows(figures)]
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench-dir", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--output", type=Path, default=ROOT / "docs" / "performance.md")
    options = parser.parse_args()
    options.output.write_text(page(options.bench_dir))


if __name__ == "__main__":
    main()
