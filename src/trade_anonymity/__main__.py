"""``python -m trade_anonymity``: the same command as ``trade-anonymity``."""

import sys

from trade_anonymity.cli import main

sys.exit(main())
