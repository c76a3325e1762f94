import json
import random
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _core
from trade_anonymity import cli
from trade_anonymity.cli import main
from trade_anonymity.population import PopulationIndex, grouping_key, quasi_identifier_key
from trade_fields import FIELDS

# Estimate mode, default thresholds: every test passes.
LOW = {
    "asset_class": "equity",
    "liquidity_tier": 1,
    "trade_size_bucket": 1,
    "sector": "financial",
    "region": "developed_market",
}
# Only the reconstruction test fails.
MEDIUM: dict[str, object] = {}
# k and reconstruction fail, and the rarity message follows.
HIGH = {
    "asset_class": "microcap_equity",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "sector": "extractive",
    "region": "offshore_jurisdiction",
}


def strip_time(assessment):
    return {key: value for key, value in assessment.items() if key != "assessed_at"}


def write_jsonl(path, values):
    path.write_text("".join(json.dumps(value) + "\n" for value in values), encoding="utf-8")
    return path


def read_jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


def run_module(*args, stdin=b""):
    return subprocess.run(
        [sys.executable, "-m", "trade_anonymity", *args],
        input=stdin,
        capture_output=True,
        check=False,
        timeout=120,
    )


# assess: input forms, output records, exit status -------------------------------------------


@pytest.mark.parametrize(
    ("trades", "status"),
    [
        ([LOW, LOW], 0),
        ([LOW, MEDIUM, LOW], 1),
        ([HIGH], 1),
        ([], 0),
    ],
)
def test_exit_status_gates_on_any_blocked_trade(tmp_path, capsys, trades, status):
    path = write_jsonl(tmp_path / "trades.jsonl", trades)
    assert main(["assess", str(path)]) == status
    assert len(read_jsonl(capsys.readouterr().out)) == len(trades)


def test_jsonl_records_carry_line_id_and_assessment(tmp_path, capsys, engine):
    trades = [dict(LOW, id="T-1"), MEDIUM, dict(HIGH, id=17)]
    path = tmp_path / "trades.jsonl"
    # A blank line is no trade, but line numbers stay those of the file.
    path.write_text(
        json.dumps(trades[0]) + "\n\n" + json.dumps(trades[1]) + "\r\n" + json.dumps(trades[2]),
        encoding="utf-8",
    )
    assert main(["assess", str(path)]) == 1
    records = read_jsonl(capsys.readouterr().out)
    assert [list(record) for record in records] == [
        ["line", "id", "assessment"],
        ["line", "assessment"],
        ["line", "id", "assessment"],
    ]
    assert [record["line"] for record in records] == [1, 3, 4]
    assert [record.get("id") for record in records] == ["T-1", None, 17]
    for record, trade in zip(records, trades):
        assert strip_time(record["assessment"]) == strip_time(engine.assess_risk(trade))
        assert list(record["assessment"]) == list(engine.assess_risk(trade))


def test_json_array_input_numbers_elements_by_their_first_line(tmp_path, capsys, engine):
    path = tmp_path / "trades.json"
    first = dict(LOW, id="a")
    path.write_text(
        "[\n  " + json.dumps(first) + ",\n  7,\n\n  {\n    \"id\": \"c\"\n  }\n]\n",
        encoding="utf-8",
    )
    assert main(["assess", str(path)]) == 1
    captured = capsys.readouterr()
    records = read_jsonl(captured.out)
    assert [record["line"] for record in records] == [2, 3, 5]
    assert strip_time(records[0]["assessment"]) == strip_time(engine.assess_risk(first))
    assert records[1] == {"line": 3, "error": "not a JSON object (found a number)"}
    assert records[2]["id"] == "c"
    assert strip_time(records[2]["assessment"]) == strip_time(engine.assess_risk({"id": "c"}))
    assert f"{path}:3: not a JSON object (found a number)" in captured.err


def test_jsonl_whose_first_line_is_an_array_is_read_line_by_line(tmp_path, capsys):
    path = tmp_path / "trades.jsonl"
    path.write_text('[1, 2]\n{"id": "x"}\n', encoding="utf-8")
    assert main(["assess", str(path)]) == 1
    records = read_jsonl(capsys.readouterr().out)
    assert records[0] == {"line": 1, "error": "not a JSON object (found an array)"}
    assert records[1]["line"] == 2 and records[1]["id"] == "x"


