"""bench/compare.py, the before/after benchmark: its quick mode end to end with this interpreter
on both sides (so that the script keeps working between runs of make bench-compare), and the
parts that decide what it reports. Nothing here is about time."""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

import _core
import pytest

import compare
import performance_doc

SCRIPT = Path(compare.__file__)
TRADE = {
    "asset_class": "equity",
    "sector": "technology",
    "region": "developed_market",
    "liquidity_tier": 2,
    "volatility_tier": 3,
    "trade_size_bucket": 2,
}


@pytest.mark.slow
def test_quick_run_times_every_workload_and_renders(tmp_path: Path) -> None:
    figures_file = tmp_path / "bench" / "compare.json"
    # fmt: off
    finished = subprocess.run(
        [sys.executable, str(SCRIPT), "--quick", "--rounds", "2",
         "--base-python", sys.executable, "--new-python", sys.executable,
         "--data", str(tmp_path / "data"), "--json", str(figures_file)],
        capture_output=True, text=True, timeout=600, check=False,
    )
    # fmt: on
    assert finished.returncode == 0, finished.stderr
    record = json.loads(figures_file.read_text())
    assert list(record["workloads"]) == [w.name for w in compare.workloads(compare.QUICK)]
    for name, figure in record["workloads"].items():
        assert "skipped" not in figure, (name, figure)
        assert len(figure["base_runs_s"]) == len(figure["new_runs_s"]) == 2
        assert figure["ratio_min"] <= figure["ratio"] <= figure["ratio_max"]
        # The same build on both sides decides the same in every round.
        assert figure["results_match"], name
    assert set(record["packages"]) == {"base", "new"}

    page = performance_doc.page(figures_file.parent)
    assert performance_doc.TITLES["compare"] in page
    assert "| `workloads.cli_assess.ratio` |" in page


def test_digest_follows_the_verdict_and_not_the_clock() -> None:
    first = _core.RiskEngineCore().assess_risk(TRADE)
    again = first | {"assessed_at": "2030-01-01T00:00:00+00:00"}

    def of(*results: dict[str, object]) -> str:
        return compare.digest(map(compare.verdict, results))

    assert of(first) == of(again)
    assert of(first) != of(first | {"can_send_to_llm": not first["can_send_to_llm"]})
    assert of(first, again) != of(first)


@pytest.mark.parametrize(
    ("needs", "lacking"),
    [
        (("_core:RiskEngineCore.assess_risk", "trade_anonymity:Screener.assess_arrow"), None),
        (
            ("_core:RiskEngineCore.assess_risk", "_core:RiskEngineCore.no_such"),
            "no _core.RiskEngineCore.no_such",
        ),
        (("no_such_module:anything",), "no module no_such_module"),
    ],
)
def test_a_call_the_revision_lacks_is_named(needs: tuple[str, ...], lacking: str | None) -> None:
    assert compare.missing(needs) == lacking


@pytest.mark.parametrize(
    ("text", "cores"),
    [("12-14", {12, 13, 14}), ("0,2,4-5", {0, 2, 4, 5}), ("3", {3}), (" 1 , 2 ", {1, 2})],
)
def test_core_lists(text: str, cores: set[int]) -> None:
    assert compare.parse_cores(text) == cores


@pytest.mark.parametrize("text", ["", "a", "5-3", "-1", "1,,2", "1-2-3"])
def test_core_lists_refused(text: str) -> None:
    with pytest.raises(argparse.ArgumentTypeError):
        compare.parse_cores(text)
