"""The trade-anonymity command, run as a user runs it: real files, real processes, real signals."""

import csv
import errno
import gc
import hashlib
import json
import os
import random
import re
import runpy
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import _core
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from trade_anonymity import PopulationIndex
from trade_anonymity._screen import enrichment_table
from trade_anonymity.cli import assess, main
from trade_anonymity.screening import job, status
from trade_anonymity.screening import population as cli_population
from trade_anonymity.screening.messages import Messages
from trade_anonymity.screening.summary import RISK_LEVELS, Summary
from trade_fields import FIELDS, integer_tiers
from trade_fields import HIGH_TRADE as HIGH
from trade_fields import LOW_TRADE as LOW

# Only the reconstruction test fails.
MEDIUM: dict[str, object] = {}
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def strip_time(assessment):
    return {key: value for key, value in assessment.items() if key != "assessed_at"}


def write_jsonl(path, values):
    path.write_text("".join(json.dumps(value) + "\n" for value in values), encoding="utf-8")
    return path


def read_jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


def run_cli(*args, stdin=b"", cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "trade_anonymity", *map(str, args)],
        input=stdin,
        capture_output=True,
        check=False,
        timeout=120,
        cwd=cwd,
    )


def start_cli(*args, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-m", "trade_anonymity", *map(str, args)],
        stderr=subprocess.PIPE,
        **kwargs,
    )


def jsonl_bytes(*values):
    return "".join(json.dumps(value) + "\n" for value in values).encode()


# assess: result records --------------------------------------------------------------------------


def test_results_carry_line_id_and_the_engines_assessment(tmp_path, capsys, engine):
    trades = [dict(LOW, id="T-1"), MEDIUM, dict(HIGH, id=17)]
    path = tmp_path / "trades.jsonl"
    # A blank line is no trade, but line numbers stay those of the file.
    path.write_text(
        json.dumps(trades[0]) + "\n\n" + json.dumps(trades[1]) + "\r\n" + json.dumps(trades[2]),
        encoding="utf-8",
    )
    assert main(["assess", str(path)]) == status.BLOCKED
    records = read_jsonl(capsys.readouterr().out)
    assert [list(record) for record in records] == [
        ["line", "id", "assessment"],
        ["line", "assessment"],
        ["line", "id", "assessment"],
    ]
    assert [record["line"] for record in records] == [1, 3, 4]
    assert [record.get("id") for record in records] == ["T-1", None, 17]
    for record, trade in zip(records, trades, strict=True):
        assert strip_time(record["assessment"]) == strip_time(engine.assess_risk(trade))
        assert list(record["assessment"]) == list(engine.assess_risk(trade))


def test_stdin_to_an_output_file(tmp_path, engine):
    out = tmp_path / "out.jsonl"
    result = run_cli("assess", "-", "--output", out, stdin=jsonl_bytes(dict(LOW, id="s1"), LOW))
    assert result.returncode == status.SENDABLE, result.stderr
    assert result.stdout == b""
    records = read_jsonl(out.read_text(encoding="utf-8"))
    assert [record["line"] for record in records] == [1, 2]
    assert records[0]["id"] == "s1"
    assert strip_time(records[1]["assessment"]) == strip_time(engine.assess_risk(LOW))
    assert b"<stdin>: 2 trades, 2 may be sent, 0 blocked" in result.stderr


def test_unreadable_records_are_reported_recorded_and_blocked(tmp_path, capsys):
    path = tmp_path / "trades.jsonl"
    lines = [
        json.dumps(dict(LOW, id="ok-1")).encode(),
        b'{"id": "cut", "asset_class": "equity"',
        b'["equity", "financial"]',
        b"42",
        b'{"id": "bad-bytes", "sector": "\xff"}',
        json.dumps(dict(LOW, id="ok-2")).encode(),
    ]
    path.write_bytes(b"\n".join(lines) + b"\n")
    assert main(["assess", str(path)]) == status.BLOCKED
    captured = capsys.readouterr()
    records = read_jsonl(captured.out)
    assert [record["line"] for record in records] == list(range(1, 7))
    assert records[0]["assessment"]["can_send_to_llm"] is True
    assert records[5]["assessment"]["can_send_to_llm"] is True
    for record in records[1:5]:
        assert list(record) == ["line", "error"] and record["error"]
        assert f"{path}:{record['line']}: {record['error']}" in captured.err
    assert f"{path}: 6 trades, 2 may be sent, 4 blocked" in captured.err
    assert "unreadable 4" in captured.err


# assess: exit statuses ---------------------------------------------------------------------------

GOOD = jsonl_bytes(LOW, LOW)
POPULATION = jsonl_bytes(*[dict(LOW, client_profile_class=f"c{i}") for i in range(6)])


@pytest.mark.parametrize(
    ("trades", "population", "options", "expected", "message"),
    [
        (GOOD, None, [], status.SENDABLE, None),
        (jsonl_bytes(LOW, MEDIUM), None, [], status.BLOCKED, None),
        (GOOD + b"{oops\n", None, [], status.BLOCKED, None),
        (b"", None, [], status.UNUSABLE, "no trades in the input"),
        (b"\n\n", None, [], status.UNUSABLE, "no trades in the input"),
        (b"", None, ["--allow-empty"], status.SENDABLE, None),
        # A CSV file read as JSON Lines: not one trade in it.
        (
            b"asset_class,sector\nequity,financial\n",
            None,
            ["--input-format", "jsonl"],
            status.UNUSABLE,
            "no usable record: all 2 are unreadable",
        ),
        (GOOD, POPULATION, [], status.BLOCKED, "6 entries in 1 groups"),
        (GOOD, b"", [], status.UNUSABLE, "the population is empty"),
        (
            GOOD,
            b"asset_class,sector\nequity,financial\n",
            [],
            status.UNUSABLE,
            "no usable population entry (2 skipped)",
        ),
        (GOOD, "-", [], status.UNUSABLE, "standard input (-) is named twice"),
    ],
    ids=[
        "sendable",
        "blocked",
        "one-unreadable",
        "empty",
        "blank-lines",
        "allow-empty",
        "binary",
        "population",
        "empty-population",
        "unusable-population",
        "stdin-twice",
    ],
)
def test_exit_status(tmp_path, trades, population, options, expected, message):
    args = ["assess", "-", *options]
    if population == "-":
        args += ["--population", "-"]
    elif population is not None:
        (tmp_path / "population.jsonl").write_bytes(population)
        args += ["--population", tmp_path / "population.jsonl"]
    result = run_cli(*args, stdin=trades)
    err = result.stderr.decode()
    assert result.returncode == expected, err
    assert "Traceback" not in err
    if message is not None:
        assert message in err


@pytest.mark.parametrize("which", ["trades", "population", "trades-is-directory", "output"])
def test_unusable_files_give_one_line_and_status_2(tmp_path, which):
    trades = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    population = write_jsonl(tmp_path / "population.jsonl", [LOW])
    args = ["assess", str(trades), "--population", str(population)]
    missing = str(tmp_path / "missing.jsonl")
    if which == "trades":
        args[1] = missing
    elif which == "population":
        args[3] = missing
    elif which == "trades-is-directory":
        args[1] = str(tmp_path)
    else:
        args += ["--output", str(tmp_path / "no-such-dir" / "out.jsonl")]
    result = run_cli(*args)
    assert result.returncode == status.UNUSABLE
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("trade-anonymity: error: ")


