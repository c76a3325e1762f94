"""Generated populations and trades for the Spark tests and benchmark, with a realistic skew.

Trade profiles (the six quasi-identifier fields) follow a Zipf law: a few
profiles hold most of the flow and a long tail stays rare. Every field is
sometimes null, a tier now and then lies outside 32 bits, and a text now and
then holds "|", so the generated tables reach the reading rules' corners.
"""

from __future__ import annotations

import itertools
import random
from collections.abc import Iterator

import pyarrow as pa

from trade_fields import FIELDS, TEXT_FIELDS

SCHEMA = pa.schema(
    [("id", pa.string())]
    + [(name, pa.string() if name in TEXT_FIELDS else pa.int64()) for name in FIELDS]
)

ASSET_CLASSES = ("equity", "fixed_income", "fx", "commodity", "alternative", "microcap_equity")
SECTORS = ("financial", "technology", "healthcare", "energy", "extractive", "industrial")
REGIONS = ("developed_market", "emerging_market", "eu_regulated", "offshore_jurisdiction")
CLIENTS = (
    "pension_fund",
    "hedge_fund_macro",
    "asset_manager_large",
    "family_office",
    "insurance_general",
    "corporate_treasury",
    "private_bank",
    "broker_dealer",
)
JURISDICTIONS = ("onshore", "offshore", "multi_jurisdiction", "sanctioned|adjacent")
SETTLEMENTS = ("standard", "delayed", "non_standard")
# The commonest profiles: liquid trades in large groups, the ones that may be sent.
MAINSTREAM = (
    ("equity", "financial", "developed_market", 1, 1, 1),
    ("equity", "technology", "developed_market", 1, 2, 1),
    ("fixed_income", "financial", "eu_regulated", 1, 1, 1),
)
# Tiers that no 32-bit reading accepts.
OUT_OF_RANGE = (2**31, -(2**31) - 1, 2**40)


def _profiles(rng: random.Random, count: int) -> list[tuple[object, ...]]:
    return [
        (
            rng.choice(ASSET_CLASSES),
            rng.choice(SECTORS),
            rng.choice(REGIONS),
            rng.randint(1, 5),
            rng.randint(1, 5),
            rng.randint(1, 5),
        )
        for _ in range(count)
    ]


def _noisy(rng: random.Random, value: object) -> object:
    roll = rng.random()
    if roll < 0.01:
        return None
    if roll < 0.012 and isinstance(value, int):
        return rng.choice(OUT_OF_RANGE)
    return value


def rows(seed: int, count: int, profiles: int = 2000, novel: float = 0.0) -> Iterator[dict]:
    """``count`` rows; a ``novel`` share of them have a profile of their own seed."""
    rng = random.Random(seed)
    shared = [*MAINSTREAM, *_profiles(random.Random(profiles), profiles - len(MAINSTREAM))]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(profiles)))
    for number in range(count):
        novel_profile = rng.random() < novel
        profile = (
            _profiles(rng, 1)[0]
            if novel_profile
            else rng.choices(shared, cum_weights=cumulative)[0]
        )
        values = (
            *profile,
            rng.choice(CLIENTS[: rng.randint(1, len(CLIENTS))]),
            rng.choice(JURISDICTIONS),
            rng.choice(SETTLEMENTS),
        )
        row = {"id": f"T{seed}-{number}"}
        row.update((name, _noisy(rng, value)) for name, value in zip(FIELDS, values, strict=True))
        yield row


def table(seed: int, count: int, **options: float) -> pa.Table:
    batch: list[dict] = []
    batches = []
    for row in rows(seed, count, **options):
        batch.append(row)
        if len(batch) == 100_000:
            batches.append(pa.RecordBatch.from_pylist(batch, schema=SCHEMA))
            batch = []
    batches.append(pa.RecordBatch.from_pylist(batch, schema=SCHEMA))
    return pa.Table.from_batches(batches, schema=SCHEMA)
