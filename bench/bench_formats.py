"""Record reading speed and peak memory per input format, plain and gzip-compressed.

Writes the same generated trades as JSON Lines, a JSON array, CSV and Parquet (each
also gzip-compressed) to a temporary folder, then reads each file with
``open_records`` in a fresh process: records per second (median of the rounds)
and the process's peak resident memory, against a process that only imports the
module. The command line's figures can then be split into reading and scoring.

    python bench/bench_formats.py [--trades N] [--rounds R]
"""

from __future__ import annotations

import argparse
import csv
import gzip
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIERS = ("liquidity_tier", "volatility_tier", "trade_size_bucket")
CHOICES = {
    "asset_class": ("equity", "fixed_income", "fx", "commodity", "microcap_equity"),
    "sector": ("technology", "financial", "healthcare", "energy", "extractive"),
    "region": ("developed_market", "emerging_market", "eu_regulated", "offshore_jurisdiction"),
    "client_profile_class": ("pension_fund", "hedge_fund", "corporate_treasury", "retail"),
    "jurisdiction_class": ("onshore", "offshore", "multi_jurisdiction"),
    "settlement_category": ("standard", "non_standard", "delayed"),
}
FORMATS = ("jsonl", "json", "csv", "parquet")


def trades(count: int) -> list[dict[str, object]]:
    rng = random.Random(2024)
    out = []
    for number in range(count):
        trade: dict[str, object] = {"id": f"TRD-{number:08d}"}
        for name, values in CHOICES.items():
            trade[name] = rng.choice(values)
        for name in TIERS:
            trade[name] = rng.randint(1, 5)
        out.append(trade)
    return out


def write_inputs(folder: str, count: int) -> list[str]:
    data = trades(count)
    paths = []
    for format in FORMATS:
        path = os.path.join(folder, f"trades.{format}")
        if format == "jsonl":
            with open(path, "w", encoding="utf-8") as handle:
                for trade in data:
                    handle.write(json.dumps(trade) + "\n")
        elif format == "json":
            with open(path, "w", encoding="utf-8") as handle:
                json.dump(data, handle)
        elif format == "csv":
            with open(path, "w", encoding="utf-8", newline="") as handle:
                writer = csv.DictWriter(handle, list(data[0]))
                writer.writeheader()
                writer.writerows(data)
        else:
            import pyarrow as pa
            import pyarrow.parquet as pq

            pq.write_table(pa.Table.from_pylist(data), path)
        with open(path, "rb") as plain, gzip.open(path + ".gz", "wb", compresslevel=6) as packed:
            shutil.copyfileobj(plain, packed, 1 << 20)
        paths += [path, path + ".gz"]
    return paths


def read_file(path: str | None) -> None:
    """The child process: read every record, print count, seconds and peak RSS."""
    from trade_anonymity.records import open_records

    count = 0
    started = time.perf_counter()
    if path is not None:
        with open_records(path) as source:
            for _ in source:
                count += 1
    seconds = time.perf_counter() - started
    print(json.dumps({"records": count, "seconds": seconds, "peak_mib": peak_kib() / 1024}))


def peak_kib() -> int:
    # The address space's own high-water mark: getrusage's would also count the parent's
    # memory at the time of the fork that started this process.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(path: str | None) -> dict[str, float]:
    command = [sys.executable, __file__, "--read", path or ""]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    result: dict[str, float] = json.loads(out)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trades", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--read", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.read is not None:
        read_file(args.read or None)
        return

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"record reading, {args.trades:,} trades, median of {args.rounds} rounds, {cores} cores")
    baseline = measure(None)["peak_mib"]
    print(f"  peak RSS of a process that only imports the module: {baseline:.0f} MiB")
    print(f"  {'input':<20} {'MiB':>8} {'records/s':>12} {'peak RSS MiB':>13}")
    with tempfile.TemporaryDirectory(prefix="bench-formats-") as folder:
        for path in write_inputs(folder, args.trades):
            runs = [measure(path) for _ in range(args.rounds)]
            if any(run["records"] != args.trades for run in runs):
                raise SystemExit(f"{path}: read {runs[0]['records']} records")
            rate = args.trades / statistics.median(run["seconds"] for run in runs)
            peak = max(run["peak_mib"] for run in runs)
            size = os.path.getsize(path) / (1 << 20)
            name = os.path.basename(path)
            print(f"  {name:<20} {size:>8.1f} {rate:>12,.0f} {peak:>13.0f}")


if __name__ == "__main__":
    main()
