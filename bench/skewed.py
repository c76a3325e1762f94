"""Seeded trades with a realistic skew: a few common profiles and a long Zipf tail.

A profile is one combination of the six quasi-identifier fields. Profiles are ranked and
drawn with Zipf weights (rank ** -exponent), so the first few make up a large share of the
trades and most of the others are rare. The three other fields are drawn per trade from their
own vocabularies, so the groups are diverse. The same seed always gives the same trades.

    python bench/skewed.py TRADES.jsonl COUNT [--seed N]

The benchmark of the population index uses it in-process; the command-line job benchmark
writes its JSON Lines files with it.
"""

from __future__ import annotations

import argparse
import itertools
import json
import random
from collections.abc import Iterator
from pathlib import Path
from typing import Any

QUASI_IDENTIFIERS: dict[str, list[Any]] = {
    "asset_class": [
        "equity",
        "fixed_income",
        "derivative",
        "commodity",
        "microcap_equity",
        "structured_product",
        "alternative",
        "fx",
        "money_market",
        "credit",
    ],
    "sector": [
        "technology",
        "financial",
        "healthcare",
        "resource",
        "extractive",
        "industrial",
        "consumer",
        "utilities",
        "telecom",
        "real_estate",
        "energy",
        "materials",
    ],
    "region": [
        "developed_market",
        "eu_regulated",
        "emerging_market",
        "oecd_resource_jurisdiction",
        "offshore_jurisdiction",
        "apac",
        "latam",
        "mena",
    ],
    "liquidity_tier": [1, 2, 3, 4, 5],
    "volatility_tier": [1, 2, 3, 4, 5],
    "trade_size_bucket": [1, 2, 3, 4, 5],
}
ATTRIBUTES: dict[str, tuple[list[str], list[float]]] = {
    "client_profile_class": (
        [
            "Corporate",
            "Hedge fund",
            "Pension",
            "Insurer",
            "Central bank",
            "Family office",
            "Retail",
            "Sovereign fund",
        ],
        [30, 20, 20, 15, 3, 7, 4, 1],
    ),
    "jurisdiction_class": (
        ["domestic", "eu", "multi_jurisdiction", "offshore", "sanctioned_adjacent"],
        [50, 30, 12, 6, 2],
    ),
    "settlement_category": (["standard", "delayed", "non_standard"], [85, 10, 5]),
}
DEFAULT_PROFILES = 20_000
DEFAULT_EXPONENT = 1.1
CHUNK = 65_536


def profiles(count: int, seed: int) -> list[tuple[Any, ...]]:
    """`count` distinct quasi-identifier combinations in a seeded random order (their rank)."""
    space = list(itertools.product(*QUASI_IDENTIFIERS.values()))
    if count > len(space):
        raise ValueError(f"at most {len(space)} distinct profiles")
    return random.Random(seed).sample(space, count)


def skewed_trades(
    count: int,
    seed: int,
    *,
    profile_count: int = DEFAULT_PROFILES,
    exponent: float = DEFAULT_EXPONENT,
) -> Iterator[dict[str, Any]]:
    """`count` new trade dictionaries, generated lazily (ten million need no list)."""
    rng = random.Random(seed)
    ranked = profiles(profile_count, seed)
    cumulative = list(itertools.accumulate((rank + 1) ** -exponent for rank in range(len(ranked))))
    names = list(QUASI_IDENTIFIERS)
    attribute_names = list(ATTRIBUTES)
    remaining = count
    while remaining > 0:
        n = min(CHUNK, remaining)
        remaining -= n
        chosen = rng.choices(ranked, cum_weights=cumulative, k=n)
        columns = [rng.choices(values, weights, k=n) for values, weights in ATTRIBUTES.values()]
        for profile, *attributes in zip(chosen, *columns, strict=True):
            trade = dict(zip(names, profile, strict=True))
            trade.update(zip(attribute_names, attributes, strict=True))
            yield trade


def write_jsonl(path: Path, count: int, seed: int, **options: Any) -> Path:
    with open(path, "w", encoding="utf-8") as out:
        for trade in skewed_trades(count, seed, **options):
            out.write(json.dumps(trade))
            out.write("\n")
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", type=Path)
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--profiles", type=int, default=DEFAULT_PROFILES)
    parser.add_argument("--exponent", type=float, default=DEFAULT_EXPONENT)
    options = parser.parse_args()
    write_jsonl(
        options.output,
        options.count,
        options.seed,
        profile_count=options.profiles,
        exponent=options.exponent,
    )


if __name__ == "__main__":
    main()