def test_repeated_record_lines_are_capped_with_the_total(tmp_path):
    path = tmp_path / "trades.jsonl"
    path.write_text("{oops\n" * 25 + json.dumps(LOW) + "\n", encoding="utf-8")
    result = run_cli("assess", path, "--output", tmp_path / "out.jsonl")
    assert result.returncode == status.BLOCKED
    err = result.stderr.decode().splitlines()
    record_lines = [line for line in err if re.match(rf"{re.escape(str(path))}:\d+: ", line)]
    assert [line.split(":")[1] for line in record_lines] == [str(n) for n in range(1, 11)]
    assert f"{path}: … and 15 more" in err
    assert f"{path}: 26 trades, 1 may be sent, 25 blocked" in err
    assert any(line.endswith("unreadable 25") for line in err)


# assess: a closed output and signals -------------------------------------------------------------

MANY = jsonl_bytes(*[dict(LOW, id=n) for n in range(5000)])


def test_broken_pipe_has_its_own_status_and_no_traceback(tmp_path):
    path = tmp_path / "trades.jsonl"
    path.write_bytes(MANY)
    process = start_cli("assess", path, stdout=subprocess.PIPE)
    assert json.loads(process.stdout.readline())["id"] == 0
    process.stdout.close()  # the reader goes away, as `| head -1` does
    err = process.stderr.read().decode()
    process.stderr.close()
    assert process.wait(timeout=60) == status.BROKEN_PIPE == 141
    assert "Traceback" not in err
    assert "standard output was closed (broken pipe)" in err


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


@pytest.mark.parametrize(
    ("signum", "expected", "what"),
    [
        (signal.SIGINT, 130, "interrupted (SIGINT)"),
        (signal.SIGTERM, 143, "terminated (SIGTERM)"),
    ],
)
def test_signal_ends_the_run_with_a_partial_summary_and_no_output(tmp_path, signum, expected, what):
    out = tmp_path / "out.jsonl"
    summary_json = tmp_path / "summary.json"
    process = start_cli(
        "assess", "-", "--output", out, "--summary-json", summary_json, stdin=subprocess.PIPE
    )
    # The trades arrive and the input stays open: the run is under way, waiting for more.
    process.stdin.write(MANY[: MANY.index(b"\n", 200_000) + 1])
    process.stdin.flush()
    wait_for(lambda: any(tmp_path.glob(".out.jsonl.*")))
    time.sleep(0.3)
    process.send_signal(signum)
    err = process.stderr.read().decode()
    assert process.wait(timeout=60) == expected
    process.stdin.close()
    process.stderr.close()
    lines = err.splitlines()
    assert "Traceback" not in err
    assert len([line for line in lines if line.startswith("trade-anonymity:")]) == 1, err
    (stop,) = [line for line in lines if line.startswith("trade-anonymity:")]
    assert stop.startswith(f"trade-anonymity: {what} after ")
    assert stop.endswith(" trades; no output file was written")
    # A cut run leaves no file that looks whole, nor its temporary file.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["summary.json"]
    record = json.loads(summary_json.read_text(encoding="utf-8"))
    assert record["status"] == "interrupted"
    assert record["exit_status"] == expected
    assert record["inputs"]["trades"]["sha256"] is None
    trades = record["counts"]["trades"]
    assert 0 < trades <= 5000
    assert f"<stdin>: {trades:,} trades, {trades:,} may be sent, 0 blocked" in lines


# assess --strict: fields the engine could not read -----------------------------------------------

# Values the engine does not read as the field, whatever a person meant by them.
UNREADABLE = [
    ("liquidity_tier", "1", "a string"),
    ("liquidity_tier", 1.5, "a float that is no 32-bit integer"),
    ("volatility_tier", 2**31, "an integer out of the 32-bit range"),
    ("trade_size_bucket", -(2**31) - 1, "an integer out of the 32-bit range"),
    ("trade_size_bucket", [1], "a list"),
    ("sector", 5, "an integer"),
    ("region", True, "a boolean"),
    ("asset_class", {"x": 1}, "an object"),
    ("client_profile_class", "C1\ud800", "a string with a lone surrogate"),
]
# Read as the field: not a problem, though maybe not what was meant.
READABLE = [
    ("liquidity_tier", True),
    ("volatility_tier", -(2**31)),
    ("trade_size_bucket", 2**31 - 1),
    ("sector", ""),
    ("jurisdiction_class", "é|\u2028"),
]


def engine_reads(trade, name):
    """The engine's own answer: a field it reads is part of the trade's fingerprint."""
    engine = _core.RiskEngineCore()
    without = {key: value for key, value in trade.items() if key != name}
    return engine.assess_risk(trade)["uuid"] != engine.assess_risk(without)["uuid"]


def strict_run(tmp_path, capsys, trades, *options):
    # Written with the standard library's own JSON: a lone surrogate survives as an escape.
    path = write_jsonl(tmp_path / "trades.jsonl", trades)
    code = main(["assess", str(path), "--strict", *options])
    return code, read_jsonl(capsys.readouterr().out)


@pytest.mark.parametrize(("name", "value", "found"), UNREADABLE)
def test_strict_blocks_a_field_present_but_unreadable(tmp_path, capsys, name, value, found):
    trade = dict(LOW, **{name: value})
    assert not engine_reads(trade, name)
    code, (record,) = strict_run(tmp_path, capsys, [trade])
    assert code == status.BLOCKED
    reason = f"Unreadable field {name} ({found})"
    assert record["input_problems"] == [reason]
    assessment = record["assessment"]
    assert assessment["can_send_to_llm"] is False
    assert assessment["blocking_reasons"][-1] == reason


@pytest.mark.parametrize(("name", "value"), READABLE)
def test_strict_passes_what_the_engine_reads(tmp_path, capsys, name, value):
    trade = dict(LOW, **{name: value})
    assert engine_reads(trade, name)
    code, (record,) = strict_run(tmp_path, capsys, [trade])
    assert record["input_problems"] == []
    assert record["assessment"]["can_send_to_llm"] is (code == status.SENDABLE)


@pytest.mark.parametrize(
    ("key", "field"),
    [
        ("Sector", "sector"),
        ("LIQUIDITY_TIER", "liquidity_tier"),
        ("trade-size-bucket", "trade_size_bucket"),
        ("sector_id", None),
        ("regio", "region"),
        ("regions", "region"),
        ("client profile_class", "client_profile_class"),
        ("Settlement-Categry", "settlement_category"),
        ("secotr", "sector"),  # two neighbours swapped
        ("Reigon", "region"),
        ("client_profile", "client_profile_class"),  # cut short
        ("trade_", "trade_size_bucket"),
        ("Liquidity", "liquidity_tier"),
        ("asset", None),  # too short a cut to be taken for the name
        ("sector_tier", None),
        ("rotces", None),
        ("id", None),
        ("sectors_note", None),
        ("notes", None),
    ],
)
def test_strict_blocks_a_near_miss_of_a_field_name(tmp_path, capsys, key, field):
    code, (record,) = strict_run(tmp_path, capsys, [dict(LOW, **{key: 3})])
    if field is None:
        assert code == status.SENDABLE and record["input_problems"] == []
        return
    assert code == status.BLOCKED
    reason = f'Near miss of field {field} (key "{key}")'
    assert record["input_problems"] == [reason]
    assert record["assessment"]["blocking_reasons"] == [reason]


