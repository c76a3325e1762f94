"""The reviewer's report: its arithmetic over result lines, and the page it writes."""

import gzip
import hashlib
import json
import re
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

import _core
import pytest

from trade_fields import FIELDS
from trade_fields import HIGH_TRADE as HIGH
from trade_fields import LOW_TRADE as LOW

pytest.importorskip("jinja2", reason="the report needs the 'report' extra (jinja2)")
pytest.importorskip("matplotlib", reason="the report needs the 'report' extra (matplotlib)")

from trade_anonymity import PopulationIndex
from trade_anonymity.cli.report_command import main
from trade_anonymity.report import ReportSummary, write_page, write_report
from trade_anonymity.report.summary import (
    EXACT_K_LIMIT,
    MAX_REASON_KINDS,
    OTHER_REASONS,
    L_TOP,
    k_bin,
    l_bin,
    risk_bin,
    summarise,
)

ENGINE = _core.RiskEngineCore()
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"



def result(line, trade, population=None, **extra):
    return {"line": line, "id": f"T{line}", "assessment": ENGINE.assess_risk(trade, population),
            **extra}


def run_lines():
    # Levels from the engine itself: an empty trade fails only the reconstruction test, and
    # against an empty population it fails all three.
    return [
        result(1, LOW),
        result(2, LOW),
        result(3, {}),
        result(4, HIGH),
        result(5, {}, []),
        {"line": 6, "error": "invalid JSON: Expecting value (column 1)"},
        result(7, {}, []),
    ]


SUMMARY = {
    "tool": "trade-anonymity", "tool_version": "1.0.0", "engine_version": "1.0.0",
    "assessment_version": "1.0", "started_at": "2026-12-24T08:00:00.123456789+00:00",
    "finished_at": "2026-12-24T08:00:03.5+00:00", "status": "complete", "exit_status": 1,
    "inputs": {"trades": {"name": "trades.jsonl", "sha256": "ab" * 32, "format": "jsonl"},
               "population": None, "index": None},
    "thresholds": {"k_threshold": 5, "l_threshold": 3.0, "reconstruction_threshold": 0.15},
    "settings": {"strict": False, "id_field": "id"},
    "counts": {"trades": 7, "sendable": 2, "blocked": 5, "unreadable": 1,
               "levels": {"low": 2, "medium": 1, "high": 1, "critical": 2}},
    "fields": {"sector": {"absent": 0, "unreadable": 0},
               "liquidity_tier": {"absent": 1234, "unreadable": 1}},
}


class Page(HTMLParser):
    """The parts of a page the tests look at, as a browser's parser sees them."""

    def __init__(self, text):
        super().__init__()
        self.tags = []
        self.counts = {}
        self.rows = []
        self._count = None
        self._cell = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs))
        if "data-count" in attrs:
            self._count = attrs["data-count"]
        if tag == "tr" and "data-level" in attrs:
            self.rows.append([])
        if tag == "td" and self.rows and self._cell is None:
            self._cell = ""

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None:
            self.rows[-1].append(self._cell.strip())
            self._cell = None

    def handle_data(self, data):
        if self._count is not None:
            self.counts[self._count] = int(data.replace(",", ""))
            self._count = None
        if self._cell is not None:
            self._cell += data


def render(tmp_path, lines, **options):
    out = tmp_path / "report.html"
    seen = write_report(lines, out, **options)
    text = out.read_text(encoding="utf-8")
    return seen, text, Page(text)


def test_counts_levels_and_reasons_ranked_by_kind():
    seen = summarise(run_lines())
    assert (seen.trades, seen.sendable, seen.blocked, seen.unreadable) == (7, 2, 5, 1)
    assert dict(seen.levels) == {"low": 2, "medium": 1, "high": 1, "critical": 2}
    assert seen.ranked_reasons() == [
        ("Reconstruction risk above threshold", 4),
        ("k-anonymity score below threshold", 3),
        ("l-diversity score below threshold", 2),
        # Equal counts in text order.
        ("High rarity index - trade profile is unusually specific", 1),
        ("unreadable trade", 1),
    ]
    # Most severe first: the critical trades in input order, then high, medium, unreadable.
    assert [(row.position, row.level) for row in seen.table] == [
        (5, "critical"), (7, "critical"), (4, "high"), (3, "medium"), (6, "unreadable"),
    ]
    assert seen.table[0].reasons == tuple(ENGINE.assess_risk({}, [])["blocking_reasons"])
    assert seen.thresholds_seen == {
        "k_threshold": "5", "l_threshold": "3", "reconstruction_threshold": "0.15",
    }


