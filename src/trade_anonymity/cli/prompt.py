"""``prompt``: print the re-identification prompt for one trade."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

import _core

from trade_anonymity.records import UnusableInput
from trade_anonymity.screening import status


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "prompt",
        help="print the re-identification prompt for one trade",
    )
    parser.add_argument(
        "trade_file",
        metavar="TRADE_FILE",
        help="a file holding one JSON object; - reads standard input",
    )
    parser.set_defaults(run=run)


def _read(path: str) -> tuple[str, bytes]:
    if path == "-":
        return "<stdin>", bytes(sys.stdin.buffer.read())
    try:
        with open(path, "rb") as handle:
            return path, handle.read()
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise UnusableInput(f"{path}: cannot read: {reason}") from None


def _kind(value: object) -> str:
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    return "null"


def read_trade_file(
    path: str, command: str = "prompt", many: str | None = None
) -> tuple[str, dict[str, Any]]:
    """The one JSON object a trade file holds, and the file's display name. A file of
    several trades (JSON Lines, or an array) is refused with ``many``, what to do instead."""
    name, data = _read(path)

    def several(held: str) -> UnusableInput:
        hint = f"; {many}" if many else ""
        return UnusableInput(f"{name}: {command} takes one trade, and this file holds {held}{hint}")

    try:
        trade = json.loads(data.decode("utf-8-sig"))
    except UnicodeDecodeError:
        raise UnusableInput(f"{name}: not valid UTF-8") from None
    except json.JSONDecodeError as exc:
        if exc.msg == "Extra data":
            raise several("more than one") from None
        raise UnusableInput(
            f"{name}:{exc.lineno}: invalid JSON: {exc.msg} (column {exc.colno})"
        ) from None
    except (ValueError, RecursionError) as exc:
        raise UnusableInput(f"{name}: invalid JSON: {exc}") from None
    if isinstance(trade, list) and trade and all(isinstance(item, dict) for item in trade):
        raise several("an array of them")
    if not isinstance(trade, dict):
        raise UnusableInput(f"{name}: expected one JSON object, found {_kind(trade)}")
    return name, trade


def run(args: argparse.Namespace) -> int:
    _, trade = read_trade_file(args.trade_file)
    result = _core.RiskEngineCore().run_adversarial_test(trade, {})
    sys.stdout.write(result["adversarial_prompt"] + "\n")
    return status.SENDABLE