def test_without_strict_unreadable_fields_are_counted_not_blocked(tmp_path):
    # A fraction is no tier.
    trades = [dict(LOW, liquidity_tier=1.5), dict(LOW, liquidity_tier=None), dict(LOW)]
    path = write_jsonl(tmp_path / "trades.jsonl", trades)
    summary_json = tmp_path / "summary.json"
    lenient = run_cli("assess", path, "--summary-json", summary_json)
    assert lenient.returncode == status.SENDABLE
    assert all("input_problems" not in r for r in read_jsonl(lenient.stdout.decode()))
    fields = json.loads(summary_json.read_text(encoding="utf-8"))["fields"]
    assert fields["liquidity_tier"] == {"absent": 1, "unreadable": 1}
    assert fields["volatility_tier"] == {"absent": 3, "unreadable": 0}
    assert "  trades with a field present but unreadable (read as absent):" in (
        lenient.stderr.decode().splitlines()
    )
    strict = run_cli("assess", path, "--strict", "--summary-json", summary_json)
    assert strict.returncode == status.BLOCKED
    strict_record = json.loads(summary_json.read_text(encoding="utf-8"))
    assert strict_record["fields"] == fields
    assert strict_record["counts"]["blocked"] == 1
    assert strict_record["top_reasons"] == [
        {"reason": "Unreadable field liquidity_tier", "count": 1}
    ]


# assess: thresholds ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "trade", "expected", "reasons"),
    [
        (["--k-threshold", "101"], LOW, 1, ["k-anonymity score (100) below threshold (101)"]),
        (
            ["--l-threshold", "3.5", "--reconstruction-threshold", "0.5"],
            LOW,
            1,
            ["l-diversity score (3.00) below threshold (3.5)"],
        ),
        (
            ["--reconstruction-threshold", "0.1"],
            LOW,
            1,
            ["Reconstruction risk (0.123) above threshold (0.1)"],
        ),
        (["--reconstruction-threshold", "0.9"], MEDIUM, 0, []),
    ],
)
def test_threshold_options_reach_the_engine(tmp_path, capsys, options, trade, expected, reasons):
    path = write_jsonl(tmp_path / "trades.jsonl", [trade])
    assert main(["assess", str(path), *options]) == expected
    (record,) = read_jsonl(capsys.readouterr().out)
    assert record["assessment"]["blocking_reasons"] == reasons


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--k-threshold", "5.0"], "not an integer: '5.0'"),
        (["--k-threshold", "2147483648"], "outside the 32-bit integer range"),
        (["--k-threshold", "0"], "must be at least 1: 0"),
        (["--k-threshold", "-3"], "must be at least 1: -3"),
        (["--l-threshold", "three"], "not a number: 'three'"),
        (["--l-threshold", "nan"], "not a number: 'nan'"),
        (["--l-threshold", "-0.5"], "must not be negative: -0.5"),
        (["--reconstruction-threshold", "inf"], "must be finite: inf"),
        (["--reconstruction-threshold=-inf"], "must be finite: -inf"),
    ],
)
def test_thresholds_a_person_cannot_mean_are_refused(tmp_path, capsys, options, message):
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    assert main(["assess", str(path), *options]) == status.UNUSABLE
    captured = capsys.readouterr()
    assert captured.out == ""
    assert f"error: argument {options[0].split('=')[0]}: {message}" in captured.err


@pytest.mark.parametrize(
    ("options", "warning"),
    [
        (["--k-threshold", "1"], "--k-threshold 1 disables the k-anonymity test"),
        (["--l-threshold", "0"], "--l-threshold 0 disables the l-diversity test"),
        (
            ["--reconstruction-threshold", "5"],
            "--reconstruction-threshold 5 disables the reconstruction test",
        ),
        (
            ["--reconstruction-threshold", "1"],
            "--reconstruction-threshold 1 disables the reconstruction test",
        ),
    ],
)
def test_a_threshold_that_disables_a_test_is_warned_about(tmp_path, capsys, options, warning):
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    main(["assess", str(path), "--quiet", *options])
    assert capsys.readouterr().err == f"trade-anonymity: warning: {warning}\n"


# assess: the audit record ------------------------------------------------------------------------


def test_summary_json_is_the_runs_audit_record(tmp_path):
    trades = write_jsonl(tmp_path / "trades.jsonl", [LOW, MEDIUM, HIGH, dict(LOW, sector=7)])
    with trades.open("a", encoding="utf-8") as handle:
        handle.write("{oops\n")
    population = tmp_path / "population.jsonl"
    population.write_bytes(POPULATION + b"not json\n")
    summary_json = tmp_path / "summary.json"
    result = run_cli(
        "assess",
        trades,
        "--population",
        population,
        "--k-threshold",
        "3",
        "--l-threshold",
        "0.5",
        "--output",
        tmp_path / "out.jsonl",
        "--summary-json",
        summary_json,
    )
    assert result.returncode == status.BLOCKED
    record = json.loads(summary_json.read_text(encoding="utf-8"))
    assert list(record) == [
        "tool",
        "tool_version",
        "engine_version",
        "assessment_version",
        "started_at",
        "finished_at",
        "status",
        "exit_status",
        "inputs",
        "thresholds",
        "settings",
        "counts",
        "top_reasons",
        "fields",
    ]
    assert record["tool"] == "trade-anonymity"
    assert record["tool_version"] == record["engine_version"] == _core.__version__
    assert record["assessment_version"] == "1.0"
    started = datetime.fromisoformat(record["started_at"])
    assert started.utcoffset().total_seconds() == 0
    assert started <= datetime.fromisoformat(record["finished_at"])
    assert (record["status"], record["exit_status"]) == ("complete", status.BLOCKED)
    assert record["inputs"] == {
        "trades": {
            "name": str(trades),
            "sha256": hashlib.sha256(trades.read_bytes()).hexdigest(),
            "format": "jsonl",
        },
        "population": {
            "name": str(population),
            "sha256": hashlib.sha256(population.read_bytes()).hexdigest(),
            "entries": 6,
            "groups": 1,
            "skipped": 1,
            # Per field, as the trades' are counted: three fields absent in every entry.
            "fields": {
                name: {
                    "absent": 0 if name in LOW or name == "client_profile_class" else 6,
                    "unreadable": 0,
                }
                for name in FIELDS
            },
        },
        "index": None,
    }
    assert record["thresholds"] == {
        "k_threshold": 3,
        "l_threshold": 0.5,
        "reconstruction_threshold": 0.15,
    }
    results = read_jsonl((tmp_path / "out.jsonl").read_text(encoding="utf-8"))
    assessments = [r["assessment"] for r in results if "assessment" in r]
    levels = [a["overall_risk_level"] for a in assessments]
    assert record["counts"] == {
        "trades": 5,
        "sendable": sum(a["can_send_to_llm"] for a in assessments),
        "blocked": 5 - sum(a["can_send_to_llm"] for a in assessments),
        "unreadable": 1,
        "levels": {level: levels.count(level) for level in RISK_LEVELS},
    }
    reasons = [r["reason"] for r in record["top_reasons"]]
    counts = [r["count"] for r in record["top_reasons"]]
    assert "unreadable trade" in reasons and counts == sorted(counts, reverse=True)
    assert all("(" not in reason for reason in reasons)
    assert list(record["fields"]) == list(FIELDS)
    assert record["fields"]["sector"] == {"absent": 1, "unreadable": 1}
    assert record["fields"]["settlement_category"] == {"absent": 4, "unreadable": 0}