@pytest.mark.parametrize(
    "line",
    [
        None,
        [1, 2],
        {"line": 1},
        {"line": 1, "assessment": {"overall_risk_level": "low"}},
        {"line": 1, "assessment": {**ENGINE.assess_risk(LOW), "can_send_to_llm": 1}},
        {"line": 1, "assessment": {**ENGINE.assess_risk(LOW), "overall_risk_level": "nil"}},
        {"line": 1, "assessment": {**ENGINE.assess_risk(LOW), "reconstruction_risk_score": 9**999}},
        # An error wins over anything else on the line.
        {"line": 1, "error": 42, "assessment": ENGINE.assess_risk(LOW)},
    ],
    ids=["null", "array", "empty", "partial", "int-verdict", "level", "huge-risk", "error"],
)
def test_a_line_that_is_not_a_sound_result_is_blocked(line):
    seen = summarise([result(1, LOW), line])
    assert (seen.trades, seen.sendable, seen.blocked, seen.unreadable) == (2, 1, 1, 1)
    assert seen.table[0].level == "unreadable"


@pytest.mark.parametrize(
    ("k", "expected"),
    [(-3, 0), (0, 0), (1, 1), (5, 5), (EXACT_K_LIMIT - 1, 999), (1000, 1000), (1999, 1000),
     (2000, 2000), (4999, 2000), (5000, 5000), (10**12 + 1, 10**12), (2**31 - 1, 2 * 10**9)],
)
def test_k_bins_are_exact_below_a_thousand_then_one_two_five(k, expected):
    assert k_bin(k) == expected


@pytest.mark.parametrize(
    ("risk", "expected"),
    [(0.0, 0.0), (0.15, 0.15), (0.1499999, 0.14), (0.29, 0.29), (0.57, 0.57), (0.58, 0.58),
     (1.0, 0.99), (-0.5, 0.0), (7.0, 0.99), (float("inf"), 0.99), (float("-inf"), 0.0)],
)
def test_risk_bins_are_hundredths_opening_at_their_edge(risk, expected):
    assert risk_bin(risk) == expected


def test_histograms_split_sendable_from_blocked():
    seen = summarise(run_lines())
    low = ENGINE.assess_risk(LOW)
    assert seen.k.sendable == {low["k_anonymity_score"]: 2}
    # HIGH and the two critical trades at 1, the empty trade at 100.
    assert seen.k.blocked == {1: 3, 100: 1}
    assert seen.risk.sendable == {risk_bin(low["reconstruction_risk_score"]): 2}
    assert sum(seen.risk.blocked.values()) == 4


def test_table_is_capped_to_the_most_severe_with_the_count_shown(tmp_path):
    lines = [result(n, {} if n % 3 else HIGH) for n in range(1, 61)]
    lines[41] = result(42, {}, [])  # the one critical trade
    seen, text, page = render(tmp_path, lines, table_limit=10)
    assert seen.blocked == 60 and len(seen.table) == 10
    assert [row.level for row in seen.table] == ["critical"] + ["high"] * 9
    assert [row[0] for row in page.rows][:4] == ["42", "3", "6", "9"]
    assert "Showing the 10 most severe of 60 blocked trades" in text


def test_reason_kinds_beyond_the_cap_are_pooled():
    lines = [
        {"line": n, "assessment": {**ENGINE.assess_risk({}), "blocking_reasons": [f"odd {n}"]}}
        for n in range(MAX_REASON_KINDS + 50)
    ]
    seen = summarise(lines)
    assert len(seen.reasons) == MAX_REASON_KINDS + 1
    assert seen.reasons[OTHER_REASONS] == 50


HOSTILE = '<script>alert("id")</script><img src=x onerror=alert(1)>'


def test_untrusted_text_is_escaped(tmp_path):
    bad = result(1, {})
    bad["id"] = HOSTILE
    bad["assessment"]["blocking_reasons"] = ["</td></tr></table><script>alert(2)</script>"]
    _, text, page = render(tmp_path, [bad, {"line": 2, "error": HOSTILE}],
                           source_name="<b>results</b>.jsonl")
    assert [tag for tag, _ in page.tags].count("script") == 1  # the page's own
    assert not any(tag == "img" or "onerror" in attrs for tag, attrs in page.tags)
    assert [row[1] for row in page.rows] == [HOSTILE, "—"]
    assert "&lt;b&gt;results&lt;/b&gt;.jsonl" in text


