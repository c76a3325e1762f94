"""Screening abstracted trades with the native risk engine: a population index, a screener
and the command-line tool."""

from trade_anonymity._screen import PopulationIndex, Screener
from trade_anonymity.population import grouping_key, quasi_identifier_key

__all__ = ["PopulationIndex", "Screener", "grouping_key", "quasi_identifier_key"]
