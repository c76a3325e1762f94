"""``python -m trade_anonymity.report``: write the reviewer's report of a screening run."""

import sys

from trade_anonymity.cli.report_command import main

sys.exit(main())