def test_page_is_self_contained_with_unique_ids(tmp_path):
    _, text, page = render(tmp_path, run_lines(), summary=SUMMARY)
    for tag, attrs in page.tags:
        assert tag not in ("link", "iframe", "object", "embed", "img")
        for name in ("src", "href", "xlink:href"):
            assert attrs.get(name) is None or attrs[name].startswith("#"), (tag, attrs)
    assert "@import" not in text and "url(http" not in text
    ids = [attrs["id"] for _, attrs in page.tags if "id" in attrs]
    assert len(ids) == len(set(ids))
    assert sum(tag == "svg" for tag, _ in page.tags) == 4
    assert "@media print" in text


def test_summary_json_fills_in_the_run(tmp_path):
    _, text, page = render(tmp_path, run_lines(), summary=SUMMARY)
    assert page.counts == {"trades": 7, "sendable": 2, "blocked": 5, "unreadable": 1}
    assert "trades.jsonl" in text and "ab" * 32 in text
    assert "2026-12-24 08:00:00 UTC" in text and "3.4 s" in text
    assert "none: k and l estimated" in text
    assert "<code>liquidity_tier</code></td><td class=\"num\">1,234</td>" in text
    assert "<code>sector</code>" not in text
    assert "not recorded" not in text and 'role="alert"' not in text


def test_without_summary_what_the_lines_do_not_tell_is_not_recorded(tmp_path):
    _, text, _ = render(tmp_path, [result(1, LOW)])
    assert text.count("not recorded") >= 3  # thresholds (no reason names them), versions
    assert "No trade is blocked." in text


@pytest.mark.parametrize(
    ("change", "warning"),
    [
        ({"status": "interrupted"}, "The run was interrupted"),
        ({"counts": {**SUMMARY["counts"], "trades": 8}}, "trades 8 there, 7 here"),
    ],
)
def test_summary_warnings(tmp_path, change, warning):
    _, text, _ = render(tmp_path, run_lines(), summary={**SUMMARY, **change})
    assert warning in text


@pytest.mark.parametrize(
    ("remedies", "shown"),
    [
        (
            [{"withhold": ["liquidity_tier", "volatility_tier"],
              "assessment": ENGINE.assess_risk(LOW)}],
            "withhold liquidity_tier and volatility_tier → k 100, low, may be sent",
        ),
        ([], "no remedy"),
    ],
)
def test_first_remedy_when_explanations_are_present(tmp_path, remedies, shown):
    lines = [result(1, {}, explanation={"remedies": remedies}), result(2, HIGH)]
    _, text, page = render(tmp_path, lines)
    assert "First remedy" in text
    assert page.rows[1][-1].startswith(shown)
    assert page.rows[0][-1] == "—"  # the line without an explanation


@pytest.mark.parametrize("name", ["results.jsonl", "results.jsonl.gz"])
def test_results_file_with_blank_and_broken_lines(tmp_path, name):
    body = "\n".join(json.dumps(line) for line in run_lines()) + "\n\n{not json\n"
    data = body.encode()
    path = tmp_path / name
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    seen, text, page = render(tmp_path, path)
    assert (seen.trades, seen.unreadable, seen.damaged) == (8, 2, 1)
    assert "1 lines of the results could not be read" in text
    assert page.rows[-1][0] == "results line 9"  # its line in the results file
    assert page.rows[-1][-1].startswith("not a result line: invalid JSON")
    assert hashlib.sha256(path.read_bytes()).hexdigest() in text


def test_lines_counted_one_by_one_as_they_are_written(tmp_path):
    seen = ReportSummary()
    for line in [*run_lines(), "not a line"]:
        seen.add(line)
    write_page(seen, tmp_path / "report.html", summary=SUMMARY)
    page = Page((tmp_path / "report.html").read_text(encoding="utf-8"))
    assert page.counts == {"trades": 8, "sendable": 2, "blocked": 6, "unreadable": 2}
    assert page.rows[-1][0] == "results line 8"


