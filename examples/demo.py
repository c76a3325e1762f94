"""A tour of the risk engine on one abstracted trade.

Assesses the trade twice, first with k-anonymity and l-diversity estimated from
its own fields, then counted in the reference population of
examples/population.jsonl; checks an enrichment; prints the adversarial prompt.
"""

from __future__ import annotations

import json
from pathlib import Path

import _core

POPULATION = Path(__file__).with_name("population.jsonl")

TRADE = {
    "asset_class": "equity",
    "sector": "healthcare",
    "region": "developed_market",
    "liquidity_tier": 1,
    "volatility_tier": 1,
    "trade_size_bucket": 1,
    "client_profile_class": "insurance_general",
    "jurisdiction_class": "onshore",
    "settlement_category": "standard",
}


def show(title: str, value: object) -> None:
    print(f"== {title}")
    print(value if isinstance(value, str) else json.dumps(value, indent=2))
    print()


def main() -> None:
    engine = _core.RiskEngineCore()
    with POPULATION.open(encoding="utf-8") as lines:
        population = [json.loads(line) for line in lines if line.strip()]

    show("assessment, estimated from the trade alone", engine.assess_risk(TRADE))
    show(
        f"assessment against {len(population)} reference trades",
        engine.assess_risk(TRADE, population),
    )
    show(
        "enrichment check: Technology / Software / US",
        engine.validate_enrichment("Technology", "Software", "US"),
    )
    show(
        "adversarial prompt for an external language model",
        engine.run_adversarial_test(TRADE, {})["adversarial_prompt"],
    )


if __name__ == "__main__":
    main()
