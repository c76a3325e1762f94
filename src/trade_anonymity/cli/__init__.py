"""The ``trade-anonymity`` command: screen abstracted trades before they leave the firm.

One module per command (``assess``, ``enrich``, ``prompt``), each adding its own
parser to the one built in ``parser``; options shared between commands, with
the engine's defaults, in ``options``; exit statuses in ``status``.
"""

from trade_anonymity.cli.main import main, program

__all__ = ["main", "program"]