def test_counts_agree_with_the_commands_own_summary(tmp_path):
    examples = Path(__file__).resolve().parents[1] / "examples"
    trades = tmp_path / "trades.jsonl"
    extra = ['{"id": "<b>", "sector": "extractive"}', "[]", '{"liquidity_tier": "5"}', "{"]
    trades.write_text((examples / "trades.jsonl").read_text() + "\n".join(extra) + "\n")
    results, summary = tmp_path / "results.jsonl", tmp_path / "summary.json"
    done = subprocess.run(
        [sys.executable, "-m", "trade_anonymity", "assess", str(trades), "--population",
         str(examples / "population.jsonl"), "--output", str(results),
         "--summary-json", str(summary)],
        capture_output=True, text=True, check=False,
    )
    assert done.returncode == 1, done.stderr
    recorded = json.loads(summary.read_text())
    seen, text, _ = render(tmp_path, results, summary=recorded)
    counts = recorded["counts"]
    assert (seen.trades, seen.sendable, seen.blocked, seen.unreadable) == (
        counts["trades"], counts["sendable"], counts["blocked"], counts["unreadable"])
    assert dict(seen.levels) == {k: v for k, v in counts["levels"].items() if v}
    assert sorted(seen.ranked_reasons()) == sorted(
        (entry["reason"], entry["count"]) for entry in recorded["top_reasons"])
    assert 'role="alert"' not in text


def test_command(tmp_path, capsys):
    results = tmp_path / "results.jsonl"
    results.write_text("\n".join(json.dumps(line) for line in run_lines()), encoding="utf-8")
    summary = tmp_path / "summary.json"
    summary.write_text(json.dumps(SUMMARY), encoding="utf-8")
    out = tmp_path / "out.html"
    assert main([str(results), "-o", str(out), "--summary-json", str(summary)]) == 0
    assert Page(out.read_text(encoding="utf-8")).counts["blocked"] == 5
    assert "7 trades, 2 may be sent, 5 blocked" in capsys.readouterr().err

    summary.write_text("[]", encoding="utf-8")
    assert main([str(results), "-o", str(out), "--summary-json", str(summary)]) == 2
    assert main([str(tmp_path / "missing.jsonl"), "-o", str(out)]) == 2
    assert main([str(results), "-o", str(tmp_path / "no" / "such" / "dir.html")]) == 2
    err = capsys.readouterr().err
    assert "not an object" in err and "missing.jsonl" in err and "dir.html" in err


def test_module_runs_from_standard_input(tmp_path):
    out = tmp_path / "out.html"
    done = subprocess.run(
        [sys.executable, "-m", "trade_anonymity.report", "-", "-o", str(out)],
        input="\n".join(json.dumps(line) for line in run_lines()),
        capture_output=True, text=True, check=False,
    )
    assert done.returncode == 0, done.stderr
    assert Page(out.read_text(encoding="utf-8")).counts == {
        "trades": 7, "sendable": 2, "blocked": 5, "unreadable": 1,
    }


@pytest.mark.slow
def test_a_million_lines_give_a_report_of_bounded_size(tmp_path):
    sendable = ENGINE.assess_risk(LOW)
    blocked = ENGINE.assess_risk({}, [])
    long_id = "X" * 10_000

    def lines():
        for n in range(1, 1_000_001):
            if n % 4:
                yield {"line": n, "id": f"TRD-{n:07d}", "assessment": sendable}
            elif n % 1000 == 0:
                yield {"line": n, "id": long_id, "error": "E" * 10_000}
            else:
                yield {"line": n, "id": f"TRD-{n:07d}", "assessment": blocked}

    seen, text, page = render(tmp_path, lines())
    assert (seen.trades, seen.blocked) == (1_000_000, 250_000)
    assert len(page.rows) == 5000
    assert "Showing the 5,000 most severe of 250,000 blocked trades" in text
    assert len(text.encode()) < 4_000_000


def test_assess_report_and_report_command_show_the_same_run(tmp_path):
    """`assess --report` counts the lines as it writes them; `report` reads them back."""
    examples = Path(__file__).resolve().parent.parent / "examples"
    results, summary, during, after = (tmp_path / n for n in ("r.jsonl", "s.json", "a.html", "b.html"))
    command = [sys.executable, "-m", "trade_anonymity"]
    assessed = subprocess.run(
        [*command, "assess", examples / "trades.jsonl", "--population", examples / "population.jsonl",
         "-o", results, "--summary-json", summary, "--report", during, "--explain", "-q"],
        capture_output=True, check=False,
    )
    assert assessed.returncode == 1, assessed.stderr
    reported = subprocess.run(
        [*command, "report", results, "-o", after, "--summary-json", summary],
        capture_output=True, check=False,
    )
    assert reported.returncode == 0, reported.stderr

    def rows(page):
        # The run's own report also shows each trade's fields, which result lines do not hold.
        return [re.sub(r'<td class="fields">.*?</td>', "", line)
                for line in page.read_text().splitlines() if line.startswith("<tr data-level")]

    assert rows(during) == rows(after) and len(rows(after)) == json.loads(summary.read_text())[
        "counts"]["blocked"]


