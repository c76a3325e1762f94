"""Write examples/population.jsonl: a reference population of abstracted trades.

The population mimics a firm's trade flow across seven desks. Each desk has its
own mix of sectors, regions, tiers, size buckets, clients, jurisdictions and
settlement terms, so the flow concentrates where real flow does: liquid cash
equity and rates trades in developed markets fall in large, diverse groups,
while small-cap, commodity and alternative trades spread thinly and stay rare.
A fixed seed makes the file the same on every run:

    python examples/make_population.py [--count N] [--seed S] [--output FILE]
"""

from __future__ import annotations

import argparse
import json
import random
from pathlib import Path

DEFAULT_COUNT = 3000
DEFAULT_SEED = 20240611
DEFAULT_OUTPUT = Path(__file__).with_name("population.jsonl")

FIELDS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
)

# Institutional clients of the cash desks; spread evenly, they keep the large
# groups l-diverse.
INSTITUTIONAL_CLIENTS = (
    "C1_institutional",
    "C2_institutional",
    "C3_institutional",
    "pension_fund",
    "sovereign_wealth",
    "insurance_general",
    "insurance_life",
    "hedge_fund_macro",
    "hedge_fund_quant",
    "asset_manager_large",
    "asset_manager_boutique",
    "family_office",
    "private_bank",
    "corporate_treasury",
    "endowment",
    "central_bank",
    "broker_dealer",
    "regional_bank",
    "mutual_fund",
    "etf_issuer",
    "c1_retail",
    "c2_retail",
    "c3_retail",
    "wealth_platform",
)


def even(values: tuple[str, ...]) -> dict[object, int]:
    return dict.fromkeys(values, 1)


