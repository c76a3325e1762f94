"""``spark-screen``: screen a trades table against a population table on Apache Spark.

The command's own parser lives in ``spark_submit``, which imports PySpark and which
``spark-submit`` runs directly as well; this module only passes it the arguments, so that the
command line starts without PySpark and says how to install it when it is missing.
"""

from __future__ import annotations

import argparse
from typing import Any

from trade_anonymity.records import UnusableInput


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "spark-screen",
        help="screen a trades table against a population table on Apache Spark "
        "(spark-screen --help for its options)",
        add_help=False,
        prefix_chars="\0",  # every argument, options included, goes to the Spark command
    )
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    try:
        from trade_anonymity.cli import spark_submit
    except ImportError as exc:
        raise UnusableInput(
            f"spark-screen needs PySpark (pip install '.[spark]') and a Java runtime: {exc}"
        ) from None
    return spark_submit.main(args.arguments)