def test_audit_record_of_a_run_that_could_not_finish(tmp_path):
    summary_json = tmp_path / "summary.json"
    missing = tmp_path / "missing.jsonl"
    result = run_cli(
        "assess", "-", "--population", missing, "--summary-json", summary_json, stdin=GOOD
    )
    assert result.returncode == status.UNUSABLE
    record = json.loads(summary_json.read_text(encoding="utf-8"))
    assert (record["status"], record["exit_status"]) == ("interrupted", status.UNUSABLE)
    assert record["inputs"]["trades"] == {"name": "<stdin>", "sha256": None, "format": None}
    assert record["counts"]["trades"] == 0


# assess: everyday options ------------------------------------------------------------------------


def test_quiet_prints_nothing_but_the_results(tmp_path):
    path = tmp_path / "trades.jsonl"
    path.write_bytes(jsonl_bytes(LOW, HIGH) + b"{oops\n")
    result = run_cli("assess", path, "--quiet")
    assert result.returncode == status.BLOCKED
    assert result.stderr == b""
    assert len(read_jsonl(result.stdout.decode())) == 3


def test_id_field_names_the_key_copied_as_id(tmp_path, capsys):
    path = write_jsonl(
        tmp_path / "trades.jsonl", [dict(LOW, trade_ref="R-1", id="other"), dict(LOW)]
    )
    assert main(["assess", str(path), "--id-field", "trade_ref"]) == status.SENDABLE
    records = read_jsonl(capsys.readouterr().out)
    assert [record.get("id") for record in records] == ["R-1", None]


def test_csv_output_is_flat_one_column_per_score(tmp_path, engine):
    path = write_jsonl(
        tmp_path / "trades.jsonl", [dict(HIGH, id="h"), dict(LOW, Sector=1, region=2)]
    )
    out = tmp_path / "out.csv"
    result = run_cli("assess", path, "--output", out, "--strict")
    assert result.returncode == status.BLOCKED
    with out.open(encoding="utf-8", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == ["line", "id", *engine.assess_risk({}), "error", "input_problems"]
    expected = engine.assess_risk(HIGH)
    assert rows[0]["id"] == "h" and rows[0]["uuid"] == expected["uuid"]
    assert rows[0]["k_anonymity_score"] == str(expected["k_anonymity_score"])
    assert rows[0]["blocking_reasons"] == "; ".join(expected["blocking_reasons"])
    assert [row["can_send_to_llm"] for row in rows] == ["false", "false"]
    problems = 'Unreadable field region (an integer); Near miss of field sector (key "Sector")'
    assert [row["input_problems"] for row in rows] == ["", problems]
    # The same with the format named instead of taken from the file's name.
    named = run_cli("assess", path, "--output-format", "csv")
    assert named.stdout.decode().splitlines()[0] == ",".join(rows[0])


@pytest.mark.parametrize(
    ("content", "options", "key", "positions"),
    [
        (b"[" + json.dumps(LOW).encode() + b", 7, {}]", [], "index", [0, 1, 2]),
        (
            b"sector,liquidity_tier\nfinancial,1\n\nextractive,5\n",
            ["--input-format", "csv"],
            "line",
            [2, 4],
        ),
    ],
    ids=["json-array", "csv"],
)
def test_input_formats_give_each_record_its_position(tmp_path, content, options, key, positions):
    path = tmp_path / "trades.data"
    path.write_bytes(content)
    result = run_cli("assess", path, *options)
    records = read_jsonl(result.stdout.decode())
    assert [record[key] for record in records] == positions


@pytest.mark.parametrize("progress", [True, False])
def test_progress_bar_on_a_terminal_only_and_never_on_stdout(
    tmp_path, capsys, monkeypatch, progress
):
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW] * 3)
    monkeypatch.setattr(cli_population, "PROGRESS_DELAY", 0)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    options = [] if progress else ["--no-progress"]
    assert main(["assess", str(path), *options]) == status.SENDABLE
    captured = capsys.readouterr()
    assert len(read_jsonl(captured.out)) == 3
    assert ("assessing: " in captured.err) is progress


def test_summary_columns_stay_aligned_past_six_digits():
    summary = Summary(trades=12_345_678, sendable=3)
    summary.reasons.update({"Reconstruction risk above threshold": 12_345_675, "x": 7})
    lines = summary.lines("t.jsonl")
    assert lines[0] == "t.jsonl: 12,345,678 trades, 3 may be sent, 12,345,675 blocked"
    assert lines[3:5] == [
        "    12,345,675  Reconstruction risk above threshold",
        "             7  x",
    ]


def test_summary_lines(tmp_path, capsys):
    path = tmp_path / "trades.jsonl"
    lines = [json.dumps(t) for t in (LOW, MEDIUM, MEDIUM, HIGH, LOW)] + ["{oops"]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    assert main(["assess", str(path)]) == status.BLOCKED
    err = capsys.readouterr().err.splitlines()
    assert err[0].startswith(f"{path}:6: invalid JSON")
    assert err[1:] == [
        f"{path}: 6 trades, 2 may be sent, 4 blocked",
        "  by risk level: low 2, medium 2, high 1, critical 0, unreadable 1",
        "  most frequent blocking reasons:",
        "        3  Reconstruction risk above threshold",
        "        1  k-anonymity score below threshold",
        "        1  High rarity index - trade profile is unusually specific",
        "        1  unreadable trade",
        "  trades with a field absent:",
        "        2  asset_class",
        "        2  sector",
        "        2  region",
        "        2  liquidity_tier",
        "        5  volatility_tier",
        "        2  trade_size_bucket",
        "        5  client_profile_class",
        "        5  jurisdiction_class",
        "        5  settlement_category",
        "  no reference population: k-anonymity and l-diversity are estimated",
    ]


# assess: a fault inside the engine blocks that trade only ----------------------------------------

PanicException = type("PanicException", (BaseException,), {"__module__": "_core"})


