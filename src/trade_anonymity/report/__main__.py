"""``python -m trade_anonymity.report``: write the reviewer's report of a screening run."""

import sys

from trade_anonymity.report.command import main

sys.exit(main())
