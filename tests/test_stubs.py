import os
import subprocess
import sys
from pathlib import Path

import pytest

import _core

mypy_api = pytest.importorskip("mypy.api")

STUB_SOURCE = Path(__file__).resolve().parent.parent / "src" / "python" / "_core.pyi"


def mypy_env(tmp_path):
    # Check the stub in the source tree, so a build that runs the module from its
    # build folder (without the installed stub beside it) checks it too.
    cache = str(tmp_path / "cache")
    return dict(os.environ, MYPYPATH=str(STUB_SOURCE.parent), MYPY_CACHE_DIR=cache)


def test_stub_is_installed_beside_the_module():
    installed = Path(_core.__file__).with_name("_core.pyi")
    if not installed.exists():
        pytest.skip("module runs from a build folder without its stub")
    assert installed.read_text(encoding="utf-8") == STUB_SOURCE.read_text(encoding="utf-8")


def test_stubtest_finds_no_difference_from_the_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_core"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=mypy_env(tmp_path),
        check=False,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


GOOD_USE = """
import _core

engine = _core.RiskEngineCore(k_threshold=10, reconstruction_threshold=0.2)
trade: _core.AbstractedTrade = {"asset_class": "equity", "liquidity_tier": 2}
report = engine.assess_risk(trade, [trade, {"sector": "financial"}])
k: int = report["k_anonymity_score"]
sendable: bool = report["can_send_to_llm"]
reasons: list[str] = report["blocking_reasons"]
check = engine.validate_enrichment("Technology", None, "US", k_minimum=6)
sub_sector: str | None = check["sub_sector"]
test = engine.run_adversarial_test(abstracted_trade=trade, synthetic_scenario={})
issuer: int = test["confidence_scores"]["issuer_identification"]
"""

BAD_USE = """
import _core

engine = _core.RiskEngineCore()
trade: _core.AbstractedTrade = {"liquidity_tier": "2"}
engine.assess_risk({}, population=[])
engine.validate_enrichment("Technology", "Software")
name: str = engine.validate_enrichment("Technology", None, "US")["k_score"]
engine.assess_risk({})["recommendations"]
engine.k_threshold
"""


def run_mypy(source, tmp_path, monkeypatch):
    monkeypatch.setenv("MYPYPATH", str(STUB_SOURCE.parent))
    cache = str(tmp_path / "cache")
    # An empty --config-file keeps the project's own settings (its list of files among them)
    # out of this check of the stub alone.
    out, err, status = mypy_api.run(
        ["--config-file", "", "--strict", "--cache-dir", cache, "-c", source]
    )
    return out + err, status


def test_typed_results_check_cleanly(tmp_path, monkeypatch):
    output, status = run_mypy(GOOD_USE, tmp_path, monkeypatch)
    assert status == 0, output


def test_misuse_is_caught(tmp_path, monkeypatch):
    output, status = run_mypy(BAD_USE, tmp_path, monkeypatch)
    assert status == 1
    errors = [line for line in output.splitlines() if ": error:" in line]
    flagged = sorted({int(line.split(":")[1]) for line in errors})
    assert flagged == [5, 6, 7, 8, 9, 10], output