@pytest.mark.parametrize("fault", [PanicException("Python API call failed"), MemoryError()])
def test_an_engine_fault_is_an_error_record_and_the_run_goes_on(
    tmp_path, capsys, monkeypatch, fault
):
    made = job.make_assess

    def failing_on_high(args, index):
        real = made(args, index)

        def assess_one(trade):
            if trade.get("id") == "high":
                raise fault
            return real(trade)

        return assess_one

    monkeypatch.setattr(job, "make_assess", failing_on_high)
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW, dict(HIGH, id="high"), LOW])
    assert main(["assess", str(path)]) == status.BLOCKED
    captured = capsys.readouterr()
    records = read_jsonl(captured.out)
    name = type(fault).__name__
    assert records[1] == {"line": 2, "id": "high", "error": f"assessment failed: {name}: {fault}"}
    assert [r["assessment"]["can_send_to_llm"] for r in (records[0], records[2])] == [True, True]
    assert f"{path}: 3 trades, 2 may be sent, 1 blocked" in captured.err


# A fault outside any one trade's assessment: a bug of the tool, or of the engine (which a
# handler for Exception does not take).
@pytest.mark.parametrize(
    "fault", [RuntimeError("a bug"), PanicException("SHA-256 digest failed")], ids=["bug", "engine"]
)
def test_a_fault_of_the_tool_itself_has_its_own_status(tmp_path, capsys, monkeypatch, fault):
    def broken(args, index):
        raise fault

    monkeypatch.setattr(job, "make_assess", broken)
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    summary_json = tmp_path / "summary.json"
    code = main(["assess", str(path), "--summary-json", str(summary_json)])
    assert code == status.INTERNAL == 3
    err = capsys.readouterr().err
    assert "trade-anonymity: internal error" in err and f"{type(fault).__name__}: {fault}" in err
    record = json.loads(summary_json.read_text(encoding="utf-8"))
    assert (record["status"], record["exit_status"]) == ("interrupted", status.INTERNAL)


def test_a_signal_inside_the_engine_is_not_taken_for_a_trade_fault(tmp_path, capsys, monkeypatch):
    def interrupted(args, index):
        def assess_one(trade):
            raise KeyboardInterrupt

        return assess_one

    monkeypatch.setattr(job, "make_assess", interrupted)
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    assert main(["assess", str(path), "-o", str(tmp_path / "out.jsonl")]) == status.INTERRUPTED
    assert not (tmp_path / "out.jsonl").exists()
    assert "interrupted (SIGINT) after 0 trades" in capsys.readouterr().err


# assess: an output that cannot be written ------------------------------------------------------

NO_SPACE = os.strerror(errno.ENOSPC)
OUTPUTS = {"-o": "results.jsonl", "--summary-json": "summary.json", "--report": "report.html"}


def full_disk(monkeypatch, tmp_path, how, name):
    """``tmp_path / name`` as an output on a full disk: a link to /dev/full, whose every write
    fails, or a file whose bytes fail to reach the disk when it is synced."""
    path = tmp_path / name
    if how == "device":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        path.symlink_to("/dev/full")
        return path
    fsync = os.fsync

    def failing(fd):
        if os.readlink(f"/proc/self/fd/{fd}").startswith(str(tmp_path / f".{name}.")):
            raise OSError(errno.ENOSPC, NO_SPACE)
        fsync(fd)

    monkeypatch.setattr(os, "fsync", failing)
    return path


@pytest.mark.parametrize("how", ["device", "sync"])
@pytest.mark.parametrize("failing", list(OUTPUTS))
def test_an_output_that_cannot_be_written_leaves_no_output_but_the_record(
    tmp_path, capsys, monkeypatch, how, failing
):
    pytest.importorskip("matplotlib")
    pytest.importorskip("jinja2")
    trades = write_jsonl(tmp_path / "trades.jsonl", [LOW, HIGH])
    full = full_disk(monkeypatch, tmp_path, how, OUTPUTS[failing])
    args = ["assess", str(trades)]
    for option, name in OUTPUTS.items():
        args += [option, str(tmp_path / name)]
    assert main(args) == status.UNUSABLE
    err = capsys.readouterr().err
    stops = [line for line in err.splitlines() if line.startswith("trade-anonymity:")]
    assert stops == [f"trade-anonymity: error: {full}: cannot write: {NO_SPACE}"]
    # Results and report appear together with the record of the run, or not at all; the
    # record of a run that could not finish is written where it can be.
    left = sorted(p.name for p in tmp_path.iterdir() if not p.is_symlink())
    if failing == "--summary-json":
        assert left == ["trades.jsonl"]
    else:
        assert left == ["summary.json", "trades.jsonl"]
        record = json.loads((tmp_path / "summary.json").read_text(encoding="utf-8"))
        assert (record["status"], record["exit_status"]) == ("interrupted", status.UNUSABLE)


