"""The report of the examples, opened in headless Chromium.

Skips, saying how to enable it, where Selenium or Chromium with its driver is missing.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("jinja2", reason="the report needs the 'report' extra (jinja2)")

from trade_anonymity.report import write_report
from trade_anonymity.report.browser import (
    ENABLE_HINT,
    chromium,
    find_chromium,
    open_page,
    save_screenshot,
)

pytestmark = pytest.mark.browser

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
SCREENSHOT = ROOT / "build" / "report-screenshot.png"

@pytest.fixture(scope="module")
def driver():
    pytest.importorskip("selenium", reason=f"Selenium is not installed: {ENABLE_HINT}")
    if find_chromium() is None:
        pytest.skip(f"headless Chromium not found: {ENABLE_HINT}")
    with chromium() as opened:
        yield opened


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """The examples screened by the command, as a user runs it: the report and the summary."""
    folder = tmp_path_factory.mktemp("report")
    results, summary = folder / "assessments.jsonl", folder / "summary.json"
    done = subprocess.run(
        [sys.executable, "-m", "trade_anonymity", "assess", str(EXAMPLES / "trades.jsonl"),
         "--population", str(EXAMPLES / "population.jsonl"), "--output", str(results),
         "--summary-json", str(summary)],
        capture_output=True, text=True, check=False,
    )
    assert done.returncode == 1, done.stderr  # some of the examples are blocked
    recorded = json.loads(summary.read_text(encoding="utf-8"))
    out = folder / "report.html"
    write_report(results, out, summary=recorded)
    return out, recorded


@pytest.fixture
def report(run):
    return run[0]


@pytest.fixture
def counts(run):
    return run[1]["counts"]


def severe(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def visible_column(driver, column):
    from selenium.webdriver.common.by import By

    return [
        row.find_elements(By.TAG_NAME, "td")[column].text
        for row in driver.find_elements(By.CSS_SELECTOR, "#trades tbody tr")
        if row.is_displayed()
    ]


def test_page_loads_with_the_summary_headline(driver, report, counts):
    from selenium.webdriver.common.by import By

    open_page(driver, report)
    assert severe(driver) == []
    shown = {
        element.get_attribute("data-count"): int(element.text.replace(",", ""))
        for element in driver.find_elements(By.CSS_SELECTOR, "[data-count]")
    }
    assert shown == {key: counts[key] for key in ("trades", "sendable", "blocked", "unreadable")}
    # The page finds the summary true of the CLI's result lines.
    assert driver.find_elements(By.CSS_SELECTOR, "[role=alert]") == []
    blocked = counts["blocked"]
    assert driver.find_element(By.ID, "match-count").text == f"{blocked} of {blocked} rows"
    save_screenshot(driver, SCREENSHOT)
    assert SCREENSHOT.read_bytes().startswith(b"\x89PNG")


def sort_key(driver, column):
    """The order the page should give: numbers (blank lowest), or texts as the browser collates."""
    if column != 1:
        return lambda text: float(text) if text else float("-inf")
    collate = "return arguments[0].map(t => t.toLowerCase()).sort((a, b) => a.localeCompare(b))"
    order = {}

    def key(text):
        if not order:
            texts = visible_column(driver, column)
            order.update((value, rank) for rank, value in enumerate(
                driver.execute_script(collate, texts)))
        return order[text.lower()]

    return key


@pytest.mark.parametrize("column", [0, 1, 3, 4, 5], ids=["line", "id", "k", "l", "risk"])
def test_sorting(driver, report, column):
    from selenium.webdriver.common.by import By

    open_page(driver, report)
    key = sort_key(driver, column)
    header = driver.find_elements(By.CSS_SELECTOR, "#trades thead th button")[column]
    header.click()
    ascending = [key(text) for text in visible_column(driver, column)]
    assert ascending == sorted(ascending)
    header.click()
    descending = [key(text) for text in visible_column(driver, column)]
    assert descending == sorted(ascending, reverse=True)
    assert severe(driver) == []


def type_into(field, text):
    from selenium.webdriver.common.keys import Keys

    # Selecting and deleting fires the input events a person's typing does; clear() does not.
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.DELETE)
    if text:
        field.send_keys(text)


def test_filtering(driver, report, counts):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    open_page(driver, report)
    search = driver.find_element(By.ID, "filter")
    level = Select(driver.find_element(By.ID, "level-filter"))
    type_into(search, "trd-240150")
    assert visible_column(driver, 1) == ["TRD-240150"]
    assert driver.find_element(By.ID, "match-count").text == f"1 of {counts['blocked']} rows"
    type_into(search, "l-diversity")
    level.select_by_value("high")
    levels = visible_column(driver, 2)
    assert levels and set(levels) == {"high"}
    assert all("l-diversity" in reasons for reasons in visible_column(driver, 6))
    type_into(search, "")
    level.select_by_value("medium")
    assert len(visible_column(driver, 2)) == counts["levels"]["medium"]
    level.select_by_value("")
    assert len(visible_column(driver, 2)) == counts["blocked"]


def test_hostile_ids_do_not_run(driver, tmp_path):
    hostile = (
        '<img src=x onerror="document.title=\'pwned\'">'
        '<script>document.title="pwned"</script>'
    )
    lines = [{"line": 1, "id": hostile, "error": hostile}]
    out = tmp_path / "hostile.html"
    write_report(lines, out)
    open_page(driver, out)
    assert driver.title != "pwned"
    assert severe(driver) == []
    assert visible_column(driver, 1) == [hostile]
