"""``enrich``: would adding a sub-sector keep a sector and region combination k-anonymous?"""

from __future__ import annotations

import argparse
from typing import Any

import _core

from trade_anonymity.cli import options, status


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "enrich",
        help="check whether adding a sub-sector keeps a combination k-anonymous",
        description=f"Exit status {status.SENDABLE} when the combination is safe, "
        f"{status.BLOCKED} when it is not.",
    )
    parser.add_argument("sector", metavar="SECTOR")
    parser.add_argument("region", metavar="REGION")
    parser.add_argument("--sub-sector", metavar="S")
    parser.add_argument(
        "--k-minimum",
        metavar="N",
        type=options.int32,
        default=options.ENRICHMENT_DEFAULTS["k_minimum"],
        help="least number of matching entities (default %(default)s)",
    )
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    engine = _core.RiskEngineCore()
    result = engine.validate_enrichment(args.sector, args.sub_sector, args.region, args.k_minimum)
    print("safe" if result["safe"] else "not safe")
    print(result["recommendation"])
    return status.SENDABLE if result["safe"] else status.BLOCKED
