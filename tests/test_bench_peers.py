"""The benchmark of the columnar path beside its floor and its peers: its floor does the work it
stands for (the engine's fingerprints, every repeated row found, as many result bytes a row),
and its quick run goes through every part, so that the script cannot rot."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

if os.environ.get("TRADE_ANONYMITY_SANITIZED"):
    # A timing harness, of no use against a sanitized build; and polars, which its peers
    # import, crashes as it loads beside the ThreadSanitizer runtime.
    pytest.skip("a benchmark's test: not run against sanitized builds", allow_module_level=True)

pa = pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")
pytest.importorskip("polars_hash")

import bench_peers  # noqa: E402
from trade_anonymity import PopulationIndex, Screener  # noqa: E402

pytestmark = pytest.mark.slow

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "bench_peers.py"


def trades(rows):
    """Rows that repeat in a pattern: row i is row i % 7, but for the sector of every fifth."""
    return pa.table(
        {
            "asset_class": [["equity", "fixed_income", "fx"][i % 7 % 3] for i in range(rows)],
            "sector": ["technology" if i % 5 else f"sector #{i}" for i in range(rows)],
            "region": ["eu_regulated"] * rows,
            "liquidity_tier": pa.array([i % 7 % 2 + 1 for i in range(rows)], pa.int64()),
            "volatility_tier": pa.array([3] * rows, pa.int64()),
            "trade_size_bucket": pa.array([i % 7 + 1 for i in range(rows)], pa.int64()),
            "client_profile_class": ["Pension"] * rows,
            "jurisdiction_class": ["domestic"] * rows,
            "settlement_category": ["standard"] * rows,
        }
    )


@pytest.fixture(scope="module")
def floor():
    return bench_peers.build_floor()


def test_floor_fingerprints_and_finds_every_repeat(floor):
    table = trades(100)
    rows = table.to_pylist()
    distinct_rows = len({json.dumps(row, sort_keys=True) for row in rows})
    uuids = bench_peers.self_check(floor, table, 100)

    bench_peers.bind_floor(floor, table)
    assert floor.repeated() == distinct_rows  # each first occurrence hashed, once
    assert [floor.uuid(i) for i in range(100)] == uuids
    assert floor.repeated() == 0  # the second call: every row a repeat
    assert [floor.uuid(i) for i in range(100)] == uuids

    # A slice starts at an offset into its columns' buffers.
    bench_peers.bind_floor(floor, table.slice(30, 40))
    assert floor.distinct() == 40
    assert [floor.uuid(i) for i in range(40)] == uuids[30:70]


def test_floor_writes_as_many_result_bytes_as_the_engine(floor):
    table = trades(300)
    result = pa.table(Screener(PopulationIndex(table.slice(0, 20).to_pylist())).assess_arrow(table))
    floor.layout(*bench_peers.result_layout(result))
    assert floor.row_bytes() == pytest.approx(result.nbytes / table.num_rows, abs=1.0)


def test_quick_run_writes_every_figure(tmp_path):
    figures_file = tmp_path / "peers.json"
    subprocess.run(
        [sys.executable, str(SCRIPT), "--quick", "--json", str(figures_file)],
        check=True,
        timeout=900,
        capture_output=True,
    )
    figures = json.loads(figures_file.read_text())
    peers = ("project", "duckdb", "polars")
    for threads in (1, 4):
        for table in ("skewed", "distinct"):
            for peer in peers:
                timed = figures["figures"][f"{peer}, {table}, {threads} thread(s)"]
                assert timed["rows"] == figures["trades"]
        for peer in peers:
            assert (
                figures["figures"][f"{peer}, index build, {threads} thread(s)"]["rows"]
                == (figures["entries"])
            )
    assert all(ratio["ratio"] > 0 for ratio in figures["ratios"].values())
    for sizes in figures["result_bytes_per_row"].values():
        assert sizes["floor"] == pytest.approx(sizes["engine"], abs=1.0)
    many = figures["populations_of_many_keys"]
    assert [population["entries"] for population in many] == [20_000, 50_000]
    assert all(population["peak_rss_bytes"] > 0 for population in many)