@pytest.mark.parametrize(
    ("l", "expected"),
    [(2.997, 2.75), (3.0, 3.0), (3.1, 3.0), (0.0, 0.0), (-1.0, 0.0), (L_TOP, L_TOP - 0.25),
     (1e300, L_TOP - 0.25)],
)
def test_l_bins_keep_a_value_under_the_threshold_left_of_it(l, expected):
    assert l_bin(l) == expected


def test_blocked_rows_show_the_trades_fields_and_exact_scores(tmp_path):
    """A reason rounds l to 3.00 for 2.997; the row beside it gives the exact l and risk."""
    assessment = dict(ENGINE.assess_risk(LOW), l_diversity_score=2.997, can_send_to_llm=False,
                      overall_risk_level="medium",
                      blocking_reasons=["l-diversity score (3.00) below threshold (3)"])
    trade = dict(LOW, sector="<b>energy</b>", liquidity_tier=True)
    seen = ReportSummary()
    seen.add({"line": 1, "id": "T1", "assessment": assessment}, trade=trade)
    seen.add({"line": 2, "id": "T2", "assessment": assessment})  # no trade at hand
    seen.add({"line": 3, "error": "assessment failed: MemoryError: "}, trade=LOW)
    out = tmp_path / "report.html"
    write_page(seen, out, summary=SUMMARY)
    text = out.read_text(encoding="utf-8")
    by_line = {row[0]: row for row in Page(text).rows}
    risk = repr(assessment["reconstruction_risk_score"])
    fields = "".join(f"{name}={json.dumps(trade[name]) if name == 'liquidity_tier' else trade[name]}"
                     for name in FIELDS if name in trade)
    # Position, id, level, k, l, risk, reasons, fields.
    assert by_line["1"] == ["1", "T1", "medium", str(assessment["k_anonymity_score"]), "2.997",
                            risk, "l-diversity score (3.00) below threshold (3)", fields]
    assert by_line["2"][4:6] == ["2.997", risk] and by_line["2"][-1] == "—"
    assert by_line["3"][2] == "unreadable" and by_line["3"][-1].startswith("asset_class=")
    assert "&lt;b&gt;energy&lt;/b&gt;" in text  # field values are untrusted text
    # The report of result lines alone has no fields to show, and no column for them.
    alone = tmp_path / "alone.html"
    write_report([{"line": 2, "id": "T2", "assessment": assessment}], alone)
    assert "<th scope=\"col\" data-sort=\"text\">Fields</th>" not in alone.read_text()


def item(text, label):
    """The value shown for ``label`` in the run's particulars."""
    found = re.search(rf"<dt>{re.escape(label)}</dt>\s*<dd[^>]*>(?:<code>)?(.*?)(?:</code>)?</dd>",
                      text)
    return found and found.group(1)


def test_assess_report_of_an_index_run_names_the_index_results_and_settings(tmp_path):
    population = [json.loads(line) for line in
                  (EXAMPLES / "population.jsonl").read_text().splitlines() if line.strip()]
    index = PopulationIndex(population)
    index_file = tmp_path / "pop.idx"
    index_file.write_bytes(index.to_bytes())
    results, summary, page = tmp_path / "r.jsonl", tmp_path / "s.json", tmp_path / "r.html"
    done = subprocess.run(
        [sys.executable, "-m", "trade_anonymity", "assess", EXAMPLES / "trades.jsonl",
         "--index", index_file, "--strict", "--l-threshold", "2.5", "-o", results,
         "--summary-json", summary, "--report", page, "-q"],
        capture_output=True, check=False,
    )
    assert done.returncode == 1, done.stderr
    record = json.loads(summary.read_text())
    assert record["inputs"]["index"] == {
        "name": str(index_file), "sha256": hashlib.sha256(index_file.read_bytes()).hexdigest(),
        "entries": len(index), "groups": index.group_count,
    }
    assert record["inputs"]["population"] is None
    assert record["settings"]["strict"] is True
    assert record["thresholds"]["l_threshold"] == 2.5
    text = page.read_text()
    assert item(text, "population") == f"the index {index_file}"
    assert item(text, "population size") == f"{len(index):,} entries, {index.group_count:,} groups"
    assert item(text, "index SHA-256") == record["inputs"]["index"]["sha256"]
    assert item(text, "results") == str(results)
    assert item(text, "trades") == str(EXAMPLES / "trades.jsonl")
    assert item(text, "strict").startswith("on")
    assert 'data-threshold="l_threshold">2.5<' in text
    assert "k and l estimated" not in text