def test_stdin_and_output_file(tmp_path, engine):
    out = tmp_path / "out.jsonl"
    stdin = (json.dumps(dict(LOW, id="s1")) + "\n" + json.dumps(LOW) + "\n").encode()
    result = run_module("assess", "-", "--output", str(out), stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    records = read_jsonl(out.read_text(encoding="utf-8"))
    assert [record["line"] for record in records] == [1, 2]
    assert records[0]["id"] == "s1"
    assert strip_time(records[1]["assessment"]) == strip_time(engine.assess_risk(LOW))
    assert b"<stdin>: 2 trades, 2 may be sent, 0 blocked" in result.stderr


def test_bad_lines_are_reported_recorded_and_blocked(tmp_path, capsys):
    path = tmp_path / "trades.jsonl"
    lines = [
        json.dumps(dict(LOW, id="ok-1")).encode(),
        b'{"id": "cut", "asset_class": "equity"',
        b'["equity", "financial"]',
        b"42",
        b'"equity"',
        b"null",
        b'{"id": "bad-bytes", "sector": "\xff"}',
        json.dumps(dict(LOW, id="ok-2")).encode(),
    ]
    path.write_bytes(b"\n".join(lines) + b"\n")
    assert main(["assess", str(path)]) == 1
    captured = capsys.readouterr()
    records = read_jsonl(captured.out)
    assert [record["line"] for record in records] == list(range(1, 9))
    assert records[0]["assessment"]["can_send_to_llm"] is True
    assert records[7]["assessment"]["can_send_to_llm"] is True
    assert [records[i] for i in range(1, 7)] == [
        {"line": 2, "error": "invalid JSON: Expecting ',' delimiter (column 38)"},
        {"line": 3, "error": "not a JSON object (found an array)"},
        {"line": 4, "error": "not a JSON object (found a number)"},
        {"line": 5, "error": "not a JSON object (found a string)"},
        {"line": 6, "error": "not a JSON object (found null)"},
        {"line": 7, "error": "not valid UTF-8"},
    ]
    for number in range(2, 8):
        assert f"{path}:{number}: " in captured.err
    assert f"{path}: 8 trades, 2 may be sent, 6 blocked" in captured.err
    assert "unreadable 6" in captured.err


def test_broken_multiline_array_is_unusable(tmp_path, capsys):
    path = tmp_path / "trades.json"
    path.write_text('[\n  {"id": 1},\n  {"id": 2\n]\n', encoding="utf-8")
    assert main(["assess", str(path)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1
    assert captured.err.startswith(f"trade-anonymity: error: {path}:4: not a valid JSON array")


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
    result = run_module(*args)
    assert result.returncode == 2
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("trade-anonymity: error: ")


@pytest.mark.parametrize(
    ("options", "trade", "status", "reasons"),
    [
        (["--reconstruction-threshold", "1.0"], MEDIUM, 0, []),
        (
            ["--k-threshold", "101"],
            LOW,
            1,
            ["k-anonymity score (100) below threshold (101)"],
        ),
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
    ],
)
def test_threshold_options_reach_the_engine(tmp_path, capsys, options, trade, status, reasons):
    path = write_jsonl(tmp_path / "trades.jsonl", [trade])
    assert main(["assess", str(path), *options]) == status
    (record,) = read_jsonl(capsys.readouterr().out)
    assert record["assessment"]["blocking_reasons"] == reasons


@pytest.mark.parametrize(
    "options",
    [
        ["--k-threshold", "5.0"],
        ["--k-threshold", "2147483648"],
        ["--l-threshold", "three"],
    ],
)
def test_bad_threshold_options_are_usage_errors(tmp_path, capsys, options):
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW])
    assert main(["assess", str(path), *options]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "error: argument" in captured.err


def test_summary_counts_levels_sendable_and_reasons(tmp_path, capsys):
    path = tmp_path / "trades.jsonl"
    lines = [json.dumps(t) for t in (LOW, MEDIUM, MEDIUM, HIGH, LOW)] + ["{oops"]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    assert main(["assess", str(path)]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0] == (
        f"{path}:6: invalid JSON: Expecting property name enclosed in double quotes (column 2)"
    )
    assert err[1:] == [
        f"{path}: 6 trades, 2 may be sent, 4 blocked",
        "  by risk level: low 2, medium 2, high 1, critical 0, unreadable 1",
        "  most frequent blocking reasons:",
        "        3  Reconstruction risk above threshold",
        "        1  k-anonymity score below threshold",
        "        1  High rarity index - trade profile is unusually specific",
        "        1  unreadable trade",
        "  no reference population: k-anonymity and l-diversity are estimated",
    ]


def test_progress_bar_goes_to_stderr_only(tmp_path, capsys, monkeypatch):
    path = write_jsonl(tmp_path / "trades.jsonl", [LOW] * 3)
    monkeypatch.setattr(cli, "PROGRESS_MIN_TRADES", 2)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    assert main(["assess", str(path)]) == 0
    captured = capsys.readouterr()
    assert len(read_jsonl(captured.out)) == 3
    assert "assessing" in captured.err
    assert "/3 [" in captured.err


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


# The population index gives the same scores as the whole population ---------------------------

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


def test_cli_with_population_equals_engine_on_the_full_population(tmp_path, capsys, engine):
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
    main(["assess", str(trades_path), "--population", str(population_path)])
    records = read_jsonl(capsys.readouterr().out)
    assert len(records) == len(trades)
    for record, trade in zip(records, trades):
        expected = engine.assess_risk(trade, population)
        assert strip_time(record["assessment"]) == strip_time(expected), trade
    # The data exercise the interesting paths: shared groups, real k and the collision.
    ks = [record["assessment"]["k_anonymity_score"] for record in records]
    assert max(ks) >= 5
    assert records[-1]["assessment"]["k_anonymity_score"] == 6


class Key(str):
    """A str subclass whose own methods lie; the engine reads its characters."""

    def __str__(self):
        return "liar"

    def __getitem__(self, item):
        return "liar"

    def encode(self, *args, **kwargs):
        return b"liar"


class Tier:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadTier:
    def __index__(self):
        raise ValueError("no tier")


class Lying(dict):
    def __getitem__(self, key):
        return "equity"

    def get(self, key, default=None):
        return "equity"


field_values = st.one_of(
    st.sampled_from(["equity", "eq|uity", "eq", "uity|x", "x", "", "|", "\ud800", Key("equity")]),
    st.sampled_from([1, 2, True, False, -1, 2**31 - 1, 2**31, -(2**31) - 1, 2.0, "1", None]),
    st.builds(Tier, st.sampled_from([1, 2, 2**40])),
    st.just(BadTier()),
)
records = st.builds(
    lambda d, lying: Lying(d) if lying else d,
    st.dictionaries(st.sampled_from(FIELDS), field_values, max_size=9),
    st.booleans(),
)


@settings(max_examples=150, deadline=None)
@given(subject=records, population=st.lists(records, max_size=30))
def test_group_for_gives_the_full_population_scores(subject, population):
    engine = _core.RiskEngineCore()
    index = PopulationIndex(population)
    group = index.group_for(subject)
    assert all(any(entry is other for other in population) for entry in group)
    assert strip_time(engine.assess_risk(subject, group)) == strip_time(
        engine.assess_risk(subject, population)
    )


def test_keys_join_fields_as_the_engine_does():
    record = {"asset_class": "Equity", "region": "EU", "liquidity_tier": 2,
              "trade_size_bucket": 3, "sector": None, "volatility_tier": 2.0}
    assert quasi_identifier_key(record) == "Equity||EU|2||3"
    assert grouping_key(record) == "Equity||EU|3"
    assert grouping_key({}) == "|||"
    assert grouping_key(Lying()) == "|||"
    assert grouping_key({"asset_class": Key("equity"), "trade_size_bucket": True}) == "equity|||1"
    assert grouping_key({"asset_class": "a|b", "sector": "c"}) == grouping_key(
        {"asset_class": "a", "sector": "b|c"}
    )


def test_index_keeps_population_order_within_a_group():
    population = [
        {"asset_class": "a|b", "sector": "c", "n": 0},
        {"asset_class": "x", "n": 1},
        {"asset_class": "a", "sector": "b|c", "n": 2},
        {"asset_class": "a|b", "sector": "c", "liquidity_tier": 4, "n": 3},
    ]
    index = PopulationIndex(population)
    assert [entry["n"] for entry in index.group_for({"asset_class": "a|b|c"})] == []
    group = index.group_for({"asset_class": "a|b", "sector": "c"})
    assert [entry["n"] for entry in group] == [0, 2, 3]
    assert len(index) == 4 and index.group_count == 2


class RaisingKey:
    """Collides with a field name in a dict, and refuses the comparison."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise RuntimeError("no comparing")


# A lookup that raises on a field outside the grouping key drops the entry too.
@pytest.mark.parametrize("field", ["asset_class", "settlement_category"])
def test_entries_the_engine_cannot_read_are_left_out(engine, field):
    # Readable, the entry would match the empty trade exactly and raise k to 3.
    unreadable = {RaisingKey(field): 1}
    population = [{}, unreadable, {}]
    index = PopulationIndex(population)
    assert index.skipped == 1 and len(index) == 2
    expected = engine.assess_risk({}, population)
    assert expected["k_anonymity_score"] == 2
    assert strip_time(engine.assess_risk({}, index.group_for({}))) == strip_time(expected)


def test_non_dict_entries_are_refused_like_the_engine_refuses_them(engine):
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyDict'"):
        engine.assess_risk({}, [{}, 1])
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyDict'"):
        PopulationIndex([{}, 1])
    with pytest.raises(TypeError, match="'list' object cannot be converted to 'PyDict'"):
        PopulationIndex([]).group_for([])


# The shipped examples --------------------------------------------------------------------------

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_example_population_is_what_its_script_writes(tmp_path):
    script = runpy.run_path(str(EXAMPLES / "make_population.py"))
    out = tmp_path / "population.jsonl"
    population = script["make_population"](script["DEFAULT_COUNT"], script["DEFAULT_SEED"])
    write_jsonl(out, population)
    assert out.read_bytes() == (EXAMPLES / "population.jsonl").read_bytes()


def test_example_trades_reach_every_level(capsys):
    status = main(["assess", str(EXAMPLES / "trades.jsonl"),
                   "--population", str(EXAMPLES / "population.jsonl")])
    assert status == 1
    records = read_jsonl(capsys.readouterr().out)
    levels = {r["assessment"]["overall_risk_level"] for r in records if "assessment" in r}
    assert levels == set(cli.RISK_LEVELS)
    assert sum("error" in r for r in records) == 3
    assert all("id" in r for r in records if "assessment" in r)


# enrich and prompt ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "status", "output"),
    [
        (["Technology", "US", "--sub-sector", "Software"], 0,
         "safe\nSafe to include sub-sector: k=25 >= 5\n"),
        (["Financials", "US", "--sub-sector", "Conglomerate"], 1,
         "not safe\nDo NOT include sub-sector: k=3 < 5\n"),
        (["Technology", "US"], 0, "safe\nSafe to include sub-sector: k=60 >= 5\n"),
        (["Technology", "US", "--k-minimum", "61"], 1,
         "not safe\nDo NOT include sub-sector: k=60 < 61\n"),
        (["Materials", "APAC", "--sub-sector", "Mining", "--k-minimum", "-3"], 0,
         "safe\nSafe to include sub-sector: k=6 >= -3\n"),
    ],
)
def test_enrich(capsys, args, status, output):
    assert main(["enrich", *args]) == status
    assert capsys.readouterr().out == output


def test_prompt_prints_the_adversarial_prompt(tmp_path, engine):
    trade = dict(HIGH, client_profile_class='say "hi"\n')
    path = tmp_path / "trade.json"
    path.write_text(json.dumps(trade, indent=2), encoding="utf-8")
    result = run_module("prompt", str(path))
    assert result.returncode == 0, result.stderr
    expected = engine.run_adversarial_test(trade, {})["adversarial_prompt"]
    assert result.stdout.decode() == expected + "\n"


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("[1, 2]", "expected one JSON object, found an array"),
        ('{"a": 1}\n{"b": 2}\n', "trade.json:2: invalid JSON: Extra data (column 1)"),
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
