"""``enrich``: would adding a sub-sector keep a sector and region combination k-anonymous?"""

from __future__ import annotations

import argparse
from typing import Any

import _core

from trade_anonymity._screen import enrichment_table
from trade_anonymity.cli import options
from trade_anonymity.records import UnusableInput
from trade_anonymity.screening import status

NO_SUB_SECTOR = "(none)"


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "enrich",
        help="check whether adding a sub-sector keeps a combination k-anonymous",
        description="Look a sector, sub-sector and region combination up in the engine's "
        "table of population counts. A combination the table does not hold gets the engine's "
        f"default count. Exit status {status.SENDABLE} when the combination is safe, "
        f"{status.BLOCKED} when it is not.",
    )
    parser.add_argument("sector", metavar="SECTOR", nargs="?")
    parser.add_argument("region", metavar="REGION", nargs="?")
    parser.add_argument("--sub-sector", metavar="S")
    parser.add_argument(
        "--k-minimum",
        metavar="N",
        type=options.int32,
        default=options.ENRICHMENT_DEFAULTS["k_minimum"],
        help="least number of matching entities (default %(default)s)",
    )
    parser.add_argument(
        "--list",
        action="store_true",
        help="list the sectors, sub-sectors and regions the table holds, with their counts",
    )
    parser.set_defaults(run=run)


def _table() -> dict[tuple[str, str, str], int]:
    # Keyed as the engine composes its keys: no sub-sector and an empty one are the same.
    return {(sector, sub or "", region): k for sector, sub, region, k in enrichment_table()}


def _default_k() -> int:
    # The empty combination is in no table: the engine answers it with its default.
    assert ("", "", "") not in _table()
    return int(_core.RiskEngineCore().validate_enrichment("", None, "", 0)["k_score"])


def _list() -> int:
    rows = sorted(
        enrichment_table(),
        key=lambda row: (row[0], row[1] is not None, row[1] or "", row[2]),
    )
    cells = [
        ("sector", "sub-sector", "region", "k"),
        *((sector, sub or NO_SUB_SECTOR, region, str(k)) for sector, sub, region, k in rows),
    ]
    widths = [max(len(row[column]) for row in cells) for column in range(4)]
    for *texts, k in cells:
        print(
            "  ".join(text.ljust(width) for text, width in zip(texts, widths, strict=False)), end=""
        )
        print(f"  {k:>{widths[3]}}")
    print(f"{len(rows)} combinations; any other gets the engine's default k={_default_k()}")
    return status.SENDABLE


def run(args: argparse.Namespace) -> int:
    if args.list:
        return _list()
    if args.sector is None or args.region is None:
        raise UnusableInput("enrich needs SECTOR and REGION, or --list")
    engine = _core.RiskEngineCore()
    result = engine.validate_enrichment(args.sector, args.sub_sector, args.region, args.k_minimum)
    k, safe = result["k_score"], result["safe"]
    print("safe" if safe else "not safe")
    if (args.sector, args.sub_sector or "", args.region) in _table():
        print(result["recommendation"])
    else:
        comparison = ">=" if safe else "<"
        print(
            f"not in the table: the engine's default k={k} applies "
            f"({k} {comparison} {args.k_minimum})"
        )
    return status.SENDABLE if safe else status.BLOCKED
