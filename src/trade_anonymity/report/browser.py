"""A report opened in headless Chromium: for its screenshot and for the browser test.

Needs Selenium and the machine's Chromium with its driver (Debian: ``chromium`` and
``chromium-driver``); both paths are given to Selenium, so it never fetches a driver itself.

``python -m trade_anonymity.report.browser REPORT.html SCREENSHOT.png`` saves a screenshot.
"""

from __future__ import annotations

import shutil
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any

BROWSERS = ("chromium", "chromium-browser", "google-chrome")
DRIVERS = ("chromedriver",)
ENABLE_HINT = (
    "install Selenium (the test extra) and headless Chromium with its driver "
    "(Debian: apt-get install chromium chromium-driver, as .ci/run does)"
)
WIDTH = 1360
MAX_HEIGHT = 4000


def find_chromium() -> tuple[str, str] | None:
    """The paths of Chromium and of its driver, or None when either is missing."""
    browser = next(filter(None, map(shutil.which, BROWSERS)), None)
    driver = next(filter(None, map(shutil.which, DRIVERS)), None)
    return None if browser is None or driver is None else (browser, driver)


@contextmanager
def chromium() -> Iterator[Any]:
    """A headless Chromium WebDriver that records the page's console; RuntimeError without one."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    found = find_chromium()
    if found is None:
        raise RuntimeError(f"headless Chromium not found: {ENABLE_HINT}")
    browser, driver_path = found
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in (
        "--headless=new",
        "--no-sandbox",  # CI runs as root, where Chromium's sandbox cannot start
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--hide-scrollbars",
        f"--window-size={WIDTH},900",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def open_page(driver: Any, path: str | Path) -> None:
    driver.get(Path(path).resolve().as_uri())


def save_screenshot(driver: Any, png_path: str | Path) -> None:
    """The whole page (up to MAX_HEIGHT pixels tall) as a PNG."""
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(WIDTH, min(int(height) + 40, MAX_HEIGHT))
    Path(png_path).parent.mkdir(parents=True, exist_ok=True)
    if not driver.save_screenshot(str(png_path)):
        raise RuntimeError(f"{png_path}: the screenshot could not be written")


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if len(args) != 2:
        print(
            "usage: python -m trade_anonymity.report.browser REPORT.html SCREENSHOT.png",
            file=sys.stderr,
        )
        return 2
    report, png = args
    try:
        with chromium() as driver:
            open_page(driver, report)
            save_screenshot(driver, png)
    except (RuntimeError, ImportError) as exc:
        print(f"screenshot: {exc}", file=sys.stderr)
        return 2
    print(f"{png}: screenshot of {report}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