# Per desk, the weights of the values of each field.
DESKS: dict[str, dict[str, dict[object, int]]] = {
    "cash_equity": {
        "asset_class": {"equity": 1},
        "sector": {"financial": 3, "technology": 3, "healthcare": 2, "resource": 1},
        "region": {"developed_market": 5, "eu_regulated": 3, "emerging_market": 1},
        "liquidity_tier": {1: 6, 2: 3, 3: 1},
        "volatility_tier": {1: 4, 2: 4, 3: 2},
        "trade_size_bucket": {1: 5, 2: 3, 3: 2},
        "client_profile_class": even(INSTITUTIONAL_CLIENTS),
        "jurisdiction_class": {
            "onshore": 3,
            "multi_jurisdiction": 2,
            "offshore": 2,
            "sanctioned_adjacent": 1,
        },
        "settlement_category": {"standard": 8, "delayed": 1, "non_standard": 1},
    },
    "rates": {
        "asset_class": {"fixed_income": 1},
        "sector": {"financial": 5, "healthcare": 1, "technology": 1},
        "region": {"developed_market": 4, "eu_regulated": 4, "emerging_market": 2},
        "liquidity_tier": {1: 5, 2: 4, 3: 1},
        "volatility_tier": {1: 7, 2: 3},
        "trade_size_bucket": {2: 4, 3: 4, 4: 2},
        "client_profile_class": even(INSTITUTIONAL_CLIENTS[:20]),
        "jurisdiction_class": {
            "onshore": 4,
            "multi_jurisdiction": 3,
            "offshore": 2,
            "sanctioned_adjacent": 1,
        },
        "settlement_category": {"standard": 9, "delayed": 1},
    },
    "commodities": {
        "asset_class": {"commodity": 1},
        "sector": {"extractive": 5, "resource": 5},
        "region": {
            "oecd_resource_jurisdiction": 4,
            "emerging_market": 4,
            "offshore_jurisdiction": 1,
            "developed_market": 1,
        },
        "liquidity_tier": {2: 4, 3: 4, 4: 2},
        "volatility_tier": {3: 4, 4: 4, 5: 2},
        "trade_size_bucket": {2: 3, 3: 4, 4: 3},
        "client_profile_class": {
            "commodity_trader": 4,
            "corporate_treasury": 3,
            "hedge_fund_macro": 2,
            "C2_institutional": 2,
            "sovereign_wealth": 1,
        },
        "jurisdiction_class": {
            "onshore": 3,
            "multi_jurisdiction": 4,
            "offshore": 2,
            "sanctioned_adjacent": 1,
        },
        "settlement_category": {"standard": 6, "delayed": 3, "non_standard": 1},
    },
    "derivatives": {
        "asset_class": {"derivative": 1},
        "sector": {
            "financial": 4,
            "technology": 2,
            "resource": 2,
            "healthcare": 1,
            "extractive": 1,
        },
        "region": {
            "developed_market": 4,
            "eu_regulated": 3,
            "offshore_jurisdiction": 2,
            "emerging_market": 1,
        },
        "liquidity_tier": {1: 3, 2: 4, 3: 3},
        "volatility_tier": {2: 3, 3: 4, 4: 3},
        "trade_size_bucket": {2: 3, 3: 4, 4: 2, 5: 1},
        "client_profile_class": {
            "hedge_fund_quant": 3,
            "hedge_fund_macro": 3,
            "broker_dealer": 2,
            "asset_manager_large": 2,
            "C3_institutional": 1,
            "corporate_treasury": 1,
        },
        "jurisdiction_class": {"onshore": 4, "multi_jurisdiction": 3, "offshore": 3},
        "settlement_category": {"standard": 8, "non_standard": 2},
    },
    "small_caps": {
        "asset_class": {"microcap_equity": 1},
        "sector": {"technology": 3, "healthcare": 3, "resource": 2, "extractive": 2},
        "region": {
            "developed_market": 3,
            "emerging_market": 3,
            "oecd_resource_jurisdiction": 2,
            "eu_regulated": 2,
        },
        "liquidity_tier": {4: 5, 5: 5},
        "volatility_tier": {4: 5, 5: 5},
        "trade_size_bucket": {1: 4, 2: 4, 3: 2},
        "client_profile_class": {
            "c1_retail": 3,
            "c2_retail": 3,
            "c3_retail": 2,
            "family_office": 2,
            "asset_manager_boutique": 1,
        },
        "jurisdiction_class": {"onshore": 6, "offshore": 2, "multi_jurisdiction": 2},
        "settlement_category": {"standard": 6, "delayed": 4},
    },
    "structured": {
        "asset_class": {"structured_product": 1},
        "sector": {"financial": 6, "technology": 2, "healthcare": 2},
        "region": {"eu_regulated": 5, "offshore_jurisdiction": 3, "developed_market": 2},
        "liquidity_tier": {3: 5, 4: 5},
        "volatility_tier": {2: 5, 3: 5},
        "trade_size_bucket": {3: 5, 4: 5},
        "client_profile_class": {
            "private_bank": 4,
            "family_office": 3,
            "c2_retail": 2,
            "insurance_life": 1,
        },
        "jurisdiction_class": {"onshore": 4, "offshore": 4, "multi_jurisdiction": 2},
        "settlement_category": {"standard": 7, "delayed": 3},
    },
    "alternatives": {
        "asset_class": {"alternative": 1},
        "sector": {"resource": 4, "financial": 3, "technology": 2, "healthcare": 1},
        "region": {"offshore_jurisdiction": 5, "developed_market": 3, "emerging_market": 2},
        "liquidity_tier": {4: 5, 5: 5},
        "volatility_tier": {3: 5, 4: 5},
        "trade_size_bucket": {3: 3, 4: 4, 5: 3},
        "client_profile_class": {
            "endowment": 3,
            "pension_fund": 3,
            "family_office": 2,
            "sovereign_wealth": 2,
            "C1_institutional": 1,
        },
        "jurisdiction_class": {"offshore": 5, "multi_jurisdiction": 3, "onshore": 2},
        "settlement_category": {"non_standard": 4, "delayed": 3, "standard": 3},
    },
}

# Each desk's share of the flow.
DESK_SHARES = {
    "cash_equity": 35,
    "rates": 20,
    "commodities": 12,
    "derivatives": 12,
    "small_caps": 8,
    "structured": 7,
    "alternatives": 6,
}

# Booking systems do not always fill the descriptive fields; this share of the
# records lacks one of them.
INCOMPLETE_SHARE = 0.02
OPTIONAL_FIELDS = ("client_profile_class", "jurisdiction_class", "settlement_category")


def pick(rng: random.Random, weights: dict[object, int]) -> object:
    values = list(weights)
    return rng.choices(values, weights=[weights[v] for v in values])[0]


def make_trade(rng: random.Random, desk: dict[str, dict[object, int]]) -> dict[str, object]:
    trade = {name: pick(rng, desk[name]) for name in FIELDS}
    if rng.random() < INCOMPLETE_SHARE:
        del trade[rng.choice(OPTIONAL_FIELDS)]
    return trade


def make_population(count: int, seed: int) -> list[dict[str, object]]:
    rng = random.Random(seed)
    names = list(DESK_SHARES)
    shares = [DESK_SHARES[name] for name in names]
    return [make_trade(rng, DESKS[rng.choices(names, weights=shares)[0]]) for _ in range(count)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=DEFAULT_COUNT)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    args = parser.parse_args()
    population = make_population(args.count, args.seed)
    with args.output.open("w", encoding="utf-8", newline="\n") as out:
        for trade in population:
            out.write(json.dumps(trade) + "\n")
    print(f"wrote {len(population)} reference trades to {args.output}")


if __name__ == "__main__":
    main()
