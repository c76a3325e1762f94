"""How the command's runs screen their trades, for the tests that compare the ways."""

import dataclasses

from trade_anonymity.cli import assess
from trade_anonymity.screening import Strategy


def screen_by(monkeypatch, strategy: Strategy) -> None:
    """Every run of ``assess`` from now on (in this test) screens by ``strategy``."""
    made = assess.job_options
    monkeypatch.setattr(
        assess, "job_options", lambda args: dataclasses.replace(made(args), strategy=strategy)
    )
