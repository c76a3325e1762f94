"""Raw security and entity identifiers in a text, found by their check digits.

A trade sent abstracted is no longer anonymous if the prompt also names the security or the
counterparty. An ISIN's last digit is the Luhn check of its characters read as digits (a
letter as its number, A = 10 .. Z = 35); an LEI's last two make the whole, read the same way,
1 modulo 97 (ISO 7064 MOD 97-10); a CUSIP's last digit and a SEDOL's are weighted sums.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass

KINDS = ("isin", "lei", "cusip", "sedol")
DEFAULT_KINDS = ("isin", "lei")


def _value(char: str) -> int:
    return int(char) if char.isdigit() else ord(char) - ord("A") + 10


def _digits(text: str) -> str:
    return "".join(str(_value(char)) for char in text)


def luhn_valid(digits: str) -> bool:
    total = 0
    for place, char in enumerate(reversed(digits)):
        value = int(char)
        if place % 2 == 1:
            value *= 2
            if value > 9:
                value -= 9
        total += value
    return total % 10 == 0


def isin_valid(code: str) -> bool:
    return code[:2].isalpha() and luhn_valid(_digits(code))


def lei_valid(code: str) -> bool:
    return int(_digits(code)) % 97 == 1


_CUSIP_SPECIAL = {"*": 36, "@": 37, "#": 38}


def cusip_valid(code: str) -> bool:
    total = 0
    for place, char in enumerate(code[:8]):
        value = _CUSIP_SPECIAL[char] if char in _CUSIP_SPECIAL else _value(char)
        if place % 2 == 1:
            value *= 2
        total += value // 10 + value % 10
    return (10 - total % 10) % 10 == int(code[8])


_SEDOL_WEIGHTS = (1, 3, 1, 7, 3, 9)


def sedol_valid(code: str) -> bool:
    # Codes given before letters were used are digits alone; later ones start with a letter.
    if code[0].isdigit() and not code.isdigit():
        return False
    total = sum(_value(char) * weight for char, weight in zip(code, _SEDOL_WEIGHTS, strict=False))
    return (10 - total % 10) % 10 == int(code[6])


# Each kind's shape, apart from letters and digits on either side; matched in upper case.
_EDGE_BEFORE = r"(?<![A-Z0-9])"
_EDGE_AFTER = r"(?![A-Z0-9])"
_SHAPES: dict[str, tuple[re.Pattern[str], Callable[[str], bool]]] = {
    "isin": (re.compile(_EDGE_BEFORE + r"[A-Z]{2}[A-Z0-9]{9}[0-9]" + _EDGE_AFTER), isin_valid),
    "lei": (re.compile(_EDGE_BEFORE + r"[A-Z0-9]{18}[0-9]{2}" + _EDGE_AFTER), lei_valid),
    "cusip": (
        re.compile(r"(?<![A-Z0-9*@#])[A-Z0-9*@#]{8}[0-9]" + _EDGE_AFTER),
        cusip_valid,
    ),
    "sedol": (
        re.compile(_EDGE_BEFORE + r"[0-9BCDFGHJKLMNPQRSTVWXYZ]{6}[0-9]" + _EDGE_AFTER),
        sedol_valid,
    ),
}


@dataclass(frozen=True, slots=True)
class Found:
    kind: str
    masked: str


def mask(code: str) -> str:
    """The identifier with all but its first two characters and its last hidden."""
    return code[:2] + "*" * (len(code) - 3) + code[-1]


def find_identifiers(text: str, kinds: tuple[str, ...]) -> Iterator[Found]:
    """Every identifier of ``kinds`` in ``text`` whose check digits hold, masked."""
    upper = text.upper()
    for kind in kinds:
        pattern, valid = _SHAPES[kind]
        for match in pattern.finditer(upper):
            code = match.group()
            if valid(code):
                yield Found(kind, mask(code))
