"""The command line's one parser: the program, its version, and each command's own parser."""

from __future__ import annotations

import argparse

import _core

from trade_anonymity.cli import (
    assess,
    enrich,
    explain,
    index,
    prompt,
    report,
    serve,
    spark_screen,
)
from trade_anonymity.screening.messages import PROG

COMMANDS = (assess, index, explain, report, enrich, prompt, spark_screen, serve)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Decide whether abstracted trades are anonymous enough to send to an "
        "external language model.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_core.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add_parser(commands)
    return parser
