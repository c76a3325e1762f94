"""``python -m trade_anonymity``: the same command as ``trade-anonymity``."""

import sys

from trade_anonymity.cli import program

sys.exit(program())
