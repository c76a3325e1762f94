import os
import subprocess
import sys
import sysconfig
import textwrap
import venv
from importlib import metadata
from pathlib import Path

import pytest

import _core

mypy_api = pytest.importorskip("mypy.api")

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src"
STUB_SOURCE = SOURCE / "python" / "_core.pyi"
SCREEN_STUB_SOURCE = SOURCE / "trade_anonymity" / "_screen.pyi"
# The stubs in the source tree, so that a build that runs the modules from its build folder
# (without the installed stubs beside them) checks them too.
STUB_PATH = os.pathsep.join([str(STUB_SOURCE.parent), str(SOURCE)])


def mypy_env(tmp_path):
    cache = str(tmp_path / "cache")
    return dict(os.environ, MYPYPATH=STUB_PATH, MYPY_CACHE_DIR=cache)


def test_stub_package_is_installed_beside_the_module():
    folder = Path(_core.__file__).resolve().parent
    site = Path(metadata.distribution("trade-anonymity").locate_file("")).resolve()
    if folder != site:
        pytest.skip("module runs from a build folder, not from the installed distribution")
    installed = folder / "_core-stubs" / "__init__.pyi"
    assert installed.read_text(encoding="utf-8") == STUB_SOURCE.read_text(encoding="utf-8")
    assert not (folder / "_core.pyi").exists()
    assert (folder / "trade_anonymity" / "py.typed").exists()


def test_screen_stub_is_installed_beside_the_module():
    screen = pytest.importorskip("trade_anonymity._screen")
    installed = Path(screen.__file__).with_name("_screen.pyi")
    if not installed.exists():
        pytest.skip("module runs from a build folder without its stub")
    assert installed.read_text(encoding="utf-8") == SCREEN_STUB_SOURCE.read_text(encoding="utf-8")


@pytest.mark.parametrize("module", ["_core", "trade_anonymity._screen"])
def test_stubtest_finds_no_difference_from_the_module(tmp_path, module):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module],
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
    monkeypatch.setenv("MYPYPATH", STUB_PATH)
    cache = str(tmp_path / "cache")
    # No configuration file: the project's own settings name files to check.
    out, err, status = mypy_api.run(
        ["--strict", "--config-file", "", "--cache-dir", cache, "-c", source]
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


SCREEN_GOOD_USE = """
from trade_anonymity import PopulationIndex, Screener

index = PopulationIndex({"asset_class": "equity"} for _ in range(3))
index.add([{"sector": "financial"}])
index.merge(PopulationIndex.from_bytes(index.to_bytes()))
size: int = len(index) + index.skipped + index.group_count
screener = Screener(index, k_threshold=10)
k: int = screener.assess({"asset_class": "equity"})["k_anonymity_score"]
levels: list[str] = [r["overall_risk_level"] for r in screener.assess_many([{}, {}])]
same: PopulationIndex | None = screener.index
"""

SCREEN_BAD_USE = """
from trade_anonymity import PopulationIndex, Screener

index = PopulationIndex()
index.merge([])
Screener(index, 10)
Screener().assess({})["recommendations"]
name: str = len(index)
"""


def test_screen_typed_use_checks_cleanly(tmp_path, monkeypatch):
    output, status = run_mypy(SCREEN_GOOD_USE, tmp_path, monkeypatch)
    assert status == 0, output


def test_screen_misuse_is_caught(tmp_path, monkeypatch):
    output, status = run_mypy(SCREEN_BAD_USE, tmp_path, monkeypatch)
    assert status == 1
    errors = [line for line in output.splitlines() if ": error:" in line]
    flagged = sorted({int(line.split(":")[1]) for line in errors})
    assert flagged == [5, 6, 7, 8], output


USER_SCRIPT = """
import _core
from trade_anonymity.cli import main

engine = _core.RiskEngineCore(k_threshold=10)
report = engine.assess_risk({"asset_class": "equity"})
sendable: bool = report["can_send_to_llm"]
status: int = main(["--version"])
wrong_k: str = report["k_anonymity_score"]
wrong_status: str = main(["--version"])
"""


def test_a_users_script_type_checks_after_pip_install(tmp_path):
    """pip install of this tree into a fresh venv, then mypy --strict as a user runs it."""
    python_version = sysconfig.get_python_version()
    wheels = tmp_path / "wheels"
    build = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--quiet",
            "--no-deps",
            "--no-build-isolation",
            "--wheel-dir",
            str(wheels),
            f"-Cbuild-dir={ROOT / 'build' / f'user-wheel-{python_version}'}",
            str(ROOT),
        ],
        capture_output=True,
        text=True,
        check=False,
        timeout=900,
    )
    assert build.returncode == 0, build.stdout + build.stderr
    (wheel,) = wheels.glob("*.whl")
    fresh = tmp_path / "fresh"
    venv.create(fresh, with_pip=False)
    fresh_python = fresh / "bin" / "python"
    install = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "--python",
            str(fresh_python),
            "install",
            "--quiet",
            "--no-deps",
            "--no-index",
            str(wheel),
        ],
        capture_output=True,
        text=True,
        check=False,
        timeout=300,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent(USER_SCRIPT), encoding="utf-8")
    env = {key: value for key, value in os.environ.items() if not key.startswith("MYPY")}
    env["MYPY_CACHE_DIR"] = str(tmp_path / "cache")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--python-executable",
            str(fresh_python),
            "--no-error-summary",
            str(script),
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        check=False,
        timeout=300,
    )
    errors = result.stdout.splitlines()
    # Exactly the two wrong assignments: the module and the package are both typed.
    assert [line.split(":")[1] for line in errors] == ["9", "10"], result.stdout + result.stderr
    assert all("Incompatible types in assignment" in line for line in errors), result.stdout