def test_a_full_standard_output_is_one_line_and_unusable(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    trades = tmp_path / "trades.jsonl"
    trades.write_bytes(MANY)
    with open("/dev/full", "wb") as full:
        result = subprocess.run(
            [sys.executable, "-m", "trade_anonymity", "assess", str(trades), "-q"],
            stdout=full,
            stderr=subprocess.PIPE,
            check=False,
            timeout=120,
        )
    assert result.returncode == status.UNUSABLE
    assert result.stderr.decode() == f"trade-anonymity: error: <stdout>: cannot write: {NO_SPACE}\n"


# assess --population -----------------------------------------------------------------------------


def test_population_file_bad_lines_are_skipped_and_counted(tmp_path, capsys, engine):
    entries = [dict(LOW, client_profile_class=f"c{i}") for i in range(6)]
    population = tmp_path / "population.jsonl"
    body = [json.dumps(entry) for entry in entries]
    body[2:2] = ["not json", "[1, 2]"]
    population.write_text("\n".join(body) + "\n", encoding="utf-8")
    trades = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    main(["assess", str(trades), "--population", str(population)])
    captured = capsys.readouterr()
    (record,) = read_jsonl(captured.out)
    assert strip_time(record["assessment"]) == strip_time(engine.assess_risk(LOW, entries))
    assert f"{population}:3: skipped population entry: invalid JSON" in captured.err
    assert f"{population}:4: skipped population entry: not a JSON object" in captured.err
    assert f"population: {population}, 6 entries in 1 groups, 2 skipped" in captured.err


# The population index gives the same scores as the whole population ------------------------------

TEXT_VALUES = {
    "asset_class": ["equity", "fixed_income", "microcap_equity", "eq|uity", "eq", "", None, 3],
    "sector": ["financial", "technology", "extractive", "uity|financial", "financial|", "\ud800"],
    "region": ["developed_market", "eu_regulated", "|developed_market", "offshore_jurisdiction"],
    "client_profile_class": ["C1_institutional", "c2_retail", "pension_fund", "", None],
    "jurisdiction_class": ["onshore", "offshore", "sanctioned_adjacent", "multi_jurisdiction"],
    "settlement_category": ["standard", "delayed", "non_standard"],
}
INT_VALUES = [1, 2, 3, 4, 5, True, 2.0, "2", 2**31, -1, None]


def random_trade(rng):
    trade = {}
    for name, values in TEXT_VALUES.items():
        if rng.random() < 0.9:
            trade[name] = rng.choice(values)
    for name in ("liquidity_tier", "volatility_tier", "trade_size_bucket"):
        if rng.random() < 0.9:
            # Mostly small tiers, so that groups and exact matches are shared.
            trade[name] = rng.choice(INT_VALUES[:3] if rng.random() < 0.7 else INT_VALUES)
    return trade


def test_population_index_and_saved_index_give_the_engines_full_population_scores(tmp_path, engine):
    rng = random.Random(8128)
    population = [random_trade(rng) for _ in range(400)]
    trades = [random_trade(rng) for _ in range(150)] + population[:50]
    # Records whose fields contain "|" share joined keys with records that split
    # differently; the index must group them as the engine does.
    population += [
        {"asset_class": "eq|uity", "sector": "financial", "region": "eu_regulated"},
        {"asset_class": "eq", "sector": "uity|financial", "region": "eu_regulated"},
    ] * 3
    trades.append({"asset_class": "eq", "sector": "uity|financial", "region": "eu_regulated"})
    population_path = write_jsonl(tmp_path / "population.jsonl", population)
    trades_path = write_jsonl(tmp_path / "trades.jsonl", trades)
    saved = tmp_path / "population.index"
    indexed = run_cli("index", population_path, "-o", saved)
    assert indexed.returncode == status.SENDABLE, indexed.stderr
    assert saved.read_bytes() == PopulationIndex(population).to_bytes()
    assert indexed.stderr.decode() == (
        f"{population_path}: 406 entries in 288 groups; {saved.stat().st_size:,} bytes to {saved}\n"
        "  entries with a field absent: asset_class 96, sector 46, region 52, liquidity_tier 49, "
        "volatility_tier 56, trade_size_bucket 59, client_profile_class 113, "
        "jurisdiction_class 52, settlement_category 43\n"
        "  entries with a field present but unreadable (read as absent): asset_class 35, "
        "sector 59, liquidity_tier 21, volatility_tier 21, trade_size_bucket 19\n"
    )
    outputs = {}
    for how in (["--population", population_path], ["--index", saved]):
        result = run_cli("assess", trades_path, *how)
        assert result.returncode == status.BLOCKED
        outputs[how[0]] = [strip_time(r["assessment"]) for r in read_jsonl(result.stdout.decode())]
    assert outputs["--population"] == outputs["--index"]
    # A tier of 2.0 reads as 2, as _core is given it.
    read = [integer_tiers(entry) for entry in population]
    expected = [strip_time(engine.assess_risk(integer_tiers(trade), read)) for trade in trades]
    assert outputs["--index"] == expected
    # The data exercise the interesting paths: shared groups, real k and the collision.
    ks = [assessment["k_anonymity_score"] for assessment in expected]
    assert max(ks) >= 5
    assert ks[-1] == 6


@pytest.mark.parametrize(
    ("index", "options", "message"),
    [
        (b"not an index", [], "not a population index: it looks like a population file"),
        (b"\x00\x01binary", [], "not a population index (data is not a population index)"),
        (PopulationIndex([{}]).to_bytes()[:-1], [], "this index is truncated; rebuild it"),
        (PopulationIndex().to_bytes(), [], "the population is empty"),
        (PopulationIndex([{}]).to_bytes(), ["--population", "-"], "name two populations"),
    ],
    ids=["text", "foreign", "truncated", "empty", "with-population"],
)
def test_unusable_index(tmp_path, index, options, message):
    saved = tmp_path / "saved.index"
    saved.write_bytes(index)
    result = run_cli("assess", "-", "--index", saved, *options, stdin=GOOD)
    assert result.returncode == status.UNUSABLE
    (line,) = result.stderr.decode().splitlines()
    assert line.startswith(f"trade-anonymity: error: ") and message in line


def test_audit_record_names_the_index_it_screened_against(tmp_path):
    saved = tmp_path / "saved.index"
    saved.write_bytes(PopulationIndex([LOW] * 6).to_bytes())
    summary_json = tmp_path / "summary.json"
    result = run_cli("assess", "-", "--index", saved, "--summary-json", summary_json, stdin=GOOD)
    assert result.returncode == status.BLOCKED, result.stderr
    inputs = json.loads(summary_json.read_text(encoding="utf-8"))["inputs"]
    assert inputs["population"] is None
    assert inputs["index"] == {
        "name": str(saved),
        "sha256": hashlib.sha256(saved.read_bytes()).hexdigest(),
        "entries": 6,
        "groups": 1,
    }


# The shipped examples ----------------------------------------------------------------------------


def test_example_population_is_what_its_script_writes(tmp_path):
    script = runpy.run_path(str(EXAMPLES / "make_population.py"))
    out = tmp_path / "population.jsonl"
    population = script["make_population"](script["DEFAULT_COUNT"], script["DEFAULT_SEED"])
    write_jsonl(out, population)
    assert out.read_bytes() == (EXAMPLES / "population.jsonl").read_bytes()


def test_example_trades_reach_every_level(capsys):
    status = main(
        [
            "assess",
            str(EXAMPLES / "trades.jsonl"),
            "--population",
            str(EXAMPLES / "population.jsonl"),
        ]
    )
    assert status == 1
    records = read_jsonl(capsys.readouterr().out)
    levels = {r["assessment"]["overall_risk_level"] for r in records if "assessment" in r}
    assert levels == set(RISK_LEVELS)
    assert sum("error" in r for r in records) == 3
    assert all("id" in r for r in records if "assessment" in r)


# enrich and prompt -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "expected", "output"),
    [
        (
            ["Technology", "US", "--sub-sector", "Software"],
            0,
            "safe\nSafe to include sub-sector: k=25 >= 5\n",
        ),
        (
            ["Financials", "US", "--sub-sector", "Conglomerate"],
            1,
            "not safe\nDo NOT include sub-sector: k=3 < 5\n",
        ),
        (["Technology", "US"], 0, "safe\nSafe to include sub-sector: k=60 >= 5\n"),
        (
            ["Technology", "US", "--k-minimum", "61"],
            1,
            "not safe\nDo NOT include sub-sector: k=60 < 61\n",
        ),
        (
            ["Materials", "APAC", "--sub-sector", "Mining", "--k-minimum", "-3"],
            0,
            "safe\nSafe to include sub-sector: k=6 >= -3\n",
        ),
        # A table entry of 5 is a count; a combination the table lacks only gets the default.
        (
            ["Technology", "EU", "--sub-sector", "Enterprise Software"],
            0,
            "safe\nSafe to include sub-sector: k=5 >= 5\n",
        ),
        (
            ["Technology", "EU", "--sub-sector", "Software"],
            0,
            "safe\nnot in the table: the engine's default k=5 applies (5 >= 5)\n",
        ),
        (
            ["Materials", "EU", "--sub-sector", "Mining", "--k-minimum", "6"],
            1,
            "not safe\nnot in the table: the engine's default k=5 applies (5 < 6)\n",
        ),
        (
            ["technology", "US"],
            0,
            "safe\nnot in the table: the engine's default k=5 applies (5 >= 5)\n",
        ),
    ],
)
def test_enrich(capsys, args, expected, output):
    assert main(["enrich", *args]) == expected
    assert capsys.readouterr().out == output


def test_enrich_list_shows_the_engines_table(engine):
    result = run_cli("enrich", "--list")
    assert result.returncode == status.SENDABLE
    lines = result.stdout.decode().splitlines()
    assert lines[0].split() == ["sector", "sub-sector", "region", "k"]
    assert lines[-1] == "74 combinations; any other gets the engine's default k=5"
    rows = [re.split(r"  +", line.strip()) for line in lines[1:-1]]
    listed = {
        (sector, None if sub == "(none)" else sub, region): int(k)
        for sector, sub, region, k in rows
    }
    assert set(listed) == {row[:3] for row in enrichment_table()}
    # Every listed count is the one the engine itself answers with.
    for (sector, sub, region), k in listed.items():
        assert engine.validate_enrichment(sector, sub, region)["k_score"] == k
    assert ("Materials", "Mining", "APAC") in listed and ("Materials", "Mining", "EU") not in listed
    assert sum(sub is None for _, sub, _ in listed) == 18


def test_enrich_needs_a_combination_or_list(capsys):
    assert main(["enrich", "Technology"]) == status.UNUSABLE
    assert "enrich needs SECTOR and REGION, or --list" in capsys.readouterr().err


def test_prompt_prints_the_adversarial_prompt(tmp_path, engine):
    trade = dict(HIGH, client_profile_class='say "hi"\n')
    path = tmp_path / "trade.json"
    path.write_text(json.dumps(trade, indent=2), encoding="utf-8")
    result = run_cli("prompt", str(path))
    assert result.returncode == 0, result.stderr
    expected = engine.run_adversarial_test(trade, {})["adversarial_prompt"]
    assert result.stdout.decode() == expected + "\n"


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("[1, 2]", "expected one JSON object, found an array"),
        ('{"a": 1}\n{"b": 2}\n', "trade.json: prompt takes one trade, and this file holds more"),
        ("", "trade.json:1: invalid JSON: Expecting value (column 1)"),
    ],
)
def test_prompt_refuses_anything_but_one_object(tmp_path, capsys, content, message):
    path = tmp_path / "trade.json"
    path.write_text(content, encoding="utf-8")
    assert main(["prompt", str(path)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and message in captured.err


def test_prompt_missing_file(tmp_path, capsys):
    assert main(["prompt", str(tmp_path / "nope.json")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "nope.json: cannot read" in err


def test_spark_screen_hands_its_arguments_to_the_spark_command():
    import importlib.util

    result = run_cli("spark-screen", "--help")
    if importlib.util.find_spec("pyspark") is None:
        assert result.returncode == status.UNUSABLE
        assert "spark-screen needs PySpark" in result.stderr.decode()
    else:
        assert result.returncode == 0, result.stderr
        usage = result.stdout.decode()
        assert usage.startswith("usage: trade-anonymity spark-screen") and "--master" in usage


def test_a_run_leaves_the_callers_collector_settings_as_they_were(tmp_path):
    path = tmp_path / "trades.jsonl"
    path.write_text('{"asset_class": "fx"}\n', encoding="utf-8")
    before = gc.get_threshold()
    try:
        gc.set_threshold(123, 4, 5)
        assert main(["assess", str(path), "-o", str(tmp_path / "out.jsonl")]) in (0, 1)
        assert main(["assess", str(tmp_path / "missing.jsonl")]) == status.UNUSABLE
        assert gc.get_threshold() == (123, 4, 5)
    finally:
        gc.set_threshold(*before)


@pytest.mark.parametrize(
    "chosen",
    [
        None,
        ("OPENBLAS_NUM_THREADS", "6"),
        ("OMP_NUM_THREADS", "4"),
        ("ARROW_DEFAULT_MEMORY_POOL", "jemalloc"),
    ],
)
def test_a_run_sets_blas_threads_and_the_arrow_pool_unless_the_caller_chose(
    tmp_path, monkeypatch, chosen
):
    names = (
        "OPENBLAS_NUM_THREADS",
        "GOTO_NUM_THREADS",
        "OMP_NUM_THREADS",
        "ARROW_DEFAULT_MEMORY_POOL",
    )
    for name in names:
        monkeypatch.delenv(name, raising=False)
    if chosen is not None:
        monkeypatch.setenv(*chosen)
    before = dict(os.environ)
    seen = []
    real_run = assess.run
    monkeypatch.setattr(assess, "run", lambda args: seen.append(dict(os.environ)) or real_run(args))
    path = tmp_path / "trades.jsonl"
    path.write_text('{"asset_class": "fx"}\n', encoding="utf-8")
    command = ["assess", str(path), "-o", str(tmp_path / "out.jsonl")]
    assert main(command) in (0, 1)
    # Called in a caller's process, the run leaves pyarrow's allocator alone.
    assert "ARROW_DEFAULT_MEMORY_POOL" not in seen.pop() or pool_chosen(chosen)
    assert main(command, own_process=True) in (0, 1)
    (during,) = seen
    blas_chosen = chosen is not None and chosen[0] != "ARROW_DEFAULT_MEMORY_POOL"
    assert during.get("OPENBLAS_NUM_THREADS") == (
        before.get("OPENBLAS_NUM_THREADS") if blas_chosen else "1"
    )
    assert during["ARROW_DEFAULT_MEMORY_POOL"] == ("jemalloc" if pool_chosen(chosen) else "system")
    assert dict(os.environ) == before


def pool_chosen(chosen):
    return chosen is not None and chosen[0] == "ARROW_DEFAULT_MEMORY_POOL"


NUMPY_PROBE = """
import json, os, sys
from trade_anonymity.cli import program
real_exit = os._exit
def exit_(code):
    print(json.dumps([code, "numpy" in sys.modules]), flush=True)
    real_exit(code)
os._exit = exit_
program()
"""


@pytest.mark.parametrize(
    ("output", "extra", "loads_numpy"),
    [
        ("out.parquet", [], False),
        ("out.jsonl", ["--explain"], False),
        ("out.csv", ["--report", "REPORT"], True),
    ],
)
def test_numpy_is_loaded_only_by_a_run_that_uses_it(tmp_path, output, extra, loads_numpy):
    """pyarrow works without numpy, which only the report's charts need: a run without them
    gives the same results with numpy kept from loading."""
    pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    if loads_numpy:
        pytest.importorskip("matplotlib")
        pytest.importorskip("jinja2")
    trades = tmp_path / "trades.parquet"
    population = tmp_path / "population.parquet"
    rows = [
        {"asset_class": "fx", "sector": s, "liquidity_tier": t}
        for s in ("a", "b")
        for t in (1, 2, 3)
    ]
    pq.write_table(pa_table(rows * 50), trades)
    pq.write_table(pa_table(rows * 7), population)
    extra = [str(tmp_path / "report.html") if e == "REPORT" else e for e in extra]
    args = ["assess", str(trades), "--population", str(population), "--quiet", *extra]
    here = tmp_path / f"here-{output}"
    assert main([*args, "-o", str(here)]) == status.BLOCKED
    there = tmp_path / output
    done = subprocess.run(
        [sys.executable, "-c", NUMPY_PROBE, *args, "-o", str(there)],
        capture_output=True,
        check=False,
        text=True,
    )
    assert json.loads(done.stdout) == [status.BLOCKED, loads_numpy], done.stderr
    assert untimed(there) == untimed(here)


def untimed(path):
    """A results file's rows without the time each was assessed."""
    if path.suffix == ".parquet":
        import pyarrow.parquet as pq

        rows = pq.read_table(path).to_pylist()
    elif path.suffix == ".csv":
        with open(path, newline="", encoding="utf-8") as handle:
            rows = list(csv.DictReader(handle))
    else:
        rows = [json.loads(line) for line in path.read_bytes().splitlines()]
    for row in rows:
        row.pop("assessed_at", None)
        if isinstance(row.get("assessment"), dict):  # an explanation's
            row["assessment"].pop("assessed_at", None)
    return rows


def pa_table(rows):
    import pyarrow as pa

    return pa.Table.from_pylist(rows)


@pytest.mark.parametrize("format", ["jsonl", "parquet"])
def test_inputs_are_hashed_only_for_the_runs_record(tmp_path, monkeypatch, format):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    trades = [{"asset_class": "fx", "liquidity_tier": 1}] * 3
    paths = []
    for name in ("trades", "population"):
        path = tmp_path / f"{name}.{format}"
        if format == "parquet":
            pq.write_table(pa.Table.from_pylist(trades), path)
        else:
            path.write_text("".join(json.dumps(t) + "\n" for t in trades), encoding="utf-8")
        paths.append(path)
    digests = []
    real_sha256, real_file_digest = hashlib.sha256, hashlib.file_digest
    monkeypatch.setattr(hashlib, "sha256", lambda *a: digests.append(a) or real_sha256(*a))
    monkeypatch.setattr(
        hashlib, "file_digest", lambda *a: digests.append(a) or real_file_digest(*a)
    )
    args = ["assess", str(paths[0]), "--population", str(paths[1]), "-o", str(tmp_path / "o")]
    assert main([*args, "--output-format", "jsonl"]) in (0, 1)
    assert digests == []
    summary_json = tmp_path / "summary.json"
    assert main([*args, "--output-format", "jsonl", "--summary-json", str(summary_json)]) in (0, 1)
    inputs = json.loads(summary_json.read_text(encoding="utf-8"))["inputs"]
    for entry, path in zip((inputs["trades"], inputs["population"]), paths, strict=True):
        assert entry["sha256"] == real_sha256(path.read_bytes()).hexdigest()


def population_lines(count, seed):
    """Lines of a JSON Lines population, some of them no entry."""
    rng = random.Random(seed)
    bad = [
        "not json",
        "[1]",
        "",
        '{"asset_class": NaN}',
        '{"sector": "\\ud800"}',
        '{"liquidity_tier": 1}\r',
    ]
    lines = []
    for _ in range(count):
        if rng.random() < 0.05:
            lines.append(rng.choice(bad))
        else:
            trade = {
                "asset_class": rng.choice(["fx", "equity"]),
                "liquidity_tier": rng.randrange(4),
            }
            if rng.random() < 0.5:
                trade["sector"] = rng.choice(["energy", "financial", "é"])
            lines.append(json.dumps(trade))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("jobs", [2, 3, 8])
def test_a_population_read_in_ranges_on_threads_is_the_one_read_as_a_stream(
    tmp_path, capsys, monkeypatch, jobs
):
    monkeypatch.setattr(cli_population, "POPULATION_TEXT_BYTES", 4096)  # many texts a range
    path = tmp_path / "population.jsonl"
    path.write_text(population_lines(3000, seed=jobs), encoding="utf-8")
    read = []
    for threads in (1, jobs):
        population = cli_population.read_population(
            str(path), None, Messages(quiet=False), show_progress=False, jobs=threads, digest=False
        )
        read.append((population.index.to_bytes(), population.skipped, capsys.readouterr().err))
    assert read[1] == read[0]
    assert read[0][1] > 0 and "skipped population entry" in read[0][2]


def test_a_range_that_fails_fails_the_population_and_stops_the_others(tmp_path, monkeypatch):
    monkeypatch.setattr(cli_population, "POPULATION_TEXT_BYTES", 4096)
    path = tmp_path / "population.jsonl"
    path.write_text(population_lines(3000, seed=1), encoding="utf-8")
    real_range_texts = cli_population.range_texts
    texts_read = []

    def range_texts(path, start, end, size):
        for number, text in enumerate(real_range_texts(path, start, end, size)):
            if start > 0 and number == 2:
                raise MemoryError("range")
            texts_read.append(text)
            yield text

    monkeypatch.setattr(cli_population, "range_texts", range_texts)
    before = threading.active_count()
    with pytest.raises(MemoryError, match="range"):
        cli_population.read_population(
            str(path), None, Messages(quiet=True), show_progress=False, jobs=3, digest=False
        )
    assert threading.active_count() == before
    assert len(texts_read) < path.stat().st_size // 4096


@pytest.mark.parametrize("output", ["-", "file"])
def test_the_program_ends_with_every_result_written_and_its_status(tmp_path, output):
    # The process ends without the interpreter's own teardown: what it wrote must all be out.
    trades = "".join(
        json.dumps({"asset_class": "fx", "liquidity_tier": i % 4, "id": i}) + "\n"
        for i in range(20_000)
    )
    path = tmp_path / "trades.jsonl"
    path.write_text(trades, encoding="utf-8")
    target = ["-o", str(tmp_path / "out.jsonl")] if output == "file" else []
    result = run_cli("assess", path, *target)
    assert result.returncode == status.BLOCKED, result.stderr
    written = (tmp_path / "out.jsonl").read_bytes() if output == "file" else result.stdout
    assert [json.loads(line)["id"] for line in written.splitlines()] == list(range(20_000))
    assert b"20,000 trades" in result.stderr


def test_population_batches_counted_on_threads_give_the_index_counted_in_turn():
    pa = pytest.importorskip("pyarrow")
    from trade_anonymity import PopulationIndex

    rng = random.Random(4)
    rows = [
        {"asset_class": rng.choice(["fx", "equity"]), "liquidity_tier": rng.randrange(4)}
        for _ in range(6000)
    ]
    batches = pa.Table.from_pylist(rows).to_batches(max_chunksize=500)
    indexes = []
    for threads in (1, 4):
        index = PopulationIndex()
        cli_population._add_batches(index.add_arrow, iter(batches), threads)
        indexes.append(index.to_bytes())
    assert indexes[1] == indexes[0] and len(batches) > 8


def test_a_batch_that_fails_fails_the_population_and_the_rest_are_dropped():
    added = []

    def add_arrow(batch):
        if batch == 3:
            raise MemoryError("batch")
        added.append(batch)

    with pytest.raises(MemoryError, match="batch"):
        cli_population._add_batches(add_arrow, iter(range(1000)), 2)
    assert len(added) < 10
